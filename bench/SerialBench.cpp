// Serial exchanges on a pseudo-terminal:
//  - for each plug-in of the table below, one switch (the switch exchange and the refresh the
//    driver makes after it) and one full refresh through the plug-in as the program loads it,
//    each beside its floor: the same frames written bare, with the 20 ms pause the protocols
//    prescribe after every command, and the replies read as soon as they are there. A
//    pseudo-terminal moves bytes at once; the counter line_ms gives what the same bytes would
//    add on a real line at the plug-in's line settings;
//  - the CPU time that a 1-second read time-out costs, waiting with poll() as the kit does,
//    and with the 1 ms sleep-and-retry loop it replaces.
// The router's side answers from a thread of its own, with the protocol's replies.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "plugin-kit/CMatrixZiridoer.hpp"
#include "plugin-kit/PluginAbi.hpp"
#include "plugin-kit/SerialPort.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// How a router answers: the bytes of the first complete frame at the start of `pending` it
// takes (0: wait for more) and its reply.
using Responder = std::function<std::size_t(std::span<const std::uint8_t> pending, Bytes& reply)>;

// A pseudo-terminal behind a link in a fresh folder, with a router thread that answers with
// `responder` (none: stays silent).
class BenchRouter {
 public:
  explicit BenchRouter(Responder responder) : responder_(std::move(responder)) {
    std::string pattern = (fs::temp_directory_path() / "zirido-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) std::abort();
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0) std::abort();
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios raw {};
    ::tcgetattr(slave_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave_, TCSANOW, &raw);
    fs::create_symlink(name, dir_ / "bench-port");
    ::setenv("ZIRIDO_SERIAL_SYSFS_DIR", dir_.c_str(), 1);
    ::setenv("ZIRIDO_EXTRA_SERIAL_PORTS", (dir_ / "bench-port").c_str(), 1);
    thread_ = std::thread([this] { serve(); });
  }
  ~BenchRouter() {
    stop_ = true;
    thread_.join();
    ::close(slave_);
    ::close(master_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  void serve() {
    Bytes pending;
    while (!stop_) {
      struct pollfd p {
        master_, POLLIN, 0
      };
      if (::poll(&p, 1, 50) <= 0) continue;
      std::uint8_t buf[256];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0 || !responder_) continue;
      pending.insert(pending.end(), buf, buf + n);
      for (;;) {
        Bytes reply;
        const std::size_t used = responder_(pending, reply);
        if (used == 0) break;
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(std::min(used, pending.size())));
        if (!reply.empty() && ::write(master_, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
          return;
      }
    }
  }

  Responder responder_;
  fs::path dir_;
  int master_ = -1;
  int slave_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One command and the length of its reply.
struct Exchange {
  Bytes command;
  int replyLength;
};

struct BenchPlugin {
  const char* matrixTypeName;
  Responder responder;
  std::int32_t output;
  std::int32_t input;
  std::vector<Exchange> switchExchanges;   // the switch and the refresh after it
  std::vector<Exchange> refreshExchanges;  // one full refresh
  int baud;
  int bitsPerByte;  // start, data, parity and stop bits
};

std::vector<Exchange> k2000Refresh() {
  std::vector<Exchange> exchanges;
  for (std::uint8_t output = 0x81; output <= 0x88; ++output) exchanges.push_back({{0x05, 0x80, output, 0x81}, 4});
  return exchanges;
}

std::vector<Exchange> operator+(std::vector<Exchange> first, const std::vector<Exchange>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

const std::vector<BenchPlugin>& benchPlugins() {
  static const std::vector<BenchPlugin> plugins{
      {"Sony 12x2",
       [](std::span<const std::uint8_t> pending, Bytes& reply) -> std::size_t {
         if (pending.size() < 4) return 0;
         reply = {0x84};
         return 4;
       },
       0,
       4,
       {{{0x03, 0x01, 0x81, 0x05}, 1}},
       {},
       38400,
       11},
      {"GVG 10XL 12x1",
       [selected = std::make_shared<std::uint8_t>('0')](std::span<const std::uint8_t> pending,
                                                        Bytes& reply) -> std::size_t {
         if (pending.size() < 4) return 0;
         if (pending[3] == 0x05) {
           reply = {*selected, '\r', '\n'};
           return 4;
         }
         if (pending.size() < 5) return 0;
         *selected = pending[3];
         reply = {*selected, '\r', '\n'};
         return 5;
       },
       0,
       7,
       {{{0x02, 0x30, 0x30, 0x37, 0x37}, 3}, {{0x02, 0x30, 0x30, 0x05}, 3}},
       {{{0x02, 0x30, 0x30, 0x05}, 3}},
       38400,
       10},
      {"Knox 8x8",
       [](std::span<const std::uint8_t> pending, Bytes& reply) -> std::size_t {
         if (pending.size() >= 2 && pending[1] == 0xA1) {
           reply = {0x30, 0x81, 0x30, 0x82};
           return 2;
         }
         if (pending.size() < 4) return 0;
         reply = {0x30, 0x82};
         return 4;
       },
       1,
       5,
       {{{0x42, 0x32, 0x36, 0x0D}, 2}, {{0x00, 0xA1}, 4}},
       {{{0x00, 0xA1}, 4}},
       19200,
       10},
      {"K2000 8x8",
       [](std::span<const std::uint8_t> pending, Bytes& reply) -> std::size_t {
         if (pending.size() < 4) return 0;
         if (pending[0] == 0x01) {
           reply = {0x41, pending[1], pending[2], pending[3]};
         } else {
           reply = {0x05, pending[2], 0x81, pending[3]};
         }
         return 4;
       },
       5, 3, std::vector<Exchange>{{{0x01, 0x84, 0x86, 0x81}, 1}} + k2000Refresh(), k2000Refresh(), 9600, 10},
  };
  return plugins;
}

// The time the exchanges' bytes take on a real line, in milliseconds.
double lineMilliseconds(const BenchPlugin& plugin, const std::vector<Exchange>& exchanges) {
  std::size_t bytes = 0;
  for (const auto& e : exchanges) bytes += e.command.size() + static_cast<std::size_t>(e.replyLength);
  return 1000.0 * static_cast<double>(bytes * static_cast<std::size_t>(plugin.bitsPerByte)) / plugin.baud;
}

const ZiridoHostServices kHost{sizeof(ZiridoHostServices), nullptr, [](void*, const char*, const void*) {},
                               [](void*, const char*) {}};

// The plug-in as the program loads it, open on the bench router: a switch, or a refresh.
void runPlugin(benchmark::State& state, const BenchPlugin& plugin, bool switching) {
  BenchRouter router(plugin.responder);
  void* module = ::dlopen((std::string(ZIRIDO_BIN_DIR) + "/Plugins/" + plugin.matrixTypeName + ".so").c_str(),
                          RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    state.SkipWithError("plug-in not built");
    return;
  }
  auto factory = reinterpret_cast<ZiridoCreateDriverFunction>(::dlsym(module, ZIRIDO_PLUGIN_FACTORY_SYMBOL));
  {
    std::unique_ptr<zirido::CMatrixZiridoer> driver(factory(&kHost));
    if (!driver->openPort("bench-port")) {
      state.SkipWithError("cannot open the pseudo-terminal");
    } else {
      for (auto _ : state) {
        if (switching) {
          if (!driver->ziridoOutput(plugin.output, plugin.input)) state.SkipWithError("switch not acknowledged");
        } else {
          driver->refresh();
          if (!driver->isConnected()) state.SkipWithError("refresh not answered");
        }
      }
    }
  }
  ::dlclose(module);
  state.counters["line_ms"] = lineMilliseconds(plugin, switching ? plugin.switchExchanges : plugin.refreshExchanges);
}

// The floor: the same frames written bare, each after a flush of the input and followed by
// the 20 ms pause and its reply.
void runFloor(benchmark::State& state, const BenchPlugin& plugin, const std::vector<Exchange>& exchanges) {
  BenchRouter router(plugin.responder);
  const int fd = zirido::OpenPortByName("bench-port");
  std::uint8_t reply[16];
  for (auto _ : state) {
    for (const auto& e : exchanges) {
      // As the drivers do: what is left of a longer reply never passes for the next one.
      zirido::FlushInPort(fd);
      if (::write(fd, e.command.data(), e.command.size()) != static_cast<ssize_t>(e.command.size()))
        state.SkipWithError("write failed");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      for (int got = 0; got < e.replyLength;) {
        struct pollfd p {
          fd, POLLIN, 0
        };
        const ssize_t n =
            ::poll(&p, 1, 1000) == 1 ? ::read(fd, reply, static_cast<std::size_t>(e.replyLength - got)) : -1;
        if (n <= 0) {
          state.SkipWithError("no reply");
          break;
        }
        got += static_cast<int>(n);
      }
    }
  }
  ::close(fd);
  state.counters["line_ms"] = lineMilliseconds(plugin, exchanges);
}

const bool registered = [] {
  for (const auto& plugin : benchPlugins()) {
    const std::string name = plugin.matrixTypeName;
    benchmark::RegisterBenchmark(("Switch/" + name).c_str(),
                                 [&plugin](benchmark::State& s) { runPlugin(s, plugin, true); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(20);
    benchmark::RegisterBenchmark(("SwitchFloor/" + name).c_str(),
                                 [&plugin](benchmark::State& s) { runFloor(s, plugin, plugin.switchExchanges); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(20);
    if (plugin.refreshExchanges.empty()) continue;  // a refresh that asks the router nothing
    benchmark::RegisterBenchmark(("Refresh/" + name).c_str(),
                                 [&plugin](benchmark::State& s) { runPlugin(s, plugin, false); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(20);
    benchmark::RegisterBenchmark(("RefreshFloor/" + name).c_str(),
                                 [&plugin](benchmark::State& s) { runFloor(s, plugin, plugin.refreshExchanges); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(20);
  }
  return true;
}();

// A silent router: one read that waits out its full 1-second time-out. The CPU column is the
// CPU the waiting thread used.
void BM_ReadTimeoutOneSecond(benchmark::State& state) {
  BenchRouter router(nullptr);
  const int fd = zirido::OpenPortByName("bench-port");
  unsigned char byte = 0;
  for (auto _ : state) benchmark::DoNotOptimize(zirido::ReadBytes(fd, 1, &byte, 1.0));
  ::close(fd);
}
BENCHMARK(BM_ReadTimeoutOneSecond)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// For comparison: the same time-out waited with a 1 ms sleep after every empty read.
void BM_ReadTimeoutOneSecondSleepPolling(benchmark::State& state) {
  BenchRouter router(nullptr);
  const int fd = zirido::OpenPortByName("bench-port");
  unsigned char byte = 0;
  for (auto _ : state) {
    const double start = zirido::CurrentTimeInSeconds();
    while (::read(fd, &byte, 1) != 1 && zirido::CurrentTimeInSeconds() - start < 1.0) ::usleep(1000);
  }
  ::close(fd);
}
BENCHMARK(BM_ReadTimeoutOneSecondSleepPolling)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
