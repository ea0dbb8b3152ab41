// libFuzzer target: the update feed as the update check reads it, for a running release and a
// running beta, and what the user would be told. The first byte picks the running version.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/services/VersionCheck.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view document(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool beta = (data[0] & 1) != 0;
  const auto running = zirido::readDigit(zirido::splitVersion(beta ? "2.0.1b3" : "2.0.1"));
  const auto latest = zirido::latestVersionInFeed(document, running);
  if (!latest) return 0;
  // Items with negative numbers are passed over, so the latest never has one.
  if (latest->major < 0 || latest->minor < 0 || latest->patch < 0) std::abort();
  // A release runs no beta: without a running beta, the latest is never one.
  if (!beta && latest->isBeta) std::abort();
  if (const auto notice = zirido::showVersionNotification(data[0] * 10, running, *latest))
    if (notice->title.find(latest->versionString) == std::string::npos) std::abort();
  return 0;
}
