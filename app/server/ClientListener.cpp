#include "app/server/ClientListener.hpp"

#include <chrono>

#include "app/platform/ConsoleLog.hpp"
#include "app/platform/Format.hpp"

namespace zirido {

using asio::ip::tcp;

ClientListener::ClientListener(RunLoop& loop, std::string serverName)
    : loop_(loop), name_(std::move(serverName)), acceptor_(loop.context()) {}

ClientListener::~ClientListener() { stop(); }

bool ClientListener::start(const std::string& address, std::uint16_t port, Clients clients) {
  stop();
  asio::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) {
    ConsoleLog::log("%@: \"%@\" is not an address to listen on", name_, address);
    return false;
  }
  const tcp::endpoint endpoint(ip, port);
  if (acceptor_.open(endpoint.protocol(), ec); !ec) {
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (acceptor_.bind(endpoint, ec); !ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    ConsoleLog::log("%@: cannot listen on %@ port %i (%@)", name_, address, port, ec.message());
    acceptor_.close(ec);
    return false;
  }
  port_ = acceptor_.local_endpoint(ec).port();
  clients_ = std::move(clients);
  ConsoleLog::log("%@ listening on %@ port %i", name_, address, port_);
  accept();
  return true;
}

void ClientListener::stop() {
  retryAccept_.cancel();
  asio::error_code ec;
  if (acceptor_.is_open()) acceptor_.close(ec);
  port_ = 0;
}

void ClientListener::accept() {
  acceptor_.async_accept([weak = std::weak_ptr(self_)](const asio::error_code& ec, tcp::socket socket) {
    const auto alive = weak.lock();
    if (!alive || ec == asio::error::operation_aborted) return;
    ClientListener& self = **alive;
    if (!self.acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors, most likely: try again shortly rather than spin.
      ConsoleLog::log("%@: cannot accept a client (%@)", self.name_, ec.message());
      self.retryAccept_ = self.loop_.postAfter(std::chrono::milliseconds(200), [weak] {
        if (const auto again = weak.lock()) (*again)->accept();
      });
      return;
    }
    self.admit(std::move(socket));
    self.accept();
  });
}

void ClientListener::admit(tcp::socket socket) {
  asio::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  std::string peer = ec ? std::string("a client") : remote.address().to_string() + ":" + std::to_string(remote.port());
  const std::size_t count = clients_.count ? clients_.count() : 0;
  if (count >= clients_.max) {
    ConsoleLog::log("%@: refusing %@, %lu clients are connected already", name_, peer, count);
    socket.close(ec);
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  if (clients_.admit) clients_.admit(std::move(socket), std::move(peer));
}

}  // namespace zirido
