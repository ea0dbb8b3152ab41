// The simulated Sony router that the plug-in tests talk to: it must answer and misbehave
// exactly as told, or the driver tests prove nothing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "plugin-kit/SerialPort.hpp"
#include "tests/plugin-kit/SerialTestSupport.hpp"

extern char** environ;

namespace zirido {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

int runAndWait(std::vector<std::string> args) {
  const std::string program = serialtest::routerSimPath();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SonySimTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"serial", "sony", "--link", link_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<serialtest::RouterSim>(args);
    ASSERT_TRUE(sim_->waitUntilReady());
    fd_ = OpenPortByName("sim-port");
    ASSERT_GT(fd_, 0);
  }
  void TearDown() override {
    if (fd_ > 0) ::close(fd_);
  }
  // Sends one command; returns what came back within the time-out.
  Bytes exchange(const Bytes& command, int replyBytes = 1, double timeout = 2.0) {
    FlushInPort(fd_);
    EXPECT_EQ(::write(fd_, command.data(), command.size()), static_cast<ssize_t>(command.size()));
    Bytes reply(static_cast<std::size_t>(replyBytes));
    if (!ReadBytes(fd_, replyBytes, reply.data(), timeout)) return {};
    return reply;
  }

  serialtest::TempDir dir_;
  fs::path link_ = dir_ / "sim-port";
  serialtest::ScopedEnv sysfs_{"ZIRIDO_SERIAL_SYSFS_DIR", dir_.path().string()};
  serialtest::ScopedEnv extra_{"ZIRIDO_EXTRA_SERIAL_PORTS", link_.string()};
  std::unique_ptr<serialtest::RouterSim> sim_;
  int fd_ = -1;
};

TEST_F(SonySimTest, AcknowledgesSwitchesAndPrintsEveryFrame) {
  start();
  EXPECT_EQ(exchange({0x03, 0x01, 0x81, 0x05}), Bytes{0x84});
  EXPECT_EQ(sim_->nextLineStartingWith("rx "), "rx 03 01 81 05");
  EXPECT_EQ(sim_->nextLineStartingWith("routing "), "routing 5 1");
  EXPECT_EQ(sim_->nextLineStartingWith("tx "), "tx 84");
  EXPECT_EQ(exchange({0x03, 0x01, 0x80, 0x0c}), Bytes{0x84});
  EXPECT_EQ(sim_->nextLineStartingWith("routing "), "routing 5 12");
}

TEST_F(SonySimTest, IgnoresNoiseAndUnknownCommands) {
  start();
  // Junk before a frame is dropped; an input outside 1..12 gets no answer.
  EXPECT_EQ(exchange({0x7f, 0x03, 0x01, 0x81, 0x0d}, 1, 0.3), Bytes{});
  EXPECT_EQ(sim_->nextLineStartingWith("rx "), "rx 7f (ignored)");
  EXPECT_EQ(sim_->nextLineStartingWith("rx "), "rx 03 01 81 0d");
  EXPECT_EQ(exchange({0x03, 0x01, 0x81, 0x02}), Bytes{0x84});
  EXPECT_EQ(sim_->nextLineStartingWith("tx "), "tx 84");
}

TEST_F(SonySimTest, FaultModesFromOptionsAndControlLines) {
  start({"--reply", "85"});
  EXPECT_EQ(exchange({0x03, 0x01, 0x81, 0x01}), Bytes{0x85});
  ASSERT_TRUE(sim_->control("silent"));
  EXPECT_EQ(exchange({0x03, 0x01, 0x81, 0x01}, 1, 0.3), Bytes{});
  ASSERT_TRUE(sim_->control("reply 84 84"));
  EXPECT_EQ(exchange({0x03, 0x01, 0x81, 0x01}, 2), (Bytes{0x84, 0x84}));
  ASSERT_TRUE(sim_->control("answer"));
  EXPECT_EQ(exchange({0x03, 0x01, 0x81, 0x03}), Bytes{0x84});
  EXPECT_EQ(sim_->nextLineStartingWith("routing "), "routing 3 1");
}

// Every serial simulator can send its replies with wrong codes (by default every byte with its
// top bit flipped) or cut short; "answer" ends both.
TEST_F(SonySimTest, WrongCodesAndShortRepliesFromOptionsAndControlLines) {
  start({"--wrong-codes"});
  EXPECT_EQ(exchange({0x03, 0x01, 0x81, 0x01}), Bytes{0x04});
  EXPECT_EQ(sim_->nextLineStartingWith("routing "), "routing 1 1") << "the router still takes the switch";
  EXPECT_EQ(sim_->nextLineStartingWith("tx "), "tx 04");
  ASSERT_TRUE(sim_->control("short 0"));
  EXPECT_EQ(exchange({0x03, 0x01, 0x81, 0x02}, 1, 0.3), Bytes{});
  ASSERT_TRUE(sim_->control("answer"));
  EXPECT_EQ(exchange({0x03, 0x01, 0x81, 0x03}), Bytes{0x84});
  EXPECT_EQ(sim_->nextLineStartingWith("tx "), "tx 84");
  ASSERT_TRUE(sim_->control("reply 84 85 86"));
  ASSERT_TRUE(sim_->control("short 2"));
  EXPECT_EQ(exchange({0x03, 0x01, 0x81, 0x03}, 3, 0.3), Bytes{});
  EXPECT_EQ(sim_->nextLineStartingWith("tx "), "tx 84 85");
}

TEST_F(SonySimTest, HangsUpOnTheChosenFrameAndRemovesItsLink) {
  start({"--hangup-after", "2"});
  EXPECT_EQ(exchange({0x03, 0x01, 0x81, 0x01}), Bytes{0x84});
  EXPECT_EQ(exchange({0x03, 0x01, 0x81, 0x02}, 1, 2.0), Bytes{});
  EXPECT_TRUE(sim_->nextLineStartingWith("hangup").has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(link_)));
}

TEST_F(SonySimTest, TerminatedSimulatorRemovesItsLink) {
  start();
  sim_->kill(SIGTERM);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link_)));
}

TEST_F(SonySimTest, ReportsTheLineSettingsThePortApplied) {
  start();
  ConfigurePort(fd_, 9600, 'n', 8, 2, 'n');
  EXPECT_EQ(exchange({0x03, 0x01, 0x81, 0x01}), Bytes{0x84});
  EXPECT_EQ(sim_->nextLineStartingWith("line "), "line 9600 8N2 none");
}

TEST(RouterSimCommand, RefusesBadInvocations) {
  serialtest::TempDir dir;
  const auto file = dir / "regular-file";
  std::ofstream(file) << "keep me\n";
  EXPECT_EQ(runAndWait({"serial", "sony", "--link", file.string()}), 1);
  EXPECT_TRUE(fs::is_regular_file(file)) << "a simulator must never replace a file";
  EXPECT_EQ(runAndWait({"serial", "sony"}), 2);
  EXPECT_EQ(runAndWait({"serial", "sony", "--link", (dir / "x").string(), "--reply", "zz"}), 2);
  EXPECT_EQ(runAndWait({"serial", "nosuchrouter"}), 2);
  EXPECT_EQ(runAndWait({"serial", "sony", "--help"}), 0);
  EXPECT_EQ(runAndWait({"serial", "sony", "--link", (dir / "x").string(), "--short-reply", "-1"}), 2);
  EXPECT_EQ(runAndWait({"serial", "triton", "--help"}), 0);
  EXPECT_EQ(runAndWait({"serial", "triton", "--link", (dir / "x").string(), "--variant", "16x16"}), 2);
  EXPECT_EQ(runAndWait({"serial", "triton", "--link", (dir / "x").string(), "--address", "16"}), 2);
  EXPECT_EQ(runAndWait({"serial", "triton", "--link", (dir / "x").string(), "--crosspoint-codes", "b"}), 2);
}

}  // namespace
}  // namespace zirido
