#include "app/Application.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "app/core/CoreSettings.hpp"
#include "app/drivers/NetworkDrivers.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/platform/ServiceDiscoveryAvahi.hpp"
#include "app/server/KDXTessarayZiridoWebConnection.hpp"
#include "app/server/KDXWebServer.hpp"
#include "app/services/LogFiles.hpp"
#include "plugin-kit/SerialPort.hpp"

namespace zirido {
namespace {

// The web server announces itself through the program's DNS-SD.
class DiscoveryServicePublisher final : public ServicePublisher {
 public:
  explicit DiscoveryServicePublisher(ServiceDiscovery& discovery) : discovery_(discovery) {}
  std::unique_ptr<ServicePublication> publish(const NetService& service) override {
    auto result = discovery_.publish({service.type, service.domain, service.name, service.port,
                                      service.txtRecord.value_or(TXTRecord{})});
    if (!result) ConsoleLog::log("Cannot publish the web server over DNS-SD: %@", result.error);
    return std::move(result.handle);
  }

 private:
  ServiceDiscovery& discovery_;
};

// Who may use the web server, as the settings say at the moment of each request.
HttpAccessPolicy accessPolicyFromSettings(const SettingsStore& store) {
  HttpAccessPolicy policy;
  std::vector<std::string> origins = store.stringList(keys::kHTTPAllowedOrigins).value_or(std::vector<std::string>{});
  // One text of origins separated by commas or spaces does as well as a list.
  if (origins.empty()) {
    const std::string text = store.string(keys::kHTTPAllowedOrigins).value_or("");
    std::size_t at = 0;
    while ((at = text.find_first_not_of(", \t", at)) != std::string::npos) {
      const auto end = text.find_first_of(", \t", at);
      origins.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
      at = end;
    }
  }
  for (auto& origin : origins) {
    while (!origin.empty() && (origin.back() == '/' || origin.back() == ' ')) origin.pop_back();
    if (!origin.empty()) policy.allowedOrigins.push_back(origin);
  }
  policy.apiToken = store.string(keys::kHTTPAPIToken).value_or("");
  return policy;
}

class WebServer final : public WebServerControl {
 public:
  WebServer(const WebServerSettings& settings, std::shared_ptr<const RouterQueries> router,
            std::shared_ptr<ServicePublisher> publisher, std::shared_ptr<HandlerQueue> handlers,
            const SettingsStore& store)
      : settings_(settings),
        server_(settings.port, settings.netServiceType, std::nullopt,
                settings.netServiceName.empty() ? std::nullopt : std::optional(settings.netServiceName),
                settings.txtRecord) {
    server_.setConnectionClass<KDXTessarayZiridoWebConnection>(std::move(router), defaultResourceDirectory());
    server_.setServicePublisher(std::move(publisher));
    server_.setHandlerQueue(std::move(handlers));
    server_.setBindAddress(store.string(keys::kHTTPBindAddress).value_or(""));
    // The store outlives every server (it is the core's first member).
    server_.setAccessPolicyProvider([&store] { return accessPolicyFromSettings(store); });
  }
  std::string netServiceName() const override { return settings_.netServiceName; }
  std::int32_t port() const override { return settings_.port; }
  bool isRunning() const override { return server_.isRunning(); }
  bool start() override { return server_.start(); }
  void stop() override { server_.stop(); }

 private:
  WebServerSettings settings_;
  KDXWebServer server_;
};

// Each connection takes a descriptor: use all that the system allows (the soft limit is often
// 1,024), so that the web server's own cap on connections is what bounds them.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    ConsoleLog::log("Cannot raise the limit of open files: %s", std::strerror(errno));
}

QuorvelApplication::Options serviceOptions(UserNotifier* notifier) {
  QuorvelApplication::Options options;
  options.information = ApplicationInformation::load();
  options.clock = logClockFromEnvironment();
  options.notifier = notifier;
  return options;
}

}  // namespace

Application::Application(RunLoop& loop, const std::filesystem::path& settingsFile, MainWindowView& view,
                         AlertPresenter& alerts, ScriptingBus scriptingBus, UserNotifier* notifier)
    : discovery_(std::make_unique<AvahiServiceDiscovery>(loop)),
      view_(view),
      core_(std::make_unique<CoreApplication>(loop, settingsFile, view_, alerts)),
      services_(std::make_unique<TessarayZiridoServices>(core_->settings(), alerts, serviceOptions(notifier))),
      webHandlers_(std::make_shared<HandlerQueue>()) {
  raiseOpenFileLimit();
  // The application lists ports for people; Bluetooth serial ports are never routers.
  SetSkipsBluetoothPorts(true);
  registerNetworkDrivers(core_->registry());
  core_->delegate().setServiceDiscovery(discovery_.get());
  // The delegate outlives its server (it stops it when destroyed), so a non-owning handle.
  std::shared_ptr<const RouterQueries> router(&core_->delegate(), [](const RouterQueries*) {});
  auto publisher = std::make_shared<DiscoveryServicePublisher>(*discovery_);
  core_->delegate().setWebServerFactory(
      [router, publisher, handlers = webHandlers_, &store = core_->settings()](const WebServerSettings& settings) {
        return std::make_unique<WebServer>(settings, router, publisher, handlers, store);
      });
  if (scriptingBus != ScriptingBus::none) {
    auto& controller = core_->controller();
    scripting_ = std::make_unique<ScriptingBridge>(scriptingBus, core_->delegate(),
                                                   [&controller] { return controller.snapshot(); });
    view_.setDoorbell(scripting_->doorbell());
  }
}

void Application::start() {
  core_->start();
  services_->finishLaunching();
}

Application::~Application() {
  view_.setDoorbell(nullptr);
  scripting_.reset();
  // The switches that web clients asked for use the core: finish the one under way, refuse
  // the rest.
  webHandlers_->close();
  // The stop banner still reaches the day file; then the services let go of the settings.
  core_->terminate();
  services_.reset();
  core_.reset();
  discovery_.reset();
}

}  // namespace zirido
