#include "app/server/KDXWebServer.hpp"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <unordered_set>

#include "app/platform/ConsoleLog.hpp"
#include "app/platform/Format.hpp"

namespace zirido {

const std::vector<std::unique_ptr<ThreadPool>>& webServerLoops() {
  static const auto loops = [] {
    std::vector<std::unique_ptr<ThreadPool>> made(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4));
    for (auto& loop : made) loop = std::make_unique<ThreadPool>(1);
    return made;
  }();
  return loops;
}

ThreadPool& webServerThreadPool() { return *webServerLoops().front(); }

// The part that the listening socket and the connections call back, on the server's queue.
// Shared, so that late events after the server is gone find nothing to touch.
class KDXWebServer::Core : public AsyncSocketDelegate,
                           public KDXWebConnectionDelegate,
                           public std::enable_shared_from_this<Core> {
 public:
  explicit Core(ThreadPool& pool) : socketDelegateQueue(pool) {}

  void socketDidAcceptNewSocket(AsyncSocket&, std::shared_ptr<AsyncSocket> newSocket) override {
    ConnectionFactory factory;
    HttpTimeouts timeouts;
    {
      std::lock_guard lock(mutex);
      factory = connectionClass;
      timeouts = this->timeouts;
    }
    std::shared_ptr<KDXWebConnection> connection;
    if (!closed && factory) connection = factory(newSocket, weak_from_this());
    if (!connection) {
      newSocket->abort();
      return;
    }
    connection->setTimeouts(timeouts);
    {
      std::lock_guard lock(connectionsMutex);
      if (connections.size() >= maxConnections) {
        // One line for a burst: it ends once the connections fall to half the cap.
        if (!shedding) {
          shedding = true;
          ConsoleLog::log("Too many HTTP connections (%lu open): closing the idlest to make room",
                          static_cast<unsigned long>(connections.size()));
        }
        while (connections.size() >= maxConnections && shedIdlest()) {
        }
      } else if (shedding && connections.size() <= maxConnections / 2) {
        shedding = false;
      }
      connections.insert(connection);
      count = connections.size() + streams.size();
    }
    connection->start();
  }

  void socketDidFailToAccept(AsyncSocket&, std::error_code error) override {
    const bool outOfDescriptors = error == asio::error::no_descriptors || error == std::errc::too_many_files_open_in_system;
    if (!outOfDescriptors) return;
    // One line for a burst of failures, not one for each retry.
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(connectionsMutex);
    if (!lastAcceptFailureLine || now - *lastAcceptFailureLine >= std::chrono::minutes(1)) {
      lastAcceptFailureLine = now;
      ConsoleLog::log("Cannot accept HTTP connections: %@ (%lu open); closing the idlest", error.message(),
                      static_cast<unsigned long>(connections.size()));
    }
    shedIdlest();  // make room for the one waiting
  }

  // On the connection's own loop, without a turn of the server's.
  void connectionDidFinish(const std::shared_ptr<KDXWebConnection>& connection) override {
    std::lock_guard lock(connectionsMutex);
    connections.erase(connection);
    streams.erase(connection);
    count = connections.size() + streams.size();
  }

  bool connectionWillStream(const std::shared_ptr<KDXWebConnection>& connection) override {
    std::lock_guard lock(connectionsMutex);
    const std::size_t cap = eventLimits().maxSubscribers;
    if (streams.size() >= cap) {
      // One line for a burst: it ends once the streams fall to half the cap.
      if (!refusingStreams) {
        refusingStreams = true;
        ConsoleLog::log("Too many live-update subscribers (%lu open): refusing more",
                        static_cast<unsigned long>(streams.size()));
      }
      return false;
    }
    if (refusingStreams && streams.size() <= cap / 2) refusingStreams = false;
    if (connections.erase(connection) == 0) return false;  // closed to make room meanwhile
    streams.insert(connection);
    count = connections.size() + streams.size();
    return true;
  }

  EventStreamLimits eventStreamLimits() override { return eventLimits(); }
  EventStreamLimits eventLimits() {
    std::lock_guard lock(mutex);
    return streamLimits;
  }

  bool connectionWillCallOut() override {
    std::lock_guard lock(gateMutex);
    if (gateClosed) return false;
    ++callsOut;
    return true;
  }
  void connectionDidCallOut() override {
    std::lock_guard lock(gateMutex);
    if (--callsOut == 0) gateIdle.notify_all();
  }
  // Refuses further calls out and waits for those under way.
  void closeGate() {
    std::unique_lock lock(gateMutex);
    gateClosed = true;
    gateIdle.wait(lock, [this] { return callsOut == 0; });
  }

  std::shared_ptr<HandlerQueue> handlerQueue() override {
    std::lock_guard lock(mutex);
    return handlers;
  }
  std::shared_ptr<BodyBudget> bodyBudget() override { return budget; }
  HttpAccessPolicy accessPolicy() override {
    std::function<HttpAccessPolicy()> provider;
    {
      std::lock_guard lock(mutex);
      provider = policyProvider;
    }
    return provider ? provider() : HttpAccessPolicy{};
  }

  // Closes the connection that has waited longest for its client; false when there is none.
  // Under connectionsMutex.
  bool shedIdlest() {
    auto idlest = std::min_element(connections.begin(), connections.end(), [](const auto& a, const auto& b) {
      return a->lastActivity() < b->lastActivity();
    });
    if (idlest == connections.end()) return false;
    (*idlest)->shed();
    connections.erase(idlest);
    count = connections.size() + streams.size();
    return true;
  }

  // The first listener's; each further one has a queue on its own loop.
  SerialQueue socketDelegateQueue;
  std::atomic<bool> closed{false};
  // Connections are accepted on several loops, and each leaves from its own.
  std::mutex connectionsMutex;
  std::unordered_set<std::shared_ptr<KDXWebConnection>> connections;
  // Live-update streams, beside the connections: counted against a cap of their own.
  std::unordered_set<std::shared_ptr<KDXWebConnection>> streams;
  bool refusingStreams = false;  // a burst of streams past their cap has been told
  std::optional<std::chrono::steady_clock::time_point> lastAcceptFailureLine;
  bool shedding = false;  // a burst of connections past the cap has been told on the console
  std::size_t maxConnections = kHttpMaxConnections;
  std::atomic<std::size_t> count{0};
  const std::shared_ptr<BodyBudget> budget = std::make_shared<BodyBudget>(kHttpBodyBudget);

  std::mutex mutex;
  ConnectionFactory connectionClass;
  HttpTimeouts timeouts;
  std::function<HttpAccessPolicy()> policyProvider;
  std::shared_ptr<HandlerQueue> handlers;
  EventStreamLimits streamLimits = EventStreamLimits::standard();

  std::mutex gateMutex;
  std::condition_variable gateIdle;
  std::size_t callsOut = 0;
  bool gateClosed = false;
};

KDXWebServer::KDXWebServer(std::int32_t port, std::string netServiceType, std::optional<std::string> netServiceDomain,
                           std::optional<std::string> netServiceName, std::optional<TXTRecord> txtRecord,
                           ThreadPool& pool)
    : pool_(pool), core_(std::make_shared<Core>(pool)), port_(port) {
  setConnectionClass<KDXWebConnection>();
  ownHandlers_ = std::make_shared<HandlerQueue>();
  core_->handlers = ownHandlers_;
  updateBonjourService(std::move(netServiceDomain), std::move(netServiceType), std::move(netServiceName),
                       std::move(txtRecord));
}

KDXWebServer::~KDXWebServer() {
  stop();
  // What the answers use may go away once the server has: wait for those being made, and
  // refuse the rest (503).
  core_->closeGate();
  if (ownHandlers_) ownHandlers_->close();
  // Connections still open are closed with the server; one in the middle of its work keeps
  // itself alive until that work is done.
  std::unordered_set<std::shared_ptr<KDXWebConnection>> open;
  std::unordered_set<std::shared_ptr<KDXWebConnection>> streams;
  core_->closed = true;
  std::lock_guard lock(core_->connectionsMutex);
  open.swap(core_->connections);
  streams.swap(core_->streams);
  for (const auto& stream : streams) stream->shed();  // a stream never ends by itself
  core_->count = 0;
}

void KDXWebServer::updateBonjourService(std::optional<std::string> domain, std::string type,
                                        std::optional<std::string> name, std::optional<TXTRecord> txtRecord) {
  netService_.domain = domain.value_or(std::string());
  netService_.type = std::move(type);
  netService_.name = name ? std::move(*name) : defaultServiceName();
  netService_.txtRecord = std::move(txtRecord);
  if (running_) {
    publication_.reset();
    publish();
  }
}

void KDXWebServer::setConnectionFactory(ConnectionFactory factory) {
  if (!factory) return;
  std::lock_guard lock(core_->mutex);
  core_->connectionClass = std::move(factory);
}

void KDXWebServer::setServicePublisher(std::shared_ptr<ServicePublisher> publisher) {
  publisher_ = std::move(publisher);
}

void KDXWebServer::setTimeouts(const HttpTimeouts& timeouts) {
  std::lock_guard lock(core_->mutex);
  core_->timeouts = timeouts;
}

void KDXWebServer::setAccessPolicyProvider(std::function<HttpAccessPolicy()> provider) {
  std::lock_guard lock(core_->mutex);
  core_->policyProvider = std::move(provider);
}

void KDXWebServer::setHandlerQueue(std::shared_ptr<HandlerQueue> queue) {
  if (!queue) return;
  {
    std::lock_guard lock(core_->mutex);
    core_->handlers = queue;
  }
  // Nothing was queued on our own yet if this comes before start(); if not, let what was
  // queued run to its end.
  if (ownHandlers_) ownHandlers_->close();
  ownHandlers_.reset();
}

void KDXWebServer::setMaxConnections(std::size_t count) {
  std::lock_guard lock(core_->connectionsMutex);
  core_->maxConnections = std::max<std::size_t>(1, count);
}

std::shared_ptr<BodyBudget> KDXWebServer::bodyBudget() const { return core_->budget; }

void KDXWebServer::setEventStreamLimits(const EventStreamLimits& limits) {
  std::lock_guard lock(core_->mutex);
  core_->streamLimits = limits;
}

std::size_t KDXWebServer::streamCount() const {
  std::lock_guard lock(core_->connectionsMutex);
  return core_->streams.size();
}

NetService KDXWebServer::netService() const {
  NetService service = netService_;
  if (running_)
    service.port = listeningPort();
  else if (port_ >= 0 && port_ <= 65535)
    service.port = static_cast<std::uint16_t>(port_);
  return service;
}

std::uint16_t KDXWebServer::listeningPort() const {
  return listenSockets_.empty() ? 0 : listenSockets_.front()->localPort();
}

std::size_t KDXWebServer::connectionCount() const { return core_->count; }

bool KDXWebServer::start() {
  if (running_) return true;
  // A number outside the port range is refused rather than wrapped onto some other port.
  if (port_ < 0 || port_ > 65535) {
    lastError_ = format("%i is not a TCP port number", port_);
    return false;
  }
  auto socket = AsyncSocket::create(core_, core_->socketDelegateQueue, pool_);
  // HTTP and the line protocol both wait for the client's first line.
  socket->acceptOnceDataArrives();
  std::string error;
  if (!socket->acceptOnPort(static_cast<std::uint16_t>(port_), &error, bindAddress_)) {
    lastError_ = error;
    return false;
  }
  lastError_.clear();
  listenSockets_.push_back(std::move(socket));
  // Each further loop accepts for itself, like a worker process of a static server.
  if (&pool_ == &webServerThreadPool()) {
    for (const auto& loop : webServerLoops()) {
      if (loop.get() == &pool_) continue;
      if (auto other = listenSockets_.front()->listenAlongside(core_, SerialQueue(*loop), *loop))
        listenSockets_.push_back(std::move(other));
    }
  }
  running_ = true;
  publish();
  return true;
}

void KDXWebServer::stop() {
  publication_.reset();
  for (const auto& socket : listenSockets_) socket->abort();
  // The closes run on the listeners' queues; wait for them so that the port is free on return
  // and nothing is accepted afterwards.
  for (const auto& socket : listenSockets_) socket->queue().sync([] {});
  listenSockets_.clear();
  running_ = false;
}

void KDXWebServer::publish() {
  if (publisher_) publication_ = publisher_->publish(netService());
}

}  // namespace zirido
