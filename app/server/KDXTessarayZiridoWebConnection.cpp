#include "app/server/KDXTessarayZiridoWebConnection.hpp"

#include "app/server/LineProtocolServer.hpp"
#include "app/server/PresetRoutes.hpp"

namespace zirido {

namespace {

std::string toLower(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

KDXTessarayZiridoWebConnection::KDXTessarayZiridoWebConnection(std::shared_ptr<AsyncSocket> socket,
                                                               std::weak_ptr<KDXWebConnectionDelegate> delegate,
                                                               std::shared_ptr<const RouterQueries> router,
                                                               std::filesystem::path resourceDirectory)
    : KDXTessarayZiridoWebConnection(std::move(socket), std::move(delegate), std::move(router),
                                     std::make_shared<const std::filesystem::path>(std::move(resourceDirectory))) {}

KDXTessarayZiridoWebConnection::KDXTessarayZiridoWebConnection(
    std::shared_ptr<AsyncSocket> socket, std::weak_ptr<KDXWebConnectionDelegate> delegate,
    std::shared_ptr<const RouterQueries> router, std::shared_ptr<const std::filesystem::path> resourceDirectory)
    : KDXWebConnection(std::move(socket), std::move(delegate)),
      api_(router, std::move(resourceDirectory)),
      router_(std::move(router)) {}

std::string KDXTessarayZiridoWebConnection::lineProtocolAnswer(std::string_view command, bool mayChange) {
  return answerLineCommand(*router_, command, mayChange);
}

bool KDXTessarayZiridoWebConnection::responseMayBlock(const std::string& method, const std::string& path) const {
  const auto lowerPath = toLower(path);
  // A switch that the driver only queues is made on the spot, without a turn of the handler
  // queue between the request and the router.
  if (method == "PUT" && lowerPath.starts_with("outputs/")) return !router_->switchesWithoutWaiting();
  return presetRouteMayBlock(method, lowerPath);
}

std::shared_ptr<const std::string> KDXTessarayZiridoWebConnection::sharedResponseForMethod(const std::string& method,
                                                                                        const std::string& path) {
  auto list = api_.sharedList(method, toLower(path));
  if (list) setOutgoingContentTypeStringForType(ContentKind::json);
  return list;
}

std::optional<std::string> KDXTessarayZiridoWebConnection::responseForMethod(const std::string& method,
                                                                             const std::string& path) {
  auto answer = api_.respond(method, path, incomingBody());
  if (!answer) return std::nullopt;
  if (answer->contentType)
    setOutgoingContentType(answer->contentType);
  else
    setOutgoingContentTypeStringForType(answer->contentKind);
  return std::move(answer->body);
}

}  // namespace zirido
