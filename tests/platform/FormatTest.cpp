/*
 * Checks that format fills printf-style placeholders, with %@ taking any printable value. It also
 * checks that a missing or mismatched argument leaves readable text instead of reading the wrong
 * memory. Each case pairs the expected string with format's result.
 */
#include "app/platform/Format.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace zirido {
namespace {

TEST(Format, PlaceholdersOfTheConsoleLines) {
  struct Case {
    std::string expected;
    std::string actual;
  };
  const std::string name = "Sony 12x2";
  // Width 02 is only a minimum: 7 becomes 07, while 123 and -7 are already at least two characters
  // wide and come out unchanged.
  const Case cases[] = {
      {"Cannot find plugin named 'Sony 12x2'", format("Cannot find plugin named '%@'", name)},
      {"Number of inputs = 12, number of outputs = 2",
       format("Number of inputs = %i, number of outputs = %i", 12, std::int32_t{2})},
      {"took 0.250000s", format("took %fs", 0.25)},
      {"count 18446744073709551615", format("count %lu", UINT64_MAX)},
      {"minute 07", format("minute %02li", 7L)},
      {"minute 123", format("minute %02li", 123L)},
      {"minute -7", format("minute %02li", -7L)},
      {"c string", format("c %s", "string")},
      {"null (null)", format("null %s", static_cast<const char*>(nullptr))},
      {"100% sure", format("100%% sure")},
      {"negative -3", format("negative %li", -3L)},
      {"bool 1", format("bool %i", true)},
      {"number as object 42", format("number as object %@", 42)},
  };
  // Each case is checked even after one fails, since EXPECT_EQ does not end the test.
  for (const auto& c : cases) EXPECT_EQ(c.expected, c.actual);
}

TEST(Format, MismatchedOrMissingArgumentsNeverReadWrongMemory) {
  // With no argument at all, the placeholder is copied into the text as written.
  EXPECT_EQ("missing %i", format("missing %i"));
  // A string given for %i is read by its leading digits, so "12abc" gives 12.
  EXPECT_EQ("text for int 12", format("text for int %i", "12abc"));
  EXPECT_EQ("int for text 5", format("int for text %@", 5));
  // A lone % at the end and an unknown conversion such as %q both stay in the text unchanged.
  EXPECT_EQ("trailing %", format("trailing %"));
  EXPECT_EQ("unknown %q", format("unknown %q", 1));
}

}  // namespace
}  // namespace zirido
