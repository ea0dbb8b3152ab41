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

}  // namespace

// The handlers of the preset rows of RestApi's route table.

std::optional<RestAnswer> RestApi::presetNames(const RouteRequest&) const {
  ordered_json names = ordered_json::array();
  if (const PresetStore* store = router_->presets())
    for (const auto& name : store->names()) names.push_back(name);
  return json(names);
}

std::optional<RestAnswer> RestApi::presetRouting(const RouteRequest& request) const {
  const std::string name(request.parameter);
  const PresetStore* store = router_->presets();
  const auto preset = store ? store->preset(name) : std::nullopt;
  if (!preset) return std::nullopt;
  ordered_json answer;
  answer["name"] = name;
  answer["outputs"] = routesJson(*preset);
  return json(answer);
}

std::optional<RestAnswer> RestApi::savePreset(const RouteRequest& request) const {
  const std::string name(request.parameter);
  const auto save = parseSaveBody(request.body, router_->numberOfOutputs());
  // Like a switch: a body that is not a JSON object is not a request of this route.
  if (!save.valid) return std::nullopt;
  PresetStore* store = router_->presets();
  if (!store) return error(kNoPresetsError);
  if (!isValidPresetName(name)) return error(kInvalidPresetNameError);
  if (save.error) return error(save.error);
  auto preset = capturePreset(*router_, save.outputs);
  if (preset.empty()) return error(kNothingToSaveError);
  if (!store->save(name, preset)) return error(kPresetNotWrittenError);
  ConsoleLog::log("Saved preset \"%@\" with %i outputs", name, static_cast<int>(preset.size()));
  ordered_json answer;
  answer["success"] = true;
  answer["name"] = name;
  answer["outputs"] = routesJson(preset);
  return json(answer);
}

std::optional<RestAnswer> RestApi::deletePreset(const RouteRequest& request) const {
  const std::string name(request.parameter);
  PresetStore* store = router_->presets();
  if (!store || !store->remove(name)) return std::nullopt;
  ConsoleLog::log("Deleted preset \"%@\"", name);
  return json(ordered_json{{"success", true}});
}

std::optional<RestAnswer> RestApi::recallPreset(const RouteRequest& request) const {
  const std::string name(request.parameter);
  PresetStore* store = router_->presets();
  if (!store) return std::nullopt;
  const auto preset = store->preset(name);
  if (!preset) return std::nullopt;
  const auto report = zirido::recallPreset(*router_, *preset);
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

}  // namespace zirido
