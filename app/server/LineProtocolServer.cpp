#include "app/server/LineProtocolServer.hpp"

#include "app/platform/ConsoleLog.hpp"

namespace zirido {

std::string answerLineCommand(const RouterQueries& router, std::string_view line, bool mayChange) {
  namespace lp = line_protocol;
  const lp::Command command = lp::parseCommand(line);
  switch (command.kind) {
    case lp::Command::Kind::MatrixSize:
      return lp::sizeReply(router.numberOfInputs(), router.numberOfOutputs());
    case lp::Command::Kind::Get: {
      const auto object = router.outputAtIndex(command.output);
      if (!object) return std::string(lp::kIncorrectArgument);
      return lp::routingReply(command.output, object->inputAsInt());
    }
    case lp::Command::Kind::Set: {
      const auto object = router.outputAtIndex(command.output);
      if (!object || command.input >= router.numberOfInputs()) return std::string(lp::kIncorrectArgument);
      if (!mayChange) {
        ConsoleLog::log("Refused a line-protocol request to switch output %i: switching needs the API token",
                        command.output);
        return std::string(lp::kFailed);
      }
      ConsoleLog::log("Received line-protocol request to switch output %i to input %i", command.output,
                      command.input);
      return std::string(object->switchToInput(command.input) ? lp::kOk : lp::kFailed);
    }
    case lp::Command::Kind::Invalid:
      break;
  }
  return std::string(lp::kIncorrectArgument);
}

}  // namespace zirido
