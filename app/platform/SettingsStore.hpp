#pragma once
// Per-user settings: one JSON object on disk whose keys are the settings' names as they
// stand ("Connection Method", "Input Labels", ...), with registered defaults that a key
// answers while the user has never written it.
//
// Every write reaches the disk before set() returns (temp file, fsync, rename), so a crash
// leaves either the old or the new file, and then posts kDidChangeNotification on the
// writing thread. A value of the wrong type reads as no value. Keys this program does not
// know are kept when the file is rewritten.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/platform/NotificationCenter.hpp"

namespace zirido {

class SettingsStore {
 public:
  static constexpr const char* kDidChangeNotification = "Settings Changed";

  // Loads `file`; a corrupt or unreadable file is moved aside (console line) and the
  // defaults are used.
  explicit SettingsStore(std::filesystem::path file,
                         NotificationCenter& center = NotificationCenter::defaultCenter());
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // $XDG_CONFIG_HOME/Tessaray Zirido/settings.json (~/.config when XDG_CONFIG_HOME is unset).
  static std::filesystem::path defaultPath();
  const std::filesystem::path& path() const { return file_; }

  // The system calls of a save, in their order: write the temporary copy, fsync it, rename it
  // over the file, fsync the folder. Tests replace them to see that order.
  struct FileCalls {
    ssize_t (*write)(int fd, const void* data, std::size_t size);
    int (*fsync)(int fd);
    int (*rename)(const char* from, const char* to);
  };
  void setFileCalls(const FileCalls& calls);

  // Merges `defaults` (a JSON object) into the registered defaults.
  void registerDefaults(const nlohmann::json& defaults);

  // The user's value, else the registered default, else nothing.
  std::optional<nlohmann::json> value(std::string_view key) const;
  bool hasUserValue(std::string_view key) const;

  std::optional<std::string> string(std::string_view key) const;
  long integer(std::string_view key) const;  // 0 when there is no value or it does not fit
  bool boolean(std::string_view key) const;  // false when there is no value
  std::optional<std::vector<std::string>> stringList(std::string_view key) const;
  // Read entry by entry: numbers as non-zero, other entries as `fallback`.
  std::optional<std::vector<bool>> boolList(std::string_view key, bool fallback = false) const;

  // Writes the value, saves the file at once and tells the observers. Returns false (with a
  // console line) when the file could not be written; the value is still in effect.
  bool set(std::string_view key, nlohmann::json value);
  bool remove(std::string_view key);

  // Moves forward with every change of a value or of the defaults, so that a reader may keep
  // what it made of the settings for as long as it stays the same.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  void load();
  // Temporary copies left by a save that a kill cut short, by a process that is gone.
  void removeStaleTemporaryFiles() const;
  bool persistLocked(std::string& error) const;
  bool commit(std::unique_lock<std::mutex>& lock);

  std::filesystem::path file_;
  NotificationCenter& center_;
  FileCalls calls_;
  mutable std::mutex mutex_;
  nlohmann::json user_ = nlohmann::json::object();
  nlohmann::json defaults_ = nlohmann::json::object();
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace zirido
