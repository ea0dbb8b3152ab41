#pragma once
// The web server's second language: a client whose first line is a command of the
// router-sharing line protocol (SET o i, MATRIXSIZE, GET o) rather than an HTTP request line
// is answered in that protocol against the current router, one reply per command, so that
// another instance's connection method 1 can share this instance's router. HTTP clients see
// nothing of it: a line that could be an HTTP request line never counts as a command. The
// commands and replies themselves are read and written in app/protocols/line.

#include <string>
#include <string_view>

#include "app/core/RouterQueries.hpp"
#include "app/protocols/line/LineProtocol.hpp"

namespace zirido {

inline constexpr std::size_t kLineProtocolMaxLine = line_protocol::kMaxLine;
using line_protocol::isLineProtocolCommand;
using line_protocol::trimLineEnding;

// The reply (without its line ending) to one command: "OK", "FAILED" (the router did not
// take the switch), "INCORRECT ARGUMENT", "<inputs>x<outputs>" or "<output + 1> <input>".
// SET switches through the output objects, as a REST switch does, with the same checks; when
// `mayChange` is false (the server wants an API token for changes) it is refused: "FAILED".
std::string answerLineCommand(const RouterQueries& router, std::string_view line, bool mayChange);

}  // namespace zirido
