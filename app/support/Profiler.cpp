#include "app/support/Profiler.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/core/CoreSettings.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/platform/Subprocess.hpp"
#include "app/support/PropertyList.hpp"

namespace zirido {
namespace fs = std::filesystem;

namespace {

constexpr auto kDay = std::chrono::seconds(86400);

WallClock::time_point startOfLocalDay(WallClock::time_point t) {
  const std::time_t tt = WallClock::to_time_t(t);
  std::tm local{};
  localtime_r(&tt, &local);
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  local.tm_isdst = -1;
  return WallClock::from_time_t(std::mktime(&local));
}

std::string readSmallFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::string text(64 * 1024, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

bool isCompressed(const fs::path& file) {
  const auto ext = file.extension().string();
  return ext == ".gz" || ext == ".bz2" || ext == ".xz" || ext == ".zst";
}

// Descriptor that closes itself.
struct FileDescriptor {
  int fd;
  explicit FileDescriptor(int f) : fd(f) {}
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
};

}  // namespace

std::string localTimeText(WallClock::time_point t, const char* pattern) {
  const std::time_t tt = WallClock::to_time_t(t);
  std::tm local{};
  localtime_r(&tt, &local);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, pattern, &local);
  return buffer;
}

std::string copyFileCapped(const fs::path& from, const fs::path& to, std::uintmax_t maxBytes, bool& truncated) {
  truncated = false;
  FileDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (in.fd < 0) return "cannot read " + from.string() + ": " + std::strerror(errno);
  struct stat info {};
  if (::fstat(in.fd, &info) != 0 || !S_ISREG(info.st_mode)) return from.string() + " is not a regular file";
  const auto size = static_cast<std::uintmax_t>(info.st_size);
  if (size > maxBytes) {
    truncated = true;
    if (!isCompressed(from) && ::lseek(in.fd, static_cast<off_t>(size - maxBytes), SEEK_SET) < 0)
      return "cannot read " + from.string() + ": " + std::strerror(errno);
  }
  FileDescriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (out.fd < 0) return "cannot create " + to.string() + ": " + std::strerror(errno);
  std::uintmax_t left = std::min(size, maxBytes);
  std::vector<char> buffer(1 << 20);
  while (left > 0) {
    const ssize_t n = ::read(in.fd, buffer.data(), std::min<std::uintmax_t>(buffer.size(), left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "cannot read " + from.string() + ": " + std::strerror(errno);
    if (n == 0) break;  // the file shrank while we copied it
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.fd, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return "cannot write " + to.string() + ": " + std::strerror(errno);
      done += w;
    }
    left -= static_cast<std::uintmax_t>(n);
  }
  if (::close(out.fd) != 0) {
    out.fd = -1;
    return "cannot write " + to.string() + ": " + std::strerror(errno);
  }
  out.fd = -1;
  return {};
}

ProfilerSources ProfilerSources::forSystem(const fs::path& preferencesFile) {
  ProfilerSources s;
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) s.actionsFolder = exe.parent_path() / "Actions";
  s.preferencesFile = preferencesFile;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (config != nullptr && *config == '/') {
    s.configFolder = config;
  } else if (home != nullptr && *home != '\0') {
    s.configFolder = fs::path(home) / ".config";
  }
  // Crash reports: the system's (apport's /var/crash) and the user's core dumps, if kept.
  s.diagnosticReportFolders = {"/var/crash", "/var/lib/systemd/coredump"};
  return s;
}

Profiler::Profiler(ProfilerDelegate* delegate, ProfilerSources sources)
    : _delegate(delegate), sources_(std::move(sources)) {}

void Profiler::setEmail(std::string v) {
  std::erase(v, ' ');
  _email = std::move(v);
}

void Profiler::addNote(std::string note) {
  ConsoleLog::log("Profiler: %@", note);
  std::lock_guard lock(notesMutex_);
  notes_.push_back(std::move(note));
}

std::vector<std::string> Profiler::notes() const {
  std::lock_guard lock(notesMutex_);
  return notes_;
}

bool Profiler::writeNotes(const fs::path& folder) const {
  const auto lines = notes();
  if (lines.empty()) return true;
  std::ofstream out(folder / kNotesFileName, std::ios::binary | std::ios::trunc);
  for (const auto& line : lines) out << line << '\n';
  out.flush();
  return static_cast<bool>(out);
}

std::vector<std::string> Profiler::toolCommand(std::vector<std::string> arguments) const {
  if (sources_.includeProtectedLogs) arguments.insert(arguments.begin(), "pkexec");
  return arguments;
}

// Copies a file or a folder: folders item by item, symbolic links as links (never what they
// point to), files capped, anything else (pipes, devices) left out with a note.
bool Profiler::copyItem(const fs::path& from, const fs::path& to, const std::string& what) {
  std::error_code ec;
  const auto status = fs::symlink_status(from, ec);
  if (ec || !fs::exists(status)) return false;
  if (fs::is_symlink(status)) {
    const auto target = fs::read_symlink(from, ec);
    if (!ec) fs::create_symlink(target, to, ec);
    if (ec) addNote(what + ": cannot copy the link " + from.string() + ": " + ec.message());
    return !ec;
  }
  if (fs::is_directory(status)) {
    fs::create_directories(to, ec);
    if (ec) {
      addNote(what + ": cannot create " + to.string() + ": " + ec.message());
      return false;
    }
    bool all = true;
    fs::directory_iterator it(from, ec), end;
    if (ec) {
      addNote(what + ": cannot read " + from.string() + ": " + ec.message());
      return false;
    }
    for (; it != end; it.increment(ec)) {
      if (!copyItem(it->path(), to / it->path().filename(), what)) all = false;
    }
    if (ec) {
      addNote(what + ": cannot read " + from.string() + ": " + ec.message());
      all = false;
    }
    return all;
  }
  if (!fs::is_regular_file(status)) {
    addNote(what + ": " + from.string() + " is not a regular file and was left out");
    return false;
  }
  bool truncated = false;
  const auto error = copyFileCapped(from, to, sources_.maxCopiedFileBytes, truncated);
  if (!error.empty()) {
    addNote(what + ": " + error);
    return false;
  }
  if (truncated)
    addNote(what + ": " + from.string() + " is larger than " + std::to_string(sources_.maxCopiedFileBytes) +
            " bytes; only " + (isCompressed(from) ? "its first" : "its last") + " " +
            std::to_string(sources_.maxCopiedFileBytes) + " bytes were copied");
  return true;
}

void Profiler::getDeviceModelName() {
  std::string name = readSmallFile(sources_.productNameFile);
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  _deviceModelName = name.empty() ? "unknown_device" : name;
  if (_delegate != nullptr) _delegate->deviceModelNameRetrieved();
}

void Profiler::gatherXmlSystemProfileThread() {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<systemProfile>\n";
  auto section = [&](const std::string& name, const std::string& source, const std::string& output,
                     const std::string& note) {
    xml += "  <section name=\"" + xmlEscaped(name) + "\" source=\"" + xmlEscaped(source) + "\">\n";
    if (!output.empty()) xml += "    <output>" + xmlEscaped(output) + "</output>\n";
    if (!note.empty()) {
      xml += "    <note>" + xmlEscaped(note) + "</note>\n";
      addNote(name + " (" + source + "): " + note);
    }
    xml += "  </section>\n";
  };
  auto file = [&](const std::string& name, const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      section(name, path.string(), {}, std::string("cannot read: ") + std::strerror(errno));
      return;
    }
    section(name, path.string(), readSmallFile(path), {});
  };
  // `partial`: a status of 1 with output still counts (dpkg-query for a package it does not know).
  auto tool = [&](const std::string& name, const std::vector<std::string>& arguments, bool partial = false) {
    std::string source;
    for (const auto& a : arguments) source += (source.empty() ? "" : " ") + a;
    SubprocessOptions options;
    options.searchPath = sources_.toolSearchPath;
    options.maxOutput = 4u << 20;
    options.timeout = std::chrono::seconds(30);
    const auto result = runSubprocess(arguments, options);
    if (partial && result.started && result.exitStatus == 1 && !result.output.empty()) {
      section(name, source, result.output + result.errorOutput, {});
      return;
    }
    section(name, source, result.output, result.succeeded() ? std::string() : result.failureText());
  };

  file("Operating system", sources_.osReleaseFile);
  tool("Kernel", {"uname", "-a"});
  tool("Processor", {"lscpu"});
  file("Memory", sources_.memoryInfoFile);
  tool("Disks", {"df", "-P", "-h"});
  tool("Block devices", {"lsblk"});

  std::string ports;
  std::error_code ec;
  for (fs::directory_iterator it(sources_.ttyClassFolder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code deviceError;
    // Only terminals with a device behind them are ports; the rest are virtual consoles.
    if (fs::exists(it->path() / "device", deviceError)) ports += "/dev/" + it->path().filename().string() + "\n";
  }
  section("Serial ports", sources_.ttyClassFolder.string(), ports, ec ? "cannot read: " + ec.message() : std::string());
  tool("Network interfaces", {"ip", "address", "show"});
  tool("Packages",
       {"dpkg-query", "-W", "-f", "${Package} ${Version} ${db:Status-Abbrev}\\n", "libcurl4", "libssl3", "libqt6core6",
        "libqt6widgets6", "libavahi-client3", "libsdbus-c++1", "libpugixml1v5", "zip", "pkexec", "systemd"},
       true);
  xml += "</systemProfile>\n";
  _xmlSystemProfile = std::move(xml);
  if (_delegate != nullptr) _delegate->systemProfileRetrieved();
}

void Profiler::copyFilesInvolvedAtPath(const fs::path& folder) {
  if (_filesInvolved.empty()) return;
  const auto target = folder / "Files Involved";
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) {
    addNote("Files Involved: cannot create the folder: " + ec.message());
    return;
  }
  for (const auto& file : _filesInvolved) {
    const auto name = file.filename();
    if (name.empty() || name == "." || name == "..") {
      addNote("Files Involved: " + file.string() + " names no file");
      continue;
    }
    if (fs::exists(target / name, ec)) {
      addNote("Files Involved: two documents are named " + name.string() + "; only the first was copied");
      continue;
    }
    if (!fs::exists(fs::symlink_status(file, ec))) {
      addNote("Files Involved: " + file.string() + " does not exist");
      continue;
    }
    if (isSettingsFile(file)) {
      copyWithoutSecrets(file, target / name, "Files Involved");
      continue;
    }
    // The customer chose the document, not a link to it: a link is followed.
    const auto source = fs::is_symlink(fs::symlink_status(file, ec)) ? fs::canonical(file, ec) : file;
    if (ec) {
      addNote("Files Involved: " + file.string() + " leads nowhere: " + ec.message());
      continue;
    }
    // Half a screenshot or a recording helps nobody: a document too large is left out whole.
    std::error_code sizeError;
    if (fs::is_regular_file(source, sizeError)) {
      const auto size = fs::file_size(source, sizeError);
      if (!sizeError && size > sources_.maxCopiedFileBytes) {
        addNote("Files Involved: " + file.string() + " is larger than " + std::to_string(sources_.maxCopiedFileBytes) +
                " bytes and was left out");
        continue;
      }
    }
    copyItem(source, target / name, "Files Involved");
  }
}

std::string Profiler::involvedDocumentProblem(const fs::path& file) const {
  const auto name = file.filename();
  if (name.empty() || name == "." || name == "..") return "names no file";
  FileDescriptor in(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (in.fd < 0) return std::string("cannot be read (") + std::strerror(errno) + ")";
  struct stat info {};
  if (::fstat(in.fd, &info) != 0) return std::string("cannot be read (") + std::strerror(errno) + ")";
  if (S_ISDIR(info.st_mode)) return "is a folder, not a file";
  if (!S_ISREG(info.st_mode)) return "is not a regular file";
  const auto size = static_cast<std::uintmax_t>(info.st_size);
  if (size > sources_.maxCopiedFileBytes)
    return "is " + byteSizeText(size) + ", larger than the " + byteSizeText(sources_.maxCopiedFileBytes) +
           " a document may be";
  // Opening is not reading: some files refuse their first byte.
  char byte = 0;
  ssize_t n = 0;
  do n = ::read(in.fd, &byte, 1);
  while (n < 0 && errno == EINTR);
  if (n < 0) return std::string("cannot be read (") + std::strerror(errno) + ")";
  return {};
}

bool Profiler::isSettingsFile(const fs::path& file) const {
  std::error_code ec;
  return !sources_.preferencesFile.empty() && fs::equivalent(file, sources_.preferencesFile, ec) && !ec;
}

std::string byteSizeText(std::uintmax_t bytes) {
  constexpr std::uintmax_t kMB = 1u << 20;
  char text[64];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%ju bytes", bytes);
  } else if (bytes < kMB) {
    std::snprintf(text, sizeof text, "%.0f KB", static_cast<double>(bytes) / 1024);
  } else if (bytes % kMB == 0) {
    std::snprintf(text, sizeof text, "%ju MB", bytes / kMB);
  } else {
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / kMB);
  }
  return text;
}

void Profiler::copyActionsFolderToPath(const fs::path& folder) {
  std::error_code ec;
  if (sources_.actionsFolder.empty() || !fs::is_directory(sources_.actionsFolder, ec)) return;
  copyItem(sources_.actionsFolder, folder / "Actions", "Actions");
}

void Profiler::copyPreferencesFilesAtPath(const fs::path& folder) {
  std::error_code ec;
  if (sources_.preferencesFile.empty()) return;
  if (!fs::exists(sources_.preferencesFile, ec)) {
    addNote("Preferences: " + sources_.preferencesFile.string() + " does not exist");
    return;
  }
  copyWithoutSecrets(sources_.preferencesFile, folder / sources_.preferencesFile.filename(), "Preferences");
}

// The settings hold secrets (the API token): the bundle gets a copy without them, never the
// file itself.
bool Profiler::copyWithoutSecrets(const fs::path& from, const fs::path& to, const std::string& what) {
  std::ifstream in(from, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    addNote(what + ": cannot read " + from.string());
    return false;
  }
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << settingsWithoutSecrets(text);
  if (!out.flush()) {
    addNote(what + ": cannot write the copy of " + from.string());
    return false;
  }
  return true;
}

std::string settingsWithoutSecrets(const std::string& text) {
  constexpr const char* kMark = "(removed from the support bundle)";
  nlohmann::json settings = nlohmann::json::parse(text, nullptr, false);
  if (settings.is_object()) {
    for (const char* key : keys::kSecretKeys) {
      if (settings.contains(key)) settings[key] = kMark;
    }
    return settings.dump(2) + "\n";
  }
  // A file that is not a JSON object may still hold a secret's value: the string that follows
  // each secret's key goes, whatever surrounds it (scanned by hand: a broken file can hold an
  // unending string, which a regular expression would recurse through).
  std::string out = text;
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  for (const char* key : keys::kSecretKeys) {
    const std::string quoted = "\"" + std::string(key) + "\"";
    for (std::size_t at = out.find(quoted); at != std::string::npos; at = out.find(quoted, at + 1)) {
      std::size_t i = at + quoted.size();
      while (i < out.size() && isSpace(out[i])) ++i;
      if (i >= out.size() || out[i] != ':') continue;
      ++i;
      while (i < out.size() && isSpace(out[i])) ++i;
      if (i >= out.size() || out[i] != '"') continue;
      std::size_t end = i + 1;
      while (end < out.size() && out[end] != '"') end += out[end] == '\\' ? 2 : 1;
      out.replace(i, std::min(end + 1, out.size()) - i, "\"" + std::string(kMark) + "\"");
    }
  }
  return out;
}

void Profiler::copyVideoDevicesPath(const fs::path& folder) {
  std::error_code ec;
  const auto entry = sources_.configFolder / "com.aja.devicesettings";
  if (sources_.configFolder.empty() || !fs::exists(fs::symlink_status(entry, ec))) return;
  copyItem(entry, folder / "com.aja.devicesettings", "AJA device settings");
}

void Profiler::copyAjaDeviceSettingsAtPath(const fs::path& folder) {
  std::error_code ec;
  const auto file = sources_.configFolder / "Preferences" / "com.aja.devicesettings.plist";
  if (sources_.configFolder.empty() || !fs::exists(fs::symlink_status(file, ec))) return;
  copyItem(file, folder / "com.aja.devicesettings.plist", "AJA device settings");
}

void Profiler::copyCrashLogToPath(const fs::path& folder) {
  const auto target = folder / "Diagnostic Reports";
  for (const auto& reports : sources_.diagnosticReportFolders) {
    std::error_code ec;
    if (!fs::is_directory(reports, ec)) continue;
    for (fs::directory_iterator it(reports, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code fileError;
      if (!it->is_regular_file(fileError)) continue;
      if (it->path().filename().string().find(sources_.diagnosticReportNamePart) == std::string::npos) continue;
      fs::create_directories(target, fileError);
      if (fs::exists(target / it->path().filename(), fileError)) continue;
      copyItem(it->path(), target / it->path().filename(), "Diagnostic Reports");
    }
    if (ec) addNote("Diagnostic Reports: cannot read " + reports.string() + ": " + ec.message());
  }
}

void Profiler::copySystemLogsToPath(const fs::path& folder) {
  // The list as the log rotation names it, newest first; tried from the oldest.
  std::vector<std::string> names = {sources_.systemLogName};
  for (int i = 0; i <= 8; ++i) names.push_back(sources_.systemLogName + "." + std::to_string(i));
  for (int i = 0; i <= 8; ++i) names.push_back(sources_.systemLogName + "." + std::to_string(i) + ".gz");
  const auto begin = startOfLocalDay(_occuredDate - kDay);
  const auto end = _occuredDate + kDay;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    const auto file = sources_.systemLogFolder / *it;
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    const auto modified = WallClock::from_time_t(info.st_mtim.tv_sec);
    if (!dateIsBetween(modified, begin, end)) continue;
    const auto target = folder / *it;
    bool truncated = false;
    std::string error = copyFileCapped(file, target, sources_.maxCopiedFileBytes, truncated);
    if (!error.empty() && sources_.includeProtectedLogs && ::access(file.c_str(), R_OK) != 0) {
      std::error_code ec;
      fs::remove(target, ec);
      SubprocessOptions options;
      options.searchPath = sources_.toolSearchPath;
      options.outputFile = target;
      options.maxOutput = sources_.maxCopiedFileBytes;
      const auto result = runSubprocess({"pkexec", "cat", "--", file.string()}, options);
      truncated = result.truncated;
      error = result.succeeded() || result.truncated ? std::string()
                                                     : "pkexec cat " + file.string() + ": " + result.failureText();
    }
    if (!error.empty()) {
      addNote("System logs: " + error);
      std::error_code ec;
      fs::remove(target, ec);
      _problemDescription += kMissingLogsWarning;
      if (_delegate != nullptr)
        _delegate->showErrorRetrievingFilesAlert(
            "Warning: Could not collect all logs",
            "We were not able to collect all the required logs.\nYou are probably using an account which do not have "
            "\"Administrator\" privileges.\n\nIf you continue, we may miss some important information to be able to "
            "help you.\nWe recommend that you log into this computer using an admin account and try again to submit "
            "the logs.");
      return;
    }
    if (truncated)
      addNote("System logs: " + file.string() + " is larger than " + std::to_string(sources_.maxCopiedFileBytes) +
              " bytes; only part of it was copied");
  }
}

void Profiler::copySupportFilesAtPath(const fs::path& folder) {
  const auto target = folder / "Support Files";
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) {
    addNote("Support Files: cannot create the folder: " + ec.message());
    return;
  }
  for (const auto& path : _supportFilesPath) {
    // The list names the day files whether or not they were written.
    if (!fs::exists(fs::symlink_status(path, ec))) continue;
    if (fs::exists(fs::symlink_status(target / path.filename(), ec))) continue;
    copyItem(path, target / path.filename(), "Support Files");
  }
}

bool Profiler::collectLogsToPath(const fs::path& folder) {
  const auto start = _occuredDate - kDay;
  const auto archive = folder / ("SystemLogs_" + localTimeText(start, "%Y-%m-%d") + ".logarchive");
  std::error_code ec;
  fs::create_directories(archive, ec);
  std::string failure;
  if (ec) {
    failure = "cannot create " + archive.string() + ": " + ec.message();
  } else {
    SubprocessOptions options;
    options.searchPath = sources_.toolSearchPath;
    options.maxOutput = sources_.maxToolOutputBytes;
    options.timeout = std::chrono::minutes(5);
    struct Source {
      const char* file;
      std::vector<std::string> arguments;
    };
    const std::vector<Source> sourcesToTry = {{"journal.txt",
                                               {"journalctl", "--no-pager", "--quiet", "-o", "short-iso", "--since",
                                                localTimeText(start, "%Y-%m-%d %H:%M:%S")}},
                                              {"dmesg.txt", {"dmesg", "--ctime"}}};
    for (const auto& source : sourcesToTry) {
      if (findProgram(source.arguments.front(), sources_.toolSearchPath).empty()) {
        addNote("System journal: " + source.arguments.front() + ": not found");
        continue;
      }
      options.outputFile = archive / source.file;
      const auto result = runSubprocess(toolCommand(source.arguments), options);
      if (result.truncated) {
        addNote("System journal: " + source.arguments.front() + " wrote more than " +
                std::to_string(sources_.maxToolOutputBytes) + " bytes; only the first were kept");
      }
      if ((result.succeeded() || result.truncated) && fs::file_size(options.outputFile, ec) == 0 && !ec) {
        // A system without a kept journal answers nothing: the kernel's ring buffer may say more.
        failure = source.arguments.front() + ": no entries";
        addNote("System journal: " + failure);
        fs::remove(options.outputFile, ec);
        continue;
      }
      if (result.succeeded() || result.truncated) {
        failure.clear();
        break;
      }
      // pkexec: 126 when the user dismissed the request, 127 when authentication failed.
      if (sources_.includeProtectedLogs && (result.exitStatus == 126 || result.exitStatus == 127)) {
        failure = "The administrator password is required to do this.";
      } else {
        failure = source.arguments.front() + ": " + result.failureText();
      }
      addNote("System journal: " + failure);
      fs::remove(options.outputFile, ec);
      if (sources_.includeProtectedLogs) break;  // one request for the password, not two
    }
    if (failure.empty() && fs::is_empty(archive, ec)) failure = "no system journal could be read";
  }
  if (!failure.empty()) fs::remove_all(archive, ec);
  if (_delegate != nullptr) _delegate->logsCollected(failure.empty(), failure);
  return failure.empty();
}

std::string Profiler::stringBetween(std::string_view start, std::string_view text, char endChar) {
  const auto at = text.find(start);
  if (at == std::string_view::npos) return {};
  const auto from = at + start.size();
  const auto to = text.find(endChar, from);
  return std::string(text.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from));
}

bool Profiler::dateIsBetween(WallClock::time_point date, WallClock::time_point begin, WallClock::time_point end) {
  return date >= begin && date <= end;
}

}  // namespace zirido
