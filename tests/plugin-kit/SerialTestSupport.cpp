#include "tests/plugin-kit/SerialTestSupport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "app/platform/ConsoleLog.hpp"
#include "app/platform/NotificationCenter.hpp"
#include "plugin-kit/KitHost.hpp"

extern char** environ;

namespace zirido::serialtest {
namespace fs = std::filesystem;

TempDir::TempDir() : TempDir(fs::temp_directory_path()) {}

TempDir::TempDir(const fs::path& base) {
  std::string pattern = (base / "zirido-serial-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

TestPty::TestPty(const fs::path& link) : link_(link) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("no pty");
  char name[128];
  if (::ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("ptsname");
  slavePath_ = name;
  // Raw from the start, so bytes pass unchanged even before the port is configured.
  const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  struct termios raw {};
  if (slave >= 0 && ::tcgetattr(slave, &raw) == 0) {
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
  }
  if (slave >= 0) ::close(slave);
  fs::create_symlink(slavePath_, link_);
}

TestPty::~TestPty() {
  hangUp();
  std::error_code ec;
  fs::remove(link_, ec);
}

void TestPty::send(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return;
  if (::write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("pty write failed");
  }
}

void TestPty::hangUp() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

bool waitForAvailable(int fd, int count) {
  for (int i = 0; i < 5000; ++i) {
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) == 0 && waiting >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

namespace {

void hostPost(void*, const char* name, const void* object) { NotificationCenter::defaultCenter().post(name, object); }
void hostLog(void*, const char* message) { ConsoleLog::write(message); }

}  // namespace

void installKitHost() {
  static const ZiridoHostServices host{sizeof(ZiridoHostServices), nullptr, &hostPost, &hostLog};
  kit::setHost(&host);
  ConsoleLog::setEchoToStderr(false);
}

int openDescriptorsTo(const std::string& path) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkError;
    if (fs::read_symlink(entry.path(), linkError).string() == path) ++count;
  }
  return count;
}

std::string routerSimPath() { return std::string(ZIRIDO_BIN_DIR) + "/router-sim"; }

RouterSim::RouterSim(std::vector<std::string> arguments) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Room for a long session's transcript (32 interrogations answered with 1 KB lines print
  // about 100 KB), so that the simulator never stalls on stdout while the test waits on its
  // driver. Best effort: the default 64 KB serves every shorter session.
  ::fcntl(out[0], F_SETPIPE_SZ, 1 << 20);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string program = routerSimPath();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  stdin_ = in[1];
  stdout_ = out[0];
  if (rc != 0) pid_ = -1;
}

RouterSim::~RouterSim() {
  if (pid_ > 0) kill(SIGTERM);
  if (stdin_ >= 0) ::close(stdin_);
  if (stdout_ >= 0) ::close(stdout_);
}

void RouterSim::kill(int signal) {
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::optional<std::string> RouterSim::nextLine(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (lines_.empty()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || stdout_ < 0) return std::nullopt;
    struct pollfd p {
      stdout_, POLLIN, 0
    };
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(stdout_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    partial_.append(buf, static_cast<std::size_t>(n));
    for (auto eol = partial_.find('\n'); eol != std::string::npos; eol = partial_.find('\n')) {
      lines_.push_back(partial_.substr(0, eol));
      partial_.erase(0, eol + 1);
    }
  }
  std::string line = lines_.front();
  lines_.pop_front();
  seen_.push_back(line);
  return line;
}

bool RouterSim::waitUntilReady() { return running() && nextLineStartingWith("ready ").has_value(); }

std::optional<std::string> RouterSim::nextLineStartingWith(const std::string& prefix, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = nextLine(std::max(left, std::chrono::milliseconds(0)));
    if (!line) return std::nullopt;
    if (line->starts_with(prefix)) return line;
  }
}

bool RouterSim::control(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
  return nextLineStartingWith("mode ").has_value();
}

std::optional<std::vector<std::string>> RouterSim::sync() {
  const std::string text = "sync\n";
  if (::write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return std::nullopt;
  std::vector<std::string> before;
  while (auto line = nextLine(std::chrono::seconds(10))) {
    if (*line == "sync") return before;
    before.push_back(*line);
  }
  return std::nullopt;
}

}  // namespace zirido::serialtest
