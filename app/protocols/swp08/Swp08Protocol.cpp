#include "app/protocols/swp08/Swp08Protocol.hpp"

#include <algorithm>

namespace zirido::swp08 {

namespace {

std::uint8_t byteOf(int value) { return static_cast<std::uint8_t>(value & 0xff); }

constexpr auto kLongestNameCode = static_cast<std::uint8_t>(NameLength::ThirtyTwo);

void putStuffed(Bytes& out, std::uint8_t byte) {
  out.push_back(byte);
  if (byte == kDle) out.push_back(kDle);
}

// Matrix in the high nibble, level in the low one.
std::uint8_t matrixLevel(int matrix, int level) { return byteOf(((matrix & 0x0f) << 4) | (level & 0x0f)); }

bool fitsNibbles(int matrix, int level) { return matrix >= 0 && matrix < 16 && level >= 0 && level < 16; }

// Destination DIV 128 in bits 4-6, source DIV 128 in bits 0-2.
std::uint8_t multiplier(int destination, int source) {
  return byteOf((((destination >> 7) & 0x07) << 4) | ((source >> 7) & 0x07));
}

void putWord(Bytes& out, int value) {
  out.push_back(byteOf(value >> 8));
  out.push_back(byteOf(value));
}

int word(std::span<const std::uint8_t> data, std::size_t at) { return (data[at] << 8) | data[at + 1]; }

Bytes crosspointMessage(std::uint8_t shortCommand, const Crosspoint& point) {
  if (fitsShortForm(point)) {
    return {shortCommand, matrixLevel(point.matrix, point.level), multiplier(point.destination, point.source),
            byteOf(point.destination & 0x7f), byteOf(point.source & 0x7f)};
  }
  Bytes out{static_cast<std::uint8_t>(shortCommand + command::kExtended), byteOf(point.matrix), byteOf(point.level)};
  putWord(out, point.destination);
  putWord(out, point.source);
  return out;
}

std::vector<Bytes> namesMessages(std::uint8_t code, Bytes head, NameLength length, int first,
                                 std::span<const std::string> names) {
  std::vector<Bytes> out;
  const std::size_t width = characters(length), perMessage = namesPerMessage(length);
  for (std::size_t at = 0; at < names.size(); at += perMessage) {
    const std::size_t count = std::min(perMessage, names.size() - at);
    Bytes data{code};
    data.insert(data.end(), head.begin(), head.end());
    data.push_back(static_cast<std::uint8_t>(length));
    putWord(data, first + static_cast<int>(at));
    data.push_back(byteOf(static_cast<int>(count)));
    for (std::size_t i = 0; i < count; ++i) {
      std::string name = names[at + i].substr(0, width);
      name.resize(width, ' ');
      data.insert(data.end(), name.begin(), name.end());
    }
    out.push_back(std::move(data));
  }
  return out;
}

std::string nameText(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (std::uint8_t byte : bytes) text.push_back(byte >= 0x20 && byte <= 0x7e ? static_cast<char>(byte) : (byte ? '?' : ' '));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

Bytes frame(std::span<const std::uint8_t> data) {
  Bytes out{kDle, kStx};
  unsigned sum = 0;
  for (std::uint8_t byte : data) {
    putStuffed(out, byte);
    sum += byte;
  }
  const auto count = static_cast<std::uint8_t>(data.size());
  sum += count;
  putStuffed(out, count);
  putStuffed(out, static_cast<std::uint8_t>(-sum & 0xff));
  out.push_back(kDle);
  out.push_back(kEtx);
  return out;
}

std::vector<Received> Decoder::feed(std::span<const std::uint8_t> bytes) {
  std::vector<Received> out;
  for (std::uint8_t byte : bytes) {
    if (!afterDle_ && byte == kDle) {
      afterDle_ = true;
      continue;
    }
    if (afterDle_) {
      afterDle_ = false;
      if (byte == kStx) {
        // A new start abandons a frame that never ended: its end was lost on the way.
        if (inFrame_) out.push_back({Received::Kind::Bad, {}});
        inFrame_ = true;
        oversize_ = false;
        body_.clear();
      } else if (byte == kAck) {
        out.push_back({Received::Kind::Ack, {}});
      } else if (byte == kNak) {
        out.push_back({Received::Kind::Nak, {}});
      } else if (!inFrame_) {
        // Between frames anything else is noise.
      } else if (byte == kDle) {
        if (body_.size() < kMaxData + 2) {
          body_.push_back(kDle);
        } else {
          oversize_ = true;
        }
      } else if (byte == kEtx) {
        endFrame(out);
      } else {
        inFrame_ = false;
        body_.clear();
        out.push_back({Received::Kind::Bad, {}});
      }
      continue;
    }
    if (!inFrame_) continue;
    if (body_.size() < kMaxData + 2) {
      body_.push_back(byte);
    } else {
      oversize_ = true;
    }
  }
  return out;
}

void Decoder::endFrame(std::vector<Received>& out) {
  inFrame_ = false;
  Bytes body = std::move(body_);
  body_.clear();
  if (oversize_) {
    oversize_ = false;
    out.push_back({Received::Kind::Oversize, {}});
    return;
  }
  // At least a command, its count and the checksum.
  if (body.size() < 3) {
    out.push_back({Received::Kind::Bad, {}});
    return;
  }
  unsigned sum = 0;
  for (std::uint8_t byte : body) sum += byte;
  const std::size_t dataSize = body.size() - 2;
  if ((sum & 0xff) != 0 || body[dataSize] != dataSize) {
    out.push_back({Received::Kind::Bad, {}});
    return;
  }
  body.resize(dataSize);
  out.push_back({Received::Kind::Message, std::move(body)});
}

bool fitsShortForm(const Crosspoint& point) {
  return point.matrix >= 0 && point.matrix < 16 && point.level >= 0 && point.level < 16 && point.destination >= 0 &&
         point.destination < 1024 && point.source >= 0 && point.source < 1024;
}

Bytes interrogate(int matrix, int level, int destination) {
  Bytes data = crosspointMessage(command::kInterrogate, {matrix, level, destination, 0});
  data.resize(data.size() - (data[0] & command::kExtended ? 2 : 1));  // no source in a question
  return data;
}

Bytes connect(const Crosspoint& point) { return crosspointMessage(command::kConnect, point); }

Bytes tally(const Crosspoint& point) {
  Bytes data = crosspointMessage(command::kTally, point);
  if (data[0] & command::kExtended) data.push_back(0);  // status, for future use
  return data;
}

Bytes connected(const Crosspoint& point) {
  Bytes data = crosspointMessage(command::kConnected, point);
  if (data[0] & command::kExtended) data.push_back(0);
  return data;
}

Bytes tallyDumpRequest(int matrix, int level) {
  if (matrix >= 0 && matrix < 16 && level >= 0 && level < 16) return {command::kTallyDumpRequest, matrixLevel(matrix, level)};
  return {command::kExtendedTallyDumpRequest, byteOf(matrix), byteOf(level)};
}

std::vector<Bytes> tallyDump(int matrix, int level, std::span<const int> sources, DumpForm preferred) {
  std::vector<Bytes> out;
  const bool shortHeader = matrix >= 0 && matrix < 16 && level >= 0 && level < 16;
  int highest = static_cast<int>(sources.size()) - 1;
  for (int source : sources) highest = std::max(highest, source);
  const bool byteForm = preferred == DumpForm::Byte && shortHeader && highest <= kMaxByteFormPort;
  const std::size_t perMessage = byteForm ? kMaxTalliesPerByteMessage : kMaxTalliesPerWordMessage;
  for (std::size_t at = 0; at < sources.size(); at += perMessage) {
    const std::size_t count = std::min(perMessage, sources.size() - at);
    Bytes data;
    if (byteForm) {
      data = {command::kTallyDumpByte, matrixLevel(matrix, level), byteOf(static_cast<int>(count)),
              byteOf(static_cast<int>(at))};
      for (std::size_t i = 0; i < count; ++i) data.push_back(byteOf(sources[at + i]));
    } else {
      if (shortHeader) {
        data = {command::kTallyDumpWord, matrixLevel(matrix, level), byteOf(static_cast<int>(count))};
      } else {
        data = {command::kExtendedTallyDumpWord, byteOf(matrix), byteOf(level), byteOf(static_cast<int>(count))};
      }
      putWord(data, static_cast<int>(at));
      for (std::size_t i = 0; i < count; ++i) putWord(data, sources[at + i]);
    }
    out.push_back(std::move(data));
  }
  return out;
}

std::size_t characters(NameLength length) {
  return length == NameLength::ThirtyTwo ? 32 : 4 * (static_cast<std::size_t>(length) + 1);
}

std::size_t namesPerMessage(NameLength length) {
  switch (length) {
    case NameLength::Four:
      return 32;
    case NameLength::Eight:
      return 16;
    case NameLength::Twelve:
      return 10;
    case NameLength::Sixteen:
      return 8;
    case NameLength::ThirtyTwo:
      return 4;
  }
  return 4;
}

Bytes allSourceNamesRequest(int matrix, int level, NameLength length) {
  if (!fitsNibbles(matrix, level))
    return {command::kExtendedAllSourceNames, byteOf(matrix), byteOf(level), static_cast<std::uint8_t>(length)};
  return {command::kAllSourceNames, matrixLevel(matrix, level), static_cast<std::uint8_t>(length)};
}

Bytes allDestinationNamesRequest(int matrix, NameLength length) {
  if (!fitsNibbles(matrix, 0)) return {command::kExtendedAllDestinationNames, byteOf(matrix), static_cast<std::uint8_t>(length)};
  return {command::kAllDestinationNames, matrixLevel(matrix, 0), static_cast<std::uint8_t>(length)};
}

std::vector<Bytes> sourceNames(int matrix, int level, NameLength length, int first,
                               std::span<const std::string> names) {
  if (!fitsNibbles(matrix, level))
    return namesMessages(command::kExtendedSourceNames, {byteOf(matrix), byteOf(level)}, length, first, names);
  return namesMessages(command::kSourceNames, {matrixLevel(matrix, level)}, length, first, names);
}

std::vector<Bytes> destinationNames(int matrix, NameLength length, int first, std::span<const std::string> names) {
  if (!fitsNibbles(matrix, 0))
    return namesMessages(command::kExtendedDestinationNames, {byteOf(matrix)}, length, first, names);
  return namesMessages(command::kDestinationNames, {matrixLevel(matrix, 0)}, length, first, names);
}

Message parse(std::span<const std::uint8_t> data) {
  Message message;
  if (data.empty()) {
    message.kind = Message::Kind::Malformed;
    return message;
  }
  message.command = data[0];
  message.extended = (data[0] & command::kExtended) != 0;
  const std::size_t size = data.size();
  const auto malformed = [&message] {
    message.kind = Message::Kind::Malformed;
    return message;
  };
  const auto shortHeader = [&message, data] {
    message.point.matrix = data[1] >> 4;
    message.point.level = data[1] & 0x0f;
  };
  const auto shortPorts = [&message, data](bool withSource) {
    message.point.destination = ((data[2] >> 4) & 0x07) * 128 + (data[3] & 0x7f);
    message.badSource = (data[2] & 0x08) != 0;
    if (withSource) message.point.source = (data[2] & 0x07) * 128 + (data[4] & 0x7f);
  };
  switch (data[0]) {
    case command::kInterrogate:
      if (size < 4) return malformed();
      message.kind = Message::Kind::Interrogate;
      shortHeader();
      shortPorts(false);
      return message;
    case command::kConnect:
    case command::kTally:
    case command::kConnected:
      if (size < 5) return malformed();
      message.kind = data[0] == command::kConnect ? Message::Kind::Connect
                     : data[0] == command::kTally ? Message::Kind::Tally
                                                  : Message::Kind::Connected;
      shortHeader();
      shortPorts(true);
      return message;
    case command::kExtendedInterrogate:
      if (size < 5) return malformed();
      message.kind = Message::Kind::Interrogate;
      message.point = {data[1], data[2], word(data, 3), 0};
      return message;
    case command::kExtendedConnect:
    case command::kExtendedTally:
    case command::kExtendedConnected:
      if (size < 7) return malformed();
      message.kind = data[0] == command::kExtendedConnect ? Message::Kind::Connect
                     : data[0] == command::kExtendedTally ? Message::Kind::Tally
                                                          : Message::Kind::Connected;
      message.point = {data[1], data[2], word(data, 3), word(data, 5)};
      return message;
    case command::kTallyDumpRequest:
      if (size < 2) return malformed();
      message.kind = Message::Kind::TallyDumpRequest;
      shortHeader();
      return message;
    case command::kExtendedTallyDumpRequest:
      if (size < 3) return malformed();
      message.kind = Message::Kind::TallyDumpRequest;
      message.point.matrix = data[1];
      message.point.level = data[2];
      return message;
    case command::kTallyDumpByte: {
      if (size < 4) return malformed();
      const std::size_t count = data[2];
      if (size != 4 + count) return malformed();
      message.kind = Message::Kind::TallyDump;
      shortHeader();
      message.first = data[3];
      for (std::size_t i = 0; i < count; ++i) message.sources.push_back(data[4 + i]);
      return message;
    }
    case command::kTallyDumpWord:
    case command::kExtendedTallyDumpWord: {
      const std::size_t head = data[0] == command::kTallyDumpWord ? 5 : 6;
      if (size < head) return malformed();
      const std::size_t count = data[head - 3];
      if (size != head + 2 * count) return malformed();
      message.kind = Message::Kind::TallyDump;
      if (head == 5) {
        shortHeader();
      } else {
        message.point.matrix = data[1];
        message.point.level = data[2];
      }
      message.first = word(data, head - 2);
      for (std::size_t i = 0; i < count; ++i) message.sources.push_back(word(data, head + 2 * i));
      return message;
    }
    case command::kAllSourceNames:
    case command::kAllDestinationNames:
      if (size < 3 || data[2] > kLongestNameCode) return malformed();
      message.kind = data[0] == command::kAllSourceNames ? Message::Kind::SourceNamesRequest
                                                         : Message::Kind::DestinationNamesRequest;
      shortHeader();
      if (message.kind == Message::Kind::DestinationNamesRequest) message.point.level = 0;
      message.nameLength = static_cast<NameLength>(data[2]);
      return message;
    case command::kExtendedAllSourceNames:
      if (size < 4 || data[3] > kLongestNameCode) return malformed();
      message.kind = Message::Kind::SourceNamesRequest;
      message.point.matrix = data[1];
      message.point.level = data[2];
      message.nameLength = static_cast<NameLength>(data[3]);
      return message;
    case command::kExtendedAllDestinationNames:
      if (size < 3 || data[2] > kLongestNameCode) return malformed();
      message.kind = Message::Kind::DestinationNamesRequest;
      message.point.matrix = data[1];
      message.nameLength = static_cast<NameLength>(data[2]);
      return message;
    case command::kSourceNames:
    case command::kDestinationNames:
    case command::kExtendedSourceNames:
    case command::kExtendedDestinationNames: {
      // After the command: matrix/level in one byte, or matrix (and for sources level) in
      // bytes of their own.
      const std::size_t head = data[0] == command::kExtendedSourceNames ? 3 : 2;
      const bool extendedHeader = data[0] == command::kExtendedSourceNames || data[0] == command::kExtendedDestinationNames;
      if (size < head + 4 || data[head] > kLongestNameCode) return malformed();
      message.nameLength = static_cast<NameLength>(data[head]);
      const std::size_t width = characters(message.nameLength), count = data[head + 3];
      if (size != head + 4 + count * width) return malformed();
      message.kind = data[0] == command::kSourceNames || data[0] == command::kExtendedSourceNames
                         ? Message::Kind::SourceNames
                         : Message::Kind::DestinationNames;
      if (!extendedHeader) {
        shortHeader();
      } else {
        message.point.matrix = data[1];
        message.point.level = head == 3 ? data[2] : 0;
      }
      message.first = word(data, head + 1);
      for (std::size_t i = 0; i < count; ++i)
        message.names.push_back(nameText(data.subspan(head + 4 + i * width, width)));
      return message;
    }
    default:
      message.kind = Message::Kind::Other;
      return message;
  }
}

}  // namespace zirido::swp08
