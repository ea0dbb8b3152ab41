#pragma once
// The routing table's view: the output label, a pop-up list of inputs per row, the padlock,
// then one narrow column of radio marks per input. A click on a mark or a choice in a list
// asks the model to switch.

#include <QStyledItemDelegate>
#include <QTableView>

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

// Paints a radio mark and turns a click (or Space) on it into a switch request.
class RadioMarkDelegate : public ControlCellDelegate {
  Q_OBJECT

 public:
  using ControlCellDelegate::ControlCellDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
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

class RoutingTableView : public QTableView {
  Q_OBJECT

 public:
  static constexpr int kInputColumnWidth = 22;

  explicit RoutingTableView(QWidget* parent = nullptr);
  void setRoutingModel(RoutingTableModel* model);

 private:
  // Column widths and modes, again after every reset (a change of the router's size).
  void applyColumnLayout();

  RadioMarkDelegate* radio_;
  PopUpDelegate* popUp_;
  QStyledItemDelegate* plain_;
};

}  // namespace zirido::gui
