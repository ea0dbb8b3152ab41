// libFuzzer target: the request parser and what the server derives from a request. The first
// byte chooses where the input is cut in two, so partial feeds are explored as well.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/platform/Utf8.hpp"
#include "app/server/HttpRequest.hpp"
#include "app/server/HttpResponse.hpp"

namespace {

zirido::HttpRequestParser::Result parse(std::string_view bytes, std::size_t cut, zirido::HttpRequestParser& parser) {
  cut = cut % (bytes.size() + 1);
  auto result = parser.feed(bytes.substr(0, cut));
  std::size_t taken = parser.consumed();
  if (result == zirido::HttpRequestParser::Result::needMore) {
    result = parser.feed(bytes.substr(cut));
    taken += parser.consumed();
  }
  if (taken > bytes.size()) std::abort();
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  zirido::HttpRequestParser whole;
  const auto expected = whole.feed(bytes);
  zirido::HttpRequestParser split;
  // Cutting the bytes anywhere never changes the verdict.
  if (parse(bytes, data[0] * 31u, split) != expected) std::abort();

  if (expected == zirido::HttpRequestParser::Result::complete) {
    const auto& request = whole.request();
    if (request.path.empty() || !zirido::isValidUtf8(request.path)) std::abort();
    const auto path = zirido::handedOnPath(request.path);
    (void)zirido::splitPathComponents(request.path);
    for (bool expectsBody : {false, true}) {
      const auto decision = zirido::decideAfterHeader(request, expectsBody);
      if (decision.kind == zirido::HeaderDecision::Kind::readBody &&
          (decision.bodyLength < 1 || decision.bodyLength > zirido::kHttpMaxBodyLength))
        std::abort();
    }
    (void)zirido::makeDataResponse(request, std::string(path), std::nullopt, {}).serialize();
  }
  return 0;
}
