#pragma once
// The questions that the REST API and scripts ask about the router, answered by the
// application delegate from the router controller and the current driver. Safe to call from
// any thread; without a driver: false, 0, or an empty list.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/MatrixZiridoerOutput.hpp"
#include "app/core/RouterListsVersion.hpp"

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
  // Output `index` of outputs(), without a copy of the whole list where the answerer can;
  // none outside it.
  virtual std::shared_ptr<MatrixZiridoerOutput> outputAtIndex(std::int32_t index) const {
    const auto list = outputs();
    return index >= 0 && static_cast<std::size_t>(index) < list.size() ? list[static_cast<std::size_t>(index)] : nullptr;
  }
  // True when the current driver's switches never wait for the router (see
  // MatrixZiridoer::switchesWithoutWaiting).
  virtual bool switchesWithoutWaiting() const { return false; }
  virtual std::string inputLabelAtIndex(std::int32_t index) const = 0;
  virtual std::string outputLabelAtIndex(std::int32_t index) const = 0;
  // A number that moves forward after every change of what the lists of inputs and outputs
  // show (routing, sizes, labels), so that a reader may keep what it made of the lists for
  // as long as it stays the same. Nothing: changes are not counted; read afresh every time.
  virtual std::optional<std::uint64_t> listsVersion() const { return std::nullopt; }
  // The operator's output locks, entry o true when output o is locked; outputs beyond the
  // list are unlocked. Locks bind the operator's panels (the window, the web page, presets),
  // not a switch of one output through the REST API or a script.
  virtual std::vector<bool> lockedOutputs() const { return {}; }
  // The current router's own take mode (MatrixZiridoer::routerTakeMode); nothing when unknown.
  virtual std::optional<bool> routerTakeMode() const { return std::nullopt; }
  // Where presets are kept; none when this router has no settings to keep them in.
  virtual PresetStore* presets() const { return nullptr; }
};

}  // namespace zirido
