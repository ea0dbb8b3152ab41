#pragma once
// `tessaray-ziridod --collect-support DIR [--date YYYY-MM-DD] [--include-protected-logs]`:
// builds and zips the support folder in DIR without a window, so that a rack machine can be
// diagnosed too, and prints the zip's path.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/platform/Clock.hpp"

namespace zirido {

struct CollectSupportOptions {
  std::filesystem::path folder;               // where the support folder and zip go
  std::optional<WallClock::time_point> date;  // the day of the problem; now when absent
  bool includeProtectedLogs = false;          // read the system logs through pkexec
};

// Noon (local time) of "YYYY-MM-DD"; nothing when the text is not a valid day.
std::optional<WallClock::time_point> parseProblemDay(std::string_view text);

// The command line's support options; the other options are left to the shared parser.
// Returns an exit code (2, explained on stderr) when one of them is wrong.
std::optional<int> parseCollectSupportOptions(int argc, char** argv, std::optional<CollectSupportOptions>& options);
// How many arguments the shared parser should skip for one of ours: 0, 1 or 2.
int collectSupportOptionArity(std::string_view argument);

// Runs the collection; prints the zip's path on stdout. 0 on success, 1 when no zip was made.
int collectSupport(const CollectSupportOptions& options, const std::filesystem::path& settingsFile);

}  // namespace zirido
