#include "app/drivers/shared-router/TCPMatrixZiridoer.hpp"

#include <asio/buffer.hpp>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "app/core/DriverRegistry.hpp"
#include "app/core/ServerDirectory.hpp"
#include "app/core/ServerInfo.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/platform/Utf8.hpp"

namespace zirido {

namespace lp = line_protocol;

// One TCP connection to the server. Used on the main loop only; the loop's pending handlers
// keep it alive, so a closed link is never freed under them.
struct TCPMatrixZiridoer::Link {
  explicit Link(asio::io_context& context) : socket(context) {}

  void close() {
    closed = true;
    asio::error_code ignored;
    socket.close(ignored);
  }

  asio::ip::tcp::socket socket;
  std::array<char, kReadSize> readBuffer{};
  std::string writing;  // the command being written, with its ending
  bool connected = false;
  bool closed = false;
  bool isWriting = false;
};

namespace {

// The endpoints of a resolved service, IPv4 first: the address people see is the IPv4 one.
std::vector<asio::ip::tcp::endpoint> endpointsOf(const ServerInfo& server) {
  std::vector<asio::ip::tcp::endpoint> v4;
  std::vector<asio::ip::tcp::endpoint> v6;
  for (const SocketAddress& address : server.addresses()) {
    asio::error_code error;
    if (address.family == SocketAddress::Family::IPv4) {
      const auto ip = asio::ip::make_address_v4(address.address, error);
      if (!error && !ip.is_unspecified()) v4.emplace_back(ip, server.port());
    } else {
      const std::string text = address.address.substr(0, address.address.find('%'));
      auto ip = asio::ip::make_address_v6(text, error);
      if (error || ip.is_unspecified()) continue;
      ip.scope_id(address.scopeId);
      v6.emplace_back(ip, server.port());
    }
  }
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

bool isRefreshCommand(const std::string& command) {
  return command == lp::kMatrixSizeCommand || command.rfind("GET ", 0) == 0;
}

}  // namespace

TCPMatrixZiridoer::TCPMatrixZiridoer(RunLoop& loop, ServerDirectory* servers, NotificationCenter& center)
    : MatrixZiridoer(center), loop_(loop), servers_(servers) {
  _dataBuffer.reserve(64);
}

TCPMatrixZiridoer::~TCPMatrixZiridoer() {
  // No loop handler runs with this driver any more (they hold it while they run). The server
  // entry and the socket belong to the main loop, so they are let go there.
  auto link = std::move(link_);
  auto server = std::move(_currentServer);
  if (!link && !server) return;
  auto release = [link, server, client = static_cast<const void*>(this), description = clientDescription()] {
    if (link) link->close();
    if (server) server->unRegisterClient(client, description);
  };
  if (loop_.isCurrent()) {
    release();
  } else {
    loop_.post(std::move(release));
  }
}

void TCPMatrixZiridoer::onLoop(std::function<void(TCPMatrixZiridoer&)> fn) {
  if (loop_.isCurrent()) {
    fn(*this);
    return;
  }
  std::weak_ptr<MatrixZiridoer> weak = weak_from_this();
  loop_.post([weak, fn = std::move(fn)] {
    if (auto self = weak.lock()) fn(static_cast<TCPMatrixZiridoer&>(*self));
  });
}

std::string TCPMatrixZiridoer::clientDescription() const {
  return format("TCPMatrixZiridoer for '%@'", serverName_);
}

bool TCPMatrixZiridoer::openPort(const std::string& name) {
  // The server list lives on the main loop; the router controller opens from there anyway.
  if (loop_.isCurrent()) return openOnLoop(name);
  bool opened = false;
  loop_.runSync([&] { opened = openOnLoop(name); });
  return opened;
}

bool TCPMatrixZiridoer::openOnLoop(const std::string& name) {
  auto server = servers_ ? servers_->serverNamed(name) : nullptr;
  unregisterFromServer();
  _updateTimer.cancel();
  resolveTimer_.cancel();
  replySettleTimer_.cancel();
  if (link_) {
    setCurrentServer(nullptr);
    link_->close();
    link_.reset();
    _status = 0;
  }
  if (!server) {
    ConsoleLog::log("No router-sharing server named '%@' has been found", name);
    setOpen(false);
    setConnected(false);
    return false;
  }
  serverName_ = name;
  setCurrentServer(std::move(server));
  _currentServer->registerClient(this, clientDescription());
  link_ = std::make_shared<Link>(loop_.context());
  setOpen(true);
  _status = 1;
  connectWhenResolved(monotonicNow() + kResolveWait);
  return true;
}

void TCPMatrixZiridoer::connectWhenResolved(MonotonicClock::time_point deadline) {
  if (!link_ || !_currentServer) return;
  if (_currentServer->port() != 0 && !endpointsOf(*_currentServer).empty()) {
    connect();
    return;
  }
  if (monotonicNow() >= deadline) {
    linkLost(format("The router-sharing server '%@' could not be resolved to an address", serverName_));
    return;
  }
  // Found but not resolved yet (an open soon after start): look again at the next tick.
  std::weak_ptr<MatrixZiridoer> weak = weak_from_this();
  resolveTimer_ = loop_.postAfter(kTickInterval, [weak, deadline] {
    if (auto self = weak.lock()) static_cast<TCPMatrixZiridoer&>(*self).connectWhenResolved(deadline);
  });
}

void TCPMatrixZiridoer::connect() {
  auto link = link_;
  std::weak_ptr<MatrixZiridoer> weak = weak_from_this();
  asio::async_connect(link->socket, endpointsOf(*_currentServer),
                      [weak, link](const asio::error_code& error, const asio::ip::tcp::endpoint&) {
                        auto strong = weak.lock();
                        if (!strong || link->closed) return;
                        auto& self = static_cast<TCPMatrixZiridoer&>(*strong);
                        if (error) {
                          self.linkLost(format("Cannot connect to the router-sharing server '%@': %@",
                                               self.serverName_, error.message()));
                          return;
                        }
                        link->connected = true;
                        self.openCompleted();
                      });
}

void TCPMatrixZiridoer::openCompleted() {
  _status = 1;
  setConnected(true);
  startUpdateTimer();
  _lastSentCommandDate = monotonicNow();
  lastHeard_ = _lastSentCommandDate;
  givenUpSinceHeard_ = false;
  ConsoleLog::log("Connected to the router-sharing server '%@'", serverName_);
  postMatrixChanged();
  startRead(link_);
  // The stream has space: what waited for the connection may go.
  sendNextCommand();
}

void TCPMatrixZiridoer::startRead(const std::shared_ptr<Link>& link) {
  std::weak_ptr<MatrixZiridoer> weak = weak_from_this();
  link->socket.async_read_some(asio::buffer(link->readBuffer),
                               [weak, link](const asio::error_code& error, std::size_t count) {
                                 auto strong = weak.lock();
                                 if (!strong || link->closed) return;
                                 auto& self = static_cast<TCPMatrixZiridoer&>(*strong);
                                 if (!error) {
                                   self.bytesAvailable(count);
                                   if (!link->closed) self.startRead(link);
                                 } else if (error == asio::error::eof) {
                                   self.linkLost(format("The router-sharing server '%@' closed the connection",
                                                        self.serverName_));
                                 } else {
                                   self.linkLost(format("Lost the connection to the router-sharing server '%@': %@",
                                                        self.serverName_, error.message()));
                                 }
                               });
}

void TCPMatrixZiridoer::bytesAvailable(std::size_t count) {
  lastHeard_ = monotonicNow();
  givenUpSinceHeard_ = false;
  _dataBuffer.append(link_->readBuffer.data(), count);
  if (_status == 2 && !_dataBuffer.empty()) {
    // A line end closes the reply; without one ("16x" of "16x8", or a server that ends
    // nothing) the reply is taken when the server falls quiet, or at once when it is too long
    // to be one.
    const char last = _dataBuffer.back();
    if (last == '\n' || last == '\r' || _dataBuffer.size() > kMaxBufferedBytes) {
      takeWaitingReply();
      return;
    }
    std::weak_ptr<MatrixZiridoer> weak = weak_from_this();
    replySettleTimer_.cancel();
    replySettleTimer_ = loop_.postAfter(kReplySettle, [weak] {
      auto self = weak.lock();
      if (!self) return;
      auto& driver = static_cast<TCPMatrixZiridoer&>(*self);
      if (driver._status == 2 && !driver._dataBuffer.empty()) driver.takeWaitingReply();
    });
    return;
  }
  // Not waiting: kept as the beginning of the next reply, within reason.
  if (_dataBuffer.size() > kMaxBufferedBytes) {
    if (!std::exchange(bufferOverflowSaid_, true)) {
      ConsoleLog::log("The router-sharing server sent more than %lu bytes that answer nothing; dropping them",
                      static_cast<unsigned long>(kMaxBufferedBytes));
    }
    _dataBuffer.clear();
  }
}

void TCPMatrixZiridoer::takeWaitingReply() {
  replySettleTimer_.cancel();
  const std::string reply = std::move(_dataBuffer);
  _dataBuffer.clear();
  _status = 1;
  takeReply(reply);
  // The reply is in, so the server is free: the next command need not wait for the tick.
  sendNextCommand();
}

void TCPMatrixZiridoer::linkLost(const std::string& line) {
  if (link_) {
    link_->close();
    link_.reset();
  }
  _updateTimer.cancel();
  resolveTimer_.cancel();
  replySettleTimer_.cancel();
  _status = 0;
  _dataBuffer.clear();
  // A refresh cut off by the loss would otherwise keep every later refresh from starting.
  if (_isRefreshing) forgetUnreadOutputs();
  _isRefreshing = false;
  setOpen(false);
  setConnected(false);
  ConsoleLog::write(line);
  abandonInFlight();
  postMatrixChanged();
}

void TCPMatrixZiridoer::abandonInFlight() {
  // A switch on the wire when the link ends was never confirmed: it fails like any unanswered
  // switch, and the table goes back to the input the router last reported (as a Videohub's
  // unanswered switch leaves it); the next refresh of a new link tells what the router did.
  Command command = std::exchange(inFlight_, Command{});
  if (command.isSwitch()) {
    switchFailed(command,
                 format("The connection to the router-sharing server ended before it answered '%@'", command.text));
  } else if (command.waiter) {
    settle(*command.waiter, false);
  }
  // The switches still queued never reached the server: each fails, and its table entry goes
  // back, rather than being made on some later link long after it was asked for.
  std::deque<Command> kept;
  for (Command& queued : _commandsToSend) {
    if (!queued.isSwitch()) {
      kept.push_back(std::move(queued));
      continue;
    }
    pendingCommands_.fetch_sub(1);
    switchFailed(queued, format("Not sending '%@': the connection to the router-sharing server ended", queued.text));
  }
  _commandsToSend = std::move(kept);
}

void TCPMatrixZiridoer::startUpdateTimer() {
  if (_updateTimer.pending()) return;
  std::weak_ptr<MatrixZiridoer> weak = weak_from_this();
  _updateTimer = loop_.postAfter(kTickInterval, [weak] {
    if (auto self = weak.lock()) static_cast<TCPMatrixZiridoer&>(*self).updateTimer();
  });
}

void TCPMatrixZiridoer::updateTimer() {
  startUpdateTimer();  // repeating
  sendNextCommand();
  if (_status != 1 && monotonicNow() - _lastSentCommandDate > kReplyTimeout) {
    ConsoleLog::write("Resetting communication");
    _status = 1;
    if (inFlight_.isSwitch()) {
      Command command = std::exchange(inFlight_, Command{});
      switchFailed(command, format("The router-sharing server did not answer '%@'", command.text));
    }
    inFlight_ = Command{};
    // The refresh waited for this reply; a later refresh must be able to start again.
    if (_isRefreshing && isRefreshCommand(lastSentCommand_)) {
      forgetUnreadOutputs();
      endRefresh();
    }
    givenUpSinceHeard_ = true;
  }
  if (givenUpSinceHeard_ && _status != 0 && monotonicNow() - lastHeard_ > kSilentBound) {
    linkLost(format("The router-sharing server '%@' does not answer", serverName_));
  }
}

void TCPMatrixZiridoer::forgetUnreadOutputs() {
  // The outputs this refresh did not reach were never named by the server (or named by an
  // earlier link): unknown, not input 1 or a guess.
  for (std::int32_t o = std::max(_currentOutputIndex, 0); o < numberOfOutputs(); ++o) setOutputState(o, -1);
}

void TCPMatrixZiridoer::queueCommand(std::string command) {
  Command queued;
  queued.text = std::move(command);
  _commandsToSend.push_back(std::move(queued));
}

void TCPMatrixZiridoer::queueSwitch(Command command) { _commandsToSend.push_back(std::move(command)); }

void TCPMatrixZiridoer::settle(SwitchWaiter& waiter, bool made) {
  {
    std::lock_guard lock(waiter.mutex);
    if (waiter.state != SwitchWaiter::State::waiting) return;
    waiter.state = made ? SwitchWaiter::State::made : SwitchWaiter::State::failed;
  }
  waiter.changed.notify_all();
}

void TCPMatrixZiridoer::switchFailed(Command& command, const std::string& line) {
  // Unless something newer has been shown since, the table goes back to the router's input,
  // before the waiting caller hears of it.
  if (outputState(command.output) == command.input) setOutputState(command.output, command.previous);
  ConsoleLog::write(line);
  postMatrixChanged();
  if (command.waiter) settle(*command.waiter, false);
}

void TCPMatrixZiridoer::switchMade(Command& command) {
  if (!command.waiter) return;
  bool abandoned = false;
  {
    std::lock_guard lock(command.waiter->mutex);
    abandoned = command.waiter->abandoned;
  }
  settle(*command.waiter, true);
  // The thread that asked stopped waiting and put its cache back: the table tells it again.
  if (abandoned) postMatrixChanged();
}

void TCPMatrixZiridoer::sendNextCommand() {
  if (_status == 1 && !_commandsToSend.empty()) sendFirstCommand();
}

void TCPMatrixZiridoer::sendFirstCommand() {
  // Only one write at a time: a command given up on may still be on its way out.
  if (!link_ || !link_->connected || link_->isWriting) return;
  while (!_commandsToSend.empty()) {
    Command command = std::move(_commandsToSend.front());
    _commandsToSend.pop_front();
    pendingCommands_.fetch_sub(1);
    if (command.waiter) {
      bool abandoned = false;
      {
        std::lock_guard lock(command.waiter->mutex);
        abandoned = command.waiter->abandoned;
      }
      // Its caller has been told it failed: sending it now would make it after all.
      if (abandoned) {
        switchFailed(command, format("Not sending '%@': the switch was given up before its turn", command.text));
        continue;
      }
    }
    inFlight_ = std::move(command);
    sendCommand(inFlight_.text);
    return;
  }
}

void TCPMatrixZiridoer::sendCommand(const std::string& command) {
  _status = 2;
  lastSentCommand_ = command;
  _lastSentCommandDate = monotonicNow();
  auto link = link_;
  if (!link) return;
  link->writing = lp::encodeCommand(command);
  link->isWriting = true;
  const auto started = monotonicNow();
  std::weak_ptr<MatrixZiridoer> weak = weak_from_this();
  // async_write goes on after a partial write until every byte is out.
  asio::async_write(link->socket, asio::buffer(link->writing),
                    [weak, link, command, started](const asio::error_code& error, std::size_t) {
                      link->isWriting = false;
                      auto strong = weak.lock();
                      if (!strong || link->closed) return;
                      auto& self = static_cast<TCPMatrixZiridoer&>(*strong);
                      if (error) {
                        // The command stops here, and a stream that cannot be written is gone.
                        self.linkLost(format("Could not send '%@' to the router-sharing server '%@': %@", command,
                                             self.serverName_, error.message()));
                        return;
                      }
                      if (command.rfind("SET", 0) == 0) {
                        ConsoleLog::log("Command '%@' has been sent in %fs", command, secondsSince(started));
                      }
                      self._lastSentCommandDate = monotonicNow();
                      // A reply taken before this write was seen to end left the next command
                      // waiting for it.
                      self.sendNextCommand();
                    });
}

void TCPMatrixZiridoer::takeReply(std::string_view bytes) {
  const lp::Reply reply = lp::recognizeReply(bytes);
  Command command = std::exchange(inFlight_, Command{});
  if (command.isSwitch()) {
    // Only "OK" makes a switch; any other reply to a SET is a refusal.
    if (reply.kind == lp::Reply::Kind::Answer && reply.text == "OK") {
      switchMade(command);
      return;
    }
    std::string word;
    if (!isValidUtf8(bytes)) {
      word = format("%lu bytes that are not UTF-8 text", static_cast<unsigned long>(bytes.size()));
    } else {
      word = reply.text.size() > 80 ? reply.text.substr(0, 80) + "..." : reply.text;
    }
    switchFailed(command, format("The router-sharing server refused '%@': %@", command.text, word));
    return;
  }
  switch (reply.kind) {
    case lp::Reply::Kind::Answer:
      return;
    case lp::Reply::Kind::Size: {
      if (reply.sizeHasTwoParts) {
        const std::int32_t inputs = std::clamp(reply.first, 0, kMaxPorts);
        const std::int32_t outputs = std::clamp(reply.second, 0, kMaxPorts);
        if (inputs != numberOfInputs() || outputs != numberOfOutputs()) {
          setNumberOfInputs(inputs);
          setNumberOfOutputs(outputs);
          postMatrixChanged();
        }
      }
      _currentOutputIndex = 0;
      if (numberOfOutputs() > 0) {
        pendingCommands_.fetch_add(1);
        queueCommand(lp::getCommand(0));
      } else {
        _isRefreshing = false;
      }
      return;
    }
    case lp::Reply::Kind::Routing: {
      const std::int32_t output = reply.first;
      if (output >= 1 && output <= kMaxPorts) {
        setOutputState(output - 1, reply.second);
      } else {
        // Still the answer to the GET that was sent: the refresh goes on with the next one.
        ConsoleLog::log("Ignoring the routing of output %i from the router-sharing server: there is no such output",
                        output);
      }
      if (_isRefreshing) {
        ++_currentOutputIndex;
        if (_currentOutputIndex < numberOfOutputs()) {
          pendingCommands_.fetch_add(1);
          queueCommand(lp::getCommand(_currentOutputIndex));
        } else {
          endRefresh();
        }
      } else {
        postMatrixChanged();
      }
      return;
    }
    case lp::Reply::Kind::Ignored:
      if (!isValidUtf8(bytes)) {
        ConsoleLog::log("Ignoring %lu bytes from the router-sharing server that are not UTF-8 text",
                        static_cast<unsigned long>(bytes.size()));
      } else {
        ConsoleLog::log("Ignoring the reply '%@' from the router-sharing server",
                        reply.text.size() > 80 ? reply.text.substr(0, 80) + "..." : reply.text);
      }
      // The refresh waited for this reply; a later refresh must be able to start again.
      if (_isRefreshing && isRefreshCommand(lastSentCommand_)) endRefresh();
      return;
  }
}

void TCPMatrixZiridoer::endRefresh() {
  _isRefreshing = false;
  // The routing read so far is announced once, for the whole refresh.
  postMatrixChanged();
}

void TCPMatrixZiridoer::unregisterFromServer() {
  if (_currentServer) _currentServer->unRegisterClient(this, clientDescription());
}

void TCPMatrixZiridoer::closePort() {
  setOpen(false);
  setConnected(false);
  onLoop([](TCPMatrixZiridoer& self) { self.closeOnLoop(); });
}

void TCPMatrixZiridoer::closeOnLoop() {
  unregisterFromServer();
  _updateTimer.cancel();
  resolveTimer_.cancel();
  replySettleTimer_.cancel();
  setCurrentServer(nullptr);
  if (link_) {
    link_->close();
    link_.reset();
  }
  _status = 0;
  _isRefreshing = false;
  _dataBuffer.clear();
  abandonInFlight();
  setOpen(false);
  setConnected(false);
}

void TCPMatrixZiridoer::setCurrentServer(std::shared_ptr<ServerInfo> server) { _currentServer = std::move(server); }

void TCPMatrixZiridoer::refresh() {
  if (_isRefreshing.exchange(true)) return;
  pendingCommands_.fetch_add(1);
  onLoop([](TCPMatrixZiridoer& self) { self.queueCommand(std::string(lp::kMatrixSizeCommand)); });
}

bool TCPMatrixZiridoer::ziridoOutput(std::int32_t output, std::int32_t input) {
  if (!isOpen() || output < 0 || output >= kMaxPorts || input < 0 || input >= kMaxPorts) return false;
  if (pendingCommands_.fetch_add(1) >= kMaxQueuedCommands) {
    pendingCommands_.fetch_sub(1);
    if (!queueFullSaid_.exchange(true)) {
      ConsoleLog::log("More than %lu commands wait for the router-sharing server; refusing further switches",
                      static_cast<unsigned long>(kMaxQueuedCommands));
    }
    return false;
  }
  queueFullSaid_ = false;
  Command command;
  command.text = lp::setCommand(output, input);
  command.output = output;
  command.input = input;
  command.previous = outputState(output);
  // The main loop (the window) never waits: a refusal shows later as the table going back.
  if (!loop_.isCurrent()) command.waiter = std::make_shared<SwitchWaiter>();
  const auto waiter = command.waiter;
  setOutputState(output, input);
  onLoop([command = std::move(command)](TCPMatrixZiridoer& self) { self.queueSwitch(command); });
  postMatrixChanged();
  if (!waiter) return true;
  std::unique_lock lock(waiter->mutex);
  if (!waiter->changed.wait_for(lock, kSwitchWait, [&] { return waiter->state != SwitchWaiter::State::waiting; })) {
    waiter->abandoned = true;
    return false;
  }
  return waiter->state == SwitchWaiter::State::made;
}

void registerSharedRouterDriver(DriverRegistry& registry) {
  registry.add(ConnectionMethod::sharedRouter, [](const DriverContext& context) -> std::shared_ptr<MatrixZiridoer> {
    return std::make_shared<TCPMatrixZiridoer>(context.loop, context.servers, context.center);
  });
}

}  // namespace zirido
