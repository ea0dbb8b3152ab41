// The settings window's controls for the settings that had none: each writes its key, shows
// what was stored, and the program acts on it (the router connection, take mode, the web
// server's access rules and address, the Videohub and SW-P-08 servers, the SW-P-08 router).

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <variant>

#include "app/Application.hpp"
#include "app/core/CoreSettings.hpp"
#include "app/protocols/swp08/Swp08Protocol.hpp"
#include "tests/gui/GuiTestSupport.hpp"
#include "tests/support/Loopback.hpp"

namespace zirido {
namespace {

using namespace std::chrono_literals;
using gui::StoredSetting;
using nlohmann::json;
using test::GuiHarness;
using test::ScriptedDriver;
using test::waitFor;

// Opens the settings window on the page that holds `control`.
void openOn(gui::DesktopApplication& desktop, QWidget* control) {
  desktop.mainWindow().preferencesAction()->trigger();
  ASSERT_TRUE(waitFor([&] { return desktop.preferenceWindow().isVisible(); }));
  QTabWidget* tabs = desktop.preferenceWindow().tabs();
  for (int i = 0; i < tabs->count(); ++i) {
    if (tabs->widget(i)->isAncestorOf(control)) tabs->setCurrentIndex(i);
  }
  ASSERT_TRUE(waitFor([&] { return control->isVisible(); }));
}

// What a user does: a click on a box, an entry chosen from a list, or text typed over a
// field's and Enter.
void act(QWidget* control, const std::optional<QString>& typed) {
  ASSERT_TRUE(control->isEnabled());
  if (!typed) {
    qobject_cast<QCheckBox*>(control)->click();
    return;
  }
  if (auto* list = qobject_cast<QComboBox*>(control)) {
    const int index = list->findText(*typed);
    ASSERT_GE(index, 0) << typed->toStdString();
    list->setFocus();
    // As choosing it from the open list does: the choice, then its signal.
    list->setCurrentIndex(index);
    emit list->activated(index);
    return;
  }
  auto* edit = qobject_cast<QLineEdit*>(control);
  edit->setFocus();
  edit->selectAll();
  if (typed->isEmpty()) {
    QTest::keyClick(edit, Qt::Key_Backspace);
  } else {
    QTest::keyClicks(edit, *typed);
  }
  QTest::keyClick(edit, Qt::Key_Return);
}

struct ControlCase {
  const char* name;
  json start;  // settings besides the router's
  StoredSetting control;
  std::optional<QString> typed;  // none: a click; for a list, the entry chosen
  const char* key;
  std::optional<json> stored;  // none: the key is gone
  // The field's text (a list's chosen entry) or the box's state afterwards.
  std::variant<QString, bool> shown;
};

QString shownText(QWidget* control) {
  if (auto* list = qobject_cast<QComboBox*>(control)) return list->currentText();
  return qobject_cast<QLineEdit*>(control)->text();
}

void PrintTo(const ControlCase& c, std::ostream* out) { *out << c.name; }

class SettingsControl : public ::testing::TestWithParam<ControlCase> {};

TEST_P(SettingsControl, WritesItsKeyAndShowsWhatWasStored) {
  const auto& c = GetParam();
  json settings{{"Connection Method", 1}, {"TCP Server Name", "Studio A"}};
  settings.update(c.start);
  GuiHarness h(settings);
  h.desktop().start();
  auto& w = h.desktop().preferenceWindow();
  QWidget* control = w.stored(c.control);
  openOn(h.desktop(), control);
  h.settle();
  ASSERT_TRUE(control->isEnabled());

  act(control, c.typed);
  ASSERT_TRUE(waitFor([&] {
    const json stored = h.stored();
    return c.stored ? stored.contains(c.key) && stored[c.key] == *c.stored : !stored.contains(c.key);
  })) << h.stored().dump();
  if (const auto* text = std::get_if<QString>(&c.shown)) {
    EXPECT_TRUE(waitFor([&] { return shownText(control) == *text; })) << shownText(control).toStdString();
  } else {
    EXPECT_TRUE(waitFor([&] { return qobject_cast<QCheckBox*>(control)->isChecked() == std::get<bool>(c.shown); }));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Controls, SettingsControl,
    ::testing::Values(
        ControlCase{"ReconnectTurnedOff", json::object(), StoredSetting::ReconnectAutomatically, std::nullopt,
                    "Reconnect Automatically", false, false},
        ControlCase{"ReconnectTurnedOn", {{"Reconnect Automatically", false}}, StoredSetting::ReconnectAutomatically,
                    std::nullopt, "Reconnect Automatically", true, true},
        ControlCase{"TakeModeOn", json::object(), StoredSetting::TakeMode, std::nullopt, "Take Mode", true, true},
        ControlCase{"TakeModeOff", {{"Take Mode", true}}, StoredSetting::TakeMode, std::nullopt, "Take Mode", false,
                    false},
        ControlCase{"BindAddress", json::object(), StoredSetting::HTTPBindAddress, QString(" 127.0.0.1 "),
                    "HTTP Bind Address", "127.0.0.1", QString("127.0.0.1")},
        ControlCase{"BindAddressCleared", {{"HTTP Bind Address", "127.0.0.1"}}, StoredSetting::HTTPBindAddress,
                    QString(), "HTTP Bind Address", std::nullopt, QString()},
        ControlCase{"BindAddressWithASpaceRefused", {{"HTTP Bind Address", "127.0.0.1"}},
                    StoredSetting::HTTPBindAddress, QString("10.0.0.1 10.0.0.2"), "HTTP Bind Address", "127.0.0.1",
                    QString("127.0.0.1")},
        ControlCase{"Origins", json::object(), StoredSetting::HTTPAllowedOrigins,
                    QString("https://a.example/, http://b.example:8080  https://c.example"), "HTTP Allowed Origins",
                    json{"https://a.example", "http://b.example:8080", "https://c.example"},
                    QString("https://a.example, http://b.example:8080, https://c.example")},
        ControlCase{"OriginsCleared", {{"HTTP Allowed Origins", {"https://a.example"}}},
                    StoredSetting::HTTPAllowedOrigins, QString(), "HTTP Allowed Origins", std::nullopt, QString()},
        ControlCase{"TokenTyped", json::object(), StoredSetting::HTTPAPIToken, QString(" s3cret-token "),
                    "HTTP API Token", "s3cret-token", QString("s3cret-token")},
        ControlCase{"TokenCleared", {{"HTTP API Token", "old"}}, StoredSetting::HTTPAPIToken, QString(),
                    "HTTP API Token", std::nullopt, QString()},
        ControlCase{"VideohubServerOnAtTheUsualPort", json::object(), StoredSetting::VideohubServerOn, std::nullopt,
                    "Videohub Server Port", 9990, true},
        ControlCase{"VideohubServerOff", {{"Videohub Server Port", 9991}}, StoredSetting::VideohubServerOn,
                    std::nullopt, "Videohub Server Port", 0, false},
        ControlCase{"VideohubServerPort", {{"Videohub Server Port", 9991}}, StoredSetting::VideohubServerPort,
                    QString("9995"), "Videohub Server Port", 9995, QString("9995")},
        ControlCase{"VideohubServerPortRefused", {{"Videohub Server Port", 9991}}, StoredSetting::VideohubServerPort,
                    QString("70000"), "Videohub Server Port", 9991, QString("9991")},
        ControlCase{"VideohubServerAddress", {{"Videohub Server Port", 9991}}, StoredSetting::VideohubServerAddress,
                    QString("0.0.0.0"), "Videohub Server Address", "0.0.0.0", QString("0.0.0.0")},
        ControlCase{"VideohubServerAllowsChanges", {{"Videohub Server Port", 9991}},
                    StoredSetting::VideohubServerAllowsChanges, std::nullopt, "Videohub Server Allows Changes", true,
                    true},
        // The SW-P-08 router's settings, while it is the connection method.
        ControlCase{"Swp08RouterOnTheNetwork", {{"Connection Method", 5}}, StoredSetting::Swp08RouterAddress,
                    QString(" 10.0.0.9:2008 "), "SW-P-08 Router Address", "10.0.0.9:2008", QString("10.0.0.9:2008")},
        ControlCase{"Swp08RouterOnASerialPort", {{"Connection Method", 5}, {"SW-P-08 Router Address", "10.0.0.9"}},
                    StoredSetting::Swp08RouterAddress, QString("/dev/ttyUSB0"), "SW-P-08 Router Address",
                    "/dev/ttyUSB0", QString("/dev/ttyUSB0")},
        ControlCase{"Swp08RouterAddressCleared", {{"Connection Method", 5}, {"SW-P-08 Router Address", "10.0.0.9"}},
                    StoredSetting::Swp08RouterAddress, QString(), "SW-P-08 Router Address", std::nullopt, QString()},
        ControlCase{"Swp08Matrix", {{"Connection Method", 5}}, StoredSetting::Swp08Matrix, QString("3"),
                    "SW-P-08 Matrix", 3, QString("3")},
        ControlCase{"Swp08MatrixBeyondTheWireRefused", {{"Connection Method", 5}, {"SW-P-08 Matrix", 2}},
                    StoredSetting::Swp08Matrix, QString("256"), "SW-P-08 Matrix", 2, QString("2")},
        ControlCase{"Swp08Level", {{"Connection Method", 5}}, StoredSetting::Swp08Level, QString("20"),
                    "SW-P-08 Level", 20, QString("20")},
        ControlCase{"Swp08LevelCleared", {{"Connection Method", 5}, {"SW-P-08 Level", 4}}, StoredSetting::Swp08Level,
                    QString(), "SW-P-08 Level", std::nullopt, QString()},
        ControlCase{"Swp08Inputs", {{"Connection Method", 5}}, StoredSetting::Swp08Inputs, QString("64"),
                    "SW-P-08 Inputs", 64, QString("64")},
        ControlCase{"Swp08InputsNotANumberRefused", {{"Connection Method", 5}, {"SW-P-08 Inputs", 32}},
                    StoredSetting::Swp08Inputs, QString("lots"), "SW-P-08 Inputs", 32, QString("32")},
        ControlCase{"Swp08Outputs", {{"Connection Method", 5}}, StoredSetting::Swp08Outputs, QString("1024"),
                    "SW-P-08 Outputs", 1024, QString("1024")},
        ControlCase{"Swp08OutputsNoneRefused", {{"Connection Method", 5}, {"SW-P-08 Outputs", 8}},
                    StoredSetting::Swp08Outputs, QString("0"), "SW-P-08 Outputs", 8, QString("8")},
        ControlCase{"Swp08NameLength", {{"Connection Method", 5}}, StoredSetting::Swp08NameLength,
                    QString("8 characters"), "SW-P-08 Name Length", 8, QString("8 characters")},
        ControlCase{"Swp08NamesNotAskedFor", {{"Connection Method", 5}, {"SW-P-08 Name Length", 16}},
                    StoredSetting::Swp08NameLength, QString("Not asked for"), "SW-P-08 Name Length", 0,
                    QString("Not asked for")},
        ControlCase{"Swp08BaudRate", {{"Connection Method", 5}}, StoredSetting::Swp08BaudRate, QString("9600"),
                    "SW-P-08 Baud Rate", 9600, QString("9600")},
        ControlCase{"Swp08BaudRateNoPortTakesRefused", {{"Connection Method", 5}, {"SW-P-08 Baud Rate", 19200}},
                    StoredSetting::Swp08BaudRate, QString("12345"), "SW-P-08 Baud Rate", 19200, QString("19200")},
        ControlCase{"Swp08BaudRateCleared", {{"Connection Method", 5}, {"SW-P-08 Baud Rate", 9600}},
                    StoredSetting::Swp08BaudRate, QString(), "SW-P-08 Baud Rate", std::nullopt, QString()},
        ControlCase{"Swp08Parity", {{"Connection Method", 5}}, StoredSetting::Swp08Parity, QString("Even"),
                    "SW-P-08 Parity", "even", QString("Even")},
        ControlCase{"Swp08ParityNone", {{"Connection Method", 5}, {"SW-P-08 Parity", "odd"}},
                    StoredSetting::Swp08Parity, QString("None"), "SW-P-08 Parity", "none", QString("None")},
        // The SW-P-08 server, as the Videohub server.
        ControlCase{"Swp08ServerOnAtTheUsualPort", json::object(), StoredSetting::Swp08ServerOn, std::nullopt,
                    "SW-P-08 Server Port", 2008, true},
        ControlCase{"Swp08ServerOff", {{"SW-P-08 Server Port", 2009}}, StoredSetting::Swp08ServerOn, std::nullopt,
                    "SW-P-08 Server Port", 0, false},
        ControlCase{"Swp08ServerPort", {{"SW-P-08 Server Port", 2009}}, StoredSetting::Swp08ServerPort,
                    QString("2010"), "SW-P-08 Server Port", 2010, QString("2010")},
        ControlCase{"Swp08ServerPortRefused", {{"SW-P-08 Server Port", 2009}}, StoredSetting::Swp08ServerPort,
                    QString("70000"), "SW-P-08 Server Port", 2009, QString("2009")},
        ControlCase{"Swp08ServerAddress", {{"SW-P-08 Server Port", 2009}}, StoredSetting::Swp08ServerAddress,
                    QString("0.0.0.0"), "SW-P-08 Server Address", "0.0.0.0", QString("0.0.0.0")},
        ControlCase{"Swp08ServerAllowsChanges", {{"SW-P-08 Server Port", 2009}},
                    StoredSetting::Swp08ServerAllowsChanges, std::nullopt, "SW-P-08 Server Allows Changes", true,
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsControls, TheVideohubServersFieldsFollowItsSwitch) {
  GuiHarness h(json{{"Videohub Server Port", 0}});
  h.desktop().start();
  auto& w = h.desktop().preferenceWindow();
  auto* on = qobject_cast<QCheckBox*>(w.stored(StoredSetting::VideohubServerOn));
  openOn(h.desktop(), on);
  h.settle();
  const std::vector<QWidget*> own{w.stored(StoredSetting::VideohubServerAddress),
                                  w.stored(StoredSetting::VideohubServerPort),
                                  w.stored(StoredSetting::VideohubServerAllowsChanges)};
  EXPECT_FALSE(on->isChecked());
  for (QWidget* control : own) EXPECT_FALSE(control->isEnabled());
  on->click();
  for (QWidget* control : own) EXPECT_TRUE(control->isEnabled());
  ASSERT_TRUE(waitFor([&] { return h.stored()["Videohub Server Port"] == 9990; }));
  // Shown as the file has it after a change made elsewhere.
  h.sync([&] { h.desktop().core().settings().set(keys::kVideohubServerPort, 0); });
  ASSERT_TRUE(waitFor([&] { return !on->isChecked(); }));
  for (QWidget* control : own) EXPECT_FALSE(control->isEnabled());
}

// The SW-P-08 router's controls are usable while it is the connection method, and a change
// makes the router anew from the new settings; another method's router is left alone.
TEST(SettingsControls, TheSwp08RoutersControlsFollowItsMethodAndReopenIt) {
  struct Case {
    int method;
    bool enabled;
  };
  for (const Case c : {Case{5, true}, Case{1, false}}) {
    SCOPED_TRACE(c.method);
    GuiHarness h(json{{"Connection Method", c.method}, {"TCP Server Name", "Studio A"}});
    h.desktop().start();
    auto& w = h.desktop().preferenceWindow();
    QWidget* matrix = w.stored(StoredSetting::Swp08Matrix);
    openOn(h.desktop(), matrix);
    h.settle();
    EXPECT_EQ(c.enabled, w.methodButton(MethodButton::Swp08)->isChecked());
    ASSERT_EQ(c.enabled, matrix->isEnabled());
    ASSERT_EQ(c.enabled, w.control(PreferenceControl::Swp08RouterSettings)->isEnabled());
    const auto made = [&] {
      std::size_t count = 0;
      h.sync([&] { count = h.created.size(); });
      return count;
    };
    const std::size_t before = made();
    ASSERT_GE(before, 1u);
    if (!c.enabled) {
      // Written from the file, the window's controls show it; changing it leaves this router be.
      h.sync([&] { h.desktop().core().settings().set(keys::kSwp08Matrix, 7); });
      ASSERT_TRUE(waitFor([&] { return qobject_cast<QLineEdit*>(matrix)->text() == "7"; }));
      h.settle();
      EXPECT_EQ(before, made());
      continue;
    }
    act(matrix, QString("6"));
    ASSERT_TRUE(waitFor([&] { return made() > before; })) << "made anew with matrix 6";
    EXPECT_EQ(6, h.stored()["SW-P-08 Matrix"]);
  }
  // Choosing the method with its button.
  GuiHarness h(json{{"Connection Method", 1}, {"TCP Server Name", "Studio A"}});
  h.desktop().start();
  auto& w = h.desktop().preferenceWindow();
  openOn(h.desktop(), w.methodButton(MethodButton::Swp08));
  h.settle();
  w.methodButton(MethodButton::Swp08)->click();
  ASSERT_TRUE(waitFor([&] { return h.stored()["Connection Method"] == 5; }));
  EXPECT_TRUE(waitFor([&] { return w.control(PreferenceControl::Swp08RouterSettings)->isEnabled(); }));
  EXPECT_TRUE(waitFor([&] { return !w.control(PreferenceControl::TcpServerList)->isEnabled(); }));
}

TEST(SettingsControls, TakeModeIsTheMainWindowsTakeMode) {
  GuiHarness h(json{{"Connection Method", 1}, {"TCP Server Name", "Studio A"}});
  h.prepare = [](ScriptedDriver& d) {
    d.setSize(4, 4);
    d.setRouterConnected(true);
  };
  h.desktop().start();
  auto& window = h.desktop().mainWindow();
  auto* box = qobject_cast<QCheckBox*>(h.desktop().preferenceWindow().stored(StoredSetting::TakeMode));
  openOn(h.desktop(), box);
  ASSERT_TRUE(waitFor([&] { return window.model()->rowCount() == 4; }));

  box->click();
  ASSERT_TRUE(waitFor([&] { return window.takeModeAction()->isChecked(); }));
  EXPECT_FALSE(window.takeButton()->isHidden());
  // And the other way: the Edit menu's command ticks the box.
  window.takeModeAction()->trigger();
  ASSERT_TRUE(waitFor([&] { return !box->isChecked(); }));
  EXPECT_FALSE(h.stored()["Take Mode"].get<bool>());
}

TEST(SettingsControls, TurningReconnectionOnReopensALostRouter) {
  GuiHarness h(json{{"Connection Method", 1}, {"TCP Server Name", "Studio A"}, {"Reconnect Automatically", false}});
  h.prepare = [](ScriptedDriver& d) {
    d.setSize(4, 4);
    d.setRouterConnected(true);
  };
  h.desktop().start();
  ASSERT_TRUE(waitFor([&] { return h.model().rowCount() == 4; }));
  h.sync([&] { h.controller().setReconnectBackoff(10ms, 50ms); });
  std::shared_ptr<ScriptedDriver> driver;
  h.sync([&] { driver = h.driver(); });
  ASSERT_NE(nullptr, driver);
  const auto opened = [&] {
    std::size_t count = 0;
    h.sync([&] { count = driver->opened.size(); });
    return count;
  };
  const std::size_t before = opened();
  h.sync([&] { driver->loseLink(); });
  ASSERT_TRUE(waitFor([&] { return h.desktop().mainWindow().statusText()->text() == "Disconnected"; }));

  auto* box = qobject_cast<QCheckBox*>(h.desktop().preferenceWindow().stored(StoredSetting::ReconnectAutomatically));
  openOn(h.desktop(), box);
  h.settle();
  EXPECT_FALSE(box->isChecked());
  EXPECT_EQ(before, opened()) << "off: the lost router stays closed";
  box->click();
  ASSERT_TRUE(waitFor([&] { return opened() > before; }));
}

TEST(SettingsControls, GenerateMakesAFreshRandomTokenThatIsNeverLogged) {
  GuiHarness h(json::object());
  h.desktop().start();
  auto& w = h.desktop().preferenceWindow();
  auto* token = qobject_cast<QLineEdit*>(w.stored(StoredSetting::HTTPAPIToken));
  openOn(h.desktop(), token);
  h.settle();
  EXPECT_EQ(QLineEdit::Password, token->echoMode());

  std::vector<std::string> made;
  for (int round = 0; round < 2; ++round) {
    w.generateTokenButton()->click();
    ASSERT_TRUE(waitFor([&] {
      const json stored = h.stored();
      return stored.contains("HTTP API Token") && stored["HTTP API Token"].is_string() &&
             (made.empty() || stored["HTTP API Token"] != made.back());
    }));
    const std::string value = h.stored()["HTTP API Token"];
    EXPECT_EQ(43u, value.size()) << "32 bytes, base64url";
    EXPECT_EQ(std::string::npos, value.find_first_not_of(
                                     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"));
    EXPECT_EQ(QString::fromStdString(value), token->text());
    made.push_back(value);
  }
  EXPECT_NE(made[0], made[1]);
  EXPECT_EQ(QLineEdit::Password, token->echoMode());
  w.showTokenButton()->click();
  EXPECT_EQ(QLineEdit::Normal, token->echoMode());
  w.showTokenButton()->click();
  EXPECT_EQ(QLineEdit::Password, token->echoMode());

  act(token, QString("typed-secret-77"));
  ASSERT_TRUE(waitFor([&] { return h.stored()["HTTP API Token"] == "typed-secret-77"; }));
  h.settle();
  for (const auto& line : h.log.lines()) {
    for (const auto& secret : {made[0], made[1], std::string("typed-secret-77")})
      EXPECT_EQ(std::string::npos, line.find(secret)) << line;
  }
}

// The whole program, as the desktop program makes it, with its web server on a free
// loopback port.
class WholeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ConsoleLog::setEchoToStderr(false);
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state) savedState_ = state;
    ::setenv("XDG_STATE_HOME", dir_.path().c_str(), 1);
    webPort_ = test::freeLoopbackPort();
    std::ofstream(file()) << json{{"HTTPPortNumber", webPort_}, {"Videohub Server Port", 0}}.dump();
    start();
  }
  void TearDown() override {
    desktop_.reset();
    if (savedState_) {
      ::setenv("XDG_STATE_HOME", savedState_->c_str(), 1);
    } else {
      ::unsetenv("XDG_STATE_HOME");
    }
    ConsoleLog::setEchoToStderr(true);
  }
  std::filesystem::path file() const { return dir_.path() / "settings.json"; }
  void start() {
    desktop_ = std::make_unique<gui::DesktopApplication>(
        [this](RunLoop& loop, MainWindowView& view, AlertPresenter& alerts) {
          auto app = std::make_shared<Application>(loop, file(), view, alerts, ScriptingBus::none);
          return gui::CoreHandle{app, &app->core()};
        });
    desktop_->start();
  }
  void restart() {
    desktop_.reset();
    start();
  }
  gui::DesktopApplication& desktop() { return *desktop_; }
  QWidget* control(StoredSetting setting) { return desktop_->preferenceWindow().stored(setting); }
  json stored() const { return json::parse(test::readFile(file())); }

  int webPort_ = 0;

 private:
  test::TempDir dir_;
  std::optional<std::string> savedState_;
  std::unique_ptr<gui::DesktopApplication> desktop_;
};

// The status of the answer to a switch from the web server; 0 without one.
int switchStatus(int port, const std::string& headers = "") {
  const std::string body = R"({"input": 1})";
  const std::string reply = test::httpExchange(
      port, "PUT /outputs/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n" +
                headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return 0;
  return std::stoi(reply.substr(9, 3));
}

// A TCP connection to `address`:`port`, or -1.
int connectTo(const char* address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address, &to.sin_addr);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool accepts(const char* address, int port) {
  const int fd = connectTo(address, port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Serves the Videohub protocol on 127.0.0.1:`port` now: its dump starts with the preamble.
bool servesVideohub(int port) {
  const int fd = connectTo("127.0.0.1", port);
  if (fd < 0) return false;
  std::string text;
  char buffer[1024];
  pollfd ready{fd, POLLIN, 0};
  while (text.find("PROTOCOL PREAMBLE:") == std::string::npos && ::poll(&ready, 1, 2000) > 0) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text.find("PROTOCOL PREAMBLE:") != std::string::npos;
}

TEST_F(WholeProgram, TheWebServerTakesTheTokenAndOriginsAtOnce) {
  ASSERT_TRUE(waitFor([&] { return switchStatus(webPort_) != 0; }, 10s));
  EXPECT_NE(401, switchStatus(webPort_)) << "no token yet";
  QWidget* token = control(StoredSetting::HTTPAPIToken);
  openOn(desktop(), token);
  act(token, QString("window-token-1"));
  ASSERT_TRUE(waitFor([&] { return switchStatus(webPort_) == 401; }));
  EXPECT_NE(401, switchStatus(webPort_, "Authorization: Bearer window-token-1\r\n"));
  EXPECT_EQ(401, switchStatus(webPort_, "Authorization: Bearer window-token-2\r\n"));

  const std::string bearer = "Authorization: Bearer window-token-1\r\n";
  EXPECT_NE(403, switchStatus(webPort_, bearer + "Origin: http://elsewhere.example\r\n")) << "any origin yet";
  act(control(StoredSetting::HTTPAllowedOrigins), QString("http://panel.example:8080/"));
  ASSERT_TRUE(waitFor([&] { return switchStatus(webPort_, bearer + "Origin: http://elsewhere.example\r\n") == 403; }));
  const int allowed = switchStatus(webPort_, bearer + "Origin: http://panel.example:8080\r\n");
  EXPECT_NE(0, allowed);
  EXPECT_NE(403, allowed);
}

TEST_F(WholeProgram, TheWebServersAddressIsUsedFromTheNextStart) {
  ASSERT_TRUE(waitFor([&] { return accepts("127.0.0.1", webPort_); }, 10s));
  QWidget* bind = control(StoredSetting::HTTPBindAddress);
  openOn(desktop(), bind);
  act(bind, QString("127.0.0.2"));
  ASSERT_TRUE(waitFor([&] { return stored().value("HTTP Bind Address", "") == "127.0.0.2"; }));
  EXPECT_TRUE(accepts("127.0.0.1", webPort_)) << "as the window says: not before the next start";

  restart();
  ASSERT_TRUE(waitFor([&] { return accepts("127.0.0.2", webPort_); }, 10s));
  EXPECT_FALSE(accepts("127.0.0.1", webPort_));
}

TEST_F(WholeProgram, TheVideohubServerFollowsItsSwitchAndPort) {
  const int first = test::freeLoopbackPort();
  // As a hand-edited file has it.
  desktop().loop().runSync([&] { desktop().core().settings().set(keys::kVideohubServerPort, first); });
  ASSERT_TRUE(waitFor([&] { return servesVideohub(first); }, 10s));
  auto* on = qobject_cast<QCheckBox*>(control(StoredSetting::VideohubServerOn));
  auto* port = qobject_cast<QLineEdit*>(control(StoredSetting::VideohubServerPort));
  openOn(desktop(), on);
  ASSERT_TRUE(waitFor([&] { return on->isChecked() && port->text() == QString::number(first); }));

  on->click();
  ASSERT_TRUE(waitFor([&] { return !accepts("127.0.0.1", first); }, 10s));
  EXPECT_EQ(0, stored()["Videohub Server Port"]);
  EXPECT_EQ(QString::number(first), port->text()) << "kept to turn it on with";
  EXPECT_FALSE(port->isEnabled());

  on->click();
  ASSERT_TRUE(waitFor([&] { return servesVideohub(first); }, 10s));
  EXPECT_EQ(first, stored()["Videohub Server Port"]);

  const int second = test::freeLoopbackPort();
  act(port, QString::number(second));
  ASSERT_TRUE(waitFor([&] { return servesVideohub(second); }, 10s));
  EXPECT_TRUE(waitFor([&] { return !accepts("127.0.0.1", first); }));
}

// Serves SW-P-08 on 127.0.0.1:`port` now: an interrogate is acknowledged.
bool servesSwp08(int port) {
  const int fd = connectTo("127.0.0.1", port);
  if (fd < 0) return false;
  const auto interrogate = swp08::frame(swp08::interrogate(0, 0, 0));
  bool acked = ::send(fd, interrogate.data(), interrogate.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(interrogate.size());
  std::string text;
  char buffer[256];
  pollfd ready{fd, POLLIN, 0};
  while (acked && text.find("\x10\x06") == std::string::npos && ::poll(&ready, 1, 2000) > 0) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return acked && text.find("\x10\x06") != std::string::npos;
}

TEST_F(WholeProgram, TheSwp08ServerFollowsItsSwitchAndPort) {
  const int first = test::freeLoopbackPort();
  desktop().loop().runSync([&] { desktop().core().settings().set(keys::kSwp08ServerPort, first); });
  ASSERT_TRUE(waitFor([&] { return servesSwp08(first); }, 10s));
  auto* on = qobject_cast<QCheckBox*>(control(StoredSetting::Swp08ServerOn));
  auto* port = qobject_cast<QLineEdit*>(control(StoredSetting::Swp08ServerPort));
  openOn(desktop(), on);
  ASSERT_TRUE(waitFor([&] { return on->isChecked() && port->text() == QString::number(first); }));

  on->click();
  ASSERT_TRUE(waitFor([&] { return !accepts("127.0.0.1", first); }, 10s));
  EXPECT_EQ(0, stored()["SW-P-08 Server Port"]);
  EXPECT_FALSE(port->isEnabled());

  on->click();
  ASSERT_TRUE(waitFor([&] { return servesSwp08(first); }, 10s));
  const int second = test::freeLoopbackPort();
  act(port, QString::number(second));
  ASSERT_TRUE(waitFor([&] { return servesSwp08(second); }, 10s));
  EXPECT_TRUE(waitFor([&] { return !accepts("127.0.0.1", first); }));
}

}  // namespace
}  // namespace zirido
