#include "app/server/ClientSwitches.hpp"

namespace zirido {

std::shared_ptr<MatrixZiridoerOutput> ClientSwitches::Switcher::output(int output) const {
  const auto list = outputs_();
  const auto o = static_cast<std::size_t>(output);
  return o < list.size() ? list[o] : nullptr;
}

SwitchResult ClientSwitches::Switcher::switchOne(int output, int input) const {
  if (cancelled_) return {false, "the server stopped"};
  const auto object = this->output(output);
  if (!object) return {false, "no such output"};
  return object->switchToInput(input);
}

ClientSwitches::ClientSwitches(std::function<OutputList()> outputs)
    : switcher_(std::make_shared<Switcher>(std::move(outputs))) {}

ClientSwitches::~ClientSwitches() {
  switcher_->cancelled_ = true;
  switcher_->queue_.sync([] {});
}

void ClientSwitches::queue(std::function<void(const Switcher&)> job) {
  switcher_->queue_.async([switcher = switcher_, job = std::move(job)] {
    if (!switcher->cancelled_) job(*switcher);
  });
}

}  // namespace zirido
