#pragma once
// A router for the scripting bridge without a controller: output objects over a driver that
// records every switch (a gate can hold a switch up, as a slow serial router does), and a
// snapshot that is published only when asked, as the controller publishes after a reload.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/core/MainWindowController.hpp"
#include "app/core/MatrixZiridoer.hpp"
#include "app/core/MatrixZiridoerOutput.hpp"
#include "app/core/RouterQueries.hpp"
#include "app/platform/NotificationCenter.hpp"
#include "tests/support/Patience.hpp"

namespace zirido::test {

class RecordingDriver : public MatrixZiridoer {
 public:
  explicit RecordingDriver(NotificationCenter& center) : MatrixZiridoer(center) { setConnected(true); }
  bool ziridoOutput(std::int32_t output, std::int32_t input) override {
    std::unique_lock lock(mutex_);
    switches_.emplace_back(output, input);
    entered_.notify_all();
    entered_.wait(lock, [this] { return !held_; });
    return accepts_;
  }
  // A router that refuses (or cannot take) every switch.
  void setAccepts(bool accepts) {
    std::lock_guard lock(mutex_);
    accepts_ = accepts;
  }
  void setConnectedFlag(bool connected) { setConnected(connected); }
  std::vector<std::pair<int, int>> switches() const {
    std::lock_guard lock(mutex_);
    return switches_;
  }
  void hold(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
    entered_.notify_all();
  }
  bool waitForSwitches(std::size_t n) {
    std::unique_lock lock(mutex_);
    return entered_.wait_for(lock, test::patience(std::chrono::seconds(10)), [&] { return switches_.size() >= n; });
  }
  void size(int inputs, int outputs) {
    setNumberOfInputs(inputs);
    setNumberOfOutputs(outputs);
  }
  void route(int output, int input) { setOutputState(output, input); }

 private:
  mutable std::mutex mutex_;
  std::condition_variable entered_;
  std::vector<std::pair<int, int>> switches_;
  bool held_ = false;
  bool accepts_ = true;
};

class FakeRouter : public RouterQueries {
 public:
  FakeRouter() : driver_(std::make_shared<RecordingDriver>(center_)) {}

  RecordingDriver& driver() { return *driver_; }
  void resize(int inputs, int outputs) {
    driver_->size(inputs, outputs);
    auto list = std::make_shared<OutputList>();
    for (int o = 0; o < outputs; ++o) list->push_back(std::make_shared<MatrixZiridoerOutput>(driver_, o));
    std::lock_guard lock(mutex_);
    outputs_ = list;
    labels_.resize(static_cast<std::size_t>(outputs));
    locked_.resize(static_cast<std::size_t>(outputs));
    for (int o = 0; o < outputs; ++o)
      if (labels_[o].empty()) labels_[o] = "Output " + std::to_string(o + 1);
  }
  // The router reports a routing: driver table and output cache, as "Matrix Changed" does.
  void route(int output, int input) {
    driver_->route(output, input);
    std::lock_guard lock(mutex_);
    (*outputs_)[output]->setInputAsInt(input);
  }
  void label(int output, std::string text) {
    std::lock_guard lock(mutex_);
    labels_[output] = std::move(text);
  }
  void lock(int output, bool locked) {
    std::lock_guard lock(mutex_);
    locked_[output] = locked;
  }
  void setConnected(bool connected) {
    connected_ = connected;
    driver_->setConnectedFlag(connected);
  }
  void publish() {
    auto snap = std::make_shared<TableSnapshot>();
    std::lock_guard lock(mutex_);
    snap->connected = connected_;
    snap->numberOfInputs = driver_->numberOfInputs();
    for (int o = 0; o < driver_->numberOfOutputs(); ++o) {
      snap->routing.push_back(driver_->outputState(o));
      snap->outputLabels.push_back(labels_[o]);
      snap->locked.push_back(locked_[o]);
    }
    snapshot_ = snap;
  }
  std::shared_ptr<const TableSnapshot> snapshot() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
  }

  bool isConnected() const override { return connected_; }
  std::int32_t connectionMethod() const override { return 4; }
  std::int32_t numberOfInputs() const override { return driver_->numberOfInputs(); }
  std::int32_t numberOfOutputs() const override { return driver_->numberOfOutputs(); }
  OutputList outputs() const override {
    std::lock_guard lock(mutex_);
    return *outputs_;
  }
  std::string inputLabelAtIndex(std::int32_t i) const override { return "Input " + std::to_string(i + 1); }
  std::string outputLabelAtIndex(std::int32_t i) const override {
    std::lock_guard lock(mutex_);
    return labels_.at(static_cast<std::size_t>(i));
  }

 private:
  NotificationCenter center_;
  std::shared_ptr<RecordingDriver> driver_;
  mutable std::mutex mutex_;
  std::shared_ptr<OutputList> outputs_ = std::make_shared<OutputList>();
  std::vector<std::string> labels_;
  std::vector<bool> locked_;
  std::atomic<bool> connected_{true};
  std::shared_ptr<const TableSnapshot> snapshot_ = std::make_shared<const TableSnapshot>();
};

}  // namespace zirido::test
