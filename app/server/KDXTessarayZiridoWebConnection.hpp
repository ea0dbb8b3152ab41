#pragma once
// The connection class that puts the REST API (RestApi.hpp) and the line protocol on the HTTP
// server.

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/RouterQueries.hpp"
#include "app/server/EventStream.hpp"
#include "app/server/KDXWebConnection.hpp"
#include "app/server/RestApi.hpp"

namespace zirido {

class KDXTessarayZiridoWebConnection : public KDXWebConnection {
 public:
  KDXTessarayZiridoWebConnection(std::shared_ptr<AsyncSocket> socket, std::weak_ptr<KDXWebConnectionDelegate> delegate,
                                 std::shared_ptr<const RouterQueries> router,
                                 std::filesystem::path resourceDirectory = defaultResourceDirectory());
  // With the resource folder of all connections (the server makes one for each client).
  KDXTessarayZiridoWebConnection(std::shared_ptr<AsyncSocket> socket, std::weak_ptr<KDXWebConnectionDelegate> delegate,
                                 std::shared_ptr<const RouterQueries> router,
                                 std::shared_ptr<const std::filesystem::path> resourceDirectory);

  std::optional<std::string> responseForMethod(const std::string& method, const std::string& path) override;
  bool servesLineProtocol() const override { return true; }
  std::string lineProtocolAnswer(std::string_view command, bool mayChange) override;
  // As the route table says: a switch and a preset recall wait for the router; everything else
  // reads what is already known.
  bool responseMayBlock(const std::string& method, const std::string& path) const override;
  bool requestNeedsToken(const std::string& method, const std::string& path) const override;
  // The lists, written from the rendering that all requests share.
  std::shared_ptr<const std::string> sharedResponseForMethod(const std::string& method,
                                                             const std::string& path) override;
  // GET /events: the router's changes as Server-Sent Events (EventStream.hpp).
  bool streamsResponse(const std::string& method, const std::string& path) const override;

 protected:
  void streamDidStart() override;
  void streamDidDrain() override;
  void connectionDidClose() override;

 private:
  class Subscription;
  // On the connection's queue.
  void eventArrived(const StreamEvent& event);
  void keepAliveDue();
  void writeNext();

  std::shared_ptr<RouterEventHub> hub_;
  std::shared_ptr<Subscription> subscription_;
  // What waits to be written, at most the limits' queue length; past it, a snapshot instead.
  std::optional<SubscriberQueue> queue_;
  bool writing_ = false;
  RestApi api_;
  std::shared_ptr<const RouterQueries> router_;
};

}  // namespace zirido
