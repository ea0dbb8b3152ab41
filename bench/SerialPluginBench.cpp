// Serial plug-ins against a router on a pseudo-terminal that answers as fast as its line
// allows: each reply is written when the command and the reply would have crossed the wire at
// the protocol's baud rate (10 bits a byte), counted from the moment the command arrived.
//
// One row per plug-in. For each: one switch exchange (the switch and the refresh it makes) and
// one full refresh, beside two floors:
//  - floor: the pauses the protocol prescribes plus every byte at the line rate, one after the
//    other;
//  - wire: what no driver can beat, since the bytes cross the line during the 20 ms pause:
//    for each exchange the longer of the pause and its bytes' line time;
// the same refresh made bare, without the plug-in, on the same machine; and the CPU time of one
// exchange with a silent router, which waits out a read time-out.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSerialPort.hpp"
#include "plugin-kit/CMatrixZiridoer.hpp"
#include "plugin-kit/PluginAbi.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr double kPauseSeconds = 0.020;

// One command and its reply, in bytes.
struct Exchange {
  int command;
  int reply;
};

struct PluginRow {
  const char* plugin;  // the file name in bin/Plugins
  int baud;
  // Length of the command at the start of `pending`, 0 while it is incomplete.
  std::size_t (*commandLength)(std::span<const std::uint8_t> pending);
  // The router's reply to one command.
  Bytes (*reply)(std::span<const std::uint8_t> command);
  std::int32_t output, input;            // the switch measured
  std::vector<Exchange> switchExchange;  // the switch and the refresh after it
  std::vector<Exchange> refresh;
  // The k-th command of a full refresh, for the bare exchanges that the refresh is compared with.
  Bytes (*refreshCommand)(int k);
};

double lineSeconds(const PluginRow& row, int bytes) { return bytes * 10.0 / row.baud; }

double floorSeconds(const PluginRow& row, const std::vector<Exchange>& exchanges) {
  double total = 0;
  for (const auto& e : exchanges) total += kPauseSeconds + lineSeconds(row, e.command + e.reply);
  return total;
}

double wireSeconds(const PluginRow& row, const std::vector<Exchange>& exchanges) {
  double total = 0;
  for (const auto& e : exchanges) total += std::max(kPauseSeconds, lineSeconds(row, e.command + e.reply));
  return total;
}

// Kramer: two-byte commands; the status query a1 is answered with four bytes, a switch with two.
std::size_t kramerLength(std::span<const std::uint8_t> pending) { return pending.size() >= 2 ? 2 : 0; }
Bytes kramerReply(std::span<const std::uint8_t> command) {
  if (command[1] == 0xA1) return {0x30, 0x81, 0x30, 0x82};
  return {0x30, 0x42};
}

Bytes kramerStatusQuery(int) { return {0x00, 0xA1}; }

// Evertz: lines ended by a carriage return; ".S..." is answered with its update, ".IVnnn" with
// ".AVnnn,001".
std::size_t evertzLength(std::span<const std::uint8_t> pending) {
  const auto end = std::find(pending.begin(), pending.end(), '\r');
  return end == pending.end() ? 0 : static_cast<std::size_t>(end - pending.begin()) + 1;
}
Bytes evertzReply(std::span<const std::uint8_t> command) {
  std::string text(command.begin(), command.end());
  if (text.starts_with(".S")) {
    text[1] = 'U';
  } else {
    text = ".AV" + text.substr(3, text.size() - 4) + ",001\r";
  }
  return Bytes(text.begin(), text.end());
}

Bytes evertzInterrogation(int k) {
  char text[16];
  const int length = std::snprintf(text, sizeof text, ".IV%03d\r", k + 1);
  return Bytes(text, text + length);
}

const std::vector<PluginRow>& pluginTable() {
  static const std::vector<PluginRow> table{
      // Switch: 2 bytes out, 2 back; status: 2 out, 4 back. At 1200 baud the bytes outlast the pause.
      {"Kramer 8x2", 1200, kramerLength, kramerReply, 0, 4, {{2, 2}, {2, 4}}, {{2, 4}}, kramerStatusQuery},
      // Switch: ".SVABC001,005" and its update, 14 bytes each; then 32 interrogations of 7 bytes
      // answered with 11.
      {"Evertz 32x32", 38400, evertzLength, evertzReply, 0, 4,
       [] {
         std::vector<Exchange> exchanges{{14, 14}};
         exchanges.insert(exchanges.end(), 32, Exchange{7, 11});
         return exchanges;
       }(),
       std::vector<Exchange>(32, Exchange{7, 11}), evertzInterrogation},
  };
  return table;
}

// A BenchSerialPort, with a router thread that answers each
// command of `row` when the line would have carried it and its reply (or stays silent).
class PacedRouter {
 public:
  PacedRouter(const PluginRow& row, bool answer) : row_(row), answer_(answer) {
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
    while (!stop_) {
      struct pollfd p {
        port_.master(), POLLIN, 0
      };
      if (::poll(&p, 1, 50) <= 0) continue;
      const auto arrived = Clock::now();
      std::uint8_t buffer[256];
      const ssize_t n = ::read(port_.master(), buffer, sizeof buffer);
      if (n <= 0 || !answer_) continue;
      pending.insert(pending.end(), buffer, buffer + n);
      while (const std::size_t length = row_.commandLength(pending)) {
        const Bytes reply = row_.reply({pending.data(), length});
        const double seconds = lineSeconds(row_, static_cast<int>(length + reply.size()));
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(length));
        std::this_thread::sleep_until(arrived + std::chrono::duration<double>(seconds));
        if (::write(port_.master(), reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return;
      }
    }
  }

  const PluginRow& row_;
  bool answer_;
  zirido::bench::BenchSerialPort port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The plug-in's module and one driver of it, open on the router's port.
class OpenDriver {
 public:
  explicit OpenDriver(const PluginRow& row)
      : module_(
            ::dlopen((std::string(ZIRIDO_BIN_DIR) + "/Plugins/" + row.plugin + ".so").c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (!module_) return;
    auto factory = reinterpret_cast<ZiridoCreateDriverFunction>(::dlsym(module_, ZIRIDO_PLUGIN_FACTORY_SYMBOL));
    driver_.reset(factory ? factory(&kHost) : nullptr);
    if (driver_ && !driver_->openPort("bench-port")) driver_.reset();
  }
  ~OpenDriver() {
    driver_.reset();
    if (module_) ::dlclose(module_);
  }
  OpenDriver(const OpenDriver&) = delete;
  OpenDriver& operator=(const OpenDriver&) = delete;
  zirido::CMatrixZiridoer* get() const { return driver_.get(); }

 private:
  static constexpr ZiridoHostServices kHost{sizeof(ZiridoHostServices), nullptr, [](void*, const char*, const void*) {},
                                            [](void*, const char*) {}};
  void* module_;
  std::unique_ptr<zirido::CMatrixZiridoer> driver_;
};

double threadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Runs `exchange` once per iteration and reports its mean wall time beside both floors.
template <typename Call>
void measure(benchmark::State& state, const PluginRow& row, const std::vector<Exchange>& exchanges, Call exchange) {
  PacedRouter router(row, true);
  OpenDriver driver(row);
  if (!driver.get()) {
    state.SkipWithError("plug-in not built or port not opened");
    return;
  }
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!exchange(*driver.get())) state.SkipWithError("exchange failed");
    total += std::chrono::duration<double>(Clock::now() - start).count();
  }
  const double mean = total / static_cast<double>(state.iterations());
  state.counters["floor_ms"] = floorSeconds(row, exchanges) * 1e3;
  state.counters["wire_ms"] = wireSeconds(row, exchanges) * 1e3;
  state.counters["x_floor"] = mean / floorSeconds(row, exchanges);
  state.counters["x_wire"] = mean / wireSeconds(row, exchanges);
}

void BM_SwitchExchange(benchmark::State& state, const PluginRow* row) {
  measure(state, *row, row->switchExchange,
          [&](zirido::CMatrixZiridoer& driver) { return driver.ziridoOutput(row->output, row->input); });
}

void BM_FullRefresh(benchmark::State& state, const PluginRow* row) {
  measure(state, *row, row->refresh, [](zirido::CMatrixZiridoer& driver) {
    driver.refresh();
    return driver.isConnected();
  });
}

// The same refresh without the plug-in: each command written bare, the 20 ms pause, and a
// wait (in poll) for its whole reply. What the plug-in costs beyond this is its own; what this
// costs beyond the wire floor is the machine's (timer slack, scheduling under load).
void BM_BareRefresh(benchmark::State& state, const PluginRow* row) {
  PacedRouter router(*row, true);
  const int fd = ::open(std::getenv("ZIRIDO_EXTRA_SERIAL_PORTS"), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  struct termios raw {};
  ::tcgetattr(fd, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(fd, TCSANOW, &raw);
  for (auto _ : state) {
    for (std::size_t k = 0; k < row->refresh.size(); ++k) {
      const Bytes command = row->refreshCommand(static_cast<int>(k));
      if (::write(fd, command.data(), command.size()) != static_cast<ssize_t>(command.size())) {
        state.SkipWithError("write failed");
      }
      std::this_thread::sleep_for(std::chrono::duration<double>(kPauseSeconds));
      std::uint8_t buffer[64];
      for (int got = 0; got < row->refresh[k].reply;) {
        struct pollfd p {
          fd, POLLIN, 0
        };
        const ssize_t n = ::poll(&p, 1, 1000) == 1 ? ::read(fd, buffer, sizeof buffer) : -1;
        if (n <= 0) {
          state.SkipWithError("no reply");
          break;
        }
        got += static_cast<int>(n);
      }
    }
  }
  ::close(fd);
  state.counters["wire_ms"] = wireSeconds(*row, row->refresh) * 1e3;
}

// A silent router: the switch waits out its 1-second read time-out. cpu_ms is the CPU the
// calling thread used for the whole exchange.
void BM_SilentSwitchCpu(benchmark::State& state, const PluginRow* row) {
  PacedRouter silent(*row, false);
  OpenDriver driver(*row);  // opening's own first exchange times out too; it is not measured
  if (!driver.get()) {
    state.SkipWithError("plug-in not built or port not opened");
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    const double start = threadCpuSeconds();
    if (driver.get()->ziridoOutput(row->output, row->input)) state.SkipWithError("a silent router acknowledged");
    cpu += threadCpuSeconds() - start;
  }
  state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations()) * 1e3;
}

const int registered = [] {
  for (const auto& row : pluginTable()) {
    const std::string name = row.plugin;
    const bool slow = row.refresh.size() > 4;  // a refresh of many interrogations takes most of a second
    benchmark::RegisterBenchmark(("SwitchExchange/" + name).c_str(), BM_SwitchExchange, &row)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(slow ? 5 : 30);
    benchmark::RegisterBenchmark(("FullRefresh/" + name).c_str(), BM_FullRefresh, &row)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(slow ? 5 : 30);
    benchmark::RegisterBenchmark(("BareRefresh/" + name).c_str(), BM_BareRefresh, &row)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(slow ? 5 : 30);
    benchmark::RegisterBenchmark(("SilentSwitchCpu/" + name).c_str(), BM_SilentSwitchCpu, &row)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(2);
  }
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
