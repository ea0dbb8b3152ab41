#include "app/gui/QtAlertPresenter.hpp"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>

namespace zirido::gui {
namespace {

int declineIndex(const Alert& alert) { return alert.buttons.empty() ? 0 : static_cast<int>(alert.buttons.size()) - 1; }

}  // namespace

QtAlertPresenter::QtAlertPresenter() : receiver_(std::make_unique<QObject>()) {}

QtAlertPresenter::~QtAlertPresenter() { shutdown(); }

int QtAlertPresenter::exec(const Alert& alert, QWidget* parent) {
  QMessageBox box(parent);
  box.setIcon(alert.critical ? QMessageBox::Critical : QMessageBox::Warning);
  box.setWindowTitle(QString::fromStdString(alert.title));
  box.setText(QString::fromStdString(alert.title));
  box.setInformativeText(QString::fromStdString(alert.text));
  box.setTextFormat(Qt::PlainText);
  std::vector<QPushButton*> buttons;
  const std::vector<std::string> titles = alert.buttons.empty() ? std::vector<std::string>{"OK"} : alert.buttons;
  for (std::size_t i = 0; i < titles.size(); ++i) {
    // The first button is the default; the last one is what Escape chooses.
    const auto role = i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
    buttons.push_back(box.addButton(QString::fromStdString(titles[i]), role));
  }
  box.setDefaultButton(buttons.front());
  box.setEscapeButton(buttons.back());
  box.exec();
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    if (box.clickedButton() == buttons[i]) return static_cast<int>(i);
  }
  return static_cast<int>(buttons.size()) - 1;
}

int QtAlertPresenter::runModal(const Alert& alert) {
  if (QThread::currentThread() == receiver_->thread()) return exec(alert, parent_);
  auto pending = std::make_shared<Pending>();
  pending->decline = declineIndex(alert);
  std::unique_lock lock(mutex_);
  if (closed_) return declineIndex(alert);
  pending_.push_back(pending);
  lock.unlock();
  QMetaObject::invokeMethod(
      receiver_.get(),
      [this, pending, alert] {
        // Answered already when the program is ending: the box is not shown any more.
        {
          std::lock_guard lock(mutex_);
          if (pending->answer) return;
        }
        answer(pending, exec(alert, parent_));
      },
      Qt::QueuedConnection);
  lock.lock();
  answered_.wait(lock, [&] { return pending->answer.has_value(); });
  pending_.remove(pending);
  return *pending->answer;
}

void QtAlertPresenter::answer(const std::shared_ptr<Pending>& pending, int index) {
  std::lock_guard lock(mutex_);
  if (!pending->answer) pending->answer = index;
  answered_.notify_all();
}

void QtAlertPresenter::shutdown() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  // The answer of an alert that was never shown: its last button (declines, or the only "OK").
  for (auto& pending : pending_) {
    if (!pending->answer) pending->answer = pending->decline;
  }
  answered_.notify_all();
}

}  // namespace zirido::gui
