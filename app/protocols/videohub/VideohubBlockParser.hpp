#pragma once
// The Videohub text protocol, receiving side, without any I/O: bytes are fed in as they are
// read, and every piece that a blank line ends comes back at once, in order. What follows the
// last blank line (a block still arriving) is kept until its end comes, or until the driver
// decides the line has gone quiet for good and takes it as it stands (finish).
//
// A piece is either a block (a header line and its lines), an answer (ACK / NAK) or nothing.
// Lines may end in "\n" or "\r\n" (recorded dumps and some units use CR LF); a carriage return
// before a line feed is dropped as it arrives, so everything after this point sees plain
// line feeds. Each piece is checked as UTF-8 on its own, so one broken piece never costs the
// others. Numbers that would reach outside the 1024-entry tables are dropped here, so that
// whoever applies the result never has to check.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zirido {

enum class VideohubBlockKind {
  Unknown,  // preamble, network, serial-port blocks and anything else: ignored
  Device,
  InputLabels,
  OutputLabels,
  MonitoringOutputLabels,
  VideoOutputRouting,
  VideoMonitoringOutputRouting,
  VideoOutputLocks,
  MonitoringOutputLocks,
  Configuration,  // protocol 2.8: "Take Mode: true"
  TakeMode,       // protocol 2.8: one "output true|false" line each
};

// What a device block says; each field is set by the last line that names it.
struct VideohubDeviceInfo {
  std::optional<std::int64_t> videoInputs;
  std::optional<std::int64_t> videoOutputs;
  std::optional<std::int64_t> videoMonitoringOutputs;
  std::optional<bool> devicePresent;  // true only for the exact value "true"

  bool operator==(const VideohubDeviceInfo&) const = default;
};

struct VideohubLabel {
  std::int32_t index = 0;  // 0 .. 1023
  std::string text;        // up to the first "$$"; may be empty
  bool operator==(const VideohubLabel&) const = default;
};

struct VideohubRoute {
  std::int32_t output = 0;  // 0 .. 1023
  std::int32_t input = -1;  // 0 .. 1023, or -1 when missing or out of range
  bool operator==(const VideohubRoute&) const = default;
};

// Who holds an output, as a lock block says: "U" unlocked, "O" locked by this client (owned),
// "L" locked by another client.
enum class VideohubLockState { Unlocked, LockedByUs, LockedByOther };

struct VideohubLock {
  std::int32_t output = 0;  // 0 .. 1023
  VideohubLockState state = VideohubLockState::Unlocked;
  bool operator==(const VideohubLock&) const = default;
};

// One output's take mode, as a TAKE MODE block says it.
struct VideohubTakeMode {
  std::int32_t output = 0;  // 0 .. 1023
  bool on = false;
  bool operator==(const VideohubTakeMode&) const = default;
};

struct VideohubPiece {
  enum class Type {
    Answer,
    Block,
    NotText,  // not UTF-8: nothing of it is used
  };
  Type type = Type::Block;
  std::string text;  // the piece as received (without carriage returns), for the console line
  std::size_t byteCount = 0;  // bytes of the piece
  VideohubBlockKind kind = VideohubBlockKind::Unknown;
  VideohubDeviceInfo device;            // Device blocks
  std::vector<VideohubLabel> labels;    // label blocks, in line order
  std::vector<VideohubRoute> routes;    // routing blocks, in line order
  std::vector<VideohubLock> locks;      // lock blocks, in line order
  std::optional<bool> takeMode;         // Configuration blocks: "Take Mode: true" or "false"
  std::vector<VideohubTakeMode> takeModes;  // TakeMode blocks, in line order
  // A block that the protocol documents (every kind above, and the network, serial-port,
  // processing-unit, frame, status and prelude blocks that the program does not use).
  bool documented = false;
};

// What one feed or finish gave.
struct VideohubBurst {
  std::vector<VideohubPiece> pieces;
  // A piece grew past the capacity without its blank line: it is thrown away up to the blank
  // line that ends it. Set once, by the feed that went past the capacity.
  bool overflowed = false;
  std::size_t droppedBytes = 0;  // bytes thrown away by this feed or finish
};

class VideohubBlockParser {
 public:
  // Far above the largest block of the largest router (1024 labels of a 1024 x 1024 unit are
  // about 50 KB), so that only garbage reaches it.
  static constexpr std::size_t kDefaultCapacity = 512 * 1024;

  explicit VideohubBlockParser(std::size_t capacity = kDefaultCapacity);

  // Adds received bytes; returns the pieces that they complete.
  VideohubBurst feed(std::string_view bytes);
  // Bytes of a piece still waiting for its blank line (0 when none).
  std::size_t tailSize() const { return buffer_.size() + (pendingCarriageReturn_ ? 1 : 0); }
  bool discarding() const { return discarding_; }
  std::size_t capacity() const { return capacity_; }

  // Takes the waiting piece as it stands and starts afresh (the line went quiet, or closed).
  VideohubBurst finish();

  // One whole stream at once.
  static VideohubBurst parse(std::string_view bytes);

 private:
  void takePieces(VideohubBurst& out);
  void append(std::string_view normalised, VideohubBurst& out);

  std::size_t capacity_;
  std::string buffer_;           // the piece still arriving, carriage returns before "\n" removed
  std::size_t scanned_ = 0;      // bytes of buffer_ known to hold no blank line
  bool pendingCarriageReturn_ = false;  // the last byte fed was "\r": dropped if "\n" follows
  bool discarding_ = false;      // throwing an over-long piece away up to its blank line
  bool discardedNewline_ = false;  // the last byte thrown away was "\n"
};

// Splits one piece of text into what it says (a piece that is not UTF-8 says nothing).
VideohubPiece parseVideohubPiece(std::string_view text);
VideohubBlockKind videohubBlockKind(std::string_view firstLine);
// Whether a block of this header is one the protocol documents (see VideohubPiece::documented).
bool isDocumentedVideohubBlock(std::string_view firstLine);
// The header line of a block as people read it: up to its colon.
std::string_view videohubBlockName(std::string_view text);

}  // namespace zirido
