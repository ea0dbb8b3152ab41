#include "plugin-kit/KitHost.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

namespace zirido::kit {
namespace {

std::mutex hostMutex;
ZiridoHostServices currentHost{};
bool hasHost = false;

// The smallest table that still carries the console log.
constexpr std::size_t kTableWithLog = offsetof(ZiridoHostServices, log) + sizeof(ZiridoHostServices::log);
constexpr std::size_t kTableWithDeferCall =
    offsetof(ZiridoHostServices, deferCall) + sizeof(ZiridoHostServices::deferCall);

// The part of `host` that its size covers, as far as this kit knows the table.
ZiridoHostServices knownPart(const ZiridoHostServices& host) {
  ZiridoHostServices copy{};
  if (host.structSize < kTableWithLog) return copy;
  copy.structSize = static_cast<std::uint32_t>(std::min<std::size_t>(host.structSize, sizeof copy));
  copy.context = host.context;
  copy.postNotification = host.postNotification;
  copy.log = host.log;
  if (host.structSize >= kTableWithDeferCall) copy.deferCall = host.deferCall;
  return copy;
}

ZiridoHostServices snapshot() {
  std::lock_guard lock(hostMutex);
  return hasHost ? currentHost : ZiridoHostServices{};
}

void writeLine(const ZiridoHostServices& host, const std::string& line) {
  if (host.log) {
    host.log(host.context, line.c_str());
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

void runDeferred(void* argument) {
  auto* call = static_cast<std::function<void()>*>(argument);
  try {
    (*call)();
  } catch (const std::exception& e) {
    logLine(format("A deferred call of the plug-in failed: %@", e.what()));
  } catch (...) {
    logLine("A deferred call of the plug-in failed");
  }
}

void releaseDeferred(void* argument) {
  // Owned by the host between deferCall and this release.
  std::unique_ptr<std::function<void()>> call(static_cast<std::function<void()>*>(argument));
}

}  // namespace

void setHost(const ZiridoHostServices* host) {
  std::lock_guard lock(hostMutex);
  hasHost = host != nullptr && host->structSize >= kTableWithLog;
  currentHost = hasHost ? knownPart(*host) : ZiridoHostServices{};
}

bool acceptHost(const ZiridoHostServices* host) {
  const std::size_t offered = host ? host->structSize : 0;
  if (host && offered >= sizeof(ZiridoHostServices)) {
    setHost(host);
    return true;
  }
  writeLine(host ? knownPart(*host) : ZiridoHostServices{},
            format("The program offers %lu bytes of plug-in host services, this plug-in needs %lu: no driver", offered,
                   sizeof(ZiridoHostServices)));
  return false;
}

void postNotification(const char* name, const void* object) {
  const ZiridoHostServices host = snapshot();
  if (host.postNotification) host.postNotification(host.context, name, object);
}

void logLine(std::string_view message) { writeLine(snapshot(), std::string(message)); }

bool deferCall(const CMatrixZiridoer* driver, std::chrono::milliseconds delay, std::function<void()> call) {
  const ZiridoHostServices host = snapshot();
  if (host.structSize < sizeof(ZiridoHostServices) || !host.deferCall || !call) return false;
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, UINT32_MAX);
  auto owned = std::make_unique<std::function<void()>>(std::move(call));
  host.deferCall(host.context, driver, static_cast<std::uint32_t>(ms), &runDeferred, &releaseDeferred, owned.release());
  return true;
}

}  // namespace zirido::kit
