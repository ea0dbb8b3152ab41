#pragma once
// The router-sharing line protocol, both directions, without any I/O. Client side: how a
// command goes on the wire and what a reply says. One command at a time, each answered by one
// reply; a reply is whatever arrived while the client waited, so it is recognised by its text
// alone. Serving side: which first lines are commands rather than HTTP, what a command line
// asks for, and how each reply is written. Outputs are 0-based in commands; a routing reply
// counts its output from 1.

#include <cstddef>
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

// Serving side.

// A command line may be this long; a longer line closes the connection.
inline constexpr std::size_t kMaxLine = 1024;
// Port numbers in commands lie within the routing table.
inline constexpr std::int32_t kMaxPortNumber = 1024;

inline constexpr std::string_view kOk = "OK";
inline constexpr std::string_view kFailed = "FAILED";
inline constexpr std::string_view kIncorrectArgument = "INCORRECT ARGUMENT";

// The line without the line-ending characters (\r, \n) at either end.
std::string_view trimLineEnding(std::string_view line);

// Whether the first line of a connection is a line-protocol command rather than HTTP: a line
// that could be an HTTP request line never counts as a command.
bool isLineProtocolCommand(std::string_view firstLine);

struct Command {
  enum class Kind {
    MatrixSize,  // "MATRIXSIZE"
    Get,         // "GET o"
    Set,         // "SET o i"
    Invalid,     // anything else: answered "INCORRECT ARGUMENT"
  };
  Kind kind = Kind::Invalid;
  std::int32_t output = -1;  // Get, Set: 0 .. kMaxPortNumber - 1
  std::int32_t input = -1;   // Set: 0 .. kMaxPortNumber - 1
  bool operator==(const Command&) const = default;
};

// What one line asks for (its line ending trimmed). Words are separated by single spaces;
// numbers are plain decimal digits. Whether the ports exist on the router is the server's
// question, not the protocol's.
Command parseCommand(std::string_view line);

// "16x8": inputs, then outputs.
std::string sizeReply(std::int32_t inputs, std::int32_t outputs);
// "4 7": the 0-based output counted from 1, then the input as the table keeps it.
std::string routingReply(std::int32_t output, std::int32_t input);

}  // namespace zirido::line_protocol
