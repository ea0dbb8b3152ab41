#include <gtest/gtest.h>
#include <signal.h>

#include "tests/support/ChildProcess.hpp"

namespace zirido {
namespace {

TEST(HeadlessStartup, FreshSettingsLookForTheUnsetPlugInAfterTwoSecondsAndStopCleanly) {
  test::TempDir dir;
  test::ChildProcess run(std::string(ZIRIDO_BIN_DIR) + "/tessaray-ziridod",
                         {"--settings", (dir.path() / "settings.json").string()}, dir.path());
  ASSERT_TRUE(run.waitForErr("TESSARAY ZIRIDO STARTED"));
  EXPECT_EQ(std::string::npos, run.err().find("Cannot find plugin"));  // not before the delay
  ASSERT_TRUE(run.waitForErr("Cannot find plugin named ''", std::chrono::seconds(10)));
  run.signal(SIGTERM);
  EXPECT_EQ(0, run.wait());
  const std::string err = run.err();
  EXPECT_LT(err.find("Cannot find plugin named ''"), err.find("TESSARAY ZIRIDO STOPPED"));
  EXPECT_EQ(1u, [&] {
    std::size_t n = 0;
    for (auto p = err.find("Cannot find plugin"); p != std::string::npos; p = err.find("Cannot find plugin", p + 1)) ++n;
    return n;
  }());
}

}  // namespace
}  // namespace zirido
