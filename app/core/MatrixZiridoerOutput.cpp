#include "app/core/MatrixZiridoerOutput.hpp"

#include "app/platform/Clock.hpp"
#include "app/platform/ConsoleLog.hpp"

namespace zirido {

MatrixZiridoerOutput::MatrixZiridoerOutput(std::weak_ptr<MatrixZiridoer> device, std::int32_t index)
    : _index(index), _device(std::move(device)) {}

void MatrixZiridoerOutput::setInput(std::int32_t n) {
  const auto t0 = monotonicNow();
  ConsoleLog::log("Asked to switch output %i (from REST or AppleScript) from input %i to input %i", _index,
                  _input.load(), n - 1);
  _input = n - 1;
  if (auto device = _device.lock()) device->ziridoOutput(_index, n - 1);
  ConsoleLog::log("Ziridoing output %i (from REST or AppleScript) took %fs", _index, secondsSince(t0));
}

}  // namespace zirido
