#include "app/core/QuickSwitch.hpp"

#include <algorithm>
#include <cctype>

#include "app/platform/Format.hpp"

namespace zirido {
namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trimmed(std::string_view text) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

struct Resolved {
  std::optional<std::int32_t> index;
  std::string problem;
};

// One end of the switch: a number in range, else the label equal to the words (case aside),
// else the one label that contains them.
Resolved resolve(std::string_view words, const std::vector<std::string>& labels, const char* kind) {
  words = trimmed(words);
  if (words.empty()) return {std::nullopt, format("Type %s", kind)};
  const bool number = words.size() <= 9 && std::all_of(words.begin(), words.end(), [](char c) {
                        return c >= '0' && c <= '9';
                      });
  const auto count = static_cast<long>(labels.size());
  if (number) {
    const long n = std::stol(std::string(words));
    if (n >= 1 && n <= count) return {static_cast<std::int32_t>(n - 1), {}};
    return {std::nullopt, format("There is no %s %li: the router has %li", kind, n, count)};
  }
  const std::string needle = lowered(words);
  std::optional<std::int32_t> exact;
  std::optional<std::int32_t> contains;
  int containing = 0;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::string label = lowered(labels[i]);
    if (label == needle && !exact) exact = static_cast<std::int32_t>(i);
    if (label.find(needle) != std::string::npos && containing++ == 0) contains = static_cast<std::int32_t>(i);
  }
  if (exact) return {exact, {}};
  if (containing == 1) return {contains, {}};
  if (containing == 0) return {std::nullopt, format("No %s is named \"%@\"", kind, std::string(words))};
  return {std::nullopt, format("\"%@\" names %i %ss: type more of the name or the number", std::string(words),
                               containing, kind)};
}

QuickSwitchParse bothEnds(std::string_view output, std::string_view input, const std::vector<std::string>& outputs,
                          const std::vector<std::string>& inputs) {
  const auto o = resolve(output, outputs, "output");
  if (!o.index) return {std::nullopt, o.problem};
  const auto i = resolve(input, inputs, "input");
  if (!i.index) return {std::nullopt, i.problem};
  return {QuickSwitchTarget{*o.index, *i.index}, {}};
}

}  // namespace

QuickSwitchParse parseQuickSwitch(std::string_view text, const std::vector<std::string>& outputLabels,
                                  const std::vector<std::string>& inputLabels) {
  text = trimmed(text);
  if (text.empty()) return {};
  const std::string lower = lowered(text);
  for (std::string_view separator : {">", ",", "=", " to "}) {
    const auto at = lower.find(separator);
    if (at != std::string::npos) {
      return bothEnds(text.substr(0, at), text.substr(at + separator.size()), outputLabels, inputLabels);
    }
  }
  std::vector<std::size_t> gaps;  // where a run of spaces starts
  for (std::size_t p = 1; p < text.size(); ++p) {
    if (std::isspace(static_cast<unsigned char>(text[p])) && !std::isspace(static_cast<unsigned char>(text[p - 1]))) {
      gaps.push_back(p);
    }
  }
  if (gaps.empty()) {
    const auto o = resolve(text, outputLabels, "output");
    return {std::nullopt, o.index ? std::string("Now type the input") : o.problem};
  }
  std::optional<QuickSwitchTarget> found;
  std::string firstProblem;
  int fits = 0;
  for (const auto gap : gaps) {
    auto parse = bothEnds(text.substr(0, gap), text.substr(gap), outputLabels, inputLabels);
    if (parse.target) {
      if (fits++ == 0) found = parse.target;
    } else if (firstProblem.empty()) {
      firstProblem = std::move(parse.problem);
    }
  }
  if (fits == 1) return {found, {}};
  if (fits > 1) return {std::nullopt, "Several switches fit: put \">\" between the output and the input"};
  return {std::nullopt, firstProblem};
}

}  // namespace zirido
