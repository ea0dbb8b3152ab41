// AvahiServiceDiscovery against a real avahi-daemon (the CTest fixture runs
// scripts/dnssd-test-env.sh: a daemon in a network namespace that has only lo), and against
// no daemon at all.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/platform/ConsoleLog.hpp"
#include "app/platform/ServiceDiscoveryAvahi.hpp"
#include "tests/platform-dnssd/LoopThread.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/Loopback.hpp"
#include "zirido/Version.hpp"

// Passed to posix_spawnp, so dbus-daemon inherits this process's environment.
extern char** environ;

namespace zirido {
namespace {

using testing::EventLog;
using testing::LoopThread;
using namespace std::chrono_literals;

// Written with a trailing dot; the browser reports found types without it, as the first test
// checks.
constexpr const char* kType = "_matrixswitcher._tcp.";

// Unique per process, so that two test runs at once on one daemon never meet.
std::string uniqueName(const std::string& label) {
  // For example, process 4242 with label "Found" gives "Zirido Test 4242 Found".
  return "Zirido Test " + std::to_string(getpid()) + " " + label;
}

class AvahiDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps the test output free of DNS-SD console lines; ConsoleLog::Capture still sees them
    // where a test uses one.
    ConsoleLog::setEchoToStderr(false);
    // Made on the loop thread that it is given, as every later call on it is.
    thread_.run([&] { discovery_ = std::make_unique<AvahiServiceDiscovery>(thread_.loop()); });
    // The client connects while it is being made; a daemon that is there answers at once.
    ASSERT_TRUE(discovery_->available())
        << "avahi-daemon is not reachable over the D-Bus system bus; run scripts/dnssd-test-env.sh start "
           "(ctest does it through its fixture)";
  }

  void TearDown() override {
    // Handles are destroyed on the loop and before discovery_, the object that made them.
    thread_.run([&] {
      browser_.reset();
      resolution_.reset();
      publication_.reset();
      second_.reset();
      discovery_.reset();
    });
  }

  void browse() {
    thread_.run([&] {
      // Uses an empty domain. Both callbacks log whether they ran on the loop thread, which
      // anyOffLoop later checks, and found services are kept in found_.
      auto result = discovery_->browse(kType, "", BrowseEvents{
          [this](const DiscoveredService& s) {
            found_.push_back(s);
            log_.add("found:" + s.name, thread_.loop().isCurrent());
          },
          [this](const DiscoveredService& s) { log_.add("removed:" + s.name, thread_.loop().isCurrent()); }});
      // A failing ASSERT inside the lambda leaves only the lambda, so browser_ stays null and the
      // failure is recorded.
      ASSERT_TRUE(result) << result.error;
      browser_ = std::move(result.handle);
    });
  }

  // The caller keeps the returned handle alive. The registered event logs the name actually taken,
  // which differs from `name` after a clash, as in "registered:X=X #2".
  std::unique_ptr<ServicePublication> publish(const std::string& name, std::uint16_t port, TxtRecord txt) {
    std::unique_ptr<ServicePublication> publication;
    thread_.run([&] {
      auto result = discovery_->publish(PublishRequest{kType, "", name, port, std::move(txt)},
                                        PublicationEvents{
                                            [this, name](const std::string& as) {
                                              log_.add("registered:" + name + "=" + as, thread_.loop().isCurrent());
                                            },
                                            [this, name](const std::string& error) {
                                              log_.add("failed:" + name + ":" + error, thread_.loop().isCurrent());
                                            }});
      ASSERT_TRUE(result) << result.error;
      publication = std::move(result.handle);
    });
    return publication;
  }

  // The service as the browser reported it (type and domain as the network spells them).
  std::optional<DiscoveredService> foundService(const std::string& name) {
    std::optional<DiscoveredService> service;
    thread_.run([&] {
      // found_ is read on the loop, where it is written; if one name was reported more than once,
      // the last report wins.
      for (const auto& s : found_) {
        if (s.name == name) service = s;
      }
    });
    return service;
  }

  ResolveResult resolve(const DiscoveredService& service, std::chrono::milliseconds timeout) {
    // The callback holds its own share of the result, so the result stays valid however late the
    // callback runs.
    auto result = std::make_shared<ResolveResult>();
    // A counter makes each marker new, for example "resolved:X:2" after "resolved:X:1", so a wait
    // never matches an earlier resolution of the same service.
    const std::string done = "resolved:" + service.name + ":" + std::to_string(++resolutions_);
    thread_.run([&] {
      // Assigning to resolution_ destroys any earlier resolution handle held there.
      resolution_ = discovery_->resolve(service, timeout,
                                        [this, result, done](const DiscoveredService&, const ResolveResult& r) {
                                          *result = r;
                                          log_.add(done, thread_.loop().isCurrent());
                                        });
    });
    // On timeout a default ResolveResult comes back and the caller's own checks then fail.
    EXPECT_TRUE(log_.waitFor(done)) << "no answer to the resolution at all";
    ResolveResult copy;
    // Copied on the loop, since the callback writes *result there.
    thread_.run([&] { copy = *result; });
    return copy;
  }

  LoopThread thread_;
  EventLog log_;
  std::unique_ptr<AvahiServiceDiscovery> discovery_;
  std::unique_ptr<ServiceBrowser> browser_;
  std::unique_ptr<ServiceResolution> resolution_;
  std::unique_ptr<ServicePublication> publication_;
  std::unique_ptr<ServicePublication> second_;
  std::vector<DiscoveredService> found_;  // on the loop only
  // Numbers the resolve() markers.
  int resolutions_ = 0;
};

// True when an address has both the given text and the given family; ports are checked apart.
bool hasAddress(const ResolveResult& r, const std::string& text, SocketAddress::Family family) {
  return std::any_of(r.addresses.begin(), r.addresses.end(),
                     [&](const SocketAddress& a) { return a.address == text && a.family == family; });
}

TEST_F(AvahiDiscoveryTest, PublishedServiceIsFoundAndResolvesToLoopbackWithItsVersion) {
  const std::string name = uniqueName("Found");
  browse();
  publication_ = publish(name, 2028, {{"Version", "1.4.2"}});

  // With no clash the name taken equals the name asked for.
  ASSERT_TRUE(log_.waitFor("registered:" + name + "=" + name));
  EXPECT_EQ(publication_->state(), ServicePublication::State::Registered);
  EXPECT_EQ(publication_->name(), name);
  ASSERT_TRUE(log_.waitFor("found:" + name));

  const auto service = foundService(name);
  ASSERT_TRUE(service);
  // The type comes back without kType's trailing dot, and the domain comes back as "local".
  EXPECT_EQ(service->type, "_matrixswitcher._tcp");
  EXPECT_EQ(service->domain, "local");

  const ResolveResult r = resolve(*service, 10s);
  ASSERT_TRUE(r.resolved) << r.error;
  EXPECT_EQ(r.port, 2028);
  EXPECT_EQ(r.txt, (TxtRecord{{"Version", "1.4.2"}}));
  EXPECT_TRUE(hasAddress(r, "127.0.0.1", SocketAddress::Family::IPv4));
  EXPECT_TRUE(r.hostName.ends_with(".local")) << r.hostName;
  for (const auto& a : r.addresses) {
    EXPECT_EQ(a.port, 2028);
    sockaddr_storage storage{};
    // Each address must convert into a sockaddr_storage with a non-zero length.
    EXPECT_GT(a.toSockaddr(storage), 0u) << a.address;
  }

  // lo carries the service over IPv4 and IPv6; the core hears of it once.
  EXPECT_EQ(log_.count("found:" + name), 1u);
  // Every browse and publish callback ran on the loop thread.
  EXPECT_FALSE(log_.anyOffLoop());
}

TEST_F(AvahiDiscoveryTest, TheHeadlessProgramPublishesItsWebServerWithItsVersion) {
  const std::string name = uniqueName("Program");
  const auto port = static_cast<std::uint16_t>(test::freeLoopbackPort());
  test::TempDir dir;
  {
    std::FILE* f = std::fopen((dir.path() / "settings.json").c_str(), "w");
    std::fprintf(f, R"({"NetServiceName": "%s", "HTTPPortNumber": %u, "Connection Method": 7})", name.c_str(),
                 static_cast<unsigned>(port));
    std::fclose(f);
  }
  // Browsing starts before the program starts, so its announcement is seen when it appears.
  browse();
  test::ChildProcess program(std::string(ZIRIDO_BIN_DIR) + "/tessaray-ziridod",
                             {"--settings", (dir.path() / "settings.json").string()}, dir.path());
  ASSERT_TRUE(log_.waitFor("found:" + name)) << program.err();
  const auto service = foundService(name);
  ASSERT_TRUE(service);
  const ResolveResult r = resolve(*service, 10s);
  ASSERT_TRUE(r.resolved) << r.error;
  EXPECT_EQ(r.port, port);
  // The TXT record carries the program's own version constant.
  EXPECT_EQ(r.txt, (TxtRecord{{"Version", kVersion}}));
  EXPECT_TRUE(hasAddress(r, "127.0.0.1", SocketAddress::Family::IPv4));
  program.signal(SIGTERM);
  EXPECT_EQ(0, program.wait());
  ASSERT_TRUE(log_.waitFor("removed:" + name));  // it withdraws the service when it stops
}

TEST_F(AvahiDiscoveryTest, WithdrawnPublicationIsReportedRemoved) {
  const std::string name = uniqueName("Withdrawn");
  // Published before anyone browses, as the program's own web server is.
  publication_ = publish(name, 2029, {{"Version", "0.1.0"}});
  ASSERT_TRUE(log_.waitFor("registered:" + name + "=" + name));
  browse();
  ASSERT_TRUE(log_.waitFor("found:" + name));

  // Destroying the handle on the loop withdraws the service from the network.
  thread_.run([&] { publication_.reset(); });

  ASSERT_TRUE(log_.waitFor("removed:" + name));
  // One removal and still one find, so the withdrawal is not reported twice.
  EXPECT_EQ(log_.count("removed:" + name), 1u);
  EXPECT_EQ(log_.count("found:" + name), 1u);
  EXPECT_FALSE(log_.anyOffLoop());
}

TEST_F(AvahiDiscoveryTest, TakenNameMovesToTheNextAlternativeWithAConsoleLine) {
  // Collects ConsoleLog lines from here to the end of the test.
  ConsoleLog::Capture capture;
  const std::string name = uniqueName("Twice");
  publication_ = publish(name, 2030, {{"Version", "1"}});
  ASSERT_TRUE(log_.waitFor("registered:" + name + "=" + name));

  // Same name, other port: the second publication is registered with the " #2" suffix while the
  // first keeps its name.
  second_ = publish(name, 2031, {{"Version", "1"}});
  ASSERT_TRUE(log_.waitFor("registered:" + name + "=" + name + " #2"));
  EXPECT_EQ(second_->name(), name + " #2");
  EXPECT_EQ(publication_->name(), name);
  // Exactly one console line tells of the rename.
  EXPECT_EQ(capture.count("DNS-SD: the service name \"" + name +
                          "\" is already in use on the network; publishing as \"" + name + " #2\""),
            1u);

  // Both are on the network, each under its own name.
  browse();
  ASSERT_TRUE(log_.waitFor("found:" + name));
  ASSERT_TRUE(log_.waitFor("found:" + name + " #2"));
  const auto renamed = foundService(name + " #2");
  ASSERT_TRUE(renamed);
  const ResolveResult r = resolve(*renamed, 10s);
  ASSERT_TRUE(r.resolved) << r.error;
  // The renamed service resolves to the second port, so each name leads to its own publication.
  EXPECT_EQ(r.port, 2031);
}

TEST_F(AvahiDiscoveryTest, ServiceThatNobodyAnnouncesFailsToResolve) {
  // Nobody publishes this name; the short 500 ms timeout keeps the test brief if no failure is
  // reported sooner.
  const DiscoveredService absent{uniqueName("Absent"), "_matrixswitcher._tcp", "local"};
  const ResolveResult r = resolve(absent, 500ms);
  EXPECT_FALSE(r.resolved);
  EXPECT_FALSE(r.error.empty());
  EXPECT_TRUE(r.addresses.empty());
}

TEST_F(AvahiDiscoveryTest, DestroyedResolutionNeverCallsBack) {
  const std::string name = uniqueName("Cancelled");
  publication_ = publish(name, 2032, {});
  ASSERT_TRUE(log_.waitFor("registered:" + name + "=" + name));
  const DiscoveredService service{name, "_matrixswitcher._tcp", "local"};

  thread_.run([&] {
    // Made and dropped within one task on the loop, before the loop can deliver anything to it.
    auto early = discovery_->resolve(service, 10s, [this](const DiscoveredService&, const ResolveResult&) {
      log_.add("cancelled resolution called back", true);
    });
    early.reset();
  });
  // A later resolution of the same service runs to its end; callbacks come in order, so the
  // first one would have come by then.
  const ResolveResult r = resolve(service, 10s);
  EXPECT_TRUE(r.resolved) << r.error;
  EXPECT_EQ(log_.count("cancelled resolution called back"), 0u);
}

TEST_F(AvahiDiscoveryTest, RequestThatCanNeverBePublishedIsRefusedAtOnce) {
  thread_.run([&] {
    // Both refusals happen synchronously: this type lacks the "_name._tcp" form and its error text
    // quotes it, and browse refuses a type that holds a space.
    auto result = discovery_->publish(PublishRequest{"matrixswitcher", "", "Studio", 2028, {}});
    EXPECT_FALSE(result);
    EXPECT_NE(result.error.find("matrixswitcher"), std::string::npos) << result.error;
    auto browse = discovery_->browse("no type", "", {});
    EXPECT_FALSE(browse);
  });
}

// ---- No daemon ----
//
// libdbus reads the bus address once per process, so each case runs in a process of its own
// (a gtest death test that exits normally).

constexpr const char* kUnavailablePrefix = "DNS-SD is not available: ";

// Exercises every operation without a daemon; returns what went wrong, "" when nothing did.
std::string runWithoutDaemon(const std::string& busAddress) {
  // Changes the system bus address of this whole process, which is why each case runs in a child
  // process of its own.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress.c_str(), 1);
  ConsoleLog::setEchoToStderr(false);
  ConsoleLog::Capture capture;
  std::string problem;
  {
    LoopThread thread;
    EventLog log;
    std::unique_ptr<AvahiServiceDiscovery> discovery;
    std::unique_ptr<ServiceBrowser> browser;
    std::unique_ptr<ServicePublication> publication;
    std::unique_ptr<ServiceResolution> resolution;
    thread.run([&] {
      discovery = std::make_unique<AvahiServiceDiscovery>(thread.loop());
      auto b = discovery->browse(kType, "", {[&](const DiscoveredService&) { log.add("found", true); }, {}});
      browser = std::move(b.handle);
      auto p = discovery->publish(PublishRequest{kType, "", "Nobody Hears", 2028, {{"Version", "1"}}});
      publication = std::move(p.handle);
      resolution = discovery->resolve(DiscoveredService{"Somebody", "_matrixswitcher._tcp", "local"}, 10s,
                                      [&](const DiscoveredService&, const ResolveResult& r) {
                                        log.add(r.resolved ? "resolved" : "not resolved: " + r.error, true);
                                      });
    });
    // Without a daemon, browse and publish still hand back handles rather than refusing.
    if (!browser || !publication) problem += "browse or publish refused; ";
    if (discovery && discovery->available()) problem += "claims to be available; ";
    // The resolution must report failure carrying the unavailable text within ten seconds instead
    // of waiting out its 10 s timeout.
    if (!log.waitFor("not resolved: DNS-SD is not available", 1, std::chrono::seconds(10))) {
      problem += "the resolution did not fail at once; ";
    }
    // The publication stays Waiting rather than failing.
    if (publication && publication->state() != ServicePublication::State::Waiting) {
      problem += "the publication is not waiting; ";
    }
    // More work later adds no more lines.
    thread.run([&] {
      // These handles are dropped when the lambda ends; making them must add no second unavailable
      // line.
      auto again = discovery->browse("_http._tcp", "", {});
      auto more = discovery->publish(PublishRequest{kType, "", "Nobody Hears Either", 2029, {}});
    });
    thread.run([&] {
      // Handles go before discovery, on the loop, as in the fixture's TearDown.
      resolution.reset();
      publication.reset();
      browser.reset();
      discovery.reset();
    });
    if (log.count("found") != 0) problem += "found a service; ";
  }
  // Exactly one line starting with the unavailable prefix is allowed for the whole run, however
  // many operations met the missing daemon.
  std::size_t lines = 0;
  for (const auto& line : capture.lines()) {
    if (line.starts_with(kUnavailablePrefix)) ++lines;
  }
  if (lines != 1) problem += "expected one unavailable line, got " + std::to_string(lines) + "; ";
  if (!problem.empty()) {
    // On trouble the captured console goes to stderr, so the death-test output shows why.
    for (const auto& line : capture.lines()) std::fprintf(stderr, "console: %s\n", line.c_str());
    std::fprintf(stderr, "problem: %s\n", problem.c_str());
  }
  return problem;
}

// _Exit ends the child at once with 0 or 1, running no destructors or atexit handlers, so the exit
// code depends only on the result.
[[noreturn]] void exitWith(const std::string& problem) { std::_Exit(problem.empty() ? 0 : 1); }

// A bus of our own that nobody else uses: D-Bus runs, avahi-daemon does not.
class PrivateBus {
 public:
  PrivateBus() {
    // mkdtemp replaces the XXXXXX with a unique suffix and creates the directory that will hold
    // the bus socket.
    char pattern[] = "/tmp/zirido-dnssd-bus-XXXXXX";
    if (!mkdtemp(pattern)) return;
    dir_ = pattern;
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout is the pipe's write end; its copy of the read end is closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string address = "--address=unix:path=" + dir_ + "/bus";
    // --nofork keeps pid_ as the daemon itself, so stop() can kill and reap it; --print-address=1
    // writes the address to fd 1, the pipe.
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", address.c_str(),
                          "--print-address=1", nullptr};
    const int rc = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, read() reaches end of file if the daemon exits without
    // printing.
    close(out[1]);
    // When the spawn fails, pid_ is -1 and address_ stays empty, which the test reports.
    if (rc != 0) {
      pid_ = -1;
      close(out[0]);
      return;
    }
    // The daemon prints its address once it listens.
    char buffer[512];
    std::string line;
    ssize_t n = 0;
    // Reads until a newline arrives or the pipe ends or fails; only the first line is kept as the
    // address.
    while (line.find('\n') == std::string::npos && (n = read(out[0], buffer, sizeof buffer)) > 0) {
      line.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    address_ = line.substr(0, line.find('\n'));
  }
  ~PrivateBus() { stop(); }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

  // Clears pid_ and dir_, so the destructor after an explicit stop() does nothing more.
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // The daemon is reaped before its socket directory is removed.
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
      std::error_code ec;
      // The error_code overload keeps a failed removal from throwing.
      std::filesystem::remove_all(dir_, ec);
    }
    pid_ = -1;
    dir_.clear();
  }

 private:
  pid_t pid_ = -1;
  std::string dir_;
  std::string address_;
};

class NoDaemonTest : public ::testing::Test {
 protected:
  // The threadsafe style runs each death-test body in a freshly executed copy of the test binary,
  // so libdbus starts with no bus address read yet.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(NoDaemonTest, WithoutSystemBusItSaysSoOnceAndCarriesOn) {
  // The socket path does not exist, so no system bus can be reached. Exit code 0 means
  // runWithoutDaemon found no problem, and the empty pattern accepts any stderr.
  EXPECT_EXIT(exitWith(runWithoutDaemon("unix:path=/nonexistent/zirido-no-system-bus")),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(NoDaemonTest, WithBusButNoAvahiDaemonItSaysSoOnceAndCarriesOn) {
  PrivateBus bus;
  // An empty address means dbus-daemon could not be started or printed nothing.
  ASSERT_FALSE(bus.address().empty()) << "cannot start a private dbus-daemon";
  // The child process runs this test again with a bus of its own, and stops it before leaving.
  EXPECT_EXIT(
      {
        const std::string problem = runWithoutDaemon(bus.address());
        bus.stop();
        exitWith(problem);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zirido
