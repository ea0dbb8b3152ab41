#include "app/server/videohub/VideohubServer.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <array>
#include <atomic>
#include <deque>
#include <list>

#include "app/platform/ConsoleLog.hpp"
#include "app/platform/Format.hpp"
#include "app/platform/SerialQueue.hpp"
#include "app/server/ClientListener.hpp"

namespace zirido {

using asio::ip::tcp;

namespace {

// Switches leave the main loop here. Queued switches of a server that has gone are dropped;
// the one in progress finishes before the server is gone (see ~Impl).
struct Switcher {
  std::function<OutputList()> outputs;
  std::atomic<bool> cancelled{false};
  SerialQueue queue;

  void switchAll(const std::vector<VideohubRoute>& routes, const std::string& peer) {
    for (const auto& route : routes) {
      if (cancelled) return;
      ConsoleLog::log("Received Videohub request from %@ to switch output %i to input %i", peer, route.output,
                      route.input);
      const auto list = outputs();
      const auto o = static_cast<std::size_t>(route.output);
      // The outputs may have been rebuilt since the request was checked.
      if (o >= list.size() || !list[o]) {
        ConsoleLog::log("Videohub request from %@: output %i no longer exists", peer, route.output);
        continue;
      }
      if (const auto result = list[o]->switchToInput(route.input); !result) {
        ConsoleLog::log("Videohub request from %@: output %i not switched: %@", peer, route.output, result.error);
      }
    }
  }
};

}  // namespace

class VideohubServer::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(RunLoop& loop, Router router, HubIdentity identity, Limits limits)
      : loop_(loop), router_(std::move(router)), identity_(std::move(identity)), limits_(limits),
        listener_(loop, "Videohub server"), switcher_(std::make_shared<Switcher>()) {
    switcher_->outputs = router_.outputs;
  }

  ~Impl() {
    switcher_->cancelled = true;
    // A switch in progress still uses the program's output objects: let it end first.
    switcher_->queue.sync([] {});
  }

  bool start(const std::string& address, std::uint16_t port) {
    stop();
    if (!listener_.start(address, port,
                         {[this] { return clients_.size(); }, limits_.maxClients,
                          [this](tcp::socket socket, std::string peer) { admit(std::move(socket), std::move(peer)); }})) {
      return false;
    }
    state_ = router_.state();
    return true;
  }

  void stop() {
    listener_.stop();
    while (!clients_.empty()) close(*clients_.front(), {});
  }

  bool isRunning() const { return listener_.isRunning(); }
  std::uint16_t port() const { return listener_.port(); }
  std::size_t clientCount() const { return clients_.size(); }

  void routerChanged() {
    if (syncQueued_.exchange(true)) return;
    loop_.post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->sync();
    });
  }

 private:
  struct Client {
    explicit Client(tcp::socket s, std::size_t capacity) : socket(std::move(s)), intake(capacity) {}
    tcp::socket socket;
    std::string peer;
    HubClientIntake intake;
    std::array<char, 4096> readBuffer{};
    std::deque<std::string> outgoing;
    std::size_t queuedBytes = 0;
    bool writing = false;
    bool open = true;
    bool refusalSaid = false;  // changes refused by the access policy: said once per client
    // Its routing blocks waiting for the router (counted down off the main loop as each is
    // made, also after the client has gone), and the blocks refused since one was taken.
    std::shared_ptr<std::atomic<std::size_t>> waitingBlocks = std::make_shared<std::atomic<std::size_t>>(0);
    std::size_t refusedInARow = 0;
    // Being closed once what it has been told is written (or the deadline passes): nothing
    // more is read from it or queued for it.
    bool closing = false;
    Timer closeDeadline;
  };
  using ClientPtr = std::shared_ptr<Client>;

  void admit(tcp::socket socket, std::string peer) {
    auto client = std::make_shared<Client>(std::move(socket), limits_.inputCapacity);
    client->peer = std::move(peer);
    clients_.push_back(client);
    send(*client, renderDump(state_, identity_) + renderEndPrelude());
    read(client);
  }

  void read(const ClientPtr& client) {
    client->socket.async_read_some(
        asio::buffer(client->readBuffer),
        [weak = weak_from_this(), client](const asio::error_code& ec, std::size_t n) {
          auto self = weak.lock();
          if (!self || !client->open) return;
          if (ec) {
            self->close(*client, {});
            return;
          }
          self->received(client, std::string_view(client->readBuffer.data(), n));
          if (client->open && !client->closing) self->read(client);
        });
  }

  void received(const ClientPtr& client, std::string_view bytes) {
    auto taken = client->intake.take(bytes);
    for (const auto& piece : taken.pieces) {
      if (!client->open || client->closing) return;
      answer(*client, piece);
    }
    if (taken.overflowed) {
      send(*client, kNak);
      close(*client, format("it sent more than %lu bytes without a blank line", limits_.inputCapacity));
    }
  }

  void answer(Client& client, const VideohubPiece& piece) {
    // Blocks are answered from the router as it is now, so that a lock set a moment ago holds;
    // a ping or a stray answer needs no state, and a client that floods them costs little.
    const HubState now = piece.type == VideohubPiece::Type::Block ? router_.state() : HubState{};
    HubReply reply = answerPiece(piece, now, identity_);
    const bool changes = !reply.switches.empty() || !reply.inputLabels.empty() || !reply.outputLabels.empty();
    if (changes && router_.allowsChanges && !router_.allowsChanges()) {
      if (!client.refusalSaid) {
        client.refusalSaid = true;
        ConsoleLog::log("Videohub server: refusing changes from %@: an API token is set and \"Videohub Server "
                        "Allows Changes\" is off",
                        client.peer);
      }
      send(client, kNak);
      return;
    }
    if (!reply.switches.empty() && *client.waitingBlocks >= limits_.maxWaitingBlocks) {
      // The router is slower than the client: refuse rather than queue minutes of switches.
      if (client.refusedInARow++ == 0) {
        ConsoleLog::log("Videohub server: %lu switches from %@ are waiting for the router; refusing more",
                        static_cast<unsigned long>(limits_.maxWaitingBlocks), client.peer);
      }
      send(client, kNak);
      if (client.refusedInARow > limits_.maxRefusedInARow) {
        // Its answers so far go out first: the ACKs among them name switches that will be made.
        closeAfterWrites(findClient(client), format("it sent %lu switches more while the router was busy with %lu",
                                                    static_cast<unsigned long>(client.refusedInARow),
                                                    static_cast<unsigned long>(limits_.maxWaitingBlocks)));
      }
      return;
    }
    for (const auto& refusal : reply.refusals) ConsoleLog::log("Videohub request from %@ refused: %@", client.peer, refusal);
    send(client, reply.text);
    if (!reply.switches.empty()) {
      client.refusedInARow = 0;
      ++*client.waitingBlocks;
      // Taken switches are made even when their client has gone (a client may send and close).
      switcher_->queue.async([switcher = switcher_, routes = std::move(reply.switches), peer = client.peer,
                              waiting = client.waitingBlocks] {
        switcher->switchAll(routes, peer);
        --*waiting;
      });
    }
    storeLabels(reply.inputLabels, now.inputLabels, true);
    storeLabels(reply.outputLabels, now.outputLabels, false);
  }

  void storeLabels(const std::vector<VideohubLabel>& labels, const std::vector<std::string>& current, bool input) {
    for (const auto& label : labels) {
      const auto i = static_cast<std::size_t>(label.index);
      // Each stored label rewrites the settings file: only the ones that change.
      if (i < current.size() && current[i] == label.text) continue;
      router_.setLabel(input, label.text, label.index);
    }
  }

  void sync() {
    syncQueued_ = false;
    HubState now = router_.state();
    const std::string changes = renderChanges(state_, now, identity_);
    state_ = std::move(now);
    if (changes.empty()) return;
    // A copy of the list: a client that overflows is closed (and removed) while pushing.
    const auto clients = clients_;
    for (const auto& client : clients) send(*client, changes);
  }

  void send(Client& client, std::string bytes) {
    if (!client.open || client.closing || bytes.empty()) return;
    if (client.queuedBytes + bytes.size() > limits_.outputCapacity) {
      close(client, "it does not read what it is sent");
      return;
    }
    client.queuedBytes += bytes.size();
    client.outgoing.push_back(std::move(bytes));
    if (!client.writing) write(findClient(client));
  }

  void write(const ClientPtr& client) {
    if (!client || client->outgoing.empty()) return;
    client->writing = true;
    asio::async_write(client->socket, asio::buffer(client->outgoing.front()),
                      [weak = weak_from_this(), client](const asio::error_code& ec, std::size_t) {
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
    ConsoleLog::log("Videohub server: closing %@: %@", client->peer, why);
    client->closing = true;
    if (client->outgoing.empty()) {
      close(*client, {});
      return;
    }
    client->closeDeadline = loop_.postAfter(std::chrono::seconds(2), [weak = weak_from_this(),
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
    if (!why.empty()) ConsoleLog::log("Videohub server: closing %@: %@", client.peer, why);
    asio::error_code ec;
    client.socket.shutdown(tcp::socket::shutdown_both, ec);
    client.socket.close(ec);
    client.closeDeadline.cancel();
    client.outgoing.clear();
    client.queuedBytes = 0;
    clients_.remove_if([&](const ClientPtr& c) { return c.get() == &client; });
  }

  RunLoop& loop_;
  const Router router_;
  const HubIdentity identity_;
  const Limits limits_;
  ClientListener listener_;
  std::list<ClientPtr> clients_;
  HubState state_;  // what every client has been told
  std::atomic<bool> syncQueued_{false};
  std::shared_ptr<Switcher> switcher_;
};

VideohubServer::VideohubServer(RunLoop& loop, Router router, HubIdentity identity, Limits limits)
    : impl_(std::make_shared<Impl>(loop, std::move(router), std::move(identity), limits)) {}

VideohubServer::~VideohubServer() {
  impl_->stop();
  impl_.reset();
}

bool VideohubServer::start(const std::string& address, std::uint16_t port) { return impl_->start(address, port); }
void VideohubServer::stop() { impl_->stop(); }
bool VideohubServer::isRunning() const { return impl_->isRunning(); }
std::uint16_t VideohubServer::port() const { return impl_->port(); }
std::size_t VideohubServer::clientCount() const { return impl_->clientCount(); }
void VideohubServer::routerChanged() { impl_->routerChanged(); }

}  // namespace zirido
