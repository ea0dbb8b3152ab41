#pragma once
// The common part of every simulated serial router: a pseudo-terminal behind a link, a loop
// that cuts the received bytes into frames and answers them, the fault options every
// protocol shares, and one stdout line per frame so that tests can check the bytes:
//
//   ready <link> <pty>          the link exists; the router listens
//   line 38400 8N1 none         the peer's line settings (printed when they change)
//   rx 03 01 81 05              a frame received
//   rx 7f (ignored)             bytes that cannot start a frame, dropped
//   rx 03 01 (incomplete)       the start of a frame that never completed, dropped
//   tx 84                       the reply sent
//   routing 5 1                 the routing after a change (1-based inputs, output 1 first)
//   mode silent|answer|reply .. the fault mode after a control line on stdin
//   mode wrong-codes|short [N]  (also "mode ...": a reply with wrong codes, replies cut short)
//   hangup                      the simulator closed the port
//   sync                        the answer to the control line "sync"
//
// Control lines on stdin: "silent", "answer", "reply XX ...", "wrong-codes", "short N", "hangup",
// "short" (each reply without its last byte), "sync", "quit". "answer" also ends "short".
// "self-switch" (and "--self-switch-every MS") changes the routing as the router's own panel
// would, for the routers that model it; the new routing is printed as after any switch.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <termios.h>

namespace zirido::sim {

using Bytes = std::vector<std::uint8_t>;

struct FrameScan {
  enum class Kind { NeedMore, Frame, Garbage };
  Kind kind = Kind::NeedMore;
  std::size_t length = 0;  // bytes of the frame, or of the garbage to drop
};

// One router protocol: how frames are delimited and what the router answers.
class SerialRouterModel {
 public:
  virtual ~SerialRouterModel() = default;
  // Looks at the start of the pending bytes.
  virtual FrameScan scan(std::span<const std::uint8_t> pending) const = 0;
  // The router's reply to one complete frame (empty: no reply); may print state lines.
  virtual Bytes answer(std::span<const std::uint8_t> frame) = 0;
  // The reply as a router that sends wrong codes would send it (the table still changes); by
  // default every byte with its top bit flipped. A protocol with codes of its own overrides it.
  virtual Bytes withWrongCodes(Bytes reply) const;
  // A switch made at the router itself, not through the port (its panel, another controller):
  // moves output 1 to its next input and prints the routing. False for a model without it.
  virtual bool switchByItself() { return false; }
};

enum class FaultMode { Answer, Silent, WrongReply, WrongCodes };

struct SerialSimOptions {
  std::string link;
  FaultMode mode = FaultMode::Answer;
  Bytes wrongReply;      // sent instead of every reply in WrongReply mode
  long hangupAfter = 0;  // close the port on receiving this frame (0: never)
  int replyDelayMs = 0;  // pause before each reply
  // Send only this many bytes of each reply.
  std::optional<std::size_t> shortReply;  // send only this many bytes of each reply
  bool shortByOne = false;                 // send each reply without its last byte
  // Send each reply byte by byte at the line rate of the peer's settings (start, data, parity
  // and stop bits at its baud), as a real line delivers them, instead of in one write.
  bool pace = false;
  // Pause this long inside each reply after its first gapAfter bytes (0 ms: no pause).
  std::size_t gapAfter = 0;
  int gapMs = 0;
  // Switch by itself (see SerialRouterModel::switchByItself) this often (0 ms: never).
  int selfSwitchEveryMs = 0;
};

// Parses the options every serial simulator takes. Returns an exit code when the program
// should end at once (help shown, or a bad option).
std::optional<int> parseSerialSimOptions(int argc, char** argv, const char* usageTitle, SerialSimOptions& options);

// What a router with an address and a routing table starts with.
struct SerialRouterSetup {
  long address = 0;
  std::vector<int> routing;  // 1-based inputs, output 1 first
};

// As parseSerialSimOptions, after taking out "--address N" (0..highestAddress; the router
// answers only commands for it) and "--routing LIST" (see parseRouting; all outputs on input 1
// without it).
std::optional<int> parseSerialRouterOptions(int argc, char** argv, const char* usageTitle, int outputs, int inputs,
                                            long highestAddress, SerialSimOptions& options, SerialRouterSetup& setup);

// Runs the simulator until SIGINT/SIGTERM, "quit" on stdin, or a hang-up. Returns the exit code.
int runSerialSim(const SerialSimOptions& options, SerialRouterModel& model);

// Writes one line to stdout at once.
void emitLine(const std::string& line);
// "line 38400 8N1 none": the speed, character format and flow control of a terminal's
// settings, as the transcript shows the peer's line settings.
std::string describeLine(const struct termios& t);
std::string hexBytes(std::span<const std::uint8_t> bytes);
// Prints "routing A B ..." (1-based inputs, output 1 first).
void emitRouting(std::span<const int> inputs);

// Removes "--NAME VALUE" from `args` (the options of one simulator, taken before the shared
// ones are parsed) and returns VALUE; nothing when absent. A missing VALUE is an empty text.
std::optional<std::string> takeOption(std::vector<char*>& args, std::string_view name);
// A number in lowest..highest, or nothing.
std::optional<long> parseNumber(const std::string& text, long lowest, long highest);
// "3,5,1" (1-based inputs, one per output, output 1 first; fewer than `outputs` fill up with
// 1) -> the routing; nothing when malformed or beyond the router's size.
std::optional<std::vector<int>> parseRouting(const std::string& text, int outputs, int inputs);
// "84", "0x84", "84 85" or "84,85" -> bytes; nothing when malformed.
std::optional<Bytes> parseHexBytes(const std::string& text);

}  // namespace zirido::sim
