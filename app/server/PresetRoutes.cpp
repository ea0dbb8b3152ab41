#include "app/server/PresetRoutes.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "app/core/Presets.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/server/HttpRequest.hpp"
#include "app/server/RestApi.hpp"

namespace zirido {

namespace {

using ordered_json = nlohmann::ordered_json;

RestAnswer json(const ordered_json& object) { return RestAnswer{RestApi::JSONWithObject(object), ContentKind::json}; }
RestAnswer error(const char* text) { return RestAnswer{RestApi::JSONWithErrorString(text), ContentKind::json}; }

ordered_json routesJson(const Preset& preset) {
  ordered_json routes = ordered_json::array();
  for (const auto& route : preset) routes.push_back({{"output", route.output}, {"input", route.input}});
  return routes;
}

bool equalsLower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The outputs a save names: nothing for "all of them" ({}), or the error to answer.
struct SaveRequest {
  std::vector<std::int32_t> outputs;
  const char* error = nullptr;
  bool valid = false;
};

SaveRequest parseSaveBody(std::string_view body, std::int32_t numberOfOutputs) {
  SaveRequest request;
  const auto document = nlohmann::json::parse(body, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return request;
  request.valid = true;
  const auto outputs = document.find("outputs");
  if (outputs == document.end()) return request;
  if (!outputs->is_array() || outputs->empty()) {
    request.error = kInvalidPresetOutputsError;
    return request;
  }
  for (const auto& entry : *outputs) {
    if (!entry.is_number_integer()) {
      request.error = kInvalidPresetOutputsError;
      return request;
    }
    const auto o = entry.get<std::int64_t>();
    if (o < 0 || o >= numberOfOutputs) {
      request.error = "Output index out of bounds";
      return request;
    }
    request.outputs.push_back(static_cast<std::int32_t>(o));
  }
  return request;
}

std::optional<RestAnswer> recall(const RouterQueries& router, PresetStore& store, const std::string& name) {
  const auto preset = store.preset(name);
  if (!preset) return std::nullopt;
  const auto report = recallPreset(router, *preset);
  ConsoleLog::log("Recalled preset \"%@\": %i switched, %i skipped, %i unchanged", name,
                  static_cast<int>(report.switched.size()), static_cast<int>(report.skipped.size()), report.unchanged);
  ordered_json skipped = ordered_json::array();
  for (const auto& skip : report.skipped)
    skipped.push_back({{"output", skip.route.output}, {"input", skip.route.input}, {"reason", skip.reason}});
  ordered_json answer;
  answer["success"] = true;
  answer["switched"] = routesJson(report.switched);
  answer["skipped"] = std::move(skipped);
  answer["unchanged"] = report.unchanged;
  return json(answer);
}

}  // namespace

bool isPresetPath(std::string_view lowerPath) { return lowerPath == "presets" || lowerPath.starts_with("presets/"); }

bool presetRouteMayBlock(std::string_view method, std::string_view lowerPath) {
  return method == "POST" && isPresetPath(lowerPath);
}

std::optional<RestAnswer> presetRoute(const RouterQueries& router, const std::string& method, const std::string& path,
                                      std::string_view body) {
  const auto components = splitPathComponents(path);
  if (components.empty() || components.size() > 3) return std::nullopt;
  PresetStore* store = router.presets();

  if (components.size() == 1) {
    if (method != "GET") return std::nullopt;
    ordered_json names = ordered_json::array();
    if (store)
      for (const auto& name : store->names()) names.push_back(name);
    return json(names);
  }

  const std::string& name = components[1];
  if (components.size() == 3) {
    if (method != "POST" || !equalsLower(components[2], "recall") || !store) return std::nullopt;
    return recall(router, *store, name);
  }

  if (method == "GET") {
    const auto preset = store ? store->preset(name) : std::nullopt;
    if (!preset) return std::nullopt;
    ordered_json answer;
    answer["name"] = name;
    answer["outputs"] = routesJson(*preset);
    return json(answer);
  }
  if (method == "DELETE") {
    if (!store || !store->remove(name)) return std::nullopt;
    ConsoleLog::log("Deleted preset \"%@\"", name);
    return json(ordered_json{{"success", true}});
  }
  if (method == "PUT") {
    const auto request = parseSaveBody(body, router.numberOfOutputs());
    // Like a switch: a body that is not a JSON object is not a request of this route.
    if (!request.valid) return std::nullopt;
    if (!store) return error(kNoPresetsError);
    if (!isValidPresetName(name)) return error(kInvalidPresetNameError);
    if (request.error) return error(request.error);
    auto preset = capturePreset(router, request.outputs);
    if (preset.empty()) return error(kNothingToSaveError);
    if (!store->save(name, preset)) return error(kPresetNotWrittenError);
    ConsoleLog::log("Saved preset \"%@\" with %i outputs", name, static_cast<int>(preset.size()));
    ordered_json answer;
    answer["success"] = true;
    answer["name"] = name;
    answer["outputs"] = routesJson(preset);
    return json(answer);
  }
  return std::nullopt;
}

}  // namespace zirido
