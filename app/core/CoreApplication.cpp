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
}

CoreApplication::~CoreApplication() {
  terminate();
  kit::setHost(nullptr);
}

void CoreApplication::start() {
  loop_.post([this] {
    delegate_.awakeFromNib();
    controller_.awakeFromNib();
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
  ConsoleLog::log("%@: %@", alert.title, alert.text);
  return 0;
}

}  // namespace zirido
