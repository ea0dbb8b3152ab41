#pragma once
// The questions that the REST API and scripts ask about the router, answered by the
// application delegate from the router controller and the current driver. Safe to call from
// any thread; without a driver: false, 0, or an empty list.

#include <cstdint>
#include <string>
#include <vector>

#include "app/core/MatrixZiridoerOutput.hpp"

namespace zirido {

class PresetStore;

class RouterQueries {
 public:
  virtual ~RouterQueries() = default;
  virtual bool isConnected() const = 0;
  virtual std::int32_t connectionMethod() const = 0;
  virtual std::int32_t numberOfInputs() const = 0;
  virtual std::int32_t numberOfOutputs() const = 0;
  virtual OutputList outputs() const = 0;
  virtual std::string inputLabelAtIndex(std::int32_t index) const = 0;
  virtual std::string outputLabelAtIndex(std::int32_t index) const = 0;
  // The operator's output locks, entry o true when output o is locked; outputs beyond the
  // list are unlocked. Locks bind the operator's panels (the window, the web page, presets),
  // not a switch of one output through the REST API or a script.
  virtual std::vector<bool> lockedOutputs() const { return {}; }
  // Where presets are kept; none when this router has no settings to keep them in.
  virtual PresetStore* presets() const { return nullptr; }
};

}  // namespace zirido
