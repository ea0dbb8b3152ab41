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
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(sim().port());
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("cannot connect to router-sim line");
    if (fd >= 0) ::close(fd);
    return;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string reply;
  char buf[256];
  for (auto _ : state) {
    for (int i = -1; i < kOutputs; ++i) {
      const std::string command = i < 0 ? std::string("MATRIXSIZE\n\r") : "GET " + std::to_string(i) + "\n\r";
      if (::send(fd, command.data(), command.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(command.size())) {
        state.SkipWithError("send failed");
        break;
      }
      // One reply, ended by "\r\n", before the next command.
      reply.clear();
      while (reply.find("\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
      }
      benchmark::DoNotOptimize(reply);
    }
  }
  ::close(fd);
  state.counters["exchanges"] = kOutputs + 1;
}
BENCHMARK(BM_LoopbackRoundTrips65)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
