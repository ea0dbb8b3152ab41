#pragma once
// Helpers for tests of the serial kit and the serial plug-ins: temporary folders, pseudo-
// terminals behind links, environment overrides, the kit's host, and router-sim processes.
// Nothing here ever opens a serial port that a test did not create.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zirido::serialtest {

// What the plug-in kit's serial drivers print when the port cannot be opened, a command is not
// acknowledged, and the port disappears.
inline constexpr const char* kOpenFailed = "Could not open specified port.";
inline constexpr const char* kCommandFailed = "Control Command Failed!";
inline constexpr const char* kPortGone = "The serial port has gone away; closing it";

// A fresh folder under the temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  explicit TempDir(const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable (or removes it, for nullopt) and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A pseudo-terminal made by the test itself; its slave is reachable under `link`.
class TestPty {
 public:
  explicit TestPty(const std::filesystem::path& link);
  ~TestPty();
  TestPty(const TestPty&) = delete;
  TestPty& operator=(const TestPty&) = delete;

  int master() const { return master_; }
  const std::string& slavePath() const { return slavePath_; }
  const std::filesystem::path& link() const { return link_; }
  // The router's side: bytes the port under test will read.
  void send(const std::vector<std::uint8_t>& bytes);
  // Closes the master: the port under test sees it vanish.
  void hangUp();

 private:
  int master_ = -1;
  std::string slavePath_;
  std::filesystem::path link_;
};

// Waits (at most a few seconds, to end a hang rather than to time anything) until `fd` has
// `count` bytes waiting.
bool waitForAvailable(int fd, int count);

// Installs kit host services that write to ConsoleLog and post on the default centre.
void installKitHost();

// The descriptors of this process whose target is `path`.
int openDescriptorsTo(const std::string& path);

// A `router-sim` child process with its stdout read line by line and its stdin for control.
class RouterSim {
 public:
  // `arguments` after the program name, for example {"serial", "sony", "--link", path}.
  explicit RouterSim(std::vector<std::string> arguments);
  ~RouterSim();
  RouterSim(const RouterSim&) = delete;
  RouterSim& operator=(const RouterSim&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Starts the simulator and waits for its "ready" line; false when it did not come.
  bool waitUntilReady();
  // The next line that starts with `prefix`; lines in between are kept in `skipped()`.
  std::optional<std::string> nextLineStartingWith(const std::string& prefix,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Sends a control line and waits for its acknowledgement ("mode ...").
  bool control(const std::string& line);
  // Sends "sync" and returns the lines printed before its answer: everything the simulator
  // did with what it had received until then. Nothing when the answer did not come.
  std::optional<std::vector<std::string>> sync();
  // Sends a signal and reaps the process.
  void kill(int signal);
  const std::vector<std::string>& seen() const { return seen_; }

 private:
  std::optional<std::string> nextLine(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string partial_;
  std::deque<std::string> lines_;
  std::vector<std::string> seen_;
};

std::string routerSimPath();

}  // namespace zirido::serialtest
