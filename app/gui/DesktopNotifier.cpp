#include "app/gui/DesktopNotifier.hpp"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include "app/platform/ConsoleLog.hpp"

namespace zirido::gui {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// "default" is a click on the notification itself.
const QString kDefaultAction = QStringLiteral("default");
const QString kUpgradeAction = QStringLiteral("upgrade");
const QString kCloseAction = QStringLiteral("close");

}  // namespace

DesktopNotifier::DesktopNotifier(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
  bus_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
               SLOT(actionInvoked(uint, QString)));
  bus_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
               SLOT(notificationClosed(uint, uint)));
}

void DesktopNotifier::post(const VersionNotification& notification, std::function<void()> onActivate) {
  QMetaObject::invokeMethod(
      this, [this, notification, onActivate = std::move(onActivate)] { send(notification, onActivate); },
      Qt::QueuedConnection);
}

void DesktopNotifier::send(const VersionNotification& notification, std::function<void()> onActivate) {
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  const QString upgrade = QString::fromStdString(notification.actionButtonTitle);
  const QStringList actions = {kDefaultAction, upgrade, kUpgradeAction, upgrade,
                               kCloseAction, QString::fromStdString(notification.otherButtonTitle)};
  const QVariantMap hints = {{QStringLiteral("suppress-sound"), true},
                             {QStringLiteral("desktop-entry"), QStringLiteral("tessaray-zirido")}};
  call << QStringLiteral("Tessaray Zirido") << uint{0} << QStringLiteral("tessaray-zirido")
       << QString::fromStdString(notification.title) << QString::fromStdString(notification.informativeText)
       << actions << hints << int{-1};
  // Asynchronous: the window never waits for the notification service.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, notification, onActivate = std::move(onActivate)](QDBusPendingCallWatcher* finished) {
            finished->deleteLater();
            const QDBusPendingReply<uint> reply = *finished;
            if (reply.isError()) {
              ConsoleUserNotifier().post(notification, {});
              return;
            }
            actions_[reply.value()] = onActivate;
          });
}

void DesktopNotifier::actionInvoked(uint id, const QString& actionKey) {
  const auto it = actions_.find(id);
  if (it == actions_.end()) return;
  const auto action = std::move(it->second);
  actions_.erase(it);
  if (actionKey == kDefaultAction || actionKey == kUpgradeAction) {
    if (action) action();
    return;
  }
  // "Close", or anything else: dismiss it, in case the service keeps it on screen.
  bus_.asyncCall(QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"))
                 << id);
}

void DesktopNotifier::notificationClosed(uint id, uint) { actions_.erase(id); }

}  // namespace zirido::gui
