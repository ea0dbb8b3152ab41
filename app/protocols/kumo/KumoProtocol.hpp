#pragma once
// The AJA KUMO router's HTTP parameter interface, without the HTTP: every fact is a named
// parameter, read with GET /options?<readQuery> and written with POST /options <writeBody>.
// The router counts its ports from 1; every index here is 0-based and converted at this edge.
// No I/O: the driver sends what these functions form and hands back what the router answered.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zirido::kumo {

inline constexpr std::string_view kPath = "/options";
inline constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";

inline constexpr std::string_view kSerialNumber = "eParamID_SerialNumber";
inline constexpr std::string_view kNumberOfSources = "eParamID_NumberOfSources";
inline constexpr std::string_view kNumberOfDestinations = "eParamID_NumberOfDestinations";

// The parameter holding the 1-based input that feeds 0-based `output`.
std::string destinationStatus(std::int64_t output);
// A port's name parameters: line 1 or line 2 of the name shown on the router's panel.
enum class NameLine { first = 1, second = 2 };
std::string sourceName(std::int64_t input, NameLine line);
std::string destinationName(std::int64_t output, NameLine line);

// The query that reads `name`, and the body that writes `value` to it; nothing when either
// would change the request (see isSafeFormValue).
std::optional<std::string> readQuery(std::string_view name);
std::optional<std::string> writeBody(std::string_view name, std::string_view value);

// The value written to destinationStatus() to route 0-based `input` there.
std::string inputValue(std::int64_t input);

// The text's leading integer, as the router's values are read: optional blanks and sign, then
// digits; 0 when there are none; held to the range of the result.
std::int64_t parameterInteger(std::string_view text);
// The 0-based input in a destinationStatus() value; -1 when it names none (0, negative, no number).
std::int64_t routedInput(std::string_view value);
// True when `text` can stand in the form body or query unencoded: a value with '&', '=',
// '%', '+', a blank or a control character would change what the router reads.
bool isSafeFormValue(std::string_view text);

// What one answer of the router says.
enum class AnswerKind {
  value,       // a 2xx answer whose body is the parameter's value
  refused,     // another status: a login page (401), an error page; never a value
  unreadable,  // a 2xx answer whose body is not UTF-8 text
};
AnswerKind readAnswer(long status, std::string_view body);
// A write took effect only when the router answered 2xx.
bool writeAccepted(long status);

}  // namespace zirido::kumo
