#include "tests/support/FaultProxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/Loopback.hpp"

namespace zirido::test {
namespace {

sockaddr_in loopbackAddress(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Closes with a reset instead of an orderly end.
void resetFd(int& fd) {
  if (fd < 0) return;
  const linger abortive{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  closeFd(fd);
}

}  // namespace

struct FaultProxy::State {
  // One accepted connection: the driver's side and the peer's.
  struct Pair {
    int client = -1;
    int peer = -1;
    bool silent = false;  // held open, nothing passes
  };

  std::uint16_t peerPort = 0;
  int listenFd = -1;
  std::array<int, 2> wake{-1, -1};
  std::uint16_t port = 0;
  std::thread thread;
  std::atomic<bool> stop{false};

  mutable std::mutex mutex;
  std::optional<std::size_t> armedStep;
  Fault fault = Fault::close;
  bool down = false;  // the fault has fired and the link stays down
  bool healRequested = false;
  bool firedFlag = false;
  std::size_t stepCount = 0;
  std::size_t acceptedCount = 0;
  std::size_t openCount = 0;

  std::list<Pair> pairs;  // proxy thread only

  void nudge() const {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake[1], &byte, 1);
  }

  // Counts one step; true when the link is (now) down for it.
  bool step() {
    std::lock_guard lock(mutex);
    const std::size_t index = stepCount++;
    if (!down && armedStep && *armedStep == index) {
      down = true;
      firedFlag = true;
    }
    return down;
  }

  Fault currentFault() const {
    std::lock_guard lock(mutex);
    return fault;
  }

  void endPair(Pair& pair, bool reset) {
    if (pair.client >= 0) {
      std::lock_guard lock(mutex);
      --openCount;
    }
    if (reset) {
      resetFd(pair.client);
    } else {
      closeFd(pair.client);
    }
    closeFd(pair.peer);
  }

  // The link goes down for `pair` the armed way.
  void failPair(Pair& pair) {
    switch (currentFault()) {
      case Fault::close:
        endPair(pair, false);
        break;
      case Fault::reset:
        endPair(pair, true);
        break;
      case Fault::silence:
        pair.silent = true;
        break;
    }
  }

  // Every live connection goes down with the first one: the link failed, not one exchange.
  void failAll() {
    for (auto& pair : pairs) {
      if (pair.client >= 0 && !pair.silent) failPair(pair);
    }
  }

  void acceptOne() {
    const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    {
      std::lock_guard lock(mutex);
      ++acceptedCount;
      ++openCount;
    }
    Pair pair;
    pair.client = client;
    if (step()) {
      failPair(pair);
      failAll();
      pairs.push_back(pair);
      return;
    }
    pair.peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = loopbackAddress(peerPort);
    if (::connect(pair.peer, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      endPair(pair, false);
      return;
    }
    pairs.push_back(pair);
  }

  // Reads what `from` has for `to`; a chunk that meets the fault goes nowhere.
  void forward(Pair& pair, bool fromClient) {
    const int from = fromClient ? pair.client : pair.peer;
    const int to = fromClient ? pair.peer : pair.client;
    std::array<char, 4096> buffer{};
    const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
    if (pair.silent) {
      // Nothing passes; only the driver's end of it is noticed.
      if (n <= 0 && fromClient) endPair(pair, false);
      return;
    }
    if (n <= 0) {
      endPair(pair, false);
      return;
    }
    if (step()) {
      failPair(pair);
      failAll();
      return;
    }
    if (!sendAll(to, buffer.data(), static_cast<std::size_t>(n))) endPair(pair, false);
  }

  void healNow() {
    for (auto& pair : pairs) {
      if (pair.silent) endPair(pair, false);
    }
  }

  void run() {
    while (!stop) {
      {
        bool heal = false;
        {
          std::lock_guard lock(mutex);
          heal = std::exchange(healRequested, false);
        }
        if (heal) healNow();
      }
      pairs.remove_if([](const Pair& pair) { return pair.client < 0 && pair.peer < 0; });
      std::vector<pollfd> fds;
      std::vector<std::pair<Pair*, bool>> owners;
      fds.push_back({wake[0], POLLIN, 0});
      fds.push_back({listenFd, POLLIN, 0});
      for (auto& pair : pairs) {
        if (pair.client >= 0) {
          fds.push_back({pair.client, POLLIN, 0});
          owners.emplace_back(&pair, true);
        }
        if (pair.peer >= 0 && !pair.silent) {
          fds.push_back({pair.peer, POLLIN, 0});
          owners.emplace_back(&pair, false);
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) {
        std::array<char, 64> drain{};
        [[maybe_unused]] const ssize_t n = ::read(wake[0], drain.data(), drain.size());
      }
      if (stop) break;
      if (fds[1].revents & POLLIN) acceptOne();
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        auto [pair, fromClient] = owners[i - 2];
        // An earlier event of this round may have ended the pair already.
        if ((fromClient ? pair->client : pair->peer) != fds[i].fd) continue;
        forward(*pair, fromClient);
      }
    }
    for (auto& pair : pairs) endPair(pair, false);
  }
};

FaultProxy::FaultProxy(std::uint16_t peerPort) : state_(std::make_shared<State>()) {
  state_->peerPort = peerPort;
  [[maybe_unused]] const int piped = ::pipe2(state_->wake.data(), O_CLOEXEC | O_NONBLOCK);
  state_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopbackAddress(0);
  ::bind(state_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(state_->listenFd, 16);
  socklen_t len = sizeof addr;
  ::getsockname(state_->listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  state_->port = ntohs(addr.sin_port);
  state_->thread = std::thread([state = state_.get()] { state->run(); });
}

FaultProxy::~FaultProxy() {
  state_->stop = true;
  state_->nudge();
  state_->thread.join();
  closeFd(state_->listenFd);
  closeFd(state_->wake[0]);
  closeFd(state_->wake[1]);
}

std::uint16_t FaultProxy::port() const { return state_->port; }

void FaultProxy::arm(std::size_t step, Fault fault) {
  std::lock_guard lock(state_->mutex);
  state_->armedStep = step;
  state_->fault = fault;
}

void FaultProxy::heal() {
  {
    std::lock_guard lock(state_->mutex);
    state_->down = false;
    state_->armedStep.reset();
    state_->healRequested = true;
  }
  state_->nudge();
}

bool FaultProxy::disarm() {
  std::lock_guard lock(state_->mutex);
  if (state_->firedFlag) return false;
  state_->armedStep.reset();
  return true;
}

bool FaultProxy::fired() const {
  std::lock_guard lock(state_->mutex);
  return state_->firedFlag;
}

std::size_t FaultProxy::steps() const {
  std::lock_guard lock(state_->mutex);
  return state_->stepCount;
}

std::size_t FaultProxy::accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->acceptedCount;
}

std::size_t FaultProxy::openConnections() const {
  std::lock_guard lock(state_->mutex);
  return state_->openCount;
}

}  // namespace zirido::test
