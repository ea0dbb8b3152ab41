#pragma once
// What the router controller needs of a window, so that it stays free of any toolkit: the Qt
// window implements these, and so does the headless program (with console lines).

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace zirido {

inline constexpr const char* kOutputLabelColumn = "outputLabel";
inline constexpr const char* kInputPopUpColumn = "inputPopUpButton";
inline constexpr const char* kLockedColumn = "locked";
inline constexpr int kNamedColumnCount = 3;

inline constexpr const char* kStatusAvailableImage = "NSStatusAvailable";
inline constexpr const char* kStatusUnavailableImage = "NSStatusUnavailable";
inline constexpr const char* kLockedIconImage = "LockedIcon";

struct TableColumn {
  std::string identifier;
  std::string header;
  bool operator==(const TableColumn&) const = default;
};

// An image by name, as a cell of the table shows it.
struct ImageName {
  std::string name;
  bool operator==(const ImageName&) const = default;
};

// The value of one cell: nothing, a label, a pop-up selection (input index), a radio mark,
// or an image.
using CellValue = std::variant<std::monostate, std::string, std::int32_t, bool, ImageName>;

class MainWindowView {
 public:
  virtual ~MainWindowView() = default;
  virtual void setStatus(const std::string& text, const std::string& imageName) = 0;
  // The whole column list, after every change of it: the three named columns, then one per input.
  virtual void setColumns(const std::vector<TableColumn>& columns) = 0;
  // The entries of every row's input pop-up list, in input order.
  virtual void setPopUpEntries(const std::vector<std::string>& titles) = 0;
  virtual void reloadTable() = 0;
  // A brief message that needs no answer (a switch that did not take, a preset recalled).
  virtual void showNotice(const std::string& text) { (void)text; }
};

struct Alert {
  std::string title;
  std::string text;
  std::vector<std::string> buttons;  // the first is the default
  bool critical = false;
};

class AlertPresenter {
 public:
  virtual ~AlertPresenter() = default;
  // Shows the alert and waits for the user; returns the index of the button chosen.
  virtual int runModal(const Alert& alert) = 0;
  // False where nobody can answer (a program without a display): callers then decide alone.
  virtual bool canAsk() const { return true; }
};

}  // namespace zirido
