#pragma once
// A scripted router for the server's tests and the web page fixture: a driver that records
// every switch (and, unless told otherwise, applies it and reports the new routing), and the
// router questions answered the way the application delegate answers them, with output
// objects that the "Matrix Changed" of the driver brings up to date.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/core/MatrixZiridoer.hpp"
#include "app/core/MatrixZiridoerOutput.hpp"
#include "app/core/Presets.hpp"
#include "app/core/RouterQueries.hpp"
#include "app/platform/Format.hpp"
#include "app/platform/NotificationCenter.hpp"
#include "app/platform/SettingsStore.hpp"

namespace zirido::testing {

class ScriptedDriver : public MatrixZiridoer {
 public:
  ScriptedDriver(NotificationCenter& center, int inputs, int outputs) : MatrixZiridoer(center) {
    setNumberOfInputs(inputs);
    setNumberOfOutputs(outputs);
    setOpen(true);
    setConnected(true);
  }

  bool ziridoOutput(std::int32_t output, std::int32_t input) override {
    {
      std::lock_guard lock(mutex_);
      switches_.emplace_back(output, input);
      if (onSwitch_) onSwitch_(output, input);
    }
    if (!switchResult_) return false;
    if (refuseSwitches_) {
      // The router refuses (a Videohub's NAK): the driver reports the routing it still has.
      postMatrixChanged();
      return true;
    }
    if (applySwitches_) {
      setOutputState(output, input);
      postMatrixChanged();
    }
    return true;
  }
  // What the driver answers to a switch (a router that did not acknowledge: false).
  void setSwitchResult(bool result) { switchResult_ = result; }

  // The router's own change of routing.
  void route(int output, int input) {
    setOutputState(output, input);
    postMatrixChanged();
  }
  void setConnectedFlag(bool connected) {
    setConnected(connected);
    postMatrixChanged();
  }
  // Called with every switch, before it is applied.
  void setOnSwitch(std::function<void(int, int)> onSwitch) {
    std::lock_guard lock(mutex_);
    onSwitch_ = std::move(onSwitch);
  }
  // A driver that switches without reporting the new routing.
  void setApplySwitches(bool apply) { applySwitches_ = apply; }
  // A router that takes each switch command and then refuses it: the routing stays.
  void setRefuseSwitches(bool refuse) { refuseSwitches_ = refuse; }
  // A driver that says its switches never wait for the router (as a Videohub's queue them).
  void setSwitchesWithoutWaiting(bool without) { switchesWithoutWaiting_ = without; }
  bool switchesWithoutWaiting() const override { return switchesWithoutWaiting_; }

  std::vector<std::pair<int, int>> switches() const {
    std::lock_guard lock(mutex_);
    return switches_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<int, int>> switches_;
  std::function<void(int, int)> onSwitch_;
  std::atomic<bool> applySwitches_{true};
  std::atomic<bool> switchResult_{true};
  std::atomic<bool> refuseSwitches_{false};
  std::atomic<bool> switchesWithoutWaiting_{false};
};

class ScriptedRouter : public RouterQueries {
 public:
  // No driver: what the delegate answers before a connection is open.
  ScriptedRouter() = default;
  ScriptedRouter(int inputs, int outputs, int connectionMethod = 0) : method_(connectionMethod) {
    driver_ = std::make_shared<ScriptedDriver>(center_, inputs, outputs);
    token_ = center_.addObserver(kMatrixChangedNotification, nullptr, [this](const Notification&) { reload(); });
    reload();
  }

  std::shared_ptr<ScriptedDriver> driver() const { return driver_; }

  void setInputLabel(int index, std::string label) {
    {
      std::lock_guard lock(mutex_);
      inputLabels_[index] = std::move(label);
    }
    noteRouterListsChanged();
  }
  void setOutputLabel(int index, std::string label) {
    {
      std::lock_guard lock(mutex_);
      outputLabels_[index] = std::move(label);
    }
    noteRouterListsChanged();
  }

  // The operator's lock of an output, as "Output Accesses" keeps it.
  void setLocked(int output, bool locked) {
    {
      std::lock_guard lock(mutex_);
      if (locked_.size() <= static_cast<std::size_t>(output)) locked_.resize(static_cast<std::size_t>(output) + 1);
      locked_[static_cast<std::size_t>(output)] = locked;
    }
    noteRouterListsChanged();  // the lists show each output's lock
  }
  // Presets kept in the settings file `file` (the router has none until then).
  void keepPresetsIn(const std::filesystem::path& file) {
    settings_ = std::make_unique<SettingsStore>(file, center_);
    presets_ = std::make_unique<PresetStore>(*settings_);
  }

  // What the router controller does after "Matrix Changed": the output objects are made anew
  // when the size changes, else their cached inputs are brought up to date.
  void reload() {
    {
      std::lock_guard lock(mutex_);
      if (!driver_) return;
      const int n = driver_->numberOfOutputs();
      if (static_cast<int>(outputs_.size()) != n) {
        outputs_.clear();
        for (int o = 0; o < n; ++o) outputs_.push_back(std::make_shared<MatrixZiridoerOutput>(driver_, o));
      }
      for (int o = 0; o < n; ++o) outputs_[static_cast<std::size_t>(o)]->setInputAsInt(driver_->outputState(o));
    }
    // The size may have changed with the routing.
    noteRouterListsChanged();
  }

  std::vector<bool> lockedOutputs() const override {
    std::lock_guard lock(mutex_);
    return locked_;
  }
  PresetStore* presets() const override { return presets_.get(); }
  bool isConnected() const override { return driver_ && driver_->isConnected(); }
  bool switchesWithoutWaiting() const override { return driver_ && driver_->switchesWithoutWaiting(); }
  std::int32_t connectionMethod() const override { return method_; }
  std::int32_t numberOfInputs() const override { return driver_ ? driver_->numberOfInputs() : 0; }
  std::int32_t numberOfOutputs() const override { return driver_ ? driver_->numberOfOutputs() : 0; }
  OutputList outputs() const override {
    std::lock_guard lock(mutex_);
    return outputs_;
  }
  std::string inputLabelAtIndex(std::int32_t index) const override {
    std::lock_guard lock(mutex_);
    if (index >= 0 && index < kMaxPorts && !inputLabels_[index].empty()) return inputLabels_[index];
    return format("Input %i", index + 1);
  }
  std::optional<std::uint64_t> listsVersion() const override { return routerListsVersion(); }
  std::string outputLabelAtIndex(std::int32_t index) const override {
    std::lock_guard lock(mutex_);
    if (index >= 0 && index < kMaxPorts && !outputLabels_[index].empty()) return outputLabels_[index];
    return format("Output %i", index + 1);
  }

 private:
  NotificationCenter center_;
  std::shared_ptr<ScriptedDriver> driver_;
  ObserverToken token_;
  std::int32_t method_ = -1;
  mutable std::mutex mutex_;
  OutputList outputs_;
  std::vector<bool> locked_;
  std::unique_ptr<SettingsStore> settings_;
  std::unique_ptr<PresetStore> presets_;
  std::vector<std::string> inputLabels_ = std::vector<std::string>(kMaxPorts);
  std::vector<std::string> outputLabels_ = std::vector<std::string>(kMaxPorts);
};

}  // namespace zirido::testing
