#pragma once
// The customer's answers and the collection steps of a support request: each step copies or
// produces one item of the support folder. A step that fails leaves a line in the folder's
// "Collection Notes.txt" and in the console log, and the collection goes on. Nothing the
// customer typed ever reaches a command line or a path.
//
// The steps block; the support window runs them on a worker and the headless program in
// order on its own thread.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/Clock.hpp"

namespace zirido {

// What the support window hears of the collection.
class ProfilerDelegate {
 public:
  virtual ~ProfilerDelegate() = default;
  virtual void deviceModelNameRetrieved() {}
  virtual void systemProfileRetrieved() {}
  // The end of the system journal's collection: whether it was collected, and why not.
  virtual void logsCollected(bool /*success*/, const std::string& /*failure*/) {}
  // The first system log that could not be read; the window shows the alert.
  virtual void showErrorRetrievingFilesAlert(const std::string& /*title*/, const std::string& /*text*/) {}
};

// Where the collection looks; the defaults are the running system's (`forSystem`), tests
// point them into a temporary folder.
struct ProfilerSources {
  std::filesystem::path actionsFolder;    // "Actions" beside the program
  std::filesystem::path preferencesFile;  // the settings file
  std::filesystem::path configFolder;     // holds "com.aja.devicesettings"
  std::vector<std::filesystem::path> diagnosticReportFolders;
  // Only the reports whose name holds this are ours to send; the rest belong to other programs.
  std::string diagnosticReportNamePart = "tessaray-zirido";
  std::filesystem::path systemLogFolder = "/var/log";
  std::string systemLogName = "syslog";
  std::filesystem::path ttyClassFolder = "/sys/class/tty";
  std::filesystem::path productNameFile = "/sys/class/dmi/id/product_name";
  std::filesystem::path osReleaseFile = "/etc/os-release";
  std::filesystem::path memoryInfoFile = "/proc/meminfo";
  std::string toolSearchPath;                     // empty: $PATH
  std::uintmax_t maxCopiedFileBytes = 64u << 20;  // per copied log file
  std::uintmax_t maxToolOutputBytes = 64u << 20;  // per tool's output
  bool includeProtectedLogs = false;              // read the system logs through pkexec

  static ProfilerSources forSystem(const std::filesystem::path& preferencesFile);
};

class Profiler {
 public:
  static constexpr const char* kNotesFileName = "Collection Notes.txt";
  static constexpr const char* kMissingLogsWarning =
      "<br/><br/>* WARNING * Logs submitted without admin privileges, some logs may be missing.";

  explicit Profiler(ProfilerDelegate* delegate = nullptr, ProfilerSources sources = {});

  // The customer's answers. Getters answer "" for what was never set.
  const std::string& yourName() const { return _yourName; }
  void setYourName(std::string v) { _yourName = std::move(v); }
  const std::string& yourCompany() const { return _yourCompany; }
  void setYourCompany(std::string v) { _yourCompany = std::move(v); }
  const std::string& email() const { return _email; }
  void setEmail(std::string v);  // spaces removed
  const std::string& title() const { return _title; }
  void setTitle(std::string v) { _title = std::move(v); }
  const std::string& problemDescription() const { return _problemDescription; }
  void setProblemDescription(std::string v) { _problemDescription = std::move(v); }
  const std::string& endUserCompany() const { return _endUserCompany; }
  void setEndUserCompany(std::string v) { _endUserCompany = std::move(v); }
  const std::string& requesterType() const { return _requesterType; }
  void setRequesterType(std::string v) { _requesterType = std::move(v); }
  WallClock::time_point occuredDate() const { return _occuredDate; }
  void setOccuredDate(WallClock::time_point d) { _occuredDate = d; }
  const std::vector<std::filesystem::path>& filesInvolved() const { return _filesInvolved; }
  void setFilesInvolved(std::vector<std::filesystem::path> v) { _filesInvolved = std::move(v); }
  const std::vector<std::filesystem::path>& supportFilesPath() const { return _supportFilesPath; }
  void setSupportFilesPath(std::vector<std::filesystem::path> v) { _supportFilesPath = std::move(v); }
  bool agree() const { return _agree; }
  void setAgree(bool v) { _agree = v; }
  bool alreadySearchedInDB() const { return _alreadySearchedInDB; }
  void setAlreadySearchedInDB(bool v) { _alreadySearchedInDB = v; }
  const std::string& applicationName() const { return _applicationName; }
  void setApplicationName(std::string v) { _applicationName = std::move(v); }
  const std::string& version() const { return _version; }
  void setVersion(std::string v) { _version = std::move(v); }
  const std::string& deviceModelName() const { return _deviceModelName; }
  const std::string& xmlSystemProfile() const { return _xmlSystemProfile; }
  const ProfilerSources& sources() const { return sources_; }

  // The computer's model from the firmware tables; "unknown_device" when they do not say.
  void getDeviceModelName();
  // The system profile as XML: the system's release, kernel, processor, memory, disks,
  // serial ports, network interfaces and the versions of the packages the program uses.
  void gatherXmlSystemProfileThread();

  // The customer's documents into "Files Involved": each whole or not at all (one larger than
  // the per-file cap is left out, never cut short), and this program's own settings file,
  // when chosen, without its secrets as in copyPreferencesFilesAtPath.
  void copyFilesInvolvedAtPath(const std::filesystem::path& folder);
  // Why `file` cannot go into "Files Involved"; "" when it can.
  std::string involvedDocumentProblem(const std::filesystem::path& file) const;
  // Whether `file` is the settings file the collection copies without its secrets.
  bool isSettingsFile(const std::filesystem::path& file) const;
  void copyActionsFolderToPath(const std::filesystem::path& folder);
  void copyPreferencesFilesAtPath(const std::filesystem::path& folder);
  void copyVideoDevicesPath(const std::filesystem::path& folder);         // "com.aja.devicesettings"
  void copyAjaDeviceSettingsAtPath(const std::filesystem::path& folder);  // "com.aja.devicesettings.plist"
  void copyCrashLogToPath(const std::filesystem::path& folder);           // "Diagnostic Reports"
  // The system log and its rotations changed between the start of the day before the
  // occurrence and one day after it, from the oldest to the newest; stops at the first one
  // that cannot be read, with the alert and the warning in the problem description.
  void copySystemLogsToPath(const std::filesystem::path& folder);
  void copySupportFilesAtPath(const std::filesystem::path& folder);  // "Support Files"
  // The system journal from the day before the occurrence until the day after it into
  // "SystemLogs_<day before>.logarchive"; through pkexec when protected logs are wanted.
  bool collectLogsToPath(const std::filesystem::path& folder);

  // Every failed step, one line each, in order.
  std::vector<std::string> notes() const;
  void addNote(std::string note);
  // Writes the notes into the folder (nothing when there are none).
  bool writeNotes(const std::filesystem::path& folder) const;

  // The text after `start` up to (not including) `endChar` or the end; "" when `start` is absent.
  static std::string stringBetween(std::string_view start, std::string_view text, char endChar);
  static bool dateIsBetween(WallClock::time_point date, WallClock::time_point begin, WallClock::time_point end);

 private:
  bool copyItem(const std::filesystem::path& from, const std::filesystem::path& to, const std::string& what);
  bool copyWithoutSecrets(const std::filesystem::path& from, const std::filesystem::path& to, const std::string& what);
  std::vector<std::string> toolCommand(std::vector<std::string> arguments) const;

  std::string _yourName, _yourCompany, _email, _title, _problemDescription, _endUserCompany, _requesterType;
  WallClock::time_point _occuredDate = WallClock::now();
  std::vector<std::filesystem::path> _filesInvolved;
  std::vector<std::filesystem::path> _supportFilesPath;
  bool _agree = false;
  bool _alreadySearchedInDB = false;
  std::string _applicationName, _version;
  std::string _deviceModelName = "unknown_device";
  std::string _xmlSystemProfile;
  ProfilerDelegate* _delegate;
  ProfilerSources sources_;
  mutable std::mutex notesMutex_;
  std::vector<std::string> notes_;
};

// The local time as strftime's `pattern` writes it ("%y%m%d-%H%M").
std::string localTimeText(WallClock::time_point t, const char* pattern);

// Copies a regular file, keeping at most `maxBytes` of it: the last ones for a plain file
// (the newest lines of a log), the first ones for a compressed file. Returns the reason it
// failed; `truncated` says whether the cap cut it.
std::string copyFileCapped(const std::filesystem::path& from, const std::filesystem::path& to, std::uintmax_t maxBytes,
                           bool& truncated);

// A settings file's text as a support bundle may hold it: each secret's value replaced by a
// mark, also in a file that is not valid JSON.
std::string settingsWithoutSecrets(const std::string& text);

// A byte count as the support window writes it: "64 MB", "1.5 MB", "812 bytes".
std::string byteSizeText(std::uintmax_t bytes);

}  // namespace zirido
