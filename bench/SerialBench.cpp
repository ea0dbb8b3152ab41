// Serial exchanges on a pseudo-terminal:
//  - one Sony switch through the plug-in (flush, 4 bytes out, 20 ms pause, 1 byte back, refresh)
//    against its floor (the same 20 ms pause plus the bare write and reply);
//  - the CPU time that a 1-second read time-out costs, waiting with poll() as the kit does,
//    and with the 1 ms sleep-and-retry loop it replaces.
// The router's side answers 0x84 to every 4-byte command from a thread of its own.
//
// Then, for each plug-in of the table below, against its `router-sim` on a pseudo-terminal:
//  - one switch exchange (the read-back a switch schedules is left out: it is the refresh) and
//    one full refresh, each beside its floor: the same commands written bare to the same
//    simulator, the same 20 ms pauses, the answers read with poll(); the counter line_ms is
//    what the bytes of the exchange take at the protocol's line rate on a real line, where a
//    pseudo-terminal takes none;
//  - the CPU time of one read time-out of the driver (the simulator silent), as cpu_ms.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench/BenchSerialPort.hpp"
#include "plugin-kit/CMatrixZiridoer.hpp"
#include "plugin-kit/PluginAbi.hpp"
#include "plugin-kit/SerialPort.hpp"
#include "tests/plugin-kit/SerialTestSupport.hpp"

namespace {

namespace fs = std::filesystem;

// A BenchSerialPort, with a router thread that acknowledges
// every 4-byte command at once (or stays silent).
class BenchRouter {
 public:
  explicit BenchRouter(bool answer) : answer_(answer) {
    thread_ = std::thread([this] { serve(); });
  }
  ~BenchRouter() {
    stop_ = true;
    thread_.join();
  }

 private:
  void serve() {
    int pending = 0;
    while (!stop_) {
      struct pollfd p {
        port_.master(), POLLIN, 0
      };
      if (::poll(&p, 1, 50) <= 0) continue;
      unsigned char buf[64];
      const ssize_t n = ::read(port_.master(), buf, sizeof buf);
      if (n <= 0 || !answer_) continue;
      pending += static_cast<int>(n);
      for (; pending >= 4; pending -= 4) {
        const unsigned char ack = 0x84;
        if (::write(port_.master(), &ack, 1) != 1) return;
      }
    }
  }

  bool answer_;
  zirido::bench::BenchSerialPort port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_SonySwitchExchange(benchmark::State& state) {
  BenchRouter router(true);
  void* module = ::dlopen((std::string(ZIRIDO_BIN_DIR) + "/Plugins/Sony 12x2.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    state.SkipWithError("plug-in not built");
    return;
  }
  auto factory = reinterpret_cast<ZiridoCreateDriverFunction>(::dlsym(module, ZIRIDO_PLUGIN_FACTORY_SYMBOL));
  const ZiridoHostServices host{sizeof(ZiridoHostServices), nullptr, [](void*, const char*, const void*) {},
                                [](void*, const char*) {}};
  {
    std::unique_ptr<zirido::CMatrixZiridoer> driver(factory(&host));
    if (!driver->openPort("bench-port")) {
      state.SkipWithError("cannot open the pseudo-terminal");
    } else {
      int input = 0;
      for (auto _ : state) {
        if (!driver->ziridoOutput(0, input++ % 12)) state.SkipWithError("switch not acknowledged");
      }
    }
  }
  ::dlclose(module);
}
BENCHMARK(BM_SonySwitchExchange)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

// The floor: the 20 ms pause the protocol asks for plus the bare write and the reply.
void BM_SonySwitchFloor(benchmark::State& state) {
  BenchRouter router(true);
  const int fd = zirido::OpenPortByName("bench-port");
  const unsigned char command[4] = {0x03, 0x01, 0x81, 0x01};
  for (auto _ : state) {
    if (::write(fd, command, 4) != 4) state.SkipWithError("write failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    struct pollfd p {
      fd, POLLIN, 0
    };
    unsigned char reply = 0;
    if (::poll(&p, 1, 1000) != 1 || ::read(fd, &reply, 1) != 1) state.SkipWithError("no reply");
  }
  ::close(fd);
}
BENCHMARK(BM_SonySwitchFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

// A silent router: one read that waits out its full 1-second time-out. The CPU column is the
// CPU the waiting thread used.
void BM_ReadTimeoutOneSecond(benchmark::State& state) {
  BenchRouter router(false);
  const int fd = zirido::OpenPortByName("bench-port");
  unsigned char byte = 0;
  for (auto _ : state) benchmark::DoNotOptimize(zirido::ReadBytes(fd, 1, &byte, 1.0));
  ::close(fd);
}
BENCHMARK(BM_ReadTimeoutOneSecond)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// For comparison: the same time-out waited with a 1 ms sleep after every empty read.
void BM_ReadTimeoutOneSecondSleepPolling(benchmark::State& state) {
  BenchRouter router(false);
  const int fd = zirido::OpenPortByName("bench-port");
  unsigned char byte = 0;
  for (auto _ : state) {
    const double start = zirido::CurrentTimeInSeconds();
    while (::read(fd, &byte, 1) != 1 && zirido::CurrentTimeInSeconds() - start < 1.0) ::usleep(1000);
  }
  ::close(fd);
}
BENCHMARK(BM_ReadTimeoutOneSecondSleepPolling)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One command of a floor exchange: its bytes, and how its answer ends (at a terminator, or
// after a fixed number of bytes).
struct FloorCommand {
  std::string bytes;
  int terminator = -1;
  std::size_t answerLength = 0;
};

struct SimulatedPlugin {
  const char* name;                  // the plug-in's file name
  std::vector<std::string> sim;      // router-sim's words and options, without --link
  std::int32_t address;              // "Serial Address"
  std::int32_t output;               // the switch benchmarked, 0-based
  std::int32_t input;
  std::vector<FloorCommand> switchFloor;   // what one switch exchange puts on the line
  std::vector<FloorCommand> refreshFloor;  // what one refresh puts on the line
  int baud;
  int bitsPerByte;  // start, data, parity and stop bits
};

// One status command per output, each answered with 4 bytes.
std::vector<FloorCommand> k2000Refresh() {
  std::vector<FloorCommand> commands;
  for (char output = '\x81'; output != '\x89'; ++output) commands.push_back({std::string{'\x05', '\x80', output, '\x81'}, -1, 4});
  return commands;
}
// The switch, answered "A" (the driver reads that byte only), then the refresh.
std::vector<FloorCommand> k2000Switch() {
  std::vector<FloorCommand> commands{{"\x01\x84\x86\x81", -1, 1}};
  for (auto& command : k2000Refresh()) commands.push_back(command);
  return commands;
}

const SimulatedPlugin kSimulatedPlugins[] = {
    {"Leitch Panacea",
     {"serial", "panacea", "--size", "32x32"},
     0,
     4,
     9,
     {{"X 0:10,5/1:10,5\n\r", '>'}},
     {{"R\r", '>'}},
     9600,
     10},
    // A switch is followed by the driver's refresh: both are on the line.
    {"GVG 10XL 12x1",
     {"serial", "gvg-10xl-ascii"},
     0,
     0,
     7,
     {{"\x02" "0077", -1, 3}, {"\x02" "00\x05", -1, 3}},
     {{"\x02" "00\x05", -1, 3}},
     38400,
     10},
    {"Knox 8x8",
     {"serial", "knox"},
     0,
     1,
     5,
     {{"B26\r", -1, 2}, {std::string("\x00\xA1", 2), -1, 4}},
     {{std::string("\x00\xA1", 2), -1, 4}},
     19200,
     10},
    {"K2000 8x8", {"serial", "k2000"}, 0, 5, 3, k2000Switch(), k2000Refresh(), 9600, 10},
};

// The simulator behind a link in a fresh folder, listed as the port "bench-sim".
class SimulatedRouter {
 public:
  explicit SimulatedRouter(const SimulatedPlugin& plugin, std::vector<std::string> extra = {})
      : sysfs_("ZIRIDO_SERIAL_SYSFS_DIR", dir_.path().string()),
        extra_("ZIRIDO_EXTRA_SERIAL_PORTS", (dir_ / "bench-sim").string()) {
    std::vector<std::string> args = plugin.sim;
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"--link", (dir_ / "bench-sim").string()});
    sim_ = std::make_unique<zirido::serialtest::RouterSim>(args);
    ready_ = sim_->waitUntilReady();
  }
  bool ready() const { return ready_; }
  // Reads what the simulator printed, so that its output pipe never fills.
  void drain() { sim_->sync(); }

 private:
  zirido::serialtest::TempDir dir_;
  zirido::serialtest::ScopedEnv sysfs_;
  zirido::serialtest::ScopedEnv extra_;
  std::unique_ptr<zirido::serialtest::RouterSim> sim_;
  bool ready_ = false;
};

// The plug-in's module and one driver, with a host that drops deferred calls: the read-back
// after a switch is benchmarked as the refresh.
class BenchDriver {
 public:
  explicit BenchDriver(const SimulatedPlugin& plugin)
      : module_(::dlopen((std::string(ZIRIDO_BIN_DIR) + "/Plugins/" + plugin.name + ".so").c_str(),
                         RTLD_NOW | RTLD_LOCAL)) {
    if (!module_) return;
    auto factory = reinterpret_cast<ZiridoCreateDriverFunction>(::dlsym(module_, ZIRIDO_PLUGIN_FACTORY_SYMBOL));
    static const ZiridoHostServices host{
        sizeof(ZiridoHostServices), nullptr, [](void*, const char*, const void*) {}, [](void*, const char*) {},
        [](void*, const zirido::CMatrixZiridoer*, std::uint32_t, ZiridoDeferredFunction, ZiridoDeferredFunction release,
           void* argument) { release(argument); }};
    if (factory) driver_.reset(factory(&host));
    if (driver_) driver_->setAddress(plugin.address);
  }
  ~BenchDriver() {
    driver_.reset();
    if (module_) ::dlclose(module_);
  }
  BenchDriver(const BenchDriver&) = delete;
  BenchDriver& operator=(const BenchDriver&) = delete;
  zirido::CMatrixZiridoer* operator->() const { return driver_.get(); }
  explicit operator bool() const { return driver_ != nullptr; }

 private:
  void* module_;
  std::unique_ptr<zirido::CMatrixZiridoer> driver_;
};

double processCpuSeconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The line time of `bytes` bytes plus the pauses, in milliseconds.
double lineMs(const SimulatedPlugin& plugin, std::size_t bytes, std::size_t commands) {
  return 1000.0 * static_cast<double>(bytes) * plugin.bitsPerByte / plugin.baud +
         static_cast<double>(commands) * 20.0;
}

enum class Exchange { Switch, Refresh };

void pluginExchange(benchmark::State& state, const SimulatedPlugin& plugin, Exchange exchange) {
  SimulatedRouter router(plugin);
  BenchDriver driver(plugin);
  if (!router.ready() || !driver || !driver->openPort("bench-sim")) {
    state.SkipWithError("no simulator or plug-in");
    return;
  }
  driver->refresh();
  for (auto _ : state) {
    const bool ok = exchange == Exchange::Switch ? driver->ziridoOutput(plugin.output, plugin.input)
                                                 : (driver->refresh(), driver->isConnected());
    if (!ok) state.SkipWithError("the router did not answer");
    state.PauseTiming();
    router.drain();
    state.ResumeTiming();
  }
}

// The same commands written bare: flush, write, 20 ms, read the answer with poll().
void pluginFloor(benchmark::State& state, const SimulatedPlugin& plugin, Exchange exchange) {
  SimulatedRouter router(plugin);
  const int fd = zirido::OpenPortByName("bench-sim");
  if (!router.ready() || fd < 1) {
    state.SkipWithError("no simulator");
    return;
  }
  zirido::ConfigurePort(fd, plugin.baud, 'n', 8, 1, 'n');
  const auto& commands = exchange == Exchange::Switch ? plugin.switchFloor : plugin.refreshFloor;
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& command : commands) {
      zirido::FlushInPort(fd);
      if (::write(fd, command.bytes.data(), command.bytes.size()) != static_cast<ssize_t>(command.bytes.size())) {
        state.SkipWithError("write failed");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::size_t got = 0;
      for (bool done = false; !done;) {
        struct pollfd p {
          fd, POLLIN, 0
        };
        unsigned char buf[512];
        if (::poll(&p, 1, 3000) != 1) {
          state.SkipWithError("no answer");
          break;
        }
        const ssize_t n = ::read(fd, buf, command.terminator >= 0 ? sizeof buf : command.answerLength - got);
        for (ssize_t i = 0; i < n; ++i) done |= buf[i] == command.terminator;
        got += static_cast<std::size_t>(std::max<ssize_t>(n, 0));
        done |= command.terminator < 0 && got >= command.answerLength;
      }
      bytes += command.bytes.size() + got;
    }
    state.PauseTiming();
    router.drain();
    state.ResumeTiming();
  }
  state.counters["line_ms"] = lineMs(plugin, bytes, commands.size());
  ::close(fd);
}

// One refresh against a silent simulator: the driver waits out its read time-out.
void pluginIdleTimeout(benchmark::State& state, const SimulatedPlugin& plugin) {
  SimulatedRouter router(plugin, {"--silent"});
  BenchDriver driver(plugin);
  if (!router.ready() || !driver || !driver->openPort("bench-sim")) {
    state.SkipWithError("no simulator or plug-in");
    return;
  }
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    const double cpuStart = processCpuSeconds();
    const double wallStart = zirido::CurrentTimeInSeconds();
    driver->refresh();
    cpu += processCpuSeconds() - cpuStart;
    wall += zirido::CurrentTimeInSeconds() - wallStart;
    if (driver->isConnected()) state.SkipWithError("the silent router answered");
  }
  state.counters["cpu_ms"] = 1000.0 * cpu / static_cast<double>(state.iterations());
  state.counters["waited_ms"] = 1000.0 * wall / static_cast<double>(state.iterations());
}

// One set of benchmarks per row of the table.
const bool kRegistered = [] {
  for (const auto& plugin : kSimulatedPlugins) {
    const std::string name = std::string("Plugin/") + plugin.name;
    benchmark::RegisterBenchmark((name + "/SwitchExchange").c_str(), pluginExchange, plugin, Exchange::Switch)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
    benchmark::RegisterBenchmark((name + "/SwitchFloor").c_str(), pluginFloor, plugin, Exchange::Switch)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
    benchmark::RegisterBenchmark((name + "/Refresh").c_str(), pluginExchange, plugin, Exchange::Refresh)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
    benchmark::RegisterBenchmark((name + "/RefreshFloor").c_str(), pluginFloor, plugin, Exchange::Refresh)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
    benchmark::RegisterBenchmark((name + "/IdleReadTimeout").c_str(), pluginIdleTimeout, plugin)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
