// `router-sim swp08` as a client sees it, over TCP and on its pseudo-terminal: ACK and the
// answer to a good frame, NAK to a broken one, a dump of the whole table, and every client
// told of a switch.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "app/protocols/swp08/Swp08Protocol.hpp"
#include "tests/drivers/DriverTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"

namespace zirido {
namespace swp08_sim {

using test::SimProcess;

std::string text(const swp08::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
std::string framed(const swp08::Bytes& data) { return text(swp08::frame(data)); }

TEST(Swp08Sim, AnswersGoodFramesNaksBrokenOnesAndTellsEveryClientOfASwitch) {
  SimProcess sim({"swp08", "--listen", "127.0.0.1:0", "--inputs", "8", "--outputs", "4"});
  ASSERT_NE(sim.port(), 0);
  test::RawClient first(sim.port());
  test::RawClient second(sim.port());
  ASSERT_TRUE(first.connected() && second.connected());
  ASSERT_TRUE(sim.waitForLine("client 2 connected"));

  // A broken checksum: NAK, nothing else.
  ASSERT_TRUE(first.send(text({0x10, 0x02, 0x01, 0x00, 0x00, 0x02, 0x04, 0x00, 0x10, 0x03})));
  ASSERT_TRUE(first.readUntil(text(swp08::kNakBytes)));
  ASSERT_TRUE(sim.waitForLine("bad 1"));

  // Interrogate destination 2: ACK, then its tally (source 2).
  ASSERT_TRUE(first.send(framed(swp08::interrogate(0, 0, 2))));
  const std::string tally = text(swp08::kAckBytes) + framed(swp08::tally({0, 0, 2, 2}));
  ASSERT_TRUE(first.readUntil(tally));

  // A connect by the first client reaches the second as CONNECTED.
  ASSERT_TRUE(first.send(framed(swp08::connect({0, 0, 3, 7}))));
  const std::string connected = framed(swp08::connected({0, 0, 3, 7}));
  ASSERT_TRUE(second.readUntil(connected));
  ASSERT_TRUE(first.readUntil(connected));
  EXPECT_TRUE(sim.waitForLine("routing 3 7"));

  // A connect for another level is ACKed and changes nothing.
  ASSERT_TRUE(first.send(framed(swp08::connect({0, 1, 3, 1}))));
  ASSERT_TRUE(sim.waitForLine("rx 1 02 01 00 03 01"));
  ASSERT_TRUE(first.send(framed(swp08::tallyDumpRequest(0, 0))));
  ASSERT_TRUE(first.readUntil(framed(swp08::tallyDump(0, 0, std::vector<int>{0, 1, 2, 7})[0])));
}

TEST(Swp08Sim, OnItsPseudoTerminalDumpsTheTableInTheByteForm) {
  test::TempDir dir;
  const std::string link = (dir.path() / "swp08-router").string();
  SimProcess sim({"swp08", "--listen", "127.0.0.1:0", "--pty", link, "--inputs", "3", "--outputs", "5", "--dump-form",
                  "byte"});
  ASSERT_TRUE(sim.waitForLine("ready " + link));
  const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const swp08::Bytes request = swp08::frame(swp08::tallyDumpRequest(0, 0));
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  swp08::Decoder decoder;
  std::vector<swp08::Received> got;
  while (got.size() < 2) {
    pollfd ready{fd, POLLIN, 0};
    ASSERT_GT(::poll(&ready, 1, static_cast<int>(test::kPatience.count())), 0);
    std::uint8_t buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    for (auto& item : decoder.feed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n))))
      got.push_back(std::move(item));
  }
  ::close(fd);
  EXPECT_EQ(got[0].kind, swp08::Received::Kind::Ack);
  ASSERT_EQ(got[1].kind, swp08::Received::Kind::Message);
  const swp08::Message dump = swp08::parse(got[1].data);
  EXPECT_EQ(dump.command, swp08::command::kTallyDumpByte);
  EXPECT_EQ(dump.sources, (std::vector<int>{0, 1, 2, 0, 1}));
}

}  // namespace swp08_sim
}  // namespace zirido
