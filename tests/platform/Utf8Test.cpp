// The one UTF-8 check and repair: a table of well-formed and broken sequences, every cut of
// well-formed text, every code point in its shortest and in longer forms, and repair always
// giving text that passes the check.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/Utf8.hpp"

namespace zirido {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string replacements(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += kReplacement;
  return out;
}

// `code` written in `length` bytes, the shortest form or a longer (overlong) one.
std::string encode(std::uint32_t code, int length) {
  if (length == 1) return std::string(1, static_cast<char>(code));
  std::string out(static_cast<std::size_t>(length), '\0');
  for (int k = length - 1; k > 0; --k) {
    out[static_cast<std::size_t>(k)] = static_cast<char>(0x80 | (code & 0x3F));
    code >>= 6;
  }
  const unsigned lead = (0xFF00u >> length) & 0xFFu;
  out[0] = static_cast<char>(lead | code);
  return out;
}

int shortestLength(std::uint32_t code) { return code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4; }

TEST(Utf8, CheckAndRepairAgreeOnEachSequence) {
  struct Case {
    std::string_view bytes;
    bool valid;
    std::string repaired;  // empty: the bytes themselves
    const char* what;
  };
  const std::vector<Case> cases = {
      {""sv, true, "", "empty"},
      {"plain text"sv, true, "", "ASCII"},
      {"a\0b"sv, true, "", "a NUL byte is ASCII"},
      {"\x7F"sv, true, "", "last one-byte"},
      {"\xC2\x80"sv, true, "", "first two-byte"},
      {"\xDF\xBF"sv, true, "", "last two-byte"},
      {"\xE0\xA0\x80"sv, true, "", "first three-byte"},
      {"\xED\x9F\xBF"sv, true, "", "U+D7FF, just below the surrogates"},
      {"\xEE\x80\x80"sv, true, "", "U+E000, just above the surrogates"},
      {"\xEF\xBF\xBF"sv, true, "", "last three-byte"},
      {"\xF0\x90\x80\x80"sv, true, "", "first four-byte"},
      {"\xF4\x8F\xBF\xBF"sv, true, "", "U+10FFFF"},
      {"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA5"sv, true, "", "mixed"},
      {"\xC0\xAF"sv, false, replacements(2), "overlong '/' in two bytes"},
      {"\xC1\xBF"sv, false, replacements(2), "overlong two-byte"},
      {"\xE0\x80\xAF"sv, false, replacements(3), "overlong '/' in three bytes"},
      {"\xE0\x9F\xBF"sv, false, replacements(3), "overlong U+07FF"},
      {"\xF0\x8F\xBF\xBF"sv, false, replacements(4), "overlong U+FFFF"},
      {"\xED\xA0\x80"sv, false, replacements(3), "first surrogate"},
      {"\xED\xBF\xBF"sv, false, replacements(3), "last surrogate"},
      {"\xED\xA0\xBD\xED\xB8\x80"sv, false, replacements(6), "a surrogate pair (CESU-8)"},
      {"\xF4\x90\x80\x80"sv, false, replacements(4), "U+110000"},
      {"\xF5\x80\x80\x80"sv, false, replacements(4), "lead byte F5"},
      {"\xF8\x88\x80\x80\x80"sv, false, replacements(5), "five-byte form"},
      {"\xFE"sv, false, replacements(1), "FE"},
      {"\xFF"sv, false, replacements(1), "FF"},
      {"\x80"sv, false, replacements(1), "lone continuation byte"},
      {"\xBF\x80"sv, false, replacements(2), "continuation bytes only"},
      {"\xC3"sv, false, replacements(1), "two-byte cut short"},
      {"\xE2\x82"sv, false, replacements(2), "three-byte cut short"},
      {"\xF0\x9F\x8E"sv, false, replacements(3), "four-byte cut short"},
      {"a\xE2\x82"
       "b"sv,
       false, "a" + replacements(2) + "b", "cut short inside text"},
      {"\xC3\x28"sv, false, replacements(1) + "(", "ASCII where a continuation belongs"},
      {"\xE2\x28\xA1"sv, false, replacements(1) + "(" + replacements(1), "broken second byte"},
      {"\xE2\x82\x28"sv, false, replacements(2) + "(", "broken third byte"},
      {"Caf\xC3\xA9 \xFF ok"sv, false, "Caf\xC3\xA9 " + replacements(1) + " ok", "good text around a bad byte"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.what;
    const std::string expected = c.valid ? std::string(c.bytes) : c.repaired;
    EXPECT_EQ(repairUtf8(c.bytes), expected) << c.what;
  }
}

TEST(Utf8, WellFormedTextCutAtEveryByteIsWholeOnlyAtCharacterBoundaries) {
  for (const std::string_view text : {"Caf\xC3\xA9"sv, "\xE2\x82\xAC\xF0\x9F\x8E\xA5x\xDF\xBF"sv, "\xF4\x8F\xBF\xBF\xC2\x80"sv}) {
    ASSERT_TRUE(isValidUtf8(text));
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      const bool boundary = cut == text.size() || (static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80;
      EXPECT_EQ(isValidUtf8(text.substr(0, cut)), boundary) << "cut at " << cut;
      EXPECT_EQ(isValidUtf8(text.substr(cut)), boundary) << "cut at " << cut;
      if (boundary) {
        EXPECT_EQ(repairUtf8(text.substr(0, cut)) + repairUtf8(text.substr(cut)), text) << "cut at " << cut;
      }
    }
  }
}

TEST(Utf8, EveryCodePointPassesInItsShortestFormOnly) {
  int failures = 0;
  for (std::uint32_t code = 0; code <= 0x1FFFFF && failures < 10; ++code) {
    const bool scalar = code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
    for (int length = shortestLength(code); length <= 4; ++length) {
      const std::string bytes = encode(code, length);
      const bool expected = scalar && length == shortestLength(code);
      if (isValidUtf8(bytes) != expected) {
        ADD_FAILURE() << "U+" << std::hex << code << " in " << length << " bytes";
        ++failures;
      }
      const std::string repaired = repairUtf8(bytes);
      if (repaired != (expected ? bytes : replacements(length))) {
        ADD_FAILURE() << "repair of U+" << std::hex << code << " in " << length << " bytes";
        ++failures;
      }
    }
  }
}

TEST(Utf8, RepairAlwaysGivesWellFormedTextAndKeepsWellFormedText) {
  // Every string of two bytes, and three bytes drawn from the bytes where the rules change.
  std::vector<std::string> samples;
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) samples.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                 0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  for (const auto a : edges) {
    for (const auto b : edges) {
      for (const auto c : edges) samples.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
    }
  }
  int failures = 0;
  for (const auto& s : samples) {
    const std::string repaired = repairUtf8(s);
    if (!isValidUtf8(repaired) || (repaired == s) != isValidUtf8(s)) {
      ADD_FAILURE() << "bytes of size " << s.size() << " starting " << std::hex
                    << static_cast<int>(static_cast<unsigned char>(s[0]));
      if (++failures == 10) break;
    }
  }
}

}  // namespace
}  // namespace zirido
