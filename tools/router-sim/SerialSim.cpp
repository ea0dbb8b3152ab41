#include "tools/router-sim/SerialSim.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <string_view>
#include <thread>

#include "tools/router-sim/PtyLink.hpp"

namespace zirido::sim {
namespace {

// A frame whose rest does not arrive within this time is dropped, so one lost byte never
// shifts every later command.
constexpr int kIncompleteFrameMs = 500;

int signalPipe[2] = {-1, -1};

void onSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

bool installSignalHandlers() {
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}

long baudOf(speed_t speed) {
  switch (speed) {
    case B1200:
      return 1200;
    case B2400:
      return 2400;
    case B4800:
      return 4800;
    case B9600:
      return 9600;
    case B19200:
      return 19200;
    case B38400:
      return 38400;
    case B57600:
      return 57600;
    case B115200:
      return 115200;
    case B230400:
      return 230400;
    default:
      return 0;
  }
}

bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      struct pollfd p {
        fd, POLLOUT, 0
      };
      ::poll(&p, 1, 100);
    } else {
      return false;
    }
  }
  return true;
}

// How long one character takes on the line: start bit, data bits, parity bit and stop bits at
// the line's baud; nothing when the speed is unknown.
std::optional<std::chrono::nanoseconds> characterTime(const struct termios& t) {
  const long baud = baudOf(cfgetospeed(&t));
  if (baud <= 0) return std::nullopt;
  int bits = 1 + ((t.c_cflag & CSTOPB) ? 2 : 1) + ((t.c_cflag & PARENB) ? 1 : 0);
  switch (t.c_cflag & CSIZE) {
    case CS5:
      bits += 5;
      break;
    case CS6:
      bits += 6;
      break;
    case CS7:
      bits += 7;
      break;
    default:
      bits += 8;
      break;
  }
  return std::chrono::nanoseconds(1'000'000'000LL * bits / baud);
}

// Writes a reply as the options ask: at once, or one byte at a time at the line rate, with a
// pause inside it. Each byte keeps to its own slot from the start, so sleeping late does not
// add up over a long reply.
bool writeReply(int fd, const PtyLink& link, std::span<const std::uint8_t> reply, const SerialSimOptions& options) {
  const bool gap = options.gapMs > 0 && options.gapAfter > 0 && options.gapAfter < reply.size();
  if (!options.pace && !gap) return writeAll(fd, reply);
  std::optional<std::chrono::nanoseconds> perByte;
  struct termios t {};
  if (options.pace && ::tcgetattr(link.slave(), &t) == 0) perByte = characterTime(t);
  const std::size_t chunk = perByte ? 1 : reply.size();
  auto slot = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < reply.size();) {
    std::size_t length = std::min(chunk, reply.size() - at);
    if (gap && at < options.gapAfter) length = std::min(length, options.gapAfter - at);
    if (gap && at == options.gapAfter) {
      slot += std::chrono::milliseconds(options.gapMs);
      std::this_thread::sleep_until(slot);
    }
    if (!writeAll(fd, reply.subspan(at, length))) return false;
    at += length;
    if (perByte && at < reply.size()) {
      slot += *perByte;
      std::this_thread::sleep_until(slot);
    } else {
      slot = std::max(slot, std::chrono::steady_clock::now());
    }
  }
  return true;
}

std::string modeText(const SerialSimOptions& o) {
  switch (o.mode) {
    case FaultMode::Answer:
      return "mode answer";
    case FaultMode::Silent:
      return "mode silent";
    case FaultMode::WrongReply:
      return "mode reply " + hexBytes(o.wrongReply);
    case FaultMode::WrongCodes:
      return "mode wrong-codes";
  }
  return "mode ?";
}

// A count given on the command line or a control line: 0 to 1000000.
std::optional<long> parseCount(const std::string& text) {
  char* stop = nullptr;
  const long n = text.empty() ? -1 : std::strtol(text.c_str(), &stop, 10);
  if (n < 0 || n > 1000000 || *stop != '\0') return std::nullopt;
  return n;
}

// Applies one control line from stdin; false when the simulator should stop.
bool applyControl(std::string_view line, SerialSimOptions& options, PtyLink& link, bool& hungUp,
                  SerialRouterModel& model) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  if (line.empty()) return true;
  if (line == "quit") return false;
  if (line == "self-switch") {
    if (!model.switchByItself()) emitLine("error this router does not switch by itself");
    return true;
  }
  if (line == "sync") {
    // Everything received before this line has been answered and printed.
    emitLine("sync");
    return true;
  }
  if (line == "hangup") {
    link.hangUp();
    hungUp = true;
    emitLine("hangup");
    return false;
  }
  // "short" lasts until the next mode; "short N" until "answer".
  if (line != "short") options.shortByOne = false;
  if (line == "silent") {
    options.mode = FaultMode::Silent;
  } else if (line == "answer") {
    options.mode = FaultMode::Answer;
    options.shortReply.reset();
  } else if (line == "wrong-codes") {
    options.mode = FaultMode::WrongCodes;
  } else if (line == "short") {
    options.mode = FaultMode::Answer;
    options.shortByOne = true;
    emitLine("mode short");
    return true;
  } else if (line.starts_with("short ")) {
    const auto length = parseCount(std::string(line.substr(6)));
    if (!length) {
      emitLine("error bad reply length");
      return true;
    }
    options.shortReply = static_cast<std::size_t>(*length);
    emitLine("mode short " + std::to_string(*length));
    return true;
  } else if (line.starts_with("reply ")) {
    auto bytes = parseHexBytes(std::string(line.substr(6)));
    if (!bytes || bytes->empty()) {
      emitLine("error bad reply bytes");
      return true;
    }
    options.mode = FaultMode::WrongReply;
    options.wrongReply = *bytes;
  } else {
    emitLine("error unknown control '" + std::string(line) + "'");
    return true;
  }
  emitLine(modeText(options));
  return true;
}

}  // namespace

std::string describeLine(const struct termios& t) {
  int bits = 5;
  switch (t.c_cflag & CSIZE) {
    case CS6:
      bits = 6;
      break;
    case CS7:
      bits = 7;
      break;
    case CS8:
      bits = 8;
      break;
    default:
      break;
  }
  const char parity = (t.c_cflag & PARENB) ? ((t.c_cflag & PARODD) ? 'O' : 'E') : 'N';
  const int stop = (t.c_cflag & CSTOPB) ? 2 : 1;
  // A side that sends XON/XOFF but keeps the ones it receives as data is on an XON/XOFF line too.
  const char* flow = (t.c_iflag & (IXON | IXOFF)) ? "xonxoff" : (t.c_cflag & CRTSCTS) ? "rtscts" : "none";
  return "line " + std::to_string(baudOf(cfgetospeed(&t))) + " " + std::to_string(bits) + parity +
         std::to_string(stop) + " " + flow;
}

Bytes SerialRouterModel::withWrongCodes(Bytes reply) const {
  for (auto& byte : reply) byte ^= 0x80;
  return reply;
}

void emitLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string hexBytes(std::span<const std::uint8_t> bytes) {
  std::string text;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
    if (i) text += ' ';
    text += buf;
  }
  return text;
}

void emitRouting(std::span<const int> inputs) {
  std::string line = "routing";
  for (const int input : inputs) line += " " + std::to_string(input);
  emitLine(line);
}

std::optional<std::string> takeOption(std::vector<char*>& args, std::string_view name) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (name != args[i]) continue;
    std::string value = i + 1 < args.size() ? args[i + 1] : "";
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
               args.begin() + static_cast<std::ptrdiff_t>(std::min(i + 2, args.size())));
    return value;
  }
  return std::nullopt;
}

std::optional<long> parseNumber(const std::string& text, long lowest, long highest) {
  if (text.empty()) return std::nullopt;
  char* stop = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &stop, 10);
  if (*stop != '\0' || errno != 0 || value < lowest || value > highest) return std::nullopt;
  return value;
}

std::optional<std::vector<int>> parseRouting(const std::string& text, int outputs, int inputs) {
  std::vector<int> routing;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    const auto input = parseNumber(text.substr(start, end - start), 1, inputs);
    if (!input || static_cast<int>(routing.size()) == outputs) return std::nullopt;
    routing.push_back(static_cast<int>(*input));
    start = end + 1;
  }
  routing.resize(static_cast<std::size_t>(outputs), 1);
  return routing;
}

std::optional<Bytes> parseHexBytes(const std::string& text) {
  Bytes bytes;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == ',') {
      ++i;
      continue;
    }
    std::size_t end = text.find_first_of(" ,", i);
    if (end == std::string::npos) end = text.size();
    std::string token = text.substr(i, end - i);
    if (token.starts_with("0x") || token.starts_with("0X")) token = token.substr(2);
    if (token.empty() || token.size() > 2) return std::nullopt;
    char* stop = nullptr;
    const unsigned long value = std::strtoul(token.c_str(), &stop, 16);
    if (*stop != '\0') return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(value));
    i = end;
  }
  return bytes;
}

std::optional<int> parseSerialSimOptions(int argc, char** argv, const char* usageTitle, SerialSimOptions& options) {
  const auto usage = [&](std::FILE* out) {
    std::fprintf(out,
                 "Usage: router-sim %s --link PATH [options]\n"
                 "\n"
                 "Opens a pseudo-terminal, makes PATH a symbolic link to it and answers like the\n"
                 "router. One line per frame on stdout (rx/tx in hex).\n"
                 "\n"
                 "  --link PATH          the path that programs open as the serial port\n"
                 "  --silent             never answer\n"
                 "  --reply HEX          answer every frame with these bytes instead (\"85\")\n"
                 "  --hangup-after N     close the port on receiving the N-th frame, unanswered\n"
                 "  --delay-ms N         pause N milliseconds before each reply\n"
                 "  --wrong-codes        answer with wrong codes in each reply\n"
                 "  --short-reply N      send only the first N bytes of each reply\n"
                 "  --pace               send each reply byte by byte at the line's rate\n"
                 "  --gap-after N        with --gap-ms: pause inside each reply after N bytes\n"
                 "  --gap-ms N           the length of that pause in milliseconds\n"
                 "  --self-switch-every MS  (routers that model it) move output 1 to its next\n"
                 "                       input every MS milliseconds, as the router's own panel\n"
                 "  --address N          (routers with an address) answer only commands for N\n"
                 "  --routing LIST       (routers that report routing) start with these 1-based\n"
                 "                       inputs, output 1 first (\"3,5,1\")\n"
                 "\n"
                 "Control lines on stdin: silent | answer | reply HEX | wrong-codes | short N |\n"
                 "short (each reply without its last byte) | self-switch | hangup | sync | quit\n",
                 usageTitle);
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    } else if (arg == "--link") {
      const char* v = value();
      if (!v) break;
      options.link = v;
    } else if (arg == "--silent") {
      options.mode = FaultMode::Silent;
    } else if (arg == "--reply") {
      const char* v = value();
      auto bytes = v ? parseHexBytes(v) : std::nullopt;
      if (!bytes || bytes->empty()) {
        std::fprintf(stderr, "router-sim: --reply needs hex bytes, e.g. 85\n");
        return 2;
      }
      options.mode = FaultMode::WrongReply;
      options.wrongReply = *bytes;
    } else if (arg == "--pace") {
      options.pace = true;
    } else if (arg == "--gap-after" || arg == "--gap-ms") {
      const char* v = value();
      const auto n = v ? parseCount(v) : std::nullopt;
      if (!n || (arg == "--gap-after" && *n == 0)) {
        std::fprintf(stderr, "router-sim: %s needs a number%s\n", std::string(arg).c_str(),
                     arg == "--gap-after" ? " from 1" : "");
        return 2;
      }
      if (arg == "--gap-after") {
        options.gapAfter = static_cast<std::size_t>(*n);
      } else {
        options.gapMs = static_cast<int>(*n);
      }
    } else if (arg == "--self-switch-every") {
      const char* v = value();
      const auto n = v ? parseCount(v) : std::nullopt;
      if (!n || *n == 0) {
        std::fprintf(stderr, "router-sim: --self-switch-every needs milliseconds from 1\n");
        return 2;
      }
      options.selfSwitchEveryMs = static_cast<int>(*n);
    } else if (arg == "--wrong-codes") {
      options.mode = FaultMode::WrongCodes;
    } else if (arg == "--short-reply") {
      const char* v = value();
      const auto n = v ? parseCount(v) : std::nullopt;
      if (!n) {
        std::fprintf(stderr, "router-sim: --short-reply needs a number\n");
        return 2;
      }
      options.shortReply = static_cast<std::size_t>(*n);
    } else if (arg == "--hangup-after" || arg == "--delay-ms") {
      const char* v = value();
      char* stop = nullptr;
      const long n = v ? std::strtol(v, &stop, 10) : -1;
      if (!v || *stop != '\0' || n < 0 || n > 1000000) {
        std::fprintf(stderr, "router-sim: %s needs a number\n", argv[i - (v ? 1 : 0)]);
        return 2;
      }
      if (arg == "--hangup-after") {
        options.hangupAfter = n;
      } else {
        options.replyDelayMs = static_cast<int>(n);
      }
    } else {
      std::fprintf(stderr, "router-sim: unknown option '%s'\n", argv[i]);
      usage(stderr);
      return 2;
    }
  }
  if ((options.gapAfter > 0) != (options.gapMs > 0)) {
    std::fprintf(stderr, "router-sim: --gap-after and --gap-ms go together\n");
    return 2;
  }
  if (options.link.empty()) {
    std::fprintf(stderr, "router-sim: --link PATH is required\n");
    usage(stderr);
    return 2;
  }
  return std::nullopt;
}

std::optional<int> parseSerialRouterOptions(int argc, char** argv, const char* usageTitle, int outputs, int inputs,
                                            long highestAddress, SerialSimOptions& options, SerialRouterSetup& setup) {
  std::vector<char*> args(argv, argv + argc);
  if (const auto address = takeOption(args, "--address")) {
    const auto value = parseNumber(*address, 0, highestAddress);
    if (!value) {
      std::fprintf(stderr, "router-sim: --address needs a number from 0 to %ld\n", highestAddress);
      return 2;
    }
    setup.address = *value;
  }
  setup.routing.assign(static_cast<std::size_t>(outputs), 1);
  if (const auto routing = takeOption(args, "--routing")) {
    auto value = parseRouting(*routing, outputs, inputs);
    if (!value) {
      std::fprintf(stderr, "router-sim: --routing needs up to %d inputs from 1 to %d, e.g. 3,5,1\n", outputs, inputs);
      return 2;
    }
    setup.routing = *value;
  }
  return parseSerialSimOptions(static_cast<int>(args.size()), args.data(), usageTitle, options);
}

int runSerialSim(const SerialSimOptions& initial, SerialRouterModel& model) {
  SerialSimOptions options = initial;
  if (!installSignalHandlers()) {
    std::fprintf(stderr, "router-sim: cannot set up signal handling\n");
    return 1;
  }
  std::string error;
  auto link = PtyLink::create(options.link, error);
  if (!link) {
    std::fprintf(stderr, "router-sim: %s\n", error.c_str());
    return 1;
  }
  emitLine("ready " + link->linkPath() + " " + link->slavePath());

  Bytes pending;
  std::string control;
  std::string lastLine;
  bool stdinOpen = true;
  bool hungUp = false;
  long frames = 0;
  using SteadyClock = std::chrono::steady_clock;
  const auto selfSwitchEvery = std::chrono::milliseconds(options.selfSwitchEveryMs);
  auto nextSelfSwitch = SteadyClock::now() + selfSwitchEvery;
  while (!hungUp) {
    struct pollfd fds[3] = {{link->master(), POLLIN, 0}, {signalPipe[0], POLLIN, 0}, {stdinOpen ? 0 : -1, POLLIN, 0}};
    int timeout = pending.empty() ? -1 : kIncompleteFrameMs;
    if (options.selfSwitchEveryMs > 0) {
      const auto untilSwitch = std::chrono::ceil<std::chrono::milliseconds>(nextSelfSwitch - SteadyClock::now());
      const int wait = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, untilSwitch.count()));
      timeout = timeout < 0 ? wait : std::min(timeout, wait);
    }
    const int ready = ::poll(fds, 3, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (fds[1].revents) break;
    if (options.selfSwitchEveryMs > 0 && SteadyClock::now() >= nextSelfSwitch) {
      nextSelfSwitch = SteadyClock::now() + selfSwitchEvery;
      model.switchByItself();
      if (ready == 0) continue;
    }
    if (ready == 0) {
      emitLine("rx " + hexBytes(pending) + " (incomplete)");
      pending.clear();
      continue;
    }
    if (fds[2].revents) {
      char buf[256];
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) {
        stdinOpen = false;
      } else {
        control.append(buf, static_cast<std::size_t>(n));
        bool keepRunning = true;
        for (auto eol = control.find('\n'); eol != std::string::npos && keepRunning; eol = control.find('\n')) {
          keepRunning = applyControl(std::string_view(control).substr(0, eol), options, *link, hungUp, model);
          control.erase(0, eol + 1);
        }
        if (!keepRunning) break;
      }
    }
    if (fds[0].revents & POLLIN) {
      std::uint8_t buf[512];
      const ssize_t n = ::read(link->master(), buf, sizeof buf);
      if (n > 0) pending.insert(pending.end(), buf, buf + n);
    } else if (fds[0].revents & (POLLHUP | POLLERR)) {
      // Cannot happen while we hold the slave open; do not spin if it does.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    struct termios t {};
    if (!pending.empty() && ::tcgetattr(link->slave(), &t) == 0) {
      const std::string line = describeLine(t);
      if (line != lastLine) emitLine(line);
      lastLine = line;
    }
    while (!pending.empty() && !hungUp) {
      const FrameScan scan = model.scan(pending);
      if (scan.kind == FrameScan::Kind::NeedMore) break;
      const std::size_t length = std::min(std::max<std::size_t>(scan.length, 1), pending.size());
      const Bytes frame(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(length));
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(length));
      if (scan.kind == FrameScan::Kind::Garbage) {
        emitLine("rx " + hexBytes(frame) + " (ignored)");
        continue;
      }
      emitLine("rx " + hexBytes(frame));
      if (options.hangupAfter > 0 && ++frames >= options.hangupAfter) {
        link->hangUp();
        hungUp = true;
        emitLine("hangup");
        break;
      }
      // A silent router takes nothing in; a wrongly answering one rejects the command.
      if (options.mode == FaultMode::Silent) continue;
      Bytes reply = options.mode == FaultMode::WrongReply ? options.wrongReply : model.answer(frame);
      if (options.mode == FaultMode::WrongCodes && !reply.empty()) reply = model.withWrongCodes(std::move(reply));
      if (options.shortReply && reply.size() > *options.shortReply) reply.resize(*options.shortReply);
      if (options.shortByOne && !reply.empty()) reply.pop_back();
      if (reply.empty()) continue;
      if (options.replyDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.replyDelayMs));
      if (writeReply(link->master(), *link, reply, options)) emitLine("tx " + hexBytes(reply));
    }
  }
  return 0;
}

}  // namespace zirido::sim
