#pragma once
// The REST routes of presets: rows of RestApi's route table whose handlers, members of RestApi,
// are in PresetRoutes.cpp. Answered like the other routes from the router questions alone:
//   GET    presets                  ["name", …]
//   GET    presets/{name}           {"name", "outputs": [{"output", "input"}]}   (both 0-based)
//   PUT    presets/{name}  {} or {"outputs": [o, …]}   saves the current routing of every
//                                   output, or of the listed ones: {"success": true, "name", "outputs"}
//   DELETE presets/{name}           {"success": true}
//   POST   presets/{name}/recall    {"success": true, "switched": [{"output", "input"}],
//                                    "skipped": [{"output", "input", "reason"}], "unchanged": n}
// An unknown preset is not found (404); other errors are {"success": false, "error"} with 200.

namespace zirido {

inline constexpr const char* kInvalidPresetNameError = "Invalid preset name";
inline constexpr const char* kInvalidPresetOutputsError = "\"outputs\" must be an array of output indexes";
inline constexpr const char* kNothingToSaveError = "No output has a known routing to save";
inline constexpr const char* kPresetNotWrittenError = "The preset could not be written to the settings file";
inline constexpr const char* kNoPresetsError = "Presets are not available";

}  // namespace zirido
