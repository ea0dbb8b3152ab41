#include "app/platform/SettingsStore.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>

#include "app/platform/Clock.hpp"
#include "app/platform/ConsoleLog.hpp"

namespace zirido {
namespace {

using nlohmann::json;

bool writeAll(const SettingsStore::FileCalls& calls, int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = calls.write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void syncDirectory(const SettingsStore::FileCalls& calls, const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  calls.fsync(fd);
  ::close(fd);
}

constexpr const char* kTemporarySuffix = ".tmp-";

}  // namespace

SettingsStore::SettingsStore(std::filesystem::path file, NotificationCenter& center)
    : file_(std::move(file)), center_(center), calls_{::write, ::fsync, ::rename} {
  removeStaleTemporaryFiles();
  load();
}

void SettingsStore::setFileCalls(const FileCalls& calls) {
  std::lock_guard lock(mutex_);
  calls_ = calls;
}

void SettingsStore::removeStaleTemporaryFiles() const {
  std::error_code ec;
  const auto dir = file_.parent_path().empty() ? std::filesystem::path(".") : file_.parent_path();
  const std::string prefix = file_.filename().string() + kTemporarySuffix;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string pid = name.substr(prefix.size());
    if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // Another live process may be in the middle of its save.
    if (::kill(static_cast<pid_t>(std::stol(pid)), 0) == 0 || errno == EPERM) continue;
    std::error_code removeError;
    std::filesystem::remove(entry.path(), removeError);
  }
}

std::filesystem::path SettingsStore::defaultPath() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".config";
  } else {
    base = std::filesystem::current_path();
  }
  return base / "Tessaray Zirido" / "settings.json";
}

void SettingsStore::load() {
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) return;
  std::string problem;
  std::ifstream in(file_, std::ios::binary);
  if (!in) {
    problem = std::strerror(errno);
  } else {
    std::stringstream buffer;
    buffer << in.rdbuf();
    json parsed = json::parse(buffer.str(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) {
      problem = "not valid JSON";
    } else if (!parsed.is_object()) {
      problem = "not a JSON object";
    } else {
      user_ = std::move(parsed);
      return;
    }
  }
  auto aside = file_;
  aside += ".corrupt-" + formatTime(wallNow(), "%Y%m%d-%H%M%S", false);
  std::filesystem::rename(file_, aside, ec);
  if (ec) {
    ConsoleLog::log("Settings file %@ cannot be read (%@) nor moved aside (%@); using the defaults",
                    file_.string(), problem, ec.message());
  } else {
    ConsoleLog::log("Settings file %@ cannot be read (%@); moved it to %@ and using the defaults",
                    file_.string(), problem, aside.string());
  }
}

void SettingsStore::registerDefaults(const json& defaults) {
  if (!defaults.is_object()) return;
  std::lock_guard lock(mutex_);
  for (const auto& [key, v] : defaults.items()) defaults_[key] = v;
  generation_.fetch_add(1, std::memory_order_release);
}

std::optional<json> SettingsStore::value(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const std::string k(key);
  if (auto it = user_.find(k); it != user_.end()) return *it;
  if (auto it = defaults_.find(k); it != defaults_.end()) return *it;
  return std::nullopt;
}

bool SettingsStore::hasUserValue(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return user_.contains(std::string(key));
}

std::optional<std::string> SettingsStore::string(std::string_view key) const {
  auto v = value(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

long SettingsStore::integer(std::string_view key) const {
  auto v = value(key);
  if (!v) return 0;
  // A number that a long cannot hold (hand-edited, say) is no value rather than a wrapped one.
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    return n <= static_cast<std::uint64_t>(std::numeric_limits<long>::max()) ? static_cast<long>(n) : 0;
  }
  if (v->is_number_integer()) return v->get<long>();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // 2^63 as a double: the first value past the range of a long.
    constexpr double kLimit = 9223372036854775808.0;
    return d > -kLimit && d < kLimit ? static_cast<long>(d) : 0;
  }
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  return 0;
}

bool SettingsStore::boolean(std::string_view key) const {
  auto v = value(key);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0.0;
  return false;
}

std::optional<std::vector<std::string>> SettingsStore::stringList(std::string_view key) const {
  auto v = value(key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<std::vector<bool>> SettingsStore::boolList(std::string_view key, bool fallback) const {
  auto v = value(key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<bool> out;
  out.reserve(v->size());
  // Entry by entry: one odd entry must not change how the others read.
  for (const auto& e : *v) {
    if (e.is_boolean()) {
      out.push_back(e.get<bool>());
    } else if (e.is_number()) {
      out.push_back(e.get<double>() != 0.0);
    } else {
      out.push_back(fallback);
    }
  }
  return out;
}

bool SettingsStore::set(std::string_view key, json value) {
  // Text that is not UTF-8 (a Latin-1 port or file name, say) cannot be written as JSON: it is
  // stored with the bad bytes replaced, so that this and every later save succeeds.
  try {
    (void)value.dump();
  } catch (const json::exception&) {
    value = json::parse(value.dump(-1, ' ', false, json::error_handler_t::replace));
    ConsoleLog::log("The setting \"%@\" is not valid UTF-8; its invalid bytes are stored as U+FFFD", key);
  }
  std::unique_lock lock(mutex_);
  user_[std::string(key)] = std::move(value);
  return commit(lock);
}

bool SettingsStore::remove(std::string_view key) {
  std::unique_lock lock(mutex_);
  user_.erase(std::string(key));
  return commit(lock);
}

bool SettingsStore::commit(std::unique_lock<std::mutex>& lock) {
  std::string error;
  generation_.fetch_add(1, std::memory_order_release);
  const bool saved = persistLocked(error);
  lock.unlock();
  if (!saved) ConsoleLog::log("Could not save the settings to %@: %@", file_.string(), error);
  center_.post(kDidChangeNotification, this);
  return saved;
}

bool SettingsStore::persistLocked(std::string& error) const {
  std::error_code ec;
  const auto dir = file_.parent_path().empty() ? std::filesystem::path(".") : file_.parent_path();
  std::filesystem::create_directories(dir, ec);
  auto temp = file_;
  temp += kTemporarySuffix + std::to_string(::getpid());
  // Never throws: every value was made valid UTF-8 when it was set, and a file loaded with
  // invalid text does not parse.
  const std::string text = user_.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  const bool written = writeAll(calls_, fd, text) && calls_.fsync(fd) == 0;
  const int savedErrno = errno;
  ::close(fd);
  if (!written || calls_.rename(temp.c_str(), file_.c_str()) != 0) {
    error = std::strerror(written ? errno : savedErrno);
    ::unlink(temp.c_str());
    return false;
  }
  syncDirectory(calls_, dir);
  return true;
}

}  // namespace zirido
