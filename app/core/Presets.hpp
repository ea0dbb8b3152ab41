#pragma once
// Presets (salvos): the routing of some or all outputs kept under a name in the settings
// file, and recalled in one action. Recalling switches, in output order, only the outputs
// whose routing differs, and leaves locked outputs as they are, saying which.
//
// The store and the recall run on any thread: the settings store has its own lock, and the
// recall switches through the output objects, as the REST API does.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/RouterQueries.hpp"

namespace zirido {

class SettingsStore;

namespace keys {
// An object: preset name -> "o:i o:i …", each output once, in ascending order, both 0-based.
// One text for each preset keeps the settings file small and quick to write however many
// presets there are; the list of {"output": o, "input": i} of earlier versions is read too.
inline constexpr const char* kPresets = "Presets";
}  // namespace keys

struct PresetRoute {
  std::int32_t output = 0;  // 0-based
  std::int32_t input = 0;   // 0-based
  bool operator==(const PresetRoute&) const = default;
};
using Preset = std::vector<PresetRoute>;  // ordered by output, one entry per output

// 1 to 128 bytes of printable UTF-8: no control character (C0, DEL, C1) and no "/" (names go
// into URL paths).
inline constexpr std::size_t kMaxPresetNameLength = 128;
bool isValidPresetName(std::string_view name);

// What the settings file holds at most, so that neither it nor a save grows without bound:
// presets, and routes in one preset (never more than the router has outputs, either).
inline constexpr std::size_t kMaxPresets = 500;
inline constexpr std::size_t kMaxPresetRoutes = 1024;

class PresetStore {
 public:
  explicit PresetStore(SettingsStore& settings) : settings_(settings) {}

  // In byte order of the names.
  std::vector<std::string> names() const;
  std::optional<Preset> preset(const std::string& name) const;
  enum class SaveResult { saved, invalid, full, notWritten };
  // Replaces a preset of the same name, or adds one while there are fewer than kMaxPresets.
  // invalid: the name is not valid or the preset has more than kMaxPresetRoutes routes;
  // notWritten: the settings file could not be written (the preset is in effect all the same).
  SaveResult store(const std::string& name, Preset preset);
  // store() == saved.
  bool save(const std::string& name, Preset preset);
  // False when there is no such preset.
  bool remove(const std::string& name);

 private:
  using Presets = std::map<std::string, Preset>;
  // The presets as the settings hold them, read again only after the settings have changed:
  // a read does not copy the whole "Presets" value. Under mutex_.
  const Presets& current() const;
  bool write(Presets all);

  SettingsStore& settings_;
  // Saves and deletes rewrite the whole "Presets" value: two at once must not lose one. Held
  // for reads of the cache as well.
  mutable std::mutex mutex_;
  mutable Presets cache_;
  mutable std::optional<std::uint64_t> cachedGeneration_;
};

// The current routing of the named outputs (all of them when `outputs` is empty), as a preset.
// Outputs that the router does not have, or whose routing it has not reported, are left out;
// each output is taken once.
Preset capturePreset(const RouterQueries& router, const std::vector<std::int32_t>& outputs = {});

struct RecallReport {
  struct Skip {
    PresetRoute route;
    std::string reason;  // kPresetSkip… below, or the switch's own error
  };
  std::vector<PresetRoute> switched;
  std::vector<Skip> skipped;
  std::int32_t unchanged = 0;  // outputs already on the preset's input
};

inline constexpr const char* kPresetSkipLocked = "locked";
inline constexpr const char* kPresetSkipNoOutput = "no such output";
inline constexpr const char* kPresetSkipNoInput = "no such input";

// Switches the router to `preset` (see above). A switch that the router does not take is
// reported as skipped with its error; the others go on.
RecallReport recallPreset(const RouterQueries& router, const Preset& preset);
// One line for people: what was switched and what was left alone (outputs from 1).
std::string describeRecall(const std::string& name, const RecallReport& report);

}  // namespace zirido
