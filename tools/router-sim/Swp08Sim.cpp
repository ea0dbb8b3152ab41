// router-sim swp08: an SW-P-08 router (one matrix and level of it) on TCP and/or a
// pseudo-terminal. It ACKs every good frame and NAKs a broken one, answers interrogates,
// connects (CONNECTED to every client), tally dumps and name requests, and can be switched
// "from elsewhere" (a timer, a control line on stdin or SIGHUP), which it tells every client
// with a CONNECTED message, as a router does when its own panel switches.
//
// Transcript on stdout, one line each:
//   swp08 IxO matrix M level L listening on HOST:PORT   (first line, with --listen)
//   ready LINK PTY                                      (with --pty)
//   line 38400 8N1 none the pseudo-terminal peer's line settings (when they change)
//   client N connected | disconnected | reset | silent
//   rx N HEX            a good frame's data from client N (0 is the pseudo-terminal)
//   bad N | oversize N  a broken frame (NAKed) | a frame too long (dropped)
//   ack N | nak N       the client's answers
//   routing D S         a destination now fed by a source (0-based), after any switch
//   refused D S | unanswered D S   a connect NAKed | ACKed and never made
//   sync                the answer to the control line "sync"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/protocols/swp08/Swp08Protocol.hpp"
#include "tools/router-sim/NetworkSim.hpp"
#include "tools/router-sim/PtyLink.hpp"
#include "tools/router-sim/SerialSim.hpp"

namespace zirido::sim {
namespace {

namespace wire = zirido::swp08;
using Clock = std::chrono::steady_clock;

// The signals reach the loop through this pipe: 's' to stop, 'p' for a switch at the panel.
int stopPipe[2] = {-1, -1};
void onStopSignal(int) {
  const char byte = 's';
  [[maybe_unused]] const ssize_t n = ::write(stopPipe[1], &byte, 1);
}
void onPanelSignal(int) {
  const char byte = 'p';
  [[maybe_unused]] const ssize_t n = ::write(stopPipe[1], &byte, 1);
}

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  bool listen = false;
  std::string pty;
  int inputs = 16;
  int outputs = 16;
  int matrix = 0;
  int level = 0;
  bool byteDump = false;
  std::vector<std::string> inputLabels;
  std::vector<std::string> outputLabels;
  bool nakAll = false;
  std::set<int> nakOutputs;
  std::set<int> unansweredOutputs;
  int silentAfter = 0;
  int resetAfter = 0;
  int pushEveryMs = 0;
  int pushCount = -1;
};

struct Client {
  int id = 0;
  int fd = -1;
  bool isPty = false;
  int lineFd = -1;        // the pseudo-terminal's slave, whose settings the peer applied
  std::string lineShown;  // the settings last printed
  bool silent = false;
  int frames = 0;
  wire::Decoder decoder;
};

std::string hexOf(const wire::Bytes& bytes) {
  std::string out;
  char buffer[4];
  for (std::uint8_t byte : bytes) {
    std::snprintf(buffer, sizeof buffer, "%s%02x", out.empty() ? "" : " ", byte);
    out += buffer;
  }
  return out;
}

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, ',')) out.push_back(item);
  return out;
}

class Router {
 public:
  explicit Router(Options options) : options_(std::move(options)) {
    for (int d = 0; d < options_.outputs; ++d) routing_.push_back(d % options_.inputs);
  }

  int run() {
    if (options_.listen && !listen()) return 1;
    std::string error;
    std::optional<PtyLink> pty = options_.pty.empty() ? std::nullopt : PtyLink::create(options_.pty, error);
    if (!options_.pty.empty()) {
      if (!pty) {
        std::fprintf(stderr, "router-sim swp08: %s\n", error.c_str());
        return 1;
      }
      auto client = std::make_unique<Client>();
      client->fd = pty->master();
      client->isPty = true;
      client->lineFd = pty->slave();
      clients_.push_back(std::move(client));
      printLine("ready " + pty->linkPath() + " " + pty->slavePath());
    }
    auto nextPush = Clock::now() + std::chrono::milliseconds(options_.pushEveryMs);
    bool stdinOpen = true;
    for (;;) {
      std::vector<pollfd> fds{{stopPipe[0], POLLIN, 0}, {stdinOpen ? 0 : -1, POLLIN, 0}, {listenFd_, POLLIN, 0}};
      for (const auto& client : clients_) fds.push_back({client->fd, POLLIN, 0});
      int timeout = -1;
      const bool pushing = options_.pushEveryMs > 0 && options_.pushCount != 0 && !clients_.empty();
      if (pushing) {
        timeout = static_cast<int>(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(nextPush - Clock::now()).count()));
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return 1;
      if (fds[0].revents) {
        char signals[16];
        const ssize_t n = ::read(stopPipe[0], signals, sizeof signals);
        const std::string_view got(signals, n > 0 ? static_cast<std::size_t>(n) : 0);
        if (got.find('s') != std::string_view::npos) break;
        for (std::size_t i = 0; i < got.size(); ++i) switchFromElsewhere(0, (routing_[0] + 1) % options_.inputs);
      }
      if (pushing && Clock::now() >= nextPush) {
        nextPush = Clock::now() + std::chrono::milliseconds(options_.pushEveryMs);
        if (options_.pushCount > 0) --options_.pushCount;
        switchFromElsewhere(0, (routing_[0] + 1) % options_.inputs);
      }
      if (fds[1].revents) {
        char buffer[512];
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n <= 0) {
          stdinOpen = false;
        } else {
          stdinText_.append(buffer, static_cast<std::size_t>(n));
          bool stop = false;
          for (auto end = stdinText_.find('\n'); end != std::string::npos && !stop; end = stdinText_.find('\n')) {
            const std::string line = stdinText_.substr(0, end);
            stdinText_.erase(0, end + 1);
            stop = !control(line);
          }
          if (stop) break;
        }
      }
      if (fds[2].revents & POLLIN) accept();
      // Clients are looked up by descriptor: the list may change while answering.
      for (std::size_t i = 3; i < fds.size(); ++i) {
        if (fds[i].revents) readFrom(fds[i].fd);
      }
    }
    for (const auto& client : clients_) {
      if (!client->isPty) ::close(client->fd);
    }
    clients_.clear();
    if (listenFd_ >= 0) ::close(listenFd_);
    return 0;
  }

 private:
  bool listen() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (::getaddrinfo(options_.host.c_str(), std::to_string(options_.port).c_str(), &hints, &found) != 0 || !found) {
      std::fprintf(stderr, "router-sim swp08: cannot listen on %s\n", options_.host.c_str());
      return false;
    }
    listenFd_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const bool ok = listenFd_ >= 0 && ::bind(listenFd_, found->ai_addr, found->ai_addrlen) == 0 &&
                    ::listen(listenFd_, 16) == 0;
    ::freeaddrinfo(found);
    if (!ok) {
      std::fprintf(stderr, "router-sim swp08: cannot listen on %s:%u: %s\n", options_.host.c_str(), options_.port,
                   std::strerror(errno));
      return false;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &length);
    const auto port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                                        : reinterpret_cast<sockaddr_in&>(bound).sin_port);
    const bool v6 = options_.host.find(':') != std::string::npos;
    printLine("swp08 " + std::to_string(options_.inputs) + "x" + std::to_string(options_.outputs) + " matrix " +
              std::to_string(options_.matrix) + " level " + std::to_string(options_.level) + " listening on " +
              (v6 ? "[" + options_.host + "]" : options_.host) + ":" + std::to_string(port));
    return true;
  }

  void accept() {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    auto client = std::make_unique<Client>();
    client->id = nextId_++;
    client->fd = fd;
    printLine("client " + std::to_string(client->id) + " connected");
    clients_.push_back(std::move(client));
  }

  Client* find(int fd) {
    for (const auto& client : clients_) {
      if (client->fd == fd) return client.get();
    }
    return nullptr;
  }

  void drop(Client* client, bool reset) {
    if (reset) {
      const linger hard{1, 0};
      ::setsockopt(client->fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(client->fd);
    printLine("client " + std::to_string(client->id) + (reset ? " reset" : " disconnected"));
    std::erase_if(clients_, [client](const auto& c) { return c.get() == client; });
  }

  void readFrom(int fd) {
    Client* client = find(fd);
    if (!client) return;
    std::uint8_t buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      if (!client->isPty) drop(client, false);
      return;
    }
    if (client->lineFd >= 0) {
      struct termios t {};
      if (::tcgetattr(client->lineFd, &t) == 0) {
        const std::string line = describeLine(t);
        if (line != client->lineShown) printLine(line);
        client->lineShown = line;
      }
    }
    const int id = client->id;
    for (const auto& item : client->decoder.feed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)))) {
      client = find(fd);  // an answer may have dropped it
      if (!client || client->id != id) return;
      take(*client, item);
    }
  }

  void send(Client& client, const wire::Bytes& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      // SIGPIPE is ignored: a client gone is found by its next read.
      const ssize_t n = ::write(client.fd, bytes.data() + at, bytes.size() - at);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }

  void sendMessage(Client& client, const wire::Bytes& data) {
    if (!client.silent) send(client, wire::frame(data));
  }

  void broadcast(const wire::Bytes& data) {
    for (const auto& client : clients_) sendMessage(*client, data);
  }

  void take(Client& client, const wire::Received& item) {
    const std::string id = std::to_string(client.id);
    switch (item.kind) {
      case wire::Received::Kind::Ack:
        printLine("ack " + id);
        return;
      case wire::Received::Kind::Nak:
        printLine("nak " + id);
        return;
      case wire::Received::Kind::Oversize:
        printLine("oversize " + id);
        return;
      case wire::Received::Kind::Bad:
        printLine("bad " + id);
        if (!client.silent) send(client, wire::kNakBytes);
        return;
      case wire::Received::Kind::Message:
        break;
    }
    printLine("rx " + id + " " + hexOf(item.data));
    ++client.frames;
    if (options_.resetAfter > 0 && client.frames >= options_.resetAfter && !client.isPty) {
      drop(&client, true);
      return;
    }
    if (options_.silentAfter > 0 && client.frames >= options_.silentAfter && !client.silent) {
      client.silent = true;
      printLine("client " + id + " silent");
    }
    if (client.silent) return;
    const wire::Message message = wire::parse(item.data);
    const bool ours = message.point.matrix == options_.matrix && message.point.level == options_.level;
    const bool nak = options_.nakAll || (message.kind == wire::Message::Kind::Connect && ours &&
                                         options_.nakOutputs.count(message.point.destination));
    if (nak) {
      send(client, wire::kNakBytes);
      if (message.kind == wire::Message::Kind::Connect)
        printLine("refused " + std::to_string(message.point.destination) + " " + std::to_string(message.point.source));
      return;
    }
    send(client, wire::kAckBytes);
    switch (message.kind) {
      case wire::Message::Kind::Interrogate:
        if (ours && message.point.destination < options_.outputs) {
          wire::Crosspoint point = message.point;
          point.source = routing_[static_cast<std::size_t>(point.destination)];
          sendMessage(client, wire::tally(point));
        }
        break;
      case wire::Message::Kind::Connect:
        if (!ours || message.point.destination >= options_.outputs || message.point.source >= options_.inputs) break;
        if (options_.unansweredOutputs.count(message.point.destination)) {
          printLine("unanswered " + std::to_string(message.point.destination) + " " +
                    std::to_string(message.point.source));
          break;
        }
        route(message.point.destination, message.point.source);
        break;
      case wire::Message::Kind::TallyDumpRequest:
        if (!ours) break;
        for (const auto& data :
             wire::tallyDump(options_.matrix, options_.level, routing_,
                             options_.byteDump ? wire::DumpForm::Byte : wire::DumpForm::Word))
          sendMessage(client, data);
        break;
      case wire::Message::Kind::SourceNamesRequest:
        if (!ours) break;
        for (const auto& data : wire::sourceNames(options_.matrix, options_.level, message.nameLength, 0,
                                                  labels(options_.inputLabels, options_.inputs, "IN")))
          sendMessage(client, data);
        break;
      case wire::Message::Kind::DestinationNamesRequest:
        if (message.point.matrix != options_.matrix) break;
        for (const auto& data : wire::destinationNames(options_.matrix, message.nameLength, 0,
                                                       labels(options_.outputLabels, options_.outputs, "OUT")))
          sendMessage(client, data);
        break;
      default:
        break;
    }
  }

  static std::vector<std::string> labels(const std::vector<std::string>& given, int count, const char* prefix) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
      const auto k = static_cast<std::size_t>(i);
      out.push_back(k < given.size() ? given[k] : prefix + std::to_string(i + 1));
    }
    return out;
  }

  // Makes the route and tells every client, as the router does after any switch.
  void route(int destination, int source) {
    routing_[static_cast<std::size_t>(destination)] = source;
    printLine("routing " + std::to_string(destination) + " " + std::to_string(source));
    broadcast(wire::connected({options_.matrix, options_.level, destination, source}));
  }

  void switchFromElsewhere(int destination, int source) {
    if (destination < 0 || destination >= options_.outputs || source < 0 || source >= options_.inputs) return;
    route(destination, source);
  }

  // A control line from stdin; false to stop.
  bool control(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "quit") return false;
    if (word == "sync") {
      printLine("sync");
    } else if (word == "switch") {
      int destination = -1, source = -1;
      in >> destination >> source;
      switchFromElsewhere(destination, source);
    } else if (word == "silent" || word == "answer") {
      for (const auto& client : clients_) client->silent = word == "silent";
      options_.silentAfter = 0;
      printLine("mode " + word);
    } else if (word == "hangup") {
      while (!clients_.empty() && !clients_.back()->isPty) drop(clients_.back().get(), false);
    }
    return true;
  }

  Options options_;
  std::vector<int> routing_;
  int listenFd_ = -1;
  int nextId_ = 1;
  std::vector<std::unique_ptr<Client>> clients_;
  std::string stdinText_;
};

void usage(std::FILE* out) {
  std::fputs(
      "Usage: router-sim swp08 [--listen HOST:PORT] [--pty LINK] [options]\n"
      "\n"
      "An SW-P-08 router: one matrix and level, on TCP (PORT 0 picks a free port; the first line on\n"
      "stdout names it) and/or a pseudo-terminal reachable as LINK. It does not resend a message\n"
      "that a client leaves unacknowledged.\n"
      "\n"
      "  --listen HOST:PORT      address to listen on ([v6]:PORT for IPv6)\n"
      "  --pty LINK              also serve a pseudo-terminal whose slave LINK points to\n"
      "  --inputs N              sources, 1 to 4096 (default 16)\n"
      "  --outputs M             destinations, 1 to 4096 (default 16); destination d starts on source\n"
      "                          d mod N\n"
      "  --matrix X, --level Y   the matrix and level it answers for, 0 to 255 (default 0, 0)\n"
      "  --dump-form byte|word   tally dumps in the byte form where it fits (default word)\n"
      "  --input-labels A,B,...  names of the first sources (others: \"INn\")\n"
      "  --output-labels A,B,... names of the first destinations (others: \"OUTn\")\n"
      "  --nak-all               answer NAK to every frame\n"
      "  --nak-outputs A,B,...   answer NAK to a connect of those destinations (0-based)\n"
      "  --unanswered-outputs A,B,...\n"
      "                          ACK a connect of those destinations but never make it\n"
      "  --silent-after N        from a client's N-th frame on, answer and send nothing to it and keep\n"
      "                          it open (a path gone dead without closing)\n"
      "  --reset-after N         reset (RST) a TCP client on receiving its N-th frame\n"
      "  --push-every-ms MS      while a client is there, switch destination 0 to the next source every\n"
      "                          MS ms, as the router's own panel would, and tell every client\n"
      "  --push-count N          stop that after N switches (default: never)\n"
      "\n"
      "Control lines on stdin: switch D S (0-based) | silent | answer | hangup | sync | quit\n"
      "SIGHUP switches destination 0 to the next source once, as the router's own panel would.\n",
      out);
}

std::optional<int> parseOptions(int argc, char** argv, Options& options) {
  SimArgs args("swp08", argc, argv);
  const auto list = [&args](std::set<int>& target) {
    const auto text = args.value();
    if (!text) return false;
    for (const auto& item : splitList(*text)) {
      const auto n = wholeNumber(item);
      if (!n) return false;
      target.insert(*n);
    }
    return true;
  };
  while (args.next()) {
    const std::string_view arg = args.option();
    bool ok = true;
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    } else if (arg == "--listen") {
      ok = args.listenAddress(options.host, options.port);
      options.listen = true;
    } else if (arg == "--pty") {
      const auto text = args.value();
      ok = text && !text->empty();
      if (ok) options.pty = *text;
    } else if (arg == "--inputs") {
      ok = args.number(1, 4096, options.inputs);
    } else if (arg == "--outputs") {
      ok = args.number(1, 4096, options.outputs);
    } else if (arg == "--matrix") {
      ok = args.number(0, 255, options.matrix);
    } else if (arg == "--level") {
      ok = args.number(0, 255, options.level);
    } else if (arg == "--dump-form") {
      const auto text = args.value();
      ok = text && (*text == "byte" || *text == "word");
      if (ok) options.byteDump = *text == "byte";
    } else if (arg == "--input-labels" || arg == "--output-labels") {
      const auto text = args.value();
      ok = text.has_value();
      if (ok) (arg == "--input-labels" ? options.inputLabels : options.outputLabels) = splitList(*text);
    } else if (arg == "--nak-all") {
      options.nakAll = true;
    } else if (arg == "--nak-outputs") {
      ok = list(options.nakOutputs);
    } else if (arg == "--unanswered-outputs") {
      ok = list(options.unansweredOutputs);
    } else if (arg == "--silent-after") {
      ok = args.number(1, 1000000, options.silentAfter);
    } else if (arg == "--reset-after") {
      ok = args.number(1, 1000000, options.resetAfter);
    } else if (arg == "--push-every-ms") {
      ok = args.number(1, 3600000, options.pushEveryMs);
    } else if (arg == "--push-count") {
      ok = args.number(0, 1000000, options.pushCount);
    } else {
      std::fprintf(stderr, "router-sim swp08: unknown option '%s'\n", std::string(arg).c_str());
      usage(stderr);
      return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "router-sim swp08: bad value for %s\n", std::string(arg).c_str());
      return 2;
    }
  }
  if (!options.listen && options.pty.empty()) {
    std::fputs("router-sim swp08: give --listen HOST:PORT, --pty LINK or both\n", stderr);
    return 2;
  }
  return std::nullopt;
}

}  // namespace

int runSwp08(int argc, char** argv) {
  Options options;
  if (const auto code = parseOptions(argc, argv, options)) return *code;
  if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  struct sigaction panel {};
  panel.sa_handler = onPanelSignal;
  sigemptyset(&panel.sa_mask);
  ::sigaction(SIGHUP, &panel, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  Router router(std::move(options));
  return router.run();
}

}  // namespace zirido::sim
