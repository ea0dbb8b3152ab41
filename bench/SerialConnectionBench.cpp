// Plug-ins whose driver keeps a serial port object (the variant base class), on a
// pseudo-terminal:
//  - a table of plug-ins: one switch exchange and one full refresh each, against a router that
//    answers no sooner than the command and its answer take at the line rate, beside the
//    protocol's floor (the pauses it prescribes plus those bytes at the line rate) and beside
//    the same exchange made bare (written, then read with poll(), without the plug-in);
//  - the CPU time of an idle 30-second read time-out of the serial port object.
// The router's side answers from a thread of its own.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plugin-kit/Bcd.hpp"
#include "bench/BenchSerialPort.hpp"
#include "plugin-kit/CMatrixZiridoer.hpp"
#include "plugin-kit/PluginAbi.hpp"
#include "plugin-kit/SerialMatrixZiridoer.hpp"
#include "plugin-kit/SerialPort.hpp"
#include "plugin-kit/SerialPortConnection.hpp"

namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

// The router's part: given what it received so far, how many bytes make one complete command
// (0: not yet) and its answer.
using Responder = std::function<std::size_t(const Bytes& pending, Bytes& reply)>;

// A BenchSerialPort, answered by `responder` from a thread of
// its own; each answer is held back until the command and the answer would have crossed a line
// of `baud` with `bitsPerCharacter` (at once for a baud of 0).
class PacedRouter {
 public:
  PacedRouter(Responder responder, int baud, int bitsPerCharacter)
      : responder_(std::move(responder)),
        secondsPerByte_(baud > 0 ? static_cast<double>(bitsPerCharacter) / baud : 0.0) {
    thread_ = std::thread([this] { serve(); });
  }
  ~PacedRouter() {
    stop_ = true;
    thread_.join();
  }
  PacedRouter(const PacedRouter&) = delete;
  PacedRouter& operator=(const PacedRouter&) = delete;

 private:
  void serve() {
    Bytes pending;
    auto firstByteAt = std::chrono::steady_clock::now();
    while (!stop_) {
      struct pollfd p {
        port_.master(), POLLIN, 0
      };
      if (::poll(&p, 1, 50) <= 0) continue;
      unsigned char buf[256];
      const ssize_t n = ::read(port_.master(), buf, sizeof buf);
      if (n <= 0) continue;
      if (pending.empty()) firstByteAt = std::chrono::steady_clock::now();
      pending.insert(pending.end(), buf, buf + n);
      Bytes reply;
      while (const std::size_t used = responder_(pending, reply)) {
        const double lineSeconds = static_cast<double>(used + reply.size()) * secondsPerByte_;
        std::this_thread::sleep_until(firstByteAt + std::chrono::duration<double>(lineSeconds));
        if (!reply.empty() && ::write(port_.master(), reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) {
          return;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
        reply.clear();
        firstByteAt = std::chrono::steady_clock::now();
      }
    }
  }

  Responder responder_;
  double secondsPerByte_;
  zirido::bench::BenchSerialPort port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The Sigma MRX: "SC\r" answered with the 130-byte frame, "I..O..\r" with "\r\nOK\r".
std::size_t sigmaResponder(const Bytes& pending, Bytes& reply) {
  const auto cr = std::find(pending.begin(), pending.end(), '\r');
  if (cr == pending.end()) return 0;
  const std::string command(pending.begin(), cr);
  if (command == "SC") {
    reply.assign(130, '0');
    reply.front() = 0x1F;
    for (int o = 0; o < 32; ++o) reply[97 + static_cast<std::size_t>(o)] = static_cast<std::uint8_t>(zirido::i2bcd(o + 1));
    reply.back() = 0x0D;
  } else {
    reply = {'\r', '\n', 'O', 'K', '\r'};
  }
  return static_cast<std::size_t>(cr - pending.begin()) + 1;
}

// A silent router takes everything in and answers nothing.
std::size_t silentResponder(const Bytes& pending, Bytes& reply) {
  reply.clear();
  return pending.size();
}

// ---- A table of plug-ins -------------------------------------------------------------------

// A plug-in's driver, of either base class, behind the three calls the benchmark makes.
struct BenchDriver {
  std::function<bool(const std::string&)> openPort;
  std::function<bool(std::int32_t, std::int32_t)> ziridoOutput;
  std::function<void()> refresh;
  std::function<bool()> isConnected;
  std::shared_ptr<void> owner;
};

template <typename Driver>
BenchDriver benchDriver(Driver* driver) {
  std::shared_ptr<Driver> owned(driver);
  return {[owned](const std::string& name) { return owned->openPort(name); },
          [owned](std::int32_t output, std::int32_t input) { return owned->ziridoOutput(output, input); },
          [owned] { owned->refresh(); }, [owned] { return owned->isConnected(); }, owned};
}

// A host whose deferred calls are dropped, so that a switch is timed without the refresh it
// asks for afterwards.
ZiridoHostServices benchHost() {
  return {sizeof(ZiridoHostServices), nullptr, [](void*, const char*, const void*) {}, [](void*, const char*) {},
          [](void*, const zirido::CMatrixZiridoer*, std::uint32_t, ZiridoDeferredFunction,
             ZiridoDeferredFunction release, void* argument) {
            if (release) release(argument);
          }};
}

struct PluginRow {
  const char* name;
  const char* file;  // in bin/Plugins, without ".so"
  int baud;
  int bitsPerCharacter;  // start + data + parity + stop bits
  Responder responder;
  // One switch (output, input): its command, the length of the answer, the pauses the
  // protocol prescribes.
  std::int32_t output, input;
  std::string switchCommand;
  std::size_t switchAnswerBytes;
  double switchPauseSeconds;
  // One full refresh; an empty command: the protocol has no status query.
  std::string refreshCommand;
  std::size_t refreshAnswerBytes;
  double refreshPauseSeconds;
};

const std::vector<PluginRow>& pluginRows() {
  static const std::vector<PluginRow> rows{
      {"SigmaMRX", "Sigma MRX 32x32", 38400, 10, sigmaResponder, 2, 4, "I5O3\r", 5, 0.0, "SC\r", 130, 0.0},
  };
  return rows;
}

// Loads the row's plug-in as the program does and opens the bench port.
std::optional<BenchDriver> openPlugin(const PluginRow& row, void*& module, const ZiridoHostServices& host) {
  module = ::dlopen((std::string(ZIRIDO_BIN_DIR) + "/Plugins/" + row.file + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return std::nullopt;
  auto factory = reinterpret_cast<ZiridoCreateDriverFunction>(::dlsym(module, ZIRIDO_PLUGIN_FACTORY_SYMBOL));
  auto base = reinterpret_cast<ZiridoPluginDriverBaseFunction>(::dlsym(module, ZIRIDO_PLUGIN_DRIVER_BASE_SYMBOL));
  zirido::CMatrixZiridoer* made = factory ? factory(&host) : nullptr;
  if (!made) return std::nullopt;
  BenchDriver driver = base && base() == ZIRIDO_DRIVER_BASE_SERIAL_MATRIX_ZIRIDOER
                           ? benchDriver(reinterpret_cast<zirido::SerialMatrixZiridoer*>(made))
                           : benchDriver(made);
  if (!driver.openPort("bench-port")) return std::nullopt;
  return driver;
}

enum class Exchange { Switch, Refresh, BareSwitch, BareRefresh };

// The exchange through the plug-in, or bare: the command written, the pauses slept and the
// answer read with poll() on the same port, the least any driver can do on this machine.
void runPluginExchange(benchmark::State& state, const PluginRow& row, Exchange exchange) {
  const bool refresh = exchange == Exchange::Refresh || exchange == Exchange::BareRefresh;
  const std::string& command = refresh ? row.refreshCommand : row.switchCommand;
  const std::size_t answerBytes = refresh ? row.refreshAnswerBytes : row.switchAnswerBytes;
  const double pauseSeconds = refresh ? row.refreshPauseSeconds : row.switchPauseSeconds;
  const double floorSeconds =
      pauseSeconds + static_cast<double>(command.size() + answerBytes) * row.bitsPerCharacter / row.baud;
  PacedRouter router(row.responder, row.baud, row.bitsPerCharacter);
  const ZiridoHostServices host = benchHost();
  void* module = nullptr;
  const auto start = std::chrono::steady_clock::now();
  if (exchange == Exchange::BareSwitch || exchange == Exchange::BareRefresh) {
    const int fd = zirido::OpenPortByName("bench-port");
    std::vector<std::uint8_t> answer(answerBytes);
    for (auto _ : state) {
      if (::write(fd, command.data(), command.size()) != static_cast<ssize_t>(command.size())) {
        state.SkipWithError("write failed");
      }
      if (pauseSeconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(pauseSeconds));
      std::size_t got = 0;
      while (got < answerBytes) {
        struct pollfd p {
          fd, POLLIN, 0
        };
        const ssize_t n = ::poll(&p, 1, 1000) == 1 ? ::read(fd, answer.data() + got, answerBytes - got) : -1;
        if (n <= 0) {
          state.SkipWithError("no answer");
          break;
        }
        got += static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
  } else if (auto driver = openPlugin(row, module, host)) {
    std::int32_t n = 0;
    for (auto _ : state) {
      if (refresh) {
        driver->refresh();
      } else if (!driver->ziridoOutput(row.output, row.input + n++ % 2)) {
        state.SkipWithError("switch not acknowledged");
      }
      if (!driver->isConnected()) state.SkipWithError("the router did not answer");
    }
  } else {
    state.SkipWithError("plug-in not built or port not opened");
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (module) ::dlclose(module);
  state.counters["floor_ms"] = floorSeconds * 1000.0;
  state.counters["x_floor"] = elapsed / (floorSeconds * static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1)));
}

[[maybe_unused]] const bool pluginBenchmarksRegistered = [] {
  const auto add = [](const std::string& name, const PluginRow& row, Exchange exchange) {
    benchmark::RegisterBenchmark(name.c_str(),
                                 [&row, exchange](benchmark::State& state) { runPluginExchange(state, row, exchange); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(40);
  };
  for (const auto& row : pluginRows()) {
    add(std::string("BM_PluginSwitch/") + row.name, row, Exchange::Switch);
    add(std::string("BM_PluginSwitchBare/") + row.name, row, Exchange::BareSwitch);
    if (!row.refreshCommand.empty()) {
      add(std::string("BM_PluginRefresh/") + row.name, row, Exchange::Refresh);
      add(std::string("BM_PluginRefreshBare/") + row.name, row, Exchange::BareRefresh);
    }
  }
  return true;
}();

// A silent router: one read of the serial port object waits out its whole 30-second default
// time-out. cpu_ms is the CPU the process used meanwhile (goal: under 1 ms).
void BM_SerialPortConnectionIdleReadTimeout(benchmark::State& state) {
  PacedRouter router(silentResponder, 0, 0);
  const auto ports = zirido::SerialPortConnection::availableSerialPorts();
  std::shared_ptr<zirido::SerialPortConnection> connection;
  for (const auto& port : ports.value_or(std::vector<zirido::SerialPortDescription>{})) {
    if (port.at(zirido::kSerialPortDeviceNameKey) == "bench-port") {
      connection = zirido::SerialPortConnection::initWithDictionary(port);
    }
  }
  if (!connection || !connection->open(nullptr)) {
    state.SkipWithError("cannot open the pseudo-terminal");
    return;
  }
  double cpuSeconds = 0;
  for (auto _ : state) {
    struct rusage before {};
    struct rusage after {};
    ::getrusage(RUSAGE_THREAD, &before);
    benchmark::DoNotOptimize(connection->readDataWithSize(130));
    ::getrusage(RUSAGE_THREAD, &after);
    const auto seconds = [](const struct rusage& r) {
      return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
             static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    cpuSeconds += seconds(after) - seconds(before);
  }
  state.counters["cpu_ms"] = cpuSeconds * 1000.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SerialPortConnectionIdleReadTimeout)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
