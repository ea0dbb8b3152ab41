/*
 * An HTTP server on a loopback port for feed tests, serving one connection at a time. The
 * constructor binds a port the kernel chooses and starts a thread that accepts and serves
 * connections until the destructor writes to the stop pipe. Each request's path is recorded under
 * the mutex. The reply depends on the mode: hang up, stay silent, stream a body without end, or
 * send the status and body set through answer. feed builds such a body from version and
 * minimum-system pairs.
 */
#include "tests/services/FeedServer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zirido::test {

// The zeroed address leaves port 0, so the kernel picks one, and getsockname reads it back.
FeedServer::FeedServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot start the feed server");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

// The byte wakes the poll in both run and serve. The join must come before closing descriptors the
// thread still polls.
FeedServer::~FeedServer() {
  (void)!::write(stopPipe_[1], "x", 1);
  thread_.join();
  ::close(listener_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

// Applies to the next request served in answer mode; serve holds the same mutex while sending.
void FeedServer::answer(int status, std::string body) {
  std::lock_guard lock(mutex_);
  status_ = status;
  body_ = std::move(body);
}

// Returns a copy, taken under the lock.
std::vector<std::string> FeedServer::requestPaths() const {
  std::lock_guard lock(mutex_);
  return paths_;
}

// An empty minimumSystem leaves out the minimumSystemVersion element for that item.
std::string FeedServer::feed(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">\n"
      "<channel><title>Tessaray Zirido</title>\n";
  for (const auto& [version, minimumSystem] : items) {
    xml += "<item><title>Version " + version + "</title>\n";
    if (!minimumSystem.empty()) xml += "<sparkle:minimumSystemVersion>" + minimumSystem + "</sparkle:minimumSystemVersion>\n";
    xml += "<enclosure url=\"https://example.invalid/app.zip\" sparkle:version=\"1\" sparkle:shortVersionString=\"" +
           version + "\" length=\"1\" type=\"application/octet-stream\"/></item>\n";
  }
  return xml + "</channel></rss>\n";
}

void FeedServer::run() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // The stop pipe is checked before accept, so a stop wins even with a connection waiting.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve(fd);
    ::close(fd);
  }
}

// Reads until the blank line ending the headers, waiting at most 5 s each time; a stop byte or a
// closed peer ends it without a reply.
void FeedServer::serve(int fd) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, 5000) <= 0 || fds[1].revents != 0) return;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    request.append(buf, static_cast<std::size_t>(n));
  }
  // The path lies between the first two spaces of the request line: "GET /feed HTTP/1.1" gives
  // "/feed".
  const auto start = request.find(' ') + 1;
  {
    std::lock_guard lock(mutex_);
    paths_.push_back(request.substr(start, request.find(' ', start) - start));
  }
  auto sendAll = [fd](const std::string& data) {
    return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  };
  switch (mode_.load()) {
    case Mode::hangUp:
      return;
    case Mode::silent: {
      // Holds the connection open and says nothing until the client gives up.
      pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      while (::poll(fds, 2, -1) > 0 && fds[1].revents == 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      return;
    }
    case Mode::endless: {
      sendAll("HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml\r\nConnection: close\r\n\r\n<rss><channel>");
      const std::string chunk(64 * 1024, ' ');
      // Sends up to 100 MiB in 64 KiB chunks and stops at the first failed send, such as when the
      // client closes; endlessSent_ counts the bytes sent.
      for (std::size_t sent = 0; sent < 100u * 1024 * 1024 && sendAll(chunk); sent += chunk.size()) {
        endlessSent_ += chunk.size();
      }
      return;
    }
    case Mode::answer: {
      std::lock_guard lock(mutex_);
      sendAll("HTTP/1.1 " + std::to_string(status_) + " Answer\r\nContent-Type: application/rss+xml\r\n" +
              "Content-Length: " + std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_);
      return;
    }
  }
}

}  // namespace zirido::test
