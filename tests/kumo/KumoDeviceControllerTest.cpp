// One KUMO device against router-sim kumo: the requests as the router expects them, the
// conversions, the cached serial number, and what a slow, failing, garbled or vanished router
// gives.

#include <gtest/gtest.h>

#include <thread>

#include "app/drivers/kumo/KumoDeviceController.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/platform/Utf8.hpp"
#include "tests/drivers/DriverTestSupport.hpp"
#include "tests/kumo/KumoTestSupport.hpp"

namespace zirido {
namespace {

using test::KumoSim;
using test::readOf;

class KumoDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { ConsoleLog::setEchoToStderr(false); }
  static std::shared_ptr<KumoDeviceController> deviceAt(const std::string& address) {
    auto device = std::make_shared<KumoDeviceController>();
    device->setIpAddress(address);
    return device;
  }
};

TEST_F(KumoDeviceTest, FormsTheReadsAndWritesOfTheParameterInterface) {
  KumoSim sim({"--inputs", "12", "--outputs", "8"});
  ASSERT_NE(sim.port(), 0);
  auto device = deviceAt(sim.address());

  EXPECT_EQ(device->numberOfInputs(), 12);
  EXPECT_EQ(device->numberOfOutputs(), 8);
  EXPECT_TRUE(device->selectInput(0, 3));
  EXPECT_TRUE(device->selectInput(4, 0));
  EXPECT_EQ(device->selectedInputForOutput(0), 4);  // the router answers 5
  EXPECT_EQ(device->selectedInputForOutput(3), 0);

  EXPECT_EQ(sim.requests(), (std::vector<std::string>{
                                readOf("eParamID_NumberOfSources"),
                                readOf("eParamID_NumberOfDestinations"),
                                "POST paramName=eParamID_XPT_Destination4_Status&newValue=1",
                                "POST paramName=eParamID_XPT_Destination1_Status&newValue=5",
                                readOf("eParamID_XPT_Destination1_Status"),
                                readOf("eParamID_XPT_Destination4_Status"),
                            }));
}

TEST_F(KumoDeviceTest, NamesTakeTheSecondLineAndFallBackToTheFirstOnlyWhenItIsEmpty) {
  KumoSim sim({"--inputs", "4", "--outputs", "4", "--name", "eParamID_XPT_Destination1_Line_2=PGM", "--name",
               "eParamID_XPT_Destination2_Line_1=CAM 1", "--name", "eParamID_XPT_Source3_Line_2=VTR"});
  auto device = deviceAt(sim.address());
  EXPECT_EQ(device->nameOfOutputAtIndex(0), "PGM");
  EXPECT_EQ(device->nameOfOutputAtIndex(1), "CAM 1");
  EXPECT_EQ(device->nameOfInputAtIndex(2), "VTR");
  EXPECT_EQ(device->nameOfInputAtIndex(0), "Source 1");
  // The router answers an index it does not have with an empty page: a read of "" all the same.
  EXPECT_EQ(device->nameOfInputAtIndex(9), "");
  EXPECT_EQ(sim.requests(), (std::vector<std::string>{
                                readOf("eParamID_XPT_Destination1_Line_2"),
                                readOf("eParamID_XPT_Destination2_Line_2"),
                                readOf("eParamID_XPT_Destination2_Line_1"),
                                readOf("eParamID_XPT_Source3_Line_2"),
                                readOf("eParamID_XPT_Source1_Line_2"),
                                readOf("eParamID_XPT_Source1_Line_1"),
                                readOf("eParamID_XPT_Source10_Line_2"),
                                readOf("eParamID_XPT_Source10_Line_1"),
                            }));
}

TEST_F(KumoDeviceTest, TheSerialNumberIsReadOnceAndRequestsShareOneConnection) {
  KumoSim sim({"--serial", "1KU3232"});
  auto device = deviceAt(sim.address());
  EXPECT_EQ(device->serialNumber(), "1KU3232");
  EXPECT_EQ(device->serialNumber(), "1KU3232");
  for (int o = 0; o < 16; ++o) EXPECT_EQ(device->selectedInputForOutput(o), o);
  EXPECT_EQ(sim.count("GET action=get&configid=0&paramid=eParamID_SerialNumber"), 1u);
  EXPECT_EQ(sim.count("connection"), 1u) << "17 requests, one TCP connection";
}

TEST_F(KumoDeviceTest, AWriteAnsweredWith500FailsWithTheStatusInTheConsole) {
  KumoSim sim({"--fail-writes"});
  auto device = deviceAt(sim.address());
  ConsoleLog::Capture log;
  EXPECT_FALSE(device->selectInput(1, 1));
  EXPECT_TRUE(log.contains("Error code received from KUMO: 500"));
}

// What a misbehaving router reads as: the neutral values, never a value from the garbage.
TEST_F(KumoDeviceTest, FailedReadsGiveNeutralValues) {
  struct Case {
    const char* what;
    std::vector<std::string> simArgs;
  };
  const Case cases[] = {
      {"a body that is not UTF-8", {"--garbage"}},
      {"a router that closes the connection unanswered", {"--drop"}},
      {"a router that answers every read with a login page (401)", {"--login-page"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KumoSim sim(c.simArgs);
    auto device = deviceAt(sim.address());
    EXPECT_EQ(device->serialNumber(), std::nullopt);
    EXPECT_EQ(device->numberOfInputs(), 0);
    EXPECT_EQ(device->numberOfOutputs(), 0);
    EXPECT_EQ(device->selectedInputForOutput(0), -1);
    EXPECT_EQ(device->nameOfOutputAtIndex(0), std::nullopt);
    EXPECT_EQ(device->serialNumber(), std::nullopt) << "a failed read is not cached";
  }
}

TEST_F(KumoDeviceTest, AVanishedRouterFailsWithinTheTimeOutAndAWriteLogsStatusZero) {
  auto device = deviceAt("127.0.0.1:" + std::to_string(test::unusedLoopbackPort()));
  ConsoleLog::Capture log;
  EXPECT_EQ(device->numberOfOutputs(), 0);
  EXPECT_TRUE(device->lastExchangeFailed());
  EXPECT_FALSE(device->selectInput(0, 0));
  EXPECT_TRUE(log.contains("Error code received from KUMO: 0"));
}

TEST_F(KumoDeviceTest, ASlowRouterIsGivenUpAfterTheExchangeTimeOut) {
  KumoSim sim({"--slow", "30000"});
  auto device = deviceAt(sim.address());
  EXPECT_EQ(device->numberOfOutputs(), 0);
  EXPECT_TRUE(device->lastExchangeFailed());
}

TEST_F(KumoDeviceTest, WithoutAHostNothingIsSentOrLogged) {
  KumoDeviceController device;
  ConsoleLog::Capture log;
  EXPECT_FALSE(device.selectInput(0, 0));
  EXPECT_EQ(device.numberOfOutputs(), 0);
  EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());
}

TEST_F(KumoDeviceTest, AHostThatFormsNoURLIsLogged) {
  for (const char* host : {"[::1", "host:99999", "a/b:80", "x y"}) {
    SCOPED_TRACE(host);
    auto device = deviceAt(host);
    ConsoleLog::Capture log;
    EXPECT_EQ(device->numberOfInputs(), 0);
    EXPECT_TRUE(log.contains(std::string("Connection could not be established to KUMO at ") + host));
  }
}

TEST_F(KumoDeviceTest, TheBonjourHostNameIsUsedWithoutAnAddressAndIPv6TakesBrackets) {
  KumoSim v4({"--serial", "V4"});
  KumoDeviceController byName;
  byName.setBonjourName("localhost:" + std::to_string(v4.port()));
  EXPECT_EQ(byName.serialNumber(), "V4");

  KumoSim v6({"--listen", "[::1]:0", "--serial", "V6"});
  ASSERT_NE(v6.port(), 0);
  auto device = deviceAt("[::1]:" + std::to_string(v6.port()));
  EXPECT_EQ(device->serialNumber(), "V6");
}

TEST_F(KumoDeviceTest, AValueThatWouldChangeTheRequestIsRefusedUnsent) {
  KumoSim sim;
  auto device = deviceAt(sim.address());
  ConsoleLog::Capture log;
  for (const char* label : {"A&B", "x=y", "50%", "two words"}) {
    SCOPED_TRACE(label);
    EXPECT_FALSE(device->setParameter("eParamID_XPT_Destination1_Line_1", label));
  }
  std::string value;
  EXPECT_FALSE(device->getParameter("eParamID_SerialNumber&action=set", value));
  EXPECT_TRUE(device->setParameter("eParamID_XPT_Destination1_Line_1", "CAM-1"));
  EXPECT_EQ(sim.count("POST "), 1u);
  EXPECT_EQ(sim.count("GET "), 0u);
  EXPECT_TRUE(log.contains("Refused to write A&B to the KUMO parameter eParamID_XPT_Destination1_Line_1: it would "
                           "change the request"));
}

TEST(KumoValues, LeadingIntegersAndUTF8) {
  EXPECT_EQ(parameterInteger("42"), 42);
  EXPECT_EQ(parameterInteger(" 7 inputs"), 7);
  EXPECT_EQ(parameterInteger("-3"), -3);
  EXPECT_EQ(parameterInteger("abc"), 0);
  EXPECT_EQ(parameterInteger(""), 0);
  EXPECT_EQ(parameterInteger("99999999999999999999999"), std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(isValidUtf8("CAM \xc3\xa9"));
  EXPECT_FALSE(isValidUtf8("\xff"));
  EXPECT_FALSE(isValidUtf8("\xc3"));           // cut short
  EXPECT_FALSE(isValidUtf8("\xc0\xaf"));       // overlong
  EXPECT_FALSE(isValidUtf8("\xed\xa0\x80"));   // a surrogate
}

}  // namespace
}  // namespace zirido
