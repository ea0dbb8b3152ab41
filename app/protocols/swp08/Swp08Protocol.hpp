#pragma once
// SW-P-08 ("General Remote Protocol" of Pro-Bel / Snell / Grass Valley routers), both
// directions, without any I/O: how a message is framed and unframed, and the messages that
// routing needs. Destinations and sources are 0-based on the wire as here.
//
// A frame is DLE STX, the data (command byte, then its message), a byte count of the data,
// an 8-bit two's-complement checksum of data and count, DLE ETX; a DLE inside the data, count
// or checksum goes twice. A receiver answers each frame with DLE ACK, or DLE NAK when its
// count or checksum is wrong. The short messages carry matrix and level in 4 bits each and
// ports up to 1023; the extended ones (command + 0x80) carry 8-bit matrix and level and
// 16-bit ports.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zirido::swp08 {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kDle = 0x10;
inline constexpr std::uint8_t kStx = 0x02;
inline constexpr std::uint8_t kEtx = 0x03;
inline constexpr std::uint8_t kAck = 0x06;
inline constexpr std::uint8_t kNak = 0x15;

// The data of one frame is at most this long: its byte count is one byte.
inline constexpr std::size_t kMaxData = 255;

namespace command {
inline constexpr std::uint8_t kInterrogate = 1;
inline constexpr std::uint8_t kConnect = 2;
inline constexpr std::uint8_t kTally = 3;
inline constexpr std::uint8_t kConnected = 4;
inline constexpr std::uint8_t kTallyDumpRequest = 21;
inline constexpr std::uint8_t kTallyDumpByte = 22;
inline constexpr std::uint8_t kTallyDumpWord = 23;
inline constexpr std::uint8_t kAllSourceNames = 100;
inline constexpr std::uint8_t kAllDestinationNames = 102;
inline constexpr std::uint8_t kSourceNames = 106;
inline constexpr std::uint8_t kDestinationNames = 107;
inline constexpr std::uint8_t kExtended = 0x80;
inline constexpr std::uint8_t kExtendedInterrogate = kExtended + kInterrogate;
inline constexpr std::uint8_t kExtendedConnect = kExtended + kConnect;
inline constexpr std::uint8_t kExtendedTally = kExtended + kTally;
inline constexpr std::uint8_t kExtendedConnected = kExtended + kConnected;
inline constexpr std::uint8_t kExtendedTallyDumpRequest = kExtended + kTallyDumpRequest;  // 149
inline constexpr std::uint8_t kExtendedTallyDumpWord = kExtended + kTallyDumpWord;        // 151
inline constexpr std::uint8_t kExtendedAllSourceNames = 228;
inline constexpr std::uint8_t kExtendedAllDestinationNames = 230;
inline constexpr std::uint8_t kExtendedSourceNames = 234;
inline constexpr std::uint8_t kExtendedDestinationNames = 235;
}  // namespace command

// Framing.

// The frame that carries `data` (1 .. kMaxData bytes).
Bytes frame(std::span<const std::uint8_t> data);
inline Bytes frame(const Bytes& data) { return frame(std::span<const std::uint8_t>(data)); }
inline const Bytes kAckBytes{kDle, kAck};
inline const Bytes kNakBytes{kDle, kNak};

struct Received {
  enum class Kind {
    Ack,       // DLE ACK
    Nak,       // DLE NAK
    Message,   // a frame whose count and checksum hold: `data` is its command and message
    Bad,       // a frame with a wrong count or checksum, or a DLE sequence that means nothing
               // inside a frame: to be answered with NAK
    Oversize,  // a frame longer than kMaxData allows: dropped unanswered
  };
  Kind kind = Kind::Message;
  Bytes data;
  bool operator==(const Received&) const = default;
};

// Cuts a byte stream into what it carries. Bytes outside frames that are not DLE ACK or DLE
// NAK are skipped. Holds at most one frame's worth of bytes, whatever it is fed.
class Decoder {
 public:
  std::vector<Received> feed(std::span<const std::uint8_t> bytes);
  std::vector<Received> feed(const Bytes& bytes) { return feed(std::span<const std::uint8_t>(bytes)); }
  // Bytes of a frame under way (0 between frames).
  std::size_t pending() const { return inFrame_ ? body_.size() + 2 : 0; }

 private:
  void endFrame(std::vector<Received>& out);
  Bytes body_;            // data, count and checksum, unstuffed
  bool inFrame_ = false;
  bool afterDle_ = false;
  bool oversize_ = false;
};

// Messages.

struct Crosspoint {
  int matrix = 0;
  int level = 0;
  int destination = 0;
  int source = 0;
  bool operator==(const Crosspoint&) const = default;
};

// Whether the short messages can carry these numbers (matrix and level below 16, ports below
// 1024); otherwise the extended ones go.
bool fitsShortForm(const Crosspoint& point);

// The data of each message; the short form where it fits, the extended one otherwise.
Bytes interrogate(int matrix, int level, int destination);
Bytes connect(const Crosspoint& point);
Bytes tally(const Crosspoint& point);
Bytes connected(const Crosspoint& point);
Bytes tallyDumpRequest(int matrix, int level);

// Messages of a tally dump are at most this long.
inline constexpr std::size_t kMaxTalliesPerByteMessage = 124;  // 128 bytes of data
inline constexpr std::size_t kMaxTalliesPerWordMessage = 64;
// The byte form carries ports up to this number.
inline constexpr int kMaxByteFormPort = 191;
enum class DumpForm { Byte, Word };
// The messages answering a tally dump request: `sources[d]` feeds destination d. The byte
// form is used only where it can carry every number (and matrix and level fit the short form),
// the extended word form when matrix or level or a port needs it.
std::vector<Bytes> tallyDump(int matrix, int level, std::span<const int> sources, DumpForm preferred = DumpForm::Word);

// Name lengths as their codes on the wire. Control systems that name ports at length 32 send
// code 4: it is read and answered like the others.
enum class NameLength : std::uint8_t { Four = 0, Eight = 1, Twelve = 2, Sixteen = 3, ThirtyTwo = 4 };
std::size_t characters(NameLength length);
// How many names of that length one response we send carries (at most 128 bytes of names, the
// size every receiver takes). A response received may carry more, as long as its frame holds them.
std::size_t namesPerMessage(NameLength length);
Bytes allSourceNamesRequest(int matrix, int level, NameLength length);
Bytes allDestinationNamesRequest(int matrix, NameLength length);
// The responses carrying `names` from port `first` on, each cut or padded with spaces to the
// length. Requests and responses take the extended form (228, 230, 234, 235) when matrix or
// level do not fit in 4 bits.
std::vector<Bytes> sourceNames(int matrix, int level, NameLength length, int first,
                               std::span<const std::string> names);
std::vector<Bytes> destinationNames(int matrix, NameLength length, int first, std::span<const std::string> names);

struct Message {
  enum class Kind {
    Interrogate,
    Connect,
    Tally,
    Connected,
    TallyDumpRequest,
    TallyDump,              // `first`, `sources`
    SourceNamesRequest,     // `nameLength`
    DestinationNamesRequest,
    SourceNames,            // `first`, `names`
    DestinationNames,
    Other,                  // a command not read here
    Malformed,              // a known command whose message is too short or inconsistent
  };
  Kind kind = Kind::Other;
  std::uint8_t command = 0;
  bool extended = false;
  Crosspoint point;         // matrix and level always; destination and source where carried
  bool badSource = false;   // the short form's "bad source" status bit
  int first = 0;
  std::vector<int> sources;
  NameLength nameLength = NameLength::Four;
  std::vector<std::string> names;  // trailing spaces and NULs trimmed; bytes above 0x7e as '?'
  bool operator==(const Message&) const = default;
};

Message parse(std::span<const std::uint8_t> data);
inline Message parse(const Bytes& data) { return parse(std::span<const std::uint8_t>(data)); }

}  // namespace zirido::swp08
