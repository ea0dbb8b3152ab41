#pragma once
// Loopback networking for tests: a free port, one raw HTTP exchange.

#include <string>

namespace zirido::test {

// A loopback TCP port that nobody listens on right now.
int freeLoopbackPort();

// Sends `request` to 127.0.0.1:`port` and returns everything the peer answers until it
// closes; "" when nobody answers.
std::string httpExchange(int port, const std::string& request);

}  // namespace zirido::test
