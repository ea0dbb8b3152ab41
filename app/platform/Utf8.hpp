#pragma once
// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF, no
// sequence cut short. Text from outside is either refused when it is not UTF-8 (the HTTP
// request target, the routers' replies) or mended (log lines, support files).

#include <string>
#include <string_view>

namespace zirido {

// True when every byte of `text` belongs to a well-formed sequence.
bool isValidUtf8(std::string_view text);

// `text` with each byte that does not start a well-formed sequence replaced by U+FFFD, one
// replacement per byte; well-formed text comes back unchanged.
std::string repairUtf8(std::string_view text);

}  // namespace zirido
