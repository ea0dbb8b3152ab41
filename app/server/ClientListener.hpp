// The listening side of the program's own TCP servers for control clients (the Videohub and
// SW-P-08 servers): binds an address, accepts clients on the main loop, refuses those past the
// server's limit and hands each admitted one on with the name the console calls it by.
#pragma once

#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/platform/RunLoop.hpp"

namespace zirido {

class ClientListener {
 public:
  struct Clients {
    std::function<std::size_t()> count;  // how many the server has now
    std::size_t max = 0;                 // more are closed at once, with a console line
    std::function<void(asio::ip::tcp::socket, std::string peer)> admit;
  };

  // `serverName` starts each console line ("Videohub server", "SW-P-08 server").
  ClientListener(RunLoop& loop, std::string serverName);
  ~ClientListener();
  ClientListener(const ClientListener&) = delete;
  ClientListener& operator=(const ClientListener&) = delete;

  // Main loop. Stops what listened before, then listens on `address` (port 0: any free one).
  // False, with one console line, when the address is not one or cannot be listened on.
  bool start(const std::string& address, std::uint16_t port, Clients clients);
  // Main loop. Stops accepting; the clients admitted are the server's to close.
  void stop();
  bool isRunning() const { return acceptor_.is_open(); }
  std::uint16_t port() const { return port_; }

 private:
  void accept();
  void admit(asio::ip::tcp::socket socket);

  RunLoop& loop_;
  const std::string name_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  Clients clients_;
  Timer retryAccept_;
  // Accept handlers run after the listener may have gone (asio calls them with "aborted"):
  // they hold this weakly and do nothing once it has expired.
  std::shared_ptr<ClientListener*> self_ = std::make_shared<ClientListener*>(this);
};

}  // namespace zirido
