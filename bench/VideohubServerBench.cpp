// The Videohub server:
//  - from a client's routing block to the switch command's bytes at a serial router (the Sony
//    plug-in on a pseudo-terminal, inside the program as both programs assemble it), beside the
//    same switch sent as a REST PUT;
//  - one routing change pushed to 50 connected clients, until the last has read it.
// The router's side takes each 4-byte command on a thread of its own, notes its arrival and
// acknowledges it.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/Application.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/platform/RunLoop.hpp"
#include "app/server/videohub/VideohubServer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A Sony router on a pseudo-terminal that counts the commands it has received.
class PtyRouter {
 public:
  PtyRouter() {
    std::string pattern = (fs::temp_directory_path() / "zhb-XXXXXX").string();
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
    fs::create_symlink(name, dir_ / "hbport");
    fs::create_directory(dir_ / "sysfs");  // no real serial ports
    ::setenv("ZIRIDO_SERIAL_SYSFS_DIR", (dir_ / "sysfs").c_str(), 1);
    ::setenv("ZIRIDO_EXTRA_SERIAL_PORTS", (dir_ / "hbport").c_str(), 1);
    thread_ = std::thread([this] { serve(); });
  }
  ~PtyRouter() {
    stop_ = true;
    thread_.join();
    ::close(slave_);
    ::close(master_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }
  int commands() const { return commands_; }
  bool waitForCommands(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return commands_ >= n; });
  }

 private:
  void serve() {
    int pending = 0;
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      unsigned char buf[64];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) continue;
      pending += static_cast<int>(n);
      for (; pending >= 4; pending -= 4) {
        {
          std::lock_guard lock(mutex_);
          ++commands_;
        }
        changed_.notify_all();
        const unsigned char ack = 0x84;
        if (::write(master_, &ack, 1) != 1) return;
      }
    }
  }

  fs::path dir_;
  int master_ = -1;
  int slave_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  int commands_ = 0;
  std::thread thread_;
};

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads from `fd` until `needle` has arrived; false when the peer closes.
bool readUntil(int fd, std::string& buffer, const std::string& needle) {
  while (buffer.find(needle) == std::string::npos) {
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer.append(buf, static_cast<std::size_t>(n));
  }
  buffer.erase(0, buffer.find(needle) + needle.size());
  return true;
}

// The program as both programs assemble it, with the Sony plug-in on the bench's router.
class Program {
 public:
  Program() {
    settings_ = router_.dir() / "settings.json";
    std::ofstream(settings_) << R"({"Connection Method": 0, "Matrix Type Name": "Sony 12x2", )"
                             << R"("Serial Port Name": "hbport", "HTTPPortNumber": )" << httpPort_
                             << R"(, "Videohub Server Port": )" << hubPort_ << "}";
    zirido::ConsoleLog::setEchoToStderr(getenv("ZIRIDO_BENCH_ECHO") != nullptr);
    thread_ = std::thread([this] { loop_.run(); });
    app_ = std::make_unique<zirido::Application>(loop_, settings_, view_, alerts_, zirido::ScriptingBus::none);
    app_->core().controller().setPluginFolder(fs::path(ZIRIDO_BIN_DIR) / "Plugins");
    app_->core().controller().setOpenDelay(0ms);
    app_->start();
    for (int i = 0; i < 1000 && !ready(); ++i) std::this_thread::sleep_for(10ms);
  }
  ~Program() {
    app_->terminate();
    loop_.runSync([this] { app_.reset(); });
    loop_.stop();
    thread_.join();
  }
  bool ready() {
    bool ok = false;
    loop_.runSync([&] {
      ok = app_->videohubServer() && app_->core().controller().snapshot()->connected &&
           app_->core().delegate().webServer() && app_->core().delegate().webServer()->isRunning();
    });
    return ok;
  }
  std::size_t switches() const {
    std::size_t n = 0;
    for (const auto& line : capture_.lines()) n += line.starts_with("Ziridoing output 0") ? 1 : 0;
    return n;
  }
  PtyRouter& router() { return router_; }
  int hubPort() const { return hubPort_; }
  int httpPort() const { return httpPort_; }

 private:
  PtyRouter router_;
  zirido::ConsoleLog::Capture capture_;
  int hubPort_ = freePort();
  int httpPort_ = freePort();
  fs::path settings_;
  zirido::RunLoop loop_;
  std::thread thread_;
  zirido::ConsoleMainWindowView view_;
  zirido::ConsoleAlertPresenter alerts_;
  std::unique_ptr<zirido::Application> app_;
};

bool waitForSwitchesCounted(Program& program, std::size_t n) {
  for (int i = 0; i < 10000; ++i) {
    if (program.switches() >= n) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// From the client's routing block to the command at the router.
void BM_VideohubClientSwitchToSerialBytes(benchmark::State& state) {
  Program program;
  if (!program.ready()) {
    state.SkipWithError("the program did not reach the router");
    return;
  }
  const int fd = connectTo(program.hubPort());
  std::string buffer;
  readUntil(fd, buffer, "VIDEO OUTPUT LOCKS:\n");
  int input = 0;
  std::size_t done = program.switches();
  for (auto _ : state) {
    const int before = program.router().commands();
    const std::string block = "VIDEO OUTPUT ROUTING:\n0 " + std::to_string(++input % 12) + "\n\n";
    if (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(block.size()) ||
        !program.router().waitForCommands(before + 1)) {
      state.SkipWithError("the command did not arrive");
      break;
    }
    state.PauseTiming();
    // The next switch waits for this one to end (the protocol's pause, the refresh).
    waitForSwitchesCounted(program, ++done);
    state.ResumeTiming();
  }
  ::close(fd);
}
BENCHMARK(BM_VideohubClientSwitchToSerialBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

// The same switch as a REST PUT, to the command at the router.
void BM_RestSwitchToSerialBytes(benchmark::State& state) {
  Program program;
  if (!program.ready()) {
    state.SkipWithError("the program did not reach the router");
    return;
  }
  int input = 0;
  for (auto _ : state) {
    const int before = program.router().commands();
    const std::string body = R"({"input": )" + std::to_string(++input % 12) + "}";
    const std::string request = "PUT /outputs/0 HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const int fd = connectTo(program.httpPort());
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
        !program.router().waitForCommands(before + 1)) {
      state.SkipWithError("the command did not arrive");
      ::close(fd);
      break;
    }
    state.PauseTiming();
    std::string answer;
    readUntil(fd, answer, "}");  // the answer comes once the switch has ended
    ::close(fd);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RestSwitchToSerialBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

// One change pushed to 50 clients, until every one has read it.
void BM_PushOneChangeToFiftyClients(benchmark::State& state) {
  zirido::ConsoleLog::setEchoToStderr(false);
  zirido::RunLoop loop;
  std::thread thread([&] { loop.run(); });
  std::mutex mutex;
  zirido::HubState hub;
  hub.present = true;
  hub.inputs = hub.outputs = 64;
  hub.routing.assign(64, 0);
  hub.locked.assign(64, false);
  hub.inputLabels.assign(64, "In");
  hub.outputLabels.assign(64, "Out");
  zirido::VideohubServer::Router router{[&] {
                                          std::lock_guard lock(mutex);
                                          return hub;
                                        },
                                        [] { return zirido::OutputList{}; }, [](bool, const std::string&, std::int32_t) {},
                                        {}};
  std::unique_ptr<zirido::VideohubServer> server;
  loop.runSync([&] {
    server = std::make_unique<zirido::VideohubServer>(loop, router, zirido::HubIdentity{"Bench", "", "000000000000"});
    server->start("127.0.0.1", 0);
  });
  std::vector<int> clients;
  std::vector<std::string> buffers(50);
  for (int i = 0; i < 50; ++i) {
    clients.push_back(connectTo(server->port()));
    readUntil(clients.back(), buffers[static_cast<std::size_t>(i)], "VIDEO OUTPUT LOCKS:\n");
    readUntil(clients.back(), buffers[static_cast<std::size_t>(i)], "\n\n");
  }
  int input = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(mutex);
      hub.routing[7] = ++input % 64;
    }
    server->routerChanged();
    const std::string expected = "VIDEO OUTPUT ROUTING:\n7 " + std::to_string(input % 64) + "\n\n";
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (!readUntil(clients[i], buffers[i], expected)) state.SkipWithError("a client lost the connection");
    }
  }
  for (int fd : clients) ::close(fd);
  loop.runSync([&] { server.reset(); });
  loop.stop();
  thread.join();
}
BENCHMARK(BM_PushOneChangeToFiftyClients)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
