#include "app/services/OpenUrl.hpp"

#include <cstring>

#include "app/platform/ConsoleLog.hpp"
#include "app/platform/Subprocess.hpp"

namespace zirido {

bool openUrl(const std::string& url) {
  // An address that began with "-" would read as an option of xdg-open.
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    ConsoleLog::log("Not opening '%@': only http and https addresses are opened", url);
    return false;
  }
  // xdg-open may run as long as the browser it starts: it is not waited for here.
  const auto started = startDetachedSubprocess({"xdg-open", url});
  if (!started.started()) {
    ConsoleLog::log("Cannot open '%@': xdg-open could not be started (%@)", url, std::strerror(started.error));
    return false;
  }
  return true;
}

}  // namespace zirido
