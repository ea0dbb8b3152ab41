// The system bus policy shipped for the headless program, on a private bus daemon with the
// system bus's default rules: the service's user owns the name, anybody reads, and only the
// operators' group switches. Users and groups of this machine stand in for the service's own
// (root for the service user, the group "daemon" for the operators), so it runs as root.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/platform/ConsoleLog.hpp"
#include "app/scripting/ScriptingBridge.hpp"
#include "tests/scripting/BusTestSupport.hpp"
#include "tests/scripting/FakeRouter.hpp"

namespace zirido {
namespace {

using namespace scripting;
using test::ChildProcess;

// Replaces every occurrence of `from` and returns the copy; each search resumes just past the
// inserted `to`, so text that `to` itself contains is never matched again, e.g. "a" to "aa" in
// "xa" gives "xaa" and stops.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The default policy of Debian's system bus, then the service's own file.
std::string systemBusConfig(const std::filesystem::path& socket, const std::filesystem::path& policy) {
  // The default context lets anyone connect, receive, and send signals and requested replies, but
  // denies owning any name and any method call except to the bus itself; only the included file,
  // rewritten by SetUp, can grant the service its name and its callers their calls.
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <auth>EXTERNAL</auth>
  <listen>unix:path=)" + socket.string() + R"(</listen>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
  </policy>
  <include>)" + policy.string() + R"(</include>
</busconfig>
)";
}

// Each test gets its own bus daemon, a fake router, and a bridge that serves that router on the
// daemon as the system bus.
class ScriptingPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // setpriv needs root to become nobody or daemon, and the rewritten policy lets only root own
    // the service's name, so the bridge in this process must run as root too.
    if (::geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
    ConsoleLog::setEchoToStderr(false);
    // Other users must reach the socket in the test's folder.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_exec);
    std::ifstream in(std::string(ZIRIDO_SOURCE_DIR) + "/app/scripting/org.tessaray.Zirido.conf");
    std::string policy((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Both names must be in the shipped file before they are rewritten; if either were renamed
    // there, the rewrite would silently miss it and the policy would name a user or group this
    // machine lacks.
    ASSERT_NE(policy.find(R"(group="tessaray-zirido-operators")"), std::string::npos);
    ASSERT_NE(policy.find(R"(user="tessaray-zirido")"), std::string::npos);
    // After these two rewrites the operators' rules apply to the group "daemon" and the owner's
    // rules to root.
    policy = replaced(policy, R"(group="tessaray-zirido-operators")", R"(group="daemon")");
    policy = replaced(policy, R"(user="tessaray-zirido")", R"(user="root")");
    std::ofstream(dir_.path() / "policy.conf") << policy;
    std::ofstream(dir_.path() / "bus.conf") << systemBusConfig(dir_.path() / "bus", dir_.path() / "policy.conf");
    // --nofork keeps the daemon a child that ChildProcess can end, and --print-address=1 writes
    // its address to stdout as one line.
    daemon_ = std::make_unique<ChildProcess>(
        "/usr/bin/dbus-daemon",
        std::vector<std::string>{"--config-file=" + (dir_.path() / "bus.conf").string(), "--nofork", "--nopidfile",
                                 "--print-address=1"},
        dir_.path());
    // The first newline on stdout means the address is complete; if it never comes, the daemon's
    // stderr shows why.
    ASSERT_TRUE(daemon_->waitForOut("\n")) << daemon_->err();
    address_ = daemon_->out().substr(0, daemon_->out().find('\n'));

    // Twelve inputs and eight outputs; the test reads NumberOfOutputs back as 8.
    router_.resize(12, 8);
    router_.publish();
    // The bridge is given the private daemon's address; its snapshot callback reads router_
    // through `this`.
    bridge_ = std::make_unique<ScriptingBridge>(ScriptingBus::system, router_, [this] { return router_.snapshot(); },
                                                address_);
  }

  // gdbus as another user (with that user's groups); its exit code, its output in `out`.
  int gdbusAs(const std::string& user, std::vector<std::string> call, std::string& out,
              const std::string& destination = kServiceName) {
    // On Debian the primary group of nobody is nogroup; any other user here gets the group of its
    // own name, so "daemon" runs with the group the rewritten policy names as the operators.
    const std::string group = user == "nobody" ? "nogroup" : user;
    // setpriv sets the real and effective ids and the user's supplementary groups, then runs
    // gdbus, so the bus daemon sees that user's credentials on the connection.
    std::vector<std::string> args{"--reuid=" + user, "--regid=" + group, "--init-groups", "/usr/bin/gdbus", "call",
                                  "--address", address_, "--dest", destination};
    args.insert(args.end(), call.begin(), call.end());
    ChildProcess child("/usr/bin/setpriv", args, dir_.path());
    const int code = child.wait();
    // gdbus prints a refused call's error name on stderr, so both streams are joined for tests to
    // search.
    out = child.out() + child.err();
    return code;
  }
  // Writes the Input property of 1-based output `output`; "<5>" is gdbus's text for a variant
  // holding the int32 5.
  int setInputAs(const std::string& user, int output, int input, std::string& out) {
    return gdbusAs(user,
                   {"--object-path", outputPath(output), "--method", "org.freedesktop.DBus.Properties.Set",
                    kOutputInterface, "Input", "<" + std::to_string(input) + ">"},
                   out);
  }

  // Members are destroyed in reverse order, so bridge_ goes first, while router_ (which its
  // callback reads) and daemon_ (which it is connected to) still exist.
  test::TempDir dir_;
  std::unique_ptr<ChildProcess> daemon_;
  std::string address_;
  test::FakeRouter router_;
  std::unique_ptr<ScriptingBridge> bridge_;
};

// Anyone may read; a write as nobody is refused by the bus before it reaches the bridge; the same
// write as daemon goes through.
TEST_F(ScriptingPolicyTest, TheServiceUserOwnsAnybodyReadsAndOnlyOperatorsSwitch) {
  ASSERT_TRUE(bridge_->waitUntilServing(test::kBusPatience));
  std::string out;
  EXPECT_EQ(gdbusAs("nobody", {"--object-path", kRootPath, "--method", "org.freedesktop.DBus.Properties.Get",
                               kRootInterface, "NumberOfOutputs"},
                    out),
            0)
      << out;
  // gdbus prints a reply as a tuple, here one variant holding 8.
  EXPECT_EQ(out, "(<8>,)\n");
  EXPECT_EQ(gdbusAs("nobody", {"--object-path", outputPath(2), "--method", "org.freedesktop.DBus.Properties.GetAll",
                               kOutputInterface},
                    out),
            0)
      << out;
  EXPECT_EQ(gdbusAs("nobody", {"--object-path", kRootPath, "--method", "org.freedesktop.DBus.Introspectable.Introspect"},
                    out),
            0)
      << out;

  EXPECT_NE(setInputAs("nobody", 2, 5, out), 0);
  EXPECT_NE(out.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << out;
  // The bus daemon made the denial, so the fake driver recorded no switch at all.
  EXPECT_TRUE(router_.driver().switches().empty());

  EXPECT_EQ(setInputAs("daemon", 2, 5, out), 0) << out;
  // Output 2 to input 5 over the bus reaches the driver zero-based, as output 1 to input 4.
  EXPECT_EQ(router_.driver().switches(), (std::vector<std::pair<int, int>>{{1, 4}}));
}

// With the bridge gone the name has no owner, so the refusal can only come from the policy, not
// from the name being taken.
TEST_F(ScriptingPolicyTest, NobodyElseMayTakeTheName) {
  ASSERT_TRUE(bridge_->waitUntilServing(test::kBusPatience));
  bridge_.reset();
  std::string out;
  // RequestName goes to the bus daemon itself, at its own object path, with flags 0.
  EXPECT_NE(gdbusAs("nobody", {"--object-path", "/org/freedesktop/DBus", "--method",
                               "org.freedesktop.DBus.RequestName", kServiceName, "0"},
                    out, "org.freedesktop.DBus"),
            0);
  EXPECT_NE(out.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << out;
}

}  // namespace
}  // namespace zirido
