#include "app/gui/MainWindow.hpp"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QStatusBar>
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
  filter_ = new QLineEdit;
  filter_->setPlaceholderText(QStringLiteral("Filter outputs and inputs by number or name (Ctrl+F)"));
  filter_->setClearButtonEnabled(true);
  filter_->setAccessibleName(QStringLiteral("Filter"));
  layout->addWidget(filter_);
  connect(filter_, &QLineEdit::textChanged, this, &MainWindow::applyFilter);
  // The filter holds across the router's reports and changes of size.
  connect(model_, &QAbstractItemModel::modelReset, this, &MainWindow::applyFilter);
  connect(model_, &QAbstractItemModel::dataChanged, this, [this] {
    if (!filter_->text().isEmpty()) applyFilter();
  });
  table_->setRoutingModel(model_);
  // The padlock column is a button: a click locks or unlocks the row's output.
  connect(table_, &QTableView::clicked, this, [this](const QModelIndex& index) {
    if (index.column() != 2) return;
    const auto snapshot = model_->shownSnapshot();
    const auto row = static_cast<std::size_t>(index.row());
    if (!snapshot || row >= snapshot->locked.size()) return;
    const bool locked = !snapshot->locked[row];
    loop_.post([&c = controller_, row, locked] { c.setOutputLocked(static_cast<std::int32_t>(row), locked); });
  });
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

  QMenu* edit = menuBar()->addMenu(QStringLiteral("&Edit"));
  undo_ = edit->addAction(QStringLiteral("&Undo Last Switch"));
  undo_->setShortcuts(QKeySequence::Undo);
  connect(undo_, &QAction::triggered, this, [this] { loop_.post([&c = controller_] { c.undoLastSwitch(); }); });
  filterAction_ = edit->addAction(QStringLiteral("&Filter"));
  filterAction_->setShortcuts(QKeySequence::Find);
  connect(filterAction_, &QAction::triggered, this, [this] {
    filter_->setFocus(Qt::ShortcutFocusReason);
    filter_->selectAll();
  });

  QMenu* presets = menuBar()->addMenu(QStringLiteral("Pre&sets"));
  savePreset_ = presets->addAction(QStringLiteral("&Save Current Routing…"));
  recallPresets_ = presets->addMenu(QStringLiteral("&Recall"));
  deletePresets_ = presets->addMenu(QStringLiteral("&Delete"));
  connect(savePreset_, &QAction::triggered, this, [this] {
    bool ok = false;
    const QString name = QInputDialog::getText(this, QStringLiteral("Save Preset"),
                                               QStringLiteral("Save the routing of every output as:"),
                                               QLineEdit::Normal, QString(), &ok);
    if (!ok || name.trimmed().isEmpty()) return;
    loop_.post([&c = controller_, name = name.trimmed().toStdString()] { c.savePreset(name); });
  });
  connect(presets, &QMenu::aboutToShow, this, [this] {
    fillPresetMenu(recallPresets_, &MainWindowController::recallPreset);
    fillPresetMenu(deletePresets_, &MainWindowController::deletePreset);
  });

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

void MainWindow::fillPresetMenu(QMenu* menu, void (MainWindowController::*action)(const std::string&)) {
  menu->clear();
  const auto names = controller_.presetNames();
  menu->setEnabled(!names.empty());
  for (const auto& name : names) {
    // Operator text: no "&" turns into a shortcut.
    QAction* item = menu->addAction(QString::fromStdString(name).replace(QLatin1Char('&'), QStringLiteral("&&")));
    connect(item, &QAction::triggered, this, [this, action, name] {
      loop_.post([&c = controller_, action, name] { (c.*action)(name); });
    });
  }
}

void MainWindow::applyFilter() {
  const QString needle = filter_->text().trimmed();
  const auto snapshot = model_->shownSnapshot();
  if (!snapshot) return;
  const auto matches = [&](std::size_t index, const std::string& name) {
    return QString::number(index + 1) == needle || QString::fromStdString(name).contains(needle, Qt::CaseInsensitive);
  };
  std::vector<bool> rows(snapshot->outputLabels.size(), true);
  std::vector<bool> inputs(snapshot->popUpEntries.size(), true);
  if (!needle.isEmpty()) {
    bool anyRow = false, anyInput = false;
    for (std::size_t r = 0; r < rows.size(); ++r) anyRow |= rows[r] = matches(r, snapshot->outputLabels[r]);
    for (std::size_t i = 0; i < inputs.size(); ++i) anyInput |= inputs[i] = matches(i, snapshot->popUpEntries[i]);
    // A filter that names only inputs keeps every output, and the other way round.
    if (!anyRow) rows.assign(rows.size(), true);
    if (!anyInput) inputs.assign(inputs.size(), true);
  }
  for (int r = 0; r < model_->rowCount(); ++r)
    table_->setRowHidden(r, static_cast<std::size_t>(r) < rows.size() && !rows[static_cast<std::size_t>(r)]);
  for (int c = kNamedColumnCount; c < model_->columnCount(); ++c) {
    const auto i = static_cast<std::size_t>(c - kNamedColumnCount);
    table_->setColumnHidden(c, i < inputs.size() && !inputs[i]);
  }
}

void MainWindow::showNotice(const QString& text) { statusBar()->showMessage(text, 6000); }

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

void QtMainWindowView::showNotice(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (!window_) return;
  QPointer<MainWindow> window = window_;
  QMetaObject::invokeMethod(
      window.data(), [window, text = QString::fromStdString(text)] { if (window) window->showNotice(text); },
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
