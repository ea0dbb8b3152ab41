// A full refresh of a 64-output router over the line protocol (MATRIXSIZE, then GET 0 ... GET
// 63, each sent after the previous reply) against its floor: the same 65 exchanges as plain
// loopback round trips to the same `router-sim line`. The driver sends each GET as soon as the
// reply before it is in; only the first command waits for the driver's 0.1-second tick, since
// the refresh is asked for on a quiet connection.

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/core/ApplicationDelegate.hpp"
#include "app/drivers/shared-router/TCPMatrixZiridoer.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/platform/SettingsStore.hpp"
#include "bench/LineRoundTrips.hpp"
#include "tests/drivers/DriverTestSupport.hpp"

namespace {

using namespace zirido;

constexpr int kOutputs = 64;

test::SimProcess& sim() {
  static test::SimProcess process(
      {"line", "--listen", "127.0.0.1:0", "--inputs", "64", "--outputs", std::to_string(kOutputs)});
  return process;
}

void BM_LineRefresh64Outputs(benchmark::State& state) {
  ConsoleLog::setEchoToStderr(false);
  NotificationCenter center;
  test::LoopThread loop;
  const auto file = std::filesystem::temp_directory_path() / ("line-bench-" + std::to_string(::getpid()) + ".json");
  SettingsStore settings(file, center);
  auto delegate = std::make_unique<ApplicationDelegate>(settings, center);
  auto driver = std::make_shared<TCPMatrixZiridoer>(loop.loop(), delegate.get(), center);
  test::MatrixChangedRecorder recorder(center, driver.get());
  const DiscoveredService service{"Bench", "_matrixswitcher._tcp", "local"};
  loop.call([&] {
    delegate->serviceFound(service);
    ResolveResult result;
    result.resolved = true;
    result.port = sim().port();
    result.addresses = {{SocketAddress::Family::IPv4, "127.0.0.1", sim().port(), 0}};
    delegate->serviceResolved(service, result);
    driver->openPort("Bench");
  });
  if (!recorder.waitUntil([&] { return driver->isConnected(); })) {
    state.SkipWithError("the driver did not connect to router-sim line");
    return;
  }
  for (auto _ : state) {
    driver->refresh();
    if (!recorder.waitUntil([&] { return !driver->isRefreshing(); })) {
      state.SkipWithError("the refresh did not finish");
      break;
    }
  }
  if (driver->numberOfOutputs() != kOutputs) state.SkipWithError("the refresh did not read 64 outputs");
  state.counters["exchanges"] = kOutputs + 1;
  loop.call([&] {
    driver->closePort();
    driver.reset();
    delegate.reset();
  });
  std::filesystem::remove(file);
}
BENCHMARK(BM_LineRefresh64Outputs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same 65 exchanges, each sent as soon as the previous reply is in.
void BM_LoopbackRoundTrips65(benchmark::State& state) {
  zirido::bench::lineRoundTrips(state, sim().port(), kOutputs, "router-sim line");
}
BENCHMARK(BM_LoopbackRoundTrips65)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
