#include "app/drivers/common/LinkLiveness.hpp"

#include <algorithm>

namespace zirido {

void LinkLiveness::scheduleCheck(RunLoop& loop, std::function<void()> check) {
  const auto step = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(20), std::min(quiet_, answer_) / 4);
  timer_ = loop.postAfter(step, std::move(check));
}

}  // namespace zirido
