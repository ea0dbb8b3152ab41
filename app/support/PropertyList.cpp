#include "app/support/PropertyList.hpp"

#include <ctime>

#include "app/platform/Utf8.hpp"

namespace zirido {

std::string xmlEscaped(std::string_view raw) {
  const std::string text = repairUtf8(raw);
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\r':
        out += "&#13;";
        break;  // a raw one would read back as a line feed
      case '\t':
      case '\n':
        out.push_back(static_cast<char>(c));
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\xEF\xBF\xBD";
        } else if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xBE ||
                    static_cast<unsigned char>(text[i + 2]) == 0xBF)) {
          out += "\xEF\xBF\xBD";  // U+FFFE and U+FFFF are not XML characters
          i += 2;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

std::string propertyListDate(WallClock::time_point date) {
  const std::time_t t = WallClock::to_time_t(date);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

std::string propertyListDictionary(const std::vector<PropertyListEntry>& entries) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  for (const auto& entry : entries) {
    out += "\t<key>" + xmlEscaped(entry.key) + "</key>\n";
    if (entry.kind == PropertyListEntry::Kind::date) {
      out += "\t<date>" + propertyListDate(entry.date) + "</date>\n";
    } else {
      out += "\t<string>" + xmlEscaped(entry.text) + "</string>\n";
    }
  }
  out += "</dict>\n</plist>\n";
  return out;
}

}  // namespace zirido
