#pragma once
// Shared pieces of the core's tests: a scripted driver, a recording window, a main loop on a
// thread of its own.

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/core/MainWindowView.hpp"
#include "app/core/MatrixZiridoer.hpp"
#include "app/platform/RunLoop.hpp"

namespace zirido::test {

// A driver whose router is whatever the test says. It records what the application asks.
class ScriptedDriver : public MatrixZiridoer {
 public:
  explicit ScriptedDriver(NotificationCenter& center = NotificationCenter::defaultCenter()) : MatrixZiridoer(center) {}

  bool openPort(const std::string& name) override;
  void closePort() override;
  void refresh() override;
  bool ziridoOutput(std::int32_t output, std::int32_t input) override;
  bool openPortWithIPAddress(const std::string& address) override;
  bool supportsOpenWithIPAddress() const override { return true; }
  std::optional<std::string> inputLabelAtIndex(std::int32_t index) const override;
  std::optional<std::string> outputLabelAtIndex(std::int32_t index) const override;

  // The router as the test sets it up; takes effect at the next refresh or post().
  void setSize(std::int32_t inputs, std::int32_t outputs);
  void route(std::int32_t output, std::int32_t input) { setOutputState(output, input); }
  void setRouterConnected(bool connected) { setConnected(connected); }
  void post() { postMatrixChanged(); }
  // The link ends as a network driver reports it: closed, not connected, "Matrix Changed".
  void loseLink() {
    setOpen(false);
    setConnected(false);
    postMatrixChanged();
  }
  void setRouterInputName(std::int32_t index, std::string name);

  bool openResult = true;
  int opensToFail = 0;  // that many openings fail first (touched on the main loop)
  std::atomic<bool> switchResult{true};  // what ziridoOutput answers
  std::atomic<bool> refuseSwitches{false};  // takes the switch and keeps its routing (a router's NAK)
  bool postOnRefresh = true;              // false: a refresh that reports nothing, as a busy one
  std::atomic<int> refreshes{0};
  std::atomic<int> closes{0};
  std::vector<std::string> opened;           // names given to openPort / openPortWithIPAddress
  std::vector<std::pair<int, int>> switches;  // guarded by mutex
  mutable std::mutex mutex;

 private:
  std::vector<std::optional<std::string>> inputNames_;
};

class RecordingView : public MainWindowView {
 public:
  void setStatus(const std::string& text, const std::string& imageName) override;
  void setColumns(const std::vector<TableColumn>& columns) override;
  void setPopUpEntries(const std::vector<std::string>& titles) override;
  void reloadTable() override { ++reloads; }
  void showNotice(const std::string& text) override { notices.push_back(text); }

  std::vector<std::pair<std::string, std::string>> statuses;
  std::function<void(const std::string&)> onStatus;  // called with each status as it is set
  std::vector<TableColumn> columns;
  std::vector<std::string> popUpEntries;
  int popUpUpdates = 0;
  std::vector<std::string> notices;
  std::atomic<int> reloads{0};
};

class RecordingAlerts : public AlertPresenter {
 public:
  int runModal(const Alert& alert) override {
    shown.push_back(alert);
    return 0;
  }
  std::vector<Alert> shown;
};

// A main loop running on its own thread for the length of a test.
class LoopThread {
 public:
  LoopThread() : thread_([this] { loop.run(); }) {
    while (!loop.runSync([] {})) std::this_thread::yield();
  }
  ~LoopThread() {
    loop.stop();
    thread_.join();
  }
  // Runs fn on the loop and waits for it.
  void sync(const std::function<void()>& fn) { loop.runSync(fn); }
  // Waits until everything queued on the loop so far has run.
  void drain() { loop.runSync([] {}); }
  // Waits until `done` holds when checked on the loop; false after a generous limit (a hang).
  bool waitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
      bool ok = false;
      sync([&] { ok = done(); });
      if (ok) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  RunLoop loop;

 private:
  std::thread thread_;
};

}  // namespace zirido::test
