#include "app/server/AsyncSocket.hpp"

#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace zirido {

namespace {

// How long, and for how many bytes, an orderly close keeps reading what the peer still sends.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 256 * 1024;
// After a failed accept (out of descriptors, for instance) the listener tries again after this.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);
// Reads made on the spot in one turn before the socket waits its turn again, so that a client
// that sends without pause does not keep a thread of the pool to itself.
constexpr int kReadsPerTurn = 64;

class AsyncSocketCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "socket"; }
  std::string message(int value) const override {
    switch (static_cast<AsyncSocketError>(value)) {
      case AsyncSocketError::readTimeout:
        return "Read operation timed out";
      case AsyncSocketError::writeTimeout:
        return "Write operation timed out";
      case AsyncSocketError::readMaxedOut:
        return "Read operation reached set maximum length";
    }
    return "Socket error";
  }
};

bool hasTimeout(AsyncSocket::Duration timeout) {
  return timeout != AsyncSocket::kNoTimeout && timeout >= AsyncSocket::Duration::zero();
}

bool wouldBlock(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// What is left of `head` and then `body` once `written` bytes of the two have gone.
std::array<asio::const_buffer, 2> unwritten(const std::string& head, const std::string& body, std::size_t written) {
  if (written < head.size()) return {asio::buffer(head) + written, asio::buffer(body)};
  return {asio::const_buffer(), asio::buffer(body) + (written - head.size())};
}

}  // namespace

void AsyncSocketDelegate::socketDidAcceptNewSocket(AsyncSocket&, std::shared_ptr<AsyncSocket>) {}
void AsyncSocketDelegate::socketDidReadData(AsyncSocket&, std::string, long) {}
void AsyncSocketDelegate::socketDidFailToAccept(AsyncSocket&, std::error_code) {}
void AsyncSocketDelegate::socketDidWriteData(AsyncSocket&, long) {}
void AsyncSocketDelegate::socketDidDisconnect(AsyncSocket&, std::error_code) {}

const std::error_category& asyncSocketCategory() {
  static const AsyncSocketCategory category;
  return category;
}

std::error_code make_error_code(AsyncSocketError e) { return {static_cast<int>(e), asyncSocketCategory()}; }

std::shared_ptr<AsyncSocket> AsyncSocket::create(std::weak_ptr<AsyncSocketDelegate> delegate, SerialQueue queue,
                                                 ThreadPool& pool) {
  return std::shared_ptr<AsyncSocket>(new AsyncSocket(std::move(delegate), std::move(queue), pool));
}

AsyncSocket::AsyncSocket(std::weak_ptr<AsyncSocketDelegate> delegate, SerialQueue queue, ThreadPool& pool)
    : pool_(pool), queue_(std::move(queue)), delegate_(std::move(delegate)) {}

AsyncSocket::~AsyncSocket() = default;

void AsyncSocket::setDelegate(std::weak_ptr<AsyncSocketDelegate> delegate, SerialQueue queue) {
  delegate_ = std::move(delegate);
  queue_ = std::move(queue);
}


template <typename Fn>
void AsyncSocket::withDelegate(Fn&& fn) {
  if (auto delegate = delegate_.lock()) fn(*delegate);
}

asio::steady_timer& AsyncSocket::timer(std::optional<asio::steady_timer>& slot) {
  if (!slot) slot.emplace(pool_.pool().get_executor());
  return *slot;
}

void AsyncSocket::cancelTimer(std::optional<asio::steady_timer>& slot) {
  if (slot) slot->cancel();
}

// ---------------------------------------------------------------------------------------------
// Listening

bool AsyncSocket::acceptOnPort(std::uint16_t port, std::string* error, const std::string& bindAddress) {
  bool ok = false;
  queue_.sync([&] { ok = listen(port, bindAddress, error); });
  return ok;
}

bool AsyncSocket::listen(std::uint16_t port, const std::string& bindAddress, std::string* error) {
  using asio::ip::tcp;
  if (closed_ || acceptor_ || socket_) {
    if (error) *error = "Socket is already in use";
    return false;
  }
  std::error_code ec;
  // One IPv6 socket that also takes IPv4 connections; a plain IPv4 one where IPv6 is missing.
  std::vector<tcp::endpoint> endpoints{tcp::endpoint(asio::ip::address_v6::any(), port),
                                       tcp::endpoint(asio::ip::address_v4::any(), port)};
  if (!bindAddress.empty()) {
    const auto address = asio::ip::make_address(bindAddress, ec);
    if (ec) {
      if (error) *error = "'" + bindAddress + "' is not an IP address";
      return false;
    }
    endpoints = {tcp::endpoint(address, port)};
  }
  for (const auto& endpoint : endpoints) {
    tcp::acceptor acceptor(pool_.pool().get_executor());
    ec.clear();
    acceptor.open(endpoint.protocol(), ec);
    if (ec) continue;
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (endpoint.address().is_v6() && endpoint.address().is_unspecified())
      acceptor.set_option(asio::ip::v6_only(false), ec);
    ec.clear();
    if (acceptOnceDataArrives_) {
      // Counted in seconds, one at least. Where it is refused, connections come at once as before.
      const int seconds = 1;
      ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
    }
    acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      localPort_ = acceptor.local_endpoint(ec).port();
      acceptor_.emplace(std::move(acceptor));
      startAccept();
      return true;
    }
    // A port that is taken is taken for both families: do not fall back.
    if (ec != asio::error::address_family_not_supported && ec != std::errc::address_not_available) break;
  }
  if (error) *error = ec ? ec.message() : std::string("Cannot listen");
  return false;
}

std::shared_ptr<AsyncSocket> AsyncSocket::listenAlongside(std::weak_ptr<AsyncSocketDelegate> delegate,
                                                          SerialQueue queue, ThreadPool& pool) {
  int descriptor = -1;
  std::optional<asio::ip::tcp> protocol;
  queue_.sync([&] {
    std::error_code ec;
    if (closed_ || !acceptor_) return;
    const auto endpoint = acceptor_->local_endpoint(ec);
    if (ec) return;
    protocol = endpoint.protocol();
    descriptor = ::fcntl(acceptor_->native_handle(), F_DUPFD_CLOEXEC, 0);
  });
  if (descriptor < 0) return nullptr;
  auto other = create(std::move(delegate), std::move(queue), pool);
  bool listening = false;
  other->queue_.sync([&] {
    std::error_code ec;
    asio::ip::tcp::acceptor acceptor(pool.pool().get_executor());
    acceptor.assign(*protocol, descriptor, ec);
    if (ec) {
      ::close(descriptor);
      return;
    }
    other->localPort_ = localPort_.load();
    other->acceptor_.emplace(std::move(acceptor));
    other->startAccept();
    listening = true;
  });
  return listening ? other : nullptr;
}

void AsyncSocket::startAccept() {
  auto self = shared_from_this();
  acceptor_->async_accept(
      acceptedPeer_,
      asio::bind_executor(queue_.executor(), [self](const std::error_code& ec, asio::ip::tcp::socket peer) {
        if (self->closed_ || !self->acceptor_) return;
        if (ec) {
          if (ec == asio::error::operation_aborted) return;
          // Out of descriptors or a connection that died in the backlog: keep listening.
          self->withDelegate([&](AsyncSocketDelegate& d) { d.socketDidFailToAccept(*self, ec); });
          if (self->closed_ || !self->acceptor_) return;
          auto& retry = self->timer(self->acceptRetryTimer_);
          retry.expires_after(kAcceptRetryDelay);
          retry.async_wait(asio::bind_executor(self->queue_.executor(), [self](const std::error_code& e) {
            if (!e && !self->closed_ && self->acceptor_) self->startAccept();
          }));
          return;
        }
        auto accepted = std::shared_ptr<AsyncSocket>(new AsyncSocket(self->delegate_, SerialQueue(self->pool_), self->pool_));
        accepted->adopt(std::move(peer), self->acceptedPeer_);
        self->withDelegate([&](AsyncSocketDelegate& d) { d.socketDidAcceptNewSocket(*self, accepted); });
        if (!self->closed_ && self->acceptor_) self->startAccept();
      }));
}

void AsyncSocket::adopt(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer) {
  peerAddress_ = peer.address();
  std::error_code ec;
  socket.non_blocking(true, ec);
  nonBlocking_ = !ec;
  socket_.emplace(std::move(socket));
  connected_ = true;
}

std::string AsyncSocket::connectedHost() const {
  if (!peerAddress_) return {};
  if (peerAddress_->is_v6() && peerAddress_->to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, peerAddress_->to_v6()).to_string();
  return peerAddress_->to_string();
}

// ---------------------------------------------------------------------------------------------
// Reading and writing

void AsyncSocket::readDataToData(std::string delimiter, Duration timeout, std::size_t maxLength, long tag) {
  if (delimiter.empty()) return;
  asio::dispatch(queue_.executor(), [self = shared_from_this(), op = ReadOp{true, std::move(delimiter), maxLength, 0, timeout, tag}] {
    if (self->closed_) return;
    self->readQueue_.push_back(op);
    self->pump();
  });
}

void AsyncSocket::readDataToDataOrLimit(std::string delimiter, Duration timeout, std::size_t maxLength, long tag) {
  if (delimiter.empty()) return;
  asio::dispatch(queue_.executor(), [self = shared_from_this(),
                                     op = ReadOp{true, std::move(delimiter), maxLength, 0, timeout, tag, true}] {
    if (self->closed_) return;
    self->readQueue_.push_back(op);
    self->pump();
  });
}

void AsyncSocket::readDataToLength(std::size_t length, Duration timeout, long tag) {
  if (length == 0) return;
  asio::dispatch(queue_.executor(), [self = shared_from_this(), op = ReadOp{false, {}, 0, length, timeout, tag}] {
    if (self->closed_) return;
    self->readQueue_.push_back(op);
    self->pump();
  });
}

void AsyncSocket::writeData(std::string data, Duration timeout, long tag) {
  writeData(std::move(data), std::string(), timeout, tag);
}

void AsyncSocket::writeData(std::string head, std::string body, Duration timeout, long tag) {
  queueWrite(WriteOp{std::move(head), std::move(body), nullptr, timeout, tag});
}

void AsyncSocket::writeData(std::string head, std::shared_ptr<const std::string> body, Duration timeout, long tag) {
  queueWrite(WriteOp{std::move(head), std::string(), std::move(body), timeout, tag});
}

void AsyncSocket::queueWrite(WriteOp op) {
  asio::dispatch(queue_.executor(), [self = shared_from_this(), op = std::move(op)]() mutable {
    if (self->closed_) return;
    self->writeQueue_.push_back(std::move(op));
    self->pump();
  });
}

// Starts what can be started and completes the reads that the buffered bytes satisfy. A
// delegate that queues more work from inside a callback only appends to the queues; this
// loop picks it up, so buffered lines never turn into deep recursion.
void AsyncSocket::pump() {
  if (pumping_) return;
  pumping_ = true;
  int readsLeft = kReadsPerTurn;
  while (!closed_ && socket_) {
    if (!currentWrite_ && !writeQueue_.empty()) {
      startWrite();
      continue;  // a write taken whole may have queued more, or closed
    }
    if (!currentRead_) {
      if (readQueue_.empty()) break;
      currentRead_ = std::move(readQueue_.front());
      readQueue_.erase(readQueue_.begin());
      readTimerArmed_ = false;
    }
    if (completeCurrentRead()) continue;
    if (closed_) break;
    // Bytes that have already arrived are read now; the socket is waited on only when none have.
    if (!socketReadPending_ && readsLeft > 0) {
      --readsLeft;
      if (readAvailable()) continue;
      if (closed_) break;
    }
    // The time-out runs from when a read has to wait for the peer: a request that arrived
    // whole is read line by line from the buffer without a timer for each line.
    if (currentRead_ && !readTimerArmed_) {
      readTimerArmed_ = true;
      armTimer(timer(readTimer_), currentRead_->timeout, ++readGeneration_, true);
    }
    if (!socketReadPending_) startSocketRead();
    break;
  }
  pumping_ = false;
}

// Delivers the current read if the buffer satisfies it; false when more bytes are needed.
bool AsyncSocket::completeCurrentRead() {
  auto& op = *currentRead_;
  std::size_t take = 0;
  if (op.toData) {
    const auto pos = readBuffer_.find(op.delimiter);
    const std::size_t end = pos == std::string::npos ? std::string::npos : pos + op.delimiter.size();
    if (end != std::string::npos && (op.maxLength == 0 || end <= op.maxLength)) {
      take = end;
    } else if (op.maxLength > 0 && readBuffer_.size() >= op.maxLength) {
      if (!op.deliverAtLimit) {
        close(make_error_code(AsyncSocketError::readMaxedOut), false);
        return false;
      }
      take = op.maxLength;
    } else {
      return false;
    }
  } else {
    if (readBuffer_.size() < op.length) return false;
    take = op.length;
  }
  std::string data = readBuffer_.substr(0, take);
  readBuffer_.erase(0, take);
  const long tag = op.tag;
  currentRead_.reset();
  ++readGeneration_;
  if (std::exchange(readTimerArmed_, false)) cancelTimer(readTimer_);
  withDelegate([&](AsyncSocketDelegate& d) { d.socketDidReadData(*this, std::move(data), tag); });
  return true;
}

// Read no more than the current read needs beyond what is buffered, so that a client cannot
// make us hold much more than one line or one chunk.
std::size_t AsyncSocket::readWant() const {
  std::size_t want = chunk_.size();
  if (currentRead_ && !currentRead_->toData && currentRead_->length > readBuffer_.size())
    want = std::min(want, currentRead_->length - readBuffer_.size());
  return want;
}

// Appends what the socket holds now, without waiting; false when it holds nothing (or closed).
bool AsyncSocket::readAvailable() {
  if (!nonBlocking_) return false;
  std::error_code ec;
  const std::size_t n = socket_->read_some(asio::buffer(chunk_.data(), readWant()), ec);
  if (wouldBlock(ec)) return false;
  if (ec) {
    close(ec, false);
    return false;
  }
  readBuffer_.append(chunk_.data(), n);
  return true;
}

void AsyncSocket::startSocketRead() {
  socketReadPending_ = true;
  socket_->async_read_some(asio::buffer(chunk_.data(), readWant()),
                           asio::bind_executor(queue_.executor(), [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
                             self->onSocketRead(ec, n);
                           }));
}

void AsyncSocket::onSocketRead(const std::error_code& ec, std::size_t n) {
  socketReadPending_ = false;
  if (lingering_) {
    lingerBytes_ += n;
    if (ec || lingerBytes_ > kLingerBytes)
      finishLinger();
    else
      startSocketRead();
    return;
  }
  if (closed_) return;
  if (ec) {
    close(ec, false);
    return;
  }
  readBuffer_.append(chunk_.data(), n);
  pump();
}

void AsyncSocket::startWrite() {
  currentWrite_ = std::move(writeQueue_.front());
  writeQueue_.erase(writeQueue_.begin());
  auto& op = *currentWrite_;
  const std::string& body = op.sharedBody ? *op.sharedBody : op.body;
  std::size_t written = 0;
  // Most answers fit in the socket's buffer: written on the spot, with no timer and no turn of
  // the event loop.
  while (nonBlocking_ && written < op.data.size() + body.size()) {
    std::error_code ec;
    const std::size_t n = socket_->write_some(unwritten(op.data, body, written), ec);
    if (wouldBlock(ec)) break;
    if (ec) {
      close(ec, false);
      return;
    }
    written += n;
  }
  if (written == op.data.size() + body.size()) {
    finishWrite();
    return;
  }
  // The rest waits for the socket. The bytes live with the handler: an orderly close leaves
  // the write running.
  writeTimerArmed_ = true;
  armTimer(timer(writeTimer_), op.timeout, ++writeGeneration_, false);
  struct Pending {
    std::string data;
    std::string body;
    std::shared_ptr<const std::string> sharedBody;
  };
  auto pending = std::make_shared<Pending>(Pending{std::move(op.data), std::move(op.body), std::move(op.sharedBody)});
  const auto buffers =
      unwritten(pending->data, pending->sharedBody ? *pending->sharedBody : pending->body, written);
  asio::async_write(*socket_, buffers,
                    asio::bind_executor(queue_.executor(), [self = shared_from_this(), pending](const std::error_code& ec, std::size_t) {
                      if (self->closed_) return;
                      if (ec) {
                        self->close(ec, false);
                        return;
                      }
                      const bool outer = !self->pumping_;
                      self->pumping_ = true;
                      self->finishWrite();
                      if (outer) {
                        self->pumping_ = false;
                        self->pump();
                      }
                    }));
}

void AsyncSocket::finishWrite() {
  const long tag = currentWrite_->tag;
  currentWrite_.reset();
  ++writeGeneration_;
  if (std::exchange(writeTimerArmed_, false)) cancelTimer(writeTimer_);
  withDelegate([&](AsyncSocketDelegate& d) { d.socketDidWriteData(*this, tag); });
}

void AsyncSocket::armTimer(asio::steady_timer& timer, Duration timeout, std::uint64_t generation, bool forRead) {
  if (!hasTimeout(timeout)) return;
  timer.expires_after(timeout);
  timer.async_wait(asio::bind_executor(queue_.executor(), [self = shared_from_this(), generation, forRead](const std::error_code& ec) {
    if (ec || self->closed_) return;
    if (forRead && generation == self->readGeneration_ && self->currentRead_)
      self->close(make_error_code(AsyncSocketError::readTimeout), false);
    else if (!forRead && generation == self->writeGeneration_ && self->currentWrite_)
      self->close(make_error_code(AsyncSocketError::writeTimeout), false);
  }));
}

// ---------------------------------------------------------------------------------------------
// Closing

void AsyncSocket::setKeepAlive(std::chrono::seconds idle, std::chrono::seconds interval, int count) {
  asio::dispatch(queue_.executor(), [self = shared_from_this(), idle, interval, count] {
    if (self->closed_ || !self->socket_) return;
    std::error_code ignored;
    self->socket_->set_option(asio::socket_base::keep_alive(true), ignored);
    const int fd = self->socket_->native_handle();
    const int idleSeconds = static_cast<int>(idle.count());
    const int intervalSeconds = static_cast<int>(interval.count());
    // Best effort: without them the system's defaults (hours) apply, still better than never.
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  });
}

void AsyncSocket::setSendBufferSize(int bytes) {
  asio::dispatch(queue_.executor(), [self = shared_from_this(), bytes] {
    if (self->closed_ || !self->socket_) return;
    std::error_code ignored;  // best effort, like the keepalive
    self->socket_->set_option(asio::socket_base::send_buffer_size(bytes), ignored);
    // Such a connection's writes are small and each is due at once: a peer that only reads
    // delays its acknowledgements, and Nagle's algorithm would hold every write behind them.
    self->socket_->set_option(asio::ip::tcp::no_delay(true), ignored);
  });
}

void AsyncSocket::disconnect() {
  asio::dispatch(queue_.executor(), [self = shared_from_this()] { self->close({}, true); });
}

void AsyncSocket::abort() {
  asio::dispatch(queue_.executor(), [self = shared_from_this()] {
    if (self->lingering_) self->finishLinger();
    self->close({}, false);
  });
}

void AsyncSocket::close(std::error_code error, bool orderly) {
  if (closed_) return;
  closed_ = true;
  connected_ = false;
  readQueue_.clear();
  writeQueue_.clear();
  currentRead_.reset();
  currentWrite_.reset();
  ++readGeneration_;
  ++writeGeneration_;
  if (std::exchange(readTimerArmed_, false)) cancelTimer(readTimer_);
  if (std::exchange(writeTimerArmed_, false)) cancelTimer(writeTimer_);
  cancelTimer(acceptRetryTimer_);
  std::error_code ignored;
  if (acceptor_) {
    acceptor_->close(ignored);
    localPort_ = 0;
  }
  if (socket_) {
    if (orderly && socket_->is_open() && !peerHasMoreToSay()) {
      // Nothing of the peer's is waiting: a plain close sends what was written and then the
      // end, with no reset to discard the answer, and costs no linger.
      socket_->close(ignored);
    } else if (orderly && socket_->is_open()) {
      socket_->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      lingering_ = true;
      lingerBytes_ = 0;
      readBuffer_.clear();
      if (!socketReadPending_) startSocketRead();
      auto& linger = timer(readTimer_);
      linger.expires_after(kLingerTime);
      linger.async_wait(asio::bind_executor(queue_.executor(), [self = shared_from_this()](const std::error_code& ec) {
        if (!ec && self->lingering_) self->finishLinger();
      }));
    } else {
      socket_->close(ignored);
    }
  }
  // Like every other event, the disconnect reaches the delegate on its own turn of the queue.
  asio::post(queue_.executor(), [self = shared_from_this(), error] {
    self->withDelegate([&](AsyncSocketDelegate& d) { d.socketDidDisconnect(*self, error); });
  });
}

// True unless every byte the peer sent has been read: bytes left unread when the socket is
// closed make the stack answer with a reset, which can discard our answer at the peer.
bool AsyncSocket::peerHasMoreToSay() {
  if (!readBuffer_.empty() || socketReadPending_ || !nonBlocking_) return true;
  std::error_code ec;
  const std::size_t waiting = socket_->available(ec);
  return ec || waiting > 0;
}

void AsyncSocket::finishLinger() {
  lingering_ = false;
  cancelTimer(readTimer_);
  std::error_code ignored;
  if (socket_) socket_->close(ignored);
}

}  // namespace zirido
