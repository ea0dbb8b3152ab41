#pragma once
// What the simulators on TCP share: reading their options, opening their listening socket,
// and the small text helpers of their transcripts.

#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zirido::sim {

// One transcript line on stdout, flushed at once (tests and users read it as it happens).
void printLine(const std::string& line);

// A non-negative decimal number that is the whole of `text`, at most 9 digits.
std::optional<int> wholeNumber(std::string_view text);

// Bytes on one line: line breaks and other control or non-ASCII bytes as escapes.
std::string escapeBytes(std::string_view bytes);

// Opens, binds and listens on host:port (port 0 picks one). The address it listens on as
// "host:port" ("[v6]:port"); nothing, with `error` set, when it cannot.
std::optional<std::string> listenOn(asio::ip::tcp::acceptor& acceptor, const std::string& host, std::uint16_t port,
                                    std::string& error);

// A simulator's command line, read one option at a time; every refusal is one line on
// stderr naming the simulator ("router-sim NAME: ...").
class SimArgs {
 public:
  SimArgs(const char* simulator, int argc, char** argv) : simulator_(simulator), argc_(argc), argv_(argv) {}
  // Moves to the next option; false after the last.
  bool next() { return ++i_ < argc_; }
  std::string_view option() const { return argv_[i_]; }
  // The option's value, taken from the next argument.
  std::optional<std::string> value();
  // A value that is a whole number from `low` to `high`, stored in `target`.
  bool number(int low, int high, int& target);
  // A HOST:PORT ([v6]:PORT) value.
  bool listenAddress(std::string& host, std::uint16_t& port);

 private:
  const char* simulator_;
  int argc_;
  char** argv_;
  int i_ = 0;
};

}  // namespace zirido::sim
