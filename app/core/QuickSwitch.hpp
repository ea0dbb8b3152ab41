#pragma once
// The quick switch of router panels' keypads: an output, then an input, each by its 1-based
// number or by (a part of) its label, e.g. "12 5", "Transmission > Camera 2", "rec, cam 3".
// Without a separator (">", ",", "=" or " to ") the words are split where exactly one split
// names one output and one input.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zirido {

struct QuickSwitchTarget {
  std::int32_t output = 0;  // 0-based
  std::int32_t input = 0;   // 0-based
  bool operator==(const QuickSwitchTarget&) const = default;
};

struct QuickSwitchParse {
  std::optional<QuickSwitchTarget> target;
  // Why there is no target, for people; empty for empty text.
  std::string problem;
};

QuickSwitchParse parseQuickSwitch(std::string_view text, const std::vector<std::string>& outputLabels,
                                  const std::vector<std::string>& inputLabels);

}  // namespace zirido
