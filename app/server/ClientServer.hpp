// What the servers for control clients (the Videohub and SW-P-08 servers) share around their own
// protocol: the listener and the clients it admitted, each client's reads and its capped queue of
// writes, closing a client (at once, or once what it has been told is written), the switch path,
// and the push of router changes, coalesced onto the main loop. All of it runs on the main loop;
// nothing there waits for a client.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include "app/platform/ConsoleLog.hpp"
#include "app/platform/RunLoop.hpp"
#include "app/server/ClientListener.hpp"
#include "app/server/ClientSwitches.hpp"

namespace zirido {

// One client's connection; `Bytes` is what one write sends. A server's client type derives
// from it with what its protocol keeps.
template <class Written>
struct ServedClient {
  using Bytes = Written;
  explicit ServedClient(asio::ip::tcp::socket s) : socket(std::move(s)) {}
  asio::ip::tcp::socket socket;
  std::string peer;
  std::array<typename Bytes::value_type, 4096> readBuffer{};
  std::deque<Bytes> outgoing;
  std::size_t queuedBytes = 0;
  bool writing = false;
  bool open = true;
  bool refusalSaid = false;  // changes refused by the access policy: said once per client
  // Being closed once what it has been told is written (or the deadline passes): nothing more
  // is read from it or queued for it.
  bool closing = false;
  Timer closeDeadline;
};

// The server `Server` derives from ClientServer<Server, Client> and provides, on the main loop:
//   std::shared_ptr<Client> newClient(asio::ip::tcp::socket)  a client for an admitted socket;
//   void admitted(const std::shared_ptr<Client>&)   it is listed, before the first read;
//   void received(const std::shared_ptr<Client>&, std::size_t n)  n bytes in its readBuffer;
//   void started()  listening, before the first client;
//   void sync()     once after any number of routerChanged() calls.
template <class Server, class Client>
class ClientServer : public std::enable_shared_from_this<Server> {
 public:
  using ClientPtr = std::shared_ptr<Client>;
  using Bytes = typename Client::Bytes;

  // `name` starts each console line ("Videohub server"); more than `maxClients` clients are
  // refused; a client with more than `outputCapacity` bytes unread is closed.
  ClientServer(RunLoop& loop, std::string name, std::function<OutputList()> outputs, std::size_t maxClients,
               std::size_t outputCapacity)
      : loop_(loop), switches_(std::move(outputs)), name_(name), listener_(loop, std::move(name)),
        maxClients_(maxClients), outputCapacity_(outputCapacity) {}

  // Listens on `address`:`port` (0: any free port); false, with a console line, when that
  // cannot be done.
  bool start(const std::string& address, std::uint16_t port) {
    stop();
    if (!listener_.start(address, port,
                         {[this] { return clients_.size(); }, maxClients_,
                          [this](asio::ip::tcp::socket socket, std::string peer) {
                            admit(std::move(socket), std::move(peer));
                          }})) {
      return false;
    }
    server().started();
    return true;
  }

  // Closes the listening socket and every client.
  void stop() {
    listener_.stop();
    while (!clients_.empty()) close(*clients_.front(), {});
  }

  bool isRunning() const { return listener_.isRunning(); }
  std::uint16_t port() const { return listener_.port(); }
  std::size_t clientCount() const { return clients_.size(); }

  // Any thread: the push runs on the main loop, once for any number of calls in between.
  void routerChanged() {
    if (syncQueued_.exchange(true)) return;
    loop_.post([weak = this->weak_from_this()] {
      if (auto self = weak.lock()) {
        self->syncQueued_ = false;
        self->sync();
      }
    });
  }

 protected:
  // Queues `bytes` for the client; a client that does not read what it is sent is closed.
  void send(Client& client, Bytes bytes) {
    if (!client.open || client.closing || bytes.empty()) return;
    if (client.queuedBytes + bytes.size() > outputCapacity_) {
      close(client, "it does not read what it is sent");
      return;
    }
    client.queuedBytes += bytes.size();
    client.outgoing.push_back(std::move(bytes));
    if (!client.writing) write(findClient(client));
  }

  ClientPtr findClient(const Client& client) const {
    for (const auto& c : clients_) {
      if (c.get() == &client) return c;
    }
    return nullptr;
  }

  // Stops reading from a client and closes it once what is queued for it is written, or after
  // a short grace for a client that does not read.
  void closeAfterWrites(const ClientPtr& client, const std::string& why) {
    if (!client || !client->open || client->closing) return;
    ConsoleLog::log("%@: closing %@: %@", name_, client->peer, why);
    client->closing = true;
    if (client->outgoing.empty()) {
      close(*client, {});
      return;
    }
    client->closeDeadline = loop_.postAfter(std::chrono::seconds(2), [weak = this->weak_from_this(),
                                                                      weakClient = std::weak_ptr<Client>(client)] {
      auto self = weak.lock();
      auto late = weakClient.lock();
      if (self && late) self->close(*late, {});
    });
  }

  // Closes one client; `why`, when there is one, goes to the console.
  void close(Client& client, const std::string& why) {
    if (!client.open) return;
    client.open = false;
    if (!why.empty()) ConsoleLog::log("%@: closing %@: %@", name_, client.peer, why);
    asio::error_code ec;
    client.socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    client.socket.close(ec);
    client.closeDeadline.cancel();
    client.outgoing.clear();
    client.queuedBytes = 0;
    clients_.remove_if([&](const ClientPtr& c) { return c.get() == &client; });
  }

  RunLoop& loop_;
  // Push to a copy of the list: a client that overflows is closed (and removed) on the way.
  std::list<ClientPtr> clients_;
  ClientSwitches switches_;

 private:
  Server& server() { return static_cast<Server&>(*this); }

  void admit(asio::ip::tcp::socket socket, std::string peer) {
    auto client = server().newClient(std::move(socket));
    client->peer = std::move(peer);
    clients_.push_back(client);
    server().admitted(client);
    read(client);
  }

  void read(const ClientPtr& client) {
    client->socket.async_read_some(asio::buffer(client->readBuffer),
                                   [weak = this->weak_from_this(), client](const asio::error_code& ec, std::size_t n) {
                                     auto self = weak.lock();
                                     if (!self || !client->open) return;
                                     if (ec) {
                                       self->close(*client, {});
                                       return;
                                     }
                                     self->received(client, n);
                                     if (client->open && !client->closing) self->read(client);
                                   });
  }

  void write(const ClientPtr& client) {
    if (!client || client->outgoing.empty()) return;
    client->writing = true;
    asio::async_write(client->socket, asio::buffer(client->outgoing.front()),
                      [weak = this->weak_from_this(), client](const asio::error_code& ec, std::size_t) {
                        client->writing = false;
                        auto self = weak.lock();
                        if (!self || !client->open) return;
                        if (ec) {
                          self->close(*client, {});
                          return;
                        }
                        client->queuedBytes -= client->outgoing.front().size();
                        client->outgoing.pop_front();
                        if (client->closing && client->outgoing.empty()) {
                          self->close(*client, {});
                          return;
                        }
                        self->write(client);
                      });
  }

  const std::string name_;
  ClientListener listener_;
  const std::size_t maxClients_;
  const std::size_t outputCapacity_;
  std::atomic<bool> syncQueued_{false};
};

}  // namespace zirido
