#pragma once
// A blocking Videohub client for the server's tests: it reads what the server says, block by
// block, and tells a connection the server closed from one that is only quiet.

#include <cstdint>
#include <optional>
#include <string>

namespace zirido::test {

class HubClient {
 public:
  explicit HubClient(std::uint16_t port);
  ~HubClient();
  HubClient(const HubClient&) = delete;
  HubClient& operator=(const HubClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // False once the server has closed the connection (or it never opened).
  bool send(const std::string& bytes);
  // Everything up to and including the first `needle` not yet taken; nothing when the
  // connection ends or the generous patience runs out first.
  std::optional<std::string> take(const std::string& needle);
  // True when the server closes the connection (end of stream or reset); what it said before
  // is kept. False when it stays open for the whole patience.
  bool waitClosed();
  const std::string& pending() const { return buffer_; }

 private:
  bool readSome(int timeoutMs);  // false at the end of the stream
  int fd_ = -1;
  bool ended_ = false;
  std::string buffer_;
};

}  // namespace zirido::test
