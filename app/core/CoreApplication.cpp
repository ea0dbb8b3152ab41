#include "app/core/CoreApplication.hpp"

#include "app/platform/ConsoleLog.hpp"
#include "plugin-kit/KitHost.hpp"

namespace zirido {

CoreApplication::CoreApplication(RunLoop& loop, const std::filesystem::path& settingsFile, MainWindowView& view,
                                 AlertPresenter& alerts, NotificationCenter& center)
    : loop_(loop),
      settings_(settingsFile, center),
      delegate_(settings_, center),
      controller_(loop, settings_, delegate_, registry_, view, alerts, center) {
  // The application's own copy of the kit (serial port list) logs like the plug-ins do.
  kit::setHost(&controller_.pluginLoader().hostServices());
  delegate_.setAlertPresenter(&alerts);
  delegate_.setRunLoop(&loop);
}

CoreApplication::~CoreApplication() {
  terminate();
  // The web server asks the delegate, which asks the controller: end the requests before the
  // controller goes.
  if (!loop_.runSync([this] { delegate_.stopWebServer(); })) delegate_.stopWebServer();
  delegate_.setController(nullptr);
  kit::setHost(nullptr);
}

void CoreApplication::start() {
  loop_.post([this] {
    delegate_.awakeFromNib();
    controller_.awakeFromNib();
    delegate_.applicationDidFinishLaunching();
  });
}

void CoreApplication::terminate() {
  if (terminated_) return;
  terminated_ = true;
  if (!loop_.runSync([this] { delegate_.applicationWillTerminate(); })) {
    // The loop is gone: nothing else runs on it any more, so do it here.
    delegate_.applicationWillTerminate();
  }
}

void ConsoleMainWindowView::setStatus(const std::string& text, const std::string&) {
  if (text == lastStatus_) return;
  lastStatus_ = text;
  ConsoleLog::log("Router status: %@", text);
}

int ConsoleAlertPresenter::runModal(const Alert& alert) {
  // Nobody can answer here: take the last button, the one that changes nothing ("OK",
  // "Cancel"); callers that must go on do so by themselves (see canAsk()).
  const std::size_t answer = alert.buttons.empty() ? 0 : alert.buttons.size() - 1;
  ConsoleLog::log("%@: %@%@", alert.title, alert.text,
                  alert.buttons.size() > 1 ? " [" + alert.buttons[answer] + "]" : std::string());
  return static_cast<int>(answer);
}

}  // namespace zirido
