#pragma once
// The answer to one switch, waited for by the thread that asked for it (never the main loop)
// while the main loop hears the router. The first of the router's confirmation, its refusal or
// the end of the link settles it; whatever comes later finds it settled and changes nothing.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "app/core/MatrixZiridoer.hpp"

namespace zirido {

class SwitchAnswer {
 public:
  enum class State { waiting, made, refused, lost };

  // Settles `answer` unless it is settled already; nobody waits for a null one.
  static void settle(const std::shared_ptr<SwitchAnswer>& answer, State state);

  // Waits at most `bound`: the switch's outcome, or nothing when no answer came within it
  // (the caller says so in its own words).
  std::optional<SwitchOutcome> wait(std::chrono::milliseconds bound = kSwitchAnswerWait);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::waiting;
};

}  // namespace zirido
