#pragma once
// Modal alerts in Qt message boxes. The router core asks from its main loop and waits for the
// answer, as the alert blocks that loop; the box itself runs on the Qt thread.

#include <QPointer>
#include <QWidget>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "app/core/MainWindowView.hpp"

namespace zirido::gui {

class QtAlertPresenter : public AlertPresenter {
 public:
  // Create on the Qt thread.
  QtAlertPresenter();
  ~QtAlertPresenter() override;

  // The window the alerts are modal to.
  void setParentWindow(QWidget* window) { parent_ = window; }

  // Shows the alert and waits for the answer, from any thread. After shutdown() it answers
  // at once with the last button, the one that declines.
  int runModal(const Alert& alert) override;

  // Answers the alerts still waiting with their last button and shows no more: the Qt loop
  // is ending and will not show them.
  void shutdown();

  // Alerts waiting for an answer.
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }

  // Shows the alert now on the Qt thread and returns the index of the button chosen.
  static int exec(const Alert& alert, QWidget* parent);

 private:
  struct Pending {
    std::optional<int> answer;
    int decline = 0;
  };
  void answer(const std::shared_ptr<Pending>& pending, int index);

  std::unique_ptr<QObject> receiver_;  // lives on the Qt thread
  QPointer<QWidget> parent_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::list<std::shared_ptr<Pending>> pending_;
  bool closed_ = false;
};

}  // namespace zirido::gui
