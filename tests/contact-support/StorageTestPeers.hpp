#pragma once
// Peers for the support upload tests, all on loopback: the S3-compatible server s3rver (from
// the project's npm folder), a proxy that cuts a connection after a number of bytes, a small
// scripted storage service for what s3rver does not do, and the "main thread" queue that the
// uploader reports through.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.hpp"

namespace zirido::test {

// Closures posted from any thread, run on the test's thread by runUntil.
class MainQueue {
 public:
  void post(std::function<void()> fn);
  std::function<void(std::function<void()>)> dispatcher() {
    return [this](std::function<void()> fn) { post(std::move(fn)); };
  }
  // Runs posted closures until `done` holds; false when `timeout` passes first.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
};

// s3rver on 127.0.0.1 with one bucket, accepting the signature of version 2 as it is sent
// (it leaves the Date line out of its own computation).
class S3rver {
 public:
  static constexpr const char* kAccessKey = "S3RVER";
  static constexpr const char* kSecretKey = "S3RVER";
  explicit S3rver(const std::string& bucket);
  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() const;

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

// Forwards loopback connections to `targetPort`; once armed, cuts the connection that has
// carried `bytes` more bytes towards the target.
class CuttingProxy {
 public:
  explicit CuttingProxy(int targetPort);
  ~CuttingProxy();
  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void cutAfter(std::uint64_t bytes);
  bool cut() const { return cut_; }

 private:
  void pump(int client);
  int listener_ = -1;
  int port_ = 0;
  int target_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> budget_{-1};
  std::atomic<bool> cut_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> pumps_;
};

// One request as the scripted storage service received it.
struct StorageRequest {
  std::string method, target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};
struct StorageResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool holdBody = false;  // do not read the request body; wait until the client gives up
};

// A storage service that answers each request as `handler` says, one request per connection.
class ScriptedStorage {
 public:
  explicit ScriptedStorage(std::function<StorageResponse(const StorageRequest&)> handler);
  ~ScriptedStorage();
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<StorageRequest> requests() const;
  // Waits until `count` requests have arrived.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void serve(int client);
  std::function<StorageResponse(const StorageRequest&)> handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<StorageRequest> requests_;
  std::vector<std::thread> workers_;
};

// The object's bytes, read back with a signed GET; nothing when the service refuses.
std::optional<std::string> readObject(const std::string& endpoint, const std::string& resource,
                                      const std::string& accessKey, const std::string& secretKey);

// A file of `size` bytes of a pattern that differs at every position of a part.
std::string patternBytes(std::size_t size, unsigned seed = 1);

}  // namespace zirido::test
