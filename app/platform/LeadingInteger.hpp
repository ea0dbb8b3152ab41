#pragma once
// The leading integer of a peer's text, as a C library would read it: blanks (space, tab, CR,
// LF), an optional sign, digits, anything after them ignored; 0 when there are no digits;
// held to the 64-bit range instead of overflowing.

#include <cstdint>
#include <string_view>

namespace zirido {

std::int64_t leadingInteger(std::string_view text);

}  // namespace zirido
