#include "app/Application.hpp"

#include "app/drivers/VideohubMatrixZiridoer.hpp"
#include "app/platform/ServiceDiscoveryAvahi.hpp"
#include "plugin-kit/SerialPort.hpp"

namespace zirido {

Application::Application(RunLoop& loop, const std::filesystem::path& settingsFile, MainWindowView& view,
                         AlertPresenter& alerts)
    : discovery_(std::make_unique<AvahiServiceDiscovery>(loop)),
      core_(std::make_unique<CoreApplication>(loop, settingsFile, view, alerts)) {
  // The application lists ports for people; Bluetooth serial ports are never routers.
  SetSkipsBluetoothPorts(true);
  registerVideohubDriver(core_->registry());
  core_->delegate().setServiceDiscovery(discovery_.get());
}

Application::~Application() {
  core_.reset();
  discovery_.reset();
}

}  // namespace zirido
