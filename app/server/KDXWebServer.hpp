#pragma once
// A small HTTP/1.1 server: one request per connection. It listens on one port on every
// interface, hands each accepted connection to a connection object made by its connection
// class, keeps the live connections, and announces itself over DNS-SD through a
// ServicePublisher.
//
// start(), stop() and the service operations are meant for one thread (the main loop).
// Accepting and the list of connections run on the server's own serial queue; each
// connection runs on a queue of its own.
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

#include "app/platform/SerialQueue.hpp"
#include "app/server/AsyncSocket.hpp"
#include "app/server/KDXWebConnection.hpp"
#include "app/server/ServicePublisher.hpp"

namespace zirido {

class KDXWebServer {
 public:
  // Makes the connection object for an accepted socket; nothing to refuse the connection.
  using ConnectionFactory = std::function<std::shared_ptr<KDXWebConnection>(
      std::shared_ptr<AsyncSocket> socket, std::weak_ptr<KDXWebConnectionDelegate> delegate)>;

  // `port` 0 listens on any free port (see listeningPort()). A `netServiceName` of none is the
  // host name without ".local"; a domain of none is the default domain.
  KDXWebServer(std::int32_t port, std::string netServiceType, std::optional<std::string> netServiceDomain,
               std::optional<std::string> netServiceName, std::optional<TXTRecord> txtRecord,
               ThreadPool& pool = ThreadPool::shared());
  // Stops, and closes the connections that are still open.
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
  // Who publishes the service; ServicePublisher::shared() when none is set.
  void setServicePublisher(std::shared_ptr<ServicePublisher> publisher);
  // For new connections (tests shorten them).
  void setTimeouts(const HttpTimeouts& timeouts);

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
  std::shared_ptr<AsyncSocket> listenSocket_;
  std::int32_t port_;
  NetService netService_;
  std::shared_ptr<ServicePublisher> publisher_;
  std::unique_ptr<ServicePublication> publication_;
  std::atomic<bool> running_{false};
  std::string lastError_;
};

}  // namespace zirido
