#pragma once
// The command line that both programs share: --settings FILE, --dbus BUS, --version, --help.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/scripting/ScriptingBus.hpp"

namespace zirido {

struct ProgramOptions {
  std::filesystem::path settings;
  ScriptingBus dbus = ScriptingBus::session;  // where scripts reach the outputs
};

// How many arguments an option of someone else's takes (Qt's, for the desktop program):
// 0 when it is not one, 1 for a flag, 2 for an option with a value.
using ForeignOptions = std::function<int(std::string_view argument)>;

// Fills `options`; returns an exit code when the program should end at once (0 after
// --help or --version, 2 after a mistake or a settings path that cannot be used, which is
// explained on stderr).
std::optional<int> parseProgramOptions(int argc, char** argv, const char* programName, const char* usage,
                                       ProgramOptions& options, const ForeignOptions& foreign = {});

// What is wrong with a settings path we could neither read nor ever save; nothing when fine.
std::optional<std::string> settingsPathProblem(const std::filesystem::path& file);

}  // namespace zirido
