// Live updates (GET /events) of the headless program on router-sim videohub at 1024 x 1024:
//  - from a switch made at the simulator (by a second client of it) to the routing event read
//    by every subscriber: p50 and p99 over all subscribers and switches, with 100 and with
//    1,000 subscribers;
//  - the program's RSS with 1,000 idle subscribers, and its CPU while nothing changes;
//  - its RSS while one subscriber reads nothing and the router changes 100 times a second;
//  - beside polling: the bytes a page that polls GET /info and GET /outputs each second costs.
// Prints one table; run it on a quiet machine (`bench_events [seconds of the slow reader]`).

#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.hpp"
#include "tests/support/Loopback.hpp"

namespace {

namespace test = zirido::test;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int connectTo(int port, int receiveBuffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15; ++i) {
    rest >> field;
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Subscribers read on one epoll thread; each keeps what it read since its last match.
class Subscribers {
 public:
  Subscribers(int port, int count) : epoll_(::epoll_create1(0)) {
    for (int i = 0; i < count; ++i) {
      const int fd = connectTo(port);
      if (fd < 0 || !sendAll(fd, "GET /events HTTP/1.1\r\nHost: bench\r\n\r\n")) {
        std::fprintf(stderr, "subscriber %d could not connect\n", i);
        std::exit(1);
      }
      fds_.push_back(fd);
      buffers_.emplace_back();
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u32 = static_cast<std::uint32_t>(i);
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    }
  }
  ~Subscribers() {
    for (int fd : fds_) ::close(fd);
    ::close(epoll_);
  }
  // Reads until every subscriber has `marker`; the time each saw it, after `since`, in ms.
  bool awaitAll(const std::string& marker, Clock::time_point since, std::vector<double>* latencies,
                std::chrono::seconds limit = 30s) {
    std::vector<bool> done(fds_.size(), false);
    std::size_t left = fds_.size();
    for (std::size_t i = 0; i < fds_.size(); ++i)
      if (take(i, marker)) {
        done[i] = true;
        --left;
        if (latencies) latencies->push_back(0);
      }
    const auto deadline = Clock::now() + limit;
    std::vector<epoll_event> events(256);
    char chunk[65536];
    while (left > 0 && Clock::now() < deadline) {
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 100);
      for (int e = 0; e < n; ++e) {
        const auto i = events[static_cast<std::size_t>(e)].data.u32;
        const auto got = ::recv(fds_[i], chunk, sizeof chunk, 0);
        if (got <= 0) return false;
        buffers_[i].append(chunk, static_cast<std::size_t>(got));
        if (!done[i] && take(i, marker)) {
          done[i] = true;
          --left;
          if (latencies)
            latencies->push_back(std::chrono::duration<double, std::milli>(Clock::now() - since).count());
        }
      }
    }
    return left == 0;
  }

 private:
  bool take(std::size_t i, const std::string& marker) {
    const auto at = buffers_[i].find(marker);
    if (at == std::string::npos) {
      // Keep only a tail that a marker could start in.
      if (buffers_[i].size() > 4 * marker.size()) buffers_[i].erase(0, buffers_[i].size() - 2 * marker.size());
      return false;
    }
    buffers_[i].erase(0, at + marker.size());
    return true;
  }

  int epoll_;
  std::vector<int> fds_;
  std::vector<std::string> buffers_;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

std::string httpBody(int port, const std::string& path) {
  return test::httpExchange(port, "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int slowSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  const auto dir = fs::temp_directory_path() / ("zirido-bench-events-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const int hubPort = test::freeLoopbackPort();
  const int httpPort = test::freeLoopbackPort();
  test::ChildProcess sim(std::string(ZIRIDO_BIN_DIR) + "/router-sim",
                         {"videohub", "--listen", "127.0.0.1:" + std::to_string(hubPort), "--inputs", "1024",
                          "--outputs", "1024"},
                         dir);
  if (!sim.waitForOut("listening on", 20s)) return 1;
  std::ofstream(dir / "settings.json") << R"({"Connection Method": 4, "Videohub Static IP Address": "127.0.0.1:)"
                                        << hubPort << R"(", "HTTPPortNumber": )" << httpPort << "}";
  test::ChildProcess daemon(std::string(ZIRIDO_BIN_DIR) + "/tessaray-ziridod",
                            {"--settings", (dir / "settings.json").string(), "--dbus", "none"}, dir);
  if (!daemon.waitForErr("Router status: Connected", 60s)) {
    std::fprintf(stderr, "%s\n", daemon.err().c_str());
    return 1;
  }
  std::this_thread::sleep_for(2s);
  const int panel = connectTo(hubPort);
  const long baseRss = rssKiB(daemon.pid());

  std::printf("%-62s %s\n", "GET /events, router-sim videohub 1024 x 1024", "figure");
  int switchNo = 0;
  auto route = [&](Subscribers& subscribers, std::vector<double>* latencies) {
    ++switchNo;
    const int output = (switchNo * 37) % 1024;
    const int input = (switchNo * 101 + 7) % 1024;
    const std::string marker = "{\"index\":" + std::to_string(output) + ",\"input\":" + std::to_string(input + 1) + "}";
    const auto t0 = Clock::now();
    sendAll(panel, "VIDEO OUTPUT ROUTING:\n" + std::to_string(output) + " " + std::to_string(input) + "\n\n");
    return subscribers.awaitAll(marker, t0, latencies);
  };

  for (int count : {100, 1000}) {
    Subscribers subscribers(httpPort, count);
    if (!subscribers.awaitAll("event: snapshot", Clock::now(), nullptr, 120s)) return 1;
    if (count == 1000) {
      std::this_thread::sleep_for(3s);
      const long rss = rssKiB(daemon.pid());
      std::printf("%-62s %.1f MB (%.1f MB before)\n", "RSS with 1,000 idle subscribers", rss / 1024.0, baseRss / 1024.0);
      const double cpu0 = cpuSeconds(daemon.pid());
      std::this_thread::sleep_for(10s);
      const double cpu = (cpuSeconds(daemon.pid()) - cpu0) / 10.0 * 100.0;
      std::printf("%-62s %.2f %% of a core\n", "CPU with 1,000 idle subscribers, nothing changing (10 s)", cpu);
    }
    std::vector<double> latencies;
    constexpr int kSwitches = 200;
    for (int i = 0; i < kSwitches; ++i) {
      if (!route(subscribers, &latencies)) {
        std::fprintf(stderr, "a switch never reached every subscriber\n");
        return 1;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::printf("%-62s p50 %.1f ms, p99 %.1f ms\n",
                ("switch at the simulator -> event read, " + std::to_string(count) + " subscribers (" +
                 std::to_string(kSwitches) + " switches)")
                    .c_str(),
                percentile(latencies, 0.5), percentile(latencies, 0.99));
  }

  // One subscriber that reads nothing while the router changes 100 times a second.
  {
    std::this_thread::sleep_for(2s);
    const int slow = connectTo(httpPort, 4096);
    sendAll(slow, "GET /events HTTP/1.1\r\nHost: bench\r\n\r\n");
    std::this_thread::sleep_for(1s);
    const long before = rssKiB(daemon.pid());
    long highest = before;
    const auto end = Clock::now() + std::chrono::seconds(slowSeconds);
    int changes = 0;
    while (Clock::now() < end) {
      ++changes;
      sendAll(panel, "VIDEO OUTPUT ROUTING:\n0 " + std::to_string(changes % 1024) + "\n\n");
      if (changes % 100 == 0) highest = std::max(highest, rssKiB(daemon.pid()));
      std::this_thread::sleep_for(10ms);
    }
    const long after = rssKiB(daemon.pid());
    std::printf("%-62s %.1f MB at start, %.1f MB at most, %.1f MB at end (%d changes in %d s)\n",
                "RSS, one subscriber reading nothing, router changing 100/s", before / 1024.0, highest / 1024.0,
                after / 1024.0, changes, slowSeconds);
    ::close(slow);
  }

  // Beside polling: what one page that polls each second reads, whether anything changed or not.
  const auto poll = httpBody(httpPort, "/info").size() + httpBody(httpPort, "/outputs").size();
  std::printf("%-62s %.1f KB/s per page; the stream idle: 3 bytes per 15 s\n",
              "polling GET /info + GET /outputs each second (beside)", static_cast<double>(poll) / 1024.0);

  ::close(panel);
  daemon.signal(SIGTERM);
  daemon.wait();
  sim.signal(SIGTERM);
  sim.wait();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
