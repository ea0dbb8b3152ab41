// The KUMO parameter interface without HTTP: the names and the 1-based numbers the router
// reads, the form texts, the values read back, and which answers are data at all.

#include "app/protocols/kumo/KumoProtocol.hpp"
#include "app/protocols/kumo/KumoTarget.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zirido::kumo {
namespace {

// Each case pairs a 0-based index with the text expected from it: index 0 gives Destination1, 63
// gives Destination64 and 1023 gives Destination1024, and inputValue turns index 5 into "6".
TEST(KumoProtocol, ParameterNamesCountPortsFromOne) {
  struct Case {
    std::string name;
    const char* expected;
  };
  const Case cases[] = {
      {destinationStatus(0), "eParamID_XPT_Destination1_Status"},
      {destinationStatus(63), "eParamID_XPT_Destination64_Status"},
      {sourceName(0, NameLine::first), "eParamID_XPT_Source1_Line_1"},
      {sourceName(9, NameLine::second), "eParamID_XPT_Source10_Line_2"},
      {destinationName(2, NameLine::first), "eParamID_XPT_Destination3_Line_1"},
      {destinationName(1023, NameLine::second), "eParamID_XPT_Destination1024_Line_2"},
      {std::string(kSerialNumber), "eParamID_SerialNumber"},
      {std::string(kNumberOfSources), "eParamID_NumberOfSources"},
      {std::string(kNumberOfDestinations), "eParamID_NumberOfDestinations"},
      {inputValue(0), "1"},
      {inputValue(5), "6"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.name, c.expected);
}

TEST(KumoProtocol, ReadsAndWritesAreFormedOnlyFromTextsThatCannotChangeTheRequest) {
  // The expected texts are a GET query string for a read and a form body with paramName and
  // newValue for a write.
  EXPECT_EQ(readQuery("eParamID_SerialNumber"), "action=get&configid=0&paramid=eParamID_SerialNumber&alt=text-plain");
  EXPECT_EQ(writeBody("eParamID_XPT_Destination3_Status", "6"), "paramName=eParamID_XPT_Destination3_Status&newValue=6");
  EXPECT_EQ(writeBody("eParamID_XPT_Destination1_Line_1", "CAM-1"),
            "paramName=eParamID_XPT_Destination1_Line_1&newValue=CAM-1");
  struct Case {
    const char* text;
    bool safe;
  };
  // The empty text and non-ASCII letters pass. Each form delimiter (&, =, %, +, space, #) and each
  // control character (tab, newline, DEL) is refused.
  const Case cases[] = {
      {"CAM-1", true}, {"", true},      {"Ünïcode", true}, {"A&B", false}, {"a=b", false}, {"50%", false},
      {"a+b", false},  {"a b", false},  {"#1", false},     {"a\tb", false}, {"a\nb", false}, {"\x7f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // All three checks must agree for each text: writeBody and readQuery give an empty optional
    // exactly when isSafeFormValue is false.
    EXPECT_EQ(isSafeFormValue(c.text), c.safe);
    EXPECT_EQ(writeBody("eParamID_XPT_Destination1_Line_1", c.text).has_value(), c.safe);
    EXPECT_EQ(readQuery(c.text).has_value(), c.safe);
  }
}

TEST(KumoProtocol, ValuesAreReadAsTheRouterWritesThem) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* value;
    std::int64_t integer;
    std::int64_t input;  // 0-based, -1 for none
  };
  // As the cases show, leading blanks and a plus sign are skipped and reading stops at the first
  // non-digit, so " 7 inputs" gives 7; text with no digits gives 0; values past the int64 range
  // clamp to its max or min. routedInput is that number less one, or -1 below 1, so the clamped
  // max yields kMax - 1.
  const Case cases[] = {
      {"5", 5, 4},
      {"1", 1, 0},
      {" 7 inputs", 7, 6},
      {"+3\r\n", 3, 2},
      {"0", 0, -1},
      {"-3", -3, -1},
      {"", 0, -1},
      {"abc", 0, -1},
      {"99999999999999999999999", kMax, kMax - 1},
      {"-99999999999999999999999", kMin, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parameterInteger(c.value), c.integer);
    EXPECT_EQ(routedInput(c.value), c.input);
  }
}

TEST(KumoProtocol, OnlyA2xxAnswerOfTextIsAValue) {
  struct Case {
    long status;
    const char* body;
    AnswerKind kind;
  };
  // A 2xx status with valid UTF-8 text, even empty, is a value. The same status with invalid UTF-8
  // is unreadable. Every other status, 0 included, is refused whatever the body holds.
  const Case cases[] = {
      {200, "16", AnswerKind::value},
      {200, "", AnswerKind::value},
      {204, "", AnswerKind::value},
      {200, "CAM \xc3\xa9", AnswerKind::value},
      {200, "\xff\xfe\xc3(", AnswerKind::unreadable},
      {401, "<html><title>KUMO Login</title></html>", AnswerKind::refused},
      {403, "", AnswerKind::refused},
      {404, "", AnswerKind::refused},
      {500, "<html>Internal error</html>", AnswerKind::refused},
      {302, "", AnswerKind::refused},
      {0, "", AnswerKind::refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(readAnswer(c.status, c.body), c.kind);
    // writeAccepted is checked against the 200 to 299 range for the same statuses, bodies aside.
    EXPECT_EQ(writeAccepted(c.status), c.status >= 200 && c.status <= 299);
  }
}

TEST(KumoProtocol, AnAddressNamesARouterAndASerialNumberDoesNot) {
  // A host, with or without a port, counts as an address. A serial number, an empty text, an empty
  // or out-of-range port and an unclosed IPv6 bracket do not.
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:8080", true}, {"[::1]:8080", true}, {"kumo.local:80", true}, {"192.168.1.20", true},
      {"1KU000123", false},     {"", false},          {"host:", false},        {"host:99999", false},
      {"[::1", false},
  };
  for (const auto& [target, address] : cases) EXPECT_EQ(namesAnAddress(target), address) << target;
}

}  // namespace
}  // namespace zirido::kumo
