// A plug-in for the loader's tests: an 8 x 4 router that answers on the port named "good".
// Variants built from this file (by compile definition) lack the factory, report another
// interface version, or make no driver.

#include "plugin-kit/CMatrixZiridoer.hpp"
#include "plugin-kit/KitHost.hpp"

namespace {

class CTestRouter : public zirido::CMatrixZiridoer {
 public:
  CTestRouter() {
    _numberOfInputs = 8;
    _numberOfOutputs = 4;
  }
  ~CTestRouter() override {
    if (isOpen()) closePort();
  }
  bool openPort(const std::string& portName) override {
    if (_isOpen) return false;
    _isOpen = portName == "good";
    if (!_isOpen) {
      zirido::kit::log("Test router cannot open port %@", portName);
      return false;
    }
    refresh();
    return true;
  }
  void closePort() override { _isOpen = false; }
  void refresh() override {
    if (!_isOpen) return;
    _isConnected = true;
    postMatrixChanged();
  }
  bool ziridoOutput(std::int32_t output, std::int32_t input) override {
    if (!_isOpen) return false;
    _outputStates[static_cast<std::size_t>(output)] = input;
    zirido::kit::log("Test router switched output %i to input %i at address %i", output, input, address());
    refresh();
    return true;
  }
};

}  // namespace

#if defined(TEST_PLUGIN_VALID)
ZIRIDO_DEFINE_PLUGIN(CTestRouter)
#elif defined(TEST_PLUGIN_WRONG_VERSION)
extern "C" __attribute__((visibility("default"))) int ziridoPluginApiVersion(void) { return 999; }
extern "C" __attribute__((visibility("default"))) zirido::CMatrixZiridoer* ziridoCreateDriver(
    const ZiridoHostServices*) {
  return new CTestRouter();
}
#elif defined(TEST_PLUGIN_NO_FACTORY)
extern "C" __attribute__((visibility("default"))) int ziridoPluginApiVersion(void) {
  return ZIRIDO_PLUGIN_API_VERSION;
}
#elif defined(TEST_PLUGIN_NULL_FACTORY)
extern "C" __attribute__((visibility("default"))) int ziridoPluginApiVersion(void) {
  return ZIRIDO_PLUGIN_API_VERSION;
}
extern "C" __attribute__((visibility("default"))) zirido::CMatrixZiridoer* ziridoCreateDriver(
    const ZiridoHostServices*) {
  return nullptr;
}
#endif
