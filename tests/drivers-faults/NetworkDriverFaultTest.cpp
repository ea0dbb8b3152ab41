// The network drivers with a link that fails at every step. A FaultProxy sits between each
// driver and its simulator; the driver opens, refreshes and switches one output while the
// proxy fails the link at step N (a connection or a chunk either way) by a close, a reset or
// silence. For each N until a run passes untouched: the driver ends not connected, a switch it
// called made was made by the router, the routing it shows is one the router had (or unknown),
// and once the link carries traffic again the driver reconnects and shows the router's routing.
// Runs under AddressSanitizer in `make test` like every test, so a fault path that frees too
// early or leaks fails there.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/core/ApplicationDelegate.hpp"
#include "app/drivers/kumo/KumoMatrixZiridoer.hpp"
#include "app/drivers/shared-router/TCPMatrixZiridoer.hpp"
#include "app/drivers/videohub/VideohubMatrixZiridoer.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/platform/SettingsStore.hpp"
#include "tests/drivers/DriverTestSupport.hpp"
#include "tests/kumo/KumoTestSupport.hpp"
#include "tests/support/FaultProxy.hpp"
#include "tests/support/Loopback.hpp"

namespace zirido {
namespace {

using test::FaultProxy;
using namespace std::chrono_literals;

constexpr std::int32_t kInputs = 4;
constexpr std::int32_t kOutputs = 2;
// A run with more steps than this never reaches its end untouched: the sequence is broken.
constexpr std::size_t kMaxSteps = 400;

std::string loopbackAddress(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// One driver and its simulator, as the fault runs drive them.
class Subject {
 public:
  virtual ~Subject() = default;
  // A new driver that reaches the simulator through `proxyPort`, opened.
  virtual void open(std::uint16_t proxyPort) = 0;
  virtual void refresh() = 0;
  // As the REST API switches: off the main loop, waiting for the router's answer.
  bool switchOutput(std::int32_t output, std::int32_t input) { return driver().switchOutput(output, input).made; }
  // What the core does to a driver whose link was lost, once the router can be reached.
  virtual void reopen() = 0;
  // Waits until the operation just asked for has run its course on a sound link.
  virtual bool finished(const FaultProxy& proxy) = 0;
  // The driver has given up on the failed link: closed, for the core to reopen it.
  virtual bool gaveUp() { return !driver().isOpen() && !driver().isConnected(); }
  // Whether a link that falls silent ends up not connected.
  virtual bool silenceDisconnects() const { return true; }
  virtual std::uint16_t routerPort() const = 0;
  // The simulator's own routing of `output`, asked directly.
  virtual std::int32_t routerRouting(std::int32_t output) = 0;
  // Lets go of the driver (on its loop).
  virtual void release() = 0;
  virtual MatrixZiridoer& driver() = 0;

  bool showsRouterRouting() {
    if (driver().numberOfOutputs() != kOutputs) return false;
    for (std::int32_t o = 0; o < kOutputs; ++o) {
      if (driver().outputState(o) != routerRouting(o)) return false;
    }
    return true;
  }
  bool showsFullRouting() {
    if (driver().numberOfOutputs() != kOutputs) return false;
    for (std::int32_t o = 0; o < kOutputs; ++o) {
      if (driver().outputState(o) < 0) return false;
    }
    return true;
  }

 protected:
  test::LoopThread loop_;
  NotificationCenter center_;
};

class VideohubSubject : public Subject {
 public:
  VideohubSubject() : sim_({"videohub", "--listen", "127.0.0.1:0", "--inputs", std::to_string(kInputs), "--outputs",
                            std::to_string(kOutputs)}) {}
  void open(std::uint16_t proxyPort) override {
    driver_ = std::make_shared<VideohubMatrixZiridoer>(loop_.loop(), center_);
    // Short liveness bounds, so that silence is found out within the run.
    driver_->setLivenessBounds(test::patience(300ms), test::patience(1000ms));
    loop_.call([&] { driver_->openPortWithIPAddress(loopbackAddress(proxyPort)); });
    expectedConnections_ = 1;
  }
  void refresh() override {
    loop_.call([&] { driver_->refresh(); });
    ++expectedConnections_;  // a refresh is a new connection, which the proxy always takes
  }
  void reopen() override {
    loop_.call([&] {
      driver_->openPortWithIPAddress(driver_->ipAddress());
      driver_->refresh();
    });
  }
  bool finished(const FaultProxy& proxy) override {
    return proxy.accepted() >= expectedConnections_ && driver_->isConnected() && showsFullRouting();
  }
  std::uint16_t routerPort() const override { return sim_.port(); }
  std::int32_t routerRouting(std::int32_t output) override {
    test::RawClient client(sim_.port());
    const std::string header = "VIDEO OUTPUT ROUTING:\n";
    const auto dump = client.readUntil("VIDEO OUTPUT LOCKS:");
    if (!dump) return -2;
    const auto begin = dump->find(header);
    const auto end = dump->find("\n\n", begin);
    std::string block = dump->substr(begin + header.size(), end - begin - header.size()) + "\n";
    for (std::size_t at = 0, next; (next = block.find('\n', at)) != std::string::npos; at = next + 1) {
      const std::string line = block.substr(at, next - at);
      const auto space = line.find(' ');
      if (space != std::string::npos && std::atoi(line.substr(0, space).c_str()) == output) {
        return std::atoi(line.substr(space + 1).c_str());
      }
    }
    return -2;
  }
  void release() override {
    loop_.call([&] {
      if (driver_) driver_->closePort();
      driver_.reset();
    });
  }
  MatrixZiridoer& driver() override { return *driver_; }

 private:
  test::SimProcess sim_;
  std::shared_ptr<VideohubMatrixZiridoer> driver_;
  std::size_t expectedConnections_ = 0;
};

class LineSubject : public Subject {
 public:
  LineSubject()
      : sim_({"line", "--listen", "127.0.0.1:0", "--inputs", std::to_string(kInputs), "--outputs",
              std::to_string(kOutputs)}) {
    settingsFile_ = std::filesystem::path(::testing::TempDir()) /
                    ("driver-faults-line-" + std::to_string(::getpid()) + ".json");
    std::filesystem::remove(settingsFile_);
    settings_ = std::make_unique<SettingsStore>(settingsFile_, center_);
    loop_.call([&] { delegate_ = std::make_unique<ApplicationDelegate>(*settings_, center_); });
  }
  ~LineSubject() override {
    loop_.call([&] { delegate_.reset(); });
    settings_.reset();
    std::filesystem::remove(settingsFile_);
  }
  void open(std::uint16_t proxyPort) override {
    // The server as discovery reports it, resolved to the proxy.
    const DiscoveredService service{"Faulty Router", "_matrixswitcher._tcp", "local"};
    loop_.call([&] {
      delegate_->serviceFound(service);
      ResolveResult result;
      result.resolved = true;
      result.port = proxyPort;
      result.addresses = {{SocketAddress::Family::IPv4, "127.0.0.1", proxyPort, 0}};
      delegate_->serviceResolved(service, result);
      driver_ = std::make_shared<TCPMatrixZiridoer>(loop_.loop(), delegate_.get(), center_);
      driver_->openPort("Faulty Router");
      driver_->refresh();
    });
    resetsBefore_ = console_.count("Resetting communication");
  }
  void refresh() override { driver_->refresh(); }
  void reopen() override {
    loop_.call([&] {
      driver_->openPort("Faulty Router");
      driver_->refresh();
    });
  }
  bool finished(const FaultProxy&) override {
    return driver_->isConnected() && !driver_->isRefreshing() && showsFullRouting();
  }
  // A silent server is not taken for a lost link: its reply is given up on and the driver
  // goes on ("Resetting communication").
  bool gaveUp() override {
    return (!driver_->isOpen() && !driver_->isConnected()) ||
           console_.count("Resetting communication") > resetsBefore_;
  }
  bool silenceDisconnects() const override { return false; }
  std::uint16_t routerPort() const override { return sim_.port(); }
  std::int32_t routerRouting(std::int32_t output) override {
    test::RawClient client(sim_.port());
    client.send("GET " + std::to_string(output) + "\n");
    const auto reply = client.readUntil("\r\n");
    if (!reply) return -2;
    const auto space = reply->find(' ');
    if (space == std::string::npos || std::atoi(reply->c_str()) != output + 1) return -2;
    return std::atoi(reply->c_str() + space + 1);
  }
  void release() override {
    loop_.call([&] {
      if (driver_) driver_->closePort();
      driver_.reset();
    });
  }
  MatrixZiridoer& driver() override { return *driver_; }

 private:
  ConsoleLog::Capture console_;
  test::SimProcess sim_;
  std::filesystem::path settingsFile_;
  std::unique_ptr<SettingsStore> settings_;
  std::unique_ptr<ApplicationDelegate> delegate_;
  std::shared_ptr<TCPMatrixZiridoer> driver_;
  std::size_t resetsBefore_ = 0;
};

class KumoSubject : public Subject {
 public:
  KumoSubject() : sim_({"--inputs", std::to_string(kInputs), "--outputs", std::to_string(kOutputs)}) {}
  void open(std::uint16_t proxyPort) override {
    address_ = loopbackAddress(proxyPort);
    loop_.call([&] {
      driver_ = std::make_shared<KumoMatrixZiridoer>(loop_.loop(), center_, [] { return nullptr; });
      // Short exchange bounds, so that silence is found out within the run.
      driver_->setExchangeTimeouts(test::patience(500ms), test::patience(1000ms));
      driver_->openPort(address_);
      driver_->refresh();
    });
  }
  void refresh() override { driver_->refresh(); }
  void reopen() override {
    loop_.call([&] {
      driver_->openPort(address_);
      driver_->refresh();
    });
  }
  bool finished(const FaultProxy&) override {
    driver_->drain();
    return driver_->isConnected() && showsFullRouting();
  }
  bool gaveUp() override {
    driver_->drain();
    return Subject::gaveUp();
  }
  std::uint16_t routerPort() const override { return sim_.port(); }
  // Asked in HTTP/1.0, which the simulator answers and then closes.
  std::int32_t routerRouting(std::int32_t output) override {
    const auto answer = test::httpExchange(
        sim_.port(), "GET /options?" + test::readOf("eParamID_XPT_Destination" + std::to_string(output + 1) + "_Status")
                                           .substr(4) +
                         " HTTP/1.0\r\nHost: localhost\r\n\r\n");
    const auto body = answer.find("\r\n\r\n");
    if (answer.find(" 200 ") == std::string::npos || body == std::string::npos) return -2;
    return std::atoi(answer.c_str() + body + 4) - 1;
  }
  void release() override {
    if (driver_) driver_->drain();
    loop_.call([&] {
      if (driver_) driver_->closePort();
      driver_.reset();
    });
  }
  MatrixZiridoer& driver() override { return *driver_; }

 private:
  test::KumoSim sim_;
  std::string address_;
  std::shared_ptr<KumoMatrixZiridoer> driver_;
};

enum class Driver { videohub, line, kumo };

struct FaultCase {
  Driver driver;
  FaultProxy::Fault fault;
};

void PrintTo(const FaultCase&, std::ostream* out) { *out << "(see the name)"; }

std::string nameOf(const ::testing::TestParamInfo<FaultCase>& info) {
  const char* driver = info.param.driver == Driver::videohub ? "Videohub"
                       : info.param.driver == Driver::line   ? "LineProtocol"
                                                              : "Kumo";
  const char* fault = info.param.fault == FaultProxy::Fault::close   ? "Close"
                      : info.param.fault == FaultProxy::Fault::reset ? "Reset"
                                                                     : "Silence";
  return std::string(driver) + fault;
}

std::unique_ptr<Subject> makeSubject(Driver driver) {
  switch (driver) {
    case Driver::videohub:
      return std::make_unique<VideohubSubject>();
    case Driver::line:
      return std::make_unique<LineSubject>();
    case Driver::kumo:
      return std::make_unique<KumoSubject>();
  }
  return nullptr;
}

class NetworkDriverFaultTest : public ::testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override { ConsoleLog::setEchoToStderr(false); }
};

// One run of the sequence with the link failing at step `n`; true when it went through untouched.
bool runWithFaultAt(Subject& subjectRef, std::size_t n, FaultProxy::Fault fault) {
  Subject* subject = &subjectRef;
  bool untouched = false;
  SCOPED_TRACE("link failed at step " + std::to_string(n));
  std::vector<std::int32_t> before(kOutputs);
  for (std::int32_t o = 0; o < kOutputs; ++o) before[static_cast<std::size_t>(o)] = subject->routerRouting(o);
  if (before[0] < 0) {
    ADD_FAILURE() << "the simulator does not say its routing";
    return false;
  }
  // Always a switch that changes something at the router.
  const std::int32_t output = static_cast<std::int32_t>(n % kOutputs);
  const std::int32_t input = (before[static_cast<std::size_t>(output)] + 1) % kInputs;

  FaultProxy proxy(subject->routerPort());
  proxy.arm(n, fault);
  // Each operation runs its course, or the driver gives up on the link that failed under it.
  const auto settled = [&] { return subject->finished(proxy) || (proxy.fired() && subject->gaveUp()); };
  subject->open(proxy.port());
  EXPECT_TRUE(test::eventually(settled)) << "the open neither completed nor gave up";
  subject->refresh();
  EXPECT_TRUE(test::eventually(settled)) << "the refresh neither completed nor gave up";
  const bool made = subject->switchOutput(output, input);
  EXPECT_TRUE(test::eventually(settled)) << "the switch neither completed nor gave up";

  // A step that only the driver's own follow-up would reach (a KUMO's re-read, a Videohub's
  // PING) is no step of the sequence: the run that got this far is untouched.
  if (proxy.disarm()) {
    // The whole sequence went through: it must have done everything.
    untouched = true;
    // Tells how far the runs went: the untouched run's steps are the sequence's length.
    std::printf("%zu runs; the untouched one took %zu steps\n", n + 1, proxy.steps());
    EXPECT_TRUE(subject->driver().isConnected());
    EXPECT_TRUE(made);
    EXPECT_EQ(subject->routerRouting(output), input);
    EXPECT_TRUE(test::eventually([&] { return subject->showsRouterRouting(); }));
  } else {
    EXPECT_TRUE(test::eventually([&] { return subject->gaveUp(); })) << "the failed link is not given up";
    if (fault != FaultProxy::Fault::silence || subject->silenceDisconnects()) {
      EXPECT_FALSE(subject->driver().isConnected());
      EXPECT_FALSE(subject->driver().isOpen());
    }
    // Nothing called made that the router did not make.
    if (made) {
      EXPECT_EQ(subject->routerRouting(output), input) << "a switch reported made that the router lacks";
    }
    // What the driver shows is what the router had, or unknown. A driver that keeps a silent
    // link works through what it had queued by its reply time-out: honest once it is through.
    const auto dishonesty = [&]() -> std::string {
      for (std::int32_t o = 0; o < subject->driver().numberOfOutputs(); ++o) {
        const std::int32_t shown = subject->driver().outputState(o);
        const std::int32_t now = subject->routerRouting(o);
        const std::int32_t had = before[static_cast<std::size_t>(o)];
        if (shown == -1 || shown == now || shown == had) continue;
        return "output " + std::to_string(o) + " shows input " + std::to_string(shown) + "; the router had " +
               std::to_string(had) + " and has " + std::to_string(now);
      }
      return {};
    };
    std::string why;
    if (fault == FaultProxy::Fault::silence && !subject->silenceDisconnects()) {
      EXPECT_TRUE(test::eventually([&] { return (why = dishonesty()).empty(); })) << why;
    } else {
      why = dishonesty();
      EXPECT_TRUE(why.empty()) << why;
    }
  }

  if (proxy.fired()) {
    // Once the link carries traffic again, the driver is reopened as the core does it (a
    // driver that lost its link is closed) and comes back with the router's routing.
    proxy.heal();
    EXPECT_TRUE(test::eventually([&] { return !subject->driver().isOpen(); })) << "the lost link is not closed";
    subject->reopen();
    EXPECT_TRUE(test::eventually([&] { return subject->driver().isConnected() && subject->showsRouterRouting(); }))
        << "not back with the router's routing once the link works";
  }
  subject->release();
  return untouched;
}

TEST_P(NetworkDriverFaultTest, EveryStepFailedEndsDisconnectedAndHonest) {
  const FaultCase param = GetParam();
  auto subject = makeSubject(param.driver);
  bool untouched = false;
  for (std::size_t n = 0; !untouched && n < kMaxSteps; ++n) {
    untouched = runWithFaultAt(*subject, n, param.fault);
    EXPECT_TRUE(!untouched || n > 0) << "the sequence took no step";
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_TRUE(untouched) << "no run went through untouched within " << kMaxSteps << " steps";
}

// Steps at which a driver once went wrong, kept as cases of their own whatever the sweep's
// numbering becomes. The line-protocol driver with the simulators' 4x2 router: step 3 is the
// first GET of the refresh; with the link lost there the outputs showed input 1, which the
// server never named.
struct KnownStep {
  Driver driver;
  FaultProxy::Fault fault;
  std::size_t step;
};

void PrintTo(const KnownStep&, std::ostream* out) { *out << "(see the name)"; }

class NetworkDriverKnownFaultTest : public ::testing::TestWithParam<KnownStep> {
 protected:
  void SetUp() override { ConsoleLog::setEchoToStderr(false); }
};

TEST_P(NetworkDriverKnownFaultTest, EndsDisconnectedAndHonest) {
  auto subject = makeSubject(GetParam().driver);
  EXPECT_FALSE(runWithFaultAt(*subject, GetParam().step, GetParam().fault)) << "the step was not reached";
}

INSTANTIATE_TEST_SUITE_P(Known, NetworkDriverKnownFaultTest,
                         ::testing::Values(KnownStep{Driver::line, FaultProxy::Fault::close, 3},
                                           KnownStep{Driver::line, FaultProxy::Fault::reset, 3}),
                         [](const ::testing::TestParamInfo<KnownStep>& info) {
                           return nameOf(::testing::TestParamInfo<FaultCase>(
                                             FaultCase{info.param.driver, info.param.fault}, info.index)) +
                                  "AtStep" + std::to_string(info.param.step);
                         });

INSTANTIATE_TEST_SUITE_P(
    Faults, NetworkDriverFaultTest,
    ::testing::Values(FaultCase{Driver::videohub, FaultProxy::Fault::close},
                      FaultCase{Driver::videohub, FaultProxy::Fault::reset},
                      FaultCase{Driver::videohub, FaultProxy::Fault::silence},
                      FaultCase{Driver::line, FaultProxy::Fault::close},
                      FaultCase{Driver::line, FaultProxy::Fault::reset},
                      FaultCase{Driver::line, FaultProxy::Fault::silence},
                      FaultCase{Driver::kumo, FaultProxy::Fault::close},
                      FaultCase{Driver::kumo, FaultProxy::Fault::reset},
                      FaultCase{Driver::kumo, FaultProxy::Fault::silence}),
    nameOf);

}  // namespace
}  // namespace zirido
