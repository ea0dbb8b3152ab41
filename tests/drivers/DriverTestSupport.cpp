#include "tests/drivers/DriverTestSupport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "app/core/MatrixZiridoer.hpp"

extern char** environ;

namespace zirido::test {

LoopThread::LoopThread() : thread_([this] { loop_.run(); }) {
  // The loop counts as running once it has run something.
  loop_.runSync([] {});
}

LoopThread::~LoopThread() {
  // Posted, so that the stop cannot come before run() has started.
  loop_.post([this] { loop_.stop(); });
  thread_.join();
}

MatrixChangedRecorder::MatrixChangedRecorder(NotificationCenter& center, const void* sender) {
  token_ = center.addObserver(kMatrixChangedNotification, sender, [this](const Notification&) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = onEach_;
    }
    if (hook) hook();
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  });
}

void MatrixChangedRecorder::onEach(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  onEach_ = std::move(fn);
}

int MatrixChangedRecorder::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

bool MatrixChangedRecorder::waitForCount(int count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kPatience, [&] { return count_ >= count; });
}

bool MatrixChangedRecorder::waitUntil(const std::function<bool()>& pred) {
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (true) {
    lock.unlock();
    if (pred()) return true;
    lock.lock();
    // Also re-test now and then: the state may have been set before we started waiting.
    const int seen = count_;
    changed_.wait_for(lock, std::chrono::milliseconds(100), [&] { return count_ != seen; });
    if (std::chrono::steady_clock::now() > deadline) {
      lock.unlock();
      return pred();
    }
  }
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

SimProcess::SimProcess(std::vector<std::string> args) {
  const std::string program = std::string(ZIRIDO_BIN_DIR) + "/router-sim";
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (rc != 0) {
    pid_ = -1;
    close(pipeFds[0]);
    return;
  }
  reader_ = std::thread([this, fd = pipeFds[0]] { readLoop(fd); });
  // Every network simulator's first line starts with its sub-command and names its port.
  if (auto first = waitForLine(args.size() > 1 ? args[1] + " " : std::string())) {
    const auto colon = first->rfind(':');
    if (colon != std::string::npos) port_ = static_cast<std::uint16_t>(std::stoi(first->substr(colon + 1)));
  }
}

SimProcess::~SimProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
}

void SimProcess::readLoop(int fd) {
  std::string pending;
  char buf[4096];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(pending.substr(0, end));
      }
      pending.erase(0, end + 1);
      changed_.notify_all();
    }
  }
  close(fd);
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
}

std::vector<std::string> SimProcess::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::optional<std::string> SimProcess::waitForLine(const std::string& prefix) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  changed_.wait_for(lock, kPatience, [&] {
    for (const auto& line : lines_) {
      if (line.starts_with(prefix)) {
        found = line;
        return true;
      }
    }
    return ended_;
  });
  return found;
}

std::size_t SimProcess::countLines(const std::string& prefix) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& line : lines_) n += line.starts_with(prefix) ? 1 : 0;
  return n;
}

namespace {

int listenOnLoopback(std::uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

ScriptedPeer::ScriptedPeer(std::vector<Step> script) : script_(std::move(script)) {
  listenFd_ = listenOnLoopback(port_);
  thread_ = std::thread([this] { serve(); });
}

ScriptedPeer::~ScriptedPeer() {
  stop_ = true;
  thread_.join();
  if (listenFd_ >= 0) close(listenFd_);
}

void ScriptedPeer::serve() {
  // Sleeps in small steps so that the destructor never waits long.
  auto pause = [this](std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (!stop_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  while (!stop_ && listenFd_ >= 0) {
    pollfd p{listenFd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mutex_);
      ++connections_;
    }
    changed_.notify_all();
    bool open = true;
    // Reads what the client sent so far, for the steps that wait for it and for received().
    auto readSome = [&](int timeoutMs) {
      pollfd c{fd, POLLIN, 0};
      if (poll(&c, 1, timeoutMs) <= 0) return;
      char buf[4096];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      {
        std::lock_guard lock(mutex_);
        if (n <= 0) {
          ++clientsGone_;
          open = false;
        } else {
          received_.append(buf, static_cast<std::size_t>(n));
        }
      }
      changed_.notify_all();
    };
    for (const Step& step : script_) {
      if (stop_ || !open) break;
      const auto waitEnd = std::chrono::steady_clock::now() + kPatience;
      while (!step.afterReceiving.empty() && open && !stop_ && std::chrono::steady_clock::now() < waitEnd) {
        {
          std::lock_guard lock(mutex_);
          if (received_.find(step.afterReceiving) != std::string::npos) break;
        }
        readSome(20);
      }
      std::size_t sent = 0;
      while (sent < step.bytes.size()) {
        const ssize_t n = ::send(fd, step.bytes.data() + sent, step.bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      pause(step.pauseAfter);
      if (step.closeAfter) {
        open = false;
        break;
      }
    }
    while (open && !stop_) readSome(20);
    close(fd);
  }
}

std::string ScriptedPeer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

int ScriptedPeer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

int ScriptedPeer::clientsGone() const {
  std::lock_guard lock(mutex_);
  return clientsGone_;
}

bool ScriptedPeer::waitForReceived(std::size_t bytes) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kPatience, [&] { return received_.size() >= bytes; });
}

bool ScriptedPeer::waitForClientsGone(int count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kPatience, [&] { return clientsGone_ >= count; });
}

std::uint16_t unusedLoopbackPort() {
  std::uint16_t port = 0;
  const int fd = listenOnLoopback(port);
  if (fd >= 0) close(fd);
  return port;
}

RawClient::RawClient(std::uint16_t port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) close(fd_);
}

bool RawClient::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return fd_ >= 0;
}

std::optional<std::string> RawClient::readUntil(const std::string& needle) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (received_.find(needle) == std::string::npos) {
    if (fd_ < 0 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) readError_ = errno;
    if (n <= 0) return std::nullopt;
    received_.append(buf, static_cast<std::size_t>(n));
  }
  return received_;
}

}  // namespace zirido::test
