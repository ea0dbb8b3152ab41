#pragma once
// The Knox RS 8x8 routing switcher's RS232 commands, as its operation manual gives them: plain
// text ended by a carriage return (no line feed). "B", the output digit and the input digit
// (1..8) route video and audio together, answered with the word DONE (in verbose answerback
// mode the routing map comes first), or ERROR for a command the router does not take. "D"
// asks for the crosspoint status, a text report of one block per output:
//
//   OUTPUT 1
//   Video 3
//   Audio 1
//
// Input 0 is a crosspoint turned off. The manual does not say how the router ends its lines,
// so the readers below go by words and digits alone and take CR, LF or both alike, as well as
// the router's echo of a command, should it send one. Bytes only, no I/O.

#include <array>
#include <cstddef>
#include <cstdint>

#include "plugin-kit/SerialExchange.hpp"

namespace zirido::knoxrs {

inline constexpr std::int32_t kInputs = 8;
inline constexpr std::int32_t kOutputs = 8;

// The router's rate is set by its rear switches (1200, 2400, 9600 or 19200, always 8N1); 9600
// is the setting with both rate switches off.
inline constexpr SerialLineSettings kLine{
    .speed = 9600, .parity = 'n', .dataBits = 8, .stopBits = 1, .flowControl = 'n'};
// The longest silence between two bytes of an answer, and the longest whole answer: a full
// status report is about 230 bytes, a quarter of a second at 9600 baud.
inline constexpr double kByteTimeoutSeconds = 1.0;
inline constexpr double kAnswerTimeoutSeconds = 2.0;
// More than any answer of this router holds: a stream that goes on past it is not one.
inline constexpr std::size_t kAnswerLimit = 512;

inline constexpr std::uint8_t kCarriageReturn = 0x0D;

using SwitchCommand = std::array<std::uint8_t, 4>;
using StatusQuery = std::array<std::uint8_t, 2>;

// Output and input go as the digits "1".."8" (index + 1).
constexpr SwitchCommand switchCommand(std::int32_t output, std::int32_t input) {
  return {'B', static_cast<std::uint8_t>('1' + output), static_cast<std::uint8_t>('1' + input), kCarriageReturn};
}

constexpr StatusQuery statusQuery() { return {'D', kCarriageReturn}; }

// Where an answer stands after each byte.
enum class Progress { More, Done, Refused, Garbled };

// Text a router sends: printable ASCII, tabs and line ends. Anything else is line noise or
// another protocol.
constexpr bool isText(std::uint8_t byte) {
  return (byte >= 0x20 && byte < 0x7F) || byte == '\r' || byte == '\n' || byte == '\t';
}

constexpr std::uint8_t upper(std::uint8_t byte) {
  return byte >= 'a' && byte <= 'z' ? static_cast<std::uint8_t>(byte - ('a' - 'A')) : byte;
}

// The answer to a switch, byte by byte: Done at the word DONE, Refused at ERROR, whatever came
// before them (the verbose routing map, an echo).
class SwitchAnswer {
 public:
  constexpr Progress add(std::uint8_t byte) {
    if (!isText(byte) || ++count_ > kAnswerLimit) return Progress::Garbled;
    for (std::size_t i = 0; i + 1 < tail_.size(); ++i) tail_[i] = tail_[i + 1];
    tail_.back() = byte;
    if (endsWith("DONE")) return Progress::Done;
    if (endsWith("ERROR")) return Progress::Refused;
    return Progress::More;
  }

 private:
  template <std::size_t N>
  constexpr bool endsWith(const char (&word)[N]) const {
    constexpr std::size_t length = N - 1;
    for (std::size_t i = 0; i < length; ++i) {
      if (tail_[tail_.size() - length + i] != static_cast<std::uint8_t>(word[i])) return false;
    }
    return true;
  }

  std::array<std::uint8_t, 5> tail_{};
  std::size_t count_ = 0;
};

// The status report, byte by byte: Done once every output has had its Video and Audio lines.
// The report starts at "OUTPUT 1"; text before it (an echo, the end of an earlier answer that
// arrived late) is passed over. Words are taken in any case; numbers are one digit, as on this
// router's front panel and in its commands. Inside the report, an output or input the router
// does not have, a number where no OUTPUT, Video or Audio word asked for one, or a word where
// a number was due, is garbled: nothing of the report is taken then. So is ERROR anywhere.
class StatusReport {
 public:
  constexpr Progress add(std::uint8_t byte) {
    if (!isText(byte) || ++count_ > kAnswerLimit) return Progress::Garbled;
    const std::uint8_t c = upper(byte);
    if (c >= 'A' && c <= 'Z') {
      if (expecting_ != Field::None) {
        if (started_) return Progress::Garbled;
        expecting_ = Field::None;
      }
      if (wordLength_ < word_.size()) word_[wordLength_] = c;
      ++wordLength_;
      lastWasDigit_ = false;
      return Progress::More;
    }
    if (!endWord()) return Progress::Garbled;
    if (c < '0' || c > '9') {
      lastWasDigit_ = false;
      return Progress::More;
    }
    const std::int32_t value = c - '0';
    const Field field = expecting_;
    expecting_ = Field::None;
    const bool followsDigit = lastWasDigit_;
    lastWasDigit_ = true;
    if (field == Field::Output && value == 1 && !followsDigit) {
      // The report (re)starts: only what follows counts.
      started_ = true;
      output_ = 1;
      videoSeen_ = {};
      audioSeen_ = {};
      return Progress::More;
    }
    if (!started_) return Progress::More;
    if (followsDigit || field == Field::None) return Progress::Garbled;
    if (field == Field::Output) {
      if (value < 1 || value > kOutputs) return Progress::Garbled;
      output_ = value;
      return Progress::More;
    }
    if (value > kInputs) return Progress::Garbled;
    const auto at = static_cast<std::size_t>(output_ - 1);
    if (field == Field::Video) {
      inputs_[at] = value - 1;  // 0, a crosspoint turned off, becomes -1: no route
      videoSeen_[at] = true;
    } else {
      audioSeen_[at] = true;
    }
    for (std::size_t i = 0; i < inputs_.size(); ++i) {
      if (!videoSeen_[i] || !audioSeen_[i]) return Progress::More;
    }
    return Progress::Done;
  }

  // The 0-based video input of each output (-1: turned off); complete once add said Done.
  constexpr const std::array<std::int32_t, kOutputs>& inputs() const { return inputs_; }

 private:
  enum class Field { None, Output, Video, Audio };

  // Ends the word being read, if any: OUTPUT, VIDEO and AUDIO ask for a number; ERROR ends
  // the report as garbled; other words (DONE, an echoed command) are passed over.
  constexpr bool endWord() {
    if (wordLength_ == 0) return true;
    const bool fits = wordLength_ <= word_.size();
    const auto is = [&](const char* name) {
      std::size_t i = 0;
      for (; name[i] != '\0'; ++i) {
        if (i >= wordLength_ || word_[i] != static_cast<std::uint8_t>(name[i])) return false;
      }
      return i == wordLength_;
    };
    Field field = Field::None;
    if (fits && is("OUTPUT")) field = Field::Output;
    if (fits && is("VIDEO")) field = Field::Video;
    if (fits && is("AUDIO")) field = Field::Audio;
    const bool refused = fits && is("ERROR");
    wordLength_ = 0;
    if (refused) return false;
    expecting_ = field;
    return true;
  }

  std::array<std::uint8_t, 6> word_{};
  std::size_t wordLength_ = 0;
  Field expecting_ = Field::None;
  bool lastWasDigit_ = false;
  bool started_ = false;     // "OUTPUT 1" has come
  std::int32_t output_ = 0;  // 1-based
  std::array<std::int32_t, kOutputs> inputs_{};
  std::array<bool, kOutputs> videoSeen_{};
  std::array<bool, kOutputs> audioSeen_{};
  std::size_t count_ = 0;
};

}  // namespace zirido::knoxrs
