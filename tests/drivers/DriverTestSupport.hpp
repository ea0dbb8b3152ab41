#pragma once
// Real peers for the network drivers' tests: the main loop on a thread of its own, the
// router simulator as a child process, a scripted TCP peer that sends given bytes, and a
// recorder of "Matrix Changed". Waits have generous deadlines that only stop a hung test;
// nothing asserts on time.

#include <sys/types.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/NotificationCenter.hpp"
#include "app/platform/RunLoop.hpp"
#include "tests/support/Patience.hpp"

namespace zirido::test {

// How long a wait for a reply or a state lasts before the test gives up.
inline const std::chrono::milliseconds kPatience = patience(std::chrono::seconds(10));

// The main loop, running on its own thread for the life of the object.
class LoopThread {
 public:
  LoopThread();
  ~LoopThread();
  RunLoop& loop() { return loop_; }
  // Runs fn on the loop and waits for it, as the router controller would call a driver.
  void call(const std::function<void()>& fn) { loop_.runSync(fn); }

 private:
  RunLoop loop_;
  std::thread thread_;
};

// Counts the "Matrix Changed" notifications of one sender and lets a test wait for a state.
class MatrixChangedRecorder {
 public:
  MatrixChangedRecorder(NotificationCenter& center, const void* sender);
  // Called on the posting thread at each notification, before it is counted.
  void onEach(std::function<void()> fn);
  int count() const;
  // Waits until `count` notifications have been seen.
  bool waitForCount(int count);
  // Waits until pred() holds, re-testing it after each notification.
  bool waitUntil(const std::function<bool()>& pred);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  std::function<void()> onEach_;
  ObserverToken token_;
};

// Waits until pred() holds, testing it every few milliseconds.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds patience = kPatience);

// `router-sim <args>` as a child process; its stdout is collected line by line.
class SimProcess {
 public:
  // args after the program name, e.g. {"videohub", "--listen", "127.0.0.1:0"}.
  explicit SimProcess(std::vector<std::string> args);
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // The port from the first line ("... listening on HOST:PORT"); 0 when it never came.
  std::uint16_t port() const { return port_; }
  // For the signals a simulator takes (a switch at its panel).
  pid_t pid() const { return pid_; }
  std::vector<std::string> lines() const;
  // The first line that starts with `prefix`, waiting for it.
  std::optional<std::string> waitForLine(const std::string& prefix);
  std::size_t countLines(const std::string& prefix) const;

 private:
  void readLoop(int fd);
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::thread reader_;
};

// A TCP peer on 127.0.0.1 that plays the same script to every client that connects and
// records what the clients send.
class ScriptedPeer {
 public:
  struct Step {
    std::string bytes;
    std::chrono::milliseconds pauseAfter{0};
    bool closeAfter = false;
    // Sent only once what the client sent holds this text (for answers that must find
    // several of the client's messages on their way, whatever the timing).
    std::string afterReceiving{};
  };
  explicit ScriptedPeer(std::vector<Step> script);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string received() const;
  int connections() const;
  int clientsGone() const;  // connections that the client closed
  bool waitForReceived(std::size_t bytes);
  bool waitForClientsGone(int count);

 private:
  void serve();
  std::vector<Step> script_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string received_;
  int connections_ = 0;
  int clientsGone_ = 0;
  std::thread thread_;
};

// A port on 127.0.0.1 on which nothing listens (bound once, then released).
std::uint16_t unusedLoopbackPort();

// A blocking loopback client for talking to a simulator directly.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port);
  ~RawClient();
  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  // Reads until the received text contains `needle`; returns everything received so far.
  std::optional<std::string> readUntil(const std::string& needle);
  std::string received() const { return received_; }
  // The peer ended the connection with a reset rather than an orderly close.
  bool wasReset() const { return readError_ == ECONNRESET; }

 private:
  int fd_ = -1;
  int readError_ = 0;
  std::string received_;
};

}  // namespace zirido::test
