#pragma once
// The floor of a line-protocol refresh: MATRIXSIZE and `outputs` GETs over one loopback
// connection to `port`, each sent as soon as the previous reply (ended by "\r\n") is in.

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace zirido::bench {

inline void lineRoundTrips(benchmark::State& state, std::uint16_t port, int outputs, const char* peer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError((std::string("cannot connect to ") + peer).c_str());
    if (fd >= 0) ::close(fd);
    return;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string reply;
  char buf[256];
  for (auto _ : state) {
    for (int i = -1; i < outputs; ++i) {
      const std::string command = i < 0 ? std::string("MATRIXSIZE\n\r") : "GET " + std::to_string(i) + "\n\r";
      if (::send(fd, command.data(), command.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(command.size())) {
        state.SkipWithError("send failed");
        break;
      }
      reply.clear();
      while (reply.find("\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
      }
      benchmark::DoNotOptimize(reply);
    }
  }
  ::close(fd);
  state.counters["exchanges"] = outputs + 1;
}

}  // namespace zirido::bench
