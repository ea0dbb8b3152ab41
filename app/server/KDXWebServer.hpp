#pragma once
// A small HTTP/1.1 server: one request per connection. It listens on one port on every
// interface, hands each accepted connection to a connection object made by its connection
// class, keeps the live connections, and announces itself over DNS-SD through a
// ServicePublisher.
//
// start(), stop() and the service operations are meant for one thread (the main loop).
// Each loop accepts on a serial queue of the server's; each connection runs on a queue of
// its own, on the loop that accepted it.
//
//   auto server = std::make_unique<KDXWebServer>(2028, "_matrixswitcher._tcp.", std::nullopt,
//                                                name, TXTRecord{{"Version", version}});
//   server->setConnectionClass<KDXTessarayZiridoWebConnection>(routerQueries, resourceFolder);
//   if (!server->start()) ...   // port taken or invalid

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/SerialQueue.hpp"
#include "app/server/AsyncSocket.hpp"
#include "app/server/BodyBudget.hpp"
#include "app/server/HandlerQueue.hpp"
#include "app/server/KDXWebConnection.hpp"
#include "app/server/ServicePublisher.hpp"

namespace zirido {

// The event loops that serve the web servers' sockets, one thread each, one for each
// processor (at most four). Each accepts for itself, and a connection stays on the loop that
// accepted it: accepting, reading, answering from what is already known and writing follow
// each other without a hand-over between threads (threads of one pool taking turns with a
// connection cost more in waking each other than the answers). Nothing on them waits on a
// router: answers that may are made on the handler queue. They live as long as the
// process, so that a handler finishing late never finds them gone.
const std::vector<std::unique_ptr<ThreadPool>>& webServerLoops();
// The first of them.
ThreadPool& webServerThreadPool();

// The most connections served at once; when one more comes, the idlest is closed. Well below
// the usual limit of open files, which the programs raise to its hard limit at start.
inline constexpr std::size_t kHttpMaxConnections = 512;

class KDXWebServer {
 public:
  // Makes the connection object for an accepted socket; nothing to refuse the connection.
  using ConnectionFactory = std::function<std::shared_ptr<KDXWebConnection>(
      std::shared_ptr<AsyncSocket> socket, std::weak_ptr<KDXWebConnectionDelegate> delegate)>;

  // `port` 0 listens on any free port (see listeningPort()). A `netServiceName` of none is the
  // host name without ".local"; a domain of none is the default domain. With the default
  // `pool` every one of webServerLoops() accepts and serves; with another, that one alone.
  KDXWebServer(std::int32_t port, std::string netServiceType, std::optional<std::string> netServiceDomain,
               std::optional<std::string> netServiceName, std::optional<TXTRecord> txtRecord,
               ThreadPool& pool = webServerThreadPool());
  // Stops, waits for the answers being made on the connections' queues, closes the
  // connections that are still open, and closes its own handler queue (see setHandlerQueue).
  ~KDXWebServer();
  KDXWebServer(const KDXWebServer&) = delete;
  KDXWebServer& operator=(const KDXWebServer&) = delete;

  // Replaces the service; a running server withdraws the old one and publishes the new one.
  void updateBonjourService(std::optional<std::string> domain, std::string type, std::optional<std::string> name,
                            std::optional<TXTRecord> txtRecord);

  // The class of the connection objects: KDXWebConnection or a subclass of it, constructed
  // with the socket, the delegate and `args`.
  template <typename Connection, typename... Args>
    requires std::derived_from<Connection, KDXWebConnection>
  void setConnectionClass(Args... args) {
    setConnectionFactory(
        [args...](std::shared_ptr<AsyncSocket> socket,
                  std::weak_ptr<KDXWebConnectionDelegate> delegate) -> std::shared_ptr<KDXWebConnection> {
          return std::make_shared<Connection>(std::move(socket), std::move(delegate), args...);
        });
  }
  // An empty factory is ignored.
  void setConnectionFactory(ConnectionFactory factory);
  // Who publishes the service; none: it is not published.
  void setServicePublisher(std::shared_ptr<ServicePublisher> publisher);
  // For new connections (tests shorten them).
  void setTimeouts(const HttpTimeouts& timeouts);
  // The address to listen on, an IPv4 or IPv6 literal; "" (the default): every interface.
  // Before start().
  void setBindAddress(std::string address) { bindAddress_ = std::move(address); }
  // Asked once for each request: who may use the server from a browser and change things.
  // Open (any origin, no token) when none is set.
  void setAccessPolicyProvider(std::function<HttpAccessPolicy()> provider);
  // Where answers that may block are made. By default the server has a queue of its own,
  // which it closes (waiting for the answer being made) when destroyed; a queue handed in
  // here outlives the server and is its owner's to close before what the answers use goes
  // away, so that destroying the server never waits for a slow router.
  void setHandlerQueue(std::shared_ptr<HandlerQueue> queue);
  // The most connections at once (kHttpMaxConnections by default) and the body budget
  // (kHttpBodyBudget by default).
  void setMaxConnections(std::size_t count);
  std::shared_ptr<BodyBudget> bodyBudget() const;
  // The bounds of the live-update streams (GET /events): EventStreamLimits::standard() by
  // default. Their cap stands beside the cap on connections: streams are never closed to make
  // room for requests, and requests never wait for a stream to end.
  void setEventStreamLimits(const EventStreamLimits& limits);
  // Streams open now.
  std::size_t streamCount() const;

  // Listens and publishes; false (nothing published) when the port is taken or invalid.
  bool start();
  // Withdraws the service and closes the listening socket; accepted connections run on.
  void stop();

  bool isRunning() const { return running_; }
  std::int32_t port() const { return port_; }
  std::string netServiceName() const { return netService_.name; }
  // The service as published (its port is the one listened on).
  NetService netService() const;
  bool isPublished() const { return publication_ != nullptr; }

  // The port actually listened on; 0 when not running.
  std::uint16_t listeningPort() const;
  // Why the last start() failed.
  std::string lastError() const { return lastError_; }
  // Connections accepted and not yet finished.
  std::size_t connectionCount() const;

 private:
  class Core;
  void publish();

  ThreadPool& pool_;
  std::shared_ptr<Core> core_;
  std::vector<std::shared_ptr<AsyncSocket>> listenSockets_;  // the first one's port is the server's
  std::int32_t port_;
  NetService netService_;
  std::shared_ptr<ServicePublisher> publisher_;
  std::unique_ptr<ServicePublication> publication_;
  std::atomic<bool> running_{false};
  std::string lastError_;
  std::string bindAddress_;
  std::shared_ptr<HandlerQueue> ownHandlers_;  // none once a shared queue is set
};

}  // namespace zirido
