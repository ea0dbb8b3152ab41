// Finding KUMO routers: the browser's services resolved against router-sim kumo, filed by the
// serial number the router tells, selected and removed, with the delegate told.

#include <gtest/gtest.h>

#include "app/drivers/kumo/KumoGlobalController.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "tests/drivers/DriverTestSupport.hpp"
#include "tests/kumo/KumoTestSupport.hpp"
#include "tests/support/ScriptedServiceDiscovery.hpp"

namespace zirido {
namespace {

using test::KumoSim;

class KumoDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConsoleLog::setEchoToStderr(false);
    thread_.call([&] {
      controller_ = std::make_shared<KumoGlobalController>(thread_.loop(), &network_);
      controller_->setDelegate({[this](const auto& device) { found_.push_back(device); },
                                [this](const auto& device) { removed_.push_back(device); }});
      controller_->start();
    });
  }
  void TearDown() override {
    thread_.call([&] { controller_.reset(); });
  }

  // A service appears and resolves to `addresses` on `port`.
  void announce(const DiscoveredService& service, const std::vector<std::string>& addresses, std::uint16_t port) {
    thread_.call([&] {
      network_.appear(service);
      network_.answerResolution(service, ScriptedServiceDiscovery::resolvedAt(addresses, port));
    });
  }
  std::size_t foundCount() {
    std::size_t n = 0;
    thread_.call([&] { n = found_.size(); });
    return n;
  }
  std::vector<std::string> serialNumbers() {
    std::vector<std::string> serials;
    for (const auto& [serial, device] : controller_->devices()) serials.push_back(serial);
    return serials;
  }

  test::LoopThread thread_;
  ScriptedServiceDiscovery network_;
  std::shared_ptr<KumoGlobalController> controller_;
  std::vector<KumoGlobalController::Device> found_;  // main loop only
  std::vector<KumoGlobalController::Device> removed_;
};

const DiscoveredService kKumo{"AJA KUMO 3232", "_http._tcp", "local"};

TEST_F(KumoDiscoveryTest, BrowsesForWebServersAndFilesAKumoUnderItsSerialNumber) {
  std::vector<ScriptedServiceDiscovery::BrowseRequest> browsers;
  thread_.call([&] { browsers = network_.activeBrowsers(); });
  ASSERT_EQ(browsers.size(), 1u);
  EXPECT_EQ(browsers[0].type, "_http._tcp");
  EXPECT_EQ(browsers[0].domain, "");

  KumoSim sim({"--serial", "1KU3232"});
  announce(kKumo, {"127.0.0.1", "::1"}, sim.port());
  ASSERT_TRUE(test::eventually([&] { return foundCount() == 1; }));
  EXPECT_EQ(serialNumbers(), std::vector<std::string>{"1KU3232"}) << "the IPv6 address yields no device";
  const auto device = controller_->devices().at("1KU3232");
  EXPECT_EQ(device->ipAddress(), sim.address());
  EXPECT_EQ(device->bonjourName(), "scripted.local");
  EXPECT_EQ(device->netService(), kKumo);
}

TEST_F(KumoDiscoveryTest, OnlyServicesNamedAjaKumoAreAsked) {
  KumoSim web({"--serial", "NOT-A-KUMO"});
  for (const char* name : {"My Web Server", "aja kumo 1604", " AJA KUMO 1604", "AJA KUM"}) {
    announce({name, "_http._tcp", "local"}, {"127.0.0.1"}, web.port());
  }
  KumoSim kumo({"--serial", "K1"});
  announce(kKumo, {"127.0.0.1"}, kumo.port());
  ASSERT_TRUE(test::eventually([&] { return foundCount() == 1; }));
  EXPECT_EQ(serialNumbers(), std::vector<std::string>{"K1"});
  EXPECT_EQ(web.count("GET "), 0u) << "a web server that is no KUMO is never asked";
}

TEST_F(KumoDiscoveryTest, TwoIPv4AddressesYieldOneDeviceTheSecondReplacingTheFirst) {
  KumoSim sim({"--serial", "K2"});
  // The same router seen at a second address of the service, on the same port.
  KumoSim second({"--serial", "K2", "--listen", "127.0.0.2:" + std::to_string(sim.port())});
  ASSERT_EQ(second.port(), sim.port());
  announce(kKumo, {"0.0.0.0", "127.0.0.1", "127.0.0.2"}, sim.port());
  ASSERT_TRUE(test::eventually([&] { return foundCount() == 2; }));
  EXPECT_EQ(serialNumbers(), std::vector<std::string>{"K2"});
  EXPECT_EQ(controller_->devices().at("K2")->ipAddress(), "127.0.0.2:" + std::to_string(sim.port()));
}

TEST_F(KumoDiscoveryTest, AKumoThatDoesNotTellItsSerialNumberIsNotFiled) {
  KumoSim sim({"--garbage"});
  ConsoleLog::Capture log;
  announce(kKumo, {"127.0.0.1"}, sim.port());
  const std::string line = "The KUMO at " + sim.address() + " did not tell its serial number; it is not listed";
  ASSERT_TRUE(test::eventually([&] { return log.contains(line); })) << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(controller_->devices().empty());
  EXPECT_EQ(foundCount(), 0u);
}

TEST_F(KumoDiscoveryTest, SelectionKeepsThePreviousDeviceForAnUnknownSerialNumber) {
  EXPECT_EQ(controller_->selectedDevice(), nullptr);
  controller_->selectDeviceWithSerialNumber(std::nullopt);
  EXPECT_EQ(controller_->selectedDeviceSerialNumber(), std::nullopt) << "nothing known: no selection";

  KumoSim b({"--serial", "B"});
  KumoSim a({"--serial", "A"});
  announce({"AJA KUMO 1616", "_http._tcp", "local"}, {"127.0.0.1"}, b.port());
  announce(kKumo, {"127.0.0.1"}, a.port());
  ASSERT_TRUE(test::eventually([&] { return foundCount() == 2; }));

  controller_->selectDeviceWithSerialNumber("");
  EXPECT_EQ(controller_->selectedDeviceSerialNumber(), "A") << "the first key of the map";
  controller_->selectDeviceWithSerialNumber("B");
  EXPECT_EQ(controller_->selectedDeviceSerialNumber(), "B");
  controller_->selectDeviceWithSerialNumber("NOPE");
  EXPECT_EQ(controller_->selectedDeviceSerialNumber(), "B");
  EXPECT_EQ(controller_->selectedDevice(), controller_->devices().at("B"));
}

TEST_F(KumoDiscoveryTest, AVanishedServiceRemovesItsDeviceAndTellsTheDelegate) {
  KumoSim sim({"--serial", "K3"});
  announce(kKumo, {"127.0.0.1"}, sim.port());
  ASSERT_TRUE(test::eventually([&] { return foundCount() == 1; }));
  controller_->selectDeviceWithSerialNumber("K3");
  thread_.call([&] { network_.vanish(kKumo); });
  EXPECT_TRUE(controller_->devices().empty());
  EXPECT_EQ(controller_->selectedDevice(), nullptr);
  EXPECT_EQ(controller_->selectedDeviceSerialNumber(), "K3") << "the selection is not changed";
  thread_.call([&] {
    ASSERT_EQ(removed_.size(), 1u);
    EXPECT_EQ(removed_[0], found_[0]);
  });
}

TEST_F(KumoDiscoveryTest, AServiceGoneWhileItsSerialNumberIsReadIsNotFiled) {
  KumoSim sim({"--serial", "K4", "--slow", "300"});
  announce(kKumo, {"127.0.0.1"}, sim.port());
  ASSERT_TRUE(sim.waitFor("GET "));
  thread_.call([&] { network_.vanish(kKumo); });
  // A second, quick KUMO filed after the slow one shows that the slow read has ended.
  KumoSim quick({"--serial", "K5"});
  announce({"AJA KUMO 6464", "_http._tcp", "local"}, {"127.0.0.1"}, quick.port());
  ASSERT_TRUE(test::eventually([&] { return foundCount() == 1; }));
  EXPECT_EQ(serialNumbers(), std::vector<std::string>{"K5"});
}

}  // namespace
}  // namespace zirido
