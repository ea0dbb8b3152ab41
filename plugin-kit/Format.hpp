#pragma once
// printf-style formatting for the console lines the program writes verbatim.
// Placeholders: %@ (text of any argument), %i %li %d %ld (signed), %lu %u (unsigned),
// %02li and other zero-padded widths, %f (six decimals), %s (C string), %% (percent).
// Arguments are captured by type, so a mismatch never reads the wrong memory.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace zirido {

using FormatArg = std::variant<long long, unsigned long long, double, std::string>;

template <typename T>
FormatArg toFormatArg(const T& value) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return static_cast<long long>(value ? 1 : 0);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return static_cast<long long>(value);
  } else if constexpr (std::is_integral_v<D>) {
    return static_cast<unsigned long long>(value);
  } else if constexpr (std::is_enum_v<D>) {
    return static_cast<long long>(value);
  } else if constexpr (std::is_floating_point_v<D>) {
    return static_cast<double>(value);
  } else if constexpr (std::is_pointer_v<T> && std::is_convertible_v<T, const char*>) {
    return value ? std::string(value) : std::string("(null)");
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else {
    static_assert(!sizeof(T*), "unsupported format argument type");
  }
}

std::string formatArgs(std::string_view fmt, const std::vector<FormatArg>& args);

template <typename... Args>
std::string format(std::string_view fmt, const Args&... args) {
  return formatArgs(fmt, std::vector<FormatArg>{toFormatArg(args)...});
}

}  // namespace zirido
