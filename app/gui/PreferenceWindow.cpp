#include "app/gui/PreferenceWindow.hpp"

#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include "app/gui/Images.hpp"

namespace zirido::gui {

PreferenceTableModel::PreferenceTableModel(PreferenceTable table, RunLoop& loop, QObject* parent)
    : QAbstractTableModel(parent), table_(table), loop_(loop) {}

std::string PreferenceTableModel::secondColumn() const {
  return table_ == PreferenceTable::Access ? kEnabledColumn : kLabelColumn;
}

int PreferenceTableModel::rowsIn(const PreferenceTables& tables) const {
  switch (table_) {
    case PreferenceTable::Access:
      return static_cast<int>(tables.accesses.size());
    case PreferenceTable::InputLabels:
      return static_cast<int>(tables.inputLabels.size());
    case PreferenceTable::OutputLabels:
      return static_cast<int>(tables.outputLabels.size());
  }
  return 0;
}

int PreferenceTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rowsIn(*shown_); }

int PreferenceTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 2; }

QVariant PreferenceTableModel::data(const QModelIndex& index, int role) const {
  if (!controller_ || !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const std::string column = index.column() == 0 ? kIndexColumn : secondColumn();
  if (role == Qt::TextAlignmentRole) {
    return index.column() == 0 ? QVariant(Qt::AlignRight | Qt::AlignVCenter) : QVariant();
  }
  const auto value = controller_->objectValue(table_, column, static_cast<std::int32_t>(index.row()));
  if (!value) return {};
  if (const auto* enabled = std::get_if<bool>(&*value)) {
    if (role == Qt::CheckStateRole) return *enabled ? Qt::Checked : Qt::Unchecked;
    return {};
  }
  if (role == Qt::DisplayRole || role == Qt::EditRole) return QString::fromStdString(std::get<std::string>(*value));
  return {};
}

QVariant PreferenceTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  if (section == 0) return table_ == PreferenceTable::InputLabels ? QStringLiteral("Input") : QStringLiteral("Output");
  if (section == 1) return table_ == PreferenceTable::Access ? QStringLiteral("Unlocked") : QStringLiteral("Label");
  return {};
}

Qt::ItemFlags PreferenceTableModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  if (index.column() == 1) flags |= table_ == PreferenceTable::Access ? Qt::ItemIsUserCheckable : Qt::ItemIsEditable;
  return flags;
}

bool PreferenceTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!controller_ || index.column() != 1 ||
      !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
    return false;
  }
  PreferenceValue v;
  if (table_ == PreferenceTable::Access) {
    if (role != Qt::CheckStateRole) return false;
    v = value.value<Qt::CheckState>() == Qt::Checked || value.toInt() == Qt::Checked;
  } else {
    if (role != Qt::EditRole) return false;
    v = value.toString().toStdString();
  }
  loop_.post([controller = controller_, table = table_, v, column = secondColumn(), row = index.row()] {
    controller->setObjectValue(table, v, column, static_cast<std::int32_t>(row));
  });
  return true;
}

void PreferenceTableModel::scheduleRefresh() {
  if (refreshPending_.exchange(true)) return;
  QMetaObject::invokeMethod(this, [this] { refresh(); }, Qt::QueuedConnection);
}

void PreferenceTableModel::refresh() {
  refreshPending_ = false;
  if (!controller_) return;
  auto next = controller_->tables();
  if (next == shown_) return;
  const int rows = rowsIn(*next);
  if (rows != rowCount()) {
    beginResetModel();
    shown_ = std::move(next);
    endResetModel();
    return;
  }
  shown_ = std::move(next);
  if (rows > 0) emit dataChanged(index(0, 1), index(rows - 1, 1));
}

PreferenceWindow::PreferenceWindow(RunLoop& loop, QWidget* parent)
    : QWidget(parent, Qt::Window), loop_(loop), tabs_(new QTabWidget), methodGroup_(new QButtonGroup(this)) {
  setWindowTitle(QStringLiteral("Preferences"));
  setWindowIcon(applicationIcon());
  for (auto table : {PreferenceTable::Access, PreferenceTable::InputLabels, PreferenceTable::OutputLabels}) {
    models_[table] = new PreferenceTableModel(table, loop, this);
    tables_[table] = makeTable(table);
  }
  tabs_->addTab(buildRouterPage(), QStringLiteral("Router"));
  tabs_->addTab(buildAccessPage(), QStringLiteral("Access"));
  tabs_->addTab(buildLabelsPage(), QStringLiteral("Labels"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 10, 10, 10);
  layout->addWidget(tabs_);
  resize(620, 480);
}

PreferenceWindow::~PreferenceWindow() {
  // QWidget's destructor hides the window, and a field losing focus then says it finished
  // editing: by then this object is only a QWidget, so its handlers must be gone.
  for (auto* child : findChildren<QObject*>()) child->disconnect(this);
}

void PreferenceWindow::setController(PreferenceWindowController* controller) {
  controller_ = controller;
  for (auto& [table, model] : models_) model->setController(controller);
}

QTableView* PreferenceWindow::makeTable(PreferenceTable table) {
  auto* view = new QTableView;
  view->setModel(models_[table]);
  view->verticalHeader()->hide();
  view->setAlternatingRowColors(true);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->setSelectionMode(QAbstractItemView::SingleSelection);
  view->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                        QAbstractItemView::SelectedClicked);
  view->horizontalHeader()->setStretchLastSection(true);
  view->horizontalHeader()->resizeSection(0, 64);
  view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 8);
  return view;
}

QWidget* PreferenceWindow::buildRouterPage() {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);

  auto* connection = new QGroupBox(QStringLiteral("Connection"));
  auto* grid = new QGridLayout(connection);
  grid->setColumnStretch(2, 1);
  const auto addMethod = [&](MethodButton button, const QString& title, int row) {
    auto* radio = new QRadioButton(title);
    methodButtons_[button] = radio;
    methodGroup_->addButton(radio, static_cast<int>(button));
    grid->addWidget(radio, row, 0, 1, 3);
  };
  // `cell` is what goes into the grid when the control shares its row with another widget.
  const auto addControl = [&](PreferenceControl control, const QString& label, QWidget* widget, int row,
                              QWidget* cell = nullptr) {
    auto* caption = new QLabel(label);
    caption->setBuddy(widget);
    grid->addWidget(caption, row, 1, Qt::AlignRight);
    grid->addWidget(cell ? cell : widget, row, 2);
    controls_[control] = widget;
  };
  methodGroup_->setExclusive(true);
  grid->setColumnMinimumWidth(0, 18);

  addMethod(MethodButton::Serial, QStringLiteral("Serial router"), 0);
  popUps_[PreferencePopUp::SerialPort] = new QComboBox;
  popUps_[PreferencePopUp::MatrixType] = new QComboBox;
  fields_[PreferenceField::SerialAddress] = new QLineEdit;
  addControl(PreferenceControl::SerialPortList, QStringLiteral("Serial port:"), popUps_[PreferencePopUp::SerialPort], 1);
  addControl(PreferenceControl::MatrixTypeList, QStringLiteral("Router type:"), popUps_[PreferencePopUp::MatrixType], 2);
  addControl(PreferenceControl::SerialAddressField, QStringLiteral("Address:"), fields_[PreferenceField::SerialAddress], 3);

  addMethod(MethodButton::TcpIp, QStringLiteral("Shared router on the network (TCP/IP)"), 4);
  popUps_[PreferencePopUp::TcpServer] = new QComboBox;
  addControl(PreferenceControl::TcpServerList, QStringLiteral("Server:"), popUps_[PreferencePopUp::TcpServer], 5);

  addMethod(MethodButton::Kumo, QStringLiteral("AJA KUMO"), 6);
  popUps_[PreferencePopUp::Kumo] = new QComboBox;
  addControl(PreferenceControl::KumoList, QStringLiteral("Device:"), popUps_[PreferencePopUp::Kumo], 7);

  addMethod(MethodButton::VideohubStaticIP, QStringLiteral("Blackmagic Videohub at an address"), 8);
  auto* staticRow = new QWidget;
  auto* staticLayout = new QHBoxLayout(staticRow);
  staticLayout->setContentsMargins(0, 0, 0, 0);
  fields_[PreferenceField::StaticIPAddress] = new QLineEdit;
  fields_[PreferenceField::StaticIPAddress]->setPlaceholderText(QStringLiteral("192.168.1.50 or host:port"));
  connect_ = new QPushButton(QStringLiteral("Connect"));
  staticLayout->addWidget(fields_[PreferenceField::StaticIPAddress], 1);
  staticLayout->addWidget(connect_);
  addControl(PreferenceControl::StaticIPAddressField, QStringLiteral("Address:"), fields_[PreferenceField::StaticIPAddress], 9,
             staticRow);
  controls_[PreferenceControl::StaticIPConnectButton] = connect_;

  // Method 2 has no button: choosing a Videohub from the list chooses the method too.
  grid->addWidget(new QLabel(QStringLiteral("Blackmagic Videohub found on the network")), 10, 0, 1, 3);
  popUps_[PreferencePopUp::Videohub] = new QComboBox;
  popUps_[PreferencePopUp::Videohub]->setPlaceholderText(QStringLiteral("None found"));
  auto* videohubCaption = new QLabel(QStringLiteral("Videohub:"));
  videohubCaption->setBuddy(popUps_[PreferencePopUp::Videohub]);
  grid->addWidget(videohubCaption, 11, 1, Qt::AlignRight);
  grid->addWidget(popUps_[PreferencePopUp::Videohub], 11, 2);
  layout->addWidget(connection);

  // Whatever the method: routers that report their own changes ignore it.
  auto* refresh = new QGroupBox(QStringLiteral("Refresh"));
  auto* refreshForm = new QFormLayout(refresh);
  fields_[PreferenceField::RefreshInterval] = new QLineEdit;
  fields_[PreferenceField::RefreshInterval]->setMaximumWidth(90);
  fields_[PreferenceField::RefreshInterval]->setPlaceholderText(QStringLiteral("default"));
  fields_[PreferenceField::RefreshInterval]->setToolTip(
      QStringLiteral("How often an idle router is asked for its routing, in seconds; 0: never. Empty: the "
                     "router type's own (AJA KUMO 2 s, serial routers 5 s). Videohubs report by themselves."));
  refreshForm->addRow(QStringLiteral("Refresh interval (seconds):"), fields_[PreferenceField::RefreshInterval]);
  layout->addWidget(refresh);

  auto* web = new QGroupBox(QStringLiteral("Web server"));
  auto* form = new QFormLayout(web);
  auto* nameRow = new QWidget;
  auto* nameLayout = new QHBoxLayout(nameRow);
  nameLayout->setContentsMargins(0, 0, 0, 0);
  fields_[PreferenceField::ServiceName] = new QLineEdit;
  resetName_ = new QPushButton(QStringLiteral("Reset Name"));
  nameLayout->addWidget(fields_[PreferenceField::ServiceName], 1);
  nameLayout->addWidget(resetName_);
  form->addRow(QStringLiteral("Service name:"), nameRow);
  fields_[PreferenceField::Port] = new QLineEdit;
  fields_[PreferenceField::Port]->setMaximumWidth(90);
  form->addRow(QStringLiteral("Port:"), fields_[PreferenceField::Port]);
  layout->addWidget(web);
  layout->addStretch(1);

  // The user's actions go to the controller on the core's main loop.
  connect(methodGroup_, &QButtonGroup::idClicked, this, [this](int id) {
    post([button = static_cast<MethodButton>(id)](PreferenceWindowController& c) { c.methodButtonPushed(button); });
  });
  const auto onChoice = [this](PreferencePopUp list, void (PreferenceWindowController::*action)(int)) {
    connect(popUps_[list], &QComboBox::activated, this,
            [this, action](int index) { post([action, index](PreferenceWindowController& c) { (c.*action)(index); }); });
  };
  onChoice(PreferencePopUp::SerialPort, &PreferenceWindowController::serialPortPopUpButtonChanged);
  onChoice(PreferencePopUp::MatrixType, &PreferenceWindowController::matrixTypeChanged);
  onChoice(PreferencePopUp::Kumo, &PreferenceWindowController::kumoPopUpButtonChanged);
  // The server list changes while the window is open: the title goes along with the place.
  connect(popUps_[PreferencePopUp::TcpServer], &QComboBox::activated, this, [this](int index) {
    post([index, title = popUps_[PreferencePopUp::TcpServer]->itemText(index).toStdString()](
             PreferenceWindowController& c) { c.tcpIpPopUpButtonChanged(index, title); });
  });
  // The list follows the network while open: the title is what was chosen.
  connect(popUps_[PreferencePopUp::Videohub], &QComboBox::activated, this, [this](int index) {
    post([title = popUps_[PreferencePopUp::Videohub]->itemText(index).toStdString()](PreferenceWindowController& c) {
      c.videohubPopUpButtonChanged(title);
    });
  });
  for (auto& [which, edit] : fields_) {
    connect(edit, &QLineEdit::editingFinished, this, [this, which = which, edit = edit] {
      post([which, text = edit->text().toStdString()](PreferenceWindowController& c) { c.fieldEdited(which, text); });
    });
  }
  connect(connect_, &QPushButton::clicked, this,
          [this] { post([](PreferenceWindowController& c) { c.videohubStaticIPConnectButtonPushed(); }); });
  connect(resetName_, &QPushButton::clicked, this,
          [this] { post([](PreferenceWindowController& c) { c.resetNameButtonAction(); }); });
  return page;
}

QWidget* PreferenceWindow::buildAccessPage() {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  auto* note = new QLabel(QStringLiteral("Outputs that are not unlocked cannot be switched from the main window."));
  note->setWordWrap(true);
  layout->addWidget(note);
  layout->addWidget(tables_[PreferenceTable::Access], 1);
  return page;
}

QWidget* PreferenceWindow::buildLabelsPage() {
  auto* page = new QWidget;
  auto* layout = new QHBoxLayout(page);
  layout->addWidget(tables_[PreferenceTable::InputLabels], 1);
  layout->addWidget(tables_[PreferenceTable::OutputLabels], 1);
  return page;
}

void PreferenceWindow::onGuiThread(std::function<void()> fn) {
  QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

void PreferenceWindow::post(std::function<void(PreferenceWindowController&)> action) {
  if (!controller_) return;
  loop_.post([controller = controller_, action = std::move(action)] { action(*controller); });
}

void PreferenceWindow::setPopUpItems(PreferencePopUp list, const std::vector<PopUpItem>& items) {
  onGuiThread([this, list, items] {
    QComboBox* combo = popUps_[list];
    combo->clear();
    for (const auto& item : items) {
      if (item.separator) {
        combo->insertSeparator(combo->count());
        continue;
      }
      combo->addItem(QString::fromStdString(item.title));
      if (!item.enabled) {
        if (auto* model = qobject_cast<QStandardItemModel*>(combo->model())) {
          model->item(combo->count() - 1)->setEnabled(false);
        }
      }
    }
    combo->setCurrentIndex(-1);
  });
}

void PreferenceWindow::selectPopUpItem(PreferencePopUp list, int index) {
  onGuiThread([this, list, index] { popUps_[list]->setCurrentIndex(index); });
}

void PreferenceWindow::setMethodButton(MethodButton on) {
  onGuiThread([this, on] {
    // An exclusive group cannot turn every button off; method 2 has none on.
    methodGroup_->setExclusive(false);
    for (auto& [button, radio] : methodButtons_) radio->setChecked(button == on);
    methodGroup_->setExclusive(true);
  });
}

void PreferenceWindow::setControlEnabled(PreferenceControl control, bool enabled) {
  onGuiThread([this, control, enabled] {
    QWidget* widget = controls_[control];
    widget->setEnabled(enabled);
    // And the caption beside it.
    for (auto* label : findChildren<QLabel*>()) {
      if (label->buddy() == widget) label->setEnabled(enabled);
    }
  });
}

void PreferenceWindow::setFieldText(PreferenceField field, const std::string& text) {
  onGuiThread([this, field, text = QString::fromStdString(text)] {
    QLineEdit* edit = fields_[field];
    if (edit->text() != text) edit->setText(text);
  });
}

void PreferenceWindow::reloadTables() {
  for (auto& [table, model] : models_) model->scheduleRefresh();
}

void PreferenceWindow::showWindow() {
  onGuiThread([this] {
    show();
    raise();
    activateWindow();
  });
}

}  // namespace zirido::gui
