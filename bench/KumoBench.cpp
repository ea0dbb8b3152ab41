// A simulated 64 x 64 AJA KUMO (router-sim kumo) on loopback HTTP:
//  - one parameter read on the device's kept connection, and one on a fresh connection each
//    time (the floor a refresh is compared with, and what reusing the connection saves);
//  - a full refresh through the driver: the output count and one read per output, until the
//    driver's queue is done;
//  - a switch from another thread (the REST API's case) with its re-read 0.2 s later, until
//    the re-read's "Matrix Changed".

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/drivers/kumo/KumoMatrixZiridoer.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "tests/support/ChildProcess.hpp"

namespace {

using namespace zirido;

constexpr int kPorts = 64;

// The simulator, started once for the whole run.
class Sim {
 public:
  Sim()
      : child_(std::string(ZIRIDO_BIN_DIR) + "/router-sim",
               {"kumo", "--listen", "127.0.0.1:0", "--inputs", std::to_string(kPorts), "--outputs",
                std::to_string(kPorts)},
               dir_.path()) {
    if (!child_.waitForOut(" listening on ")) std::abort();
    const auto out = child_.out();
    const auto first = out.substr(0, out.find('\n'));
    address_ = "127.0.0.1:" + first.substr(first.rfind(':') + 1);
  }
  const std::string& address() const { return address_; }

 private:
  test::TempDir dir_;
  test::ChildProcess child_;
  std::string address_;
};

Sim& sim() {
  static Sim instance;
  return instance;
}

void BM_KumoReadKeptConnection(benchmark::State& state) {
  KumoDeviceController device;
  device.setIpAddress(sim().address());
  for (auto _ : state) benchmark::DoNotOptimize(device.selectedInputForOutput(0));
}
BENCHMARK(BM_KumoReadKeptConnection)->UseRealTime();

void BM_KumoReadFreshConnection(benchmark::State& state) {
  for (auto _ : state) {
    KumoDeviceController device;
    device.setIpAddress(sim().address());
    benchmark::DoNotOptimize(device.selectedInputForOutput(0));
  }
}
BENCHMARK(BM_KumoReadFreshConnection)->UseRealTime();

// The driver with its main loop on a thread, and a wait for its next "Matrix Changed".
class DriverRig {
 public:
  DriverRig() : thread_([this] { loop_.run(); }) {
    driver_ = std::make_shared<KumoMatrixZiridoer>(loop_, center_, [] { return nullptr; });
    token_ = center_.addObserver(kMatrixChangedNotification, driver_.get(), [this](const Notification&) {
      std::lock_guard lock(mutex_);
      ++changes_;
      changed_.notify_all();
    });
    loop_.runSync([&] { driver_->openPort(sim().address()); });
    driver_->drain();
  }
  ~DriverRig() {
    driver_->drain();
    loop_.runSync([&] { driver_.reset(); });
    token_.reset();
    loop_.stop();
    thread_.join();
  }
  KumoMatrixZiridoer& driver() { return *driver_; }
  // Waits for the driver's queue and for the notifications it has posted to the loop.
  void settle() {
    driver_->drain();
    loop_.runSync([] {});
  }
  int changes() {
    std::lock_guard lock(mutex_);
    return changes_;
  }
  void waitForChanges(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return changes_ >= count; });
  }

 private:
  RunLoop loop_;
  NotificationCenter center_;
  std::thread thread_;
  std::shared_ptr<KumoMatrixZiridoer> driver_;
  ObserverToken token_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int changes_ = 0;
};

void BM_KumoFullRefresh64(benchmark::State& state) {
  DriverRig rig;
  rig.driver().refresh();  // the first one also reads the names
  rig.driver().drain();
  for (auto _ : state) {
    rig.driver().refresh();
    rig.driver().drain();
  }
  state.counters["exchanges"] = kPorts + 1;
}
BENCHMARK(BM_KumoFullRefresh64)->UseRealTime();

void BM_KumoSwitchWithReread(benchmark::State& state) {
  DriverRig rig;
  rig.driver().refresh();
  rig.settle();
  int input = 0;
  for (auto _ : state) {
    const int seen = rig.changes();
    if (!rig.driver().ziridoOutput(5, input)) state.SkipWithError("the switch was refused");
    input = (input + 1) % kPorts;
    rig.waitForChanges(seen + 1);
  }
}
BENCHMARK(BM_KumoSwitchWithReread)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  ConsoleLog::setEchoToStderr(false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
