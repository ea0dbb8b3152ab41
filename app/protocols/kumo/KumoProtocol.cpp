#include "app/protocols/kumo/KumoProtocol.hpp"

#include <limits>

#include "app/platform/LeadingInteger.hpp"
#include "app/platform/Utf8.hpp"

namespace zirido::kumo {
namespace {

std::string indexed(std::string_view prefix, std::int64_t zeroBased, std::string_view suffix) {
  std::string name(prefix);
  name += std::to_string(zeroBased + 1);
  name += suffix;
  return name;
}

std::string_view lineSuffix(NameLine line) { return line == NameLine::first ? "_Line_1" : "_Line_2"; }

}  // namespace

std::string destinationStatus(std::int64_t output) { return indexed("eParamID_XPT_Destination", output, "_Status"); }

std::string sourceName(std::int64_t input, NameLine line) {
  return indexed("eParamID_XPT_Source", input, lineSuffix(line));
}

std::string destinationName(std::int64_t output, NameLine line) {
  return indexed("eParamID_XPT_Destination", output, lineSuffix(line));
}

std::optional<std::string> readQuery(std::string_view name) {
  if (!isSafeFormValue(name)) return std::nullopt;
  return "action=get&configid=0&paramid=" + std::string(name) + "&alt=text-plain";
}

std::optional<std::string> writeBody(std::string_view name, std::string_view value) {
  // The body goes out unencoded; "&" or "=" in it would write another parameter.
  if (!isSafeFormValue(name) || !isSafeFormValue(value)) return std::nullopt;
  return "paramName=" + std::string(name) + "&newValue=" + std::string(value);
}

std::string inputValue(std::int64_t input) { return std::to_string(input + 1); }

std::int64_t parameterInteger(std::string_view text) { return leadingInteger(text); }

std::int64_t routedInput(std::string_view value) {
  const auto input = parameterInteger(value);
  return input < 1 ? -1 : input - 1;
}

bool isSafeFormValue(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || ch == '&' || ch == '=' || ch == '%' || ch == '+' || ch == ' ' || ch == '#') {
      return false;
    }
  }
  return true;
}

AnswerKind readAnswer(long status, std::string_view body) {
  if (status < 200 || status > 299) return AnswerKind::refused;
  return isValidUtf8(body) ? AnswerKind::value : AnswerKind::unreadable;
}

bool writeAccepted(long status) { return status >= 200 && status <= 299; }

}  // namespace zirido::kumo
