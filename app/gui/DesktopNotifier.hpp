#pragma once
// Desktop notifications through org.freedesktop.Notifications on the session bus, with the
// "Upgrade" and "Close" buttons. Clicking the notification or "Upgrade" runs its action;
// "Close" dismisses it. Without a notification service the text becomes a console line.

#include <QDBusConnection>
#include <QObject>
#include <functional>
#include <map>

#include "app/services/UserNotifier.hpp"

namespace zirido::gui {

class DesktopNotifier : public QObject, public UserNotifier {
  Q_OBJECT

 public:
  // Create on the Qt thread; replies and clicks are handled there.
  explicit DesktopNotifier(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);

  // From any thread.
  void post(const VersionNotification& notification, std::function<void()> onActivate) override;

  // Notifications shown and not yet clicked or closed.
  std::size_t open() const { return actions_.size(); }

 private Q_SLOTS:
  void actionInvoked(uint id, const QString& actionKey);
  void notificationClosed(uint id, uint reason);

 private:
  void send(const VersionNotification& notification, std::function<void()> onActivate);

  QDBusConnection bus_;
  std::map<uint, std::function<void()>> actions_;
};

}  // namespace zirido::gui
