#pragma once
// One router output as the REST API and scripts see it: it caches the input that feeds it
// and switches the output when its 1-based `input` is set.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/core/MatrixZiridoer.hpp"
#include "app/core/RouterListsVersion.hpp"

namespace zirido {

// What became of a switch: passed to the router, or why not.
struct SwitchResult {
  bool success = false;
  std::string error;  // empty on success
  explicit operator bool() const { return success; }
};

inline constexpr const char* kRouterNotConnectedError = "The router is not connected";
inline constexpr const char* kSwitchFailedError = "The router did not take the switch";

class MatrixZiridoerOutput {
 public:
  // The output does not own the driver: a driver dropped by the controller is never touched.
  MatrixZiridoerOutput(std::weak_ptr<MatrixZiridoer> device, std::int32_t index);

  std::int32_t index() const { return _index; }
  // The driver it switches; none once that driver is gone.
  std::shared_ptr<MatrixZiridoer> device() const { return _device.lock(); }
  // Updates the cache only; never reaches the driver.
  void setInputAsInt(std::int32_t input) {
    if (_input.exchange(input) != input) noteRouterListsChanged();
  }
  std::int32_t inputAsInt() const { return _input; }
  // 1-based.
  std::int32_t input() const { return _input + 1; }
  // Switches this output to the 0-based `input` (MatrixZiridoer::switchOutput), logging the
  // request and its duration. Nothing is switched, and the cached input is kept, when there is
  // no connected router; a switch the driver reports as failed puts the cached input back and
  // says why, in the driver's words where it has them.
  SwitchResult switchToInput(std::int32_t input);
  // The 1-based form that scripts use.
  SwitchResult setInput(std::int32_t n) { return switchToInput(n - 1); }

 private:
  std::atomic<std::int32_t> _input{0};
  const std::int32_t _index;
  const std::weak_ptr<MatrixZiridoer> _device;
};

using OutputList = std::vector<std::shared_ptr<MatrixZiridoerOutput>>;

}  // namespace zirido
