#pragma once
// A small HTTP server on loopback that plays the update feed service: it answers every GET
// with a set status and body, or misbehaves (never answers, sends without end, hangs up).

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zirido::test {

class FeedServer {
 public:
  enum class Mode { answer, silent, endless, hangUp };

  FeedServer();
  ~FeedServer();
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answer(int status, std::string body);
  void setMode(Mode mode) { mode_ = mode; }
  std::vector<std::string> requestPaths() const;
  // Bytes sent by the endless mode before the client gave up.
  std::size_t endlessBytesSent() const { return endlessSent_; }

  // An RSS feed with one item per (version, minimum system) pair.
  static std::string feed(const std::vector<std::pair<std::string, std::string>>& items);

 private:
  void run();
  void serve(int fd);

  int listener_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<Mode> mode_{Mode::answer};
  std::atomic<std::size_t> endlessSent_{0};
  mutable std::mutex mutex_;
  int status_ = 200;
  std::string body_;
  std::vector<std::string> paths_;
  std::thread thread_;
};

}  // namespace zirido::test
