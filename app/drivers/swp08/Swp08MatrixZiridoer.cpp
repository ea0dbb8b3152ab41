#include "app/drivers/swp08/Swp08MatrixZiridoer.hpp"

#include <asio/buffer.hpp>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/write.hpp>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "app/core/CoreSettings.hpp"
#include "app/core/DriverRegistry.hpp"
#include "app/core/MatrixZiridoerOutput.hpp"
#include "app/core/RouterListsVersion.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/platform/HostAndPort.hpp"
#include "app/platform/SettingsStore.hpp"
#include "plugin-kit/SerialPort.hpp"

namespace zirido {

using Clock = std::chrono::steady_clock;

// One TCP connection to the router, or its open serial port. The loop's pending handlers hold
// it, so a closed link is never freed under them.
struct Swp08MatrixZiridoer::Link {
  explicit Link(asio::io_context& context) : resolver(context), socket(context), port(context) {}
  void close() {
    closed = true;
    resolver.cancel();
    asio::error_code ignored;
    socket.close(ignored);
    port.close(ignored);
  }
  template <typename Handler>
  void readSome(Handler&& handler) {
    if (serial) {
      port.async_read_some(asio::buffer(buffer), std::forward<Handler>(handler));
    } else {
      socket.async_read_some(asio::buffer(buffer), std::forward<Handler>(handler));
    }
  }
  template <typename Handler>
  void writeFront(Handler&& handler) {
    if (serial) {
      asio::async_write(port, asio::buffer(writes.front()), std::forward<Handler>(handler));
    } else {
      asio::async_write(socket, asio::buffer(writes.front()), std::forward<Handler>(handler));
    }
  }
  // What a failed read or write says in the console.
  std::string failure(const asio::error_code& error) const {
    if (serial) return format("The serial port \"%@\" of the SW-P-08 router has gone away (%@)", address, error.message());
    return format("Error occured with connection to SW-P-08 router: %@", error.message());
  }
  asio::ip::tcp::resolver resolver;
  asio::ip::tcp::socket socket;
  asio::posix::stream_descriptor port;
  bool serial = false;
  std::string address;  // as the settings give it
  std::array<std::uint8_t, 4096> buffer{};
  swp08::Decoder decoder;
  std::deque<swp08::Bytes> writes;  // front() is being written while `writing`
  bool writing = false;
  bool connected = false;
  bool closed = false;
  Clock::time_point lastHeard{};
};

namespace {

std::string realPathOf(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// The parity letter the serial port functions take, from the setting's word.
std::optional<char> parityNamed(std::string word) {
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  if (word == "none" || word == "n") return 'n';
  if (word == "even" || word == "e") return 'e';
  if (word == "odd" || word == "o") return 'o';
  return std::nullopt;
}

// "8N1": the character format as people write it.
std::string characterFormat(const SerialLineSettings& line) {
  const char parity = line.parity == 'e' ? 'E' : line.parity == 'o' ? 'O' : 'N';
  return std::to_string(line.dataBits) + parity + std::to_string(line.stopBits);
}

}  // namespace

std::optional<std::string> swp08SerialPortFor(const std::string& address) {
  if (address.empty()) return std::nullopt;
  const bool path = address.front() == '/';
  // A network address ("host:port", "[v6]:port") is never enumerated for.
  if (!path && address.find_first_of(":[]") != std::string::npos) return std::nullopt;
  const std::string wanted = path ? realPathOf(address) : std::string();
  if (path && wanted.empty()) return std::nullopt;
  SerialIterator iterator;
  if (CreateSerialIterator(&iterator) != 0) return std::nullopt;
  while (const SerialService* service = SerialIteratorNext(&iterator)) {
    if (!path) {
      if (service->ttyName == address) return service->ttyName;
      continue;
    }
    if (service->dialinPath == address || realPathOf(service->dialinPath) == wanted) return service->ttyName;
  }
  return std::nullopt;
}

Swp08Settings swp08SettingsFrom(const SettingsStore& settings) {
  Swp08Settings out;
  const auto number = [&settings](const char* key, long low, long high, long fallback) {
    if (!settings.value(key)) return fallback;
    return std::clamp(settings.integer(key), low, high);
  };
  out.matrix = static_cast<int>(number(keys::kSwp08Matrix, 0, 255, 0));
  out.level = static_cast<int>(number(keys::kSwp08Level, 0, 255, 0));
  out.inputs = static_cast<std::int32_t>(number(keys::kSwp08Inputs, 1, kMaxPorts, 16));
  out.outputs = static_cast<std::int32_t>(number(keys::kSwp08Outputs, 1, kMaxPorts, 16));
  switch (number(keys::kSwp08NameLength, 0, 16, 12)) {
    case 4:
      out.nameLength = swp08::NameLength::Four;
      break;
    case 8:
      out.nameLength = swp08::NameLength::Eight;
      break;
    case 16:
      out.nameLength = swp08::NameLength::Sixteen;
      break;
    case 0:
      out.nameLength = std::nullopt;
      break;
    default:
      out.nameLength = swp08::NameLength::Twelve;
      break;
  }
  if (settings.value(keys::kSwp08BaudRate)) {
    const long rate = settings.integer(keys::kSwp08BaudRate);
    bool known = false;
    if (rate > 0 && rate <= INT_MAX) MakePortSettings(static_cast<int>(rate), 'n', 8, 1, 'n', &known);
    if (known) {
      out.line.speed = static_cast<int>(rate);
    } else {
      ConsoleLog::log("\"%@\" is not a speed a serial port can take; using %i baud", keys::kSwp08BaudRate,
                      out.line.speed);
    }
  }
  if (const auto word = settings.string(keys::kSwp08Parity)) {
    if (const auto parity = parityNamed(*word)) {
      out.line.parity = *parity;
    } else {
      ConsoleLog::log("\"%@\" is none, even or odd, not \"%@\"; using none", keys::kSwp08Parity, *word);
    }
  }
  return out;
}

Swp08MatrixZiridoer::Swp08MatrixZiridoer(RunLoop& loop, NotificationCenter& center, Swp08Settings settings)
    : MatrixZiridoer(center), loop_(loop), settings_(settings) {
  // Nothing is routed until the router says so.
  fillOutputStates(-1);
  setNumberOfInputs(settings_.inputs);
  setNumberOfOutputs(settings_.outputs);
}

Swp08MatrixZiridoer::~Swp08MatrixZiridoer() {
  for (auto& message : queue_) SwitchAnswer::settle(message.waiter, SwitchAnswer::State::lost);
  if (inFlight_) SwitchAnswer::settle(inFlight_->waiter, SwitchAnswer::State::lost);
  for (auto& acked : acked_) SwitchAnswer::settle(acked.connect.waiter, SwitchAnswer::State::lost);
  if (auto link = std::move(link_)) {
    if (loop_.isCurrent()) {
      link->close();
    } else {
      loop_.post([link] { link->close(); });
    }
  }
}

void Swp08MatrixZiridoer::onLoop(std::function<void(Swp08MatrixZiridoer&)> fn) {
  if (loop_.isCurrent()) {
    fn(*this);
    return;
  }
  std::weak_ptr<MatrixZiridoer> weak = weak_from_this();
  loop_.post([weak, fn = std::move(fn)] {
    if (auto self = weak.lock()) fn(static_cast<Swp08MatrixZiridoer&>(*self));
  });
}

bool Swp08MatrixZiridoer::openPort(const std::string& host) {
  {
    std::lock_guard lock(hostMutex_);
    host_ = host;
  }
  setOpen(true);
  onLoop([](Swp08MatrixZiridoer& self) { self.startLink(); });
  // The window shows this at once as the router's status; the router counts as there only
  // from its first ACK, which "Matrix Changed" then reports.
  return isConnected();
}

void Swp08MatrixZiridoer::startLink() {
  closeLink();
  std::string host;
  {
    std::lock_guard lock(hostMutex_);
    host = host_;
  }
  if (const auto portName = swp08SerialPortFor(host)) {
    startSerialLink(host, *portName);
    return;
  }
  const auto target = splitHostAndPort(host, kDefaultPort);
  if (!target) {
    linkLost(nullptr, format("The SW-P-08 router address \"%@\" is not a host, host:port or serial port", host));
    return;
  }
  auto link = std::make_shared<Link>(loop_.context());
  link->address = host;
  link_ = link;
  std::weak_ptr<MatrixZiridoer> weak = weak_from_this();
  link->resolver.async_resolve(
      target->host, std::to_string(target->port),
      [weak, link](const asio::error_code& error, const asio::ip::tcp::resolver::results_type& endpoints) {
        auto owner = weak.lock();
        if (!owner || link->closed) return;
        auto& self = static_cast<Swp08MatrixZiridoer&>(*owner);
        if (error) {
          self.linkLost(link, format("Error occured with connection to SW-P-08 router: %@", error.message()));
          return;
        }
        asio::async_connect(link->socket, endpoints,
                            [weak, link](const asio::error_code& connectError, const asio::ip::tcp::endpoint&) {
                              auto strong = weak.lock();
                              if (!strong || link->closed) return;
                              auto& driver = static_cast<Swp08MatrixZiridoer&>(*strong);
                              if (connectError) {
                                driver.linkLost(link, format("Error occured with connection to SW-P-08 router: %@",
                                                             connectError.message()));
                                return;
                              }
                              asio::error_code ignored;
                              link->socket.set_option(asio::ip::tcp::no_delay(true), ignored);
                              driver.linkUp(link);
                            });
      });
}

void Swp08MatrixZiridoer::startSerialLink(const std::string& address, const std::string& portName) {
  // The serial port functions open only the ports they list (a path was matched to one).
  const int fd = OpenPortByName(portName.c_str());
  if (fd < 1) {
    linkLost(nullptr, format("Could not open the serial port \"%@\" of the SW-P-08 router", address));
    return;
  }
  const SerialLineSettings& line = settings_.line;
  ConfigurePort(fd, line.speed, line.parity, line.dataBits, line.stopBits, line.flowControl);
  // What an earlier user of the line left in it is no message of this router's.
  FlushInPort(fd);
  auto link = std::make_shared<Link>(loop_.context());
  link->serial = true;
  link->address = address;
  asio::error_code error;
  link->port.assign(fd, error);
  if (error) {
    ::close(fd);
    linkLost(nullptr, format("Could not open the serial port \"%@\" of the SW-P-08 router: %@", address,
                             error.message()));
    return;
  }
  link_ = link;
  linkUp(link);
}

void Swp08MatrixZiridoer::linkUp(const std::shared_ptr<Link>& link) {
  link->connected = true;
  link->lastHeard = Clock::now();
  startRead(link);
  askForEverything();
  writeNext(link);
  checkLiveness(link);
}

void Swp08MatrixZiridoer::askForEverything() {
  queueMessage(Outgoing{swp08::tallyDumpRequest(settings_.matrix, settings_.level), nullptr});
  if (settings_.nameLength) {
    queueMessage(Outgoing{swp08::allSourceNamesRequest(settings_.matrix, settings_.level, *settings_.nameLength), nullptr});
    queueMessage(Outgoing{swp08::allDestinationNamesRequest(settings_.matrix, *settings_.nameLength), nullptr});
  }
}

void Swp08MatrixZiridoer::closeLink() {
  liveness_.cancel();
  if (link_) {
    link_->close();
    link_ = nullptr;
  }
  // Whatever was waiting for this link never gets its answer.
  std::size_t lost = 0;
  const auto fail = [&lost](const Outgoing& message) {
    if (!message.waiter) return;
    SwitchAnswer::settle(message.waiter, SwitchAnswer::State::lost);
    ++lost;
  };
  if (inFlight_) fail(*inFlight_);
  inFlight_.reset();
  for (const auto& message : queue_) fail(message);
  queue_.clear();
  for (const auto& acked : acked_) fail(acked.connect);
  acked_.clear();
  if (lost > 0) {
    ConsoleLog::log("The SW-P-08 connection closed before the router confirmed %lu switches",
                    static_cast<unsigned long>(lost));
  }
}

void Swp08MatrixZiridoer::linkLost(const std::shared_ptr<Link>& link, const std::string& consoleLine) {
  if (link && (link != link_ || link->closed)) return;
  if (!failureSaid_) {
    failureSaid_ = true;
    ConsoleLog::write(consoleLine);
  }
  closeLink();
  setOpen(false);
  setConnected(false);
  postMatrixChanged();
}

void Swp08MatrixZiridoer::startRead(const std::shared_ptr<Link>& link) {
  std::weak_ptr<MatrixZiridoer> weak = weak_from_this();
  link->readSome([weak, link](const asio::error_code& error, std::size_t n) {
    auto strong = weak.lock();
    if (!strong || link->closed) return;
    auto& self = static_cast<Swp08MatrixZiridoer&>(*strong);
    if (error == asio::error::eof && !link->serial) {
      self.linkLost(link, "The SW-P-08 router closed the connection");
    } else if (error) {
      self.linkLost(link, link->failure(error));
    } else {
      self.received(link, n);
      if (!link->closed) self.startRead(link);
    }
  });
}

void Swp08MatrixZiridoer::received(const std::shared_ptr<Link>& link, std::size_t count) {
  link->lastHeard = Clock::now();
  bool changed = false;
  for (const auto& item : link->decoder.feed(std::span<const std::uint8_t>(link->buffer.data(), count))) {
    if (link->closed) return;
    switch (item.kind) {
      case swp08::Received::Kind::Ack:
      case swp08::Received::Kind::Nak:
        answered(item.kind == swp08::Received::Kind::Ack);
        break;
      case swp08::Received::Kind::Bad:
        writeBytes(swp08::kNakBytes);
        break;
      case swp08::Received::Kind::Oversize:
        ConsoleLog::log("The SW-P-08 router sent a frame longer than %lu bytes; dropped it",
                        static_cast<unsigned long>(swp08::kMaxData));
        break;
      case swp08::Received::Kind::Message: {
        writeBytes(swp08::kAckBytes);
        const swp08::Message message = swp08::parse(item.data);
        if (ours(message)) {
          take(message);
          changed = true;
        }
        break;
      }
    }
  }
  if (changed) postMatrixChanged();
}

bool Swp08MatrixZiridoer::ours(const swp08::Message& message) const {
  switch (message.kind) {
    case swp08::Message::Kind::Tally:
    case swp08::Message::Kind::Connected:
    case swp08::Message::Kind::TallyDump:
    case swp08::Message::Kind::SourceNames:
      return message.point.matrix == settings_.matrix && message.point.level == settings_.level;
    case swp08::Message::Kind::DestinationNames:
      return message.point.matrix == settings_.matrix;
    default:
      return false;
  }
}

void Swp08MatrixZiridoer::take(const swp08::Message& message) {
  const auto route = [this](int destination, int source) {
    if (destination < 0 || destination >= numberOfOutputs()) return;
    setOutputState(destination, source);
  };
  switch (message.kind) {
    case swp08::Message::Kind::TallyDump:
      for (std::size_t i = 0; i < message.sources.size(); ++i)
        route(message.first + static_cast<int>(i), message.sources[i]);
      break;
    case swp08::Message::Kind::Tally:
    case swp08::Message::Kind::Connected: {
      route(message.point.destination, message.point.source);
      // The answer to the switches of that destination that wait for it.
      for (auto it = acked_.begin(); it != acked_.end();) {
        if (it->connect.destination != message.point.destination) {
          ++it;
          continue;
        }
        if (it->connect.source == message.point.source) {
          SwitchAnswer::settle(it->connect.waiter, SwitchAnswer::State::made);
        } else {
          ConsoleLog::log("The SW-P-08 router connected destination %i to source %i instead of %i",
                          message.point.destination + 1, message.point.source + 1, it->connect.source + 1);
          SwitchAnswer::settle(it->connect.waiter, SwitchAnswer::State::refused);
        }
        it = acked_.erase(it);
      }
      break;
    }
    case swp08::Message::Kind::SourceNames:
    case swp08::Message::Kind::DestinationNames: {
      auto& table = message.kind == swp08::Message::Kind::SourceNames ? inputLabels_ : outputLabels_;
      std::lock_guard lock(labelsMutex_);
      for (std::size_t i = 0; i < message.names.size(); ++i) {
        const auto index = static_cast<std::size_t>(message.first) + i;
        if (index < table.size()) table[index] = message.names[i];
      }
      noteRouterListsChanged();
      break;
    }
    default:
      break;
  }
}

void Swp08MatrixZiridoer::answered(bool ack) {
  if (!inFlight_) return;  // an answer to nothing: the router's own business
  Outgoing message = std::move(*inFlight_);
  inFlight_.reset();
  if (!isConnected() && ack) {
    // The first ACK shows a router that speaks the protocol at the other end.
    failureSaid_ = false;
    setConnected(true);
    std::string host;
    {
      std::lock_guard lock(hostMutex_);
      host = host_;
    }
    if (link_ && link_->serial) {
      const SerialLineSettings& line = settings_.line;
      ConsoleLog::log("Found SW-P-08 router on serial port %@ (matrix %i, level %i, %i x %i; %i baud, %@)", host,
                      settings_.matrix, settings_.level, static_cast<int>(settings_.inputs),
                      static_cast<int>(settings_.outputs), line.speed, characterFormat(line));
    } else {
      ConsoleLog::log("Found SW-P-08 router at %@ (matrix %i, level %i, %i x %i)", host, settings_.matrix,
                      settings_.level, static_cast<int>(settings_.inputs), static_cast<int>(settings_.outputs));
    }
    postMatrixChanged();
  }
  if (message.isConnect) {
    if (!ack) {
      ConsoleLog::log("The SW-P-08 router refused the switch of output %i to input %i", message.destination + 1,
                      message.source + 1);
      SwitchAnswer::settle(message.waiter, SwitchAnswer::State::refused);
    } else {
      acked_.push_back({std::move(message), Clock::now()});
      if (acked_.size() > kMaxQueued) {
        SwitchAnswer::settle(acked_.front().connect.waiter, SwitchAnswer::State::lost);
        acked_.pop_front();
      }
    }
  } else if (!ack) {
    ConsoleLog::log("The SW-P-08 router refused a message (command %i)", message.data.empty() ? 0 : message.data[0]);
  }
  sendNext();
}

void Swp08MatrixZiridoer::queueMessage(Outgoing message) {
  if (!link_ || link_->closed || queue_.size() >= kMaxQueued) {
    SwitchAnswer::settle(message.waiter, SwitchAnswer::State::lost);
    return;
  }
  queue_.push_back(std::move(message));
  sendNext();
}

void Swp08MatrixZiridoer::sendNext() {
  if (inFlight_ || queue_.empty() || !link_ || !link_->connected || link_->closed) return;
  inFlight_ = std::move(queue_.front());
  queue_.pop_front();
  sentAt_ = Clock::now();
  writeBytes(swp08::frame(inFlight_->data));
}

void Swp08MatrixZiridoer::writeBytes(swp08::Bytes bytes) {
  if (!link_ || link_->closed) return;
  link_->writes.push_back(std::move(bytes));
  writeNext(link_);
}

void Swp08MatrixZiridoer::writeNext(const std::shared_ptr<Link>& link) {
  if (link->closed || !link->connected || link->writing || link->writes.empty()) return;
  link->writing = true;
  std::weak_ptr<MatrixZiridoer> weak = weak_from_this();
  link->writeFront([weak, link](const asio::error_code& error, std::size_t) {
    if (link->closed) return;
    auto strong = weak.lock();
    if (!strong) return;
    auto& self = static_cast<Swp08MatrixZiridoer&>(*strong);
    link->writing = false;
    link->writes.pop_front();
    if (error) {
      self.linkLost(link, link->failure(error));
      return;
    }
    self.writeNext(link);
  });
}

void Swp08MatrixZiridoer::checkLiveness(const std::shared_ptr<Link>& link) {
  if (link != link_ || link->closed) return;
  const auto now = Clock::now();
  if (inFlight_ && liveness_.overdue(now - sentAt_)) {
    failureSaid_ = false;  // the loss of a link that worked is news
    linkLost(link, format("The SW-P-08 router did not answer within %lli ms; closing the connection",
                          static_cast<long long>(liveness_.answerBound().count())));
    return;
  }
  // Switches the router ACKed and never reported are not waited for longer than a link may
  // stay silent.
  while (!acked_.empty() && liveness_.overdue(now - acked_.front().at)) {
    SwitchAnswer::settle(acked_.front().connect.waiter, SwitchAnswer::State::lost);
    acked_.pop_front();
  }
  if (!inFlight_ && queue_.empty() && liveness_.quiet(now - link->lastHeard)) {
    queueMessage(Outgoing{swp08::interrogate(settings_.matrix, settings_.level, 0), nullptr});
  }
  std::weak_ptr<MatrixZiridoer> weak = weak_from_this();
  liveness_.scheduleCheck(loop_, [weak, link] {
    if (auto self = weak.lock()) static_cast<Swp08MatrixZiridoer&>(*self).checkLiveness(link);
  });
}

void Swp08MatrixZiridoer::closePort() {
  setOpen(false);
  onLoop([](Swp08MatrixZiridoer& self) {
    self.closeLink();
    self.setConnected(false);
  });
}

void Swp08MatrixZiridoer::refresh() {
  onLoop([](Swp08MatrixZiridoer& self) {
    if (!self.isOpen()) return;
    if (!self.link_ || self.link_->closed) {
      self.startLink();
    } else if (self.link_->connected) {
      self.askForEverything();
    }
    // A link still being made asks for everything once it connects.
  });
}

bool Swp08MatrixZiridoer::ziridoOutput(std::int32_t output, std::int32_t input) {
  if (!isOpen() || output < 0 || output >= numberOfOutputs() || input < 0 || input >= numberOfInputs()) return false;
  onLoop([output, input](Swp08MatrixZiridoer& self) {
    self.queueMessage({swp08::connect({self.settings_.matrix, self.settings_.level, output, input}), nullptr, true,
                       output, input});
  });
  return true;
}

SwitchOutcome Swp08MatrixZiridoer::switchOutput(std::int32_t output, std::int32_t input) {
  if (loop_.isCurrent()) return {ziridoOutput(output, input), {}};
  if (!isOpen()) return {false, kRouterNotConnectedError};
  if (output < 0 || output >= numberOfOutputs() || input < 0 || input >= numberOfInputs()) return {false, {}};
  auto waiter = std::make_shared<SwitchAnswer>();
  onLoop([output, input, waiter](Swp08MatrixZiridoer& self) {
    self.queueMessage(
        {swp08::connect({self.settings_.matrix, self.settings_.level, output, input}), waiter, true, output, input});
  });
  if (auto outcome = waiter->wait(kSwitchAnswerWait)) return *outcome;
  ConsoleLog::log("The SW-P-08 router did not confirm the switch of output %i to input %i within %lli ms", output + 1,
                  input + 1, static_cast<long long>(kSwitchAnswerWait.count()));
  return {false, kRouterDidNotAnswerError};
}

std::optional<std::string> Swp08MatrixZiridoer::inputLabelAtIndex(std::int32_t index) const {
  if (index < 0 || index >= kMaxPorts) return std::nullopt;
  std::lock_guard lock(labelsMutex_);
  return inputLabels_[static_cast<std::size_t>(index)];
}

std::optional<std::string> Swp08MatrixZiridoer::outputLabelAtIndex(std::int32_t index) const {
  if (index < 0 || index >= kMaxPorts) return std::nullopt;
  std::lock_guard lock(labelsMutex_);
  return outputLabels_[static_cast<std::size_t>(index)];
}

void registerSwp08Driver(DriverRegistry& registry) {
  registry.add(ConnectionMethod::swp08, [](const DriverContext& context) -> std::shared_ptr<MatrixZiridoer> {
    return std::make_shared<Swp08MatrixZiridoer>(context.loop, context.center, swp08SettingsFrom(context.settings));
  });
}

}  // namespace zirido
