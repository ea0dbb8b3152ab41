#include "plugin-kit/KitHost.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace zirido::kit {
namespace {

std::mutex hostMutex;
ZiridoHostServices currentHost{};
bool hasHost = false;

}  // namespace

void setHost(const ZiridoHostServices* host) {
  std::lock_guard lock(hostMutex);
  hasHost = host != nullptr && host->structSize >= sizeof(ZiridoHostServices);
  currentHost = hasHost ? *host : ZiridoHostServices{};
}

void postNotification(const char* name, const void* object) {
  ZiridoHostServices host;
  {
    std::lock_guard lock(hostMutex);
    if (!hasHost || !currentHost.postNotification) return;
    host = currentHost;
  }
  host.postNotification(host.context, name, object);
}

void logLine(std::string_view message) {
  ZiridoHostServices host;
  {
    std::lock_guard lock(hostMutex);
    host = currentHost;
    if (!hasHost || !host.log) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
      return;
    }
  }
  const std::string line(message);
  host.log(host.context, line.c_str());
}

}  // namespace zirido::kit
