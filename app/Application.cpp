#include "app/Application.hpp"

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

class WebServer final : public WebServerControl {
 public:
  WebServer(const WebServerSettings& settings, std::shared_ptr<const RouterQueries> router,
            std::shared_ptr<ServicePublisher> publisher)
      : settings_(settings),
        server_(settings.port, settings.netServiceType, std::nullopt,
                settings.netServiceName.empty() ? std::nullopt : std::optional(settings.netServiceName),
                settings.txtRecord) {
    server_.setConnectionClass<KDXTessarayZiridoWebConnection>(std::move(router), defaultResourceDirectory());
    server_.setServicePublisher(std::move(publisher));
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
      services_(std::make_unique<TessarayZiridoServices>(core_->settings(), alerts, serviceOptions(notifier))) {
  // The application lists ports for people; Bluetooth serial ports are never routers.
  SetSkipsBluetoothPorts(true);
  registerNetworkDrivers(core_->registry());
  core_->delegate().setServiceDiscovery(discovery_.get());
  // The KUMO routers on the network, for the method-3 driver and the settings window.
  kumo_ = std::make_shared<KumoGlobalController>(loop, discovery_.get());
  kumo_->setDelegate({[&delegate = core_->delegate()](const auto&) { delegate.newKumoDeviceFound(); },
                      [&delegate = core_->delegate()](const auto&) { delegate.kumoDeviceRemoved(); }});
  KumoGlobalController::setCurrent(kumo_);
  // The delegate outlives its server (it stops it when destroyed), so a non-owning handle.
  std::shared_ptr<const RouterQueries> router(&core_->delegate(), [](const RouterQueries*) {});
  auto publisher = std::make_shared<DiscoveryServicePublisher>(*discovery_);
  core_->delegate().setWebServerFactory([router, publisher](const WebServerSettings& settings) {
    return std::make_unique<WebServer>(settings, router, publisher);
  });
  if (scriptingBus != ScriptingBus::none) {
    auto& controller = core_->controller();
    scripting_ = std::make_unique<ScriptingBridge>(scriptingBus, core_->delegate(),
                                                   [&controller] { return controller.snapshot(); });
    view_.setDoorbell(scripting_->doorbell());
  }
}

void Application::start() {
  kumo_->start();
  core_->start();
  services_->finishLaunching();
}

Application::~Application() {
  view_.setDoorbell(nullptr);
  scripting_.reset();
  KumoGlobalController::setCurrent(nullptr);
  // The stop banner still reaches the day file; then the services let go of the settings.
  core_->terminate();
  services_.reset();
  core_.reset();
  kumo_.reset();
  discovery_.reset();
}

}  // namespace zirido
