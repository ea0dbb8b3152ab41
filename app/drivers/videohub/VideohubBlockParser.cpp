#include "app/drivers/videohub/VideohubBlockParser.hpp"

#include <algorithm>
#include <limits>

namespace zirido {
namespace {

constexpr std::int32_t kTableSize = 1024;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void skipSpace(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && isSpace(text[pos])) ++pos;
}

// Reads an optionally signed decimal integer at `pos` (after white space), saturating at the
// bounds of 64 bits as the platform's scanners do. Nothing when there are no digits; `pos`
// then stays where it was.
std::optional<std::int64_t> scanInteger(std::string_view text, std::size_t& pos) {
  std::size_t p = pos;
  skipSpace(text, p);
  bool negative = false;
  if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
    negative = text[p] == '-';
    ++p;
  }
  if (p >= text.size() || text[p] < '0' || text[p] > '9') return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  bool saturated = false;
  for (; p < text.size() && text[p] >= '0' && text[p] <= '9'; ++p) {
    const int digit = text[p] - '0';
    if (!saturated && value > (kMax - digit) / 10) saturated = true;
    if (!saturated) value = value * 10 + digit;
  }
  pos = p;
  if (saturated) return negative ? std::numeric_limits<std::int64_t>::min() : kMax;
  return negative ? -value : value;
}

// A table index, or nothing for a missing number or one outside the tables.
std::optional<std::int32_t> scanIndex(std::string_view text, std::size_t& pos) {
  const auto value = scanInteger(text, pos);
  if (!value || *value < 0 || *value >= kTableSize) return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

// The length of `text` in UTF-16 units, the unit in which the protocol's pieces are measured.
std::size_t utf16Length(std::string_view text) {
  std::size_t length = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++length;  // each lead byte starts one code point
    if (c >= 0xF0) ++length;           // four-byte sequences need a surrogate pair
  }
  return length;
}

template <typename Fn>
void forEachLine(std::string_view text, Fn&& fn) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    fn(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

void parseDeviceLine(std::string_view line, VideohubDeviceInfo& device) {
  // Only a line with exactly one ": " counts; a value holding ": " itself is ignored.
  const std::size_t sep = line.find(": ");
  if (sep == std::string_view::npos || line.find(": ", sep + 2) != std::string_view::npos) return;
  const std::string_view key = line.substr(0, sep);
  const std::string_view value = line.substr(sep + 2);
  auto leadingNumber = [&] {
    std::size_t pos = 0;
    return scanInteger(value, pos).value_or(0);
  };
  if (key == "Video inputs") {
    device.videoInputs = leadingNumber();
  } else if (key == "Video outputs") {
    device.videoOutputs = leadingNumber();
  } else if (key == "Video monitoring outputs") {
    device.videoMonitoringOutputs = leadingNumber();
  } else if (key == "Device present") {
    device.devicePresent = value == "true";
  }
}

void parseLabelLine(std::string_view line, std::vector<VideohubLabel>& labels) {
  std::size_t pos = 0;
  const auto index = scanIndex(line, pos);
  if (!index) return;
  skipSpace(line, pos);
  std::string_view text = line.substr(pos);
  text = text.substr(0, text.find("$$"));
  labels.push_back({*index, std::string(text)});
}

void parseRouteLine(std::string_view line, std::vector<VideohubRoute>& routes) {
  std::size_t pos = 0;
  const auto output = scanInteger(line, pos);
  // A line without an output, or with one outside the table, cannot be placed: skipped.
  if (!output || *output < 0 || *output >= kTableSize) return;
  const auto input = scanInteger(line, pos);
  const std::int32_t in = (input && *input >= 0 && *input < kTableSize) ? static_cast<std::int32_t>(*input) : -1;
  routes.push_back({static_cast<std::int32_t>(*output), in});
}

}  // namespace

VideohubBlockKind videohubBlockKind(std::string_view firstLine) {
  // Tested in this order; "VIDEO OUTPUT ROUTING" is not a prefix of the monitoring header,
  // so the order only matters for the label headers.
  static constexpr std::pair<std::string_view, VideohubBlockKind> kHeaders[] = {
      {"VIDEOHUB DEVICE", VideohubBlockKind::Device},
      {"INPUT LABELS", VideohubBlockKind::InputLabels},
      {"OUTPUT LABELS", VideohubBlockKind::OutputLabels},
      {"MONITORING OUTPUT LABELS", VideohubBlockKind::MonitoringOutputLabels},
      {"VIDEO OUTPUT ROUTING", VideohubBlockKind::VideoOutputRouting},
      {"VIDEO MONITORING OUTPUT ROUTING", VideohubBlockKind::VideoMonitoringOutputRouting},
      {"VIDEO OUTPUT LOCKS", VideohubBlockKind::VideoOutputLocks},
      {"MONITORING OUTPUT LOCKS", VideohubBlockKind::MonitoringOutputLocks},
  };
  for (const auto& [prefix, kind] : kHeaders) {
    if (firstLine.starts_with(prefix)) return kind;
  }
  return VideohubBlockKind::Unknown;
}

VideohubPiece parseVideohubPiece(std::string_view text) {
  VideohubPiece piece;
  piece.text = std::string(text);
  const std::size_t length = utf16Length(text);
  if (length < 11) {
    piece.type = VideohubPiece::Type::Answer;
    return piece;
  }
  piece.type = VideohubPiece::Type::Block;
  const std::size_t headerEnd = text.find('\n');
  piece.kind = videohubBlockKind(text.substr(0, headerEnd));
  if (headerEnd == std::string_view::npos) return piece;
  const std::string_view body = text.substr(headerEnd + 1);
  switch (piece.kind) {
    case VideohubBlockKind::Device:
      forEachLine(body, [&](std::string_view line) { parseDeviceLine(line, piece.device); });
      break;
    case VideohubBlockKind::InputLabels:
    case VideohubBlockKind::OutputLabels:
    case VideohubBlockKind::MonitoringOutputLabels:
      forEachLine(body, [&](std::string_view line) { parseLabelLine(line, piece.labels); });
      break;
    case VideohubBlockKind::VideoOutputRouting:
    case VideohubBlockKind::VideoMonitoringOutputRouting:
      forEachLine(body, [&](std::string_view line) { parseRouteLine(line, piece.routes); });
      break;
    case VideohubBlockKind::VideoOutputLocks:
    case VideohubBlockKind::MonitoringOutputLocks:
    case VideohubBlockKind::Unknown:
      break;
  }
  return piece;
}

VideohubBlockParser::VideohubBlockParser(std::size_t capacity) : capacity_(capacity) {}

VideohubBlockParser::Status VideohubBlockParser::feed(std::string_view bytes) {
  byteCount_ += bytes.size();
  if (overflowed_) return Status::Invalid;
  if (buffer_.size() + bytes.size() > capacity_) {
    // The whole burst is dropped; keeping its start would only feed half a block onward.
    overflowed_ = true;
    std::string().swap(buffer_);
    return Status::Invalid;
  }
  for (unsigned char c : bytes) {
    if (utf8Invalid_) break;
    if (utf8Pending_ == 0) {
      if (c < 0x80) continue;
      if (c >= 0xC2 && c <= 0xDF) {
        utf8Pending_ = 1;
        utf8Low_ = 0x80, utf8High_ = 0xBF;
      } else if (c >= 0xE0 && c <= 0xEF) {
        utf8Pending_ = 2;
        utf8Low_ = c == 0xE0 ? 0xA0 : 0x80;
        utf8High_ = c == 0xED ? 0x9F : 0xBF;
      } else if (c >= 0xF0 && c <= 0xF4) {
        utf8Pending_ = 3;
        utf8Low_ = c == 0xF0 ? 0x90 : 0x80;
        utf8High_ = c == 0xF4 ? 0x8F : 0xBF;
      } else {
        utf8Invalid_ = true;
      }
    } else {
      if (c < utf8Low_ || c > utf8High_) {
        utf8Invalid_ = true;
      } else {
        --utf8Pending_;
        utf8Low_ = 0x80, utf8High_ = 0xBF;
      }
    }
  }
  buffer_.append(bytes);
  return status();
}

VideohubBlockParser::Status VideohubBlockParser::status() const {
  if (overflowed_ || utf8Invalid_) return Status::Invalid;
  if (buffer_.empty() || std::string_view(buffer_).ends_with("\n\n")) return Status::Complete;
  return Status::NeedMore;
}

VideohubBurst VideohubBlockParser::finish() {
  VideohubBurst burst;
  burst.byteCount = byteCount_;
  if (overflowed_) {
    burst.status = VideohubBurst::Status::Overflow;
  } else if (utf8Invalid_ || utf8Pending_ != 0) {
    burst.status = VideohubBurst::Status::InvalidUtf8;
  } else {
    const std::string_view text(buffer_);
    std::size_t start = 0;
    while (start <= text.size()) {
      const std::size_t end = text.find("\n\n", start);
      const std::string_view piece =
          text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      // Pieces shorter than three characters (the empty ones between blank lines among them)
      // say nothing.
      if (utf16Length(piece) >= 3) burst.pieces.push_back(parseVideohubPiece(piece));
      if (end == std::string_view::npos) break;
      start = end + 2;
    }
  }
  buffer_.clear();
  if (buffer_.capacity() > 64 * 1024) std::string().swap(buffer_);  // a big dump does not pin memory
  byteCount_ = 0;
  overflowed_ = false;
  utf8Pending_ = 0;
  utf8Low_ = 0x80, utf8High_ = 0xBF;
  utf8Invalid_ = false;
  return burst;
}

VideohubBurst VideohubBlockParser::parse(std::string_view bytes) {
  VideohubBlockParser parser(std::max(bytes.size(), kDefaultCapacity));
  parser.feed(bytes);
  return parser.finish();
}

}  // namespace zirido
