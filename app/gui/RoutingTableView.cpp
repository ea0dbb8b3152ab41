#include "app/gui/RoutingTableView.hpp"

#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

#include "app/gui/RoutingTableModel.hpp"

namespace zirido::gui {
namespace {

constexpr const char* kChosenProperty = "ziridoChosen";

QRect radioRect(const QStyleOptionViewItem& option, const QWidget* widget) {
  const QStyle* style = widget ? widget->style() : QApplication::style();
  const int w = style->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth, nullptr, widget);
  const int h = style->pixelMetric(QStyle::PM_ExclusiveIndicatorHeight, nullptr, widget);
  return QStyle::alignedRect(option.direction, Qt::AlignCenter, QSize(w, h), option.rect);
}

}  // namespace

QStyle* ControlCellDelegate::drawBackground(QPainter* painter, const QStyleOptionViewItem& option,
                                            const QModelIndex& index) const {
  QStyleOptionViewItem background = option;
  initStyleOption(&background, index);
  background.text.clear();
  const QWidget* widget = option.widget;
  QStyle* style = widget ? widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ItemViewItem, &background, painter, widget);
  return style;
}

void RadioMarkDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const QWidget* widget = option.widget;
  QStyle* style = drawBackground(painter, option, index);

  QStyleOptionButton radio;
  radio.rect = radioRect(option, widget);
  radio.state = QStyle::State_Enabled | (index.data(RoutingTableModel::RadioRole).toBool() ? QStyle::State_On
                                                                                           : QStyle::State_Off);
  style->drawPrimitive(QStyle::PE_IndicatorRadioButton, &radio, painter, widget);
}

QSize RadioMarkDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  return radioRect(option, option.widget).size() + QSize(6, 6);
}

bool RadioMarkDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                    const QModelIndex& index) {
  if (event->type() == QEvent::MouseButtonRelease) {
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton || !option.rect.contains(mouse->position().toPoint())) return false;
    model->setData(index, true, Qt::EditRole);
    return true;
  }
  if (event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key != Qt::Key_Space && key != Qt::Key_Select) return false;
    model->setData(index, true, Qt::EditRole);
    return true;
  }
  return false;
}

void PopUpDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const QWidget* widget = option.widget;
  QStyle* style = drawBackground(painter, option, index);

  QStyleOptionComboBox combo;
  combo.rect = option.rect.adjusted(2, 1, -2, -1);
  combo.state = QStyle::State_Enabled;
  combo.palette = option.palette;
  combo.fontMetrics = option.fontMetrics;
  combo.direction = option.direction;
  combo.currentText = index.data(Qt::DisplayRole).toString();
  combo.editable = false;
  combo.frame = true;
  style->drawComplexControl(QStyle::CC_ComboBox, &combo, painter, widget);
  style->drawControl(QStyle::CE_ComboBoxLabel, &combo, painter, widget);
}

QSize PopUpDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionComboBox combo;
  combo.fontMetrics = option.fontMetrics;
  const QString text = index.data(Qt::DisplayRole).toString();
  const QSize content(option.fontMetrics.horizontalAdvance(text.isEmpty() ? QStringLiteral("Input 0000") : text),
                      option.fontMetrics.height());
  const QWidget* widget = option.widget;
  QStyle* style = widget ? widget->style() : QApplication::style();
  return style->sizeFromContents(QStyle::CT_ComboBox, &combo, content, widget) + QSize(4, 2);
}

QWidget* PopUpDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const {
  const auto* model = qobject_cast<const RoutingTableModel*>(index.model());
  if (!model) return nullptr;
  auto* combo = new QComboBox(parent);  // the view owns its editors
  combo->addItems(model->popUpEntries());
  combo->setMaxVisibleItems(24);
  combo->setProperty(kChosenProperty, false);
  connect(combo, &QComboBox::activated, this, [this, combo](int) {
    combo->setProperty(kChosenProperty, true);
    emit const_cast<PopUpDelegate*>(this)->commitData(combo);
    emit const_cast<PopUpDelegate*>(this)->closeEditor(combo);
  });
  // One click opens the list, as a pop-up button does.
  QTimer::singleShot(0, combo, &QComboBox::showPopup);
  return combo;
}

void PopUpDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
  if (auto* combo = qobject_cast<QComboBox*>(editor)) combo->setCurrentIndex(index.data(Qt::EditRole).toInt());
}

void PopUpDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const {
  auto* combo = qobject_cast<QComboBox*>(editor);
  if (!combo || !combo->property(kChosenProperty).toBool()) return;
  combo->setProperty(kChosenProperty, false);
  model->setData(index, combo->currentIndex(), Qt::EditRole);
}

void PopUpDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex&) const {
  editor->setGeometry(option.rect);
}

RoutingTableView::RoutingTableView(QWidget* parent)
    : QTableView(parent),
      radio_(new RadioMarkDelegate(this)),
      popUp_(new PopUpDelegate(this)),
      plain_(new QStyledItemDelegate(this)) {
  setEditTriggers(QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed |
                  QAbstractItemView::DoubleClicked);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setAlternatingRowColors(true);
  setShowGrid(false);
  setWordWrap(false);
  setMouseTracking(true);
  verticalHeader()->hide();
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 12);
  horizontalHeader()->setMinimumSectionSize(16);
  horizontalHeader()->setHighlightSections(false);
  horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
  // A single click on a pop-up cell opens its list.
  connect(this, &QAbstractItemView::clicked, this, [this](const QModelIndex& index) {
    if (index.column() == 1 && (model()->flags(index) & Qt::ItemIsEditable)) edit(index);
  });
}

void RoutingTableView::setRoutingModel(RoutingTableModel* model) {
  setModel(model);
  connect(model, &QAbstractItemModel::modelReset, this, &RoutingTableView::applyColumnLayout);
  applyColumnLayout();
}

void RoutingTableView::applyColumnLayout() {
  auto* model = qobject_cast<RoutingTableModel*>(this->model());
  if (!model) return;
  QHeaderView* header = horizontalHeader();
  header->setDefaultSectionSize(kInputColumnWidth);
  header->setSectionResizeMode(QHeaderView::Fixed);
  const int columns = model->columnCount();
  if (columns < 3) return;
  // The input columns use the view-wide delegate rather than one entry each in Qt's table of
  // per-column delegates; the three named columns have their own.
  setItemDelegate(radio_);
  setItemDelegateForColumn(0, plain_);
  setItemDelegateForColumn(1, popUp_);
  setItemDelegateForColumn(2, plain_);
  header->setSectionResizeMode(0, QHeaderView::Interactive);
  header->setSectionResizeMode(1, QHeaderView::Interactive);
  const int labelWidth = std::max(140, fontMetrics().horizontalAdvance(QStringLiteral("Output 1024 label")));
  header->resizeSection(0, labelWidth);
  header->resizeSection(1, std::max(150, fontMetrics().horizontalAdvance(QStringLiteral("Input 1024 label")) + 40));
  header->resizeSection(2, 26);
}

}  // namespace zirido::gui
