// The Triton routers against `router-sim serial triton` on a pseudo-terminal, one row per model:
//  - one switch (its crosspoint commands and the status query that follows) and one full
//    refresh, beside the protocol's floor: the 20 ms pause before each read plus, on a real
//    line, every byte at 19200 baud (10 bits a byte). A pseudo-terminal carries bytes at once,
//    so `ratio` compares with the pauses alone; `line_floor_ms` is what a real line adds.
//    The 32x32's one-second spacing of status queries is left out here (the driver is told the
//    next query may start at once) and measured on its own in BM_TritonPacedRefresh;
//  - the CPU time a silent router's read time-out costs the waiting thread (`cpu_ms`).

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plugin-kit/SerialPort.hpp"
#include "plugins/triton/CTritonSerialMatrixZiridoer.hpp"
#include "tests/support/ChildProcess.hpp"

namespace {

namespace fs = std::filesystem;
using zirido::CTritonSerialMatrixZiridoer;
namespace triton = zirido::triton;

constexpr double kPauseMs = 20.0;
constexpr double kByteMs = 10.0 * 1000.0 / 19200.0;

// `router-sim serial triton` behind a link in a fresh folder, its output in files there.
class SimulatedTriton {
 public:
  SimulatedTriton(const triton::Model& model, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{
        "serial", "triton", "--variant", std::string(model.name), "--link", (dir_.path() / "bench-port").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    ::setenv("ZIRIDO_SERIAL_SYSFS_DIR", dir_.path().c_str(), 1);
    ::setenv("ZIRIDO_EXTRA_SERIAL_PORTS", (dir_.path() / "bench-port").c_str(), 1);
    sim_ = std::make_unique<zirido::test::ChildProcess>(std::string(ZIRIDO_BIN_DIR) + "/router-sim", args, dir_.path());
    ready_ = sim_->waitForOut("ready ");
  }
  bool ready() const { return ready_; }

 private:
  zirido::test::TempDir dir_;
  std::unique_ptr<zirido::test::ChildProcess> sim_;
  bool ready_ = false;
};

const triton::Model& model(const benchmark::State& state) {
  return triton::kModels[static_cast<std::size_t>(state.range(0))];
}

double switchBytes(const triton::Model& m) {
  return static_cast<double>(m.switchCodes.codes().size() * (triton::kCrosspointLength + triton::kAcknowledgeLength));
}
double refreshBytes(const triton::Model& m) {
  return static_cast<double>(triton::kStatusRequestLength + m.statusReplyLength());
}

// Runs `call` once per iteration and reports its mean time beside the floor.
template <typename Call>
void measure(benchmark::State& state, double ptyFloorMs, double bytes, Call call) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!call()) state.SkipWithError("the exchange failed");
  }
  const double meanMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
                        static_cast<double>(state.iterations());
  state.counters["mean_ms"] = meanMs;
  state.counters["floor_ms"] = ptyFloorMs;
  state.counters["ratio"] = meanMs / ptyFloorMs;
  state.counters["line_floor_ms"] = ptyFloorMs + bytes * kByteMs;
}

void BM_TritonSwitch(benchmark::State& state) {
  const triton::Model& m = model(state);
  state.SetLabel(std::string(m.name));
  SimulatedTriton sim(m);
  CTritonSerialMatrixZiridoer driver(m);
  if (!sim.ready() || !driver.openPort("bench-port")) {
    state.SkipWithError("cannot open the simulator's port");
    return;
  }
  const double exchanges = static_cast<double>(m.switchCodes.codes().size() + 1);
  int input = 0;
  measure(state, exchanges * kPauseMs, switchBytes(m) + refreshBytes(m), [&] {
    driver.setNextRefreshMinimumDate(CTritonSerialMatrixZiridoer::Clock::now());
    return driver.ziridoOutput(0, input++ % m.inputs) && driver.isConnected();
  });
}
BENCHMARK(BM_TritonSwitch)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

void BM_TritonRefresh(benchmark::State& state) {
  const triton::Model& m = model(state);
  state.SetLabel(std::string(m.name));
  SimulatedTriton sim(m);
  CTritonSerialMatrixZiridoer driver(m);
  if (!sim.ready() || !driver.openPort("bench-port")) {
    state.SkipWithError("cannot open the simulator's port");
    return;
  }
  measure(state, kPauseMs, refreshBytes(m), [&] {
    driver.setNextRefreshMinimumDate(CTritonSerialMatrixZiridoer::Clock::now());
    driver.refresh();
    return driver.isConnected();
  });
}
BENCHMARK(BM_TritonRefresh)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

// The same status query done bare on this machine: a write, the 20 ms sleep and a read of the
// whole reply with poll(). What it costs above 20 ms is the machine's, not the driver's.
void BM_TritonBareRefresh(benchmark::State& state) {
  const triton::Model& m = model(state);
  state.SetLabel(std::string(m.name));
  SimulatedTriton sim(m);
  const int fd = sim.ready() ? zirido::OpenPortByName("bench-port") : -1;
  if (fd < 1) {
    state.SkipWithError("cannot open the simulator's port");
    return;
  }
  zirido::ConfigurePort(fd, 19200, 'n', 8, 1, 'n');
  const triton::StatusRequest request = triton::statusRequest(m, 0);
  std::vector<std::uint8_t> reply(m.statusReplyLength());
  measure(state, kPauseMs, refreshBytes(m), [&] {
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::size_t got = 0;
    while (got < reply.size()) {
      struct pollfd p {
        fd, POLLIN, 0
      };
      if (::poll(&p, 1, 1000) != 1) return false;
      const ssize_t n = ::read(fd, reply.data() + got, reply.size() - got);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  });
  ::close(fd);
}
BENCHMARK(BM_TritonBareRefresh)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

// The 32x32 back to back: each query waits for the second since the one before.
void BM_TritonPacedRefresh(benchmark::State& state) {
  const triton::Model& m = triton::kModels[0];
  state.SetLabel(std::string(m.name));
  SimulatedTriton sim(m);
  CTritonSerialMatrixZiridoer driver(m);
  if (!sim.ready() || !driver.openPort("bench-port")) {
    state.SkipWithError("cannot open the simulator's port");
    return;
  }
  measure(state, m.refreshSpacingSeconds * 1000.0, 0.0, [&] {
    driver.refresh();
    return driver.isConnected();
  });
}
BENCHMARK(BM_TritonPacedRefresh)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

double threadCpuMs() {
  struct rusage usage {};
  ::getrusage(RUSAGE_THREAD, &usage);
  return (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

// A silent router: each refresh waits out the model's whole read time-out.
void BM_TritonIdleReadTimeout(benchmark::State& state) {
  const triton::Model& m = model(state);
  state.SetLabel(std::string(m.name));
  SimulatedTriton sim(m, {"--silent"});
  CTritonSerialMatrixZiridoer driver(m);
  if (!sim.ready() || !driver.openPort("bench-port")) {
    state.SkipWithError("cannot open the simulator's port");
    return;
  }
  double cpuMs = 0.0;
  for (auto _ : state) {
    driver.setNextRefreshMinimumDate(CTritonSerialMatrixZiridoer::Clock::now());
    const double before = threadCpuMs();
    driver.refresh();
    cpuMs += threadCpuMs() - before;
  }
  state.counters["cpu_ms"] = cpuMs / static_cast<double>(state.iterations());
  state.counters["timeout_ms"] = m.replyTimeoutSeconds * 1000.0;
}
BENCHMARK(BM_TritonIdleReadTimeout)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
