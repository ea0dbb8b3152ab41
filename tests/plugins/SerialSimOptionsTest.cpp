// The options of the simulated routers (an address, a routing table, the shared pacing of
// answers): values the router could not have are refused with exit code 2 before any port
// exists.

#include <gtest/gtest.h>

#include <ostream>

#include "tests/plugin-kit/SerialTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"

namespace zirido {
namespace {

struct OptionRow {
  std::vector<std::string> arguments;  // after "serial"
};
void PrintTo(const OptionRow& row, std::ostream* os) {
  for (const auto& a : row.arguments) *os << a << ' ';
}

class SerialSimOptionsTest : public ::testing::TestWithParam<OptionRow> {};

TEST_P(SerialSimOptionsTest, RefusedWithExitCode2) {
  test::TempDir dir;
  std::vector<std::string> args{"serial"};
  args.insert(args.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  args.insert(args.end(), {"--link", (dir.path() / "port").string()});
  test::ChildProcess sim(serialtest::routerSimPath(), args, dir.path());
  EXPECT_EQ(sim.wait(), 2) << sim.err();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "port"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SerialSimOptionsTest,
    ::testing::Values(OptionRow{{"knox", "--address", "256"}}, OptionRow{{"k2000", "--address", "127"}},
                      OptionRow{{"gvg-10xl-ascii", "--address", "-1"}},
                      OptionRow{{"gvg-10xl-ascii", "--address", "1a"}}, OptionRow{{"knox", "--routing", "9"}},
                      OptionRow{{"knox", "--routing", "1,2,3,4,5,6,7,8,1"}}, OptionRow{{"knox", "--routing", "1,,2"}},
                      OptionRow{{"k2000", "--routing", "0"}}, OptionRow{{"gvg-10xl-ascii", "--routing", "13"}},
                      OptionRow{{"gvg-10xl-ascii", "--routing", "1,2"}},
                      // Machine numbers 1..31 only.
                      OptionRow{{"k2000", "--address", "31"}}, OptionRow{{"kramer", "--no-input", "3"}},
                      OptionRow{{"kramer", "--no-input", "0"}}, OptionRow{{"triton", "--ack-bytes", "2"}},
                      // A pause inside each answer needs both its place and its length.
                      OptionRow{{"sony", "--gap-after", "2"}}, OptionRow{{"sony", "--gap-ms", "5"}},
                      OptionRow{{"knox", "--gap-after", "0", "--gap-ms", "5"}},
                      OptionRow{{"evertz", "--gap-after", "x", "--gap-ms", "5"}},
                      // No address on the line; line ends the manual may mean; outputs 1..8.
                      OptionRow{{"knox-rs", "--address", "1"}}, OptionRow{{"knox-rs", "--line-end", "crcr"}},
                      OptionRow{{"knox-rs", "--off", "9"}}, OptionRow{{"knox-rs", "--routing", "9"}}));

}  // namespace
}  // namespace zirido
