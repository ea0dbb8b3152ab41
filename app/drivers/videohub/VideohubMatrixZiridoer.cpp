#include "app/drivers/videohub/VideohubMatrixZiridoer.hpp"

#include <asio/buffer.hpp>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <deque>

#include "app/core/DriverRegistry.hpp"
#include "app/drivers/HostAndPort.hpp"
#include "app/platform/ConsoleLog.hpp"

namespace zirido {

// One TCP connection to the router: both directions of the stream. Used on the main loop
// only; the loop's pending handlers keep it alive, so a closed link is never freed under them.
struct VideohubMatrixZiridoer::Link {
  explicit Link(asio::io_context& context) : resolver(context), socket(context) {}

  void close() {
    closed = true;
    resolver.cancel();
    asio::error_code ignored;
    socket.close(ignored);
  }

  asio::ip::tcp::resolver resolver;
  asio::ip::tcp::socket socket;
  std::array<char, kPacketSize> _packetBuffer{};
  std::deque<std::string> outbox;  // front() is being written while `writing`
  std::size_t outboxBytes = 0;
  bool connected = false;
  bool writing = false;
  bool closed = false;
};

VideohubMatrixZiridoer::VideohubMatrixZiridoer(RunLoop& loop, NotificationCenter& center, std::size_t receiveLimit)
    : MatrixZiridoer(center), loop_(loop), _receiveDataBuffer(receiveLimit) {
  // Nothing is routed until the router says so.
  fillOutputStates(-1);
  for (auto& entry : _monitoringOutputStates) entry = -1;
}

VideohubMatrixZiridoer::~VideohubMatrixZiridoer() {
  // No loop handler runs with this driver any more (they hold it while they run), so the
  // link can be taken here; the socket itself is closed on the loop.
  if (auto link = std::move(link_)) {
    if (loop_.isCurrent()) {
      link->close();
    } else {
      loop_.post([link] { link->close(); });
    }
  }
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

bool VideohubMatrixZiridoer::openPort(const std::string& host) { return openPortWithIPAddress(host); }

bool VideohubMatrixZiridoer::openPortWithIPAddress(const std::string& host) {
  {
    std::lock_guard lock(addressMutex_);
    _ipAddress = host;
  }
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

void VideohubMatrixZiridoer::startLink(const std::string& host, std::uint16_t port) {
  closeLink();
  auto link = std::make_shared<Link>(loop_.context());
  link_ = link;
  std::weak_ptr<MatrixZiridoer> weak = weak_from_this();
  // Resolving runs off the loop (Asio's resolver thread), so a slow name server never stalls it.
  link->resolver.async_resolve(
      host, std::to_string(port),
      [weak, link](const asio::error_code& error, const asio::ip::tcp::resolver::results_type& endpoints) {
        auto owner = weak.lock();
        if (!owner || link->closed) return;
        if (error) {
          ConsoleLog::log("Error occured with connection to Videohub: %@", error.message());
          return;
        }
        asio::async_connect(link->socket, endpoints,
                            [weak, link](const asio::error_code& connectError, const asio::ip::tcp::endpoint&) {
                              auto strong = weak.lock();
                              if (!strong || link->closed) return;
                              auto& self = static_cast<VideohubMatrixZiridoer&>(*strong);
                              if (connectError) {
                                ConsoleLog::log("Error occured with connection to Videohub: %@",
                                                connectError.message());
                                return;
                              }
                              link->connected = true;
                              // One line for each direction of the stream, as the router link reports it.
                              ConsoleLog::write("Videohub NSStreamEventOpenCompleted");
                              ConsoleLog::write("Videohub NSStreamEventOpenCompleted");
                              self.startRead(link);
                              if (!link->writing && !link->outbox.empty()) self.writeNext(link);
                            });
      });
}

void VideohubMatrixZiridoer::closeLink() {
  if (link_) {
    link_->close();
    link_.reset();
  }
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
          ConsoleLog::write("Videohub NSStreamEventEndEncountered");
          self.closePort();
        } else {
          // The stream is dead after an error: no more reads, and the driver keeps its state.
          ConsoleLog::log("Error occured with connection to Videohub: %@", error.message());
        }
      });
}

void VideohubMatrixZiridoer::bytesAvailable(std::size_t count, const std::shared_ptr<Link>& link) {
  const bool wasOverflowed = _receiveDataBuffer.overflowed();
  if (count > 0) _receiveDataBuffer.feed(std::string_view(link->_packetBuffer.data(), count));
  if (!wasOverflowed && _receiveDataBuffer.overflowed()) {
    ConsoleLog::log("Videohub sent more than %lu bytes without a pause; ignoring all of it",
                    static_cast<unsigned long>(_receiveDataBuffer.capacity()));
  }
  // The burst ends when nothing has arrived for a while; every read pushes that moment back.
  std::weak_ptr<MatrixZiridoer> weak = weak_from_this();
  _endDetectionTimer = loop_.postAfter(kEndDetectionDelay, [weak] {
    if (auto self = weak.lock()) static_cast<VideohubMatrixZiridoer&>(*self).endDetected();
  });
}

void VideohubMatrixZiridoer::endDetected() {
  _endDetectionTimer = Timer{};
  const VideohubBurst burst = _receiveDataBuffer.finish();
  switch (burst.status) {
    case VideohubBurst::Status::Parsed:
      for (const VideohubPiece& piece : burst.pieces) apply(piece);
      break;
    case VideohubBurst::Status::InvalidUtf8:
      ConsoleLog::log("Received %lu bytes from Videohub that are not UTF-8 text; ignoring them",
                      static_cast<unsigned long>(burst.byteCount));
      break;
    case VideohubBurst::Status::Overflow:
      break;  // said when it happened
  }
  postMatrixChanged();
}

void VideohubMatrixZiridoer::apply(const VideohubPiece& piece) {
  if (piece.type == VideohubPiece::Type::Answer) {
    // ACK or NAK: they name no command, so a switch is never retried or reported refused.
    ConsoleLog::log("Received answer from Videohub: %@", piece.text);
    return;
  }
  ConsoleLog::log("Received block from Videohub: %@", piece.text);
  switch (piece.kind) {
    case VideohubBlockKind::Device: {
      const VideohubDeviceInfo& device = piece.device;
      if (device.videoInputs) setNumberOfInputs(static_cast<std::int32_t>(std::clamp<std::int64_t>(*device.videoInputs, 0, kMaxPorts)));
      if (device.videoOutputs) setNumberOfOutputs(static_cast<std::int32_t>(std::clamp<std::int64_t>(*device.videoOutputs, 0, kMaxPorts)));
      if (device.videoMonitoringOutputs) _numberOfMonitoringOutputs = std::clamp<std::int64_t>(*device.videoMonitoringOutputs, 0, kMaxPorts);
      if (device.devicePresent) setConnected(*device.devicePresent);
      if (isConnected()) {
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
    case VideohubBlockKind::VideoOutputLocks:
    case VideohubBlockKind::MonitoringOutputLocks:
      break;  // locks in this system are the operator's own, not the router's
    case VideohubBlockKind::Unknown:
      break;
  }
}

void VideohubMatrixZiridoer::storeLabels(std::array<std::optional<std::string>, kMaxPorts>& table,
                                         const VideohubPiece& piece) {
  std::lock_guard lock(labelsMutex_);
  for (const VideohubLabel& label : piece.labels) table[static_cast<std::size_t>(label.index)] = label.text;
}

void VideohubMatrixZiridoer::closePort() {
  setOpen(false);
  onLoop([](VideohubMatrixZiridoer& self) { self.closeLink(); });
}

void VideohubMatrixZiridoer::refresh() {
  if (_isRefreshing.exchange(true)) return;
  closePort();
  openPortWithIPAddress(ipAddress());
}

bool VideohubMatrixZiridoer::ziridoOutput(std::int32_t output, std::int32_t input) {
  // The router's ACK or NAK comes later; what can be known now is whether there is a link (a
  // switch made while it is still connecting is written once it connects).
  if (!isOpen()) return false;
  sendCommand(format("VIDEO OUTPUT ROUTING:\n%i %i\n\n", output, input));
  return true;
}

void VideohubMatrixZiridoer::ziridoMonitoringOutput(std::int32_t output, std::int32_t input) {
  sendCommand(format("VIDEO MONITORING OUTPUT ROUTING:\n%i %i\n\n", output, input));
}

void VideohubMatrixZiridoer::sendCommand(std::string text) {
  onLoop([text = std::move(text)](VideohubMatrixZiridoer& self) mutable { self.enqueue(std::move(text)); });
}

void VideohubMatrixZiridoer::enqueue(std::string bytes) {
  const std::shared_ptr<Link>& link = link_;
  if (!link || link->closed || bytes.empty()) return;  // no connection: nothing to write to
  if (link->outboxBytes + bytes.size() > kMaxPendingBytes) {
    ConsoleLog::log("Too many commands waiting for the Videohub; dropping %@", bytes);
    return;
  }
  link->outboxBytes += bytes.size();
  link->outbox.push_back(std::move(bytes));
  if (link->connected && !link->writing) writeNext(link);
}

void VideohubMatrixZiridoer::writeNext(const std::shared_ptr<Link>& link) {
  link->writing = true;
  // async_write goes on from where a short write stopped until every byte is written. The
  // next command starts only when this one is done, so commands never interleave.
  asio::async_write(link->socket, asio::buffer(link->outbox.front()),
                    [link](const asio::error_code& error, std::size_t) {
                      if (link->closed) return;
                      link->writing = false;
                      link->outboxBytes -= link->outbox.front().size();
                      link->outbox.pop_front();
                      if (error) {
                        // The rest of that command is dropped; the router's next push or
                        // dump shows what really happened.
                        ConsoleLog::log("Could not send command to Videohub: %@", error.message());
                      }
                      if (!link->outbox.empty()) writeNext(link);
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
