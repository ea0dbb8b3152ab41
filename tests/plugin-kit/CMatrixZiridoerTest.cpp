// The base behaviour every plug-in driver inherits.

#include <gtest/gtest.h>

#include <climits>

#include "app/platform/NotificationCenter.hpp"
#include "plugin-kit/CMatrixZiridoer.hpp"
#include "tests/plugin-kit/SerialTestSupport.hpp"

namespace zirido {
namespace {

class CMatrixZiridoerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serialtest::installKitHost();
    token_ = NotificationCenter::defaultCenter().addObserver("Matrix Changed", nullptr,
                                                             [this](const Notification&) { ++posted_; });
  }
  CMatrixZiridoer driver_;
  int posted_ = 0;
  ObserverToken token_;
};

TEST_F(CMatrixZiridoerTest, NewObjectIsClosedEmptyAndZeroed) {
  EXPECT_FALSE(driver_.isOpen());
  EXPECT_FALSE(driver_.isConnected());
  EXPECT_EQ(driver_.numberOfInputs(), 0);
  EXPECT_EQ(driver_.numberOfOutputs(), 0);
  EXPECT_EQ(driver_.address(), 0);
  for (std::int32_t output = 0; output < kKitMaxPorts; ++output) ASSERT_EQ(driver_.outputState(output), 0) << output;
}

TEST_F(CMatrixZiridoerTest, OutputStateOutsideTheTableNeverReadsOutsideIt) {
  EXPECT_EQ(driver_.outputState(-1), -1);
  EXPECT_EQ(driver_.outputState(kKitMaxPorts), -1);
  EXPECT_EQ(driver_.outputState(INT_MAX), -1);
}

TEST_F(CMatrixZiridoerTest, BaseOperationsRefuseAndPostNothing) {
  EXPECT_FALSE(driver_.openPort("anything"));
  EXPECT_FALSE(driver_.ziridoOutput(0, 0));
  driver_.refresh();
  driver_.closePort();
  EXPECT_FALSE(driver_.isOpen());
  EXPECT_EQ(posted_, 0);
}

TEST_F(CMatrixZiridoerTest, AddressRoundTripsIncludingNegativeValues) {
  for (const std::int32_t address : {0, 1, 7, -1, -1000, INT_MIN, INT_MAX}) {
    driver_.setAddress(address);
    EXPECT_EQ(driver_.address(), address);
  }
}

}  // namespace
}  // namespace zirido
