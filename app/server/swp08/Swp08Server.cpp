#include "app/server/swp08/Swp08Server.hpp"

#include <algorithm>
#include <atomic>
#include <span>

#include "app/platform/ConsoleLog.hpp"
#include "app/platform/Format.hpp"
#include "app/protocols/swp08/Swp08Protocol.hpp"
#include "app/server/ClientServer.hpp"

namespace zirido {

using asio::ip::tcp;

namespace {

struct Swp08Client : ServedClient<swp08::Bytes> {
  using ServedClient::ServedClient;
  swp08::Decoder decoder;
  // The matrix and level it last asked about: what it is told of changes in.
  int matrix = 0;
  int level = 0;
  std::shared_ptr<std::atomic<std::size_t>> waiting = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace

class Swp08Server::Impl : public ClientServer<Swp08Server::Impl, Swp08Client> {
 public:
  Impl(RunLoop& loop, Router router, Limits limits)
      : ClientServer(loop, "SW-P-08 server", router.outputs, limits.maxClients, limits.outputCapacity),
        router_(std::move(router)), limits_(limits) {}

 private:
  friend ClientServer;
  using Client = Swp08Client;

  ClientPtr newClient(tcp::socket socket) { return std::make_shared<Client>(std::move(socket)); }
  void admitted(const ClientPtr&) {}
  void started() { state_ = routerNow(); }

  void received(const ClientPtr& client, std::size_t n) {
    for (const auto& item : client->decoder.feed(std::span<const std::uint8_t>(client->readBuffer.data(), n))) {
      if (!client->open) return;
      switch (item.kind) {
        case swp08::Received::Kind::Bad:
          send(*client, swp08::kNakBytes);
          break;
        case swp08::Received::Kind::Message:
          answer(client, swp08::parse(item.data));
          break;
        default:  // its ACKs and NAKs: nothing is resent; a frame too long is dropped
          break;
      }
    }
  }

  // The tally of one destination in `state`, in the client's matrix and level.
  static swp08::Crosspoint pointOf(const Client& client, const HubState& state, int destination) {
    const auto d = static_cast<std::size_t>(destination);
    return {client.matrix, client.level, destination, d < state.routing.size() ? std::max(0, state.routing[d]) : 0};
  }

  void answer(const ClientPtr& client, const swp08::Message& message) {
    using Kind = swp08::Message::Kind;
    if (message.kind == Kind::Connect) {
      connect(client, message.point);
      return;
    }
    send(*client, swp08::kAckBytes);
    if (message.kind == Kind::Other || message.kind == Kind::Malformed) return;
    client->matrix = message.point.matrix;
    client->level = message.point.level;
    // Answered from the router as it is now; what clients have been told of changes (state_)
    // moves only with the changes. Only names need the labels.
    const bool names = message.kind == Kind::SourceNamesRequest || message.kind == Kind::DestinationNamesRequest;
    const HubState now = names ? router_.state() : routerNow();
    switch (message.kind) {
      case Kind::Interrogate:
        if (message.point.destination < now.outputs)
          send(*client, swp08::frame(swp08::tally(pointOf(*client, now, message.point.destination))));
        break;
      case Kind::TallyDumpRequest: {
        std::vector<int> sources;
        for (std::int32_t d = 0; d < now.outputs; ++d) sources.push_back(pointOf(*client, now, d).source);
        for (const auto& data : swp08::tallyDump(client->matrix, client->level, sources, swp08::DumpForm::Byte))
          send(*client, swp08::frame(data));
        break;
      }
      case Kind::SourceNamesRequest:
        for (const auto& data :
             swp08::sourceNames(client->matrix, client->level, message.nameLength, 0, now.inputLabels))
          send(*client, swp08::frame(data));
        break;
      case Kind::DestinationNamesRequest:
        for (const auto& data : swp08::destinationNames(client->matrix, message.nameLength, 0, now.outputLabels))
          send(*client, swp08::frame(data));
        break;
      default:
        break;
    }
  }

  // The router as it is now, without labels.
  HubState routerNow() const { return router_.stateWithoutLabels ? router_.stateWithoutLabels() : router_.state(); }

  void connect(const ClientPtr& client, const swp08::Crosspoint& point) {
    const HubState now = routerNow();
    const auto d = static_cast<std::size_t>(point.destination);
    std::string refusal;
    bool refused = false;  // by the access policy, said once per client above
    if (router_.allowsChanges && !router_.allowsChanges()) {
      if (!client->refusalSaid) {
        client->refusalSaid = true;
        ConsoleLog::log("SW-P-08 server: refusing switches from %@: an API token is set and \"SW-P-08 Server Allows "
                        "Changes\" is off",
                        client->peer);
      }
      refused = true;
    } else if (point.destination >= now.outputs || point.source >= now.inputs) {
      refusal = format("output %i or input %i does not exist", point.destination + 1, point.source + 1);
    } else if (d < now.locked.size() && now.locked[d]) {
      refusal = format("output %i is locked", point.destination + 1);
    } else if (*client->waiting >= limits_.maxWaitingSwitches) {
      refusal = format("%lu of its switches are waiting for the router", limits_.maxWaitingSwitches);
    }
    if (refused || !refusal.empty()) {
      if (!refusal.empty()) ConsoleLog::log("SW-P-08 request from %@ refused: %@", client->peer, refusal);
      send(*client, swp08::kNakBytes);
      return;
    }
    send(*client, swp08::kAckBytes);
    client->matrix = point.matrix;
    client->level = point.level;
    ConsoleLog::log("Received SW-P-08 request from %@ to switch output %i to input %i", client->peer,
                    point.destination + 1, point.source + 1);
    ++*client->waiting;
    switches_.queue([point, weak = weak_from_this(), weakClient = std::weak_ptr<Client>(client),
                     waiting = client->waiting, loop = &loop_](const ClientSwitches::Switcher& switcher) {
      const SwitchResult result = switcher.switchOne(point.destination, point.source);
      --*waiting;
      if (switcher.cancelled()) return;
      loop->post([weak, weakClient, point, result] {
        auto self = weak.lock();
        if (!self) return;
        self->switched(weakClient.lock(), point, result);
      });
    });
  }

  // The router's answer to a client's connect: CONNECTED to everyone, or that destination's
  // tally as it stands to the client that asked.
  void switched(const ClientPtr& client, const swp08::Crosspoint& point, const SwitchResult& result) {
    if (!result) {
      ConsoleLog::log("SW-P-08 request: output %i not switched to input %i: %@", point.destination + 1,
                      point.source + 1, result.error);
      if (client && client->open)
        send(*client, swp08::frame(swp08::tally(pointOf(*client, routerNow(), point.destination))));
      return;
    }
    const auto d = static_cast<std::size_t>(point.destination);
    if (d < state_.routing.size()) state_.routing[d] = point.source;
    const auto clients = clients_;
    for (const auto& each : clients) {
      send(*each, swp08::frame(swp08::connected({each->matrix, each->level, point.destination, point.source})));
    }
  }

  void sync() {
    HubState now = routerNow();
    std::vector<std::int32_t> changed;
    for (std::size_t d = 0; d < now.routing.size(); ++d) {
      if (now.routing[d] < 0) continue;
      if (d >= state_.routing.size() || state_.routing[d] != now.routing[d]) changed.push_back(static_cast<std::int32_t>(d));
    }
    state_ = std::move(now);
    if (changed.empty()) return;
    const auto clients = clients_;
    for (const auto& client : clients) {
      for (const std::int32_t d : changed) send(*client, swp08::frame(swp08::connected(pointOf(*client, state_, d))));
    }
  }

  const Router router_;
  const Limits limits_;
  HubState state_;  // what every client has been told (its routing; no labels)
};

Swp08Server::Swp08Server(RunLoop& loop, Router router, Limits limits)
    : impl_(std::make_shared<Impl>(loop, std::move(router), limits)) {}

Swp08Server::~Swp08Server() {
  impl_->stop();
  impl_.reset();
}

bool Swp08Server::start(const std::string& address, std::uint16_t port) { return impl_->start(address, port); }
void Swp08Server::stop() { impl_->stop(); }
std::uint16_t Swp08Server::port() const { return impl_->port(); }
void Swp08Server::routerChanged() { impl_->routerChanged(); }

}  // namespace zirido
