#include "app/support/SupportFolder.hpp"

#include <unistd.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "app/platform/ConsoleLog.hpp"
#include "app/platform/Subprocess.hpp"
#include "app/support/PropertyList.hpp"

namespace zirido {
namespace fs = std::filesystem;

namespace {

std::string jsonText(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The user's locale identifier as "en_US": the messages locale of the environment without
// its encoding and modifier.
std::string localeIdentifier() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    std::string id = value;
    id = id.substr(0, id.find_first_of(".@"));
    if (id == "C" || id == "POSIX") return "en_US_POSIX";
    return id;
  }
  return "en_US_POSIX";
}

bool writeWhole(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

std::string machineHostName() {
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return buffer;
}

std::string getFolderNameBasedOnUserInfo(const std::string& deskUserId, WallClock::time_point occurred,
                                         const std::string& hostName, const std::string& fourChar,
                                         WallClock::time_point now) {
  std::string host;
  for (unsigned char c : hostName)
    if (std::isalnum(c)) host.push_back(static_cast<char>(c));
  std::string name = (deskUserId.empty() ? std::string() : deskUserId + "_") + localTimeText(occurred, "%y%m%d-%H%M") +
                     "_" + host + "_" + fourChar + "_" + localTimeText(now, "%y%m%d-%H%M%S");
  // A "/" from the desk's id or the four-character code would make the name a path.
  std::erase_if(name, [](char c) { return c == ' ' || c == '\'' || c == '|' || c == '/' || c == '\0'; });
  return name;
}

bool saveApplicationInfosToFileAtPath(const Profiler& profiler, const fs::path& folder) {
  return writeWhole(folder / "Application Info.plist",
                    propertyListDictionary({PropertyListEntry::string("ApplicationName", profiler.applicationName()),
                                            PropertyListEntry::string("Version", profiler.version())}));
}

bool saveCustomerInfosToFileAtPath(const Profiler& profiler, const std::string& contactSupportVersion,
                                   const fs::path& folder) {
  using E = PropertyListEntry;
  return writeWhole(
      folder / "Customer Infos.plist",
      propertyListDictionary(
          {E::string("yourName", profiler.yourName()), E::string("yourCompany", profiler.yourCompany()),
           E::string("requesterType", profiler.requesterType()),
           E::string("endUserCompagny", profiler.endUserCompany()), E::string("email", profiler.email()),
           E::string("title", profiler.title()), E::string("problemDescription", profiler.problemDescription()),
           E::time("occuredDate", profiler.occuredDate()), E::string("timeZone", localTimeText(WallClock::now(), "%z")),
           E::string("locale", localeIdentifier()),
           E::string("alreadySearched", profiler.alreadySearchedInDB() ? "YES" : "NO"),
           E::string("contactSupportVersion", contactSupportVersion)}));
}

bool saveXmlSystemProfilerFileAtPath(const Profiler& profiler, const fs::path& folder) {
  return writeWhole(folder / "System Profiler.spx", profiler.xmlSystemProfile());
}

std::optional<std::string> zipFolderAtPath(const Profiler& profiler, const fs::path& folder,
                                           const std::string& toolSearchPath) {
  if (!saveXmlSystemProfilerFileAtPath(profiler, folder))
    return "cannot write System Profiler.spx into " + folder.string();
  const fs::path zip = folder.string() + ".zip";
  std::error_code ec;
  // zip adds to an archive that exists; an old one must not lend its entries.
  fs::remove(zip, ec);
  SubprocessOptions options;
  options.workingDirectory = folder.parent_path();
  options.searchPath = toolSearchPath;
  options.timeout = std::chrono::minutes(10);
  const auto result = runSubprocess(
      {"zip", "-r", "-X", "-y", "-q", zip.filename().string(), "./" + folder.filename().string()}, options);
  if (!result.succeeded()) {
    fs::remove(zip, ec);
    return "zip: " + result.failureText();
  }
  return std::nullopt;
}

std::uintmax_t folderSize(const fs::path& folder) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fileError;
    if (it->is_regular_file(fileError) && !it->is_symlink(fileError)) total += it->file_size(fileError);
  }
  return total;
}

SupportFolderResult createSupportFolderAtPath(Profiler& profiler, const nlohmann::json& applicationInformation,
                                              const fs::path& location, const SupportFolderOptions& options) {
  SupportFolderResult result;
  profiler.setApplicationName(jsonText(applicationInformation, "bundleName"));
  profiler.setVersion(jsonText(applicationInformation, "bundleVersion"));
  const std::string name = getFolderNameBasedOnUserInfo(options.deskUserId, profiler.occuredDate(),
                                                        options.hostName.empty() ? machineHostName() : options.hostName,
                                                        jsonText(applicationInformation, "fourChar"), options.now);
  std::error_code ec;
  fs::create_directories(location, ec);
  result.folder = location / name;
  if (ec || !fs::create_directory(result.folder, ec) || ec) {
    result.error =
        "cannot create the support folder " + result.folder.string() + (ec ? ": " + ec.message() : ": it exists");
    ConsoleLog::log("Profiler: %@", result.error);
    return result;
  }

  if (!saveApplicationInfosToFileAtPath(profiler, result.folder))
    profiler.addNote("Application Info.plist: cannot be written");
  if (!saveCustomerInfosToFileAtPath(profiler, jsonText(applicationInformation, "contactSupportVersion"),
                                     result.folder))
    profiler.addNote("Customer Infos.plist: cannot be written");
  if (options.showsDocumentsStep) profiler.copyFilesInvolvedAtPath(result.folder);
  profiler.copyActionsFolderToPath(result.folder);
  profiler.copyPreferencesFilesAtPath(result.folder);
  profiler.copyVideoDevicesPath(result.folder);
  profiler.copyCrashLogToPath(result.folder);
  profiler.copySystemLogsToPath(result.folder);
  profiler.copySupportFilesAtPath(result.folder);
  profiler.copyAjaDeviceSettingsAtPath(result.folder);
  if (profiler.xmlSystemProfile().empty()) profiler.gatherXmlSystemProfileThread();
  if (options.collectSystemJournal) profiler.collectLogsToPath(result.folder);
  if (!profiler.writeNotes(result.folder)) ConsoleLog::log("Profiler: cannot write %@", Profiler::kNotesFileName);

  result.folderBytes = folderSize(result.folder);
  result.logsTooLarge = result.folderBytes > kLogsTooLargeFolderBytes;
  if (auto error = zipFolderAtPath(profiler, result.folder, profiler.sources().toolSearchPath)) {
    result.error = *error;
    ConsoleLog::log("Profiler: %@", result.error);
    return result;
  }
  result.zip = result.folder.string() + ".zip";
  result.needsLargeFileUpload = fs::file_size(result.zip, ec) > kLargestAttachedZipBytes;
  return result;
}

}  // namespace zirido
