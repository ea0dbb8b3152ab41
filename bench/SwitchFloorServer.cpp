// The least that any server can do for a REST switch, as the floor of bench/http.sh's switch row:
// one thread; accept, read the request, write the routing block to the Videohub, answer, close.
// No logging, no checks beyond what it takes not to crash, nothing kept: the time left between
// it and tessaray-ziridod is what the program's own work costs on this machine.
//
// Usage: switch-floor-server HTTP_PORT VIDEOHUB_PORT   (both on 127.0.0.1; bench/http.sh builds
// and runs it)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// "PUT /outputs/<n>" with a body holding "input": <m>; anything else switches nothing.
void serve(int client, int videohub) {
  std::string request;
  std::array<char, 4096> buffer{};
  for (;;) {
    const auto got = ::read(client, buffer.data(), buffer.size());
    if (got <= 0) return;
    request.append(buffer.data(), static_cast<std::size_t>(got));
    const auto end = request.find("\r\n\r\n");
    if (end != std::string::npos && request.find('}', end) != std::string::npos) break;
  }
  constexpr std::string_view kPath = "PUT /outputs/";
  const auto input = request.find("\"input\":");
  if (request.rfind(kPath, 0) == 0 && input != std::string::npos) {
    const int output = std::atoi(request.c_str() + kPath.size());
    const int source = std::atoi(request.c_str() + input + 8);
    if (!writeAll(videohub,
                  "VIDEO OUTPUT ROUTING:\n" + std::to_string(output) + " " + std::to_string(source) + "\n\n")) {
      std::exit(1);
    }
  }
  writeAll(client,
           "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 16\r\nConnection: close\r\n\r\n"
           "{\"success\":true}");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("Usage: switch-floor-server HTTP_PORT VIDEOHUB_PORT\n", stderr);
    return 2;
  }
  const int one = 1;
  const int videohub = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto hub = loopback(std::atoi(argv[2]));
  if (videohub < 0 || ::connect(videohub, reinterpret_cast<const sockaddr*>(&hub), sizeof hub) != 0) {
    std::perror("switch-floor-server: Videohub");
    return 1;
  }
  ::setsockopt(videohub, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto http = loopback(std::atoi(argv[1]));
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(listener, IPPROTO_TCP, TCP_DEFER_ACCEPT, &one, sizeof one);  // as the program does
  if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&http), sizeof http) != 0 ||
      ::listen(listener, 128) != 0) {
    std::perror("switch-floor-server: HTTP port");
    return 1;
  }

  const int events = ::epoll_create1(EPOLL_CLOEXEC);
  for (const int fd : {listener, videohub}) {
    epoll_event interest{};
    interest.events = EPOLLIN;
    interest.data.fd = fd;
    ::epoll_ctl(events, EPOLL_CTL_ADD, fd, &interest);
  }
  std::printf("listening on 127.0.0.1:%s\n", argv[1]);
  std::fflush(stdout);
  std::array<char, 65536> drain{};
  for (;;) {
    std::array<epoll_event, 4> ready{};
    const int count = ::epoll_wait(events, ready.data(), static_cast<int>(ready.size()), -1);
    for (int i = 0; i < count; ++i) {
      if (ready[static_cast<std::size_t>(i)].data.fd == videohub) {
        // The router's dump, answers and pushes: read and dropped.
        if (::read(videohub, drain.data(), drain.size()) <= 0) return 0;
        continue;
      }
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      serve(client, videohub);
      ::close(client);
    }
  }
}
