// Round trips of scripts over D-Bus on a private bus daemon: reading and writing an output's
// Input against a plain Peer.Ping to the same service, in the same run, so that the cost of
// the scripting interface shows apart from the cost of the bus itself. The router behind it
// records its switches and answers at once.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "app/platform/ConsoleLog.hpp"
#include "app/scripting/ScriptingBridge.hpp"
#include "tests/scripting/BusTestSupport.hpp"
#include "tests/scripting/FakeRouter.hpp"

namespace {

using namespace zirido;

struct Service {
  Service() {
    ConsoleLog::setEchoToStderr(false);
    router.resize(40, 40);
    for (int o = 0; o < 40; ++o) router.route(o, o);
    router.publish();
    bridge = std::make_unique<ScriptingBridge>(ScriptingBus::session, router, [this] { return router.snapshot(); },
                                               bus.address());
    if (!bridge->waitUntilServing(test::kBusPatience)) std::abort();
    client = std::make_unique<test::BusClient>(bus.address());
  }
  test::PrivateBus bus;
  test::FakeRouter router;
  std::unique_ptr<ScriptingBridge> bridge;
  std::unique_ptr<test::BusClient> client;
};

Service& service() {
  static Service s;
  return s;
}

void BM_PeerPing(benchmark::State& state) {
  auto& s = service();
  for (auto _ : state) s.client->ping(scripting::kRootPath);
}
BENCHMARK(BM_PeerPing)->UseRealTime();

void BM_ReadInput(benchmark::State& state) {
  auto& s = service();
  const auto path = scripting::outputPath(17);
  for (auto _ : state) benchmark::DoNotOptimize(s.client->getInt(path, scripting::kOutputInterface, "Input"));
}
BENCHMARK(BM_ReadInput)->UseRealTime();

void BM_WriteInput(benchmark::State& state) {
  auto& s = service();
  const auto path = scripting::outputPath(17);
  std::int32_t input = 1;
  for (auto _ : state) {
    input = input % 40 + 1;
    if (!s.client->trySet(path, scripting::kOutputInterface, "Input", sdbus::Variant(input)).ok()) {
      state.SkipWithError("switch refused");
      break;
    }
  }
}
BENCHMARK(BM_WriteInput)->UseRealTime();

// The three round trips taken in turns, so that a busy machine weighs on all of them alike;
// the counters give each one's mean in microseconds and the two ratios to Peer.Ping.
void BM_RoundTripsInTurns(benchmark::State& state) {
  auto& s = service();
  const auto path = scripting::outputPath(17);
  using Clock = std::chrono::steady_clock;
  Clock::duration ping{}, read{}, write{};
  std::int32_t input = 1;
  for (auto _ : state) {
    auto t0 = Clock::now();
    s.client->ping(scripting::kRootPath);
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(s.client->getInt(path, scripting::kOutputInterface, "Input"));
    auto t2 = Clock::now();
    input = input % 40 + 1;
    if (!s.client->trySet(path, scripting::kOutputInterface, "Input", sdbus::Variant(input)).ok()) {
      state.SkipWithError("switch refused");
      break;
    }
    auto t3 = Clock::now();
    ping += t1 - t0;
    read += t2 - t1;
    write += t3 - t2;
  }
  const auto us = [&](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["ping_us"] = us(ping);
  state.counters["read_us"] = us(read);
  state.counters["write_us"] = us(write);
  state.counters["read_per_ping"] = us(read) / us(ping);
  state.counters["write_per_ping"] = us(write) / us(ping);
}
BENCHMARK(BM_RoundTripsInTurns)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
