// The line protocol served on the web server's port, without a socket: each command answered
// against a scripted router.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/server/LineProtocolServer.hpp"
#include "tests/support/ScriptedRouter.hpp"

namespace zirido {
namespace {

// The serving side's answers against a router with 4 inputs and 3 outputs, command by command,
// with the driver's switches recorded: nothing outside the router is ever switched.
TEST(LineProtocolAnswers, CommandsAreAnsweredAndOnlyValidSwitchesReachTheDriver) {
  testing::ScriptedRouter router(4, 3);
  router.driver()->route(2, 1);
  struct Case {
    std::string command;
    bool mayChange;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"MATRIXSIZE", true, "4x3"},
      {"GET 2", true, "3 1"},
      {"GET 3", true, "INCORRECT ARGUMENT"},
      {"GET -1", true, "INCORRECT ARGUMENT"},
      {"GET 99999999999999999999", true, "INCORRECT ARGUMENT"},
      {"GET 1 2", true, "INCORRECT ARGUMENT"},
      {"SET 1 3", true, "OK"},
      {"SET 1 4", true, "INCORRECT ARGUMENT"},
      {"SET 3 0", true, "INCORRECT ARGUMENT"},
      {"SET 01x 2", true, "INCORRECT ARGUMENT"},
      {"SET  1 2", true, "INCORRECT ARGUMENT"},
      {"SET 0 2", false, "FAILED"},  // the server wants a token that this protocol cannot carry
      {"set 0 2", true, "INCORRECT ARGUMENT"},
      {"\xFF\xFE", true, "INCORRECT ARGUMENT"},
  };
  for (const Case& c : cases) EXPECT_EQ(answerLineCommand(router, c.command, c.mayChange), c.reply) << c.command;
  EXPECT_EQ(router.driver()->switches(), (std::vector<std::pair<int, int>>{{1, 3}}));
  EXPECT_EQ(answerLineCommand(router, "GET 1", true), "2 3");

  // A switch the driver does not take is no success.
  router.driver()->setSwitchResult(false);
  EXPECT_EQ(answerLineCommand(router, "SET 0 1", true), "FAILED");
}

}  // namespace
}  // namespace zirido
