#pragma once
// The routing table's view: the output label, a pop-up list of inputs per row, the padlock,
// then one narrow column of radio marks per input. A click on a mark or a choice in a list
// asks the model to switch.
//
// The three named columns stay in place while the marks scroll sideways: a second view of
// the same model, showing only them, lies over the table's left edge and follows its rows.
// The input columns are headed by their numbers and names, turned upright.

#include <QHash>
#include <QHeaderView>
#include <QPixmap>
#include <QStyleOption>
#include <QStyledItemDelegate>
#include <QTableView>
#include <functional>

namespace zirido::gui {

class RoutingTableModel;

// A cell drawn by hand over the view's own background (selection, alternate rows).
class ControlCellDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  // Draws the cell's background without its text; returns the style to draw the control with.
  QStyle* drawBackground(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const;
};

// Pictures of whole cells, each kept under everything that decides how the cell looks, so a
// repaint of a thousand marks copies a handful of pictures instead of drawing every mark with
// the style's gradients and curves. A picture is opaque, drawn over the colour the cell lies
// on, so copying it gives the same pixels as drawing in place.
class CellPictureCache {
 public:
  struct Key {
    quint32 state = 0;     // QStyle::State of the cell
    quint32 features = 0;  // the view's features (alternate rows)
    quint32 look = 0;      // the caller's own distinctions (the mark's flags)
    QSize size;
    qint64 palette = 0;
    quint32 colorGroup = 0;
    QRgb under = 0;
    qreal ratio = 1;
    const void* style = nullptr;
    quint32 direction = 0;
    QString text;  // what the picture says, and in which font
    bool operator==(const Key&) const = default;
  };

  // Copies the picture for `key` to `rect`, drawing it first with `draw` (at the origin) when it
  // is new. False, having drawn nothing, when the painter would not show a copy exactly as a
  // drawing in place (a scaled or fractional device, a half-transparent painter, a patterned
  // background): then the caller draws in place.
  bool paint(QPainter* painter, const QRect& rect, Key key, const QBrush& under,
             const std::function<void(QPainter*, const QRect&)>& draw);
  void setEnabled(bool enabled);
  bool enabled() const { return enabled_; }
  qsizetype size() const { return pictures_.size(); }

 private:
  QHash<Key, QPixmap> pictures_;
  bool enabled_ = true;
};

size_t qHash(const CellPictureCache::Key& key, size_t seed = 0) noexcept;

// Paints a radio mark and turns a click (or Space) on it into a switch request.
class RadioMarkDelegate : public ControlCellDelegate {
  Q_OBJECT

 public:
  using ControlCellDelegate::ControlCellDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  CellPictureCache& pictures() const { return pictures_; }
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

 private:
  // The mark drawn in place, with the model's MarkFlag bits.
  void paintMark(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index, int marks) const;

  mutable CellPictureCache pictures_;
};

// Paints the routed input as a closed pop-up button and opens a real one to choose from.
class PopUpDelegate : public ControlCellDelegate {
  Q_OBJECT

 public:
  using ControlCellDelegate::ControlCellDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void setEditorData(QWidget* editor, const QModelIndex& index) const override;
  // Only a choice the user made switches; closing the list without one does nothing.
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
  void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The input columns' header: "number name" turned to read upwards, tall enough for the
// longest name (within a limit; longer names are elided).
class InputHeaderView : public QHeaderView {
  Q_OBJECT

 public:
  static constexpr int kMaxHeight = 150;

  explicit InputHeaderView(QWidget* parent = nullptr);
  QSize sizeHint() const override;
  // The text an input column is headed with.
  QString sectionText(int logicalIndex) const;
  // Takes the height from the names again (after a change of the names or of their number).
  void measure();
  CellPictureCache& pictures() const { return pictures_; }

 protected:
  void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;

 private:
  void paintTurned(QPainter* painter, QStyleOptionHeader option, const QString& text) const;

  int height_ = 0;
  // The turned names cost a rotated text layout each: kept as pictures of whole sections.
  mutable CellPictureCache pictures_;
};

class RoutingTableView : public QTableView {
  Q_OBJECT

 public:
  static constexpr int kInputColumnWidth = 22;

  explicit RoutingTableView(QWidget* parent = nullptr);
  void setRoutingModel(RoutingTableModel* model);
  // The view of the named columns that stays in place.
  QTableView* frozenView() const { return frozen_; }
  InputHeaderView* inputHeader() const { return header_; }
  // Hides or shows an output's row in both views.
  void setOutputRowHidden(int row, bool hidden);
  // Off, every mark is drawn anew in every paint, and so are the cells that the named columns'
  // view hides (for comparing the two).
  void setPaintCacheEnabled(bool enabled);
  // How many different looks of a mark the table keeps a picture of.
  qsizetype radioMarkPictures() const { return radio_->pictures().size(); }
  qsizetype headerPictures() const { return header_->pictures().size(); }
  // Keeps an input cell clear of the named columns that lie over the table.
  void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;

 signals:
  void padlockClicked(int row);
  // A digit typed in the table: the start of a quick switch.
  void quickSwitchTyped(const QString& text);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void updateGeometries() override;

 private:
  // Column widths and modes, again after every reset (a change of the router's size).
  void applyColumnLayout();
  void updateFrozenGeometry();
  // A click in either view: the pop-up list opens in the view clicked, the padlock toggles.
  void cellClicked(QTableView* view, const QModelIndex& index);

  RadioMarkDelegate* radio_;
  PopUpDelegate* popUp_;
  QStyledItemDelegate* plain_;
  InputHeaderView* header_;
  QTableView* frozen_;
  bool paintCache_ = true;
};

}  // namespace zirido::gui
