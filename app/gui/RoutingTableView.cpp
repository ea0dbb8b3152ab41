#include "app/gui/RoutingTableView.hpp"

#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPaintEngine>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <cmath>

#include "app/gui/RoutingTableModel.hpp"

namespace zirido::gui {
namespace {

constexpr const char* kChosenProperty = "ziridoChosen";

// The armed switch of take mode: the colour of the Take button.
const QColor kArmedColor(0xc0, 0x39, 0x2b);
// A switch waiting for the router's answer: an amber outline, neither routed nor refused yet.
const QColor kPendingColor(0xe0, 0x8e, 0x0b);
// The looks of a table's marks are few (routed or not, armed, pending, selected, alternate
// rows, hover, focus): past this many something changes under the pictures, and they are
// drawn again.
constexpr qsizetype kMaxPictures = 256;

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

size_t qHash(const CellPictureCache::Key& key, size_t seed) noexcept {
  return qHashMulti(seed, key.state, key.features, key.look, key.size.width(), key.size.height(), key.palette,
                    key.colorGroup, key.under, key.ratio, key.style, key.direction, key.text);
}

void CellPictureCache::setEnabled(bool enabled) { enabled_ = enabled; }

bool CellPictureCache::paint(QPainter* painter, const QRect& rect, Key key, const QBrush& under,
                             const std::function<void(QPainter*, const QRect&)>& draw) {
  if (!enabled_ || rect.isEmpty() || under.style() != Qt::SolidPattern || under.color().alpha() != 255) return false;
  if (!painter->paintEngine() || painter->paintEngine()->type() != QPaintEngine::Raster) return false;
  if (painter->opacity() != 1.0 || painter->compositionMode() != QPainter::CompositionMode_SourceOver) return false;
  // Only a whole-pixel shift keeps the antialiased edges on the same fractions of a pixel.
  const QTransform& world = painter->worldTransform();
  if (world.type() > QTransform::TxTranslate || world.dx() != std::round(world.dx()) ||
      world.dy() != std::round(world.dy())) {
    return false;
  }
  const qreal ratio = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
  if (ratio != std::round(ratio)) return false;
  key.ratio = ratio;
  key.under = under.color().rgba();
  key.size = rect.size();

  auto found = pictures_.constFind(key);
  if (found == pictures_.cend()) {
    if (pictures_.size() >= kMaxPictures) pictures_.clear();
    QPixmap picture(rect.size() * ratio);
    picture.setDevicePixelRatio(ratio);
    picture.fill(under.color());
    {
      QPainter p(&picture);
      p.setRenderHints(painter->renderHints());
      p.setFont(painter->font());
      p.setPen(painter->pen());
      p.setBrush(painter->brush());
      draw(&p, QRect(QPoint(0, 0), rect.size()));
    }
    found = pictures_.insert(key, picture);
  }
  painter->drawPixmap(rect.topLeft(), *found);
  return true;
}

void RadioMarkDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const int marks = index.data(RoutingTableModel::MarkRole).toInt();
  const QWidget* widget = option.widget;
  const auto* view = qobject_cast<const QAbstractScrollArea*>(widget);
  const QWidget* viewport = view ? view->viewport() : nullptr;
  // The focus frame is dotted with a pattern laid from the device's origin, so a copy of it
  // elsewhere would not match: the one current cell is always drawn in place.
  const bool focused = option.state & QStyle::State_HasFocus;
  if (pictures_.enabled() && !focused && viewport && viewport->autoFillBackground()) {
    // What lies under a cell before the view paints it: the viewport's own background.
    const QBrush under = viewport->palette().brush(viewport->backgroundRole());
    CellPictureCache::Key key;
    key.state = static_cast<quint32>(option.state);
    key.features = static_cast<quint32>(option.features);
    key.look = static_cast<quint32>(marks);
    key.palette = option.palette.cacheKey();
    key.colorGroup = static_cast<quint32>(option.palette.currentColorGroup());
    key.style = widget->style();
    key.direction = static_cast<quint32>(option.direction);
    const auto draw = [&](QPainter* p, const QRect& rect) {
      QStyleOptionViewItem moved = option;
      moved.rect = rect;
      // The view's own background of the cell (alternate rows), drawn before any delegate's.
      widget->style()->drawPrimitive(QStyle::PE_PanelItemViewRow, &moved, p, widget);
      paintMark(p, moved, index, marks);
    };
    if (pictures_.paint(painter, option.rect, key, under, draw)) return;
  }
  paintMark(painter, option, index, marks);
}

void RadioMarkDelegate::paintMark(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                                  int marks) const {
  const QWidget* widget = option.widget;
  QStyle* style = drawBackground(painter, option, index);

  const bool armed = marks & RoutingTableModel::Armed;
  if (armed) {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(kArmedColor);
    painter->drawRoundedRect(QRectF(option.rect).adjusted(1.5, 1.5, -1.5, -1.5), 4, 4);
    painter->restore();
  }
  if (marks & RoutingTableModel::Pending) {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(kPendingColor, 2, Qt::DashLine));
    painter->setBrush(Qt::NoBrush);
    painter->drawRoundedRect(QRectF(option.rect).adjusted(2, 2, -2, -2), 4, 4);
    painter->restore();
  }
  QStyleOptionButton radio;
  radio.rect = radioRect(option, widget);
  radio.state = QStyle::State_Enabled |
                (armed || (marks & RoutingTableModel::Routed) ? QStyle::State_On : QStyle::State_Off);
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

  if (index.data(RoutingTableModel::ArmedRole).toBool()) {
    // The row of the armed switch: its list framed in the Take colour.
    painter->save();
    painter->setPen(QPen(kArmedColor, 2));
    painter->setBrush(Qt::NoBrush);
    painter->drawRect(QRectF(option.rect).adjusted(1, 1, -1, -1));
    painter->restore();
  } else if (index.data(RoutingTableModel::PendingRole).toBool()) {
    // The row of a switch awaiting the router's answer.
    painter->save();
    painter->setPen(QPen(kPendingColor, 2, Qt::DashLine));
    painter->setBrush(Qt::NoBrush);
    painter->drawRect(QRectF(option.rect).adjusted(1, 1, -1, -1));
    painter->restore();
  }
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

InputHeaderView::InputHeaderView(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {
  setSectionsClickable(false);
  setHighlightSections(false);
  setDefaultAlignment(Qt::AlignCenter);
  setMinimumSectionSize(16);
}

void InputHeaderView::measure() {
  const auto* routing = qobject_cast<const RoutingTableModel*>(model());
  int widest = 0;
  if (routing) {
    const QFontMetrics metrics(font());
    for (int c = kNamedColumnCount; c < routing->columnCount(); ++c)
      widest = std::max(widest, metrics.horizontalAdvance(sectionText(c)));
  }
  height_ = std::clamp(widest + 12, QHeaderView::sizeHint().height(), kMaxHeight);
}

QSize InputHeaderView::sizeHint() const {
  QSize size = QHeaderView::sizeHint();
  if (height_ > 0) size.setHeight(height_);
  return size;
}

QString InputHeaderView::sectionText(int logicalIndex) const {
  if (!model()) return {};
  const QString number = model()->headerData(logicalIndex, Qt::Horizontal, Qt::DisplayRole).toString();
  const QString name = model()->headerData(logicalIndex, Qt::Horizontal, RoutingTableModel::InputNameRole).toString();
  // Default labels ("Input 12") say nothing the number does not.
  if (name.isEmpty() || name == QStringLiteral("Input ") + number) return number;
  return number + QStringLiteral("  ") + name;
}

void InputHeaderView::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const {
  if (logicalIndex < kNamedColumnCount) {
    QHeaderView::paintSection(painter, rect, logicalIndex);
    return;
  }
  QStyleOptionHeader option;
  initStyleOption(&option);
  option.rect = rect;
  option.section = logicalIndex;
  option.text.clear();
  const QString text = sectionText(logicalIndex);
  if (pictures_.enabled() && viewport()->autoFillBackground()) {
    // What lies under a section before the header paints it: the viewport's own background.
    const QBrush under = viewport()->palette().brush(viewport()->backgroundRole());
    CellPictureCache::Key key;
    key.state = static_cast<quint32>(option.state);
    key.features = static_cast<quint32>(option.orientation);
    key.palette = option.palette.cacheKey();
    key.colorGroup = static_cast<quint32>(option.palette.currentColorGroup());
    key.style = style();
    key.direction = static_cast<quint32>(option.direction);
    key.text = text + QLatin1Char('\n') + painter->font().key();
    const auto draw = [&](QPainter* p, const QRect& at) {
      QStyleOptionHeader moved = option;
      moved.rect = at;
      paintTurned(p, moved, text);
    };
    if (pictures_.paint(painter, rect, key, under, draw)) return;
  }
  paintTurned(painter, option, text);
}

void InputHeaderView::paintTurned(QPainter* painter, QStyleOptionHeader option, const QString& text) const {
  // The section's frame without its text, then the text turned a quarter to the left.
  const QRect rect = option.rect;
  // The style puts back the clip it found as a region: an unclipped painter would come back
  // clipped to nothing.
  painter->save();
  style()->drawControl(QStyle::CE_Header, &option, painter, this);
  painter->restore();
  painter->save();
  painter->translate(rect.left(), rect.bottom());
  painter->rotate(-90);
  const QRect turned(4, 0, rect.height() - 8, rect.width());
  const QString elided = painter->fontMetrics().elidedText(text, Qt::ElideRight, turned.width());
  painter->setPen(palette().color(QPalette::ButtonText));
  painter->drawText(turned, Qt::AlignLeft | Qt::AlignVCenter, elided);
  painter->restore();
}

RoutingTableView::RoutingTableView(QWidget* parent)
    : QTableView(parent),
      radio_(new RadioMarkDelegate(this)),
      popUp_(new PopUpDelegate(this)),
      plain_(new QStyledItemDelegate(this)),
      header_(new InputHeaderView(this)),
      frozen_(new QTableView(this)) {
  setHorizontalHeader(header_);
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

  frozen_->setObjectName(QStringLiteral("frozenColumns"));
  // A click on a name gives the keyboard to the table (Enter and Escape of take mode, digits).
  frozen_->setFocusPolicy(Qt::ClickFocus);
  frozen_->setFocusProxy(this);
  frozen_->setEditTriggers(editTriggers());
  frozen_->setSelectionBehavior(QAbstractItemView::SelectRows);
  frozen_->setSelectionMode(QAbstractItemView::SingleSelection);
  frozen_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  frozen_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  frozen_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  frozen_->setAlternatingRowColors(true);
  frozen_->setShowGrid(false);
  frozen_->setWordWrap(false);
  frozen_->setFrameShape(QFrame::NoFrame);
  frozen_->verticalHeader()->hide();
  frozen_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  frozen_->verticalHeader()->setDefaultSectionSize(verticalHeader()->defaultSectionSize());
  frozen_->horizontalHeader()->setHighlightSections(false);
  frozen_->horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
  frozen_->horizontalHeader()->setMinimumSectionSize(16);
  // A thin rule between the names and the marks that scroll under them.
  frozen_->setStyleSheet(QStringLiteral("QTableView#frozenColumns { border-right: 1px solid palette(mid); }"));
  // Delegates of its own: a view takes every editor its delegates open as its own.
  auto* frozenPlain = new QStyledItemDelegate(frozen_);
  frozen_->setItemDelegateForColumn(0, frozenPlain);
  frozen_->setItemDelegateForColumn(1, new PopUpDelegate(frozen_));
  frozen_->setItemDelegateForColumn(2, frozenPlain);

  // The two views scroll their rows together.
  connect(frozen_->verticalScrollBar(), &QAbstractSlider::valueChanged, verticalScrollBar(), &QAbstractSlider::setValue);
  connect(verticalScrollBar(), &QAbstractSlider::valueChanged, frozen_->verticalScrollBar(), &QAbstractSlider::setValue);
  // The named columns are sized in the view that shows them; the table under it follows.
  connect(frozen_->horizontalHeader(), &QHeaderView::sectionResized, this, [this](int section, int, int size) {
    if (section < kNamedColumnCount) horizontalHeader()->resizeSection(section, size);
    updateFrozenGeometry();
  });
  connect(horizontalHeader(), &QHeaderView::sectionResized, this, [this](int section, int, int size) {
    if (section < kNamedColumnCount) frozen_->horizontalHeader()->resizeSection(section, size);
    updateFrozenGeometry();
  });
  connect(this, &QAbstractItemView::clicked, this, [this](const QModelIndex& index) { cellClicked(this, index); });
  connect(frozen_, &QAbstractItemView::clicked, this, [this](const QModelIndex& index) { cellClicked(frozen_, index); });
}

void RoutingTableView::cellClicked(QTableView* view, const QModelIndex& index) {
  // A single click on a pop-up cell opens its list.
  if (index.column() == 1 && (model()->flags(index) & Qt::ItemIsEditable)) view->edit(index);
  if (index.column() == 2) emit padlockClicked(index.row());
}

void RoutingTableView::setRoutingModel(RoutingTableModel* model) {
  setModel(model);
  frozen_->setModel(model);
  frozen_->setSelectionModel(selectionModel());
  connect(model, &QAbstractItemModel::modelReset, this, &RoutingTableView::applyColumnLayout);
  connect(model, &QAbstractItemModel::headerDataChanged, this, [this] {
    header_->measure();
    updateGeometries();
  });
  applyColumnLayout();
}

void RoutingTableView::setPaintCacheEnabled(bool enabled) {
  paintCache_ = enabled;
  radio_->pictures().setEnabled(enabled);
  header_->pictures().setEnabled(enabled);
  header_->viewport()->update();
  viewport()->update();
}

void RoutingTableView::paintEvent(QPaintEvent* event) {
  if (!paintCache_ || !frozen_->isVisible()) {
    QTableView::paintEvent(event);
    return;
  }
  // The named columns' own view lies over their cells here and paints every pixel of them:
  // drawn here as well, the pop-up buttons and labels would cost a second pass.
  const QWidget* shown = frozen_->viewport();
  const QRect covered(viewport()->mapFrom(this, shown->mapTo(this, QPoint(0, 0))), shown->size());
  const QRegion rest = event->region() - covered;
  if (rest.isEmpty()) return;
  QPaintEvent reduced(rest);
  QTableView::paintEvent(&reduced);
}

void RoutingTableView::setOutputRowHidden(int row, bool hidden) {
  setRowHidden(row, hidden);
  frozen_->setRowHidden(row, hidden);
}

void RoutingTableView::applyColumnLayout() {
  auto* model = qobject_cast<RoutingTableModel*>(this->model());
  if (!model) return;
  QHeaderView* header = horizontalHeader();
  header->setDefaultSectionSize(kInputColumnWidth);
  header->setSectionResizeMode(QHeaderView::Fixed);
  const int columns = model->columnCount();
  header_->measure();
  if (columns < 3) {
    frozen_->hide();
    return;
  }
  // The input columns use the view-wide delegate rather than one entry each in Qt's table of
  // per-column delegates; the three named columns have their own.
  setItemDelegate(radio_);
  setItemDelegateForColumn(0, plain_);
  setItemDelegateForColumn(1, popUp_);
  setItemDelegateForColumn(2, plain_);
  QHeaderView* frozenHeader = frozen_->horizontalHeader();
  frozenHeader->setSectionResizeMode(QHeaderView::Fixed);
  for (QHeaderView* h : {header, frozenHeader}) {
    h->setSectionResizeMode(0, QHeaderView::Interactive);
    h->setSectionResizeMode(1, QHeaderView::Interactive);
  }
  for (int c = kNamedColumnCount; c < columns; ++c) frozen_->setColumnHidden(c, true);
  const int labelWidth = std::max(140, fontMetrics().horizontalAdvance(QStringLiteral("Output 1024 label")));
  const int widths[kNamedColumnCount] = {
      labelWidth, std::max(150, fontMetrics().horizontalAdvance(QStringLiteral("Input 1024 label")) + 40), 26};
  for (int c = 0; c < kNamedColumnCount; ++c) {
    header->resizeSection(c, widths[c]);
    frozenHeader->resizeSection(c, widths[c]);
  }
  frozen_->show();
  updateGeometries();
}

void RoutingTableView::updateFrozenGeometry() {
  if (!model() || model()->columnCount() < kNamedColumnCount) return;
  int width = 0;
  for (int c = 0; c < kNamedColumnCount; ++c) width += columnWidth(c);
  const int headerHeight = horizontalHeader()->height();
  frozen_->horizontalHeader()->setFixedHeight(headerHeight);
  frozen_->setGeometry(frameWidth(), frameWidth(), std::min(width + 1, viewport()->width()),
                       viewport()->height() + headerHeight);
}

void RoutingTableView::resizeEvent(QResizeEvent* event) {
  QTableView::resizeEvent(event);
  updateFrozenGeometry();
}

void RoutingTableView::updateGeometries() {
  QTableView::updateGeometries();
  updateFrozenGeometry();
}

void RoutingTableView::scrollTo(const QModelIndex& index, ScrollHint hint) {
  const int horizontal = horizontalScrollBar()->value();
  QTableView::scrollTo(index, hint);
  if (!index.isValid() || index.column() < kNamedColumnCount) {
    // The named columns never scroll away: only the rows move.
    horizontalScrollBar()->setValue(horizontal);
    return;
  }
  const int covered = frozen_->isVisible() ? frozen_->width() : 0;
  const QRect cell = visualRect(index);
  if (cell.left() < covered) horizontalScrollBar()->setValue(horizontalScrollBar()->value() - (covered - cell.left()));
}

void RoutingTableView::keyPressEvent(QKeyEvent* event) {
  const QString text = event->text();
  const bool digit = text.size() == 1 && text[0].isDigit();
  if (digit && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
    emit quickSwitchTyped(text);
    return;
  }
  QTableView::keyPressEvent(event);
}

}  // namespace zirido::gui
