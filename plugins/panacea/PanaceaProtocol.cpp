#include "plugins/panacea/PanaceaProtocol.hpp"

#include <algorithm>

namespace zirido::panacea {
namespace {

constexpr std::string_view kLevelMarker = "Level ";
constexpr std::string_view kBlank = " \t\r\n\v\f";
// More digits than any size or crosspoint can have; larger numbers saturate here, so they
// stay out of range without overflowing.
constexpr std::int64_t kNumberCeiling = 1'000'000'000;

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The number the text's leading digits form (after leading blanks); nothing without a digit.
std::optional<std::int64_t> leadingNumber(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && kBlank.find(text[i]) != std::string_view::npos) ++i;
  if (i == text.size() || !isDigit(text[i])) return std::nullopt;
  std::int64_t value = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) value = std::min(value * 10 + (text[i] - '0'), kNumberCeiling);
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

std::string takeCommand(std::int32_t output, std::int32_t input) {
  const std::string in = std::to_string(static_cast<std::int64_t>(input) + 1);
  const std::string out = std::to_string(static_cast<std::int64_t>(output) + 1);
  return "X 0:" + in + "," + out + "/1:" + in + "," + out + "\n\r";
}

std::optional<std::string> decodeAnswer(std::span<const std::uint8_t> bytes) {
  if (std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b > 0x7f; })) return std::nullopt;
  return std::string(bytes.begin(), bytes.end());
}

std::vector<std::string_view> splitAtLevel(std::string_view answer) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = answer.find(kLevelMarker);
    parts.push_back(answer.substr(0, at));
    if (at == std::string_view::npos) return parts;
    answer.remove_prefix(at + kLevelMarker.size());
  }
}

std::optional<LevelSize> parseSizePart(std::string_view part) {
  part = trimmed(part);
  if (part.size() < 4 || part.substr(2, 2) != ": ") return std::nullopt;
  std::size_t i = 0;
  while (i < part.size() && isDigit(part[i])) ++i;
  if (i == 0) return std::nullopt;
  const std::int64_t level = *leadingNumber(part);
  const std::size_t separators = part.find_first_not_of(": ", i);
  if (separators == i || separators == std::string_view::npos) return std::nullopt;
  // The word ends at the next space; a line break or the prompt is not part of the size.
  std::string_view word = part.substr(separators);
  word = word.substr(0, word.find_first_of(kBlank));
  if (word.starts_with('-')) return std::nullopt;
  const auto x = word.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const auto inputs = leadingNumber(word.substr(0, x));
  const auto outputs = leadingNumber(word.substr(x + 1));
  if (!inputs || !outputs || word.substr(0, x).find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  // The table holds 1024 outputs and inputs; a size of none is no size.
  const auto fits = [](std::int64_t n) { return n >= 1 && n <= kKitMaxPorts; };
  if (!fits(*inputs) || !fits(*outputs)) return std::nullopt;
  return LevelSize{static_cast<std::int32_t>(level), static_cast<std::int32_t>(*inputs),
                   static_cast<std::int32_t>(*outputs)};
}

std::optional<LevelStatus> parseStatusPart(std::string_view part) {
  if (part.size() < 3 || part[2] != ':') return std::nullopt;
  const auto pieces = split(part, ':');
  // The level number must be a number: the text before the first "Level " is no level 0.
  const auto level = leadingNumber(pieces[0]);
  if (!level) return std::nullopt;
  LevelStatus status{static_cast<std::int32_t>(*level), {}};
  for (const std::string_view item : split(pieces[1], ';')) {
    const auto numbers = split(trimmed(item), ',');
    if (numbers.size() != 2) continue;
    status.items.push_back({leadingNumber(numbers[0]).value_or(0), leadingNumber(numbers[1]).value_or(0)});
  }
  return status;
}

}  // namespace zirido::panacea
