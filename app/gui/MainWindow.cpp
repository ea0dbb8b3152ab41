#include "app/gui/MainWindow.hpp"

#include <QApplication>
#include <QEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QMenuBar>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>

#include "app/core/QuickSwitch.hpp"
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
  takeButton_ = new QPushButton(QStringLiteral("Take"));
  takeButton_->setAccessibleName(QStringLiteral("Take"));
  takeButton_->setToolTip(QStringLiteral("Send the armed switch (Enter); Escape cancels it"));
  // Armed, the button is as loud as the marked cell.
  takeButton_->setStyleSheet(
      QStringLiteral("QPushButton:enabled { background: #c0392b; color: white; font-weight: bold; }"));
  takeButton_->hide();
  status->addWidget(takeButton_);
  layout->addLayout(status);

  auto* fields = new QGridLayout;
  fields->setHorizontalSpacing(8);
  fields->setVerticalSpacing(2);
  filter_ = new QLineEdit;
  filter_->setPlaceholderText(QStringLiteral("Filter outputs and inputs (Ctrl+F)"));
  filter_->setToolTip(QStringLiteral("Shows the outputs and inputs whose number or name matches"));
  filter_->setClearButtonEnabled(true);
  filter_->setAccessibleName(QStringLiteral("Filter"));
  quickSwitch_ = new QLineEdit;
  quickSwitch_->setPlaceholderText(QStringLiteral("Switch: output, input, Enter (Ctrl+J)"));
  quickSwitch_->setToolTip(QStringLiteral("An output, then an input, by number or name, e.g. \"12 5\" or "
                                          "\"Transmission > Camera 2\"; Enter switches"));
  quickSwitch_->setClearButtonEnabled(true);
  quickSwitch_->setAccessibleName(QStringLiteral("Quick switch"));
  quickSwitchHint_ = new QLabel;
  quickSwitchHint_->setAccessibleName(QStringLiteral("Quick switch hint"));
  QFont small = quickSwitchHint_->font();
  small.setPointSizeF(std::max(7.0, small.pointSizeF() * 0.85));
  quickSwitchHint_->setFont(small);
  quickSwitchHint_->hide();
  fields->addWidget(filter_, 0, 0);
  fields->addWidget(quickSwitch_, 0, 1);
  fields->addWidget(quickSwitchHint_, 1, 0, 1, 2);
  layout->addLayout(fields);
  connect(filter_, &QLineEdit::textChanged, this, &MainWindow::applyFilter);
  connect(quickSwitch_, &QLineEdit::textChanged, this, &MainWindow::updateQuickSwitchHint);
  connect(quickSwitch_, &QLineEdit::returnPressed, this, &MainWindow::sendQuickSwitch);
  table_->setRoutingModel(model_);
  // The filter holds across the router's reports and changes of size (after the views have
  // taken the reset, which shows every row and column again).
  connect(model_, &QAbstractItemModel::modelReset, this, &MainWindow::applyFilter);
  // The view gives the named columns their own widths again at every reset; the user's come
  // back after it (this connection follows the view's).
  connect(model_, &QAbstractItemModel::modelAboutToBeReset, this, [this] { resettingColumns_ = true; });
  connect(model_, &QAbstractItemModel::modelReset, this, &MainWindow::tableWasReset);
  connect(table_->horizontalHeader(), &QHeaderView::sectionResized, this, [this](int section, int, int size) {
    if (!resettingColumns_ && section >= 0 && section < static_cast<int>(columnWidths_.size()))
      columnWidths_[static_cast<std::size_t>(section)] = size;
  });
  connect(model_, &QAbstractItemModel::dataChanged, this, [this] {
    if (!filter_->text().isEmpty()) applyFilter();
  });
  connect(model_, &RoutingTableModel::refreshed, this, [this] {
    showTakeState();
    updateQuickSwitchHint();
    if (presetsPanel_ && presetsPanel_->isVisible()) fillPresetsList();
  });
  // The padlock column is a button: a click locks or unlocks the row's output. A lock that
  // the router reports is not the operator's: it stays, and the status line says where it is.
  connect(table_, &RoutingTableView::padlockClicked, this, [this](int r) {
    const auto snapshot = model_->shownSnapshot();
    const auto row = static_cast<std::size_t>(r);
    if (!snapshot || row >= snapshot->locked.size()) return;
    if (row < snapshot->lockedByRouter.size() && snapshot->lockedByRouter[row]) {
      showNotice(QString::fromStdString(routerLockedText(static_cast<std::int32_t>(row))));
      return;
    }
    const bool locked = !snapshot->locked[row];
    loop_.post([&c = controller_, row, locked] { c.setOutputLocked(static_cast<std::int32_t>(row), locked); });
  });
  // Digits typed in the table start a quick switch, as on a router panel's keypad.
  connect(table_, &RoutingTableView::quickSwitchTyped, this, [this](const QString& text) {
    quickSwitch_->setFocus(Qt::ShortcutFocusReason);
    quickSwitch_->setText(text);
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
  quickSwitchAction_ = edit->addAction(QStringLiteral("&Quick Switch"));
  // Not Ctrl+K: in a text field on X11 that deletes to the end of the line.
  quickSwitchAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_J));
  connect(quickSwitchAction_, &QAction::triggered, this, [this] {
    quickSwitch_->setFocus(Qt::ShortcutFocusReason);
    quickSwitch_->selectAll();
  });
  edit->addSeparator();
  takeMode_ = edit->addAction(QStringLiteral("Ta&ke Mode"));
  takeMode_->setCheckable(true);
  takeMode_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_T));
  connect(takeMode_, &QAction::triggered, this, [this](bool on) {
    loop_.post([&c = controller_, on] { c.setTakeMode(on); });
  });
  take_ = edit->addAction(QStringLiteral("&Take"));
  disarm_ = edit->addAction(QStringLiteral("&Cancel Armed Switch"));
  // Enter and Escape belong to the table: the fields above it keep their own.
  take_->setShortcuts({QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)});
  disarm_->setShortcut(QKeySequence(Qt::Key_Escape));
  for (QAction* action : {take_, disarm_}) {
    action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    action->setEnabled(false);
    table_->addAction(action);
  }
  connect(take_, &QAction::triggered, this, [this] { loop_.post([&c = controller_] { c.take(); }); });
  connect(takeButton_, &QPushButton::clicked, take_, &QAction::trigger);
  connect(disarm_, &QAction::triggered, this, [this] { loop_.post([&c = controller_] { c.disarm(); }); });

  QMenu* presets = menuBar()->addMenu(QStringLiteral("Pre&sets"));
  savePreset_ = presets->addAction(QStringLiteral("&Save Current Routing…"));
  recallPresets_ = presets->addMenu(QStringLiteral("&Recall"));
  deletePresets_ = presets->addMenu(QStringLiteral("&Delete"));
  connect(savePreset_, &QAction::triggered, this, &MainWindow::askAndSavePreset);
  connect(presets, &QMenu::aboutToShow, this, [this] {
    fillPresetMenu(recallPresets_, &MainWindowController::recallPreset);
    fillPresetMenu(deletePresets_, &MainWindowController::deletePreset);
  });
  buildPresetsPanel();
  presets->addSeparator();
  QAction* showPanel = presetsPanel_->toggleViewAction();
  showPanel->setText(QStringLiteral("Show &Panel"));
  showPanel->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_P));
  presets->addAction(showPanel);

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

void MainWindow::applyLayout(const MainWindowLayout& layout) {
  if (!layout.panels.isEmpty()) restoreState(layout.panels);
  columnWidths_ = layout.columnWidths;
  restoreColumnWidths();
  if (layout.geometry && layout.geometry->isValid()) {
    fitPending_ = false;
    // The frame as far as the platform knows it before the window is shown.
    winId();
    setGeometry(placedOnScreens(*layout.geometry, windowHandle() ? windowHandle()->frameMargins() : QMargins()));
    if (layout.maximized) setWindowState(windowState() | Qt::WindowMaximized);
    return;
  }
  fitPending_ = true;
  // Until the router's size is known: the usual size, within the same bounds, centred.
  if (QScreen* where = screen()) {
    const QRect free = where->availableGeometry();
    const QSize size = QSize(760, 520).boundedTo(QSize(free.width() * 8 / 10, free.height() * 8 / 10));
    setGeometry(QRect(free.topLeft() + QPoint((free.width() - size.width()) / 2, (free.height() - size.height()) / 2),
                      size));
  }
}

std::optional<MainWindowLayout> MainWindow::currentLayout() const {
  if (!wasShown_) return std::nullopt;
  MainWindowLayout layout;
  layout.maximized = isMaximized();
  layout.geometry = layout.maximized ? normalGeometry() : geometry();
  layout.panels = saveState();
  layout.columnWidths = columnWidths_;
  return layout;
}

void MainWindow::fitToRouter() {
  if (model_->rowCount() == 0 || model_->columnCount() <= kNamedColumnCount) return;
  fitPending_ = false;
  QScreen* where = screen();
  if (!where) return;
  const QRect free = where->availableGeometry();
  // The sizes around the table as they stand now.
  if (layout()) layout()->activate();
  if (centralWidget()->layout()) centralWidget()->layout()->activate();
  const QHeaderView* across = table_->horizontalHeader();
  const QHeaderView* down = table_->verticalHeader();
  const int frame = 2 * table_->frameWidth();
  const QSize whole(across->length() + (down->isHidden() ? 0 : down->width()) + frame,
                    across->sizeHint().height() + down->length() + frame);
  const QSize decoration = frameGeometry().size() - geometry().size();
  const QSize limit = QSize(free.width() * 8 / 10, free.height() * 8 / 10) - decoration;
  QSize wanted = whole + (size() - table_->size());
  // A table cut short in one direction scrolls, and its scroll bar takes room from the other.
  const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, table_);
  const bool tooWide = wanted.width() > limit.width();
  if (wanted.height() > limit.height()) wanted.rwidth() += bar;
  if (tooWide) wanted.rheight() += bar;
  wanted = wanted.expandedTo(minimumSizeHint()).boundedTo(limit);
  resize(wanted);
  const QSize outer = wanted + decoration;
  move(free.left() + (free.width() - outer.width()) / 2, free.top() + (free.height() - outer.height()) / 2);
}

QRect MainWindow::placedOnScreens(const QRect& rect, const QMargins& frame) {
  const QRect outer = rect.marginsAdded(frame);
  // The strip along the top that the window is dragged by.
  const QRect grip(outer.left(), outer.top(), outer.width(), std::min(outer.height(), 40));
  QScreen* best = nullptr;
  qint64 bestArea = 0;
  bool reachable = false;
  for (QScreen* screen : QGuiApplication::screens()) {
    const QRect free = screen->availableGeometry();
    const QRect onGrip = grip.intersected(free);
    if (onGrip.width() >= std::min(outer.width(), 100) && onGrip.height() >= std::min(grip.height(), 20))
      reachable = true;
    const QRect overlap = outer.intersected(free);
    const qint64 area = static_cast<qint64>(overlap.width()) * overlap.height();
    if (area > bestArea) {
      bestArea = area;
      best = screen;
    }
  }
  // On no screen at all: the nearest one.
  if (!best) {
    qint64 nearest = 0;
    for (QScreen* screen : QGuiApplication::screens()) {
      const QRect free = screen->availableGeometry();
      const qint64 dx = std::max({0, free.left() - outer.right(), outer.left() - free.right()});
      const qint64 dy = std::max({0, free.top() - outer.bottom(), outer.top() - free.bottom()});
      if (!best || dx * dx + dy * dy < nearest) {
        nearest = dx * dx + dy * dy;
        best = screen;
      }
    }
  }
  if (!best) return rect;
  const QRect free = best->availableGeometry();
  QRect placed(outer.topLeft(), outer.size().boundedTo(free.size()));
  if (reachable && placed.size() == outer.size()) return rect;
  placed.moveLeft(std::clamp(placed.left(), free.left(), free.right() - placed.width() + 1));
  placed.moveTop(std::clamp(placed.top(), free.top(), free.bottom() - placed.height() + 1));
  return placed.marginsRemoved(frame);
}

void MainWindow::restoreColumnWidths() {
  resettingColumns_ = true;
  if (model_->columnCount() > kNamedColumnCount) {
    for (std::size_t c = 0; c < columnWidths_.size(); ++c) {
      if (columnWidths_[c] > 0) table_->setColumnWidth(static_cast<int>(c), std::clamp(columnWidths_[c], 16, 4000));
    }
  }
  resettingColumns_ = false;
}

void MainWindow::tableWasReset() {
  restoreColumnWidths();
  if (fitPending_ && isVisible()) fitToRouter();
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  wasShown_ = true;
  if (fitPending_) fitToRouter();
}

void MainWindow::buildPresetsPanel() {
  presetsPanel_ = new QDockWidget(QStringLiteral("Presets"), this);
  presetsPanel_->setObjectName(QStringLiteral("presetsPanel"));
  presetsPanel_->setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable);
  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(6, 4, 6, 6);
  presetsList_ = new QListWidget;
  presetsList_->setAccessibleName(QStringLiteral("Presets"));
  column->addWidget(presetsList_, 1);
  auto* buttons = new QHBoxLayout;
  savePresetButton_ = new QPushButton(QStringLiteral("Save…"));
  recallPresetButton_ = new QPushButton(QStringLiteral("Recall"));
  deletePresetButton_ = new QPushButton(QStringLiteral("Delete"));
  for (QPushButton* b : {savePresetButton_, recallPresetButton_, deletePresetButton_}) buttons->addWidget(b);
  column->addLayout(buttons);
  presetsPanel_->setWidget(body);
  addDockWidget(Qt::RightDockWidgetArea, presetsPanel_);
  // Off to start with: the marks need the width more often than the presets do.
  presetsPanel_->hide();

  const auto chosenChanged = [this] {
    const bool chosen = presetsList_->currentItem() != nullptr;
    recallPresetButton_->setEnabled(chosen);
    deletePresetButton_->setEnabled(chosen);
  };
  connect(presetsList_, &QListWidget::currentItemChanged, this, chosenChanged);
  chosenChanged();
  connect(savePresetButton_, &QPushButton::clicked, this, &MainWindow::askAndSavePreset);
  connect(recallPresetButton_, &QPushButton::clicked, this,
          [this] { onChosenPreset(&MainWindowController::recallPreset); });
  connect(presetsList_, &QListWidget::itemActivated, this,
          [this] { onChosenPreset(&MainWindowController::recallPreset); });
  connect(deletePresetButton_, &QPushButton::clicked, this,
          [this] { onChosenPreset(&MainWindowController::deletePreset); });
  connect(presetsPanel_, &QDockWidget::visibilityChanged, this, [this](bool visible) {
    if (visible) fillPresetsList();
  });
}

void MainWindow::fillPresetsList() {
  const QString chosen = presetsList_->currentItem() ? presetsList_->currentItem()->text() : QString();
  QStringList names;
  for (const auto& name : controller_.presetNames()) names.push_back(QString::fromStdString(name));
  QStringList shown;
  for (int i = 0; i < presetsList_->count(); ++i) shown.push_back(presetsList_->item(i)->text());
  if (names == shown) return;
  presetsList_->clear();
  presetsList_->addItems(names);
  const auto again = presetsList_->findItems(chosen, Qt::MatchExactly);
  if (!again.isEmpty()) presetsList_->setCurrentItem(again.front());
}

void MainWindow::onChosenPreset(void (MainWindowController::*action)(const std::string&)) {
  const QListWidgetItem* item = presetsList_->currentItem();
  if (!item) return;
  loop_.post([&c = controller_, action, name = item->text().toStdString()] { (c.*action)(name); });
}

void MainWindow::askAndSavePreset() {
  bool ok = false;
  const QString name = QInputDialog::getText(this, QStringLiteral("Save Preset"),
                                             QStringLiteral("Save the routing of every output as:"), QLineEdit::Normal,
                                             QString(), &ok);
  if (!ok || name.trimmed().isEmpty()) return;
  loop_.post([&c = controller_, name = name.trimmed().toStdString()] { c.savePreset(name); });
}

void MainWindow::updateQuickSwitchHint() {
  const QString text = quickSwitch_->text();
  const auto snapshot = model_->shownSnapshot();
  if (text.trimmed().isEmpty() || !snapshot) {
    quickSwitchHint_->hide();
    return;
  }
  const auto parse = parseQuickSwitch(text.toStdString(), snapshot->outputLabels, snapshot->popUpEntries);
  QString hint;
  if (parse.target) {
    const auto o = static_cast<std::size_t>(parse.target->output);
    const auto i = static_cast<std::size_t>(parse.target->input);
    hint = QStringLiteral("Enter: output %1 (%2) to input %3 (%4)")
               .arg(o + 1)
               .arg(QString::fromStdString(snapshot->outputLabels[o]))
               .arg(i + 1)
               .arg(QString::fromStdString(snapshot->popUpEntries[i]));
    if (o < snapshot->lockedByRouter.size() && snapshot->lockedByRouter[o]) {
      hint += QStringLiteral(" (locked at the router)");
    } else if (o < snapshot->locked.size() && snapshot->locked[o]) {
      hint += QStringLiteral(" (locked)");
    }
  } else {
    hint = QString::fromStdString(parse.problem);
  }
  quickSwitchHint_->setText(hint);
  quickSwitchHint_->show();
}

void MainWindow::sendQuickSwitch() {
  const QString text = quickSwitch_->text().trimmed();
  if (text.isEmpty()) return;
  const auto snapshot = model_->shownSnapshot();
  // Only text that names one switch is sent and cleared; otherwise the hint says why.
  if (!snapshot || !parseQuickSwitch(text.toStdString(), snapshot->outputLabels, snapshot->popUpEntries).target) {
    updateQuickSwitchHint();
    return;
  }
  loop_.post([&c = controller_, text = text.toStdString()] { c.quickSwitch(text); });
  quickSwitch_->clear();
}

void MainWindow::showTakeState() {
  const auto snapshot = model_->shownSnapshot();
  if (!snapshot) return;
  takeMode_->setChecked(snapshot->takeMode);
  takeButton_->setVisible(snapshot->takeMode);
  const bool armed = snapshot->armedOutput >= 0;
  take_->setEnabled(armed);
  disarm_->setEnabled(armed);
  takeButton_->setEnabled(armed);
  if (!armed) {
    takeButton_->setText(QStringLiteral("Take"));
    return;
  }
  const auto o = static_cast<std::size_t>(snapshot->armedOutput);
  const auto i = static_cast<std::size_t>(snapshot->armedInput);
  takeButton_->setText(QStringLiteral("Take %1 \u2190 %2").arg(o + 1).arg(i + 1));
  if (o < snapshot->outputLabels.size() && i < snapshot->popUpEntries.size()) {
    takeButton_->setToolTip(QStringLiteral("Switch %1 to %2 (Enter); Escape cancels")
                                .arg(QString::fromStdString(snapshot->outputLabels[o]),
                                     QString::fromStdString(snapshot->popUpEntries[i])));
  }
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
    table_->setOutputRowHidden(r, static_cast<std::size_t>(r) < rows.size() && !rows[static_cast<std::size_t>(r)]);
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
