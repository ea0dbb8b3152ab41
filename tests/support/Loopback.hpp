#pragma once
// Loopback networking for tests: a free port, one raw HTTP exchange.

#include <cstddef>
#include <string>

namespace zirido::test {

// A loopback TCP port that nobody listens on right now.
int freeLoopbackPort();

// Sends `request` to 127.0.0.1:`port` and returns everything the peer answers until it
// closes; "" when nobody answers.
std::string httpExchange(int port, const std::string& request);

// Writes all of `data` to the socket `fd`; false when the peer is gone (no SIGPIPE).
bool sendAll(int fd, const char* data, std::size_t size);

}  // namespace zirido::test
