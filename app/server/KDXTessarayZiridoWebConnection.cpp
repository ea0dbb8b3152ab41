#include "app/server/KDXTessarayZiridoWebConnection.hpp"

#include "app/server/LineProtocolServer.hpp"

namespace zirido {

// What the hub holds of a subscriber: it takes each event onto the connection's queue.
class KDXTessarayZiridoWebConnection::Subscription : public EventSink {
 public:
  Subscription(std::weak_ptr<KDXTessarayZiridoWebConnection> connection, SerialQueue queue)
      : connection_(std::move(connection)), queue_(std::move(queue)) {}
  void deliver(const StreamEvent& event) override {
    queue_.async([connection = connection_, event] {
      if (auto self = connection.lock()) self->eventArrived(event);
    });
  }
  void keepAlive() override {
    queue_.async([connection = connection_] {
      if (auto self = connection.lock()) self->keepAliveDue();
    });
  }

 private:
  std::weak_ptr<KDXTessarayZiridoWebConnection> connection_;
  SerialQueue queue_;
};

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

namespace zirido {

bool KDXTessarayZiridoWebConnection::streamsResponse(const std::string& method, const std::string& path) const {
  return method == "GET" && equalsIgnoringCase(path, "events");
}

void KDXTessarayZiridoWebConnection::streamDidStart() {
  writing_ = true;  // the head
  hub_ = RouterEventHub::forRouter(router_, streamLimits());
  queue_.emplace(streamLimits().queueLength);
  subscription_ = std::make_shared<Subscription>(
      std::static_pointer_cast<KDXTessarayZiridoWebConnection>(shared_from_this()), socketQueue());
  for (auto& event : hub_->subscribe(subscription_, parseLastEventId(request().header("Last-Event-ID"))))
    queue_->push(std::move(event));
}

void KDXTessarayZiridoWebConnection::eventArrived(const StreamEvent& event) {
  if (!hub_ || !queue_) return;
  queue_->push(event);
  if (!writing_) writeNext();
}

void KDXTessarayZiridoWebConnection::keepAliveDue() {
  static const auto comment = std::make_shared<const std::string>(":\n\n");
  if (!hub_ || !queue_ || writing_ || !queue_->empty()) return;
  writing_ = true;
  writeStream(comment);
}

void KDXTessarayZiridoWebConnection::streamDidDrain() {
  writing_ = false;
  writeNext();
}

void KDXTessarayZiridoWebConnection::writeNext() {
  if (!hub_ || !queue_) return;
  auto text = queue_->next([this] { return hub_->snapshot(); });
  if (!text) return;
  writing_ = true;
  writeStream(std::move(text));
}

void KDXTessarayZiridoWebConnection::connectionDidClose() {
  if (hub_ && subscription_) hub_->unsubscribe(subscription_.get());
  subscription_.reset();
  hub_.reset();
  queue_.reset();
}

}  // namespace zirido
