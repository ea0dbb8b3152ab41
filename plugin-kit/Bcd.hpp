#pragma once
// Binary-coded decimal: one decimal digit per 4-bit group, the lowest group the units.

#include <cstdint>

namespace zirido {

// Each 4-bit group from the lowest is a digit weighted 1, 10, 100, ...; groups above 9 are
// taken as they stand (0x1A gives 20), so check with isBcd first where that matters.
constexpr std::int32_t bcd2i(std::uint32_t bcd) {
  std::int32_t value = 0;
  std::int32_t weight = 1;
  for (; bcd != 0; bcd >>= 4, weight *= 10) value += static_cast<std::int32_t>(bcd & 0xf) * weight;
  return value;
}

// Packs the decimal digits of a non-negative number into 4-bit groups (12 gives 0x12).
constexpr std::uint32_t i2bcd(std::int32_t value) {
  std::uint32_t bcd = 0;
  for (int shift = 0; value > 0 && shift < 32; shift += 4, value /= 10) {
    bcd |= static_cast<std::uint32_t>(value % 10) << shift;
  }
  return bcd;
}

// Every 4-bit group is a decimal digit.
constexpr bool isBcd(std::uint32_t bcd) {
  for (; bcd != 0; bcd >>= 4) {
    if ((bcd & 0xf) > 9) return false;
  }
  return true;
}

}  // namespace zirido
