#include "app/drivers/common/SwitchAnswer.hpp"

namespace zirido {

void SwitchAnswer::settle(const std::shared_ptr<SwitchAnswer>& answer, State state) {
  if (!answer) return;
  {
    std::lock_guard lock(answer->mutex_);
    if (answer->state_ != State::waiting) return;
    answer->state_ = state;
  }
  answer->changed_.notify_all();
}

std::optional<SwitchOutcome> SwitchAnswer::wait(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, bound, [this] { return state_ != State::waiting; });
  switch (state_) {
    case State::made:
      return SwitchOutcome{true, {}};
    case State::refused:
      return SwitchOutcome{false, kRouterRefusedSwitchError};
    case State::lost:
      return SwitchOutcome{false, kRouterLinkClosedError};
    case State::waiting:
      break;
  }
  return std::nullopt;
}

}  // namespace zirido
