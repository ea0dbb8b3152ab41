/*
 * Reads a signed integer from the start of a text, skipping blanks and stopping at the first
 * non-digit. It builds the value digit by digit, clamping at the 64-bit limits instead of
 * overflowing.
 */
#include "app/platform/LeadingInteger.hpp"

#include <limits>

namespace zirido {

std::int64_t leadingInteger(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    if (!negative) {
      // Checks before multiplying: at 922337203685477580 the digit 8 would pass the limit, so kMax
      // is returned.
      if (value > (kMax - digit) / 10) return kMax;
      value = value * 10 + digit;
    } else {
      if (value < (kMin + digit) / 10) return kMin;
      // Negatives accumulate downward, so kMin is reachable without negating.
      value = value * 10 - digit;
    }
  }
  return value;
}

}  // namespace zirido
