// Hosts taken for a fixed port, with and without a port of their own.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/platform/HostAndPort.hpp"

namespace zirido {
namespace {

TEST(HostAndPort, HostsWithAndWithoutPorts) {
  struct Row {
    std::string text;
    std::optional<HostAndPort> want;
  };
  // 9990 is the port used for hosts that name none; surrounding spaces are trimmed; an IPv6 host
  // needs brackets to carry a port, while a bare ::1 is taken whole as the host. Ports 0 and above
  // 65535 are refused.
  const std::vector<Row> rows = {
      {"10.0.0.5", HostAndPort{"10.0.0.5", 9990}},
      {"videohub.local", HostAndPort{"videohub.local", 9990}},
      {"127.0.0.1:40123", HostAndPort{"127.0.0.1", 40123}},
      {" 127.0.0.1:9991 ", HostAndPort{"127.0.0.1", 9991}},
      {"[::1]:40123", HostAndPort{"::1", 40123}},
      {"[fe80::1%eth0]", HostAndPort{"fe80::1%eth0", 9990}},
      {"::1", HostAndPort{"::1", 9990}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"host:", std::nullopt},
      {":9990", std::nullopt},
      {"host:0", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:99x", std::nullopt},
      {"host:123456", std::nullopt},
      {"[::1", std::nullopt},
      {"[]:9990", std::nullopt},
      {"[::1]9990", std::nullopt},
      {"[::1]:", std::nullopt},
  };
  // The text is printed in quotes on failure so that leading or trailing spaces show.
  for (const Row& row : rows) EXPECT_EQ(splitHostAndPort(row.text, 9990), row.want) << "'" << row.text << "'";
}

}  // namespace
}  // namespace zirido
