#include "app/server/videohub/VideohubServer.hpp"

#include <atomic>

#include "app/platform/ConsoleLog.hpp"
#include "app/platform/Format.hpp"
#include "app/server/ClientServer.hpp"

namespace zirido {

using asio::ip::tcp;

namespace {

struct VideohubClient : ServedClient<std::string> {
  VideohubClient(asio::ip::tcp::socket s, std::size_t capacity) : ServedClient(std::move(s)), intake(capacity) {}
  HubClientIntake intake;
  // Its routing blocks waiting for the router (counted down off the main loop as each is
  // made, also after the client has gone), and the blocks refused since one was taken.
  std::shared_ptr<std::atomic<std::size_t>> waitingBlocks = std::make_shared<std::atomic<std::size_t>>(0);
  std::size_t refusedInARow = 0;
};

// Makes the switches of one block, in order, off the main loop.
void switchAll(const ClientSwitches::Switcher& switcher, const std::vector<VideohubRoute>& routes,
               const std::string& peer) {
  for (const auto& route : routes) {
    if (switcher.cancelled()) return;
    ConsoleLog::log("Received Videohub request from %@ to switch output %i to input %i", peer, route.output,
                    route.input);
    const auto output = switcher.output(route.output);
    if (!output) {
      ConsoleLog::log("Videohub request from %@: output %i no longer exists", peer, route.output);
      continue;
    }
    if (const auto result = output->switchToInput(route.input); !result) {
      ConsoleLog::log("Videohub request from %@: output %i not switched: %@", peer, route.output, result.error);
    }
  }
}

}  // namespace

class VideohubServer::Impl : public ClientServer<VideohubServer::Impl, VideohubClient> {
 public:
  Impl(RunLoop& loop, Router router, HubIdentity identity, Limits limits)
      : ClientServer(loop, "Videohub server", router.outputs, limits.maxClients, limits.outputCapacity),
        router_(std::move(router)), identity_(std::move(identity)), limits_(limits) {}

 private:
  friend ClientServer;
  using Client = VideohubClient;

  ClientPtr newClient(tcp::socket socket) { return std::make_shared<Client>(std::move(socket), limits_.inputCapacity); }
  void admitted(const ClientPtr& client) { send(*client, renderDump(state_, identity_) + renderEndPrelude()); }
  void started() { state_ = router_.state(); }

  void received(const ClientPtr& client, std::size_t n) {
    auto taken = client->intake.take(std::string_view(client->readBuffer.data(), n));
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
      switches_.queue([routes = std::move(reply.switches), peer = client.peer,
                       waiting = client.waitingBlocks](const ClientSwitches::Switcher& switcher) {
        switchAll(switcher, routes, peer);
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
    HubState now = router_.state();
    const std::string changes = renderChanges(state_, now, identity_);
    state_ = std::move(now);
    if (changes.empty()) return;
    const auto clients = clients_;
    for (const auto& client : clients) send(*client, changes);
  }

  const Router router_;
  const HubIdentity identity_;
  const Limits limits_;
  HubState state_;  // what every client has been told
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
