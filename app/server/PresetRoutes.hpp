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
// An unknown preset is not found (404); other errors are {"success": false, "error"} with 200,
// except those past a bound, which carry their status: a body over 256 KiB (413), one nested
// deeper than the above (400, refused as soon as it is seen), a list longer than the router
// has outputs or than 1024 (413, as soon as the entry past it is seen), a name that is not 1
// to 128 bytes of printable UTF-8 (400), a new preset when there are 500 (413).

#include <cstddef>

namespace zirido {

inline constexpr const char* kInvalidPresetNameError = "Invalid preset name";
inline constexpr const char* kInvalidPresetOutputsError = "\"outputs\" must be an array of output indexes";
inline constexpr const char* kNothingToSaveError = "No output has a known routing to save";
inline constexpr const char* kPresetNotWrittenError = "The preset could not be written to the settings file";
inline constexpr const char* kNoPresetsError = "Presets are not available";
inline constexpr const char* kPresetBodyTooDeepError = "A preset body is {} or {\"outputs\": [o, …]}, nested no deeper";
inline constexpr std::size_t kMaxPresetBodyBytes = 256 * 1024;
inline constexpr const char* kPresetBodyTooLargeError = "A preset body is at most 256 KiB";
inline constexpr const char* kTooManyPresetsError = "There are 500 presets already: delete one first";

}  // namespace zirido
