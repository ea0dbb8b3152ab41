// A preset of all 288 outputs recalled from the window's Presets menu, against router-sim
// videohub at 288 x 288 on loopback: the time from the recall to the simulator taking the last
// switch command (it tells every client of each routing it takes, so an onlooker connection
// sees the last output's new input arrive). Beside it, the floor: the same 288 routing blocks
// written straight to the simulator by the bench, as one write, until the same sign.
// Each recall alternates between two presets that differ on every output, so every recall
// switches all 288.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "app/core/CoreApplication.hpp"
#include "app/core/Presets.hpp"
#include "app/drivers/NetworkDrivers.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/platform/RunLoop.hpp"
#include "tests/support/ChildProcess.hpp"

namespace {

using namespace zirido;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPorts = 288;

// Preset k: output o on input (o + k) % 288.
Preset shifted(int k) {
  Preset preset;
  for (int o = 0; o < kPorts; ++o) preset.push_back({o, (o + k) % kPorts});
  return preset;
}

// A routing line as the router writes it. Appended piece by piece: GCC 12 at -O3 reports a
// false overlap (-Wrestrict) for the concatenation of temporaries.
std::string routeLine(int output, int input) {
  std::string line = std::to_string(output);
  line += ' ';
  line += std::to_string(input);
  line += '\n';
  return line;
}

// What the router says when output 287 (the last one recalled) takes `input`.
std::string lastOutputTaking(int input) {
  std::string text(1, '\n');
  text += routeLine(kPorts - 1, input);
  return text;
}

class Sim {
 public:
  Sim()
      : child_(std::string(ZIRIDO_BIN_DIR) + "/router-sim",
               {"videohub", "--listen", "127.0.0.1:0", "--end-prelude", "--inputs", std::to_string(kPorts),
                "--outputs", std::to_string(kPorts)},
               dir_.path()) {
    if (!child_.waitForOut(" listening on ")) std::abort();
    const auto out = child_.out();
    const auto first = out.substr(0, out.find('\n'));
    port_ = std::stoi(first.substr(first.rfind(':') + 1));
  }
  int port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  test::TempDir dir_;
  test::ChildProcess child_;
  int port_ = 0;
};

// A client of the simulator that reads what it is told.
class Onlooker {
 public:
  explicit Onlooker(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The router's whole state comes first.
    if (!readUntil("END PRELUDE:\n\n", 5s)) std::abort();
  }
  ~Onlooker() { ::close(fd_); }
  Onlooker(const Onlooker&) = delete;
  Onlooker& operator=(const Onlooker&) = delete;

  // Drops what has arrived so far.
  void drain() {
    buffer_.clear();
    char buf[65536];
    while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }
  // False when `needle` has not arrived within `limit` or the simulator hung up.
  bool readUntil(const std::string& needle, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (buffer_.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  bool send(const std::string& text) { return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size()); }

 private:
  int fd_;
  std::string buffer_;
};

// The router core as both programs assemble it, connected to the simulator as a Videohub at
// a static address, with presets "A" (shift 0) and "B" (shift 1).
class Core {
 public:
  explicit Core(const Sim& sim) {
    const auto settings = sim.dir() / "settings.json";
    std::ofstream(settings) << R"({"Connection Method": 4, "Videohub Static IP Address": "127.0.0.1:)" << sim.port()
                            << R"("})";
    ConsoleLog::setEchoToStderr(std::getenv("ZIRIDO_BENCH_ECHO") != nullptr);
    thread_ = std::thread([this] { loop_.run(); });
    core_ = std::make_unique<CoreApplication>(loop_, settings, view_, alerts_);
    registerNetworkDrivers(core_->registry());
    core_->controller().setOpenDelay(0ms);
    loop_.runSync([this] { core_->start(); });
    if (!waitForRouting(shifted(0), 10s)) std::abort();
    loop_.runSync([this] {
      core_->delegate().presets()->save("A", shifted(0));
      core_->delegate().presets()->save("B", shifted(1));
    });
  }
  ~Core() {
    loop_.runSync([this] {
      core_->terminate();
      core_.reset();
    });
    loop_.stop();
    thread_.join();
  }
  // As the window's Presets > Recall does: on the core's main loop.
  void recall(const std::string& name) {
    loop_.post([this, name] { core_->controller().recallPreset(name); });
  }
  // Until the driver reports `preset` on every output, so that the next recall switches them all.
  bool waitForRouting(const Preset& preset, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      auto driver = core_->controller().matrixZiridoer();
      bool all = driver && driver->isConnected() && driver->numberOfOutputs() == kPorts;
      for (std::size_t o = 0; all && o < preset.size(); ++o) all = driver->outputState(preset[o].output) == preset[o].input;
      if (all) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

 private:
  RunLoop loop_;
  std::thread thread_;
  ConsoleMainWindowView view_;
  ConsoleAlertPresenter alerts_;
  std::unique_ptr<CoreApplication> core_;
};

void BM_RecallPresetOf288Outputs(benchmark::State& state) {
  Sim sim;
  Core core(sim);
  Onlooker onlooker(sim.port());
  int next = 1;
  for (auto _ : state) {
    onlooker.drain();
    const auto t0 = Clock::now();
    core.recall(next == 1 ? "B" : "A");
    if (!onlooker.readUntil(lastOutputTaking((kPorts - 1 + next) % kPorts), 10s)) {
      state.SkipWithError("the simulator never took the last switch");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!core.waitForRouting(shifted(next), 10s)) {
      state.SkipWithError("the driver never reported the recalled routing");
      return;
    }
    next = 1 - next;
  }
  state.counters["switches"] = kPorts;
}
BENCHMARK(BM_RecallPresetOf288Outputs)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The floor: the simulator's own share, the 288 blocks written at once by a bare client and
// watched, as above, by an onlooker.
void BM_Floor_288RoutingBlocksWrittenAtOnce(benchmark::State& state) {
  Sim sim;
  Onlooker writer(sim.port());
  Onlooker onlooker(sim.port());
  std::string blocks[2];
  for (int k = 0; k < 2; ++k) {
    for (const auto& route : shifted(k)) {
      blocks[k] += "VIDEO OUTPUT ROUTING:\n";
      blocks[k] += routeLine(route.output, route.input);
      blocks[k] += '\n';
    }
  }
  int next = 1;
  for (auto _ : state) {
    writer.drain();  // the answers to the last round
    onlooker.drain();
    const auto t0 = Clock::now();
    if (!writer.send(blocks[next]) || !onlooker.readUntil(lastOutputTaking((kPorts - 1 + next) % kPorts), 10s)) {
      state.SkipWithError("the simulator never took the last switch");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    next = 1 - next;
  }
  state.counters["switches"] = kPorts;
}
BENCHMARK(BM_Floor_288RoutingBlocksWrittenAtOnce)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
