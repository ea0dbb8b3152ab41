#include <gtest/gtest.h>

#include "app/core/QuickSwitch.hpp"

namespace zirido {
namespace {

TEST(QuickSwitch, ReadsAnOutputThenAnInputByNumberOrName) {
  const std::vector<std::string> outputs{"Transmission", "Record", "Studio monitor", "Record 2", "Output 5"};
  const std::vector<std::string> inputs{"Camera 1", "Camera 2", "Graphics", "Studio clock", "Camera 12", "Monitor 2"};
  struct Case {
    const char* text;
    int output;  // 0-based; -1: no switch
    int input;
    const char* problem;  // the start of the problem when there is no switch
  };
  const Case cases[] = {
      {"3 2", 2, 1, ""},
      {"  3   2  ", 2, 1, ""},
      {"transmission graphics", 0, 2, ""},
      {"Transmission > Camera 2", 0, 1, ""},
      {"tx > cam", -1, -1, "No output is named \"tx\""},
      {"trans, clock", 0, 3, ""},
      {"studio m = 5", 2, 4, ""},
      {"1 to camera 12", 0, 4, ""},
      {"record camera 2", 1, 1, ""},       // "record" is exactly one label, though two contain it
      {"record 2 camera 2", 3, 1, ""},      // only one split names both ends
      {"record 2 3", 3, 2, ""},
      {"studio monitor 2", -1, -1, "Several switches fit"},  // "Monitor 2" is an input too
      {"studio > monitor 2", 2, 5, ""},
      {"1 cam", -1, -1, "\"cam\" names 3 inputs"},
      {"6 1", -1, -1, "There is no output 6: the router has 5"},
      {"1 0", -1, -1, "There is no input 0: the router has 6"},
      {"2", -1, -1, "Now type the input"},
      {"99999999999 1", -1, -1, "No output is named \"99999999999\""},
      {"", -1, -1, ""},
      {">", -1, -1, "Type output"},
      {"1 >", -1, -1, "Type input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parse = parseQuickSwitch(c.text, outputs, inputs);
    if (c.output < 0) {
      EXPECT_FALSE(parse.target.has_value());
      EXPECT_TRUE(parse.problem.starts_with(c.problem)) << parse.problem;
    } else {
      ASSERT_TRUE(parse.target.has_value()) << parse.problem;
      EXPECT_EQ((QuickSwitchTarget{c.output, c.input}), *parse.target);
    }
  }
}

}  // namespace
}  // namespace zirido
