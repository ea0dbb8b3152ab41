#include "app/core/ApplicationDelegate.hpp"

#include "app/core/ConnectionMethod.hpp"

#include "app/core/CoreSettings.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/protocols/kumo/KumoTarget.hpp"
#include "zirido/Version.hpp"

namespace zirido {

ApplicationDelegate::ApplicationDelegate(SettingsStore& settings, NotificationCenter& center)
    : settings_(settings), center_(center) {
  registerCoreDefaults(settings_);
  _inputLabels = settings_.stringList(keys::kInputLabels).value_or(std::vector<std::string>{});
  _outputLabels = settings_.stringList(keys::kOutputLabels).value_or(std::vector<std::string>{});
}

ApplicationDelegate::~ApplicationDelegate() {
  // Stop serving before the questions that the server asks of this object go away.
  stopWebServer();
}

void ApplicationDelegate::stopWebServer() {
  httpRetry_.cancel();
  if (webServer_) webServer_->stop();
  webServer_.reset();
}

std::string ApplicationDelegate::versionString() { return kVersion; }

void ApplicationDelegate::awakeFromNib() {
  if (discovery_) {
    auto browser = discovery_->browse(kSharedRouterServiceType, "",
                                      {[this](const DiscoveredService& s) { serviceFound(s); },
                                       [this](const DiscoveredService& s) { serviceRemoved(s); }});
    if (browser) {
      _serviceBrowser = std::move(browser.handle);
    } else {
      ConsoleLog::log("Cannot look for shared routers: %@", browser.error);
    }
  }
  ConsoleLog::log("********** TESSARAY ZIRIDO STARTED (v. %@) **********", versionString());
}

void ApplicationDelegate::applyHTTPSettings() {
  httpRetry_.cancel();
  for (;;) {
    const std::string name = settings_.string(keys::kNetServiceName).value_or("");
    const auto port = static_cast<std::int32_t>(settings_.integer(keys::kHTTPPortNumber));
    if (!webServerFactory_) return;
    if (!webServer_ || webServer_->netServiceName() != name || webServer_->port() != port) {
      if (webServer_) webServer_->stop();
      webServer_.reset();
      webServer_ = webServerFactory_({port, kSharedRouterServiceType, name, {{"Version", versionString()}}});
      if (!webServer_) return;
    }
    if (webServer_->isRunning() || webServer_->start()) return;

    ConsoleLog::log("Failed to start HTTP Server on port:%i", port);
    if (!alerts_) return;
    const Alert alert{"Could not start the web server",
                      format("Tessaray Zirido could not start the web server on port %i because it is invalid or "
                             "already being used by another service. You should either stop the service that is "
                             "using it or configure a different port number in the preferences.",
                             port),
                      {"Try again", "Cancel"},
                      true};
    if (!alerts_->canAsk()) {
      // Nobody to ask: say it, and try again by ourselves now and then, with the settings of then.
      alerts_->runModal(alert);
      if (loop_) httpRetry_ = loop_->postAfter(httpRetryInterval_, [this] { applyHTTPSettings(); });
      return;
    }
    if (alerts_->runModal(alert) != 0) return;  // "Cancel": no web service until the next change
  }
}

void ApplicationDelegate::applicationWillTerminate() {
  if (auto* controller = mController.load()) controller->closeConnection();
  ConsoleLog::log("********** TESSARAY ZIRIDO STOPPED (v. %@) **********", versionString());
}

std::shared_ptr<MatrixZiridoer> ApplicationDelegate::currentDriver() const {
  auto* controller = mController.load();
  return controller ? controller->matrixZiridoer() : nullptr;
}

bool ApplicationDelegate::isConnected() const {
  const auto driver = currentDriver();
  return driver && driver->isConnected();
}

std::optional<bool> ApplicationDelegate::routerTakeMode() const {
  const auto driver = currentDriver();
  return driver ? driver->routerTakeMode() : std::nullopt;
}

bool ApplicationDelegate::switchesWithoutWaiting() const {
  const auto driver = currentDriver();
  return driver && driver->switchesWithoutWaiting();
}

std::int32_t ApplicationDelegate::connectionMethod() const {
  auto* controller = mController.load();
  return controller ? controller->connectionMethod() : -1;
}

std::int32_t ApplicationDelegate::numberOfInputs() const {
  const auto driver = currentDriver();
  return driver ? driver->numberOfInputs() : 0;
}

std::int32_t ApplicationDelegate::numberOfOutputs() const {
  const auto driver = currentDriver();
  return driver ? driver->numberOfOutputs() : 0;
}

OutputList ApplicationDelegate::outputs() const {
  auto* controller = mController.load();
  return controller ? *controller->outputs() : OutputList{};
}

std::shared_ptr<MatrixZiridoerOutput> ApplicationDelegate::outputAtIndex(std::int32_t index) const {
  auto* controller = mController.load();
  const auto list = controller ? controller->outputs() : nullptr;
  if (!list || index < 0 || static_cast<std::size_t>(index) >= list->size()) return nullptr;
  return (*list)[static_cast<std::size_t>(index)];
}

std::string ApplicationDelegate::inputLabelAtIndex(std::int32_t index) const { return labelAtIndex(true, index); }
std::string ApplicationDelegate::outputLabelAtIndex(std::int32_t index) const { return labelAtIndex(false, index); }
std::vector<bool> ApplicationDelegate::lockedOutputs() const { return zirido::lockedOutputs(settings_); }

std::string ApplicationDelegate::labelAtIndex(bool input, std::int32_t index) const {
  const std::string fallback = input ? defaultInputLabel(index) : defaultOutputLabel(index);
  {
    std::lock_guard lock(labelsMutex_);
    const auto& labels = input ? _inputLabels : _outputLabels;
    // Past the stored list there is no label of the operator's, and the rule gives the default.
    if (index < 0 || static_cast<std::size_t>(index) >= labels.size()) return fallback;
    // An operator's label always wins, an empty one included.
    if (labels[static_cast<std::size_t>(index)] != fallback) return labels[static_cast<std::size_t>(index)];
  }
  const auto driver = currentDriver();
  if (!driver) return fallback;
  const auto name = input ? driver->inputLabelAtIndex(index) : driver->outputLabelAtIndex(index);
  if (!name || name->empty() || *name == "-") return fallback;
  return *name;
}

void ApplicationDelegate::setInputLabel(const std::string& label, std::int32_t index) { setLabel(true, label, index); }
void ApplicationDelegate::setOutputLabel(const std::string& label, std::int32_t index) { setLabel(false, label, index); }

void ApplicationDelegate::setLabel(bool input, const std::string& label, std::int32_t index) {
  if (index < 0 || index >= kMaxPorts) {
    ConsoleLog::log("Ignoring the label of %@ %i: there is no such port", input ? "input" : "output", index + 1);
    return;
  }
  std::vector<std::string> copy;
  {
    std::lock_guard lock(labelsMutex_);
    auto& labels = input ? _inputLabels : _outputLabels;
    // A stored list shorter than the index is filled with the default labels first.
    for (auto i = static_cast<std::int32_t>(labels.size()); i <= index; ++i) {
      labels.push_back(input ? defaultInputLabel(i) : defaultOutputLabel(i));
    }
    labels[static_cast<std::size_t>(index)] = label;
    copy = labels;
  }
  noteRouterListsChanged();
  settings_.set(input ? keys::kInputLabels : keys::kOutputLabels, copy);
}

std::int32_t ApplicationDelegate::indexOfServerForNetService(const DiscoveredService& service) const {
  for (std::size_t i = 0; i < _serversArray.size(); ++i) {
    if (_serversArray[i]->netService() == service) return static_cast<std::int32_t>(i);
  }
  return -1;
}

std::int32_t ApplicationDelegate::indexOfServerForIPAddress(const std::string& address) const {
  for (std::size_t i = 0; i < _serversArray.size(); ++i) {
    if (_serversArray[i]->serverAddress() == address) return static_cast<std::int32_t>(i);
  }
  return -1;
}

std::int32_t ApplicationDelegate::indexOfServerForName(const std::string& name) const {
  for (std::size_t i = 0; i < _serversArray.size(); ++i) {
    if (_serversArray[i]->serverName() == name) return static_cast<std::int32_t>(i);
  }
  return -1;
}

std::shared_ptr<ServerInfo> ApplicationDelegate::serverNamed(const std::string& name) const {
  const auto index = indexOfServerForName(name);
  return index < 0 ? nullptr : _serversArray[static_cast<std::size_t>(index)];
}

void ApplicationDelegate::serviceFound(const DiscoveredService& service) {
  if (const auto index = indexOfServerForNetService(service); index != -1) {
    auto& entry = *_serversArray[static_cast<std::size_t>(index)];
    entry.setIsPresent(true);
    // A server that comes back may listen elsewhere now (a restart on another port).
    startResolving(entry);
  } else {
    auto info = std::make_shared<ServerInfo>();
    info->setNetService(service);
    info->setServerName(service.name);
    info->setServerAddress("");
    info->setFromPreferences(false);
    startResolving(*info);
    _serversArray.push_back(std::move(info));
  }
  center_.post(kServicesChangedNotification, nullptr);
}

void ApplicationDelegate::startResolving(ServerInfo& info) {
  if (!discovery_) return;
  info.setResolution(discovery_->resolve(info.netService(), std::chrono::seconds(10),
                                         [this](const DiscoveredService& s, const ResolveResult& r) {
                                           serviceResolved(s, r);
                                         }));
}

void ApplicationDelegate::serviceRemoved(const DiscoveredService& service) {
  const auto index = indexOfServerForNetService(service);
  if (index == -1) return;
  auto& entry = _serversArray[static_cast<std::size_t>(index)];
  if (entry->isInUse()) {
    entry->setIsPresent(false);
  } else {
    _serversArray.erase(_serversArray.begin() + index);
  }
  center_.post(kServicesChangedNotification, nullptr);
}

void ApplicationDelegate::serviceResolved(const DiscoveredService& service, const ResolveResult& result) {
  const auto index = indexOfServerForNetService(service);
  if (index == -1 || !result.resolved) return;
  auto& entry = _serversArray[static_cast<std::size_t>(index)];
  entry->setResolvedAddresses(result.port, result.addresses);
  for (const auto& address : result.addresses) {
    if (address.family != SocketAddress::Family::IPv4 || address.address == "0.0.0.0") continue;
    entry->setServerAddress(address.address);  // the last usable IPv4 address wins
  }
  center_.post(kServicesChangedNotification, nullptr);
}

void ApplicationDelegate::newKumoDeviceFound() {
  center_.post(kKumoDevicesChangedNotification, nullptr);
  if (!settings_.value(keys::kConnectionMethod) ||
      settings_.integer(keys::kConnectionMethod) != toValue(ConnectionMethod::kumo)) {
    return;
  }
  // A router set by its address takes no found device: reopening would only cut its link
  // (and fail the switches under way) each time any KUMO appears on the network.
  const auto target = settings_.string(connectionMethodInfo(ConnectionMethod::kumo).targetKey).value_or("");
  if (kumo::namesAnAddress(target)) return;
  center_.post(kConnectionChangedNotification, this);
}

void ApplicationDelegate::kumoDeviceRemoved() { center_.post(kKumoDevicesChangedNotification, nullptr); }

}  // namespace zirido
