#pragma once
// Opening a web address in the user's browser with xdg-open, started with an argument
// vector (never through a shell), so no character of the address is ever interpreted.

#include <string>

namespace zirido {

// True when xdg-open was started. Only http and https addresses are opened; anything else is
// refused with a console line. The program is reaped in the background (startDetachedSubprocess).
bool openUrl(const std::string& url);

}  // namespace zirido
