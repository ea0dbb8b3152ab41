#include "app/platform/Subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace zirido {
namespace {

constexpr std::size_t kMaxErrorOutput = 64 * 1024;

// Closes its descriptor when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Collects the exit status of detached programs: one thread waits on a pidfd per program, and
// on an eventfd that says a program was added or that the reaper is going.
class ChildReaper {
 public:
  static ChildReaper& instance() {
    static ChildReaper reaper;
    return reaper;
  }

  ~ChildReaper() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    thread_.join();
    for (const auto& child : children_) {
      if (child.fd >= 0) ::close(child.fd);
    }
  }
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  void adopt(pid_t pid) {
    // Without a pidfd (an old kernel) the child is still looked at once a second. The system
    // call itself: Debian 12's C library declares its wrapper without C linkage for C++.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    {
      std::lock_guard lock(mutex_);
      children_.push_back({pid, fd});
    }
    wake();
  }

 private:
  struct Child {
    pid_t pid;
    int fd;
  };

  ChildReaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread_([this] { run(); }) {
    ::pthread_setname_np(thread_.native_handle(), "zirido-reaper");
  }

  void wake() {
    const std::uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  void run() {
    std::vector<pollfd> fds;
    for (;;) {
      bool polling = false;
      fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        for (const auto& child : children_) {
          fds.push_back({child.fd, POLLIN, 0});
          polling = polling || child.fd < 0;
        }
      }
      if (::poll(fds.data(), fds.size(), polling ? 1000 : -1) < 0 && errno != EINTR) return;
      std::uint64_t count = 0;
      while (::read(wake_.get(), &count, sizeof count) < 0 && errno == EINTR) {
      }
      std::lock_guard lock(mutex_);
      std::erase_if(children_, [](const Child& child) {
        int status = 0;
        pid_t reaped = 0;
        while ((reaped = ::waitpid(child.pid, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        if (reaped == 0) return false;  // still running
        if (child.fd >= 0) ::close(child.fd);
        return true;
      });
    }
  }

  Fd wake_;
  std::mutex mutex_;
  std::vector<Child> children_;
  bool stopping_ = false;
  std::thread thread_;  // last: it runs on the members above
};

}  // namespace

std::string SubprocessResult::failureText() const {
  if (!started) return error;
  if (!error.empty()) return error;
  if (timedOut) return "did not finish in time and was stopped";
  std::string text =
      exitStatus < 0 ? std::string("ended by a signal") : "exited with status " + std::to_string(exitStatus);
  const auto end = errorOutput.find('\n');
  const std::string firstLine = errorOutput.substr(0, end);
  if (!firstLine.empty()) text += ": " + firstLine;
  return text;
}

std::filesystem::path findProgram(const std::string& name, const std::string& searchPath) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos)
    return ::access(name.c_str(), X_OK) == 0 ? std::filesystem::path(name) : std::filesystem::path();
  std::string path = searchPath;
  if (path.empty()) {
    const char* env = std::getenv("PATH");
    path = env != nullptr ? env : "/usr/bin:/bin";
  }
  std::stringstream folders(path);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) continue;
    const auto candidate = std::filesystem::path(folder) / name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

SubprocessResult runSubprocess(const std::vector<std::string>& arguments, const SubprocessOptions& options) {
  SubprocessResult result;
  if (arguments.empty()) {
    result.error = "no program named";
    return result;
  }
  const auto program = findProgram(arguments.front(), options.searchPath);
  if (program.empty()) {
    result.error = arguments.front() + ": not found";
    return result;
  }

  Fd outFile;
  if (!options.outputFile.empty()) {
    outFile.reset(::open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (outFile.get() < 0) {
      result.error = "cannot create " + options.outputFile.string() + ": " + std::strerror(errno);
      return result;
    }
  }
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    result.error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return result;
  }
  Fd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    result.error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return result;
  }
  Fd errRead(errPipe[0]), errWrite(errPipe[1]);

  SpawnActions actions;
  posix_spawn_file_actions_addopen(&actions.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.actions, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&actions.actions, errWrite.get(), 2);
  if (!options.workingDirectory.empty())
    posix_spawn_file_actions_addchdir_np(&actions.actions, options.workingDirectory.c_str());

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (const int rc = posix_spawn(&pid, program.c_str(), &actions.actions, nullptr, argv.data(), environ); rc != 0) {
    result.error = arguments.front() + ": cannot start: " + std::strerror(rc);
    return result;
  }
  result.started = true;
  outWrite.reset();
  errWrite.reset();

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  std::uintmax_t kept = 0;
  bool outOpen = true, errOpen = true, stopped = false;
  char buffer[65536];
  while (outOpen || errOpen) {
    pollfd fds[2] = {{outOpen ? outRead.get() : -1, POLLIN, 0}, {errOpen ? errRead.get() : -1, POLLIN, 0}};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      break;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (fds[0].revents != 0) {
      const ssize_t n = ::read(outRead.get(), buffer, sizeof buffer);
      if (n <= 0) {
        outOpen = false;
      } else {
        std::size_t take = static_cast<std::size_t>(n);
        if (kept + take > options.maxOutput) {
          take = static_cast<std::size_t>(options.maxOutput - kept);
          result.truncated = true;
        }
        if (take > 0) {
          if (outFile.get() >= 0) {
            if (result.error.empty() && !writeAll(outFile.get(), buffer, take))
              result.error = "cannot write " + options.outputFile.string() + ": " + std::strerror(errno);
          } else {
            result.output.append(buffer, take);
          }
          kept += take;
        }
        // What passes the cap or cannot be stored is not wanted: the tool is stopped.
        if ((result.truncated || !result.error.empty()) && !stopped) {
          ::kill(pid, SIGTERM);
          stopped = true;
          outOpen = false;
        }
      }
    }
    if (fds[1].revents != 0) {
      const ssize_t n = ::read(errRead.get(), buffer, sizeof buffer);
      if (n <= 0) {
        errOpen = false;
      } else if (result.errorOutput.size() < kMaxErrorOutput) {
        result.errorOutput.append(
            buffer, std::min<std::size_t>(static_cast<std::size_t>(n), kMaxErrorOutput - result.errorOutput.size()));
      }
    }
  }
  if (result.timedOut) ::kill(pid, SIGKILL);
  outRead.reset();
  errRead.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

DetachedSubprocess startDetachedSubprocess(const std::vector<std::string>& arguments, const std::string& searchPath) {
  DetachedSubprocess started;
  if (arguments.empty()) {
    started.error = EINVAL;
    return started;
  }
  const auto program = findProgram(arguments.front(), searchPath);
  if (program.empty()) {
    started.error = ENOENT;
    return started;
  }
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (const int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ); rc != 0) {
    started.error = rc;
    return started;
  }
  ChildReaper::instance().adopt(pid);
  started.pid = pid;
  return started;
}

}  // namespace zirido
