// Programs started detached: the arguments arrive as given, each program is reaped once it
// ends (also while another one keeps running), and a program that cannot start says why.

#include "app/platform/Subprocess.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.hpp"

namespace zirido {
namespace {

namespace fs = std::filesystem;

// 'R', 'S', 'Z' (ended, not yet reaped), ...; 0 when the process is gone (reaped).
char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// True once the process is gone; false if it is still there after a generous while.
bool becomesGone(pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    if (processState(pid) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(DetachedSubprocess, GetsItsArgumentsAsGivenAndIsReapedWhenItEnds) {
  test::TempDir dir;
  const fs::path file = dir.path() / "a b;$(id)'\"*";
  const auto started = startDetachedSubprocess({"touch", file.string()});
  ASSERT_TRUE(started.started()) << std::strerror(started.error);
  EXPECT_TRUE(becomesGone(started.pid)) << "state " << processState(started.pid);
  EXPECT_TRUE(fs::exists(file));
}

TEST(DetachedSubprocess, EachIsReapedWhileAnotherKeepsRunning) {
  const auto sleeper = startDetachedSubprocess({"sleep", "600"});
  ASSERT_TRUE(sleeper.started());
  std::vector<pid_t> quick;
  for (int i = 0; i < 10; ++i) {
    const auto started = startDetachedSubprocess({"true"});
    ASSERT_TRUE(started.started());
    quick.push_back(started.pid);
  }
  for (const pid_t pid : quick) EXPECT_TRUE(becomesGone(pid)) << pid << " state " << processState(pid);
  const char state = processState(sleeper.pid);
  EXPECT_TRUE(state != 0 && state != 'Z') << state;
  ASSERT_EQ(::kill(sleeper.pid, SIGTERM), 0);
  EXPECT_TRUE(becomesGone(sleeper.pid)) << "state " << processState(sleeper.pid);
}

TEST(DetachedSubprocess, AProgramThatCannotStartSaysWhy) {
  const struct {
    std::vector<std::string> arguments;
    int error;
  } cases[] = {
      {{}, EINVAL},
      {{"zirido-no-such-program"}, ENOENT},
      {{"/nonexistent/zirido-program", "x"}, ENOENT},
  };
  for (const auto& c : cases) {
    const auto started = startDetachedSubprocess(c.arguments);
    EXPECT_FALSE(started.started()) << c.arguments.size();
    EXPECT_EQ(started.pid, -1);
    EXPECT_EQ(started.error, c.error) << c.arguments.size();
  }
}

}  // namespace
}  // namespace zirido
