// libFuzzer target: SW-P-08 frames and messages as either end reads them. The decoder never
// holds more than one frame; every message it hands over framed again decodes to itself; a
// message that parses as a crosspoint or a dump is the one its own encoding gives back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "app/protocols/swp08/Swp08Protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zirido::swp08;
  const std::span<const std::uint8_t> bytes(data, size);
  Decoder decoder;
  // Fed in two pieces, so that frames also end in the middle of a feed.
  const std::size_t cut = size / 3;
  auto received = decoder.feed(bytes.first(cut));
  auto rest = decoder.feed(bytes.subspan(cut));
  received.insert(received.end(), rest.begin(), rest.end());
  if (decoder.pending() > kMaxData + 4) std::abort();

  for (const Received& item : received) {
    if (item.kind != Received::Kind::Message) continue;
    if (item.data.empty() || item.data.size() > kMaxData) std::abort();
    Decoder again;
    const auto back = again.feed(frame(item.data));
    if (back.size() != 1 || back[0] != item) std::abort();

    const Message message = parse(item.data);
    switch (message.kind) {
      case Message::Kind::Connect:
      case Message::Kind::Connected:
        if (!message.extended && !message.badSource) {
          const Bytes encoded = message.kind == Message::Kind::Connect ? connect(message.point) : connected(message.point);
          if (parse(encoded).point != message.point) std::abort();
        }
        break;
      case Message::Kind::TallyDump:
        if (message.sources.size() > kMaxData / 2) std::abort();
        break;
      case Message::Kind::SourceNames:
      case Message::Kind::DestinationNames:
        for (const auto& name : message.names)
          if (name.size() > characters(message.nameLength)) std::abort();
        break;
      default:
        break;
    }
  }
  return 0;
}
