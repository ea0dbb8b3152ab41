// SW-P-08, timed on loopback:
//
//   BM_Swp08ConnectToRouterBytes  a controller's CONNECT, sent to tessaray-ziridod's SW-P-08
//                                 server, until the router behind the program (an SW-P-08
//                                 router played here, 1024 x 1024, reached by the program's
//                                 SW-P-08 driver) has read the CONNECT the program sends it.
//                                 Beside it, in the same rounds: the same kind of switch as a
//                                 REST PUT on a connection of its own (the switch row of
//                                 bench/http.sh), and a 4-byte loopback echo after each round.
//                                 Each switch starts once the controller has been told of the
//                                 one before (CONNECTED), whichever way it was made.
//                                 The goal is the switch row's: p99 at most 2 x echo p99 + 0.2 ms.
//   BM_Swp08TallyDump1024         the driver reading the whole routing of `router-sim swp08` at
//                                 1024 x 1024: from opening the connection (which asks for the
//                                 dump) until every output's input is known. Goal: 100 ms.
//
// Each round's figures are kept and reported as p50 and p99 counters (the wall time that
// Google Benchmark prints is the SW-P-08 figure of ours). SWITCHES sets the rounds of the first
// (default 300). With BASELINE=<another tessaray-ziridod> that program runs beside ours, each
// with a router of its own, the two alternating switch by switch.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/core/MatrixZiridoer.hpp"
#include "app/drivers/swp08/Swp08MatrixZiridoer.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/platform/NotificationCenter.hpp"
#include "app/protocols/swp08/Swp08Protocol.hpp"
#include "bench/RestInput.hpp"
#include "tests/drivers/DriverTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/Loopback.hpp"

namespace {

using namespace zirido;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPorts = 1024;

int envNumber(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  const int value = std::atoi(text);
  return value > 0 ? value : fallback;
}

const int kRounds = envNumber("SWITCHES", 300);

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The figure below which `share` of the samples lie (as bench/http.sh reads a p99).
double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = std::min(values.size() - 1, static_cast<std::size_t>(static_cast<double>(values.size()) * share));
  return values[at];
}

int listenOnLoopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0)
    std::abort();
  return fd;
}

int portOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A connected loopback socket with Nagle off, or -1.
int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool sendBytes(int fd, const swp08::Bytes& bytes) {
  return test::sendAll(fd, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// An SW-P-08 router of one matrix and level, 1024 x 1024, on a thread of its own: it ACKs
// every frame, answers tally dump requests and interrogates, and makes every CONNECT at once,
// telling every client CONNECTED. It notes when each CONNECT's bytes arrived.
class Router {
 public:
  Router() : listenFd_(listenOnLoopback()) {
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) std::abort();
    for (int d = 0; d < kPorts; ++d) routing_.push_back(d);
    thread_ = std::thread([this] { serve(); });
  }
  ~Router() {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(stopPipe_[1], &byte, 1);
    thread_.join();
    ::close(listenFd_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
  }
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  int port() const { return portOf(listenFd_); }
  std::uint64_t connects() const {
    std::lock_guard lock(mutex_);
    return connects_;
  }
  int dumps() const {
    std::lock_guard lock(mutex_);
    return dumps_;
  }
  // When the CONNECT after the first `seen` arrived; nothing when none came within 5 s.
  std::optional<Clock::time_point> waitForConnect(std::uint64_t seen) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 5s, [&] { return connects_ > seen; })) return std::nullopt;
    return lastConnectAt_;
  }

 private:
  struct Client {
    int fd;
    swp08::Decoder decoder;
  };

  void serve() {
    std::vector<std::unique_ptr<Client>> clients;
    for (;;) {
      std::vector<pollfd> fds{{stopPipe_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
      for (const auto& client : clients) fds.push_back({client->fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) break;
      if (fds[1].revents & POLLIN) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          const int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          clients.push_back(std::make_unique<Client>(Client{fd, {}}));
        }
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        Client& client = *clients[i - 2];
        std::uint8_t buffer[4096];
        const ssize_t n = ::read(client.fd, buffer, sizeof buffer);
        const auto at = Clock::now();
        if (n <= 0) {
          ::close(client.fd);
          client.fd = -1;
          continue;
        }
        for (const auto& item :
             client.decoder.feed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)))) {
          if (item.kind == swp08::Received::Kind::Bad) sendBytes(client.fd, swp08::kNakBytes);
          if (item.kind == swp08::Received::Kind::Message) take(clients, client, swp08::parse(item.data), at);
        }
      }
      std::erase_if(clients, [](const auto& client) { return client->fd < 0; });
    }
    for (const auto& client : clients) ::close(client->fd);
  }

  void take(const std::vector<std::unique_ptr<Client>>& clients, Client& from, const swp08::Message& message,
            Clock::time_point at) {
    using Kind = swp08::Message::Kind;
    if (message.kind == Kind::Connect) {
      {
        std::lock_guard lock(mutex_);
        ++connects_;
        lastConnectAt_ = at;
      }
      changed_.notify_all();
    }
    sendBytes(from.fd, swp08::kAckBytes);
    const auto& point = message.point;
    switch (message.kind) {
      case Kind::Connect:
        if (point.destination >= kPorts || point.source >= kPorts) break;
        routing_[static_cast<std::size_t>(point.destination)] = point.source;
        for (const auto& client : clients) {
          if (client->fd >= 0) sendBytes(client->fd, swp08::frame(swp08::connected(point)));
        }
        break;
      case Kind::Interrogate:
        if (point.destination < kPorts)
          sendBytes(from.fd, swp08::frame(swp08::tally({point.matrix, point.level, point.destination,
                                                        routing_[static_cast<std::size_t>(point.destination)]})));
        break;
      case Kind::TallyDumpRequest: {
        swp08::Bytes all;
        for (const auto& data : swp08::tallyDump(point.matrix, point.level, routing_)) {
          const auto framed = swp08::frame(data);
          all.insert(all.end(), framed.begin(), framed.end());
        }
        sendBytes(from.fd, all);
        std::lock_guard lock(mutex_);
        ++dumps_;
        break;
      }
      default:
        break;
    }
  }

  int listenFd_;
  int stopPipe_[2] = {-1, -1};
  std::vector<int> routing_;  // the serving thread only
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t connects_ = 0;
  int dumps_ = 0;
  Clock::time_point lastConnectAt_{};
  std::thread thread_;
};

// A loopback echo on a thread of its own, for the round trip the goal line is made of.
class Echo {
 public:
  Echo() : listenFd_(listenOnLoopback()) {
    thread_ = std::thread([this] {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      char buffer[64];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        if (!test::sendAll(fd, buffer, static_cast<std::size_t>(n))) break;
      }
      ::close(fd);
    });
    client_ = connectTo(portOf(listenFd_));
  }
  ~Echo() {
    ::close(client_);
    thread_.join();
    ::close(listenFd_);
  }
  // One 4-byte round trip, in milliseconds.
  double roundTrip() {
    const auto start = Clock::now();
    if (!test::sendAll(client_, "ping", 4)) return 0;
    char buffer[4];
    for (std::size_t got = 0; got < 4;) {
      const ssize_t n = ::read(client_, buffer + got, 4 - got);
      if (n <= 0) return 0;
      got += static_cast<std::size_t>(n);
    }
    return milliseconds(Clock::now() - start);
  }

 private:
  int listenFd_;
  int client_ = -1;
  std::thread thread_;
};

// One program (ours or the baseline) with its own router, its SW-P-08 server and one
// controller connected to that server.
class Rig {
 public:
  explicit Rig(const std::string& program) : httpPort_(test::freeLoopbackPort()), swp08Port_(test::freeLoopbackPort()) {
    const auto settings = dir_.path() / "settings.json";
    std::ofstream(settings) << nlohmann::json{{"Connection Method", 5},
                                              {"SW-P-08 Router Address", "127.0.0.1:" + std::to_string(router_.port())},
                                              {"SW-P-08 Inputs", kPorts},
                                              {"SW-P-08 Outputs", kPorts},
                                              {"SW-P-08 Name Length", 0},
                                              {"SW-P-08 Server Port", swp08Port_},
                                              {"HTTPPortNumber", httpPort_},
                                              {"NetServiceName", "zirido-swp08-bench-" + std::to_string(::getpid()) +
                                                                     "-" + std::to_string(swp08Port_)}}
                                   .dump();
    daemon_ = std::make_unique<test::ChildProcess>(
        program, std::vector<std::string>{"--settings", settings.string(), "--dbus", "none"}, dir_.path());
    // Output 1024 on input 1024 in REST: the program has read the router's whole dump.
    ready_ = test::eventually([&] { return router_.dumps() > 0 && bench::restInput(httpPort_, kPorts - 1) == kPorts; }, 60s);
    if (ready_) {
      ready_ = test::eventually(
          [&] {
            controller_ = connectTo(swp08Port_);
            return controller_ >= 0;
          },
          10s);
    }
  }
  ~Rig() {
    if (controller_ >= 0) ::close(controller_);
  }
  bool ready() const { return ready_; }

  // A CONNECT from the controller until the router has read the program's; then, untimed,
  // until the controller is told CONNECTED. Nothing when it never arrived.
  std::optional<double> swp08Switch(int output, int input) {
    const auto seen = router_.connects();
    const auto start = Clock::now();
    if (!sendBytes(controller_, swp08::frame(swp08::connect({0, 0, output, input})))) return std::nullopt;
    const auto arrived = router_.waitForConnect(seen);
    if (!arrived) return std::nullopt;
    const double took = milliseconds(*arrived - start);
    if (!awaitConnected(output, input)) return std::nullopt;
    return took;
  }

  // The same switch as a REST PUT on a connection of its own, until the router has read the
  // CONNECT; then, untimed, the answer and the controller told of the change, so that the next
  // connect finds the program done with this one, as the REST switch found it.
  std::optional<double> restSwitch(int output, int input) {
    const std::string body = "{\"input\": " + std::to_string(input) + "}";
    const std::string request = "PUT /outputs/" + std::to_string(output) +
                                " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    const auto seen = router_.connects();
    const auto start = Clock::now();
    const int fd = connectTo(httpPort_);
    if (fd < 0 || !test::sendAll(fd, request.data(), request.size())) {
      if (fd >= 0) ::close(fd);
      return std::nullopt;
    }
    const auto arrived = router_.waitForConnect(seen);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    const auto head = answer.find("\r\n\r\n");
    const auto json =
        head == std::string::npos ? nlohmann::json() : nlohmann::json::parse(answer.substr(head + 4), nullptr, false);
    if (!arrived || !json.is_object() || !json.value("success", false) || !awaitConnected(output, input))
      return std::nullopt;
    return milliseconds(*arrived - start);
  }

 private:
  // Reads what the server sends the controller (ACKing its frames) until that CONNECTED.
  bool awaitConnected(int output, int input) {
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      pollfd ready{controller_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      std::uint8_t buffer[4096];
      const ssize_t n = ::read(controller_, buffer, sizeof buffer);
      if (n <= 0) return false;
      for (const auto& item : decoder_.feed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)))) {
        if (item.kind != swp08::Received::Kind::Message) continue;
        sendBytes(controller_, swp08::kAckBytes);
        const auto message = swp08::parse(item.data);
        if (message.kind == swp08::Message::Kind::Connected && message.point.destination == output &&
            message.point.source == input)
          return true;
      }
    }
    return false;
  }

  test::TempDir dir_;
  Router router_;
  int httpPort_;
  int swp08Port_;
  std::unique_ptr<test::ChildProcess> daemon_;
  bool ready_ = false;
  int controller_ = -1;
  swp08::Decoder decoder_;
};

void BM_Swp08ConnectToRouterBytes(benchmark::State& state) {
  ConsoleLog::setEchoToStderr(false);
  std::vector<std::unique_ptr<Rig>> rigs;
  rigs.push_back(std::make_unique<Rig>(std::string(ZIRIDO_BIN_DIR) + "/tessaray-ziridod"));
  if (const char* baseline = std::getenv("BASELINE"); baseline != nullptr && *baseline != '\0')
    rigs.push_back(std::make_unique<Rig>(baseline));
  for (const auto& rig : rigs) {
    if (!rig->ready()) {
      state.SkipWithError("tessaray-ziridod did not come up in front of the SW-P-08 router");
      return;
    }
  }
  Echo echo;
  std::vector<std::vector<double>> swp08Times(rigs.size()), restTimes(rigs.size());
  std::vector<double> echoTimes;
  // What each router routes now, so that every switch is a change.
  std::vector<std::vector<int>> routing(rigs.size());
  for (auto& table : routing)
    for (int d = 0; d < kPorts; ++d) table.push_back(d);
  int round = 0;
  for (auto _ : state) {
    for (std::size_t r = 0; r < rigs.size(); ++r) {
      auto& table = routing[r];
      const int output = round % kPorts;
      const int input = (table[static_cast<std::size_t>(output)] + 1 + round % 1000) % kPorts;
      const auto swp08 = rigs[r]->swp08Switch(output, input);
      const int restOutput = (round + kPorts / 2) % kPorts;
      const int restInputNow = (table[static_cast<std::size_t>(restOutput)] + 1 + round % 1000) % kPorts;
      const auto rest = rigs[r]->restSwitch(restOutput, restInputNow);
      if (!swp08 || !rest) {
        state.SkipWithError(!swp08 ? "an SW-P-08 connect never reached the router"
                                   : "a REST switch never reached the router");
        return;
      }
      table[static_cast<std::size_t>(output)] = input;
      table[static_cast<std::size_t>(restOutput)] = restInputNow;
      swp08Times[r].push_back(*swp08);
      restTimes[r].push_back(*rest);
      if (r == 0) state.SetIterationTime(*swp08 / 1000);
    }
    echoTimes.push_back(echo.roundTrip());
    ++round;
  }
  const double echoP99 = percentile(echoTimes, 0.99);
  for (std::size_t r = 0; r < rigs.size(); ++r) {
    const std::string prefix = r == 0 ? "" : "base_";
    state.counters[prefix + "swp08_p50_ms"] = percentile(swp08Times[r], 0.5);
    state.counters[prefix + "swp08_p99_ms"] = percentile(swp08Times[r], 0.99);
    state.counters[prefix + "rest_p50_ms"] = percentile(restTimes[r], 0.5);
    state.counters[prefix + "rest_p99_ms"] = percentile(restTimes[r], 0.99);
  }
  state.counters["echo_p99_ms"] = echoP99;
  state.counters["goal_ms"] = 2 * echoP99 + 0.2;
}
BENCHMARK(BM_Swp08ConnectToRouterBytes)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kRounds);

// From opening the driver's connection to `router-sim swp08` (1024 x 1024, destination d on
// source d) until all 1024 outputs show their input. A new driver each time, so that nothing
// is known before the dump.
void BM_Swp08TallyDump1024(benchmark::State& state) {
  ConsoleLog::setEchoToStderr(false);
  test::SimProcess sim(
      {"swp08", "--listen", "127.0.0.1:0", "--inputs", std::to_string(kPorts), "--outputs", std::to_string(kPorts)});
  if (sim.port() == 0) {
    state.SkipWithError("router-sim swp08 did not start");
    return;
  }
  test::LoopThread loop;
  NotificationCenter center;
  std::vector<double> times;
  for (auto _ : state) {
    Swp08Settings settings;
    settings.inputs = kPorts;
    settings.outputs = kPorts;
    std::shared_ptr<Swp08MatrixZiridoer> driver;
    loop.call([&] { driver = std::make_shared<Swp08MatrixZiridoer>(loop.loop(), center, settings); });
    std::mutex mutex;
    std::condition_variable known;
    std::optional<Clock::time_point> knownAt;
    auto token = center.addObserver(kMatrixChangedNotification, driver.get(), [&](const Notification&) {
      for (int d = 0; d < kPorts; ++d) {
        if (driver->outputState(d) != d) return;
      }
      std::lock_guard lock(mutex);
      if (!knownAt) knownAt = Clock::now();
      known.notify_all();
    });
    const auto start = Clock::now();
    driver->openPort("127.0.0.1:" + std::to_string(sim.port()));
    bool done = false;
    {
      std::unique_lock lock(mutex);
      done = known.wait_for(lock, 10s, [&] { return knownAt.has_value(); });
    }
    token.reset();
    loop.call([&] {
      driver->closePort();
      driver.reset();
    });
    if (!done) {
      state.SkipWithError("the driver never knew the whole routing");
      return;
    }
    times.push_back(milliseconds(*knownAt - start));
    state.SetIterationTime(times.back() / 1000);
  }
  state.counters["p50_ms"] = percentile(times, 0.5);
  state.counters["p99_ms"] = percentile(times, 0.99);
  state.counters["goal_ms"] = 100;
}
BENCHMARK(BM_Swp08TallyDump1024)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
