#include "app/server/KDXTessarayZiridoWebConnection.hpp"

#include "app/server/LineProtocolServer.hpp"

namespace zirido {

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
  return api_.mayWaitOnRouter(method, path);
}

bool KDXTessarayZiridoWebConnection::requestNeedsToken(const std::string& method, const std::string& path) const {
  return RestApi::needsToken(method, path);
}

std::shared_ptr<const std::string> KDXTessarayZiridoWebConnection::sharedResponseForMethod(const std::string& method,
                                                                                           const std::string& path) {
  auto list = api_.sharedList(method, path);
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
  if (answer->status != 200) setOutgoingStatus(answer->status);
  return std::move(answer->body);
}

}  // namespace zirido
