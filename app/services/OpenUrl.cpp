#include "app/services/OpenUrl.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "app/platform/ConsoleLog.hpp"

extern char** environ;

namespace zirido {

bool openUrl(const std::string& url) {
  // An address that began with "-" would read as an option of xdg-open.
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    ConsoleLog::log("Not opening '%@': only http and https addresses are opened", url);
    return false;
  }
  std::string program = "xdg-open";
  std::vector<char*> argv{program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  const int error = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (error != 0) {
    ConsoleLog::log("Cannot open '%@': xdg-open could not be started (%@)", url, std::strerror(error));
    return false;
  }
  // xdg-open may run as long as the browser it starts: reap it without holding anyone up.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace zirido
