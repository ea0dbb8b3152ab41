#pragma once
// The application's delegate: registers the settings defaults, keeps the working copies of
// the label lists, answers the questions of the REST API and scripts through the router
// controller, and writes the start and stop banners.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core/KumoDeviceList.hpp"
#include "app/core/MainWindowView.hpp"
#include "app/core/RouterController.hpp"
#include "app/core/RouterQueries.hpp"
#include "app/core/ServerDirectory.hpp"
#include "app/core/Presets.hpp"
#include "app/core/ServerInfo.hpp"
#include "app/core/WebServerControl.hpp"
#include "app/platform/NotificationCenter.hpp"
#include "app/platform/RunLoop.hpp"
#include "app/platform/SettingsStore.hpp"

namespace zirido {

inline constexpr const char* kSharedRouterServiceType = "_matrixswitcher._tcp.";
inline constexpr const char* kServicesChangedNotification = "servicesChanged";
// The KUMO discovery filed or removed a device (posted on the main loop, without a sender).
inline constexpr const char* kKumoDevicesChangedNotification = "kumoDevicesChanged";
using ServerList = std::vector<std::shared_ptr<ServerInfo>>;

class ApplicationDelegate : public RouterQueries, public ServerDirectory {
 public:
  // Registers the core's defaults in `settings` and copies the label lists.
  explicit ApplicationDelegate(SettingsStore& settings, NotificationCenter& center = NotificationCenter::defaultCenter());
  ~ApplicationDelegate() override;
  ApplicationDelegate(const ApplicationDelegate&) = delete;
  ApplicationDelegate& operator=(const ApplicationDelegate&) = delete;

  // Where shared routers are looked for; without it the program runs without discovery.
  void setServiceDiscovery(ServiceDiscovery* discovery) { discovery_ = discovery; }

  // How the HTTP server is made, and where its failure alert goes.
  void setWebServerFactory(WebServerFactory factory) { webServerFactory_ = std::move(factory); }
  void setAlertPresenter(AlertPresenter* alerts) { alerts_ = alerts; }
  // Where a failed start is tried again when nobody can be asked, and how often (10 s).
  void setRunLoop(RunLoop* loop) { loop_ = loop; }
  void setHTTPRetryInterval(std::chrono::milliseconds interval) { httpRetryInterval_ = interval; }

  // Starts browsing for shared routers and writes the start banner.
  void awakeFromNib();
  // The end of launching: starts the HTTP server.
  void applicationDidFinishLaunching() { applyHTTPSettings(); }
  // (Re)starts the HTTP server from the settings; on failure asks "Try again" or "Cancel".
  void applyHTTPSettings();
  WebServerControl* webServer() const { return webServer_.get(); }
  // Stops and drops the HTTP server, so that no request reaches the router any more.
  void stopWebServer();
  // Closes the router connection and writes the stop banner.
  void applicationWillTerminate();

  // The router controller registers itself here; the delegate answers through it.
  void setController(RouterController* controller) { mController = controller; }
  RouterController* controller() const { return mController; }

  // RouterQueries: safe from any thread.
  bool isConnected() const override;
  bool switchesWithoutWaiting() const override;
  std::optional<bool> routerTakeMode() const override;
  std::int32_t connectionMethod() const override;
  std::int32_t numberOfInputs() const override;
  std::int32_t numberOfOutputs() const override;
  OutputList outputs() const override;
  std::shared_ptr<MatrixZiridoerOutput> outputAtIndex(std::int32_t index) const override;
  std::string inputLabelAtIndex(std::int32_t index) const override;
  std::string outputLabelAtIndex(std::int32_t index) const override;
  std::optional<std::uint64_t> listsVersion() const override { return routerListsVersion(); }
  std::vector<bool> lockedOutputs() const override;
  PresetStore* presets() const override { return &presets_; }

  void setInputLabel(const std::string& label, std::int32_t index);
  void setOutputLabel(const std::string& label, std::int32_t index);

  // The discovered shared routers, in order of discovery; main loop only.
  const ServerList& serversArray() const { return _serversArray; }
  std::int32_t indexOfServerForNetService(const DiscoveredService& service) const;
  std::int32_t indexOfServerForIPAddress(const std::string& address) const;
  std::int32_t indexOfServerForName(const std::string& name) const;
  // ServerDirectory: the discovered server of that name, for the shared-router driver.
  std::shared_ptr<ServerInfo> serverNamed(const std::string& name) const override;
  bool serversArrayContainsNetService(const DiscoveredService& s) const { return indexOfServerForNetService(s) != -1; }
  bool serversArrayContainsIPAddress(const std::string& a) const { return indexOfServerForIPAddress(a) != -1; }

  // The browser's events.
  void serviceFound(const DiscoveredService& service);
  void serviceRemoved(const DiscoveredService& service);
  void serviceResolved(const DiscoveredService& service, const ResolveResult& result);

  // A KUMO device appeared: re-open the connection when the KUMO method is selected. Both
  // tell the settings window's KUMO list.
  void newKumoDeviceFound();
  void kumoDeviceRemoved();
  // Where the KUMO routers found on the network are read, set by whoever runs the discovery;
  // without it there is no list.
  void setKumoDeviceSource(std::function<std::optional<KumoDeviceList>()> source) {
    kumoDeviceSource_ = std::move(source);
  }
  std::optional<KumoDeviceList> kumoDevices() const {
    return kumoDeviceSource_ ? kumoDeviceSource_() : std::nullopt;
  }
  // The same for the names of the Videohubs announced on the network.
  void setVideohubNameSource(std::function<std::vector<std::string>()> source) {
    videohubNameSource_ = std::move(source);
  }
  std::vector<std::string> videohubNames() const {
    return videohubNameSource_ ? videohubNameSource_() : std::vector<std::string>{};
  }

  static std::string versionString();

 private:
  // The router controller's driver; none before the controller or a connection exists.
  std::shared_ptr<MatrixZiridoer> currentDriver() const;
  std::string labelAtIndex(bool input, std::int32_t index) const;
  void setLabel(bool input, const std::string& label, std::int32_t index);
  // Looks up where the server's service listens, replacing a lookup still running.
  void startResolving(ServerInfo& info);

  SettingsStore& settings_;
  mutable PresetStore presets_{settings_};
  NotificationCenter& center_;
  std::atomic<RouterController*> mController{nullptr};
  std::function<std::optional<KumoDeviceList>()> kumoDeviceSource_;
  std::function<std::vector<std::string>()> videohubNameSource_;
  ServiceDiscovery* discovery_ = nullptr;
  std::unique_ptr<ServiceBrowser> _serviceBrowser;
  ServerList _serversArray;
  WebServerFactory webServerFactory_;
  std::unique_ptr<WebServerControl> webServer_;
  AlertPresenter* alerts_ = nullptr;
  RunLoop* loop_ = nullptr;
  std::chrono::milliseconds httpRetryInterval_{10000};
  Timer httpRetry_;
  mutable std::mutex labelsMutex_;
  std::vector<std::string> _inputLabels;
  std::vector<std::string> _outputLabels;
};

// The application's answers to its base class.
struct TessarayZiridoApplication {
  static constexpr std::uint32_t applicationOSType() {
    return (std::uint32_t{'T'} << 24) | (std::uint32_t{'S'} << 16) | (std::uint32_t{'R'} << 8) | std::uint32_t{'Y'};
  }
  static constexpr int applicationVersion() { return 10; }
  static constexpr bool showInvolvedDocumentsView() { return true; }
};

}  // namespace zirido
