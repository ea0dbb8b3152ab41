// The variant base class: the thirteen operations' base behaviour, and `isOpen` and
// `isConnected` answered from the connection and `isPresent`.

#include "plugin-kit/SerialMatrixZiridoer.hpp"

#include <gtest/gtest.h>

#include "app/platform/NotificationCenter.hpp"
#include "tests/plugin-kit/SerialTestSupport.hpp"

namespace zirido {
namespace {

class SerialMatrixZiridoerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serialtest::installKitHost();
    token_ = NotificationCenter::defaultCenter().addObserver("Matrix Changed", nullptr,
                                                             [this](const Notification&) { ++posted_; });
  }
  SerialMatrixZiridoer driver_;
  int posted_ = 0;
  ObserverToken token_;
};

TEST_F(SerialMatrixZiridoerTest, ANewDriverIsEmptyClosedAndNotConnected) {
  EXPECT_FALSE(driver_.isOpen());
  EXPECT_FALSE(driver_.isConnected());
  EXPECT_FALSE(driver_.isPresent());
  EXPECT_EQ(driver_.connection(), nullptr);
  EXPECT_TRUE(driver_.serialPortInfo().empty());
  EXPECT_EQ(driver_.numberOfInputs(), 0);
  EXPECT_EQ(driver_.numberOfOutputs(), 0);
  EXPECT_EQ(driver_.address(), 0);
  for (std::int32_t output = 0; output < kKitMaxPorts; ++output) ASSERT_EQ(driver_.outputState(output), 0);
  EXPECT_EQ(driver_.outputState(-1), -1);
  EXPECT_EQ(driver_.outputState(kKitMaxPorts), -1);
}

TEST_F(SerialMatrixZiridoerTest, TheBaseOperationsDoNothingAndPostNothing) {
  EXPECT_FALSE(driver_.openPort("sim-port"));
  EXPECT_FALSE(driver_.ziridoOutput(0, 0));
  driver_.refresh();
  driver_.closePort();
  EXPECT_EQ(posted_, 0);
  driver_.setAddress(-42);
  EXPECT_EQ(driver_.address(), -42);
}

TEST_F(SerialMatrixZiridoerTest, OpenAndConnectedFollowTheConnectionAndIsPresent) {
  serialtest::TempDir dir;
  serialtest::TestPty pty(dir / "sim-port");
  auto connection = SerialPortConnection::initWithDictionary(
      {{"deviceName", "sim-port"}, {"inputPortName", pty.link().string()}, {"outputPortName", pty.link().string()}});
  ASSERT_NE(connection, nullptr);
  driver_.setConnection(connection);
  EXPECT_EQ(driver_.connection(), connection);
  EXPECT_FALSE(driver_.isOpen()) << "a connection that is not open";
  ASSERT_TRUE(connection->open(nullptr));
  EXPECT_TRUE(driver_.isOpen());
  connection->close();
  EXPECT_FALSE(driver_.isOpen());
  driver_.setConnection(nullptr);
  EXPECT_FALSE(driver_.isOpen());

  driver_.setIsPresent(true);
  EXPECT_TRUE(driver_.isConnected());
  driver_.setIsPresent(false);
  EXPECT_FALSE(driver_.isConnected());

  driver_.setSerialPortInfo({{"deviceName", "sim-port"}});
  EXPECT_EQ(driver_.serialPortInfo(), (SerialPortDescription{{"deviceName", "sim-port"}}));
}

}  // namespace
}  // namespace zirido
