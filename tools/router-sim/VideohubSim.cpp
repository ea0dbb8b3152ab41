// `router-sim videohub`: a Videohub on TCP, as its public Ethernet protocol describes the
// device. Every client gets the full state at once (preamble, device, labels, routing,
// locks, each block ended by a blank line); a change by any client is acknowledged to it and
// pushed to every client. One line per block received on stdout, so tests can follow.
//
// Options exist to make it misbehave the way real units and networks do: a block cut in two
// by a pause, labels with "$$" tails, "needs_update", garbage, a dropped or reset connection,
// CR LF line ends, and a busy router that changes its routing on its own.

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/Clock.hpp"
#include "app/platform/RunLoop.hpp"
#include "app/platform/ServiceDiscoveryAvahi.hpp"
#include "tools/router-sim/NetworkSim.hpp"
#include "tools/router-sim/Simulators.hpp"

namespace zirido::sim {
namespace {

using asio::ip::tcp;

// Upper bound for the input, output and monitoring counts, and the limit that every number in the
// output lists given as options must stay below.
constexpr int kMaxPorts = 1024;
// A client whose pending input grows past 64 KiB without a blank line is dropped, so a peer that
// never ends a block cannot grow the inbox without bound.
constexpr std::size_t kMaxPendingInput = 64 * 1024;

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 9990;
  int inputs = 40;
  int outputs = 40;
  int monitoring = 0;
  std::vector<std::string> inputLabels;
  std::vector<std::string> outputLabels;
  // When set, every label line sent, in the dump and in pushes, gets "$$" and this text after the
  // label.
  std::optional<std::string> dollarSuffix;
  // Header of the block to send in two writes, stored without its colon so that it compares equal
  // to Block::header.
  std::optional<std::string> cutBlock;
  // Used both for the pause inside a cut block and for the pause after the garbage bytes.
  int cutPauseMs = 300;
  // Marks the dump's last chunk closeAfter, so the connection closes once the whole dump has been
  // written.
  bool dropAfterDump = false;
  int resetAfter = 0;  // reset each connection on receiving its N-th block (0: never)
  int silentAfter = 0;  // say nothing more to a connection once its N-th block came (0: never)
  bool crlf = false;
  int pushEveryMs = 0;  // change output 0's routing this often, as a panel would (0: never)
  int pushCount = 0;    // that many times (0: until stopped)
  // Sends "Device present: needs_update" and leaves the device counts and every label, routing and
  // lock block out of the dump.
  bool needsUpdate = false;
  // Adds an empty "END PRELUDE" block as the last block of the dump.
  bool endPrelude = false;
  std::optional<bool> takeMode;  // protocol 2.8: a CONFIGURATION block with "Take Mode"
  bool nakAll = false;
  std::vector<int> lockedOutputs;      // locked by a client that is not there: "L" to everyone
  std::vector<int> nakOutputs;         // a routing block naming one of these is refused
  std::vector<int> unansweredOutputs;  // a routing block naming one of these is neither answered nor made
  bool arrivalTimes = false;  // end each block's line with when its bytes were read
  // Count of random bytes sent before the dump; 0 sends none.
  std::size_t garbageBytes = 0;
  // Raw byte strings, escapes already resolved, appended in order to the dump's last chunk.
  std::vector<std::string> extra;
  std::optional<std::string> publish;  // announce the sim as a Videohub of this name over DNS-SD
};

// Shows bytes on one line: line breaks and other control bytes as escapes.
std::string escape(std::string_view bytes) {
  // Example: the raw block "PING:\n\n" is shown as PING:\n\n with each line feed written as a
  // backslash and n, so one block always fits on one stdout line.
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The reverse for option values: \n, \r, \t, \\ and \xNN.
std::optional<std::string> unescape(std::string_view text) {
  // Example: the option value PING:\n\n (backslash-n written out) becomes "PING:" followed by two
  // line feeds; any escape other than the five listed returns nullopt.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // A backslash as the last character has nothing to escape and makes the whole value invalid.
    if (++i >= text.size()) return std::nullopt;
    switch (text[i]) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        // \x needs exactly two hex digits after it; fewer before the end of the text is an error.
        if (i + 2 >= text.size()) return std::nullopt;
        const std::string hex(text.substr(i + 1, 2));
        char* end = nullptr;
        const long value = std::strtol(hex.c_str(), &end, 16);
        // Both characters must be taken by strtol, so a pair with a non-hex character is rejected
        // rather than read as a shorter number.
        if (end != hex.c_str() + 2) return std::nullopt;
        out += static_cast<char>(value);
        i += 2;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

// Splits on every comma with no trimming: "A,,B" gives "A", "", "B", and an empty text gives one
// empty item.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    items.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return items;
    start = comma + 1;
  }
}

// Splits on line feeds, keeping empty lines; the views point into `text`, which must outlive them.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

// "index rest-of-line": the index and what follows the first space (may be empty).
std::optional<std::pair<int, std::string_view>> indexAndText(std::string_view line) {
  // Example: "5 My Label" gives (5, "My Label") and "5" gives (5, ""); the part before the first
  // space must pass wholeNumber or the line is rejected.
  const std::size_t space = line.find(' ');
  const auto index = wholeNumber(line.substr(0, space));
  if (!index) return std::nullopt;
  return std::make_pair(*index, space == std::string_view::npos ? std::string_view() : line.substr(space + 1));
}

// One block on the wire: header line, lines, blank line.
struct Block {
  std::string header;  // without the colon
  std::vector<std::string> lines;
};

// One write on the socket, plus what to do after it completes: wait pauseAfter before the next
// chunk, or close the connection.
struct Chunk {
  std::string bytes;
  std::chrono::milliseconds pauseAfter{0};
  bool closeAfter = false;
};

// One connection: chunks queued by send are written in order, one at a time, and the read side is
// driven by VideohubSim::read. Held by shared_ptr so pending handlers keep it alive after
// VideohubSim forgets it.
class Client : public std::enable_shared_from_this<Client> {
 public:
  // The pause timer shares the socket's executor, so its handlers run on the same loop as the
  // socket's.
  Client(int id, tcp::socket socket) : id(id), socket(std::move(socket)), timer(this->socket.get_executor()) {}

  // Ignored once the client is closed or silent. Queued chunks start writing only if no write is
  // already in flight, because only one async_write may be outstanding on a socket at a time.
  void send(std::vector<Chunk> chunks) {
    if (closed || silent) return;
    for (auto& chunk : chunks) outbox.push_back(std::move(chunk));
    if (!writing) writeNext();
  }

  // Idempotent; cancelling the timer aborts any pause between chunks so that writeNext is not
  // called again.
  void close() {
    if (closed) return;
    closed = true;
    asio::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    timer.cancel();
  }

  // Closes with a reset (RST) instead of an orderly end: lingering off, no shutdown.
  void reset() {
    if (closed) return;
    closed = true;
    asio::error_code ignored;
    // Linger on with a zero timeout makes close discard unsent data and send a reset instead of a
    // FIN.
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
    timer.cancel();
  }

  const int id;
  // Counts non-blank blocks only; compared with the reset-after and silent-after options.
  int blocksReceived = 0;
  tcp::socket socket;
  asio::steady_timer timer;
  std::array<char, 4096> readBuffer{};
  // Bytes received but not yet ending in a blank line, with carriage returns already removed.
  std::string inbox;
  bool closed = false;
  // Read on, answer nothing, push nothing, never close: a path that went dead without a FIN
  // or a reset (a switch between rebooting, a proxy that stopped forwarding).
  bool silent = false;

 private:
  // Writes the front chunk and removes it only after its write completes, then continues with the
  // next one directly or after the chunk's pause; `writing` stays true for the whole chain.
  void writeNext() {
    if (closed || outbox.empty()) {
      writing = false;
      return;
    }
    writing = true;
    // The handler holds a shared_ptr to the client, keeping it alive until the write completes
    // even after VideohubSim has dropped it.
    auto self = shared_from_this();
    asio::async_write(socket, asio::buffer(outbox.front().bytes), [self](const asio::error_code& error, std::size_t) {
      // A close or reset while the write was in flight ends the chain here, without touching the
      // outbox.
      if (self->closed) return;
      if (error) {
        self->close();
        return;
      }
      // The chunk is taken off the queue before anything else, so a later send sees an accurate
      // outbox.
      Chunk done = std::move(self->outbox.front());
      self->outbox.pop_front();
      // The drop is logged only after the chunk's bytes were written, so the peer has received the
      // whole dump before the close.
      if (done.closeAfter) {
        printLine("client " + std::to_string(self->id) + " dropped");
        self->close();
        return;
      }
      if (done.pauseAfter.count() > 0) {
        self->timer.expires_after(done.pauseAfter);
        self->timer.async_wait([self](const asio::error_code& waitError) {
          // A cancelled wait (close during the pause) leaves the chain stopped and `writing` set,
          // which send respects because it returns early on a closed client.
          if (!waitError) self->writeNext();
        });
      } else {
        self->writeNext();
      }
    });
  }

  // Chunks not yet written; the front one is the one in flight while `writing` is true.
  std::deque<Chunk> outbox;
  bool writing = false;
};

// The router state (routing, locks, labels) shared by every client, together with the acceptor,
// the accept loop and the per-client read loop. Blocks from any client are parsed in handle, and
// the accepted changes are pushed to every client.
class VideohubSim {
 public:
  VideohubSim(asio::io_context& io, Options options) : options_(std::move(options)), acceptor_(io) {
    routing_.resize(static_cast<std::size_t>(options_.outputs));
    // Example: with 40 outputs and 16 inputs, output 17 starts on input 1 (17 % 16).
    for (int o = 0; o < options_.outputs; ++o) routing_[static_cast<std::size_t>(o)] = o % options_.inputs;
    monitoringRouting_.resize(static_cast<std::size_t>(options_.monitoring));
    for (int o = 0; o < options_.monitoring; ++o) monitoringRouting_[static_cast<std::size_t>(o)] = o % options_.inputs;
    locks_.assign(static_cast<std::size_t>(options_.outputs), 0);
    // Locked outputs at or past the output count are ignored, so they never index past the lock
    // table.
    for (int o : options_.lockedOutputs) {
      if (o < options_.outputs) locks_[static_cast<std::size_t>(o)] = kAbsentOwner;
    }
    // Labels given on the command line cover the first entries; the rest are named from 1, so
    // index 0 becomes "Input 1".
    auto fill = [](std::vector<std::string>& labels, int count, const char* name, const std::vector<std::string>& given) {
      for (int i = 0; i < count; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        labels.push_back(k < given.size() ? given[k] : std::string(name) + " " + std::to_string(i + 1));
      }
    };
    fill(inputLabels_, options_.inputs, "Input", options_.inputLabels);
    fill(outputLabels_, options_.outputs, "Output", options_.outputLabels);
    fill(monitoringLabels_, options_.monitoring, "Monitoring", {});
  }

  // Returns false with `error` filled in if the address cannot be bound; otherwise it prints the
  // listening line, which is the first stdout line tests read, and starts accepting.
  bool listen(std::string& error) {
    const auto shown = listenOn(acceptor_, options_.host, options_.port, error);
    if (!shown) return false;
    printLine("videohub " + std::to_string(options_.inputs) + "x" + std::to_string(options_.outputs) +
              " listening on " + *shown);
    accept();
    return true;
  }

  // The port actually bound, which differs from the option when port 0 asked for a free one; an
  // error is ignored and gives whatever port the empty endpoint holds.
  std::uint16_t port() const {
    asio::error_code ignored;
    return acceptor_.local_endpoint(ignored).port();
  }

  // Cancels the push timer, closes the acceptor so that the accept loop ends, and closes every
  // client, leaving the loop nothing left to wait on.
  void stop() {
    asio::error_code ignored;
    pushTimer_.cancel();
    acceptor_.close(ignored);
    for (auto& client : clients_) client->close();
    clients_.clear();
  }

 private:
  void accept() {
    acceptor_.async_accept([this](const asio::error_code& error, tcp::socket socket) {
      // Closing the acceptor in stop completes the pending accept with operation_aborted; only
      // then does the loop end, and every other error just tries again.
      if (error == asio::error::operation_aborted) return;
      if (!error) {
        auto client = std::make_shared<Client>(nextId_++, std::move(socket));
        clients_.push_back(client);
        printLine("client " + std::to_string(client->id) + " connected");
        greet(client);
        // The busy spell starts with the first client, so that it has someone to watch it.
        if (options_.pushEveryMs > 0 && pushes_ == 0 && !pushing_) {
          // pushing_ and pushes_ make this run once per process: a later client neither restarts a
          // running spell nor repeats a finished one.
          pushing_ = true;
          schedulePush();
        }
        read(client);
      }
      // The next accept is queued after the client's greeting and read have been queued.
      accept();
    });
  }

  void greet(const std::shared_ptr<Client>& client) {
    std::vector<Chunk> chunks;
    // Garbage goes in its own chunk with the cut pause after it, so the dump starts in a separate
    // write.
    if (options_.garbageBytes > 0) {
      // Random bytes, as a broken or foreign peer would send: mostly not UTF-8, no blank lines
      // to rely on. A pause afterwards keeps the real dump apart from them.
      std::mt19937 random(12345);
      std::string garbage(options_.garbageBytes, '\0');
      // Setting the top bit on every byte means no garbage byte is a line feed, so no blank line
      // can appear in it. The fixed seed gives each connection the same bytes.
      for (char& c : garbage) c = static_cast<char>(0x80 | (random() & 0x7F));
      chunks.push_back({std::move(garbage), std::chrono::milliseconds(options_.cutPauseMs), false});
    }
    std::vector<Block> dump;
    dump.push_back({"PROTOCOL PREAMBLE", {"Version: 2.8"}});
    dump.push_back(deviceBlock());
    // With needs_update, the dump stops after the preamble and device blocks, apart from the
    // optional take mode and END PRELUDE blocks.
    if (!options_.needsUpdate) {
      dump.push_back(labelBlock("INPUT LABELS", inputLabels_));
      dump.push_back(labelBlock("OUTPUT LABELS", outputLabels_));
      if (options_.monitoring > 0) dump.push_back(labelBlock("MONITORING OUTPUT LABELS", monitoringLabels_));
      dump.push_back(routingBlock("VIDEO OUTPUT ROUTING", routing_));
      if (options_.monitoring > 0) dump.push_back(routingBlock("VIDEO MONITORING OUTPUT ROUTING", monitoringRouting_));
      // Locks are rendered for this client's id, so an output it already owns would show O and one
      // owned by another client L.
      dump.push_back(lockBlock(client->id));
      if (options_.monitoring > 0) {
        Block locks{"MONITORING OUTPUT LOCKS", {}};
        for (int o = 0; o < options_.monitoring; ++o) locks.lines.push_back(std::to_string(o) + " U");
        dump.push_back(std::move(locks));
      }
    }
    // Take mode blocks come after the locks and before END PRELUDE, and are sent even with
    // needs_update.
    if (options_.takeMode) {
      dump.push_back({"CONFIGURATION", {std::string("Take Mode: ") + (*options_.takeMode ? "true" : "false")}});
      Block modes{"TAKE MODE", {}};
      for (int o = 0; o < options_.outputs; ++o) modes.lines.push_back(std::to_string(o) + (*options_.takeMode ? " true" : " false"));
      dump.push_back(std::move(modes));
    }
    if (options_.endPrelude) dump.push_back({"END PRELUDE", {}});
    // render always returns at least one chunk, so back() below is valid even with an empty dump.
    auto dumpChunks = render(dump, "");
    for (auto& chunk : dumpChunks) chunks.push_back(std::move(chunk));
    // Extra text follows the last block, and comes after the pause when the cut block is the last
    // block of the dump.
    for (const auto& extra : options_.extra) chunks.back().bytes += extra;
    // Placed after the extra text is appended, so the extra bytes are written before the
    // connection closes.
    if (options_.dropAfterDump) chunks.back().closeAfter = true;
    client->send(std::move(chunks));
  }

  // Blocks as chunks to write: one chunk for all of them, unless the block to cut is among
  // them: it is split after its first half of lines, with the pause between the two writes.
  std::vector<Chunk> render(const std::vector<Block>& blocks, const std::string& prefix) const {
    // CR LF applies to every line sent, the blank line ending each block included.
    const std::string eol = options_.crlf ? "\r\n" : "\n";
    // The prefix (an ACK answer, or nothing) always opens the first chunk, so an ACK is written in
    // the same write as the blocks that follow it.
    std::vector<Chunk> chunks(1);
    chunks.back().bytes = prefix;
    for (const Block& block : blocks) {
      const bool cut = options_.cutBlock && *options_.cutBlock == block.header;
      // Example: a cut block with 5 lines puts its header and 2 lines in the current chunk,
      // pauses, and puts the other 3 lines and the blank line in a new chunk; with 1 line only the
      // header comes before the pause.
      const std::size_t firstHalf = cut ? block.lines.size() / 2 : block.lines.size();
      std::string& out = chunks.back().bytes;
      out += block.header + ":" + eol;
      for (std::size_t i = 0; i < firstHalf; ++i) out += block.lines[i] + eol;
      if (cut) {
        chunks.back().pauseAfter = std::chrono::milliseconds(options_.cutPauseMs);
        // Blocks after a cut block continue in the new chunk, so only the cut itself is separated
        // by a pause.
        chunks.emplace_back();
      }
      std::string& rest = chunks.back().bytes;
      for (std::size_t i = firstHalf; i < block.lines.size(); ++i) rest += block.lines[i] + eol;
      // The blank line that ends the block is always in the second part, so a reader never sees
      // the block end early.
      rest += eol;
    }
    return chunks;
  }

  // The answer word plus a blank line: "ACK" or "NAK" as a block of its own.
  std::string answerText(const char* word) const { return std::string(word) + (options_.crlf ? "\r\n\r\n" : "\n\n"); }

  Block deviceBlock() const {
    Block block{"VIDEOHUB DEVICE", {}};
    // Only the presence line changes under needs_update; the counts below are omitted entirely
    // rather than sent as zero.
    block.lines.push_back(std::string("Device present: ") + (options_.needsUpdate ? "needs_update" : "true"));
    block.lines.push_back("Model name: Blackmagic Smart Videohub (router-sim)");
    block.lines.push_back("Friendly name: router-sim");
    block.lines.push_back("Unique ID: 7C2E0D0A5150");
    if (!options_.needsUpdate) {
      block.lines.push_back("Video inputs: " + std::to_string(options_.inputs));
      block.lines.push_back("Video processing units: 0");
      block.lines.push_back("Video outputs: " + std::to_string(options_.outputs));
      block.lines.push_back("Video monitoring outputs: " + std::to_string(options_.monitoring));
      block.lines.push_back("Serial ports: 0");
    }
    return block;
  }

  std::string labelLine(int index, const std::string& label) const {
    std::string line = std::to_string(index) + " " + label;
    // The suffix is added on every label line built here, in the dump, in query answers and in
    // pushes alike.
    if (options_.dollarSuffix) line += "$$" + *options_.dollarSuffix;
    return line;
  }

  Block labelBlock(const std::string& header, const std::vector<std::string>& labels) const {
    Block block{header, {}};
    for (std::size_t i = 0; i < labels.size(); ++i) block.lines.push_back(labelLine(static_cast<int>(i), labels[i]));
    return block;
  }

  static Block routingBlock(const std::string& header, const std::vector<int>& routing) {
    Block block{header, {}};
    for (std::size_t o = 0; o < routing.size(); ++o) block.lines.push_back(std::to_string(o) + " " + std::to_string(routing[o]));
    return block;
  }

  // Locks as one client sees them: O its own, L another client's, U none.
  char lockState(int output, int clientId) const {
    // 0 means unlocked, and kAbsentOwner never equals a client id, because ids start at 1, so it
    // always shows as L.
    const int owner = locks_[static_cast<std::size_t>(output)];
    if (owner == 0) return 'U';
    return owner == clientId ? 'O' : 'L';
  }

  // With `only`, the block lists just those outputs, in the given order, for pushes after a
  // change; without it, every output.
  Block lockBlock(int clientId, const std::vector<int>* only = nullptr) const {
    Block block{"VIDEO OUTPUT LOCKS", {}};
    auto add = [&](int o) { block.lines.push_back(std::to_string(o) + " " + lockState(o, clientId)); };
    if (only) {
      for (int o : *only) add(o);
    } else {
      for (int o = 0; o < options_.outputs; ++o) add(o);
    }
    return block;
  }

  void read(const std::shared_ptr<Client>& client) {
    client->socket.async_read_some(
        asio::buffer(client->readBuffer), [this, client](const asio::error_code& error, std::size_t count) {
          // On the monotonic clock (CLOCK_MONOTONIC), which other programs here read as well.
          const std::int64_t arrived =
              options_.arrivalTimes
                  ? std::chrono::duration_cast<std::chrono::nanoseconds>(monotonicNow().time_since_epoch()).count()
                  : 0;
          // Set when this client was closed elsewhere, by reset, drop, write error or stop; the
          // pending read then completes and the client is removed from the list.
          if (client->closed) {
            forget(client);
            return;
          }
          // Any read error, end of stream included, is treated as a disconnect.
          if (error) {
            printLine("client " + std::to_string(client->id) + " disconnected");
            client->close();
            forget(client);
            return;
          }
          // Real units accept CR LF as well as LF: carriage returns are dropped as they arrive.
          for (std::size_t i = 0; i < count; ++i) {
            // Dropping CR here means blocks are split on "\n\n" only and handle never sees a
            // carriage return.
            if (client->readBuffer[i] != '\r') client->inbox += client->readBuffer[i];
          }
          std::size_t end;
          // Handles every complete block in the inbox; stops if handling one closed the client, so
          // a reset leaves later blocks unhandled.
          while (!client->closed && (end = client->inbox.find("\n\n")) != std::string::npos) {
            // The block keeps its ending blank line. Example: inbox "PING:\n\nA" yields
            // "PING:\n\n" and leaves "A" waiting for more bytes.
            const std::string raw = client->inbox.substr(0, end + 2);
            client->inbox.erase(0, end + 2);
            handle(client, raw, arrived);
          }
          // Checked after complete blocks are removed, so only an unfinished block can trip the
          // limit.
          if (client->inbox.size() > kMaxPendingInput) {
            printLine("client " + std::to_string(client->id) + " sent too much without a blank line; dropped");
            client->close();
            forget(client);
            return;
          }
          // The next read is queued only while the client is open; a client closed inside handle
          // is left to the closed checks elsewhere.
          if (!client->closed) read(client);
        });
  }

  // Removes the list's reference; pending handlers may still hold the client.
  void forget(const std::shared_ptr<Client>& client) { clients_.remove(client); }

  // A busy router: output 0 goes to the next input every few milliseconds, pushed to all.
  void schedulePush() {
    pushTimer_.expires_after(std::chrono::milliseconds(options_.pushEveryMs));
    pushTimer_.async_wait([this](const asio::error_code& error) {
      if (error) return;
      // Output 0 always exists because there is at least one output. Example: with 40 inputs,
      // input 39 wraps to 0.
      int& input = routing_[0];
      input = (input + 1) % options_.inputs;
      ++pushes_;
      printLine("push " + std::to_string(pushes_) + ": 0 " + std::to_string(input));
      pushToAll(nullptr, {Block{"VIDEO OUTPUT ROUTING", {"0 " + std::to_string(input)}}});
      // pushCount 0 keeps pushing until stop cancels the timer; otherwise the last push logs
      // "pushes done" and no timer is queued.
      if (options_.pushCount == 0 || pushes_ < options_.pushCount) {
        schedulePush();
      } else {
        printLine("pushes done");
      }
    });
  }

  void answer(const std::shared_ptr<Client>& client, const char* word) { client->send({Chunk{answerText(word)}}); }

  // Sends `blocks` to every client; the asking client gets its ACK first, in the same write.
  void pushToAll(const std::shared_ptr<Client>& asker, const std::vector<Block>& blocks) {
    // Each client gets its own render, so a cut block is cut for everyone. With a null asker, as
    // for timed pushes, nobody gets an ACK.
    for (auto& client : clients_) client->send(render(blocks, client == asker ? answerText("ACK") : ""));
  }

  void handle(const std::shared_ptr<Client>& client, const std::string& raw, std::int64_t arrived) {
    // Strips the ending "\n\n" that read guarantees every raw block has.
    std::string text = raw.substr(0, raw.size() - 2);
    // Stray blank lines between blocks are not blocks.
    if (text.find_first_not_of('\n') == std::string::npos) return;
    std::string line =
        "client " + std::to_string(client->id) + " block (" + std::to_string(raw.size()) + " bytes): " + escape(raw);
    if (options_.arrivalTimes) line += " at " + std::to_string(arrived);
    printLine(line);
    // Counting happens before reset and silence, so the N-th non-blank block is the one that
    // triggers them, and it is logged but never answered.
    ++client->blocksReceived;
    // Reset wins over silence when both options would apply to the same block.
    if (options_.resetAfter > 0 && client->blocksReceived >= options_.resetAfter) {
      printLine("client " + std::to_string(client->id) + " reset");
      client->reset();
      return;
    }
    // Once silent, every later block is still logged and counted but gets no answer, and send
    // drops all pushes to this client.
    if (options_.silentAfter > 0 && client->blocksReceived >= options_.silentAfter) {
      if (!client->silent) printLine("client " + std::to_string(client->id) + " silent");
      client->silent = true;
      return;
    }
    while (!text.empty() && text.front() == '\n') text.erase(0, 1);
    auto lines = splitLines(text);
    // splitLines returns at least one item, so front() is valid. The header keeps its colon, which
    // is why the comparisons below include it.
    const std::string header(lines.front());
    lines.erase(lines.begin());
    // NAK-all comes before PING, so even a ping is refused.
    if (options_.nakAll) return answer(client, "NAK");
    if (header == "PING:") return answer(client, "ACK");
    if (header == "VIDEO OUTPUT ROUTING:") return handleRouting(client, lines, "VIDEO OUTPUT ROUTING", routing_, true);
    if (header == "VIDEO MONITORING OUTPUT ROUTING:") {
      return handleRouting(client, lines, "VIDEO MONITORING OUTPUT ROUTING", monitoringRouting_, false);
    }
    if (header == "INPUT LABELS:") return handleLabels(client, lines, "INPUT LABELS", inputLabels_);
    if (header == "OUTPUT LABELS:") return handleLabels(client, lines, "OUTPUT LABELS", outputLabels_);
    if (header == "MONITORING OUTPUT LABELS:") return handleLabels(client, lines, "MONITORING OUTPUT LABELS", monitoringLabels_);
    if (header == "VIDEO OUTPUT LOCKS:") return handleLocks(client, lines);
    // The device and preamble blocks may only be queried: a header with no lines is answered with
    // ACK and the block, and a header with lines falls through to NAK.
    if (lines.empty() && header == "VIDEOHUB DEVICE:") {
      return client->send(render({deviceBlock()}, answerText("ACK")));
    }
    if (lines.empty() && header == "PROTOCOL PREAMBLE:") {
      return client->send(render({Block{"PROTOCOL PREAMBLE", {"Version: 2.8"}}}, answerText("ACK")));
    }
    answer(client, "NAK");
  }

  void handleRouting(const std::shared_ptr<Client>& client, const std::vector<std::string_view>& lines,
                     const std::string& header, std::vector<int>& routing, bool lockable) {
    // A header with no lines is a query: the whole table, with ACK, to this client only.
    if (lines.empty()) return client->send(render({routingBlock(header, routing)}, answerText("ACK")));
    std::vector<std::pair<int, int>> changes;
    // The nak and unanswered output lists apply only to lockable routing, the main output table;
    // monitoring routing ignores them.
    const auto names = [&](const std::vector<int>& outputs) {
      return lockable && std::any_of(lines.begin(), lines.end(), [&](std::string_view line) {
               const auto parsed = indexAndText(line);
               return parsed && std::find(outputs.begin(), outputs.end(), parsed->first) != outputs.end();
             });
    };
    // Checked before the NAK list, so an output in both lists leaves the block unanswered. Nothing
    // is changed or pushed.
    if (names(options_.unansweredOutputs)) {
      printLine("client " + std::to_string(client->id) + " block left unanswered");
      return;
    }
    if (names(options_.nakOutputs)) return answer(client, "NAK");
    // Every line is checked before any change is made, so one bad line NAKs the whole block and
    // leaves the routing as it was.
    for (std::string_view line : lines) {
      const auto parsed = indexAndText(line);
      const auto input = parsed ? wholeNumber(parsed->second) : std::nullopt;
      if (!parsed || !input || parsed->first >= static_cast<int>(routing.size()) || *input >= options_.inputs) {
        return answer(client, "NAK");
      }
      // Only another owner refuses a switch; an output this client locked itself, or an unlocked
      // one, can be switched.
      if (lockable && lockState(parsed->first, client->id) == 'L') return answer(client, "NAK");
      changes.emplace_back(parsed->first, *input);
    }
    // Changes are applied in line order, so if an output appears twice the later line wins; both
    // lines go into the push.
    Block push{header, {}};
    for (const auto& [output, input] : changes) {
      routing[static_cast<std::size_t>(output)] = input;
      push.lines.push_back(std::to_string(output) + " " + std::to_string(input));
    }
    pushToAll(client, {push});
  }

  void handleLabels(const std::shared_ptr<Client>& client, const std::vector<std::string_view>& lines,
                    const std::string& header, std::vector<std::string>& labels) {
    // A query: the full label list with ACK, to this client only.
    if (lines.empty()) return client->send(render({labelBlock(header, labels)}, answerText("ACK")));
    std::vector<std::pair<int, std::string>> changes;
    for (std::string_view line : lines) {
      const auto parsed = indexAndText(line);
      // The label is everything after the first space, and may be empty; all lines are checked
      // before any label changes.
      if (!parsed || parsed->first >= static_cast<int>(labels.size())) return answer(client, "NAK");
      changes.emplace_back(parsed->first, std::string(parsed->second));
    }
    Block push{header, {}};
    // Pushed label lines go through labelLine, so they carry the dollar suffix like the dump does.
    for (auto& [index, label] : changes) {
      labels[static_cast<std::size_t>(index)] = label;
      push.lines.push_back(labelLine(index, label));
    }
    pushToAll(client, {push});
  }

  void handleLocks(const std::shared_ptr<Client>& client, const std::vector<std::string_view>& lines) {
    // A query: every output's lock state as this client sees it, with ACK.
    if (lines.empty()) return client->send(render({lockBlock(client->id)}, answerText("ACK")));
    std::vector<std::pair<int, char>> changes;
    for (std::string_view line : lines) {
      const auto parsed = indexAndText(line);
      // The state must be exactly one character: O to lock, U to unlock, F to force an unlock.
      if (!parsed || parsed->first >= options_.outputs || parsed->second.size() != 1) return answer(client, "NAK");
      const char state = parsed->second[0];
      if (state != 'O' && state != 'U' && state != 'F') return answer(client, "NAK");
      // Only a forced unlock may take another client's lock away.
      if (state != 'F' && lockState(parsed->first, client->id) == 'L') return answer(client, "NAK");
      changes.emplace_back(parsed->first, state);
    }
    std::vector<int> changed;
    for (const auto& [output, state] : changes) {
      // U and F both clear the owner; O makes this client the owner, replacing any lock it already
      // held.
      locks_[static_cast<std::size_t>(output)] = state == 'O' ? client->id : 0;
      changed.push_back(output);
    }
    // Each client gets only the changed outputs, rendered for its own id. Example: client 1
    // locking output 2 gets ACK and "2 O", while client 2 gets "2 L".
    for (auto& other : clients_) other->send(render({lockBlock(other->id, &changed)}, other == client ? answerText("ACK") : ""));
  }

  Options options_;
  tcp::acceptor acceptor_;
  // Declared after acceptor_ so that it is built from the acceptor's executor.
  asio::steady_timer pushTimer_{acceptor_.get_executor()};
  // Both stay set after the spell ends, so a later first client does not start it again.
  int pushes_ = 0;
  bool pushing_ = false;
  // Clients that are connected and not yet forgotten; pushes go to each in turn.
  std::list<std::shared_ptr<Client>> clients_;
  // Client ids start at 1, so 0 can mean unlocked and kAbsentOwner never matches a client.
  int nextId_ = 1;
  std::vector<int> routing_;
  std::vector<int> monitoringRouting_;
  // An owner id that no client has: outputs locked by another panel or client of the router.
  static constexpr int kAbsentOwner = -1;
  std::vector<int> locks_;  // owning client id, 0 for unlocked
  std::vector<std::string> inputLabels_;
  std::vector<std::string> outputLabels_;
  std::vector<std::string> monitoringLabels_;
};

void usage(std::FILE* out) {
  std::fputs(
      "Usage: router-sim videohub --listen HOST:PORT [options]\n"
      "\n"
      "A Videohub router on TCP. PORT 0 picks a free port; the first line on stdout names it.\n"
      "One line per block received on stdout.\n"
      "\n"
      "  --listen HOST:PORT      address to listen on ([v6]:PORT for IPv6; default 127.0.0.1:9990)\n"
      "  --inputs N              video inputs, 1 to 1024 (default 40)\n"
      "  --outputs M             video outputs, 1 to 1024 (default 40)\n"
      "  --monitoring K          monitoring outputs, 0 to 1024 (default 0)\n"
      "  --input-labels A,B,...  names of the first inputs (others: \"Input n\")\n"
      "  --output-labels A,B,... names of the first outputs (others: \"Output n\")\n"
      "  --dollar-suffix TEXT    send every label line as \"n label$$TEXT\"\n"
      "  --cut-block HEADER      send that block (e.g. \"VIDEO OUTPUT ROUTING\") in two writes\n"
      "  --cut-pause-ms MS       pause between the two writes, and after --garbage (default 300)\n"
      "  --needs-update          report \"Device present: needs_update\" and no labels or routing\n"
      "  --end-prelude           send \"END PRELUDE:\" after the dump, as newer firmware does\n"
      "  --take-mode on|off      send CONFIGURATION (\"Take Mode\") and TAKE MODE blocks after the dump,\n"
      "                          as protocol 2.8 does (older firmware sends neither)\n"
      "  --extra TEXT            send TEXT (escapes \\n \\r \\t \\\\ \\xNN) right after the dump\n"
      "  --garbage BYTES         send that many bytes of non-UTF-8 garbage before the dump\n"
      "  --drop-after-dump       close every connection once the dump is written\n"
      "  --reset-after N         reset (RST) every connection on receiving its N-th block, unanswered\n"
      "  --silent-after N        from a connection's N-th block on, answer and push nothing to it\n"
      "                          and keep it open (a path gone dead without closing)\n"
      "  --crlf                  end every line sent with CR LF instead of LF\n"
      "  --push-every-ms MS      once a client is connected, switch output 0 to the next input every\n"
      "                          MS ms and push it to all clients\n"
      "  --push-count N          stop that after N changes (default: never)\n"
      "  --nak-all               answer NAK to every block\n"
      "  --locked-outputs A,B,.. report those outputs (0-based) locked by another client (L) and\n"
      "                          refuse switches of them\n"
      "  --nak-outputs A,B,...   answer NAK to a routing block that names one of those outputs\n"
      "  --unanswered-outputs A,B,...\n"
      "                          neither answer nor make a routing block that names one of those\n"
      "                          outputs (\"block left unanswered\" on stdout)\n"
      "  --arrival-times         end each block's line with \" at NS\": when its bytes were read, in\n"
      "                          nanoseconds of the monotonic clock (CLOCK_MONOTONIC), for timing\n"
      "  --publish NAME          announce the sim as NAME under _videohub._tcp over DNS-SD, with its\n"
      "                          port (\"published NAME\" on stdout once it is on the network)\n",
      out);
}

// Returns an exit code when the program should end now (0 after help, 2 after a bad option), or
// nullopt to go on with the filled-in options.
std::optional<int> parseOptions(int argc, char** argv, Options& options) {
  SimArgs args("videohub", argc, argv);
  while (args.next()) {
    const std::string_view arg = args.option();
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    } else if (arg == "--listen") {
      if (!args.listenAddress(options.host, options.port)) return 2;
    } else if (arg == "--inputs") {
      if (!args.number(1, kMaxPorts, options.inputs)) return 2;
    } else if (arg == "--outputs") {
      if (!args.number(1, kMaxPorts, options.outputs)) return 2;
    } else if (arg == "--monitoring") {
      if (!args.number(0, kMaxPorts, options.monitoring)) return 2;
    } else if (arg == "--cut-pause-ms") {
      if (!args.number(0, 60000, options.cutPauseMs)) return 2;
    } else if (arg == "--reset-after") {
      if (!args.number(1, 1000000000, options.resetAfter)) return 2;
    } else if (arg == "--silent-after") {
      if (!args.number(1, 1000000000, options.silentAfter)) return 2;
    } else if (arg == "--push-every-ms") {
      if (!args.number(1, 60000, options.pushEveryMs)) return 2;
    } else if (arg == "--push-count") {
      if (!args.number(1, 1000000000, options.pushCount)) return 2;
    } else if (arg == "--crlf") {
      options.crlf = true;
    } else if (arg == "--garbage") {
      int bytes = 0;
      if (!args.number(1, 64 * 1024 * 1024, bytes)) return 2;
      options.garbageBytes = static_cast<std::size_t>(bytes);
    } else if (arg == "--input-labels" || arg == "--output-labels") {
      const auto text = args.value();
      if (!text) return 2;
      (arg == "--input-labels" ? options.inputLabels : options.outputLabels) = splitList(*text);
    } else if (arg == "--dollar-suffix") {
      const auto text = args.value();
      if (!text) return 2;
      options.dollarSuffix = *text;
    } else if (arg == "--cut-block") {
      auto text = args.value();
      if (!text) return 2;
      // A trailing colon is dropped so that "VIDEO OUTPUT ROUTING:" and "VIDEO OUTPUT ROUTING"
      // name the same block.
      if (!text->empty() && text->back() == ':') text->pop_back();
      options.cutBlock = *text;
    } else if (arg == "--extra") {
      const auto text = args.value();
      if (!text) return 2;
      const auto bytes = unescape(*text);
      if (!bytes) {
        std::fprintf(stderr, "router-sim videohub: --extra has a bad escape\n");
        return 2;
      }
      // --extra may be repeated; each value is kept and sent in the order given.
      options.extra.push_back(*bytes);
    } else if (arg == "--needs-update") {
      options.needsUpdate = true;
    } else if (arg == "--take-mode") {
      const auto text = args.value();
      if (!text || (*text != "on" && *text != "off")) {
        std::fprintf(stderr, "router-sim videohub: --take-mode takes on or off\n");
        return 2;
      }
      options.takeMode = *text == "on";
    } else if (arg == "--end-prelude") {
      options.endPrelude = true;
    } else if (arg == "--drop-after-dump") {
      options.dropAfterDump = true;
    } else if (arg == "--nak-all") {
      options.nakAll = true;
    } else if (arg == "--locked-outputs" || arg == "--nak-outputs" || arg == "--unanswered-outputs") {
      const auto text = args.value();
      if (!text) return 2;
      // One parser for all three lists; repeating an option appends to its list.
      auto& list = arg == "--locked-outputs" ? options.lockedOutputs
                   : arg == "--nak-outputs"  ? options.nakOutputs
                                             : options.unansweredOutputs;
      for (const std::string& item : splitList(*text)) {
        const auto output = wholeNumber(item);
        // Output numbers are checked here only against kMaxPorts; the constructor ignores locked
        // outputs past the output count.
        if (!output || *output >= kMaxPorts) {
          std::fprintf(stderr, "router-sim videohub: %s takes 0-based output numbers\n", std::string(arg).c_str());
          return 2;
        }
        list.push_back(*output);
      }
    } else if (arg == "--arrival-times") {
      options.arrivalTimes = true;
    } else if (arg == "--publish") {
      const auto text = args.value();
      if (!text) return 2;
      options.publish = *text;
    } else {
      std::fprintf(stderr, "router-sim videohub: unknown option '%s'\n", std::string(arg).c_str());
      usage(stderr);
      return 2;
    }
  }
  return std::nullopt;
}

}  // namespace

int runVideohub(int argc, char** argv) {
  Options options;
  // Help and bad options end the program here, before anything is bound.
  if (auto exitCode = parseOptions(argc, argv, options)) return *exitCode;
  RunLoop loop;
  // The sim lives on this stack frame for the whole run, which the signal handler's captures rely
  // on.
  VideohubSim sim(loop.context(), options);
  std::string error;
  if (!sim.listen(error)) {
    std::fprintf(stderr, "router-sim videohub: %s\n", error.c_str());
    return 1;
  }
  // Announced as Videohubs announce themselves, so that clients find it by name.
  std::unique_ptr<AvahiServiceDiscovery> discovery;
  std::unique_ptr<ServicePublication> publication;
  if (options.publish) {
    discovery = std::make_unique<AvahiServiceDiscovery>(loop);
    // The actual bound port is published, so that publishing works with port 0 as well.
    auto result = discovery->publish({"_videohub._tcp.", "", *options.publish, sim.port(), {}},
                                     {[](const std::string& name) { printLine("published " + name); },
                                      [](const std::string& why) { printLine("publication failed: " + why); }});
    if (!result) {
      std::fprintf(stderr, "router-sim videohub: cannot publish: %s\n", result.error.c_str());
      return 1;
    }
    publication = std::move(result.handle);
  }
  // SIGINT or SIGTERM stops the sim before the loop, so that sockets and timers are closed before
  // run returns.
  asio::signal_set signals(loop.context(), SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code& waitError, int) {
    if (waitError) return;
    sim.stop();
    loop.stop();
  });
  // Blocks until the signal handler stops the loop.
  loop.run();
  // Withdrawn before the program ends, so that the name is free for the next one at once.
  publication.reset();
  return 0;
}

}  // namespace zirido::sim
