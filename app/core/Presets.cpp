#include "app/core/Presets.hpp"

#include <algorithm>
#include <set>

#include "app/core/RouterListsVersion.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/platform/SettingsStore.hpp"

namespace zirido {

namespace {

bool validRoute(std::int64_t output, std::int64_t input) {
  return output >= 0 && output < kMaxPorts && input >= 0 && input < kMaxPorts;
}

// Routes that are not a pair of in-range numbers are dropped, and an output named again is
// taken once: a hand-edited file never makes a recall switch something it does not name.
Preset ordered(std::vector<std::pair<std::int64_t, std::int64_t>> routes) {
  Preset preset;
  std::set<std::int32_t> seen;
  for (const auto& [output, input] : routes) {
    if (!validRoute(output, input) || !seen.insert(static_cast<std::int32_t>(output)).second) continue;
    preset.push_back({static_cast<std::int32_t>(output), static_cast<std::int32_t>(input)});
  }
  std::sort(preset.begin(), preset.end(), [](const auto& a, const auto& b) { return a.output < b.output; });
  return preset;
}

// "o:i o:i …"; a word that is not two plain numbers around a colon is dropped.
Preset presetFromText(std::string_view text) {
  std::vector<std::pair<std::int64_t, std::int64_t>> routes;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = std::min(text.find(' ', at), text.size());
    const auto word = text.substr(at, end - at);
    at = end + 1;
    const auto colon = word.find(':');
    if (colon == std::string_view::npos) continue;
    auto number = [](std::string_view digits) -> std::int64_t {
      if (digits.empty() || digits.size() > 6) return -1;
      std::int64_t value = 0;
      for (const char c : digits) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
      }
      return value;
    };
    routes.emplace_back(number(word.substr(0, colon)), number(word.substr(colon + 1)));
  }
  return ordered(std::move(routes));
}

std::optional<Preset> presetFromJson(const nlohmann::json& entry) {
  if (entry.is_string()) return presetFromText(entry.get_ref<const std::string&>());
  if (!entry.is_array()) return std::nullopt;
  std::vector<std::pair<std::int64_t, std::int64_t>> routes;
  for (const auto& route : entry) {
    if (!route.is_object()) continue;
    const auto o = route.find("output");
    const auto i = route.find("input");
    if (o == route.end() || i == route.end() || !o->is_number_integer() || !i->is_number_integer()) continue;
    routes.emplace_back(o->get<std::int64_t>(), i->get<std::int64_t>());
  }
  return ordered(std::move(routes));
}

std::string presetText(const Preset& preset) {
  std::string text;
  text.reserve(preset.size() * 8);
  for (const auto& route : preset) {
    if (!text.empty()) text += ' ';
    text += std::to_string(route.output);
    text += ':';
    text += std::to_string(route.input);
  }
  return text;
}

}  // namespace

bool isValidPresetName(std::string_view name) {
  if (name.empty() || name.size() > kMaxPresetNameLength) return false;
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f || c == '/') return false;
      ++i;
      continue;
    }
    // One UTF-8 sequence: its length from the lead byte, its continuation bytes, then the code
    // point it makes, which must be in its shortest form and not a surrogate.
    const std::size_t extra = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
    if (extra == 0 || i + extra >= name.size()) return false;
    std::uint32_t cp = c & (0x3F >> extra);
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(name[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    if (cp >= 0x80 && cp <= 0x9F) return false;  // C1 controls
    i += extra + 1;
  }
  return true;
}

const PresetStore::Presets& PresetStore::current() const {
  const auto generation = settings_.generation();
  if (cachedGeneration_ == generation) return cache_;
  cache_.clear();
  if (const auto value = settings_.value(keys::kPresets); value && value->is_object()) {
    for (auto entry = value->begin(); entry != value->end(); ++entry) {
      if (!isValidPresetName(entry.key())) continue;
      if (auto preset = presetFromJson(*entry)) cache_.emplace(entry.key(), std::move(*preset));
    }
  }
  cachedGeneration_ = generation;
  return cache_;
}

bool PresetStore::write(Presets all) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [name, preset] : all) object[name] = presetText(preset);
  const auto before = settings_.generation();
  const bool written = settings_.set(keys::kPresets, std::move(object));
  // The cache is what was just set, unless something else changed the settings meanwhile.
  cache_ = std::move(all);
  cachedGeneration_ = settings_.generation() == before + 1 ? std::optional(before + 1) : std::nullopt;
  // The live updates show the names.
  noteRouterStateChanged();
  return written;
}

std::vector<std::string> PresetStore::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& entry : current()) names.push_back(entry.first);  // in byte order, as the map keeps them
  return names;
}

std::optional<Preset> PresetStore::preset(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto& all = current();
  const auto found = all.find(name);
  if (found == all.end()) return std::nullopt;
  return found->second;
}

PresetStore::SaveResult PresetStore::store(const std::string& name, Preset preset) {
  if (!isValidPresetName(name) || preset.size() > kMaxPresetRoutes) return SaveResult::invalid;
  std::lock_guard lock(mutex_);
  auto all = current();
  if (!all.contains(name) && all.size() >= kMaxPresets) return SaveResult::full;
  all[name] = std::move(preset);
  return write(std::move(all)) ? SaveResult::saved : SaveResult::notWritten;
}

bool PresetStore::save(const std::string& name, Preset preset) {
  return store(name, std::move(preset)) == SaveResult::saved;
}

bool PresetStore::remove(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto all = current();
  if (!all.erase(name)) return false;
  write(std::move(all));
  return true;
}

Preset capturePreset(const RouterQueries& router, const std::vector<std::int32_t>& outputs) {
  const auto list = router.outputs();
  const auto inputs = router.numberOfInputs();
  const auto count = std::min<std::size_t>(list.size(), static_cast<std::size_t>(std::max(router.numberOfOutputs(), 0)));
  std::vector<std::int32_t> wanted = outputs;
  if (wanted.empty())
    for (std::size_t o = 0; o < count; ++o) wanted.push_back(static_cast<std::int32_t>(o));
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  Preset preset;
  for (const auto o : wanted) {
    if (o < 0 || static_cast<std::size_t>(o) >= count || !list[o]) continue;
    const auto input = list[o]->inputAsInt();
    if (input < 0 || input >= inputs) continue;
    preset.push_back({o, input});
  }
  return preset;
}

RecallReport recallPreset(const RouterQueries& router, const Preset& preset) {
  RecallReport report;
  const auto list = router.outputs();
  const auto locks = router.lockedOutputs();
  const auto inputs = router.numberOfInputs();
  const auto count = std::min<std::size_t>(list.size(), static_cast<std::size_t>(std::max(router.numberOfOutputs(), 0)));
  for (const auto& route : preset) {
    const auto o = static_cast<std::size_t>(route.output);
    if (route.output < 0 || o >= count || !list[o]) {
      report.skipped.push_back({route, kPresetSkipNoOutput});
    } else if (route.input < 0 || route.input >= inputs) {
      report.skipped.push_back({route, kPresetSkipNoInput});
    } else if (o < locks.size() && locks[o]) {
      report.skipped.push_back({route, kPresetSkipLocked});
    } else if (list[o]->inputAsInt() == route.input) {
      ++report.unchanged;
    } else if (const auto result = list[o]->switchToInput(route.input); !result) {
      report.skipped.push_back({route, result.error});
    } else {
      report.switched.push_back(route);
    }
  }
  return report;
}

std::string describeRecall(const std::string& name, const RecallReport& report) {
  std::string text = "Recalled preset \"" + name + "\": " + std::to_string(report.switched.size()) + " switched";
  std::string locked, other;
  for (const auto& skip : report.skipped) {
    std::string& list = skip.reason == kPresetSkipLocked ? locked : other;
    list += (list.empty() ? "" : ", ") + std::to_string(skip.route.output + 1);
  }
  if (!locked.empty()) text += "; locked, left alone: output " + locked;
  if (!other.empty()) text += "; not switched: output " + other;
  return text;
}

}  // namespace zirido
