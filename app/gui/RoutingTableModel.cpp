#include "app/gui/RoutingTableModel.hpp"

#include <QFont>
#include <QMetaObject>
#include <algorithm>
#include <climits>

#include "app/gui/Images.hpp"

namespace zirido::gui {

RoutingTableModel::RoutingTableModel(MainWindowController& controller, RunLoop& loop, QObject* parent)
    : QAbstractTableModel(parent),
      controller_(controller),
      loop_(loop),
      shown_(controller.snapshot()),
      padlock_(padlockIcon()),
      routerPadlock_(routerPadlockIcon()) {}

int RoutingTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(shown_->routing.size());
}

int RoutingTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(shown_->columns.size());
}

std::string RoutingTableModel::columnIdentifier(int column) const {
  if (column < 0 || column >= static_cast<int>(shown_->columns.size())) return {};
  return shown_->columns[static_cast<std::size_t>(column)].identifier;
}

QStringList RoutingTableModel::popUpEntries() const {
  QStringList entries;
  entries.reserve(static_cast<qsizetype>(shown_->popUpEntries.size()));
  for (const auto& title : shown_->popUpEntries) entries.push_back(QString::fromStdString(title));
  return entries;
}

QVariant RoutingTableModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const int column = index.column();
  if (isInputColumn(column) && role != ColumnIdentifierRole) return inputCellData(index.row(), column, role);
  const std::string identifier = columnIdentifier(column);
  if (role == ColumnIdentifierRole) return QString::fromStdString(identifier);
  if (role == ArmedRole) return (markFlags(index.row(), column) & Armed) != 0;
  if (role == PendingRole) return (markFlags(index.row(), column) & Pending) != 0;
  if (role == MarkRole) return {};
  if (role == Qt::TextAlignmentRole) {
    return column == 0 ? QVariant(Qt::AlignLeft | Qt::AlignVCenter) : QVariant(Qt::AlignCenter);
  }
  // The snapshot this model has announced, not a newer one it has not yet signalled.
  const CellValue value = MainWindowController::objectValue(*shown_, identifier, index.row());

  if (const auto* text = std::get_if<std::string>(&value)) {  // the output label
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole || role == Qt::AccessibleTextRole) {
      return QString::fromStdString(*text);
    }
    return {};
  }
  if (const auto* selected = std::get_if<std::int32_t>(&value)) {  // the pop-up list's selection
    const auto& entries = shown_->popUpEntries;
    const bool inList = *selected >= 0 && static_cast<std::size_t>(*selected) < entries.size();
    switch (role) {
      case Qt::EditRole:
        return inList ? *selected : -1;
      case Qt::DisplayRole:
      case Qt::ToolTipRole:
      case Qt::AccessibleTextRole:
        return inList ? QString::fromStdString(entries[static_cast<std::size_t>(*selected)]) : QString();
      default:
        return {};
    }
  }
  if (const auto* image = std::get_if<ImageName>(&value)) {  // the padlock
    if (image->name == kRouterLockedIconImage) {
      switch (role) {
        case Qt::DecorationRole:
          return routerPadlock_;
        case Qt::ToolTipRole:
        case Qt::AccessibleTextRole:
          return QStringLiteral("Locked at the router");
        default:
          return {};
      }
    }
    switch (role) {
      case Qt::DecorationRole:
        return padlock_;
      case Qt::ToolTipRole:
        return QStringLiteral("Locked: unlock it in Preferences, Access");
      case Qt::AccessibleTextRole:
        return QStringLiteral("Locked");
      default:
        return {};
    }
  }
  return {};
}

int RoutingTableModel::markFlags(int row, int column) const {
  const auto r = static_cast<std::size_t>(row);
  if (r >= shown_->routing.size()) return 0;
  // Input column c shows input c - kNamedColumnCount (its identifier is that number).
  const bool popUp = isPopUpColumn(column);
  int flags = 0;
  if (isInputColumn(column) && shown_->routing[r] == column - kNamedColumnCount) flags |= Routed;
  if (row == shown_->armedOutput && (popUp || column == kNamedColumnCount + shown_->armedInput)) flags |= Armed;
  const std::int32_t pending = r < shown_->pending.size() ? shown_->pending[r] : -1;
  if (pending >= 0 && (popUp || column == kNamedColumnCount + pending)) flags |= Pending;
  return flags;
}

QVariant RoutingTableModel::inputCellData(int row, int column, int role) const {
  switch (role) {
    case MarkRole:
      return markFlags(row, column);
    case RadioRole:
      return (markFlags(row, column) & Routed) != 0;
    case ArmedRole:
      return (markFlags(row, column) & Armed) != 0;
    case PendingRole:
      return (markFlags(row, column) & Pending) != 0;
    case Qt::TextAlignmentRole:
      return QVariant(Qt::AlignCenter);
    case Qt::AccessibleTextRole:
      return (markFlags(row, column) & Routed) ? QStringLiteral("Routed") : QStringLiteral("Not routed");
    case Qt::ToolTipRole: {
      const auto input = static_cast<std::size_t>(column - kNamedColumnCount);
      const auto& entries = shown_->popUpEntries;
      return input < entries.size() ? QString::fromStdString(entries[input]) : QVariant();
    }
    default:
      return {};
  }
}

QVariant RoutingTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation == Qt::Vertical) {
    if (role == Qt::DisplayRole && section >= 0 && section < rowCount()) return section + 1;
    return {};
  }
  if (section < 0 || section >= columnCount()) return {};
  switch (role) {
    case Qt::DisplayRole:
      return QString::fromStdString(shown_->columns[static_cast<std::size_t>(section)].header);
    case Qt::TextAlignmentRole:
      return section == 0 ? QVariant(Qt::AlignLeft | Qt::AlignVCenter) : QVariant(Qt::AlignCenter);
    case Qt::FontRole:
      if (isInputColumn(section)) {
        // Input numbers sit in narrow columns: a small font keeps "1024" readable.
        QFont font;
        font.setPointSizeF(std::max(6.5, font.pointSizeF() * 0.75));
        return font;
      }
      return {};
    case Qt::ToolTipRole:
    case InputNameRole:
      if (isInputColumn(section)) {
        const auto input = static_cast<std::size_t>(section - kNamedColumnCount);
        const auto& entries = shown_->popUpEntries;
        return input < entries.size() ? QString::fromStdString(entries[input]) : QVariant();
      }
      return {};
    default:
      return {};
  }
}

Qt::ItemFlags RoutingTableModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  if (isPopUpColumn(index.column())) flags |= Qt::ItemIsEditable;
  return flags;
}

bool RoutingTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (role != Qt::EditRole || !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
    return false;
  }
  const std::string identifier = columnIdentifier(index.column());
  const auto row = static_cast<std::int32_t>(index.row());
  CellValue cell;
  if (isPopUpColumn(index.column())) {
    bool ok = false;
    const int chosen = value.toInt(&ok);
    if (!ok || chosen < 0) return false;
    cell = static_cast<std::int32_t>(chosen);
  } else if (isInputColumn(index.column())) {
    if (!value.toBool()) return false;  // a radio mark is only ever set
    cell = true;
  } else {
    return false;
  }
  loop_.post([&controller = controller_, cell, identifier, row] { controller.setObjectValue(cell, identifier, row); });
  return true;
}

void RoutingTableModel::scheduleRefresh() {
  if (refreshPending_.exchange(true)) return;
  QMetaObject::invokeMethod(this, [this] { refresh(); }, Qt::QueuedConnection);
}

void RoutingTableModel::refresh() {
  // Cleared before reading, so a reload published after this read schedules another turn.
  refreshPending_ = false;
  ++refreshes_;
  auto next = controller_.snapshot();
  if (next == shown_) return;
  if (next->routing.size() != shown_->routing.size() || next->columns.size() != shown_->columns.size()) {
    ++resets_;
    beginResetModel();
    shown_ = std::move(next);
    endResetModel();
    emit refreshed();
    return;
  }
  auto before = std::exchange(shown_, std::move(next));
  emitChanges(*before, *shown_);
  emit refreshed();
}

void RoutingTableModel::emitChanges(const TableSnapshot& before, const TableSnapshot& after) {
  const int rows = static_cast<int>(after.routing.size());
  const int columns = static_cast<int>(after.columns.size());
  const bool entriesChanged = before.popUpEntries != after.popUpEntries;
  const auto inputColumn = [&](std::int32_t input) {
    const int column = kNamedColumnCount + input;
    return input >= 0 && column < columns ? column : -1;
  };

  // Snapshots made elsewhere may leave the router's locks and pending switches out.
  const auto byRouter = [](const TableSnapshot& s, std::size_t i) { return i < s.lockedByRouter.size() && s.lockedByRouter[i]; };
  const auto pendingOf = [](const TableSnapshot& s, std::size_t i) { return i < s.pending.size() ? s.pending[i] : -1; };

  // The changed columns of the current run of consecutive changed rows, as one rectangle.
  int runStart = -1;
  int runLeft = INT_MAX;
  int runRight = -1;
  const auto flush = [&](int runEnd) {
    if (runStart < 0) return;
    emit dataChanged(index(runStart, runLeft), index(runEnd, runRight));
    runStart = -1;
    runLeft = INT_MAX;
    runRight = -1;
  };
  for (int r = 0; r < rows; ++r) {
    const auto i = static_cast<std::size_t>(r);
    int left = INT_MAX;
    int right = -1;
    const auto mark = [&](int column) {
      if (column < 0) return;
      left = std::min(left, column);
      right = std::max(right, column);
    };
    if (before.outputLabels[i] != after.outputLabels[i]) mark(0);
    if (before.routing[i] != after.routing[i]) {
      mark(1);
      mark(inputColumn(before.routing[i]));
      mark(inputColumn(after.routing[i]));
    } else if (entriesChanged) {
      mark(1);
    }
    if (before.locked[i] != after.locked[i] || byRouter(before, i) != byRouter(after, i)) mark(2);
    if (pendingOf(before, i) != pendingOf(after, i)) {
      mark(1);
      mark(inputColumn(pendingOf(before, i)));
      mark(inputColumn(pendingOf(after, i)));
    }
    const bool armedMoved = before.armedOutput != after.armedOutput || before.armedInput != after.armedInput;
    if (armedMoved && (r == before.armedOutput || r == after.armedOutput)) {
      mark(1);
      if (r == before.armedOutput) mark(inputColumn(before.armedInput));
      if (r == after.armedOutput) mark(inputColumn(after.armedInput));
    }
    if (right < 0) {
      flush(r - 1);
      continue;
    }
    if (runStart < 0) runStart = r;
    runLeft = std::min(runLeft, left);
    runRight = std::max(runRight, right);
  }
  flush(rows - 1);
  // Input names are the input columns' tooltips.
  if (entriesChanged && columns > kNamedColumnCount) emit headerDataChanged(Qt::Horizontal, kNamedColumnCount, columns - 1);
}

}  // namespace zirido::gui
