// A plug-in for the loader's tests whose driver derives from the variant base class
// SerialMatrixZiridoer: an 8 x 4 router that opens the port named "good" (a fresh
// pseudo-terminal stands in for it) and asks for its refresh 20 ms after a switch. A variant
// built from this file (by compile definition) names a base class no program knows.

#include "plugin-kit/KitHost.hpp"
#include "plugin-kit/SerialMatrixZiridoer.hpp"

namespace {

class TestSerialRouter : public zirido::SerialMatrixZiridoer {
 public:
  TestSerialRouter() {
    _numberOfInputs = 8;
    _numberOfOutputs = 4;
  }
  ~TestSerialRouter() override {
    if (isOpen()) closePort();
    zirido::kit::logLine("Test serial router destroyed");
  }
  bool openPort(const std::string& portName) override {
    if (connection() || portName != "good") return false;
    auto held = zirido::SerialPortConnection::initWithDictionary(
        {{"deviceName", portName}, {"inputPortName", "/dev/ptmx"}, {"outputPortName", "/dev/ptmx"}});
    if (!held || !held->open(nullptr)) return false;
    setConnection(held);
    return true;
  }
  void closePort() override {
    if (const auto held = connection()) held->close();
    setConnection(nullptr);
    zirido::kit::logLine("Test serial router closed its port");
  }
  void refresh() override {
    if (!isOpen()) return;
    setIsPresent(true);
    postMatrixChanged();
  }
  bool ziridoOutput(std::int32_t output, std::int32_t input) override {
    if (!isOpen()) return false;
    _outputStates[static_cast<std::size_t>(output)] = input;
    zirido::kit::log("Test serial router switched output %i to input %i at address %i", output, input, address());
    if (!callLater(std::chrono::milliseconds(20), [this, output] {
          zirido::kit::log("Test serial router deferred refresh after output %i", output);
          refresh();
        })) {
      zirido::kit::logLine("Test serial router has no deferred calls");
    }
    return true;
  }
};

}  // namespace

#if defined(TEST_SERIAL_PLUGIN_VALID)
ZIRIDO_DEFINE_SERIAL_PLUGIN(TestSerialRouter)
#elif defined(TEST_SERIAL_PLUGIN_UNKNOWN_BASE)
extern "C" __attribute__((visibility("default"))) int ziridoPluginApiVersion(void) { return ZIRIDO_PLUGIN_API_VERSION; }
extern "C" __attribute__((visibility("default"))) int ziridoPluginDriverBase(void) { return 7; }
extern "C" __attribute__((visibility("default"))) zirido::CMatrixZiridoer* ziridoCreateDriver(
    const ZiridoHostServices*) {
  zirido::kit::logLine("Test serial router factory called");
  return nullptr;
}
#endif
