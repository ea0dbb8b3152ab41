#include "app/gui/PreferenceWindow.hpp"

#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QStandardItemModel>
#include <QRegularExpression>
#include <QVBoxLayout>
#include <sys/random.h>

#include <array>
#include <cerrno>

#include "app/core/CoreSettings.hpp"
#include "app/core/MatrixZiridoer.hpp"
#include "app/gui/Images.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "plugin-kit/SerialPort.hpp"

namespace zirido::gui {
namespace {

constexpr int kVideohubServerDefaultPort = 9990;
constexpr int kSwp08ServerDefaultPort = 2008;

std::optional<int> portNumber(const QString& text) {
  bool ok = false;
  const int port = text.trimmed().toInt(&ok);
  if (!ok || port < 1 || port > 65535) return std::nullopt;
  return port;
}

// Origins as typed: separated by commas or spaces, without a trailing slash.
nlohmann::json originList(const QString& text) {
  nlohmann::json list = nlohmann::json::array();
  for (QString origin : text.split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts)) {
    while (origin.endsWith(QLatin1Char('/'))) origin.chop(1);
    if (!origin.isEmpty()) list.push_back(origin.toStdString());
  }
  return list;
}

// What the StoredSetting controls show.
struct StoredValues {
  bool reconnect = true;
  bool takeMode = false;
  QString bindAddress, origins, token;
  bool videohubOn = false;
  QString videohubAddress;
  std::optional<int> videohubPort;
  bool videohubAllowsChanges = false;
  QString swp08Address, swp08Matrix, swp08Level, swp08Inputs, swp08Outputs, swp08BaudRate;
  int swp08NameLength = 12;
  QString swp08Parity = QStringLiteral("none");
  bool swp08ServerOn = false;
  QString swp08ServerAddress;
  std::optional<int> swp08ServerPort;
  bool swp08ServerAllowsChanges = false;
};

// A whole number in the text, within low..high; nothing otherwise.
std::optional<long> numberIn(const QString& text, long low, long high) {
  bool ok = false;
  const long n = text.trimmed().toLong(&ok);
  if (!ok || n < low || n > high) return std::nullopt;
  return n;
}

}  // namespace

QString generateApiToken() {
  std::array<unsigned char, 32> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    got += static_cast<std::size_t>(n);
  }
  const QByteArray raw(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
  return QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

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
  tabs_->addTab(buildRemoteControlPage(), QStringLiteral("Remote Control"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 10, 10, 10);
  layout->addWidget(tabs_);
  resize(640, 600);

  // The controller's fields, on whichever page they are.
  for (auto& [which, edit] : fields_) {
    connect(edit, &QLineEdit::editingFinished, this, [this, which = which, edit = edit] {
      post([which, text = edit->text().toStdString()](PreferenceWindowController& c) { c.fieldEdited(which, text); });
    });
  }
  for (auto& [which, widget] : stored_) {
    if (auto* box = qobject_cast<QCheckBox*>(widget)) {
      connect(box, &QCheckBox::clicked, this, [this, which = which] { storedSettingChanged(which); });
    } else if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
      connect(edit, &QLineEdit::editingFinished, this, [this, which = which, edit = edit] {
        // Only what the user changed: leaving a field untouched writes nothing.
        if (!edit->isModified()) return;
        edit->setModified(false);
        storedSettingChanged(which);
      });
    } else if (auto* list = qobject_cast<QComboBox*>(widget)) {
      connect(list, &QComboBox::activated, this, [this, which = which] { storedSettingChanged(which); });
    }
  }
}

QLineEdit* PreferenceWindow::storedField(StoredSetting setting) const {
  return qobject_cast<QLineEdit*>(stored_.at(setting));
}

QCheckBox* PreferenceWindow::storedBox(StoredSetting setting) const {
  return qobject_cast<QCheckBox*>(stored_.at(setting));
}

QComboBox* PreferenceWindow::storedList(StoredSetting setting) const {
  return qobject_cast<QComboBox*>(stored_.at(setting));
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

  addMethod(MethodButton::Swp08, QStringLiteral("SW-P-08 router (Probel, Snell, Grass Valley)"), 12);
  QWidget* swp08 = buildSwp08RouterBox();
  grid->addWidget(swp08, 13, 1, 1, 2);
  controls_[PreferenceControl::Swp08RouterSettings] = swp08;
  layout->addWidget(connection);

  // Whatever the method. Routers that report their own changes ignore the refresh interval.
  auto* link = new QGroupBox(QStringLiteral("Router connection"));
  auto* linkForm = new QFormLayout(link);
  auto* reconnect = new QCheckBox(QStringLiteral("Reconnect automatically when the router is lost"));
  reconnect->setToolTip(QStringLiteral("Opens a lost connection again, trying less often the longer it stays lost"));
  stored_[StoredSetting::ReconnectAutomatically] = reconnect;
  linkForm->addRow(reconnect);
  fields_[PreferenceField::RefreshInterval] = new QLineEdit;
  fields_[PreferenceField::RefreshInterval]->setMaximumWidth(90);
  fields_[PreferenceField::RefreshInterval]->setPlaceholderText(QStringLiteral("default"));
  fields_[PreferenceField::RefreshInterval]->setToolTip(
      QStringLiteral("How often an idle router is asked for its routing, in seconds; 0: never. Empty: the "
                     "router type's own (AJA KUMO 2 s, serial routers 5 s). Videohubs report by themselves."));
  linkForm->addRow(QStringLiteral("Refresh interval (seconds):"), fields_[PreferenceField::RefreshInterval]);
  auto* takeMode = new QCheckBox(QStringLiteral("Take mode: a switch waits, armed, until Take sends it"));
  takeMode->setToolTip(QStringLiteral("For the main window and the web page alike; also in the Edit menu (Ctrl+T)"));
  stored_[StoredSetting::TakeMode] = takeMode;
  linkForm->addRow(takeMode);
  layout->addWidget(link);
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
  connect(connect_, &QPushButton::clicked, this,
          [this] { post([](PreferenceWindowController& c) { c.videohubStaticIPConnectButtonPushed(); }); });
  return page;
}

QWidget* PreferenceWindow::buildRemoteControlPage() {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);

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
  auto* bind = new QLineEdit;
  bind->setPlaceholderText(QStringLiteral("every interface"));
  bind->setToolTip(QStringLiteral("The address the web server listens on, e.g. 127.0.0.1 for this computer only"));
  stored_[StoredSetting::HTTPBindAddress] = bind;
  form->addRow(QStringLiteral("Listen on address:"), bind);
  auto* origins = new QLineEdit;
  origins->setPlaceholderText(QStringLiteral("any, e.g. https://panel.example.com"));
  origins->setToolTip(QStringLiteral("The web sites whose pages may use the server from a browser, separated by "
                                     "commas; empty: any"));
  stored_[StoredSetting::HTTPAllowedOrigins] = origins;
  form->addRow(QStringLiteral("Allowed origins:"), origins);
  auto* tokenRow = new QWidget;
  auto* tokenLayout = new QHBoxLayout(tokenRow);
  tokenLayout->setContentsMargins(0, 0, 0, 0);
  auto* token = new QLineEdit;
  token->setEchoMode(QLineEdit::Password);
  token->setPlaceholderText(QStringLiteral("none: switching needs no token"));
  token->setToolTip(QStringLiteral("Requests that switch or change labels must carry it as "
                                   "\"Authorization: Bearer <token>\""));
  stored_[StoredSetting::HTTPAPIToken] = token;
  showToken_ = new QPushButton(QStringLiteral("Show"));
  showToken_->setCheckable(true);
  generateToken_ = new QPushButton(QStringLiteral("Generate"));
  generateToken_->setToolTip(QStringLiteral("Replaces the token with a new random one"));
  tokenLayout->addWidget(token, 1);
  tokenLayout->addWidget(showToken_);
  tokenLayout->addWidget(generateToken_);
  form->addRow(QStringLiteral("API token:"), tokenRow);
  auto* webNote = new QLabel(QStringLiteral("A new port or listening address is used from the next start of "
                                            "Tessaray Zirido; origins and the token apply at once."));
  webNote->setWordWrap(true);
  form->addRow(webNote);
  layout->addWidget(web);

  layout->addWidget(buildServerBox(
      QStringLiteral("Videohub server"), QStringLiteral("Serve the router to Videohub control panels and software"),
      QStringLiteral("Videohub clients may switch while an API token is set"), kVideohubServerDefaultPort,
      StoredSetting::VideohubServerOn, StoredSetting::VideohubServerAddress, StoredSetting::VideohubServerPort,
      StoredSetting::VideohubServerAllowsChanges));
  layout->addWidget(buildServerBox(
      QStringLiteral("SW-P-08 server"), QStringLiteral("Serve the router to SW-P-08 control systems and panels"),
      QStringLiteral("SW-P-08 clients may switch while an API token is set"), kSwp08ServerDefaultPort,
      StoredSetting::Swp08ServerOn, StoredSetting::Swp08ServerAddress, StoredSetting::Swp08ServerPort,
      StoredSetting::Swp08ServerAllowsChanges));
  layout->addStretch(1);

  connect(showToken_, &QPushButton::toggled, this, [this, token](bool shown) {
    token->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    showToken_->setText(shown ? QStringLiteral("Hide") : QStringLiteral("Show"));
  });
  connect(generateToken_, &QPushButton::clicked, this, [this, token] {
    const QString fresh = generateApiToken();
    if (fresh.isEmpty()) return;
    token->setText(fresh);
    token->setModified(false);
    storedSettingChanged(StoredSetting::HTTPAPIToken);
  });
  connect(resetName_, &QPushButton::clicked, this,
          [this] { post([](PreferenceWindowController& c) { c.resetNameButtonAction(); }); });
  return page;
}

QWidget* PreferenceWindow::buildServerBox(const QString& title, const QString& serves, const QString& allowsChanges,
                                          int defaultPort, StoredSetting on, StoredSetting address, StoredSetting port,
                                          StoredSetting changes) {
  auto* box = new QGroupBox(title);
  auto* form = new QFormLayout(box);
  auto* onBox = new QCheckBox(serves);
  stored_[on] = onBox;
  form->addRow(onBox);
  auto* addressField = new QLineEdit;
  addressField->setPlaceholderText(QStringLiteral("127.0.0.1"));
  addressField->setToolTip(QStringLiteral("127.0.0.1: this computer only; 0.0.0.0: every interface"));
  stored_[address] = addressField;
  form->addRow(QStringLiteral("Listen on address:"), addressField);
  auto* portField = new QLineEdit;
  portField->setMaximumWidth(90);
  portField->setPlaceholderText(QString::number(defaultPort));
  stored_[port] = portField;
  form->addRow(QStringLiteral("Port:"), portField);
  auto* changesBox = new QCheckBox(allowsChanges);
  changesBox->setToolTip(QStringLiteral("The protocol carries no token: with one set, its clients only watch unless "
                                        "this is ticked"));
  stored_[changes] = changesBox;
  form->addRow(changesBox);
  form->addRow(new QLabel(QStringLiteral("Changes here apply at once.")));
  // The server's own settings only matter while it is on.
  const std::initializer_list<QWidget*> own{addressField, portField, changesBox};
  connect(onBox, &QCheckBox::toggled, this, [own = std::vector<QWidget*>(own)](bool enabled) {
    for (QWidget* w : own) w->setEnabled(enabled);
  });
  for (QWidget* w : own) w->setEnabled(false);
  return box;
}

QWidget* PreferenceWindow::buildSwp08RouterBox() {
  auto* box = new QWidget;
  auto* form = new QFormLayout(box);
  form->setContentsMargins(0, 0, 0, 0);
  auto* address = new QLineEdit;
  address->setPlaceholderText(QStringLiteral("router:2008, /dev/ttyUSB0 or a serial port's name"));
  address->setToolTip(QStringLiteral("A router on the network (port 2008 unless given), or one on a serial port: "
                                     "its device path, a link to it, or its name in the serial port list"));
  stored_[StoredSetting::Swp08RouterAddress] = address;
  form->addRow(QStringLiteral("Router address:"), address);
  const auto number = [&](StoredSetting setting, const QString& label, const QString& placeholder,
                          const QString& tip) {
    auto* field = new QLineEdit;
    field->setMaximumWidth(90);
    field->setPlaceholderText(placeholder);
    field->setToolTip(tip);
    stored_[setting] = field;
    form->addRow(label, field);
  };
  number(StoredSetting::Swp08Matrix, QStringLiteral("Matrix:"), QStringLiteral("0"),
         QStringLiteral("As the router numbers it on the wire, from 0 to 255"));
  number(StoredSetting::Swp08Level, QStringLiteral("Level:"), QStringLiteral("0"),
         QStringLiteral("As the router numbers it on the wire, from 0 to 255"));
  number(StoredSetting::Swp08Inputs, QStringLiteral("Sources:"), QStringLiteral("16"),
         QStringLiteral("The router's size (the protocol does not report it), 1 to 1024"));
  number(StoredSetting::Swp08Outputs, QStringLiteral("Destinations:"), QStringLiteral("16"),
         QStringLiteral("The router's size (the protocol does not report it), 1 to 1024"));
  auto* names = new QComboBox;
  names->addItem(QStringLiteral("Not asked for"), 0);
  for (const int length : {4, 8, 12, 16}) names->addItem(QStringLiteral("%1 characters").arg(length), length);
  names->setToolTip(QStringLiteral("The length of the source and destination names asked of the router"));
  stored_[StoredSetting::Swp08NameLength] = names;
  form->addRow(QStringLiteral("Names:"), names);
  number(StoredSetting::Swp08BaudRate, QStringLiteral("Serial speed (baud):"), QStringLiteral("38400"),
         QStringLiteral("On a serial port: usually 38400 on RS-422, 9600 on RS-232; always 8 data bits, 1 stop bit"));
  auto* parity = new QComboBox;
  parity->addItem(QStringLiteral("None"), QStringLiteral("none"));
  parity->addItem(QStringLiteral("Even"), QStringLiteral("even"));
  parity->addItem(QStringLiteral("Odd"), QStringLiteral("odd"));
  parity->setToolTip(QStringLiteral("On a serial port: none unless the router's controller is set for parity"));
  stored_[StoredSetting::Swp08Parity] = parity;
  form->addRow(QStringLiteral("Serial parity:"), parity);
  return box;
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
  showStoredSettings();
  onGuiThread([this] {
    show();
    raise();
    activateWindow();
  });
}

void PreferenceWindow::setSettings(SettingsStore* settings, std::function<void(bool)> setTakeMode) {
  // Whatever the old settings still queued finds the window no longer following them.
  *following_ = false;
  following_ = std::make_shared<std::atomic<bool>>(settings != nullptr);
  settingsToken_.reset();
  settings_ = settings;
  setTakeMode_ = std::move(setTakeMode);
  if (!settings_) return;
  // A change from anywhere (the main window's Take Mode, another control) shows here too.
  settingsToken_ = NotificationCenter::defaultCenter().addObserver(
      SettingsStore::kDidChangeNotification, settings_, [this, following = following_](const Notification&) {
        if (!*following) return;
        loop_.post([this, following] {
          if (*following) showStoredSettings();
        });
      });
}

void PreferenceWindow::showStoredSettings() {
  if (showPending_.exchange(true)) return;
  onGuiThread([this] {
    showPending_ = false;
    displayStoredSettings();
  });
}

void PreferenceWindow::displayStoredSettings() {
  // Read as the controls are set, so that no older reading undoes a newer change; and not
  // while the user's own changes are on their way to the settings.
  if (!settings_ || writesUnderWay_ > 0) return;
  StoredValues v;
  v.reconnect = settings_->boolean(keys::kReconnectAutomatically);
  v.takeMode = settings_->boolean(keys::kTakeMode);
  v.bindAddress = QString::fromStdString(settings_->string(keys::kHTTPBindAddress).value_or(""));
  if (const auto list = settings_->stringList(keys::kHTTPAllowedOrigins)) {
    QStringList origins;
    for (const auto& origin : *list) origins.push_back(QString::fromStdString(origin));
    v.origins = origins.join(QStringLiteral(", "));
  } else {
    v.origins = QString::fromStdString(settings_->string(keys::kHTTPAllowedOrigins).value_or(""));
  }
  v.token = QString::fromStdString(settings_->string(keys::kHTTPAPIToken).value_or(""));
  const long port = settings_->integer(keys::kVideohubServerPort);
  v.videohubOn = port > 0 && port <= 65535;
  if (v.videohubOn) v.videohubPort = static_cast<int>(port);
  v.videohubAddress = QString::fromStdString(settings_->string(keys::kVideohubServerAddress).value_or(""));
  v.videohubAllowsChanges = settings_->boolean(keys::kVideohubServerAllowsChanges);
  const auto text = [&](const char* key) { return QString::fromStdString(settings_->string(key).value_or("")); };
  // A number as stored; empty when unset (the field's placeholder shows the default).
  const auto numberText = [&](const char* key) {
    return settings_->value(key) ? QString::number(settings_->integer(key)) : QString();
  };
  v.swp08Address = text(keys::kSwp08Address);
  v.swp08Matrix = numberText(keys::kSwp08Matrix);
  v.swp08Level = numberText(keys::kSwp08Level);
  v.swp08Inputs = numberText(keys::kSwp08Inputs);
  v.swp08Outputs = numberText(keys::kSwp08Outputs);
  v.swp08BaudRate = numberText(keys::kSwp08BaudRate);
  if (settings_->value(keys::kSwp08NameLength)) v.swp08NameLength = static_cast<int>(settings_->integer(keys::kSwp08NameLength));
  if (const auto parity = settings_->string(keys::kSwp08Parity)) v.swp08Parity = QString::fromStdString(*parity).toLower();
  const long swp08Port = settings_->integer(keys::kSwp08ServerPort);
  v.swp08ServerOn = swp08Port > 0 && swp08Port <= 65535;
  if (v.swp08ServerOn) v.swp08ServerPort = static_cast<int>(swp08Port);
  v.swp08ServerAddress = text(keys::kSwp08ServerAddress);
  v.swp08ServerAllowsChanges = settings_->boolean(keys::kSwp08ServerAllowsChanges);

  const auto tick = [&](StoredSetting setting, bool on) { storedBox(setting)->setChecked(on); };
  // A field the user is typing into keeps the text until they finish.
  const auto show = [&](StoredSetting setting, const QString& text) {
    QLineEdit* edit = storedField(setting);
    if (edit->isModified() || edit->text() == text) return;
    edit->setText(text);
    edit->setModified(false);
  };
  tick(StoredSetting::ReconnectAutomatically, v.reconnect);
  tick(StoredSetting::TakeMode, v.takeMode);
  show(StoredSetting::HTTPBindAddress, v.bindAddress);
  show(StoredSetting::HTTPAllowedOrigins, v.origins);
  show(StoredSetting::HTTPAPIToken, v.token);
  tick(StoredSetting::VideohubServerOn, v.videohubOn);
  show(StoredSetting::VideohubServerAddress, v.videohubAddress);
  // Off, the field keeps the port to turn it on with.
  if (v.videohubPort) show(StoredSetting::VideohubServerPort, QString::number(*v.videohubPort));
  tick(StoredSetting::VideohubServerAllowsChanges, v.videohubAllowsChanges);
  show(StoredSetting::Swp08RouterAddress, v.swp08Address);
  show(StoredSetting::Swp08Matrix, v.swp08Matrix);
  show(StoredSetting::Swp08Level, v.swp08Level);
  show(StoredSetting::Swp08Inputs, v.swp08Inputs);
  show(StoredSetting::Swp08Outputs, v.swp08Outputs);
  show(StoredSetting::Swp08BaudRate, v.swp08BaudRate);
  // A value the list does not have shows no entry.
  storedList(StoredSetting::Swp08NameLength)->setCurrentIndex(storedList(StoredSetting::Swp08NameLength)->findData(v.swp08NameLength));
  storedList(StoredSetting::Swp08Parity)->setCurrentIndex(storedList(StoredSetting::Swp08Parity)->findData(v.swp08Parity));
  tick(StoredSetting::Swp08ServerOn, v.swp08ServerOn);
  show(StoredSetting::Swp08ServerAddress, v.swp08ServerAddress);
  if (v.swp08ServerPort) show(StoredSetting::Swp08ServerPort, QString::number(*v.swp08ServerPort));
  tick(StoredSetting::Swp08ServerAllowsChanges, v.swp08ServerAllowsChanges);
}

void PreferenceWindow::storedSettingChanged(StoredSetting setting) {
  if (!settings_) return;
  QString text;
  bool on = false;
  if (QCheckBox* box = qobject_cast<QCheckBox*>(stored_.at(setting))) on = box->isChecked();
  if (QLineEdit* edit = qobject_cast<QLineEdit*>(stored_.at(setting))) text = edit->text();
  if (QComboBox* list = qobject_cast<QComboBox*>(stored_.at(setting))) text = list->currentData().toString();
  // A server's switch starts it on the port in the field.
  if (setting == StoredSetting::VideohubServerOn) text = storedField(StoredSetting::VideohubServerPort)->text();
  if (setting == StoredSetting::Swp08ServerOn) text = storedField(StoredSetting::Swp08ServerPort)->text();
  // Until it is written, what the settings hold is older than what the window shows.
  ++writesUnderWay_;
  loop_.post([this, following = following_, setting, text, on] {
    if (!*following) return;
    writeStoredSetting(setting, text, on);
    onGuiThread([this] {
      if (--writesUnderWay_ == 0) displayStoredSettings();
    });
  });
}

void PreferenceWindow::writeStoredSetting(StoredSetting setting, const QString& text, bool on) {
  SettingsStore& settings = *settings_;
  const std::string trimmed = text.trimmed().toStdString();
  const auto setOrRemove = [&](const char* key, const nlohmann::json& value, bool empty) {
    if (empty) {
      if (settings.hasUserValue(key)) settings.remove(key);
    } else {
      settings.set(key, value);
    }
  };
  switch (setting) {
    case StoredSetting::ReconnectAutomatically:
      settings.set(keys::kReconnectAutomatically, on);
      break;
    case StoredSetting::TakeMode:
      if (setTakeMode_) {
        setTakeMode_(on);
      } else {
        settings.set(keys::kTakeMode, on);
      }
      break;
    case StoredSetting::HTTPBindAddress:
      if (text.trimmed().contains(QRegularExpression(QStringLiteral("\\s")))) {
        ConsoleLog::log("Ignoring '%@' in the settings window: an address has no spaces", trimmed);
        break;
      }
      setOrRemove(keys::kHTTPBindAddress, trimmed, trimmed.empty());
      break;
    case StoredSetting::HTTPAllowedOrigins: {
      const auto list = originList(text);
      setOrRemove(keys::kHTTPAllowedOrigins, list, list.empty());
      break;
    }
    case StoredSetting::HTTPAPIToken:
      // A secret: never in a console line.
      setOrRemove(keys::kHTTPAPIToken, trimmed, trimmed.empty());
      break;
    case StoredSetting::VideohubServerOn:
      settings.set(keys::kVideohubServerPort, on ? portNumber(text).value_or(kVideohubServerDefaultPort) : 0);
      break;
    case StoredSetting::VideohubServerAddress:
      setOrRemove(keys::kVideohubServerAddress, trimmed, trimmed.empty());
      break;
    case StoredSetting::VideohubServerPort: {
      const auto port = portNumber(text);
      if (!port) {
        ConsoleLog::log("Ignoring '%@' in the settings window: the port is a number from 1 to 65535", trimmed);
        break;  // the field shows the stored port again
      }
      // The port counts only while the server is on, as the writes before this one left it.
      if (settings.integer(keys::kVideohubServerPort) > 0) settings.set(keys::kVideohubServerPort, *port);
      break;
    }
    case StoredSetting::VideohubServerAllowsChanges:
      settings.set(keys::kVideohubServerAllowsChanges, on);
      break;
    case StoredSetting::Swp08RouterAddress:
      if (text.trimmed().contains(QRegularExpression(QStringLiteral("\\s")))) {
        ConsoleLog::log("Ignoring '%@' in the settings window: an address has no spaces", trimmed);
        break;
      }
      setOrRemove(keys::kSwp08Address, trimmed, trimmed.empty());
      reopenSwp08Router(settings);
      break;
    case StoredSetting::Swp08Matrix:
    case StoredSetting::Swp08Level:
    case StoredSetting::Swp08Inputs:
    case StoredSetting::Swp08Outputs: {
      const bool wire = setting == StoredSetting::Swp08Matrix || setting == StoredSetting::Swp08Level;
      const char* key = setting == StoredSetting::Swp08Matrix  ? keys::kSwp08Matrix
                        : setting == StoredSetting::Swp08Level ? keys::kSwp08Level
                        : setting == StoredSetting::Swp08Inputs ? keys::kSwp08Inputs
                                                                : keys::kSwp08Outputs;
      const long low = wire ? 0 : 1;
      const long high = wire ? 255 : kMaxPorts;
      const auto n = numberIn(text, low, high);
      if (!trimmed.empty() && !n) {
        ConsoleLog::log("Ignoring '%@' in the settings window: \"%@\" is a number from %li to %li", trimmed, key,
                        low, high);
        break;  // the field shows the stored value again
      }
      setOrRemove(key, n.value_or(0), trimmed.empty());
      reopenSwp08Router(settings);
      break;
    }
    case StoredSetting::Swp08BaudRate: {
      const auto rate = numberIn(text, 1, 4000000);
      bool known = false;
      if (rate) MakePortSettings(static_cast<int>(*rate), 'n', 8, 1, 'n', &known);
      if (!trimmed.empty() && !known) {
        ConsoleLog::log("Ignoring '%@' in the settings window: not a speed a serial port can take", trimmed);
        break;
      }
      setOrRemove(keys::kSwp08BaudRate, rate.value_or(0), trimmed.empty());
      reopenSwp08Router(settings);
      break;
    }
    case StoredSetting::Swp08NameLength:
      settings.set(keys::kSwp08NameLength, text.toInt());
      reopenSwp08Router(settings);
      break;
    case StoredSetting::Swp08Parity:
      settings.set(keys::kSwp08Parity, trimmed);
      reopenSwp08Router(settings);
      break;
    case StoredSetting::Swp08ServerOn:
      settings.set(keys::kSwp08ServerPort, on ? portNumber(text).value_or(kSwp08ServerDefaultPort) : 0);
      break;
    case StoredSetting::Swp08ServerAddress:
      setOrRemove(keys::kSwp08ServerAddress, trimmed, trimmed.empty());
      break;
    case StoredSetting::Swp08ServerPort: {
      const auto port = portNumber(text);
      if (!port) {
        ConsoleLog::log("Ignoring '%@' in the settings window: the port is a number from 1 to 65535", trimmed);
        break;
      }
      if (settings.integer(keys::kSwp08ServerPort) > 0) settings.set(keys::kSwp08ServerPort, *port);
      break;
    }
    case StoredSetting::Swp08ServerAllowsChanges:
      settings.set(keys::kSwp08ServerAllowsChanges, on);
      break;
  }
}

void PreferenceWindow::reopenSwp08Router(SettingsStore& settings) {
  // The driver reads its settings when it is made: while it is the one in use, make it again.
  if (settings.integer(keys::kConnectionMethod) == toValue(ConnectionMethod::swp08)) {
    NotificationCenter::defaultCenter().post(kConnectionChangedNotification, this);
  }
}

}  // namespace zirido::gui
