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

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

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

// The doors whose protocol carries no credentials (the Videohub server) change nothing while
// an API token guards the others, unless the settings open them on purpose.
bool videohubClientsMayChange(const SettingsStore& store) {
  return store.string(keys::kHTTPAPIToken).value_or("").empty() || store.boolean(keys::kVideohubServerAllowsChanges);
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
    server_.setConnectionClass<KDXTessarayZiridoWebConnection>(
        std::move(router), std::make_shared<const std::filesystem::path>(defaultResourceDirectory()));
    server_.setServicePublisher(std::move(publisher));
    server_.setHandlerQueue(std::move(handlers));
    server_.setBindAddress(store.string(keys::kHTTPBindAddress).value_or(""));
    if (const auto seconds = store.value(keys::kHTTPReadTimeout);
        seconds && seconds->is_number() && seconds->get<double>() > 0) {
      HttpTimeouts timeouts;
      timeouts.read = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(std::min(seconds->get<double>(), 3600.0)));
      timeouts.head = timeouts.read;
      server_.setTimeouts(timeouts);
    }
    // The store outlives every server (it is the core's first member). Asked for every
    // request: read again from the settings only after they changed.
    struct Kept {
      std::mutex mutex;
      std::optional<std::uint64_t> generation;
      HttpAccessPolicy policy;
    };
    server_.setAccessPolicyProvider([&store, kept = std::make_shared<Kept>()] {
      std::lock_guard lock(kept->mutex);
      const auto generation = store.generation();
      if (kept->generation != generation) {
        kept->policy = accessPolicyFromSettings(store);
        kept->generation = generation;
      }
      return kept->policy;
    });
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

// Twelve hexadecimal digits that stay the same for one settings file on one machine, so that a
// client can tell this server from another one.
std::string hubUniqueId(const std::filesystem::path& settingsFile) {
  std::ostringstream machine;
  machine << std::ifstream("/etc/machine-id").rdbuf();
  const auto hash = std::hash<std::string>{}(machine.str() + "|" + settingsFile.string());
  char id[16];
  std::snprintf(id, sizeof id, "%012llX", static_cast<unsigned long long>(hash & 0xFFFFFFFFFFFFull));
  return id;
}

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

// The port a server for control clients is to listen on now, from its port and address settings
// (`port` and `address`: where it listens): none while it runs there already, or when it is to be
// off (port 0, or a number that is not a port, said on the console). Otherwise the server that
// ran is stopped, and `port` and `address` are the new place.
template <class Server>
std::optional<std::uint16_t> portToListenOn(SettingsStore& settings, const char* portKey, const char* addressKey,
                                            const char* name, std::unique_ptr<Server>& server, long& port,
                                            std::string& address) {
  const long newPort = settings.integer(portKey);
  std::string newAddress = settings.string(addressKey).value_or("127.0.0.1");
  if (server && newPort == port && newAddress == address) return std::nullopt;
  server.reset();
  port = newPort;
  address = std::move(newAddress);
  if (port == 0) return std::nullopt;
  if (port < 0 || port > 65535) {
    ConsoleLog::log("%@ off: %li is not a port", name, port);
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

}  // namespace

void Application::HubNotifyingView::reloadTable() {
  inner_.reloadTable();
  if (app_.videohub_) app_.videohub_->routerChanged();
  if (app_.swp08_) app_.swp08_->routerChanged();
}

HubState Application::hubState(bool withLabels) {
  const auto snapshot = core_->controller().snapshot();
  auto& delegate = core_->delegate();
  HubState state;
  state.present = snapshot->connected;
  state.inputs = std::clamp<std::int32_t>(snapshot->numberOfInputs, 0, kMaxPorts);
  state.outputs = static_cast<std::int32_t>(std::min<std::size_t>(snapshot->routing.size(), kMaxPorts));
  state.routing.assign(snapshot->routing.begin(), snapshot->routing.begin() + state.outputs);
  // Labels and locks as they are this moment, not as of the last reload: a lock the operator
  // has just set already refuses a client's switch. An output that another client of the router
  // holds is locked to our clients too ("L"), as the router itself reports it.
  for (std::int32_t i = 0; withLabels && i < state.inputs; ++i)
    state.inputLabels.push_back(delegate.inputLabelAtIndex(i));
  const auto accesses = core_->settings().boolList(keys::kOutputAccesses, kUnlocked);
  for (std::int32_t o = 0; o < state.outputs; ++o) {
    if (withLabels) state.outputLabels.push_back(delegate.outputLabelAtIndex(o));
    const auto i = static_cast<std::size_t>(o);
    const bool byOperator = accesses && i < accesses->size() && !(*accesses)[i];
    const bool byRouter = i < snapshot->lockedByRouter.size() && snapshot->lockedByRouter[i];
    state.locked.push_back(byOperator || byRouter);
  }
  return state;
}

void Application::applyVideohubServerSettings() {
  auto& settings = core_->settings();
  const auto port = portToListenOn(settings, keys::kVideohubServerPort, keys::kVideohubServerAddress,
                                   "Videohub server", videohub_, videohubPort_, videohubAddress_);
  if (!port) return;
  HubIdentity identity;
  identity.friendlyName = settings.string(keys::kNetServiceName).value_or("");
  identity.uniqueId = hubUniqueId(settings.path());
  auto& delegate = core_->delegate();
  VideohubServer::Router router{
      [this] { return hubState(); },
      [&delegate] { return delegate.outputs(); },
      [&delegate](bool input, const std::string& label, std::int32_t index) {
        if (input) {
          delegate.setInputLabel(label, index);
        } else {
          delegate.setOutputLabel(label, index);
        }
      },
      [&settings] { return videohubClientsMayChange(settings); }};
  auto server = std::make_unique<VideohubServer>(core_->loop(), std::move(router), std::move(identity));
  if (server->start(videohubAddress_, *port)) videohub_ = std::move(server);
}

void Application::applySwp08ServerSettings() {
  auto& settings = core_->settings();
  const auto port = portToListenOn(settings, keys::kSwp08ServerPort, keys::kSwp08ServerAddress, "SW-P-08 server",
                                   swp08_, swp08Port_, swp08Address_);
  if (!port) return;
  auto& delegate = core_->delegate();
  Swp08Server::Router router{[this] { return hubState(); }, [&delegate] { return delegate.outputs(); },
                             [&settings] {
                               return settings.string(keys::kHTTPAPIToken).value_or("").empty() ||
                                      settings.boolean(keys::kSwp08ServerAllowsChanges);
                             },
                             [this] { return hubState(false); }};
  auto server = std::make_unique<Swp08Server>(core_->loop(), std::move(router));
  if (server->start(swp08Address_, *port)) swp08_ = std::move(server);
}

Application::Application(RunLoop& loop, const std::filesystem::path& settingsFile, MainWindowView& view,
                         AlertPresenter& alerts, ScriptingBus scriptingBus, UserNotifier* notifier)
    : discovery_(std::make_unique<AvahiServiceDiscovery>(loop)),
      hubView_(view, *this),
      view_(hubView_),
      core_(std::make_unique<CoreApplication>(loop, settingsFile, view_, alerts)),
      services_(std::make_unique<TessarayZiridoServices>(core_->settings(), alerts, serviceOptions(notifier))),
      webHandlers_(std::make_shared<HandlerQueue>()) {
  raiseOpenFileLimit();
  // The application lists ports for people; Bluetooth serial ports are never routers.
  SetSkipsBluetoothPorts(true);
  registerNetworkDrivers(core_->registry());
  core_->delegate().setServiceDiscovery(discovery_.get());
  // The KUMO routers on the network, for the method-3 driver and the settings window.
  kumo_ = std::make_shared<KumoGlobalController>(loop, discovery_.get());
  kumo_->setDelegate({[&delegate = core_->delegate()](const auto&) { delegate.newKumoDeviceFound(); },
                      [&delegate = core_->delegate()](const auto&) { delegate.kumoDeviceRemoved(); }});
  KumoGlobalController::setCurrent(kumo_);
  // The settings window lists the devices through the delegate, without knowing the driver.
  core_->delegate().setKumoDeviceSource([weak = std::weak_ptr(kumo_)]() -> std::optional<KumoDeviceList> {
    const auto kumo = weak.lock();
    if (!kumo) return std::nullopt;
    KumoDeviceList list{{}, kumo->selectedDeviceSerialNumber().value_or("")};
    for (const auto& [serialNumber, device] : kumo->devices()) list.serialNumbers.push_back(serialNumber);
    return list;
  });
  // The Videohubs announced on the network, for the method-2 driver and the settings window.
  videohubs_ = std::make_shared<VideohubDirectory>(loop, discovery_.get());
  VideohubDirectory::setCurrent(videohubs_);
  core_->delegate().setVideohubNameSource([weak = std::weak_ptr(videohubs_)] {
    const auto videohubs = weak.lock();
    return videohubs ? videohubs->names() : std::vector<std::string>{};
  });
  // Browsing for KUMOs and Videohubs starts with the main loop, whichever program starts the
  // core (the desktop one does not call start(), and so never looked for a KUMO).
  loop.post([videohubs = std::weak_ptr(videohubs_), kumo = std::weak_ptr(kumo_)] {
    if (auto found = videohubs.lock()) found->start();
    if (auto found = kumo.lock()) found->start();
  });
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
  // The Videohub server follows its two settings; it starts once the main loop runs.
  const auto apply = [this, alive = alive_] {
    if (*alive) {
      applyVideohubServerSettings();
      applySwp08ServerSettings();
    }
  };
  videohubSettingsToken_ = NotificationCenter::defaultCenter().addObserver(
      SettingsStore::kDidChangeNotification, nullptr, [&loop, apply](const Notification&) { loop.post(apply); });
  loop.post(apply);
}

void Application::start() {
  core_->start();
  services_->finishLaunching();
}

Application::~Application() {
  *alive_ = false;
  videohubSettingsToken_.reset();
  // Its sockets belong to the main loop: closed there, or here once the loop has stopped.
  if (!core_->loop().runSync([this] {
        videohub_.reset();
        swp08_.reset();
      })) {
    videohub_.reset();
    swp08_.reset();
  }
  view_.setDoorbell(nullptr);
  scripting_.reset();
  KumoGlobalController::setCurrent(nullptr);
  VideohubDirectory::setCurrent(nullptr);
  // The switches that web clients asked for use the core: finish the one under way, refuse
  // the rest.
  webHandlers_->close();
  // The stop banner still reaches the day file; then the services let go of the settings.
  core_->terminate();
  services_.reset();
  core_.reset();
  kumo_.reset();
  videohubs_.reset();
  discovery_.reset();
}

}  // namespace zirido
