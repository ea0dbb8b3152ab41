#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "tests/support/ChildProcess.hpp"

namespace zirido {
namespace {

// Seconds since midnight of the console line (its "YYYY-MM-DD hh:mm:ss.mmm" prefix) that
// contains `text`; -1 when there is none.
double lineTime(const std::string& console, const std::string& text) {
  const auto at = console.find(text);
  if (at == std::string::npos) return -1;
  const auto start = console.rfind('\n', at);
  const std::string line = console.substr(start == std::string::npos ? 0 : start + 1, at);
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(R"(^\d{4}-\d{2}-\d{2} (\d{2}):(\d{2}):(\d{2}\.\d{3}))"))) return -1;
  return std::stod(m[1]) * 3600 + std::stod(m[2]) * 60 + std::stod(m[3]);
}

TEST(HeadlessStartup, FreshSettingsLookForTheUnsetPlugInAfterTwoSecondsAndStopCleanly) {
  test::TempDir dir;
  test::ChildProcess run(std::string(ZIRIDO_BIN_DIR) + "/tessaray-ziridod",
                         {"--settings", (dir.path() / "settings.json").string()}, dir.path());
  ASSERT_TRUE(run.waitForErr("TESSARAY ZIRIDO STARTED"));
  ASSERT_TRUE(run.waitForErr("Cannot find plugin named ''", std::chrono::seconds(10)));
  // Not before the delay, by the program's own clock (a start across midnight aside).
  const double started = lineTime(run.err(), "TESSARAY ZIRIDO STARTED");
  const double opened = lineTime(run.err(), "Cannot find plugin named ''");
  ASSERT_GE(started, 0);
  ASSERT_GE(opened, 0);
  if (opened >= started) {
    EXPECT_GE(opened - started, 1.99) << run.err();
  }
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
