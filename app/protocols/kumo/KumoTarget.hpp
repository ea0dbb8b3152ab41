#pragma once
// What the "Kumo Name" setting holds: the serial number of a KUMO found over DNS-SD, or the
// address of one reached directly.

#include <string_view>

namespace zirido::kumo {

// True for "host:port", "[v6]:port" or a dotted IPv4 address; a serial number never is one.
bool namesAnAddress(std::string_view target);

}  // namespace zirido::kumo
