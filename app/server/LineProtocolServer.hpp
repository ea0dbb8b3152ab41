#pragma once
// The web server's second language: a client whose first line is a command of the
// router-sharing line protocol (SET o i, MATRIXSIZE, GET o) rather than an HTTP request line
// is answered in that protocol against the current router, one reply per command, so that
// another instance's connection method 1 can share this instance's router. HTTP clients see
// nothing of it: a line that could be an HTTP request line never counts as a command.

#include <string>
#include <string_view>

#include "app/core/RouterQueries.hpp"

namespace zirido {

// A command line may be this long; a longer line closes the connection.
inline constexpr std::size_t kLineProtocolMaxLine = 1024;

// The line without the line-ending characters (\r, \n) at either end.
std::string_view trimLineEnding(std::string_view line);

// Whether the first line of a connection is a line-protocol command rather than HTTP.
bool isLineProtocolCommand(std::string_view firstLine);

// The reply (without its line ending) to one command: "OK", "FAILED" (the router did not
// take the switch), "INCORRECT ARGUMENT", "<inputs>x<outputs>" or "<output + 1> <input>".
// SET switches through the output objects, as a REST switch does, with the same checks; when
// `mayChange` is false (the server wants an API token for changes) it is refused: "FAILED".
std::string answerLineCommand(const RouterQueries& router, std::string_view line, bool mayChange);

}  // namespace zirido
