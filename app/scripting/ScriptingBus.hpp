#pragma once
// Which D-Bus bus the scripting interface is offered on: the session bus (a desktop), the
// system bus (a headless program run as a service) or none.

#include <optional>
#include <string_view>

namespace zirido {

enum class ScriptingBus { session, system, none };

// "session", "system" or "none"; nothing for anything else.
inline std::optional<ScriptingBus> scriptingBusNamed(std::string_view name) {
  if (name == "session") return ScriptingBus::session;
  if (name == "system") return ScriptingBus::system;
  if (name == "none") return ScriptingBus::none;
  return std::nullopt;
}

inline const char* scriptingBusName(ScriptingBus bus) {
  switch (bus) {
    case ScriptingBus::session: return "session";
    case ScriptingBus::system: return "system";
    case ScriptingBus::none: break;
  }
  return "none";
}

}  // namespace zirido
