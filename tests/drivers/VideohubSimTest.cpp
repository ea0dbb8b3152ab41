// `router-sim videohub` itself, through plain sockets: the drivers' tests are only worth
// something if the simulator behaves like the device.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/platform/Clock.hpp"
#include "tests/drivers/DriverTestSupport.hpp"

namespace zirido {
namespace {

using test::RawClient;
using test::SimProcess;

// This is the exact dump that a simulator started with args4x4() sends to each new client. Input 0
// takes its label from --input-labels, and every other label is the default "Input N" or "Output
// N". Routing is one to one and every output is unlocked. The tests match it byte for byte, so any
// change to the simulator's defaults has to be made here too.
const std::string kDump4x4 =
    "PROTOCOL PREAMBLE:\nVersion: 2.8\n\n"
    "VIDEOHUB DEVICE:\nDevice present: true\nModel name: Blackmagic Smart Videohub (router-sim)\n"
    "Friendly name: router-sim\nUnique ID: 7C2E0D0A5150\nVideo inputs: 4\nVideo processing units: 0\n"
    "Video outputs: 4\nVideo monitoring outputs: 0\nSerial ports: 0\n\n"
    "INPUT LABELS:\n0 Cam A\n1 Input 2\n2 Input 3\n3 Input 4\n\n"
    "OUTPUT LABELS:\n0 Output 1\n1 Output 2\n2 Output 3\n3 Output 4\n\n"
    "VIDEO OUTPUT ROUTING:\n0 0\n1 1\n2 2\n3 3\n\n"
    "VIDEO OUTPUT LOCKS:\n0 U\n1 U\n2 U\n3 U\n\n";

// Listening on port 0 lets the system pick a free port, which sim.port() reads back. Extra options
// are appended after the base ones.
std::vector<std::string> args4x4(std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"videohub", "--listen", "127.0.0.1:0", "--inputs", "4", "--outputs", "4",
                                   "--input-labels", "Cam A"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The simulator's log numbers clients from 1 in the order they connect. On the second pass, this
// check therefore waits for "client 2 connected". With --end-prelude, an END PRELUDE block follows
// the dump. EXPECT_EQ on the whole text proves that nothing else came before that block.
TEST(VideohubSim, SendsTheWholeStateToEveryNewClient) {
  SimProcess sim(args4x4({"--end-prelude"}));
  ASSERT_NE(sim.port(), 0);
  for (int client = 1; client <= 2; ++client) {
    RawClient raw(sim.port());
    ASSERT_TRUE(raw.connected());
    const auto got = raw.readUntil("END PRELUDE:\n\n");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, kDump4x4 + "END PRELUDE:\n\n");
    ASSERT_TRUE(sim.waitForLine("client " + std::to_string(client) + " connected"));
  }
}

// Each row starts its own simulator, so no row sees another row's changes. For example, "labels
// asked for" still gets "Cam A" after the "empty label" row has run. An accepted change is
// answered with ACK and then an echo of the block, with CR LF requests answered in plain LF. A
// block with a heading but no lines asks for the current section. Numbers count from 0, so 4 is
// out of range on a 4x4 router.
TEST(VideohubSim, AnswersEachKindOfBlock) {
  struct Row {
    const char* name;
    std::string request;
    // For "device asked for", only the first lines of the device block are given, so the rest of
    // that block is not compared.
    std::string reply;  // what follows the dump
  };
  const std::vector<Row> rows = {
      {"ping", "PING:\n\n", "ACK\n\n"},
      {"unknown block", "TAKE MODE:\n0 true\n\n", "NAK\n\n"},
      {"switch", "VIDEO OUTPUT ROUTING:\n2 0\n\n", "ACK\n\nVIDEO OUTPUT ROUTING:\n2 0\n\n"},
      {"switch two outputs", "VIDEO OUTPUT ROUTING:\n0 3\n1 3\n\n", "ACK\n\nVIDEO OUTPUT ROUTING:\n0 3\n1 3\n\n"},
      {"switch with CR LF", "VIDEO OUTPUT ROUTING:\r\n3 1\r\n\r\n", "ACK\n\nVIDEO OUTPUT ROUTING:\n3 1\n\n"},
      {"output out of range", "VIDEO OUTPUT ROUTING:\n4 0\n\n", "NAK\n\n"},
      {"input out of range", "VIDEO OUTPUT ROUTING:\n0 4\n\n", "NAK\n\n"},
      {"one number", "VIDEO OUTPUT ROUTING:\n1\n\n", "NAK\n\n"},
      {"routing asked for", "VIDEO OUTPUT ROUTING:\n\n", "ACK\n\nVIDEO OUTPUT ROUTING:\n0 0\n1 1\n2 2\n3 3\n\n"},
      {"label change", "OUTPUT LABELS:\n1 Program feed\n\n", "ACK\n\nOUTPUT LABELS:\n1 Program feed\n\n"},
      {"empty label", "INPUT LABELS:\n0 \n\n", "ACK\n\nINPUT LABELS:\n0 \n\n"},
      {"labels asked for", "INPUT LABELS:\n\n", "ACK\n\nINPUT LABELS:\n0 Cam A\n1 Input 2\n2 Input 3\n3 Input 4\n\n"},
      {"device asked for", "VIDEOHUB DEVICE:\n\n", "ACK\n\nVIDEOHUB DEVICE:\nDevice present: true\n"},
      {"monitoring on a router without", "VIDEO MONITORING OUTPUT ROUTING:\n0 0\n\n", "NAK\n\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh simulator per row also restarts client numbering, which is why each row can look for
    // "client 1 block".
    SimProcess sim(args4x4());
    RawClient raw(sim.port());
    ASSERT_TRUE(raw.readUntil(kDump4x4));
    ASSERT_TRUE(raw.send(row.request));
    const auto got = raw.readUntil(kDump4x4 + row.reply);
    // On failure, the message prints only what arrived after the dump.
    ASSERT_TRUE(got) << raw.received().substr(kDump4x4.size());
    // One line per block received.
    ASSERT_TRUE(sim.waitForLine("client 1 block"));
    // Exactly one log line shows that a request is read as one block, even when it has two routing
    // lines or CR LF endings.
    EXPECT_EQ(sim.countLines("client 1 block"), 1u);
  }
}

// The sender gets ACK and then the echo. The other client gets the same block with no ACK,
// straight after its dump.
TEST(VideohubSim, PushesChangesToEveryClient) {
  SimProcess sim(args4x4());
  RawClient a(sim.port());
  RawClient b(sim.port());
  ASSERT_TRUE(a.readUntil(kDump4x4));
  ASSERT_TRUE(b.readUntil(kDump4x4));
  ASSERT_TRUE(a.send("VIDEO OUTPUT ROUTING:\n3 0\n\n"));
  EXPECT_TRUE(a.readUntil("ACK\n\nVIDEO OUTPUT ROUTING:\n3 0\n\n"));
  EXPECT_TRUE(b.readUntil(kDump4x4 + "VIDEO OUTPUT ROUTING:\n3 0\n\n"));
  ASSERT_TRUE(b.send("INPUT LABELS:\n2 VT \xe2\x82\xac\n\n"));
  EXPECT_TRUE(a.readUntil("INPUT LABELS:\n2 VT \xe2\x82\xac\n\n"));
  // A client that joins later sees both changes in its dump.
  RawClient c(sim.port());
  // The late client's dump shows output 3 on input 0, the change made by client a.
  EXPECT_TRUE(c.readUntil("VIDEO OUTPUT ROUTING:\n0 0\n1 1\n2 2\n3 0\n\n"));
  EXPECT_NE(c.received().find("2 VT \xe2\x82\xac\n"), std::string::npos);
}

// The same lock is shown as O to its owner and as L to every other client. A locked output refuses
// another client's route: that client first gets the lock state again, then NAK. The owner can
// still route the output. After "F" comes from the other client, the owner sees the output as U.
TEST(VideohubSim, LockedOutputRefusesOtherClients) {
  SimProcess sim(args4x4());
  RawClient owner(sim.port());
  RawClient other(sim.port());
  ASSERT_TRUE(owner.readUntil(kDump4x4));
  ASSERT_TRUE(other.readUntil(kDump4x4));
  ASSERT_TRUE(owner.send("VIDEO OUTPUT LOCKS:\n1 O\n\n"));
  EXPECT_TRUE(owner.readUntil("ACK\n\nVIDEO OUTPUT LOCKS:\n1 O\n\n"));
  EXPECT_TRUE(other.readUntil(kDump4x4 + "VIDEO OUTPUT LOCKS:\n1 L\n\n"));
  ASSERT_TRUE(other.send("VIDEO OUTPUT ROUTING:\n1 3\n\n"));
  EXPECT_TRUE(other.readUntil("VIDEO OUTPUT LOCKS:\n1 L\n\nNAK\n\n"));
  ASSERT_TRUE(owner.send("VIDEO OUTPUT ROUTING:\n1 3\n\n"));
  EXPECT_TRUE(owner.readUntil("ACK\n\nVIDEO OUTPUT ROUTING:\n1 3\n\n"));
  ASSERT_TRUE(other.send("VIDEO OUTPUT LOCKS:\n1 F\n\n"));
  EXPECT_TRUE(owner.readUntil("VIDEO OUTPUT LOCKS:\n1 U\n\n"));
}

// With --needs-update, the device block reports needs_update. The dump stops after the device
// block. Even after a ping has been answered, no routing or label section has arrived.
TEST(VideohubSim, NeedsUpdateSendsNoRouting) {
  SimProcess sim({"videohub", "--listen", "127.0.0.1:0", "--needs-update"});
  RawClient raw(sim.port());
  const auto got = raw.readUntil("Unique ID: 7C2E0D0A5150\n\n");
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("Device present: needs_update\n"), std::string::npos);
  ASSERT_TRUE(raw.send("PING:\n\n"));
  ASSERT_TRUE(raw.readUntil("ACK\n\n"));
  EXPECT_EQ(raw.received().find("ROUTING"), std::string::npos);
  EXPECT_EQ(raw.received().find("LABELS"), std::string::npos);
}

// The dump is not counted as a block. The ping is block 1, so the routing request is block 2 and
// gets a reset instead of a reply.
TEST(VideohubSim, ResetAfterEndsTheConnectionWithAResetOnTheNthBlock) {
  SimProcess sim(args4x4({"--reset-after", "2"}));
  RawClient raw(sim.port());
  ASSERT_TRUE(raw.readUntil(kDump4x4));
  ASSERT_TRUE(raw.send("PING:\n\n"));
  ASSERT_TRUE(raw.readUntil("ACK\n\n"));
  ASSERT_TRUE(raw.send("VIDEO OUTPUT ROUTING:\n1 3\n\n"));
  EXPECT_FALSE(raw.readUntil("VIDEO OUTPUT ROUTING:\n1 3\n\n"));  // unanswered
  EXPECT_TRUE(raw.wasReset());
  ASSERT_TRUE(sim.waitForLine("client 1 reset"));
  // The block that brought the reset changed nothing; each connection counts its own blocks.
  RawClient next(sim.port());
  ASSERT_TRUE(next.readUntil(kDump4x4));
  ASSERT_TRUE(next.send("PING:\n\n"));
  // The new client's ping is answered although it is that connection's second block. Its dump
  // still shows output 1 on input 1, so the reset block changed nothing.
  EXPECT_TRUE(next.readUntil(kDump4x4 + "ACK\n\n"));
}

TEST(VideohubSim, CrLfEndsEveryLineItSends) {
  SimProcess sim(args4x4({"--crlf"}));
  RawClient raw(sim.port());
  std::string dump;
  // Each LF of the plain dump is turned into CR LF. The request below is sent with plain LF, and
  // it is still accepted.
  for (char c : kDump4x4) dump += c == '\n' ? std::string("\r\n") : std::string(1, c);
  ASSERT_TRUE(raw.readUntil(dump));
  EXPECT_EQ(raw.received(), dump);
  ASSERT_TRUE(raw.send("VIDEO OUTPUT ROUTING:\n2 0\n\n"));
  EXPECT_TRUE(raw.readUntil(dump + "ACK\r\n\r\nVIDEO OUTPUT ROUTING:\r\n2 0\r\n\r\n"));
}

// With a 10 ms period and a count of 3, output 0 moves to inputs 1, 2 and 3 in turn once a client
// has connected. After that the simulator logs "pushes done". Each move logs a line starting with
// "push ".
TEST(VideohubSim, BusyRouterSwitchesOutputZeroOnItsOwnOnceAClientIsThere) {
  SimProcess sim(args4x4({"--push-every-ms", "10", "--push-count", "3"}));
  RawClient raw(sim.port());
  ASSERT_TRUE(raw.readUntil(kDump4x4 + "VIDEO OUTPUT ROUTING:\n0 1\n\nVIDEO OUTPUT ROUTING:\n0 2\n\n"
                                       "VIDEO OUTPUT ROUTING:\n0 3\n\n"));
  ASSERT_TRUE(sim.waitForLine("pushes done"));
  EXPECT_EQ(sim.countLines("push "), 3u);
  // A client that joins later sees where it ended.
  RawClient later(sim.port());
  EXPECT_TRUE(later.readUntil("VIDEO OUTPUT ROUTING:\n0 3\n1 1\n2 2\n3 3\n\n"));
}

// The bench times switches by this time, against its own reading of the same clock.
TEST(VideohubSim, ArrivalTimesEndEachBlockLineWithWhenItWasRead) {
  // The lambda reads the same monotonic clock as the simulator, as whole nanoseconds, so the two
  // readings can be compared directly.
  const auto monotonicNanoseconds = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(monotonicNow().time_since_epoch()).count();
  };
  SimProcess sim(args4x4({"--arrival-times"}));
  RawClient raw(sim.port());
  ASSERT_TRUE(raw.readUntil(kDump4x4));
  const auto before = monotonicNanoseconds();
  ASSERT_TRUE(raw.send("VIDEO OUTPUT ROUTING:\n2 0\n\n"));
  ASSERT_TRUE(raw.readUntil(kDump4x4 + "ACK\n\n"));  // answered after the read
  const auto after = monotonicNanoseconds();
  // In the log line, newlines are written as the two characters backslash n. The request is 27
  // bytes: 21 for the heading, plus its LF, plus "2 0" and its LF, plus the final LF.
  const std::string prefix = "client 1 block (27 bytes): VIDEO OUTPUT ROUTING:\\n2 0\\n\\n at ";
  const auto line = sim.waitForLine(prefix);
  ASSERT_TRUE(line);
  const std::string time = line->substr(prefix.size());
  ASSERT_FALSE(time.empty());
  // The time must be digits only before stoll is used. Lying between the two readings taken around
  // the exchange shows that it was taken when the block was read.
  ASSERT_EQ(time.find_first_not_of("0123456789"), std::string::npos) << *line;
  EXPECT_GE(std::stoll(time), before);
  EXPECT_LE(std::stoll(time), after);
}

// For each option set, the simulator is rejected if it never listens (port 0) and logs nothing.
// The cases are: zero inputs, 1025 outputs, a listen address without a port, a bad escape, a zero
// reset count, a period that is not a number, a missing value and an unknown option.
TEST(VideohubSim, RejectsBadOptions) {
  for (std::vector<std::string> args : {std::vector<std::string>{"videohub", "--inputs", "0"},
                                        {"videohub", "--outputs", "1025"},
                                        {"videohub", "--listen", "nohost"},
                                        {"videohub", "--extra", "\\q"},
                                        {"videohub", "--reset-after", "0"},
                                        {"videohub", "--push-every-ms", "soon"},
                                        {"videohub", "--push-count"},
                                        {"videohub", "--bogus"}}) {
    SimProcess sim(args);
    EXPECT_EQ(sim.port(), 0);
    EXPECT_TRUE(sim.lines().empty());
  }
}

}  // namespace
}  // namespace zirido
