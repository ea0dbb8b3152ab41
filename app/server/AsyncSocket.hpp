#pragma once
// An event-driven TCP socket on a serial task queue. Every event of a socket (accept, read
// complete, write complete, disconnect) is delivered to its delegate on its queue, one at a
// time. Reads are queued and completed in order, and so are writes; each has a time-out and a
// caller's tag. Every close, whatever its cause, is reported once as a disconnect event.
//
// All operations may be called from any thread; they run on the socket's queue. Called from
// that queue, they run at once: bytes that have already arrived are read, and a write that the
// socket takes whole is completed, on the same turn, without waiting for the event loop.

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/platform/SerialQueue.hpp"

namespace zirido {

class AsyncSocket;

class AsyncSocketDelegate {
 public:
  virtual ~AsyncSocketDelegate() = default;
  // On a listening socket: a new connection. Its events go to the listener's delegate and a
  // queue of its own until setDelegate() replaces them (before its first read).
  virtual void socketDidAcceptNewSocket(AsyncSocket& socket, std::shared_ptr<AsyncSocket> newSocket);
  // On a listening socket: accepting failed (out of descriptors, for instance); the socket
  // tries again shortly.
  virtual void socketDidFailToAccept(AsyncSocket& socket, std::error_code error);
  virtual void socketDidReadData(AsyncSocket& socket, std::string data, long tag);
  virtual void socketDidWriteData(AsyncSocket& socket, long tag);
  // `error` is empty for a close that the owner asked for.
  virtual void socketDidDisconnect(AsyncSocket& socket, std::error_code error);
};

// Why the socket layer itself closed a socket.
enum class AsyncSocketError {
  readTimeout = 1,
  writeTimeout,
  readMaxedOut,  // the delimiter did not come within the maximum length
};
const std::error_category& asyncSocketCategory();
std::error_code make_error_code(AsyncSocketError e);

class AsyncSocket : public std::enable_shared_from_this<AsyncSocket> {
 public:
  using Duration = std::chrono::steady_clock::duration;
  // A time-out that never expires.
  static constexpr Duration kNoTimeout = Duration::max();

  static std::shared_ptr<AsyncSocket> create(std::weak_ptr<AsyncSocketDelegate> delegate, SerialQueue queue,
                                             ThreadPool& pool = ThreadPool::shared());
  ~AsyncSocket();
  AsyncSocket(const AsyncSocket&) = delete;
  AsyncSocket& operator=(const AsyncSocket&) = delete;

  // Replaces the delegate and its queue; only before the first read or write.
  void setDelegate(std::weak_ptr<AsyncSocketDelegate> delegate, SerialQueue queue);
  SerialQueue queue() const { return queue_; }
  ThreadPool& pool() const { return pool_; }

  // Listens on `port` (0: any free port) on every local interface, IPv6 and IPv4, or on the
  // one address `bindAddress` names (an IPv4 or IPv6 literal). Returns false with the reason
  // in `error` when the port or the address cannot be had. Waits for the queue.
  bool acceptOnPort(std::uint16_t port, std::string* error = nullptr, const std::string& bindAddress = {});
  // For a protocol whose client speaks first: a connection is handed over only once its first
  // bytes have come (one that stays silent, after about a second), which spares a wake-up and
  // a read that finds nothing for each connection. Before acceptOnPort().
  void acceptOnceDataArrives() { acceptOnceDataArrives_ = true; }
  // The port actually listened on, 0 when not listening.
  std::uint16_t localPort() const { return localPort_; }
  // Another listening socket on what this one listens on, with its own events, queue and
  // pool, which the sockets it accepts share: the kernel gives each new connection to
  // whichever of them takes it first, so that each pool accepts for itself and a connection
  // is served where it was accepted. None when this one is not listening.
  std::shared_ptr<AsyncSocket> listenAlongside(std::weak_ptr<AsyncSocketDelegate> delegate, SerialQueue queue,
                                               ThreadPool& pool);

  // Reads until `delimiter` has arrived and delivers the bytes including it. When
  // `maxLength` (> 0) bytes have come without the delimiter, or the time-out expires, the
  // socket is closed with an error.
  void readDataToData(std::string delimiter, Duration timeout, std::size_t maxLength, long tag);
  // The same, except that when `maxLength` (> 0) bytes have come without the delimiter, those
  // bytes are delivered without it and the socket stays open, so that the reader may answer.
  void readDataToDataOrLimit(std::string delimiter, Duration timeout, std::size_t maxLength, long tag);
  // Reads exactly `length` bytes (at least one).
  void readDataToLength(std::size_t length, Duration timeout, long tag);
  // Writes all of `data`; on time-out the socket is closed with an error.
  void writeData(std::string data, Duration timeout, long tag);
  // Writes `head` and then `body` in one gathered write, without joining them first.
  void writeData(std::string head, std::string body, Duration timeout, long tag);
  // The same with a body that others share (a rendering kept for many answers): not copied.
  void writeData(std::string head, std::shared_ptr<const std::string> body, Duration timeout, long tag);

  // Closes at once; queued reads and writes are dropped. The peer sees an orderly end: what
  // was already written is sent, and when the peer has sent more than was read, what it
  // still sends is read and thrown away for a short while, so that its stack does not
  // discard our last answer.
  void disconnect();
  // Closes at once without the orderly end.
  void abort();

  // Turns on TCP keepalive probes: after `idle` without traffic, one every `interval`, and
  // the connection ends with an error after `count` unanswered ones. For a connection that
  // may stay quiet for long, so that a peer that vanished without a word is still found out.
  void setKeepAlive(std::chrono::seconds idle, std::chrono::seconds interval, int count);
  // Fixes the kernel's send buffer at about `bytes` (it no longer grows by itself), for a
  // connection whose writes may pile up behind a peer that reads slowly, and sends each write
  // at once (no Nagle delay): such a stream's writes are small and each one is due.
  void setSendBufferSize(int bytes);

  bool isConnected() const { return connected_; }
  // The peer's address (IPv4 in dotted form) of an accepted connection; "" for any other.
  std::string connectedHost() const;

 private:
  struct ReadOp {
    bool toData = true;
    std::string delimiter;
    std::size_t maxLength = 0;
    std::size_t length = 0;
    Duration timeout{};
    long tag = 0;
    bool deliverAtLimit = false;
  };
  struct WriteOp {
    std::string data;
    std::string body;                               // follows `data` in the same write
    std::shared_ptr<const std::string> sharedBody;  // or this, when not empty
    Duration timeout{};
    long tag = 0;
  };

  AsyncSocket(std::weak_ptr<AsyncSocketDelegate> delegate, SerialQueue queue, ThreadPool& pool);

  bool listen(std::uint16_t port, const std::string& bindAddress, std::string* error);
  void startAccept();
  void adopt(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer);

  void pump();
  bool completeCurrentRead();
  std::size_t readWant() const;
  bool readAvailable();
  void startSocketRead();
  void onSocketRead(const std::error_code& ec, std::size_t n);
  void startWrite();
  void finishWrite();
  void queueWrite(WriteOp op);
  asio::steady_timer& timer(std::optional<asio::steady_timer>& slot);
  void armTimer(asio::steady_timer& timer, Duration timeout, std::uint64_t generation, bool forRead);
  static void cancelTimer(std::optional<asio::steady_timer>& slot);
  void close(std::error_code error, bool orderly);
  bool peerHasMoreToSay();
  void finishLinger();

  template <typename Fn>
  void withDelegate(Fn&& fn);

  ThreadPool& pool_;
  SerialQueue queue_;
  std::weak_ptr<AsyncSocketDelegate> delegate_;

  std::optional<asio::ip::tcp::acceptor> acceptor_;
  std::optional<asio::ip::tcp::socket> socket_;
  asio::ip::tcp::endpoint acceptedPeer_;  // filled by the accept under way
  // Made when first armed: most connections are served without waiting for anything.
  std::optional<asio::steady_timer> readTimer_;
  std::optional<asio::steady_timer> writeTimer_;
  std::optional<asio::steady_timer> acceptRetryTimer_;
  std::atomic<std::uint16_t> localPort_{0};
  bool acceptOnceDataArrives_ = false;
  std::atomic<bool> connected_{false};
  std::optional<asio::ip::address> peerAddress_;  // written out only when asked for

  // Taken from the front; rarely more than one, and a vector costs nothing until used.
  std::vector<ReadOp> readQueue_;
  std::optional<ReadOp> currentRead_;
  std::uint64_t readGeneration_ = 0;
  std::string readBuffer_;
  bool socketReadPending_ = false;
  bool nonBlocking_ = false;  // reads and writes may be tried on the spot
  std::array<char, 8192> chunk_;  // not cleared: only what a read filled is looked at

  std::vector<WriteOp> writeQueue_;
  std::optional<WriteOp> currentWrite_;
  std::uint64_t writeGeneration_ = 0;

  bool pumping_ = false;
  bool readTimerArmed_ = false;   // for the current read
  bool writeTimerArmed_ = false;  // for the current write
  bool closed_ = false;
  bool lingering_ = false;
  std::size_t lingerBytes_ = 0;
};

}  // namespace zirido

namespace std {
template <>
struct is_error_code_enum<zirido::AsyncSocketError> : true_type {};
}  // namespace std
