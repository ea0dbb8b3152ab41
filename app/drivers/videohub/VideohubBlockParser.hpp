#pragma once
// The Videohub text protocol, receiving side, without any I/O: bytes are fed in as they are
// read, and when the connection has been quiet long enough the driver ends the burst and
// gets back what it said, piece by piece, in order.
//
// A burst is decoded as a whole (a multi-byte character may be split between two reads), cut
// at every blank line ("\n\n") into pieces, and each piece is either a block (a header line
// and its lines), an answer (ACK / NAK) or nothing. Numbers that would reach outside the
// 1024-entry tables are dropped here, so that whoever applies the result never has to check.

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

struct VideohubPiece {
  enum class Type { Answer, Block };
  Type type = Type::Block;
  std::string text;  // the piece as received, for the console line
  VideohubBlockKind kind = VideohubBlockKind::Unknown;
  VideohubDeviceInfo device;            // Device blocks
  std::vector<VideohubLabel> labels;    // label blocks, in line order
  std::vector<VideohubRoute> routes;    // routing blocks, in line order
};

struct VideohubBurst {
  enum class Status {
    Parsed,
    InvalidUtf8,  // nothing of the burst is used
    Overflow,     // more bytes than the parser holds; nothing of the burst is used
  };
  Status status = Status::Parsed;
  std::size_t byteCount = 0;  // bytes received in the burst, also those dropped
  std::vector<VideohubPiece> pieces;
};

class VideohubBlockParser {
 public:
  // Far above the dump of the largest router (1024 x 1024 with labels is about 100 KB), so
  // that only garbage reaches it.
  static constexpr std::size_t kDefaultCapacity = 512 * 1024;

  enum class Status {
    NeedMore,  // something has arrived that does not end with a blank line yet
    Complete,  // nothing, or everything up to a blank line
    Invalid,   // not UTF-8, or more than the capacity: the burst will be ignored
  };

  explicit VideohubBlockParser(std::size_t capacity = kDefaultCapacity);

  // Adds bytes of the current burst. Bytes beyond the capacity are counted, not kept.
  Status feed(std::string_view bytes);
  Status status() const;
  bool overflowed() const { return overflowed_; }
  bool empty() const { return byteCount_ == 0; }
  std::size_t byteCount() const { return byteCount_; }
  std::size_t capacity() const { return capacity_; }

  // Ends the burst: returns what it said and starts an empty one.
  VideohubBurst finish();

  // One whole burst at once.
  static VideohubBurst parse(std::string_view bytes);

 private:
  std::size_t capacity_;
  std::string buffer_;
  std::size_t byteCount_ = 0;
  bool overflowed_ = false;
  // Incremental UTF-8 check: bytes still expected in the current sequence, and the bounds of
  // the next byte (they narrow after E0, ED, F0, F4 to rule out overlong forms and surrogates).
  int utf8Pending_ = 0;
  unsigned char utf8Low_ = 0x80;
  unsigned char utf8High_ = 0xBF;
  bool utf8Invalid_ = false;
};

// Splits one piece of text into what it says; `text` must be valid UTF-8.
VideohubPiece parseVideohubPiece(std::string_view text);
VideohubBlockKind videohubBlockKind(std::string_view firstLine);

}  // namespace zirido
