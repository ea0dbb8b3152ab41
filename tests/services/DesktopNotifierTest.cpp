// The desktop notification on a private D-Bus session bus, against a small notification
// service that records each call and sends the clicks a user would make.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QVariantMap>
#include <functional>

#include "app/gui/DesktopNotifier.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "tests/support/ChildProcess.hpp"

namespace zirido {
namespace {

// The bus name the fake service takes and the object path its signals are sent from.
const QString kName = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

// The parts of org.freedesktop.Notifications that the program uses.
class FakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  // The arguments of one Notify call, as received, for later checks.
  struct Call {
    QString appName, icon, summary, body;
    uint replacesId = 0;
    QStringList actions;
    QVariantMap hints;
    int timeout = 0;
  };
  std::vector<Call> calls;
  std::vector<uint> closed;

 public Q_SLOTS:
  uint Notify(const QString& appName, uint replacesId, const QString& icon, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout) {
    calls.push_back({appName, icon, summary, body, replacesId, actions, hints, timeout});
    // Ids start at 41 and rise by one per call, so tests compute the latest one as calls.size() +
    // 40.
    return static_cast<uint>(calls.size()) + 40;
  }
  void CloseNotification(uint id) { closed.push_back(id); }
  QStringList GetCapabilities() { return {QStringLiteral("actions"), QStringLiteral("body")}; }
};

// Spins the Qt event loop until done holds or 10 s pass. D-Bus replies and signals are only
// delivered while events are processed.
bool waitFor(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > 10000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

class DesktopNotification : public ::testing::Test {
 protected:
  // dbus-daemon prints its address on its first output line. The fake service and the program get
  // separate connections, so every call crosses the bus.
  void SetUp() override {
    ASSERT_TRUE(daemon_.waitForOut("\n"));
    const std::string out = daemon_.out();
    address_ = QString::fromStdString(out.substr(0, out.find('\n')));
    service_ = QDBusConnection::connectToBus(address_, QStringLiteral("fake-service"));
    ASSERT_TRUE(service_.isConnected());
    client_ = QDBusConnection::connectToBus(address_, QStringLiteral("program"));
    ASSERT_TRUE(client_.isConnected());
  }
  // Disconnecting by name lets the next test's connectToBus with the same names make fresh
  // connections.
  void TearDown() override {
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-service"));
    QDBusConnection::disconnectFromBus(QStringLiteral("program"));
  }
  // Only tests that call this have a notification service; the console-line test relies on having
  // none.
  void startService() {
    ASSERT_TRUE(service_.registerObject(kPath, &fake_, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(service_.registerService(kName));
  }
  // Emits ActionInvoked as the service would for a user's click.
  void click(uint id, const QString& action) {
    service_.send(QDBusMessage::createSignal(kPath, kName, QStringLiteral("ActionInvoked")) << id << action);
  }

  test::TempDir dir_;
  // Each test gets its own private session bus daemon.
  test::ChildProcess daemon_{"/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address=1"}, dir_.path()};
  QString address_;
  QDBusConnection service_{QString()};
  QDBusConnection client_{QString()};
  FakeNotifications fake_;
  VersionNotification notification_{"Version 3.1.2 is now available!", "Check our website for more information."};
};

TEST_F(DesktopNotification, PostsTitleTextAndTheUpgradeAndCloseButtons) {
  startService();
  gui::DesktopNotifier notifier(client_);
  notifier.post(notification_, [] {});
  ASSERT_TRUE(waitFor([&] { return notifier.open() == 1; }));
  ASSERT_EQ(1u, fake_.calls.size());
  const auto& call = fake_.calls[0];
  EXPECT_EQ(QStringLiteral("Tessaray Zirido"), call.appName);
  EXPECT_EQ(0u, call.replacesId);
  EXPECT_EQ(QStringLiteral("Version 3.1.2 is now available!"), call.summary);
  EXPECT_EQ(QStringLiteral("Check our website for more information."), call.body);
  // Actions alternate key and label. The timeout of -1 is checked with them.
  EXPECT_EQ((QStringList{"default", "Upgrade", "upgrade", "Upgrade", "close", "Close"}), call.actions);
  EXPECT_TRUE(call.hints.value(QStringLiteral("suppress-sound")).toBool());
  EXPECT_EQ(-1, call.timeout);
}

TEST_F(DesktopNotification, UpgradeAndAClickOpenCloseDismisses) {
  struct Case {
    const char* action;
    int activations;
    std::size_t closeCalls;
  };
  // "upgrade" and "default" each activate once without a close call. "close" activates nothing and
  // asks the service to close the notification once.
  const Case cases[] = {{"upgrade", 1, 0}, {"default", 1, 0}, {"close", 0, 1}};
  startService();
  gui::DesktopNotifier notifier(client_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    fake_.closed.clear();
    int activations = 0;
    notifier.post(notification_, [&] { ++activations; });
    ASSERT_TRUE(waitFor([&] { return notifier.open() == 1; }));
    const uint id = static_cast<uint>(fake_.calls.size()) + 40;
    // A click on an id the program never posted must be ignored.
    click(id + 1000, QStringLiteral("upgrade"));  // someone else's notification
    click(id, QString::fromLatin1(c.action));
    ASSERT_TRUE(waitFor([&] { return notifier.open() == 0 && fake_.closed.size() == c.closeCalls; }));
    click(id, QStringLiteral("upgrade"));  // a second click on a notification already handled
    // A round trip after that click: the next notification's reply comes after it.
    notifier.post(notification_, [] {});
    ASSERT_TRUE(waitFor([&] { return notifier.open() == 1; }));
    EXPECT_EQ(c.activations, activations);
    if (c.closeCalls != 0) {
      EXPECT_EQ(id, fake_.closed.front());
    }
    // The service closes the latest notification itself, so the next case starts with none open.
    service_.send(QDBusMessage::createSignal(kPath, kName, QStringLiteral("NotificationClosed"))
                  << static_cast<uint>(fake_.calls.size()) + 40 << 2u);
    ASSERT_TRUE(waitFor([&] { return notifier.open() == 0; }));
  }
}

TEST_F(DesktopNotification, ANotificationClosedByTheServiceForgetsItsAction) {
  startService();
  gui::DesktopNotifier notifier(client_);
  int activations = 0;
  notifier.post(notification_, [&] { ++activations; });
  ASSERT_TRUE(waitFor([&] { return notifier.open() == 1; }));
  // 41 is the id of the first and only notification.
  service_.send(QDBusMessage::createSignal(kPath, kName, QStringLiteral("NotificationClosed")) << 41u << 2u);
  ASSERT_TRUE(waitFor([&] { return notifier.open() == 0; }));
  click(41, QStringLiteral("upgrade"));
  notifier.post(notification_, [] {});  // a round trip after the click
  ASSERT_TRUE(waitFor([&] { return notifier.open() == 1; }));
  EXPECT_EQ(0, activations);
}

// Without startService the Notify call fails, and the summary and body are joined by a space into
// one console line.
TEST_F(DesktopNotification, WithoutANotificationServiceTheTextIsAConsoleLine) {
  ConsoleLog::Capture console;
  gui::DesktopNotifier notifier(client_);
  notifier.post(notification_, [] {});
  ASSERT_TRUE(waitFor([&] { return !console.lines().empty(); }));
  EXPECT_EQ(std::vector<std::string>{"Version 3.1.2 is now available! Check our website for more information."},
            console.lines());
  EXPECT_EQ(0u, notifier.open());
}

}  // namespace
}  // namespace zirido

// A QCoreApplication must exist before any test runs, for event processing and the D-Bus
// connections.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

#include "DesktopNotifierTest.moc"
