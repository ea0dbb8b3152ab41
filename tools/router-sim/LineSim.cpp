// `router-sim line`: a router-sharing server speaking the line protocol. Each command is one
// line (ended by a line feed, a carriage return or both, in any order); each gets one reply:
//
//   SET o i      "OK" (output o now fed by input i, both 0-based), "FAILED" (--refuse-sets),
//                "INCORRECT ARGUMENT" (not two numbers, or outside the router); to an output
//                of --fail-outputs the --fail-reply word, or nothing at all
//   MATRIXSIZE   "<inputs>x<outputs>", e.g. "16x8"
//   GET o        "<o + 1> <input>", e.g. "4 7" for output 3 fed by input 7
//   anything     "INCORRECT ARGUMENT"
//
// Replies end with "\r\n". Lines on stdout, so that tests can follow:
//
//   line 16x8 listening on 127.0.0.1:PORT
//   published as NAME                 (--publish, once DNS-SD has it on the network)
//   client 1 connected
//   client 1 bytes: SET 3 7\n\r       every read, escaped, as it arrived
//   client 1 command: SET 3 7         every command line
//   client 1 reply: OK\r\n            every write of a reply (a split reply: two lines)
//   client 1 disconnected | dropped
//
// Fault options make it misbehave the way a server and a network can: silent, slow (a reply
// after the client has given up), replies cut in two writes, garbage, a flood of bytes that
// answer nothing, a connection dropped after some commands.

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/RunLoop.hpp"
#include "app/platform/ServiceDiscoveryAvahi.hpp"
#include "tools/router-sim/NetworkSim.hpp"
#include "tools/router-sim/Simulators.hpp"

namespace zirido::sim {
namespace {

using asio::ip::tcp;

constexpr int kMaxPorts = 1024;
// A command line is short; a peer that sends this much without a line ending is dropped.
constexpr std::size_t kMaxLine = 4096;

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  int inputs = 16;
  int outputs = 16;
  std::string publishName;
  bool silent = false;
  int lateMs = 0;
  bool split = false;
  int splitPauseMs = 300;
  bool noLineEnd = false;  // replies are the bare words, as some servers send them
  bool garbage = false;
  bool refuseSets = false;
  std::vector<bool> failOutputs;  // indexed by output; true: refused (or left unanswered)
  std::string failReply = "FAILED";  // empty: no reply at all
  std::size_t floodBytes = 0;
  int dropAfter = 0;
  std::optional<std::string> getReply;
};

// The parts of `line` between single `separator`s.
std::vector<std::string_view> split(std::string_view line, char separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t space = line.find(separator, start);
    out.push_back(line.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
    if (space == std::string_view::npos) return out;
    start = space + 1;
  }
}

// The words of a command, separated by single spaces.
std::vector<std::string_view> words(std::string_view line) { return split(line, ' '); }

struct Chunk {
  std::string bytes;
  std::chrono::milliseconds pauseBefore{0};
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(int id, tcp::socket socket) : id(id), socket(std::move(socket)), timer(this->socket.get_executor()) {}

  void send(std::vector<Chunk> chunks) {
    if (closed) return;
    for (auto& chunk : chunks) outbox.push_back(std::move(chunk));
    if (!writing) writeNext();
  }

  void close() {
    if (closed) return;
    closed = true;
    asio::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    timer.cancel();
  }

  std::string name() const { return "client " + std::to_string(id); }

  const int id;
  tcp::socket socket;
  asio::steady_timer timer;
  std::array<char, 4096> readBuffer{};
  std::string pending;  // the start of a command line not yet ended
  int commands = 0;
  bool closed = false;

 private:
  // A chunk waits for its pause, then is written whole; the next one starts after it.
  void writeNext() {
    if (closed || outbox.empty()) {
      writing = false;
      return;
    }
    writing = true;
    auto self = shared_from_this();
    timer.expires_after(outbox.front().pauseBefore);
    timer.async_wait([self](const asio::error_code& waitError) {
      if (waitError || self->closed) return;
      printLine(self->name() + " reply: " + escapeBytes(self->outbox.front().bytes));
      asio::async_write(self->socket, asio::buffer(self->outbox.front().bytes),
                        [self](const asio::error_code& error, std::size_t) {
                          if (self->closed) return;
                          if (error) {
                            self->close();
                            return;
                          }
                          self->outbox.pop_front();
                          self->writeNext();
                        });
    });
  }

  std::deque<Chunk> outbox;
  bool writing = false;
};

class LineSim {
 public:
  LineSim(RunLoop& loop, Options options) : options_(std::move(options)), acceptor_(loop.context()) {
    routing_.resize(static_cast<std::size_t>(options_.outputs));
    for (int o = 0; o < options_.outputs; ++o) {
      routing_[static_cast<std::size_t>(o)] = options_.inputs > 0 ? o % options_.inputs : 0;
    }
  }

  bool listen(std::string& error) {
    const auto shown = listenOn(acceptor_, options_.host, options_.port, error);
    if (!shown) return false;
    port_ = acceptor_.local_endpoint().port();
    printLine("line " + size() + " listening on " + *shown);
    accept();
    return true;
  }

  // Announces the server as "_matrixswitcher._tcp." under `name` until the program ends.
  void publish(ServiceDiscovery& discovery) {
    auto result = discovery.publish(
        PublishRequest{"_matrixswitcher._tcp.", "", options_.publishName, port_, {}},
        PublicationEvents{[](const std::string& as) { printLine("published as " + as); },
                          [](const std::string& why) { printLine("publish failed: " + why); }});
    if (!result) {
      printLine("publish failed: " + result.error);
      return;
    }
    publication_ = std::move(result.handle);
  }

  void stop() {
    publication_.reset();
    asio::error_code ignored;
    acceptor_.close(ignored);
    for (auto& client : clients_) client->close();
    clients_.clear();
  }

 private:
  std::string size() const { return std::to_string(options_.inputs) + "x" + std::to_string(options_.outputs); }

  void accept() {
    acceptor_.async_accept([this](const asio::error_code& error, tcp::socket socket) {
      if (error == asio::error::operation_aborted) return;
      if (!error) {
        auto client = std::make_shared<Client>(nextId_++, std::move(socket));
        clients_.push_back(client);
        printLine(client->name() + " connected");
        if (options_.floodBytes > 0) client->send({Chunk{std::string(options_.floodBytes, 'A'), {}}});
        read(client);
      }
      accept();
    });
  }

  void read(const std::shared_ptr<Client>& client) {
    client->socket.async_read_some(
        asio::buffer(client->readBuffer), [this, client](const asio::error_code& error, std::size_t count) {
          if (client->closed) return forget(client);
          if (error) {
            printLine(client->name() + " disconnected");
            client->close();
            return forget(client);
          }
          const std::string_view bytes(client->readBuffer.data(), count);
          printLine(client->name() + " bytes: " + escapeBytes(bytes));
          for (char c : bytes) {
            if (c != '\n' && c != '\r') {
              client->pending += c;
              continue;
            }
            if (client->pending.empty()) continue;  // the second half of a two-byte ending
            const std::string line = std::move(client->pending);
            client->pending.clear();
            handle(client, line);
            if (client->closed) return forget(client);
          }
          if (client->pending.size() > kMaxLine) {
            printLine(client->name() + " sent " + std::to_string(client->pending.size()) +
                      " bytes without a line ending; dropped");
            client->close();
            return forget(client);
          }
          read(client);
        });
  }

  void forget(const std::shared_ptr<Client>& client) { clients_.remove(client); }

  std::string answer(const std::string& line) {
    const auto parts = words(line);
    if (parts[0] == "MATRIXSIZE" && parts.size() == 1) return size();
    if (parts[0] == "GET" && parts.size() == 2 && options_.getReply) return *options_.getReply;
    if (parts[0] == "GET" && parts.size() == 2) {
      const auto output = wholeNumber(parts[1]);
      if (!output || *output >= options_.outputs) return "INCORRECT ARGUMENT";
      return std::to_string(*output + 1) + " " + std::to_string(routing_[static_cast<std::size_t>(*output)]);
    }
    if (parts[0] == "SET" && parts.size() == 3) {
      const auto output = wholeNumber(parts[1]);
      const auto input = wholeNumber(parts[2]);
      if (!output || !input || *output >= options_.outputs || *input >= options_.inputs) return "INCORRECT ARGUMENT";
      if (options_.refuseSets) return "FAILED";
      if (static_cast<std::size_t>(*output) < options_.failOutputs.size() &&
          options_.failOutputs[static_cast<std::size_t>(*output)]) {
        return options_.failReply;
      }
      routing_[static_cast<std::size_t>(*output)] = *input;
      printLine("routing " + std::to_string(*output) + " " + std::to_string(*input));
      return "OK";
    }
    return "INCORRECT ARGUMENT";
  }

  void handle(const std::shared_ptr<Client>& client, const std::string& line) {
    printLine(client->name() + " command: " + escapeBytes(line));
    ++client->commands;
    const std::string word = answer(line);
    if (word.empty()) return;  // a refused SET left unanswered (--fail-reply none)
    std::string reply = options_.noLineEnd ? word : word + "\r\n";
    if (options_.garbage) {
      // Bytes that are no UTF-8 text at all, where the reply should be.
      reply = std::string("\xC3\x28\xFF\xFE garbage \x80\x81") + "\r\n";
    }
    if (!options_.silent) {
      const std::chrono::milliseconds late(options_.lateMs);
      if (options_.split && reply.size() > 1) {
        const std::size_t half = reply.size() / 2;
        client->send({Chunk{reply.substr(0, half), late},
                      Chunk{reply.substr(half), std::chrono::milliseconds(options_.splitPauseMs)}});
      } else {
        client->send({Chunk{reply, late}});
      }
    }
    if (options_.dropAfter > 0 && client->commands >= options_.dropAfter) {
      printLine(client->name() + " dropped");
      client->close();
    }
  }

  Options options_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::list<std::shared_ptr<Client>> clients_;
  int nextId_ = 1;
  std::vector<int> routing_;
  std::unique_ptr<ServicePublication> publication_;
};

void usage(std::FILE* out) {
  std::fputs(
      "Usage: router-sim line --listen HOST:PORT [options]\n"
      "\n"
      "A router-sharing server speaking the line protocol (SET o i, MATRIXSIZE, GET o).\n"
      "PORT 0 picks a free port; the first line on stdout names it.\n"
      "\n"
      "  --listen HOST:PORT   address to listen on ([v6]:PORT for IPv6; default 127.0.0.1:0)\n"
      "  --inputs N           inputs, 0 to 1024 (default 16)\n"
      "  --outputs M          outputs, 0 to 1024 (default 16); output o starts on input o mod N\n"
      "  --publish NAME       announce the server over DNS-SD as NAME (\"_matrixswitcher._tcp.\")\n"
      "  --silent             read commands, never reply\n"
      "  --late-ms MS         wait MS before each reply (above 1000: after the client gave up)\n"
      "  --split              send each reply in two writes, cut in the middle\n"
      "  --split-pause-ms MS  pause between the two writes (default 300)\n"
      "  --no-line-end        replies without \"\\r\\n\" (the bare words)\n"
      "  --garbage            reply with bytes that are not UTF-8 text\n"
      "  --refuse-sets        answer FAILED to every valid SET, changing nothing\n"
      "  --fail-outputs LIST  answer the --fail-reply word to a valid SET of these outputs\n"
      "                       (0-based, separated by commas), changing nothing\n"
      "  --fail-reply WORD    FAILED (default), INCORRECT (\"INCORRECT ARGUMENT\") or none (no reply)\n"
      "  --get-reply TEXT     answer TEXT to every GET (\"1025 3\": an output no router has)\n"
      "  --flood BYTES        send that many bytes without a line ending to every new client\n"
      "  --drop-after N       close a connection after its Nth command (and its reply)\n",
      out);
}

std::optional<int> parseOptions(int argc, char** argv, Options& options) {
  SimArgs args("line", argc, argv);
  while (args.next()) {
    const std::string_view arg = args.option();
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    } else if (arg == "--listen") {
      if (!args.listenAddress(options.host, options.port)) return 2;
    } else if (arg == "--inputs") {
      if (!args.number(0, kMaxPorts, options.inputs)) return 2;
    } else if (arg == "--outputs") {
      if (!args.number(0, kMaxPorts, options.outputs)) return 2;
    } else if (arg == "--publish") {
      const auto text = args.value();
      if (!text || text->empty()) return 2;
      options.publishName = *text;
    } else if (arg == "--get-reply") {
      const auto text = args.value();
      if (!text) return 2;
      options.getReply = *text;
    } else if (arg == "--fail-outputs") {
      const auto text = args.value();
      if (!text || text->empty()) return 2;
      options.failOutputs.assign(kMaxPorts, false);
      for (const auto part : split(*text, ',')) {
        const auto output = wholeNumber(part);
        if (!output || *output >= kMaxPorts) {
          std::fprintf(stderr, "router-sim line: --fail-outputs takes outputs 0 to %d, separated by commas\n",
                       kMaxPorts - 1);
          return 2;
        }
        options.failOutputs[static_cast<std::size_t>(*output)] = true;
      }
    } else if (arg == "--fail-reply") {
      const auto text = args.value();
      if (!text) return 2;
      if (*text == "FAILED") {
        options.failReply = "FAILED";
      } else if (*text == "INCORRECT") {
        options.failReply = "INCORRECT ARGUMENT";
      } else if (*text == "none") {
        options.failReply.clear();
      } else {
        std::fprintf(stderr, "router-sim line: --fail-reply takes FAILED, INCORRECT or none\n");
        return 2;
      }
    } else if (arg == "--late-ms") {
      if (!args.number(0, 600000, options.lateMs)) return 2;
    } else if (arg == "--split-pause-ms") {
      if (!args.number(0, 60000, options.splitPauseMs)) return 2;
    } else if (arg == "--flood") {
      int bytes = 0;
      if (!args.number(1, 64 * 1024 * 1024, bytes)) return 2;
      options.floodBytes = static_cast<std::size_t>(bytes);
    } else if (arg == "--drop-after") {
      if (!args.number(1, 1000000, options.dropAfter)) return 2;
    } else if (arg == "--silent") {
      options.silent = true;
    } else if (arg == "--split") {
      options.split = true;
    } else if (arg == "--no-line-end") {
      options.noLineEnd = true;
    } else if (arg == "--garbage") {
      options.garbage = true;
    } else if (arg == "--refuse-sets") {
      options.refuseSets = true;
    } else {
      std::fprintf(stderr, "router-sim line: unknown option '%s'\n", std::string(arg).c_str());
      usage(stderr);
      return 2;
    }
  }
  return std::nullopt;
}

}  // namespace

int runLine(int argc, char** argv) {
  Options options;
  if (auto exitCode = parseOptions(argc, argv, options)) return *exitCode;
  RunLoop loop;
  LineSim sim(loop, options);
  std::string error;
  if (!sim.listen(error)) {
    std::fprintf(stderr, "router-sim line: %s\n", error.c_str());
    return 1;
  }
  std::unique_ptr<AvahiServiceDiscovery> discovery;
  if (!options.publishName.empty()) {
    discovery = std::make_unique<AvahiServiceDiscovery>(loop);
    sim.publish(*discovery);
  }
  asio::signal_set signals(loop.context(), SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code& waitError, int) {
    if (waitError) return;
    sim.stop();
    loop.stop();
  });
  loop.run();
  sim.stop();
  discovery.reset();
  return 0;
}

}  // namespace zirido::sim
