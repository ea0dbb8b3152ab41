#pragma once
// What the support window's page flow and its uploads both use.

#include <string>
#include <utility>

#include "app/core/MainWindowView.hpp"

namespace zirido::support_window {

inline constexpr const char* kAlmostDone = "You're almost done!";

inline Alert okAlert(std::string title, std::string text) {
  return Alert{std::move(title), std::move(text), {"OK"}, false};
}

}  // namespace zirido::support_window
