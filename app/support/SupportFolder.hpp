#pragma once
// The support folder of one request, in the order the support window builds it: the folder
// named after the request, the answers and the application facts, the copied files and
// logs, the system profile, and the zip beside the folder. The headless program's
// --collect-support runs the same sequence.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/platform/Clock.hpp"
#include "app/support/Profiler.hpp"

namespace zirido {

// Sizes that decide how the folder travels.
inline constexpr std::uintmax_t kLogsTooLargeFolderBytes = 70000000;  // the request is tagged "logstoolarge"
inline constexpr std::uintmax_t kLargestAttachedZipBytes = 6999999;   // above: stored through the uploader

struct SupportFolderOptions {
  std::string deskUserId;            // the help desk's user id; "" before the first request
  std::string hostName;              // "": the machine's
  bool showsDocumentsStep = true;    // copy the attached documents
  bool collectSystemJournal = true;  // the "SystemLogs_<day>.logarchive" step
  WallClock::time_point now = WallClock::now();
};

struct SupportFolderResult {
  std::filesystem::path folder;
  std::filesystem::path zip;       // empty unless the zip was written whole
  std::string error;               // why there is no folder or no zip
  std::uintmax_t folderBytes = 0;  // before zipping
  bool logsTooLarge = false;
  bool needsLargeFileUpload = false;
  bool ok() const { return error.empty() && !zip.empty(); }
};

// "<desk user id>_<occurrence yyMMdd-HHmm>_<host letters and digits>_<four-char code>_<now yyMMdd-HHmmss>".
std::string getFolderNameBasedOnUserInfo(const std::string& deskUserId, WallClock::time_point occurred,
                                         const std::string& hostName, const std::string& fourChar,
                                         WallClock::time_point now);

// The facts "bundleName", "bundleVersion", "contactSupportVersion" and "fourChar" as the
// application gives them for support.
bool saveApplicationInfosToFileAtPath(const Profiler& profiler, const std::filesystem::path& folder);
bool saveCustomerInfosToFileAtPath(const Profiler& profiler, const std::string& contactSupportVersion,
                                   const std::filesystem::path& folder);
bool saveXmlSystemProfilerFileAtPath(const Profiler& profiler, const std::filesystem::path& folder);

// Writes "System Profiler.spx" and zips the folder as "<folder>.zip" beside it with Debian's
// zip (links stored as links). A zip that could not be written whole is removed.
std::optional<std::string> zipFolderAtPath(const Profiler& profiler, const std::filesystem::path& folder,
                                           const std::string& toolSearchPath = {});

// The whole sequence in `location`. `applicationInformation` is the application's facts for
// support: "bundleName", "bundleVersion", "fourChar", ...
SupportFolderResult createSupportFolderAtPath(Profiler& profiler, const nlohmann::json& applicationInformation,
                                              const std::filesystem::path& location,
                                              const SupportFolderOptions& options = {});

// The machine's host name; "" when the system does not say.
std::string machineHostName();

// The bytes of every regular file below `folder`.
std::uintmax_t folderSize(const std::filesystem::path& folder);

}  // namespace zirido
