#include "app/gui/MainWindow.hpp"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QMenuBar>
#include <QStyle>
#include <QVBoxLayout>
#include <QWindow>

#include "app/gui/Images.hpp"

namespace zirido::gui {

MainWindow::MainWindow(MainWindowController& controller, RunLoop& loop, QWidget* parent)
    : QMainWindow(parent),
      controller_(controller),
      loop_(loop),
      model_(new RoutingTableModel(controller, loop, this)),
      table_(new RoutingTableView),
      statusImage_(new QLabel),
      statusText_(new QLabel) {
  setWindowTitle(QStringLiteral("Tessaray Zirido"));
  setWindowIcon(applicationIcon());

  auto* central = new QWidget;
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(10, 8, 10, 10);
  layout->setSpacing(8);
  auto* status = new QHBoxLayout;
  status->setSpacing(6);
  status->addWidget(statusImage_);
  status->addWidget(statusText_);
  status->addStretch(1);
  layout->addLayout(status);
  table_->setRoutingModel(model_);
  layout->addWidget(table_, 1);
  setCentralWidget(central);
  statusText_->setAccessibleName(QStringLiteral("Router status"));
  showStatus(QStringLiteral("Disconnected"), kStatusUnavailableImage);

  QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
  preferences_ = file->addAction(QStringLiteral("&Preferences…"));
  preferences_->setMenuRole(QAction::PreferencesRole);
  // Desktops have no common key for settings; Ctrl+, is what most programs use.
  preferences_->setShortcuts(QKeySequence::keyBindings(QKeySequence::Preferences) +
                             QList<QKeySequence>{QKeySequence(Qt::CTRL | Qt::Key_Comma)});
  refresh_ = file->addAction(QStringLiteral("&Refresh"));
  refresh_->setShortcuts(QKeySequence::Refresh);
  file->addSeparator();
  quit_ = file->addAction(QStringLiteral("&Quit"));
  quit_->setShortcuts(QKeySequence::Quit);
  quit_->setMenuRole(QAction::QuitRole);

  connect(preferences_, &QAction::triggered, this, [this] {
    if (showPreferences_) showPreferences_();
  });
  connect(refresh_, &QAction::triggered, this, [this] { loop_.post([&c = controller_] { c.refreshAction(); }); });
  connect(quit_, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);

  QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
  searchKnowledgeBase_ = help->addAction(QStringLiteral("Search the &Knowledge Base"));
  contactSupport_ = help->addAction(QStringLiteral("&Contact Support…"));
  connect(searchKnowledgeBase_, &QAction::triggered, this, [this] {
    if (searchKnowledgeBaseHandler_) searchKnowledgeBaseHandler_();
  });
  connect(contactSupport_, &QAction::triggered, this, [this] {
    if (contactSupportHandler_) contactSupportHandler_();
  });
  setHelpHandlers({}, {});

  resize(760, 520);
}

void MainWindow::setHelpHandlers(std::function<void()> searchKnowledgeBase, std::function<void()> contactSupport) {
  searchKnowledgeBaseHandler_ = std::move(searchKnowledgeBase);
  contactSupportHandler_ = std::move(contactSupport);
  searchKnowledgeBase_->setEnabled(static_cast<bool>(searchKnowledgeBaseHandler_));
  contactSupport_->setEnabled(static_cast<bool>(contactSupportHandler_));
}

void MainWindow::showStatus(const QString& text, const std::string& imageName) {
  statusText_->setText(text);
  statusImageName_ = imageName;
  paintStatusImage();
}

void MainWindow::paintStatusImage() {
  const int side = style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this);
  const qreal ratio = windowHandle() ? windowHandle()->devicePixelRatio() : devicePixelRatioF();
  statusImage_->setPixmap(imageNamed(statusImageName_).pixmap(QSize(side, side), ratio));
  statusImage_->setAccessibleName(QString::fromStdString(statusImageName_));
}

void MainWindow::changeEvent(QEvent* event) {
  // A move to a screen of another pixel ratio: draw the status image again, sharp.
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
  if (event->type() == QEvent::DevicePixelRatioChange) paintStatusImage();
#endif
  if (event->type() == QEvent::StyleChange) paintStatusImage();
  QMainWindow::changeEvent(event);
}

void QtMainWindowView::attach(MainWindow* window) {
  std::optional<std::pair<std::string, std::string>> status;
  {
    std::lock_guard lock(mutex_);
    window_ = window;
    status = std::move(status_);
  }
  if (status) setStatus(status->first, status->second);
  refresh();
}

void QtMainWindowView::setStatus(const std::string& text, const std::string& imageName) {
  std::lock_guard lock(mutex_);
  if (!window_) {
    status_.emplace(text, imageName);
    return;
  }
  QPointer<MainWindow> window = window_;
  QMetaObject::invokeMethod(
      window.data(),
      [window, text = QString::fromStdString(text), imageName] {
        if (window) window->showStatus(text, imageName);
      },
      Qt::QueuedConnection);
}

void QtMainWindowView::refresh() {
  std::lock_guard lock(mutex_);
  if (window_) window_->model()->scheduleRefresh();
}

// The snapshot carries the columns and the pop-up entries; every change ends in one refresh.
void QtMainWindowView::setColumns(const std::vector<TableColumn>&) { refresh(); }
void QtMainWindowView::setPopUpEntries(const std::vector<std::string>&) { refresh(); }
void QtMainWindowView::reloadTable() { refresh(); }

}  // namespace zirido::gui
