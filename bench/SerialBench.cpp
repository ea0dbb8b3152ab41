// Serial exchanges on a pseudo-terminal:
//  - one Sony switch through the plug-in (flush, 4 bytes out, 20 ms pause, 1 byte back, refresh)
//    against its floor (the same 20 ms pause plus the bare write and reply);
//  - the CPU time that a 1-second read time-out costs, waiting with poll() as the kit does,
//    and with the 1 ms sleep-and-retry loop it replaces.
// The router's side answers 0x84 to every 4-byte command from a thread of its own.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "plugin-kit/CMatrixZiridoer.hpp"
#include "plugin-kit/PluginAbi.hpp"
#include "plugin-kit/SerialPort.hpp"

namespace {

namespace fs = std::filesystem;

// A pseudo-terminal behind a link in a fresh folder, with a router thread that acknowledges
// every 4-byte command at once (or stays silent).
class BenchRouter {
 public:
  explicit BenchRouter(bool answer) : answer_(answer) {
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
    int pending = 0;
    while (!stop_) {
      struct pollfd p {
        master_, POLLIN, 0
      };
      if (::poll(&p, 1, 50) <= 0) continue;
      unsigned char buf[64];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0 || !answer_) continue;
      pending += static_cast<int>(n);
      for (; pending >= 4; pending -= 4) {
        const unsigned char ack = 0x84;
        if (::write(master_, &ack, 1) != 1) return;
      }
    }
  }

  bool answer_;
  fs::path dir_;
  int master_ = -1;
  int slave_ = -1;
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

}  // namespace

BENCHMARK_MAIN();
