#include "app/protocols/videohub/VideohubBlockParser.hpp"

#include <algorithm>
#include <limits>

#include "app/platform/Utf8.hpp"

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

// "3 L", "3 true": an output and one word (trailing blanks dropped); nothing for a line
// without an output in the table.
struct OutputAndWord {
  std::int32_t output;
  std::string_view word;
};
std::optional<OutputAndWord> scanOutputAndWord(std::string_view line) {
  std::size_t pos = 0;
  const auto output = scanIndex(line, pos);
  if (!output) return std::nullopt;
  skipSpace(line, pos);
  std::string_view word = line.substr(pos);
  while (!word.empty() && isSpace(word.back())) word.remove_suffix(1);
  return OutputAndWord{*output, word};
}

// "3 L": an output and one letter; a line with another letter, or none, is skipped.
void parseLockLine(std::string_view line, std::vector<VideohubLock>& locks) {
  const auto found = scanOutputAndWord(line);
  if (!found) return;
  if (found->word == "U") {
    locks.push_back({found->output, VideohubLockState::Unlocked});
  } else if (found->word == "O") {
    locks.push_back({found->output, VideohubLockState::LockedByUs});
  } else if (found->word == "L") {
    locks.push_back({found->output, VideohubLockState::LockedByOther});
  }
}

// "3 true": an output and its take mode; anything else is skipped.
void parseTakeModeLine(std::string_view line, std::vector<VideohubTakeMode>& modes) {
  const auto found = scanOutputAndWord(line);
  if (found && (found->word == "true" || found->word == "false")) modes.push_back({found->output, found->word == "true"});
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
      {"CONFIGURATION", VideohubBlockKind::Configuration},
      {"TAKE MODE", VideohubBlockKind::TakeMode},
  };
  for (const auto& [prefix, kind] : kHeaders) {
    if (firstLine.starts_with(prefix)) return kind;
  }
  return VideohubBlockKind::Unknown;
}

bool isDocumentedVideohubBlock(std::string_view firstLine) {
  if (videohubBlockKind(firstLine) != VideohubBlockKind::Unknown) return true;
  // The blocks of larger models and of protocol 2.8 that the program reads past.
  static constexpr std::string_view kOthers[] = {
      "PROTOCOL PREAMBLE:", "END PRELUDE:",     "NETWORK:",         "NETWORK INTERFACE ", "VIDEO INPUT STATUS:",
      "VIDEO OUTPUT STATUS:", "VIDEO MONITORING OUTPUT ", "SERIAL PORT ", "PROCESSING UNIT ", "FRAME ",
      "ALARM STATUS:",
  };
  for (std::string_view prefix : kOthers) {
    if (firstLine.starts_with(prefix)) return true;
  }
  return false;
}

std::string_view videohubBlockName(std::string_view text) {
  const std::string_view header = text.substr(0, text.find('\n'));
  const std::size_t colon = header.find(':');
  return colon == std::string_view::npos ? header : header.substr(0, colon + 1);
}

VideohubPiece parseVideohubPiece(std::string_view text) {
  VideohubPiece piece;
  piece.text = std::string(text);
  piece.byteCount = text.size();
  if (!isValidUtf8(text)) {
    piece.type = VideohubPiece::Type::NotText;
    return piece;
  }
  const std::size_t length = utf16Length(text);
  if (length < 11) {
    piece.type = VideohubPiece::Type::Answer;
    return piece;
  }
  piece.type = VideohubPiece::Type::Block;
  const std::size_t headerEnd = text.find('\n');
  piece.kind = videohubBlockKind(text.substr(0, headerEnd));
  piece.documented = isDocumentedVideohubBlock(text.substr(0, headerEnd));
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
      forEachLine(body, [&](std::string_view line) { parseLockLine(line, piece.locks); });
      break;
    case VideohubBlockKind::Configuration:
      forEachLine(body, [&](std::string_view line) {
        if (line == "Take Mode: true") piece.takeMode = true;
        if (line == "Take Mode: false") piece.takeMode = false;
      });
      break;
    case VideohubBlockKind::TakeMode:
      forEachLine(body, [&](std::string_view line) { parseTakeModeLine(line, piece.takeModes); });
      break;
    case VideohubBlockKind::Unknown:
      break;
  }
  return piece;
}

namespace {

// Pieces shorter than three characters (the empty ones between blank lines among them) say
// nothing; a piece that is not text is always said, so that it can be reported.
void addPiece(std::string_view text, VideohubBurst& out) {
  VideohubPiece piece = parseVideohubPiece(text);
  if (piece.type == VideohubPiece::Type::NotText || utf16Length(text) >= 3) out.pieces.push_back(std::move(piece));
}

}  // namespace

VideohubBlockParser::VideohubBlockParser(std::size_t capacity) : capacity_(capacity) {}

VideohubBurst VideohubBlockParser::feed(std::string_view bytes) {
  VideohubBurst out;
  if (bytes.empty()) return out;
  // Carriage returns before a line feed go; any other stays. A "\r" at the end of a read
  // waits for the next byte to know which it is.
  std::string normalised;
  const bool anyCarriageReturn = pendingCarriageReturn_ || bytes.find('\r') != std::string_view::npos;
  std::string_view text = bytes;
  if (anyCarriageReturn) {
    normalised.reserve(bytes.size() + 1);
    for (char c : bytes) {
      if (pendingCarriageReturn_) {
        pendingCarriageReturn_ = false;
        if (c != '\n') normalised += '\r';
      }
      if (c == '\r') {
        pendingCarriageReturn_ = true;
      } else {
        normalised += c;
      }
    }
    text = normalised;
  }
  append(text, out);
  return out;
}

void VideohubBlockParser::append(std::string_view text, VideohubBurst& out) {
  if (discarding_) {
    // The over-long piece ends at the next blank line; what follows it is read again.
    std::size_t resume = std::string_view::npos;
    if (discardedNewline_ && !text.empty() && text.front() == '\n') {
      resume = 1;
    } else if (const std::size_t end = text.find("\n\n"); end != std::string_view::npos) {
      resume = end + 2;
    }
    if (resume == std::string_view::npos) {
      out.droppedBytes += text.size();
      if (!text.empty()) discardedNewline_ = text.back() == '\n';
      return;
    }
    out.droppedBytes += resume;
    discarding_ = false;
    discardedNewline_ = false;
    text.remove_prefix(resume);
  }
  buffer_.append(text);
  takePieces(out);
  if (buffer_.size() > capacity_) {
    out.overflowed = true;
    out.droppedBytes += buffer_.size();
    discarding_ = true;
    discardedNewline_ = buffer_.back() == '\n';
    std::string().swap(buffer_);
    scanned_ = 0;
  }
}

void VideohubBlockParser::takePieces(VideohubBurst& out) {
  const std::string_view text(buffer_);
  // Only the bytes that came since the last look can hold a new blank line (one byte back,
  // for a line feed that ended the previous read).
  const std::size_t from = scanned_ > 0 ? scanned_ - 1 : 0;
  std::size_t start = 0;
  std::size_t end;
  while ((end = text.find("\n\n", std::max(start, from))) != std::string_view::npos) {
    addPiece(text.substr(start, end - start), out);
    start = end + 2;
  }
  if (start > 0) buffer_.erase(0, start);
  if (buffer_.empty() && buffer_.capacity() > 64 * 1024) std::string().swap(buffer_);  // a big dump does not pin memory
  scanned_ = buffer_.size();
}

VideohubBurst VideohubBlockParser::finish() {
  VideohubBurst out;
  if (pendingCarriageReturn_) buffer_ += '\r';
  if (!buffer_.empty()) addPiece(buffer_, out);
  std::string().swap(buffer_);
  scanned_ = 0;
  pendingCarriageReturn_ = false;
  discarding_ = false;
  discardedNewline_ = false;
  return out;
}

VideohubBurst VideohubBlockParser::parse(std::string_view bytes) {
  VideohubBlockParser parser(std::max(bytes.size(), kDefaultCapacity));
  VideohubBurst all = parser.feed(bytes);
  VideohubBurst rest = parser.finish();
  for (auto& piece : rest.pieces) all.pieces.push_back(std::move(piece));
  return all;
}

}  // namespace zirido
