// A big router shared by our own sharing server, over the line protocol: `tessaray-ziridod`
// drives `router-sim videohub` at 1024 x 1024 and serves it on its HTTP port, and the
// line-protocol driver (connection method 1) reads and switches it there.
//
//   BM_SharedRefresh1024          a full refresh: MATRIXSIZE, then GET 0 ... GET 1023
//   BM_SharedRoundTrips1025       its floor: the same 1025 exchanges as bare loopback round trips
//   BM_SwitchDuringSharedRefresh  a switch asked for half-way through a refresh, timed from the
//                                 call to the moment the Videohub read its routing block (the
//                                 simulator's --arrival-times, on the same monotonic clock);
//                                 "confirmed_ms" is when the call returned with the server's OK
//
// A refresh is asked for on a quiet connection, so its first command waits for the driver's
// next 0.1-second tick: up to 100 ms of BM_SharedRefresh1024 is that wait, and its
// "after_get0_ms" is the GETs alone.

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/core/ApplicationDelegate.hpp"
#include "app/drivers/shared-router/TCPMatrixZiridoer.hpp"
#include "app/platform/Clock.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/platform/SettingsStore.hpp"
#include "bench/LineRoundTrips.hpp"
#include "bench/RestInput.hpp"
#include "tests/drivers/DriverTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/Loopback.hpp"

namespace {

using namespace zirido;

constexpr int kPorts = 1024;

// The Videohub and the sharing server in front of it, started once for the whole run.
struct SharingServer {
  SharingServer()
      : videohub({"videohub", "--listen", "127.0.0.1:0", "--inputs", std::to_string(kPorts), "--outputs",
                  std::to_string(kPorts), "--arrival-times"}),
        httpPort(test::freeLoopbackPort()) {
    const auto settings = dir.path() / "settings.json";
    std::ofstream(settings) << nlohmann::json{{"Connection Method", 4},
                                              {"Videohub Static IP Address", "127.0.0.1:" + std::to_string(videohub.port())},
                                              {"HTTPPortNumber", httpPort},
                                              {"NetServiceName", "zirido-line-bench-" + std::to_string(::getpid())}}
                                   .dump();
    daemon = std::make_unique<test::ChildProcess>(std::string(ZIRIDO_BIN_DIR) + "/tessaray-ziridod",
                                                  std::vector<std::string>{"--settings", settings.string(), "--dbus", "none"},
                                                  dir.path());
    // Output 1023 starts on input 1023, 1024 in REST: the daemon has read the whole router.
    ready = videohub.port() != 0 && test::eventually([&] { return bench::restInput(httpPort, kPorts - 1) == kPorts; },
                                                     std::chrono::seconds(60));
  }

  test::TempDir dir;
  test::SimProcess videohub;
  int httpPort;
  std::unique_ptr<test::ChildProcess> daemon;
  bool ready = false;
};

SharingServer& server() {
  static SharingServer instance;
  return instance;
}

// The line-protocol driver connected to the sharing server, as the program finds it.
class LineClient {
 public:
  LineClient()
      : file_(std::filesystem::temp_directory_path() / ("line-sharing-bench-" + std::to_string(::getpid()) + ".json")),
        settings_(file_, center_),
        delegate_(std::make_unique<ApplicationDelegate>(settings_, center_)),
        driver_(std::make_shared<TCPMatrixZiridoer>(loop_.loop(), delegate_.get(), center_)),
        recorder_(center_, driver_.get()) {
    const DiscoveredService service{"Shared", "_matrixswitcher._tcp", "local"};
    const auto port = static_cast<std::uint16_t>(server().httpPort);
    loop_.call([&] {
      delegate_->serviceFound(service);
      ResolveResult result;
      result.resolved = true;
      result.port = port;
      result.addresses = {{SocketAddress::Family::IPv4, "127.0.0.1", port, 0}};
      delegate_->serviceResolved(service, result);
      driver_->openPort("Shared");
    });
    connected_ = recorder_.waitUntil([&] { return driver_->isConnected(); });
  }
  ~LineClient() {
    loop_.call([&] {
      driver_->closePort();
      driver_.reset();
      delegate_.reset();
    });
    std::filesystem::remove(file_);
  }

  bool connected() const { return connected_; }
  TCPMatrixZiridoer& driver() { return *driver_; }
  bool refreshEnded() {
    return recorder_.waitUntil([&] { return !driver_->isRefreshing(); });
  }

 private:
  NotificationCenter center_;
  test::LoopThread loop_;
  std::filesystem::path file_;
  SettingsStore settings_;
  std::unique_ptr<ApplicationDelegate> delegate_;
  std::shared_ptr<TCPMatrixZiridoer> driver_;
  test::MatrixChangedRecorder recorder_;
  bool connected_ = false;
};

// Switches an output through the sharing server's REST API (inputs from 0).
bool restSwitch(int httpPort, int output, int input) {
  const std::string request = "{\"input\": " + std::to_string(input) + "}";
  const std::string answer = test::httpExchange(
      httpPort, "PUT /outputs/" + std::to_string(output) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(request.size()) + "\r\n\r\n" + request);
  const auto body = answer.find("\r\n\r\n");
  if (body == std::string::npos) return false;
  const auto json = nlohmann::json::parse(answer.substr(body + 4), nullptr, false);
  return json.is_object() && json.value("success", false);
}

bool readyOrSkip(benchmark::State& state) {
  ConsoleLog::setEchoToStderr(false);
  if (!server().ready) {
    state.SkipWithError("tessaray-ziridod did not come up in front of router-sim videohub");
    return false;
  }
  return true;
}

// Output 0 is moved before each refresh, so that the moment the driver has read it (the reply
// to GET 0, after the tick that sent MATRIXSIZE) can be seen: "after_get0_ms" is the rest of
// the refresh, the 1023 GETs that follow, with no tick in them.
void BM_SharedRefresh1024(benchmark::State& state) {
  if (!readyOrSkip(state)) return;
  LineClient client;
  if (!client.connected()) {
    state.SkipWithError("the driver did not connect to the sharing server");
    return;
  }
  double afterGet0 = 0;
  for (auto _ : state) {
    const int marker = client.driver().outputState(0) == 100 ? 101 : 100;
    if (!restSwitch(server().httpPort, 0, marker)) {
      state.SkipWithError("the sharing server did not take the switch of output 0");
      break;
    }
    const auto asked = monotonicNow();
    client.driver().refresh();
    while (client.driver().outputState(0) != marker && client.driver().isRefreshing()) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const auto get0 = monotonicNow();
    if (!client.refreshEnded() || client.driver().outputState(0) != marker) {
      state.SkipWithError("the refresh did not finish");
      break;
    }
    state.SetIterationTime(secondsSince(asked));
    afterGet0 += secondsSince(get0);
  }
  if (client.driver().numberOfOutputs() != kPorts) state.SkipWithError("the refresh did not read 1024 outputs");
  const auto n = static_cast<double>(state.iterations());
  state.counters["after_get0_ms"] = n > 0 ? afterGet0 * 1000 / n : 0;
  state.counters["exchanges"] = kPorts + 1;
}
BENCHMARK(BM_SharedRefresh1024)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// The same 1025 exchanges, each sent as soon as the previous reply is in.
void BM_SharedRoundTrips1025(benchmark::State& state) {
  if (!readyOrSkip(state)) return;
  zirido::bench::lineRoundTrips(state, static_cast<std::uint16_t>(server().httpPort), kPorts, "the sharing server");
}
BENCHMARK(BM_SharedRoundTrips1025)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// When the Videohub read the routing block "<output> <input>" (ns on the monotonic clock).
std::optional<std::int64_t> arrivalOf(int output, int input) {
  const std::string block = "VIDEO OUTPUT ROUTING:\\n" + std::to_string(output) + " " + std::to_string(input) + "\\n\\n at ";
  std::optional<std::int64_t> at;
  test::eventually([&] {
    for (const auto& line : server().videohub.lines()) {
      const auto found = line.find(block);
      if (found != std::string::npos) {
        at = std::stoll(line.substr(found + block.size()));
        return true;
      }
    }
    return false;
  });
  return at;
}

void BM_SwitchDuringSharedRefresh(benchmark::State& state) {
  if (!readyOrSkip(state)) return;
  LineClient client;
  if (!client.connected()) {
    state.SkipWithError("the driver did not connect to the sharing server");
    return;
  }
  // Each switch its own output and input, so that its block is told apart from earlier ones.
  static int next = 2;
  double confirmed = 0;
  int duringRefresh = 0;
  // Output 512 is moved before each refresh: once the driver shows it, the refresh is half-way.
  constexpr int kMarker = kPorts / 2;
  for (auto _ : state) {
    const int marker = client.driver().outputState(kMarker) == 100 ? 101 : 100;
    if (!restSwitch(server().httpPort, kMarker, marker)) {
      state.SkipWithError("the sharing server did not take the switch of the marker output");
      break;
    }
    client.driver().refresh();
    while (client.driver().outputState(kMarker) != marker && client.driver().isRefreshing()) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (client.driver().outputState(kMarker) != marker) {
      state.SkipWithError("the refresh did not read the marker output");
      break;
    }
    const int output = next++;
    const int input = kPorts - 1 - output;
    const auto asked = monotonicNow();
    const bool made = client.driver().ziridoOutput(output, input);
    const double answered = secondsSince(asked);
    duringRefresh += client.driver().isRefreshing() ? 1 : 0;
    const auto at = arrivalOf(output, input);
    if (!made || !at) {
      state.SkipWithError("the switch did not reach the Videohub");
      break;
    }
    const auto askedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(asked.time_since_epoch()).count();
    state.SetIterationTime(static_cast<double>(*at - askedNs) / 1e9);
    confirmed += answered;
    if (!client.refreshEnded()) {
      state.SkipWithError("the refresh did not finish");
      break;
    }
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["confirmed_ms"] = n > 0 ? confirmed * 1000 / n : 0;
  // Switches whose refresh was still running when the OK came back.
  state.counters["during_refresh"] = duringRefresh;
}
BENCHMARK(BM_SwitchDuringSharedRefresh)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
