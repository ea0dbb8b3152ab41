#pragma once
// The REST routes of presets, answered like the other routes from the router questions alone:
//   GET    presets                  ["name", …]
//   GET    presets/<name>           {"name", "outputs": [{"output", "input"}]}   (both 0-based)
//   PUT    presets/<name>  {} or {"outputs": [o, …]}   saves the current routing of every
//                                   output, or of the listed ones: {"success": true, "name", "outputs"}
//   DELETE presets/<name>           {"success": true}
//   POST   presets/<name>/recall    {"success": true, "switched": [{"output", "input"}],
//                                    "skipped": [{"output", "input", "reason"}], "unchanged": n}
// An unknown preset is not found (404); other errors are {"success": false, "error"} with 200.

#include <optional>
#include <string>
#include <string_view>

#include "app/core/RouterQueries.hpp"

namespace zirido {

struct RestAnswer;

inline constexpr const char* kInvalidPresetNameError = "Invalid preset name";
inline constexpr const char* kInvalidPresetOutputsError = "\"outputs\" must be an array of output indexes";
inline constexpr const char* kNothingToSaveError = "No output has a known routing to save";
inline constexpr const char* kPresetNotWrittenError = "The preset could not be written to the settings file";
inline constexpr const char* kNoPresetsError = "Presets are not available";

// True for the paths these routes answer ("presets" and below, in lower case).
bool isPresetPath(std::string_view lowerPath);
// A recall switches and may wait for the router.
bool presetRouteMayBlock(std::string_view method, std::string_view lowerPath);

// Nothing when the route does not exist or names an unknown preset.
std::optional<RestAnswer> presetRoute(const RouterQueries& router, const std::string& method, const std::string& path,
                                      std::string_view body);

}  // namespace zirido
