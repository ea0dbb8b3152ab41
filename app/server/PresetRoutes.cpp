#include "app/server/PresetRoutes.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/core/MatrixZiridoer.hpp"
#include "app/core/Presets.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/platform/Format.hpp"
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

RestAnswer refusal(int status, std::string text) {
  RestAnswer answer{RestApi::JSONWithErrorString(text), ContentKind::json};
  answer.status = status;
  return answer;
}

// The outputs a save names: nothing for "all of them" ({}), or the error to answer.
struct SaveRequest {
  std::vector<std::int32_t> outputs;
  const char* error = nullptr;
  bool valid = false;    // a JSON object
  bool tooDeep = false;  // refused at once: nested deeper than {"outputs": [...]}
  bool tooMany = false;  // refused at once: an array of more than the most routes of a preset
};

// Reads a save body without building it into a document: only the outputs are kept, and the
// scan stops at the first value past a bound, so a body deeply nested or holding a huge array
// costs no more memory than its bytes. Errors of the entries are kept (the first one wins) and
// the scan goes on, so that a body that is not JSON stays not found, as before.
class SaveBodyScanner {
 public:
  SaveBodyScanner(std::int32_t numberOfOutputs, std::size_t maxEntries)
      : numberOfOutputs_(numberOfOutputs), maxEntries_(maxEntries) {}

  bool null() { return entry(nullptr); }
  bool boolean(bool) { return entry(nullptr); }
  bool number_integer(std::int64_t value) { return entry(&value); }
  bool number_unsigned(std::uint64_t value) {
    const auto clamped =
        static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
    return entry(&clamped);
  }
  bool number_float(double, const std::string&) { return entry(nullptr); }
  bool string(std::string&) { return entry(nullptr); }
  bool binary(nlohmann::json::binary_t&) { return entry(nullptr); }
  bool start_object(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(true); }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    if (depth_ == 1) outputsNext_ = name == "outputs";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  SaveRequest result;

 private:
  // A preset body nests two deep: the object, and the list of outputs in it.
  static constexpr std::size_t kMaxDepth = 2;

  bool open(bool array) {
    if (depth_ == 0) {
      result.valid = !array;
      ++depth_;
      return !array;  // not an object: not a request of this route, whatever follows
    }
    if (depth_ >= kMaxDepth) {
      result.tooDeep = true;
      return false;
    }
    if (depth_ == 1) {
      memberIsOutputs_ = outputsNext_;
      if (memberIsOutputs_) startOutputs(array);
    }
    entriesHere_ = 0;
    inArray_ = array;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ == 1 && memberIsOutputs_ && inArray_ && entriesHere_ == 0 && !result.error)
      result.error = kInvalidPresetOutputsError;
    if (depth_ <= 1) memberIsOutputs_ = false;
    return true;
  }
  void startOutputs(bool array) {
    // The last "outputs" member counts, as when the body is read whole.
    result.outputs.clear();
    result.error = array ? nullptr : kInvalidPresetOutputsError;
  }
  // A value: an entry of an array two deep, or a member of the object.
  bool entry(const std::int64_t* integer) {
    if (depth_ == 1) {
      if (outputsNext_) {
        startOutputs(false);
        outputsNext_ = false;
      }
      return true;
    }
    if (depth_ != kMaxDepth) return true;  // the body itself is a scalar: not an object
    if (inArray_ && ++entriesHere_ > maxEntries_) {
      result.tooMany = true;
      return false;
    }
    if (!memberIsOutputs_ || !inArray_ || result.error) return true;
    if (!integer) {
      result.error = kInvalidPresetOutputsError;
    } else if (*integer < 0 || *integer >= numberOfOutputs_) {
      result.error = "Output index out of bounds";
    } else {
      result.outputs.push_back(static_cast<std::int32_t>(*integer));
    }
    return true;
  }

  const std::int32_t numberOfOutputs_;
  const std::size_t maxEntries_;
  std::size_t depth_ = 0;
  std::size_t entriesHere_ = 0;
  bool inArray_ = false;
  bool outputsNext_ = false;      // the key just read at the top level is "outputs"
  bool memberIsOutputs_ = false;  // inside the value of "outputs"
};

SaveRequest parseSaveBody(std::string_view body, std::int32_t numberOfOutputs, std::size_t maxEntries) {
  SaveBodyScanner scanner(numberOfOutputs, maxEntries);
  bool complete = false;
  try {
    complete = nlohmann::json::sax_parse(body.begin(), body.end(), &scanner);
  } catch (const std::exception&) {
    complete = false;
  }
  auto request = std::move(scanner.result);
  if (!complete && !request.tooDeep && !request.tooMany) request.valid = false;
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
  const auto outputs = std::clamp<std::int32_t>(router_->numberOfOutputs(), 0, kMaxPorts);
  // A router without outputs yet still has each listed output refused by its index.
  const auto maxRoutes = std::clamp<std::size_t>(static_cast<std::size_t>(outputs), 1, kMaxPresetRoutes);
  // Far more than the longest list written out loosely; the scan's own buffers (a string
  // token is held whole) stay within it.
  if (request.body.size() > kMaxPresetBodyBytes) return refusal(413, kPresetBodyTooLargeError);
  const auto save = parseSaveBody(request.body, outputs, maxRoutes);
  if (save.tooDeep) return refusal(400, kPresetBodyTooDeepError);
  if (save.tooMany)
    return refusal(413, format("A preset holds at most %lu outputs", static_cast<unsigned long>(maxRoutes)));
  // Like a switch: a body that is not a JSON object is not a request of this route.
  if (!save.valid) return std::nullopt;
  PresetStore* store = router_->presets();
  if (!store) return error(kNoPresetsError);
  if (!isValidPresetName(name)) return refusal(400, kInvalidPresetNameError);
  if (save.error) return error(save.error);
  auto preset = capturePreset(*router_, save.outputs);
  if (preset.empty()) return error(kNothingToSaveError);
  switch (store->store(name, preset)) {
    case PresetStore::SaveResult::saved:
      break;
    case PresetStore::SaveResult::invalid:
      return refusal(400, kInvalidPresetNameError);
    case PresetStore::SaveResult::full:
      return refusal(413, kTooManyPresetsError);
    case PresetStore::SaveResult::notWritten:
      return error(kPresetNotWrittenError);
  }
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
