// The value types and checks shared by every ServiceDiscovery.

#include <arpa/inet.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_set>

#include "app/platform/ServiceDiscovery.hpp"

namespace zirido {
namespace {

TEST(ServiceDiscoveryValues, TypesAndDomainsLoseTheirTrailingDot) {
  EXPECT_EQ(normalizeServiceType("_matrixswitcher._tcp."), "_matrixswitcher._tcp");
  EXPECT_EQ(normalizeServiceType("_matrixswitcher._tcp"), "_matrixswitcher._tcp");
  EXPECT_EQ(normalizeServiceDomain("local."), "local");
  EXPECT_EQ(normalizeServiceDomain(""), "");
}

TEST(ServiceDiscoveryValues, ServicesAreEqualByNameTypeAndDomain) {
  const DiscoveredService a{"Studio A", "_matrixswitcher._tcp", "local"};
  EXPECT_EQ(a, (DiscoveredService{"Studio A", "_matrixswitcher._tcp", "local"}));
  EXPECT_NE(a, (DiscoveredService{"Studio a", "_matrixswitcher._tcp", "local"}));  // names are case-sensitive
  EXPECT_NE(a, (DiscoveredService{"Studio A", "_http._tcp", "local"}));
  EXPECT_NE(a, (DiscoveredService{"Studio A", "_matrixswitcher._tcp", "example.org"}));
  std::unordered_set<DiscoveredService, DiscoveredServiceHash> set{a, a};
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(a.description(), "Studio A._matrixswitcher._tcp.local.");
}

struct PublishCase {
  const char* label;
  PublishRequest request;
  const char* problem;  // part of the reason, or nullptr when the request is fine
};

void PrintTo(const PublishCase& c, std::ostream* os) { *os << c.label; }

class PublishRequestCheck : public ::testing::TestWithParam<PublishCase> {};

TEST_P(PublishRequestCheck, RefusesWhatTheDaemonWouldRefuse) {
  const PublishCase& c = GetParam();
  const auto problem = validatePublishRequest(c.request);
  if (c.problem == nullptr) {
    EXPECT_FALSE(problem) << *problem;
  } else {
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
  }
}

const std::string kLongName(64, 'n');
const std::string kLongValue(250, 'v');

INSTANTIATE_TEST_SUITE_P(
    Cases, PublishRequestCheck,
    ::testing::Values(
        PublishCase{"Typical", {"_matrixswitcher._tcp.", "", "Studio A", 2028, {{"Version", "1.0"}}}, nullptr},
        PublishCase{"HostName", {"_matrixswitcher._tcp", "", "", 2028, {}}, nullptr},
        PublishCase{"LocalDomain", {"_matrixswitcher._tcp.", "local.", "Studio", 2028, {}}, nullptr},
        PublishCase{"Utf8Name", {"_matrixswitcher._tcp.", "", "Régie 2 — Süd", 2028, {}}, nullptr},
        PublishCase{"EmptyTxtValue", {"_matrixswitcher._tcp.", "", "Studio", 2028, {{"Version", ""}}}, nullptr},
        PublishCase{"NoUnderscore", {"matrixswitcher._tcp.", "", "Studio", 2028, {}}, "matrixswitcher._tcp."},
        PublishCase{"NoProtocol", {"_matrixswitcher.", "", "Studio", 2028, {}}, "_matrixswitcher."},
        PublishCase{"EmptyType", {"", "", "Studio", 2028, {}}, "service type"},
        PublishCase{"BadDomain", {"_matrixswitcher._tcp.", "bad..domain", "Studio", 2028, {}}, "bad..domain"},
        PublishCase{"NameTooLong", {"_matrixswitcher._tcp.", "", kLongName, 2028, {}}, "service name"},
        PublishCase{"EmptyTxtKey", {"_matrixswitcher._tcp.", "", "Studio", 2028, {{"", "x"}}}, "key is empty"},
        PublishCase{"EqualsInKey", {"_matrixswitcher._tcp.", "", "Studio", 2028, {{"a=b", "x"}}}, "\"a=b\""},
        PublishCase{"ControlInKey", {"_matrixswitcher._tcp.", "", "Studio", 2028, {{"a\nb", "x"}}}, "not allowed"},
        PublishCase{"EntryTooLong", {"_matrixswitcher._tcp.", "", "Studio", 2028, {{"Version", kLongValue}}},
                    "longer than 255"}),
    [](const ::testing::TestParamInfo<PublishCase>& info) { return std::string(info.param.label); });

TEST(ServiceDiscoveryValues, AlternativeNamesCountUp) {
  EXPECT_EQ(alternativeServiceName("Studio"), "Studio #2");
  EXPECT_EQ(alternativeServiceName("Studio #2"), "Studio #3");
  EXPECT_EQ(alternativeServiceName("Studio #9"), "Studio #10");
}

struct AddressCase {
  const char* text;
  std::optional<SocketAddress::Family> family;  // none: not an address
  std::uint32_t scope;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class AddressParse : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressParse, ReadsAddressesAndRefusesTheRest) {
  const AddressCase& c = GetParam();
  const auto parsed = SocketAddress::parse(c.text, 2028);
  if (!c.family) {
    EXPECT_FALSE(parsed) << c.text;
    return;
  }
  ASSERT_TRUE(parsed) << c.text;
  EXPECT_EQ(parsed->family, *c.family);
  EXPECT_EQ(parsed->address, c.text);
  EXPECT_EQ(parsed->scopeId, c.scope);

  sockaddr_storage storage{};
  const socklen_t length = parsed->toSockaddr(storage);
  if (*c.family == SocketAddress::Family::IPv4) {
    ASSERT_EQ(length, sizeof(sockaddr_in));
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&storage);
    EXPECT_EQ(sin->sin_family, AF_INET);
    EXPECT_EQ(ntohs(sin->sin_port), 2028);
  } else {
    ASSERT_EQ(length, sizeof(sockaddr_in6));
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    EXPECT_EQ(sin6->sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(sin6->sin6_port), 2028);
    EXPECT_EQ(sin6->sin6_scope_id, c.scope);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AddressParse,
                         ::testing::Values(AddressCase{"127.0.0.1", SocketAddress::Family::IPv4, 0},
                                           AddressCase{"192.0.2.200", SocketAddress::Family::IPv4, 0},
                                           AddressCase{"::1", SocketAddress::Family::IPv6, 0},
                                           AddressCase{"2001:db8::7", SocketAddress::Family::IPv6, 0},
                                           AddressCase{"fe80::1%lo", SocketAddress::Family::IPv6, if_nametoindex("lo")},
                                           AddressCase{"fe80::1%7", SocketAddress::Family::IPv6, 7},
                                           AddressCase{"fe80::1%", std::nullopt, 0},
                                           AddressCase{"fe80::1%no-such-interface", std::nullopt, 0},
                                           AddressCase{"256.0.0.1", std::nullopt, 0},
                                           AddressCase{"studio.local", std::nullopt, 0},
                                           AddressCase{"", std::nullopt, 0}),
                         [](const ::testing::TestParamInfo<AddressCase>& info) {
                           std::string name;
                           for (const char c : std::string(info.param.text)) {
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return "Case" + std::to_string(info.index) + "_" + name;
                         });

}  // namespace
}  // namespace zirido
