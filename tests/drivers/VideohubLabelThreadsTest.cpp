// The Videohub driver's router names are written on the main loop as blocks arrive and read on
// REST and GUI threads; the ThreadSanitizer pass sees a read that is not under the driver's lock.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/drivers/videohub/VideohubMatrixZiridoer.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "tests/drivers/DriverTestSupport.hpp"

namespace zirido {
namespace {

using namespace std::chrono_literals;

TEST(VideohubLabelThreads, NamesAreReadOnOtherThreadsWhileTheRouterRenames) {
  ConsoleLog::setEchoToStderr(false);
  const std::string shortName = "Cam";
  const std::string longName = "Camera on the jib, a name longer than a short string holds";
  std::vector<test::ScriptedPeer::Step> script = {
      {"PROTOCOL PREAMBLE:\nVersion: 2.7\n\nVIDEOHUB DEVICE:\nDevice present: true\nVideo inputs: 4\n"
       "Video outputs: 4\n\nINPUT LABELS:\n0 " + shortName + "\n\n",
       80ms}};
  for (int i = 0; i < 12; ++i)
    script.push_back({"INPUT LABELS:\n0 " + (i % 2 ? shortName : longName) + "\n\n", 60ms});
  test::ScriptedPeer peer(script);
  test::LoopThread loop;
  NotificationCenter center;
  auto driver = std::make_shared<VideohubMatrixZiridoer>(loop.loop(), center);
  loop.call([&] { driver->openPortWithIPAddress("127.0.0.1:" + std::to_string(peer.port())); });

  std::atomic<bool> stop{false};
  std::atomic<int> strange{0};
  std::atomic<int> renamed{0};
  std::thread reader([&] {
    std::string last;
    while (!stop) {
      const auto name = driver->inputLabelAtIndex(0).value_or("");
      if (!name.empty() && name != shortName && name != longName) ++strange;
      if (!last.empty() && name != last) ++renamed;
      last = name;
    }
  });
  EXPECT_TRUE(test::eventually([&] { return renamed >= 4; }, 5s));
  stop = true;
  reader.join();
  EXPECT_EQ(0, strange.load());
  loop.call([&] { driver.reset(); });
  ConsoleLog::setEchoToStderr(true);
}

}  // namespace
}  // namespace zirido
