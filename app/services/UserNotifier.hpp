#pragma once
// Telling the user something outside the window: a desktop notification with an action
// button where there is a desktop, one console line where there is none.

#include <functional>

#include "app/services/VersionCheck.hpp"

namespace zirido {

class UserNotifier {
 public:
  virtual ~UserNotifier() = default;
  // Posts from any thread. `onActivate` runs when the user clicks the notification or its
  // action button; never for the other button.
  virtual void post(const VersionNotification& notification, std::function<void()> onActivate) = 0;
};

// Title and text as one console line; nobody can click it.
class ConsoleUserNotifier final : public UserNotifier {
 public:
  void post(const VersionNotification& notification, std::function<void()> onActivate) override;
};

}  // namespace zirido
