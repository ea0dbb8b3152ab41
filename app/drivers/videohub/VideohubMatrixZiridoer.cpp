#include "app/drivers/videohub/VideohubMatrixZiridoer.hpp"

#include <asio/buffer.hpp>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <deque>

#include "app/core/DriverRegistry.hpp"
#include "app/core/MatrixZiridoerOutput.hpp"
#include "app/core/RouterListsVersion.hpp"
#include "app/drivers/videohub/VideohubDirectory.hpp"
#include "app/platform/HostAndPort.hpp"
#include "app/platform/Clock.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/protocols/videohub/VideohubBlocks.hpp"

namespace zirido {

// One TCP connection to the router: both directions of the stream. Driven from the main loop;
// the loop's pending handlers keep it alive, so a closed link is never freed under them. A
// command from another thread may be written on the spot while the link is idle (see
// sendAtOnce): what that touches is under `mutex`, and the descriptor is closed under it.
struct VideohubMatrixZiridoer::Link {
  explicit Link(asio::io_context& context) : resolver(context), socket(context), writeTimer(context) {}

  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    resolver.cancel();
    writeTimer.cancel();
    asio::error_code ignored;
    socket.close(ignored);
  }

  // A block that has gone out waits for its ACK or NAK; under `mutex`.
  void noteWritten(std::string block, std::shared_ptr<SwitchAnswer> waiter) {
    unanswered.push_back({std::move(block), monotonicNow(), std::move(waiter)});
    // A router that never answers must not make the list grow for ever.
    if (unanswered.size() > kMaxUnanswered) {
      SwitchAnswer::settle(unanswered.front().waiter, SwitchAnswer::State::lost);
      unanswered.pop_front();
    }
  }

  struct Outgoing {
    std::string bytes;
    bool recorded = false;  // already among `unanswered`: its write has begun (here or on the spot)
    std::shared_ptr<SwitchAnswer> waiter;  // a switch whose caller waits for its answer
  };

  asio::ip::tcp::resolver resolver;
  asio::ip::tcp::socket socket;
  asio::steady_timer writeTimer;
  std::array<char, kPacketSize> _packetBuffer{};
  std::mutex mutex;
  // front() is being written while `writing`; kept until the link goes, since a cancelled
  // write may still name it.
  std::deque<Outgoing> outbox;
  std::size_t outboxBytes = 0;
  // Blocks written and not yet answered: the router answers each with ACK or NAK, in order.
  struct Written {
    std::string block;
    MonotonicClock::time_point at;
    std::shared_ptr<SwitchAnswer> waiter;
  };
  std::deque<Written> unanswered;
  // When the router last sent anything; the loop only.
  MonotonicClock::time_point lastHeard{};
  // Changed on the loop only, under `mutex`.
  bool connected = false;
  bool writing = false;
  bool closed = false;
};

VideohubMatrixZiridoer::VideohubMatrixZiridoer(RunLoop& loop, NotificationCenter& center, std::size_t receiveLimit)
    : MatrixZiridoer(center), loop_(loop), _receiveDataBuffer(receiveLimit) {
  // Nothing is routed until the router says so.
  fillOutputStates(-1);
  for (auto& entry : _monitoringOutputStates) entry = -1;
  for (auto& entry : routerLocks_) entry = VideohubLockState::Unlocked;
  for (auto& entry : outputTakeModes_) entry = -1;
}

VideohubMatrixZiridoer::~VideohubMatrixZiridoer() {
  // No loop handler runs with this driver any more (they hold it while they run), so the
  // link can be taken here; the socket itself is closed on the loop.
  {
    std::lock_guard lock(linkMutex_);
    sharedLink_.reset();
  }
  if (auto lookup = std::move(nameLookup_); lookup && !loop_.isCurrent()) loop_.post([lookup] {});
  if (auto link = std::move(link_)) {
    if (loop_.isCurrent()) {
      link->close();
    } else {
      loop_.post([link] { link->close(); });
    }
  }
}

void VideohubMatrixZiridoer::setLink(std::shared_ptr<Link> link) {
  {
    std::lock_guard lock(linkMutex_);
    sharedLink_ = link;
  }
  link_ = std::move(link);
}

void VideohubMatrixZiridoer::onLoop(std::function<void(VideohubMatrixZiridoer&)> fn) {
  if (loop_.isCurrent()) {
    fn(*this);
    return;
  }
  std::weak_ptr<MatrixZiridoer> weak = weak_from_this();
  loop_.post([weak, fn = std::move(fn)] {
    if (auto self = weak.lock()) fn(static_cast<VideohubMatrixZiridoer&>(*self));
  });
}

bool VideohubMatrixZiridoer::openPort(const std::string& host) {
  {
    std::lock_guard lock(addressMutex_);
    _ipAddress = host;
  }
  byName_ = true;
  onLoop([host](VideohubMatrixZiridoer& self) { self.startByName(host); });
  setOpen(true);
  // The window shows this at once as the router's status; the Videohub counts as there only
  // once it has sent its preamble, which "Matrix Changed" then reports.
  return isConnected();
}

void VideohubMatrixZiridoer::startByName(const std::string& name) {
  closeLink();
  const auto directory = VideohubDirectory::current();
  if (directory && directory->contains(name)) {
    std::weak_ptr<MatrixZiridoer> weak = weak_from_this();
    const auto lookup = ++lookups_;
    nameLookup_ = directory->resolve(name, [weak, name, lookup](const VideohubDirectory::Target& target) {
      auto self = weak.lock();
      if (!self) return;
      auto& driver = static_cast<VideohubMatrixZiridoer&>(*self);
      // A look-up that a newer opening replaced may still answer before its handle ends.
      if (lookup == driver.lookups_ && driver.nameLookup_) driver.nameResolved(name, target.hostAndPort, target.error);
    });
    if (nameLookup_) return;
  }
  // Nothing announces that name: a host name or address, as typed.
  const auto target = splitHostAndPort(name, kDefaultPort);
  if (!target) {
    ConsoleLog::log("Failed to get inputStream from host %@", name);
    ConsoleLog::log("Failed to get outStream from host %@", name);
    return;
  }
  startLink(target->host, target->port, name);
}

void VideohubMatrixZiridoer::nameResolved(const std::string& name, const std::optional<std::string>& hostAndPort,
                                          const std::string& error) {
  // The handle is still running this callback: it ends on the loop afterwards.
  loop_.post([lookup = std::move(nameLookup_)] {});
  const auto target = hostAndPort ? splitHostAndPort(*hostAndPort, kDefaultPort) : std::nullopt;
  if (!target) {
    openingFailed(format("The Videohub \"%@\" announced on the network could not be reached: %@", name,
                         error.empty() ? std::string("no usable address") : error));
    return;
  }
  ConsoleLog::log("Videohub \"%@\" found on the network at %@", name, *hostAndPort);
  startLink(target->host, target->port);
}

void VideohubMatrixZiridoer::openingFailed(const std::string& consoleLine) {
  if (!failureSaid_) {
    failureSaid_ = true;
    ConsoleLog::write(consoleLine);
  }
  closeLink();
  setOpen(false);
  setConnected(false);
  _isRefreshing = false;
  postMatrixChanged();
}

bool VideohubMatrixZiridoer::openPortWithIPAddress(const std::string& host) {
  {
    std::lock_guard lock(addressMutex_);
    _ipAddress = host;
  }
  byName_ = false;
  const auto target = splitHostAndPort(host, kDefaultPort);
  if (!target) {
    // No stream can be made to that: the driver reports open, and nothing ever arrives.
    ConsoleLog::log("Failed to get inputStream from host %@", host);
    ConsoleLog::log("Failed to get outStream from host %@", host);
    onLoop([](VideohubMatrixZiridoer& self) { self.closeLink(); });
  } else {
    onLoop([target = *target](VideohubMatrixZiridoer& self) { self.startLink(target.host, target.port); });
  }
  setOpen(true);
  return true;
}

void VideohubMatrixZiridoer::startLink(const std::string& host, std::uint16_t port, const std::string& lookedUpName) {
  closeLink();
  backlogSaid_ = false;
  auto link = std::make_shared<Link>(loop_.context());
  setLink(link);
  std::weak_ptr<MatrixZiridoer> weak = weak_from_this();
  const auto failed = [](const asio::error_code& error) {
    return format("Error occured with connection to Videohub: %@", error.message());
  };
  // Resolving runs off the loop (Asio's resolver thread), so a slow name server never stalls it.
  link->resolver.async_resolve(
      host, std::to_string(port),
      [weak, link, failed, lookedUpName](const asio::error_code& error,
                                         const asio::ip::tcp::resolver::results_type& endpoints) {
        auto owner = weak.lock();
        if (!owner || link->closed) return;
        if (error) {
          // A name that is neither announced nor a host is said as such.
          static_cast<VideohubMatrixZiridoer&>(*owner).linkLost(
              link, lookedUpName.empty()
                        ? failed(error)
                        : format("No Videohub named \"%@\" is announced on the network, and no host has that "
                                 "name (%@)",
                                 lookedUpName, error.message()));
          return;
        }
        asio::async_connect(link->socket, endpoints,
                            [weak, link, failed](const asio::error_code& connectError, const asio::ip::tcp::endpoint&) {
                              auto strong = weak.lock();
                              if (!strong || link->closed) return;
                              auto& self = static_cast<VideohubMatrixZiridoer&>(*strong);
                              if (connectError) {
                                self.linkLost(link, failed(connectError));
                                return;
                              }
                              // A router that stops reading shows within a few thousand
                              // switches, not after megabytes of them the system would let pile up.
                              asio::error_code ignored;
                              link->socket.set_option(asio::socket_base::send_buffer_size(kSendBufferSize), ignored);
                              // The kernel's keepalive as a second net under the PINGs: a peer
                              // gone from the network is found even while a write waits.
                              link->socket.set_option(asio::socket_base::keep_alive(true), ignored);
                              const int idle = 10, interval = 2, count = 3;
                              ::setsockopt(link->socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
                              ::setsockopt(link->socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval,
                                           sizeof interval);
                              ::setsockopt(link->socket.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
                              link->lastHeard = monotonicNow();
                              {
                                std::lock_guard lock(link->mutex);
                                link->connected = true;
                              }
                              // One line for each direction of the stream, as the router link reports it.
                              ConsoleLog::write("Videohub NSStreamEventOpenCompleted");
                              ConsoleLog::write("Videohub NSStreamEventOpenCompleted");
                              // The router's whole state comes first, to be applied as one.
                              self.inPrelude_ = true;
                              self.preludeStarted_ = monotonicNow();
                              self.endOfPreludeReceived_ = false;
                              if (!self.received_.empty()) self.armEndDetection(self.endDetectionDelay_);
                              self.startRead(link);
                              self.writeNext(link);
                              self.checkLiveness(link);
                            });
      });
}

void VideohubMatrixZiridoer::closeLink() {
  // A look-up under way is ended on the loop (this may run inside its callback).
  if (nameLookup_) loop_.post([lookup = std::move(nameLookup_)] {});
  if (link_) {
    link_->close();
    {
      std::lock_guard lock(link_->mutex);
      pendingBytes_ -= link_->outboxBytes;  // what was still waiting goes with the link
      link_->outboxBytes = 0;
    }
    failUnanswered(*link_);
    setLink(nullptr);
  }
  liveness_.cancel();
  // A block that was still arriving will never be completed by another link.
  tailTimer_.cancel();
  take(_receiveDataBuffer.finish());
}

void VideohubMatrixZiridoer::linkLost(const std::shared_ptr<Link>& link, const std::string& consoleLine) {
  if (link != link_ || link->closed) return;
  if (!failureSaid_) {
    failureSaid_ = true;
    ConsoleLog::write(consoleLine);
  }
  closeLink();
  _endDetectionTimer.cancel();
  inPrelude_ = false;
  // What had arrived before the end still counts, and is announced at once with it.
  RouterListsChange change;
  applyReceived();
  setOpen(false);
  setConnected(false);
  _isRefreshing = false;
  postMatrixChanged();
}

void VideohubMatrixZiridoer::startRead(const std::shared_ptr<Link>& link) {
  std::weak_ptr<MatrixZiridoer> weak = weak_from_this();
  link->socket.async_read_some(
      asio::buffer(link->_packetBuffer), [weak, link](const asio::error_code& error, std::size_t count) {
        auto strong = weak.lock();
        if (!strong || link->closed) return;
        auto& self = static_cast<VideohubMatrixZiridoer&>(*strong);
        if (!error) {
          self.bytesAvailable(count, link);
          self.startRead(link);
        } else if (error == asio::error::eof) {
          self.linkLost(link, "Videohub NSStreamEventEndEncountered");
        } else {
          // A reset or any other read error: the stream is dead.
          self.linkLost(link, format("Error occured with connection to Videohub: %@", error.message()));
        }
      });
}

void VideohubMatrixZiridoer::bytesAvailable(std::size_t count, const std::shared_ptr<Link>& link) {
  link->lastHeard = monotonicNow();
  take(_receiveDataBuffer.feed(std::string_view(link->_packetBuffer.data(), count)));
  // A block still waiting for its blank line is taken as it stands once the line stays quiet.
  if (_receiveDataBuffer.tailSize() > 0 || _receiveDataBuffer.discarding()) {
    std::weak_ptr<MatrixZiridoer> weak = weak_from_this();
    tailTimer_ = loop_.postAfter(kTailTimeout, [weak] {
      if (auto self = weak.lock()) static_cast<VideohubMatrixZiridoer&>(*self).tailTimedOut();
    });
  } else {
    tailTimer_.cancel();
  }
  received(link);
}

void VideohubMatrixZiridoer::checkLiveness(const std::shared_ptr<Link>& link) {
  if (link != link_ || link->closed) return;
  const auto now = monotonicNow();
  std::optional<MonotonicClock::time_point> oldest;
  {
    std::lock_guard lock(link->mutex);
    if (!link->unanswered.empty()) oldest = link->unanswered.front().at;
  }
  if (oldest && liveness_.overdue(now - *oldest)) {
    // Forget what was said before this link: the loss of a link that had worked is news.
    failureSaid_ = false;
    linkLost(link, format("Videohub did not answer within %lli ms; closing the connection",
                          static_cast<long long>(liveness_.answerBound().count())));
    return;
  }
  if (!oldest && liveness_.quiet(now - link->lastHeard)) queueCommand(kPing);
  std::weak_ptr<MatrixZiridoer> weak = weak_from_this();
  liveness_.scheduleCheck(loop_, [weak, link] {
    if (auto self = weak.lock()) static_cast<VideohubMatrixZiridoer&>(*self).checkLiveness(link);
  });
}

void VideohubMatrixZiridoer::tailTimedOut() {
  tailTimer_ = Timer{};
  take(_receiveDataBuffer.finish());
  received(link_);
}

void VideohubMatrixZiridoer::take(VideohubBurst burst) {
  if (burst.overflowed) {
    ConsoleLog::log("Videohub sent more than %lu bytes without a blank line; ignoring them up to the next one",
                    static_cast<unsigned long>(_receiveDataBuffer.capacity()));
  }
  if (burst.pieces.empty()) return;
  // ACK or NAK answer the oldest block not yet answered. A caller waiting for it hears at
  // once, not after the interval in which the rest is applied.
  for (const VideohubPiece& piece : burst.pieces) {
    if (piece.type != VideohubPiece::Type::Answer) continue;
    Link::Written answered;
    if (link_) {
      std::lock_guard lock(link_->mutex);
      if (!link_->unanswered.empty()) {
        answered = std::move(link_->unanswered.front());
        link_->unanswered.pop_front();
      }
    }
    if (piece.text == "ACK") {
      SwitchAnswer::settle(answered.waiter, SwitchAnswer::State::made);
    } else if (piece.text == "NAK") {
      SwitchAnswer::settle(answered.waiter, SwitchAnswer::State::refused);
    } else {
      // Neither word: the block went unanswered as far as anyone can tell.
      SwitchAnswer::settle(answered.waiter, SwitchAnswer::State::lost);
    }
    answeredBlocks_.push_back(std::move(answered.block));
  }
  for (auto& piece : burst.pieces) {
    if (inPrelude_ && piece.type == VideohubPiece::Type::Block && videohubBlockName(piece.text) == "END PRELUDE:")
      endOfPreludeReceived_ = true;
    received_.push_back(std::move(piece));
  }
  // Whatever arrives before it is applied is announced with it; this is the bound for pieces
  // that may be part of more (received() applies sooner when they are not).
  if (!_endDetectionTimer.pending()) armEndDetection(endDetectionDelay_);
}

void VideohubMatrixZiridoer::received(const std::shared_ptr<Link>& link) {
  if (received_.empty()) return;
  // More of what the router sent together is on its way: a block still arriving, or bytes
  // waiting on the socket (the next read takes them at once). The timer is the bound.
  if (_receiveDataBuffer.tailSize() > 0 || _receiveDataBuffer.discarding()) return;
  if (link && !link->closed) {
    asio::error_code error;
    if (link->socket.available(error) > 0 && !error) return;
  }
  // The opening dump ends with END PRELUDE, or, without one, when the timer says so.
  if (inPrelude_ && !endOfPreludeReceived_) return;
  const bool answersOnly = std::all_of(received_.begin(), received_.end(), [](const VideohubPiece& piece) {
    return piece.type == VideohubPiece::Type::Answer;
  });
  const auto now = monotonicNow();
  const auto due = lastAnnounced_ + kBusyInterval;
  if (answersOnly || now >= due) {
    announceReceived();
    return;
  }
  // A busy router: what comes within the interval goes with this.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
  if (!_endDetectionTimer.pending() || endDetectionDue_ > now + wait) armEndDetection(wait);
}

void VideohubMatrixZiridoer::armEndDetection(std::chrono::milliseconds delay) {
  std::weak_ptr<MatrixZiridoer> weak = weak_from_this();
  endDetectionDue_ = monotonicNow() + delay;
  _endDetectionTimer = loop_.postAfter(delay, [weak] {
    if (auto self = weak.lock()) static_cast<VideohubMatrixZiridoer&>(*self).endDetected();
  });
}

void VideohubMatrixZiridoer::endDetected() {
  _endDetectionTimer = Timer{};
  if (inPrelude_ && !endOfPreludeReceived_ && (_receiveDataBuffer.tailSize() > 0 || _receiveDataBuffer.discarding()) &&
      monotonicNow() - preludeStarted_ < kTailTimeout) {
    // A block of the dump is still arriving: the dump is applied once it is whole.
    armEndDetection(endDetectionDelay_);
    return;
  }
  announceReceived();
}

void VideohubMatrixZiridoer::announceReceived() {
  _endDetectionTimer.cancel();
  const bool blocks = std::any_of(received_.begin(), received_.end(), [](const VideohubPiece& piece) {
    return piece.type != VideohubPiece::Type::Answer;
  });
  {
    // Readers of the lists on other threads see all of this or none of it: the lists are
    // brought up to date by the announcement, before the change ends.
    RouterListsChange change;
    applyReceived();
    postMatrixChanged();
  }
  inPrelude_ = false;
  endOfPreludeReceived_ = false;
  if (blocks) lastAnnounced_ = monotonicNow();
}

void VideohubMatrixZiridoer::applyReceived() {
  // A busy router's interval brings hundreds of blocks, each with its line: one write for
  // them all keeps the loop, which also carries the switches, from long turns.
  ConsoleLog::Batch lines;
  std::vector<VideohubPiece> pieces;
  pieces.swap(received_);
  for (const VideohubPiece& piece : pieces) apply(piece);
}

void VideohubMatrixZiridoer::apply(const VideohubPiece& piece) {
  if (piece.type == VideohubPiece::Type::NotText) {
    ConsoleLog::log("Received %lu bytes from Videohub that are not UTF-8 text; ignoring them",
                    static_cast<unsigned long>(piece.byteCount));
    return;
  }
  if (piece.type == VideohubPiece::Type::Answer) {
    // ACK or NAK answer the oldest block not yet answered; a refused one is named, so that the
    // console says which switch did not take. It is not retried.
    ConsoleLog::log("Received answer from Videohub: %@", piece.text);
    std::string block;
    if (!answeredBlocks_.empty()) {
      block = std::move(answeredBlocks_.front());
      answeredBlocks_.pop_front();
    }
    if (piece.text == "NAK" && !block.empty()) ConsoleLog::log("%@", describeRefusedBlock(block));
    return;
  }
  // Blocks of larger models and newer firmware that the program reads past are named, not
  // copied whole into the console at every change.
  if (piece.kind == VideohubBlockKind::Unknown && piece.documented) {
    ConsoleLog::log("Received Videohub block %@ (not used)", std::string(videohubBlockName(piece.text)));
    return;
  }
  ConsoleLog::log("Received block from Videohub: %@", piece.text);
  switch (piece.kind) {
    case VideohubBlockKind::Device: {
      const VideohubDeviceInfo& device = piece.device;
      if (device.videoInputs)
        setNumberOfInputs(static_cast<std::int32_t>(std::clamp<std::int64_t>(*device.videoInputs, 0, kMaxPorts)));
      if (device.videoOutputs)
        setNumberOfOutputs(static_cast<std::int32_t>(std::clamp<std::int64_t>(*device.videoOutputs, 0, kMaxPorts)));
      if (device.videoMonitoringOutputs)
        _numberOfMonitoringOutputs = std::clamp<std::int64_t>(*device.videoMonitoringOutputs, 0, kMaxPorts);
      if (device.devicePresent) setConnected(*device.devicePresent);
      if (isConnected()) {
        failureSaid_ = false;  // the next failure is news again
        ConsoleLog::log("Found Videohub with %li x %li (%li)", static_cast<long>(numberOfInputs()),
                        static_cast<long>(numberOfOutputs()), static_cast<long>(_numberOfMonitoringOutputs.load()));
      }
      break;
    }
    case VideohubBlockKind::InputLabels:
      storeLabels(videoInputLabels, piece);
      break;
    case VideohubBlockKind::OutputLabels:
      storeLabels(videoOutputLabels, piece);
      break;
    case VideohubBlockKind::MonitoringOutputLabels:
      storeLabels(videoMonitoringOutputLabels, piece);
      break;
    case VideohubBlockKind::VideoOutputRouting:
      for (const VideohubRoute& route : piece.routes) setOutputState(route.output, route.input);
      break;
    case VideohubBlockKind::VideoMonitoringOutputRouting:
      for (const VideohubRoute& route : piece.routes) {
        _monitoringOutputStates[static_cast<std::size_t>(route.output)] = route.input;
      }
      break;
    case VideohubBlockKind::VideoOutputLocks: {
      // The router's own locks, beside the operator's: another client's ("L") refuses switches.
      bool changed = false;
      for (const VideohubLock& lock : piece.locks) {
        changed = routerLocks_[static_cast<std::size_t>(lock.output)].exchange(lock.state) != lock.state || changed;
      }
      if (changed) noteRouterListsChanged();
      break;
    }
    case VideohubBlockKind::MonitoringOutputLocks:
      break;
    case VideohubBlockKind::Configuration:
      if (piece.takeMode) configuredTakeMode_ = *piece.takeMode ? 1 : 0;
      break;
    case VideohubBlockKind::TakeMode:
      for (const VideohubTakeMode& mode : piece.takeModes) {
        outputTakeModes_[static_cast<std::size_t>(mode.output)] = mode.on ? 1 : 0;
      }
      break;
    case VideohubBlockKind::Unknown:
      break;
  }
}

namespace {

// The console line for a block whose answer will never come.
std::string describeLostBlock(const std::string& block) {
  int output = 0, input = 0;
  if (std::sscanf(block.c_str(), "VIDEO OUTPUT ROUTING:\n%d %d", &output, &input) == 2) {
    return format("The Videohub connection closed before the router answered the switch of output %i to input %i",
                  output + 1, input + 1);
  }
  return {};
}

}  // namespace

void VideohubMatrixZiridoer::failUnanswered(Link& link) {
  std::vector<std::string> blocks;
  std::vector<std::shared_ptr<SwitchAnswer>> waiters;
  {
    std::lock_guard lock(link.mutex);
    for (auto& written : link.unanswered) {
      blocks.push_back(std::move(written.block));
      waiters.push_back(std::move(written.waiter));
    }
    link.unanswered.clear();
    // Blocks whose write has begun are among the unanswered already; the rest never went out.
    for (auto& outgoing : link.outbox) {
      if (outgoing.recorded) continue;
      blocks.push_back(outgoing.bytes);
      waiters.push_back(std::move(outgoing.waiter));
    }
  }
  // Each lost switch is named, up to a few: a flood that met a dead link is one more line.
  constexpr std::size_t kNamedAtMost = 8;
  ConsoleLog::Batch lines;
  std::size_t lost = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    SwitchAnswer::settle(waiters[i], SwitchAnswer::State::lost);
    const std::string line = describeLostBlock(blocks[i]);
    if (line.empty()) continue;
    if (++lost <= kNamedAtMost) ConsoleLog::log("%@", line);
  }
  if (lost > kNamedAtMost) {
    ConsoleLog::log("The Videohub connection closed before the router answered %lu more switches",
                    static_cast<unsigned long>(lost - kNamedAtMost));
  }
}

std::string describeRefusedBlock(const std::string& block) {
  int output = 0, input = 0;
  if (std::sscanf(block.c_str(), "VIDEO OUTPUT ROUTING:\n%d %d", &output, &input) == 2)
    return format("Videohub refused the switch of output %i to input %i", output + 1, input + 1);
  if (std::sscanf(block.c_str(), "VIDEO MONITORING OUTPUT ROUTING:\n%d %d", &output, &input) == 2)
    return format("Videohub refused the switch of monitoring output %i to input %i", output + 1, input + 1);
  return format("Videohub refused the block %@", block.substr(0, block.find('\n')));
}

void VideohubMatrixZiridoer::storeLabels(std::array<std::optional<std::string>, kMaxPorts>& table,
                                         const VideohubPiece& piece) {
  std::lock_guard lock(labelsMutex_);
  for (const VideohubLabel& label : piece.labels) table[static_cast<std::size_t>(label.index)] = label.text;
}

void VideohubMatrixZiridoer::closePort() {
  setOpen(false);
  _isRefreshing = false;
  onLoop([](VideohubMatrixZiridoer& self) { self.closeLink(); });
}

void VideohubMatrixZiridoer::refresh() {
  if (_isRefreshing.exchange(true)) return;
  onLoop([](VideohubMatrixZiridoer& self) { self.reconnect(); });
}

void VideohubMatrixZiridoer::reconnect() {
  // A link that is still being made (or looked up) brings the router's whole state anyway.
  if (nameLookup_ || (link_ && !link_->closed && !link_->connected)) return;
  if (byName_) {
    openPort(ipAddress());
  } else {
    openPortWithIPAddress(ipAddress());
  }
}

std::optional<bool> VideohubMatrixZiridoer::routerTakeMode() const {
  bool reported = configuredTakeMode_ >= 0;
  const std::int32_t outputs = numberOfOutputs();
  for (std::int32_t o = 0; o < outputs; ++o) {
    const int mode = outputTakeModes_[static_cast<std::size_t>(o)];
    if (mode == 1) return true;
    reported = reported || mode == 0;
  }
  if (!reported) return std::nullopt;
  return configuredTakeMode_ == 1;
}

bool VideohubMatrixZiridoer::outputLockedByRouter(std::int32_t output) const {
  return routerLock(output) == VideohubLockState::LockedByOther;
}

VideohubLockState VideohubMatrixZiridoer::routerLock(std::int32_t output) const {
  if (output < 0 || output >= kMaxPorts) return VideohubLockState::Unlocked;
  return routerLocks_[static_cast<std::size_t>(output)];
}

bool VideohubMatrixZiridoer::ziridoOutput(std::int32_t output, std::int32_t input) {
  if (outputLockedByRouter(output)) {
    ConsoleLog::log("Not switching output %i: the Videohub reports it locked by another client", output + 1);
    return false;
  }
  // The router's ACK or NAK comes later; what can be known now is whether there is a link (a
  // switch made while it is still connecting is written once it connects).
  return queueCommand(renderRouteRequest({{output, input}}));
}

SwitchOutcome VideohubMatrixZiridoer::switchOutput(std::int32_t output, std::int32_t input) {
  if (outputLockedByRouter(output)) {
    ConsoleLog::log("Not switching output %i: the Videohub reports it locked by another client", output + 1);
    return {false, format("Output %i is locked by another client of the router", output + 1)};
  }
  // The main loop carries the answer itself: it must never wait for it.
  if (loop_.isCurrent()) return {ziridoOutput(output, input), {}};
  auto waiter = std::make_shared<SwitchAnswer>();
  if (!queueBlock(renderRouteRequest({{output, input}}), waiter)) {
    return {false, isOpen() ? std::string() : std::string(kRouterNotConnectedError)};
  }
  if (auto outcome = waiter->wait(kSwitchAnswerWait)) return *outcome;
  // Its answer may still come; it then only finds nobody waiting.
  ConsoleLog::log("Videohub did not answer the switch of output %i to input %i within %lli ms", output + 1, input + 1,
                  static_cast<long long>(kSwitchAnswerWait.count()));
  return {false, kRouterDidNotAnswerError};
}

void VideohubMatrixZiridoer::ziridoMonitoringOutput(std::int32_t output, std::int32_t input) {
  sendCommand(renderRouteRequest({{output, input}}, true));
}

void VideohubMatrixZiridoer::sendCommand(std::string text) { queueCommand(std::move(text)); }

bool VideohubMatrixZiridoer::queueCommand(std::string text) { return queueBlock(std::move(text), nullptr); }

bool VideohubMatrixZiridoer::queueBlock(std::string text, std::shared_ptr<SwitchAnswer> waiter) {
  if (!isOpen() || text.empty()) return false;
  const std::size_t size = text.size();
  if (pendingBytes_.fetch_add(size) + size > kMaxPendingBytes) {
    pendingBytes_ -= size;
    // Said once for each link: a flood of refused switches is not a flood of lines.
    if (!backlogSaid_.exchange(true)) ConsoleLog::log("Too many commands waiting for the Videohub; dropping %@", text);
    return false;
  }
  // After a command that went to the loop, the next one follows it there, so that one
  // caller's commands keep their order.
  if (!loop_.isCurrent() && sendAtOnce(text, waiter)) return true;
  ++forLoop_;
  onLoop([text = std::move(text), waiter = std::move(waiter)](VideohubMatrixZiridoer& self) mutable {
    self.enqueue(std::move(text), std::move(waiter));
  });
  return true;
}

bool VideohubMatrixZiridoer::sendAtOnce(const std::string& bytes, const std::shared_ptr<SwitchAnswer>& waiter) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(linkMutex_);
    link = sharedLink_;
  }
  if (!link) return false;
  std::lock_guard lock(link->mutex);
  if (link->closed || !link->connected || link->writing || !link->outbox.empty() || forLoop_ > 0) return false;
  const ssize_t sent = ::send(link->socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  // A full buffer or a failure: the loop writes the command and meets what the link does.
  if (sent <= 0) return false;
  const auto written = static_cast<std::size_t>(sent);
  pendingBytes_ -= written;
  link->noteWritten(bytes, waiter);
  if (written < bytes.size()) {
    // The rest goes next, before anything else, from the loop.
    link->outbox.push_back({bytes.substr(written), true, nullptr});
    link->outboxBytes += bytes.size() - written;
    std::weak_ptr<MatrixZiridoer> weak = weak_from_this();
    loop_.post([weak, link] {
      if (auto self = weak.lock()) static_cast<VideohubMatrixZiridoer&>(*self).writeNext(link);
    });
  }
  return true;
}

void VideohubMatrixZiridoer::enqueue(std::string bytes, std::shared_ptr<SwitchAnswer> waiter) {
  const std::shared_ptr<Link> link = link_;
  if (!link || link->closed) {
    pendingBytes_ -= bytes.size();  // no connection: nothing to write to
    --forLoop_;
    SwitchAnswer::settle(waiter, SwitchAnswer::State::lost);
    if (const std::string line = describeLostBlock(bytes); !line.empty()) ConsoleLog::log("%@", line);
    return;
  }
  {
    std::lock_guard lock(link->mutex);
    link->outboxBytes += bytes.size();
    link->outbox.push_back({std::move(bytes), false, std::move(waiter)});
  }
  --forLoop_;
  writeNext(link);
}

// Starts writing the oldest command when the link is connected and no write is under way.
void VideohubMatrixZiridoer::writeNext(const std::shared_ptr<Link>& link) {
  asio::const_buffer next;
  {
    std::lock_guard lock(link->mutex);
    if (link->closed || !link->connected || link->writing || link->outbox.empty()) return;
    link->writing = true;
    // The entry stays where it is until written: commands are only added behind it.
    Link::Outgoing& front = link->outbox.front();
    // Noted before it goes out: the router's answer may be read before this write's
    // completion runs, and must find the block it answers.
    if (!front.recorded) {
      link->noteWritten(front.bytes, std::move(front.waiter));
      front.recorded = true;
    }
    next = asio::buffer(front.bytes);
  }
  std::weak_ptr<MatrixZiridoer> weak = weak_from_this();
  // A router that stops reading would otherwise keep every later command waiting for ever.
  link->writeTimer.expires_after(writeTimeout_);
  link->writeTimer.async_wait([weak, link](const asio::error_code& error) {
    if (error || link->closed || !link->writing) return;
    if (auto strong = weak.lock()) {
      static_cast<VideohubMatrixZiridoer&>(*strong).linkLost(
          link,
          format("Error occured with connection to Videohub: %@", asio::error_code(asio::error::timed_out).message()));
    }
  });
  // async_write goes on from where a short write stopped until every byte is written. The
  // next command starts only when this one is done, so commands never interleave.
  asio::async_write(link->socket, next, [weak, link](const asio::error_code& error, std::size_t) {
    if (link->closed) return;
    link->writeTimer.cancel();
    auto strong = weak.lock();
    if (!strong) return;
    auto& self = static_cast<VideohubMatrixZiridoer&>(*strong);
    Link::Outgoing done;
    {
      std::lock_guard lock(link->mutex);
      link->writing = false;
      done = std::move(link->outbox.front());
      link->outbox.pop_front();
      link->outboxBytes -= done.bytes.size();
      self.pendingBytes_ -= done.bytes.size();
    }
    if (error) {
      // The block never went out whole: it is among the unanswered, failed as the link goes.
      self.linkLost(link, format("Error occured with connection to Videohub: %@", error.message()));
      return;
    }
    self.writeNext(link);
  });
}

std::optional<std::string> VideohubMatrixZiridoer::inputLabelAtIndex(std::int32_t index) const {
  if (index < 0 || index >= kMaxPorts) return std::nullopt;
  std::lock_guard lock(labelsMutex_);
  return videoInputLabels[static_cast<std::size_t>(index)];
}

std::optional<std::string> VideohubMatrixZiridoer::outputLabelAtIndex(std::int32_t index) const {
  if (index < 0 || index >= kMaxPorts) return std::nullopt;
  std::lock_guard lock(labelsMutex_);
  return videoOutputLabels[static_cast<std::size_t>(index)];
}

std::optional<std::string> VideohubMatrixZiridoer::monitoringOutputLabelAtIndex(std::int32_t index) const {
  if (index < 0 || index >= kMaxPorts) return std::nullopt;
  std::lock_guard lock(labelsMutex_);
  return videoMonitoringOutputLabels[static_cast<std::size_t>(index)];
}

std::int64_t VideohubMatrixZiridoer::monitoringOutputState(std::int32_t output) const {
  if (output < 0 || output >= kMaxPorts) return -1;
  return _monitoringOutputStates[static_cast<std::size_t>(output)];
}

std::string VideohubMatrixZiridoer::ipAddress() const {
  std::lock_guard lock(addressMutex_);
  return _ipAddress;
}

void registerVideohubDriver(DriverRegistry& registry) {
  const DriverFactory factory = [](const DriverContext& context) -> std::shared_ptr<MatrixZiridoer> {
    return std::make_shared<VideohubMatrixZiridoer>(context.loop, context.center);
  };
  registry.add(ConnectionMethod::videohubByName, factory);
  registry.add(ConnectionMethod::videohubAtAddress, factory);
}

}  // namespace zirido
