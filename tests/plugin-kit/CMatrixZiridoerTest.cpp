// The base behaviour every plug-in driver inherits.

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <vector>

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

// The application calls a plug-in's operations through their slots in the class's virtual
// table: a slot that moves breaks every plug-in built before, like a changed field would, so
// the order is tied to the interface version (the fields are checked where the class is).
template <typename Method>
std::ptrdiff_t vtableSlot(Method method) {
  // The Itanium C++ ABI: a pointer to a virtual member is 1 + its byte offset in the table.
  struct Representation {
    std::ptrdiff_t pointer;
    std::ptrdiff_t adjustment;
  };
  static_assert(sizeof(Method) == sizeof(Representation));
  Representation r{};
  std::memcpy(&r, &method, sizeof r);
  return (r.pointer - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

TEST(CMatrixZiridoerInterface, OperationsKeepTheirVirtualTableSlotsForThisInterfaceVersion) {
  ASSERT_EQ(ZIRIDO_PLUGIN_API_VERSION, 2) << "record the slots of the new interface version here";
  // Slots 0 and 1 are the two destructors.
  const std::vector<std::ptrdiff_t> slots{
      vtableSlot(&CMatrixZiridoer::isOpen),         vtableSlot(&CMatrixZiridoer::isConnected),
      vtableSlot(&CMatrixZiridoer::openPort),       vtableSlot(&CMatrixZiridoer::closePort),
      vtableSlot(&CMatrixZiridoer::numberOfInputs), vtableSlot(&CMatrixZiridoer::numberOfOutputs),
      vtableSlot(&CMatrixZiridoer::outputState),    vtableSlot(&CMatrixZiridoer::setAddress),
      vtableSlot(&CMatrixZiridoer::address),        vtableSlot(&CMatrixZiridoer::refresh),
      vtableSlot(&CMatrixZiridoer::ziridoOutput),
  };
  EXPECT_EQ(slots, (std::vector<std::ptrdiff_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

}  // namespace
}  // namespace zirido
