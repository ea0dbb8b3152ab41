#pragma once
// XML property lists of one dictionary of texts and dates, the form of the support folder's
// "Application Info.plist" and "Customer Infos.plist".

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/Clock.hpp"

namespace zirido {

struct PropertyListEntry {
  enum class Kind { text, date };
  std::string key;
  Kind kind = Kind::text;
  std::string text;
  WallClock::time_point date{};

  static PropertyListEntry string(std::string key, std::string text) {
    return {std::move(key), Kind::text, std::move(text), {}};
  }
  static PropertyListEntry time(std::string key, WallClock::time_point date) {
    return {std::move(key), Kind::date, {}, date};
  }
};

// The text as XML character data that reads back as the same text: markup characters and
// carriage returns as references; bytes that are not UTF-8, and characters that XML cannot
// carry at all, as U+FFFD.
std::string xmlEscaped(std::string_view text);

// "2026-12-13T02:39:18Z".
std::string propertyListDate(WallClock::time_point date);

std::string propertyListDictionary(const std::vector<PropertyListEntry>& entries);

}  // namespace zirido
