#pragma once
// The router-sharing line protocol, client side, without any I/O: how a command goes on the
// wire and what a reply says. One command at a time, each answered by one reply; a reply is
// whatever arrived while the client waited, so it is recognised by its text alone.

#include <cstdint>
#include <string>
#include <string_view>

namespace zirido::line_protocol {

// Commands end with a line feed and then a carriage return, in that order.
inline constexpr std::string_view kCommandEnding = "\n\r";

std::string setCommand(std::int32_t output, std::int32_t input);  // "SET 3 7"
std::string getCommand(std::int32_t output);                      // "GET 3"
inline constexpr std::string_view kMatrixSizeCommand = "MATRIXSIZE";

// The bytes that go out for `command`.
std::string encodeCommand(std::string_view command);

struct Reply {
  enum class Kind {
    Answer,   // "OK", "FAILED" or "INCORRECT ARGUMENT": nothing to do
    Size,     // "16x8": inputs, then outputs
    Routing,  // "4 7": the output counted from 1, then the input as the table keeps it
    Ignored,  // anything else, text that is not UTF-8 included
  };
  Kind kind = Kind::Ignored;
  // Size: whether the text split at the letter x into exactly two parts; only then do the
  // counts mean anything.
  bool sizeHasTwoParts = false;
  std::int32_t first = 0;   // Size: inputs; Routing: the output counted from 1
  std::int32_t second = 0;  // Size: outputs; Routing: the input
  std::string text;         // the reply as recognised (control characters trimmed)

  bool operator==(const Reply&) const = default;
};

// Recognises a reply, in this order: an answer word, anything containing "x" (a size),
// exactly two parts separated by single spaces (a routing), anything else.
Reply recognizeReply(std::string_view bytes);

// The leading integer of `text` as a C library would read it: leading white space, a sign,
// digits, anything after them ignored; 0 when there are no digits; saturated to 32 bits.
std::int32_t leadingInteger(std::string_view text);

// `bytes` without control characters at either end.
std::string_view trimControlCharacters(std::string_view bytes);

}  // namespace zirido::line_protocol
