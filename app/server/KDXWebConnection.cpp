#include "app/server/KDXWebConnection.hpp"

#include <asio/dispatch.hpp>

#include <algorithm>
#include <utility>

#include "app/server/LineProtocolServer.hpp"

namespace zirido {

namespace {

// The server's say around one call out of it: taken in the constructor, given back at the end.
class CallOut {
 public:
  explicit CallOut(std::shared_ptr<KDXWebConnectionDelegate> delegate)
      : delegate_(std::move(delegate)), allowed_(!delegate_ || delegate_->connectionWillCallOut()) {}
  ~CallOut() {
    if (delegate_ && allowed_) delegate_->connectionDidCallOut();
  }
  CallOut(const CallOut&) = delete;
  CallOut& operator=(const CallOut&) = delete;
  explicit operator bool() const { return allowed_; }

 private:
  std::shared_ptr<KDXWebConnectionDelegate> delegate_;
  bool allowed_;
};

}  // namespace

KDXWebConnection::KDXWebConnection(std::shared_ptr<AsyncSocket> socket, std::weak_ptr<KDXWebConnectionDelegate> delegate)
    : socket_(std::move(socket)),
      // The accepted socket's own queue: one serial queue for the socket and its connection.
      socketQueue_(socket_->queue()),
      delegate_(std::move(delegate)),
      lastActivity_(std::chrono::steady_clock::now().time_since_epoch().count()) {}

KDXWebConnection::~KDXWebConnection() {
  releaseBody();
  // Dropped while still open (the server went away): do not leave the peer waiting.
  if (socket_) socket_->abort();
}

void KDXWebConnection::start() {
  socket_->setDelegate(weak_from_this(), socketQueue_);
  // On this turn when the queue is free (a request that came with its connection is read,
  // answered and written without a hand-over to another thread), else on the queue's next.
  asio::dispatch(socketQueue_.executor(), [self = shared_from_this()] {
    if (!self->socket_) return;
    const auto now = std::chrono::steady_clock::now();
    // Saturating: a head without a deadline is given one that never comes.
    self->headDeadline_ = self->timeouts_.head < std::chrono::steady_clock::time_point::max() - now
                              ? now + self->timeouts_.head
                              : std::chrono::steady_clock::time_point::max();
    self->readHeader();
  });
}

bool KDXWebConnection::expectsBodyForMethod(const std::string& method) const {
  return method == "POST" || method == "PUT";
}

std::optional<std::string> KDXWebConnection::responseForMethod(const std::string&, const std::string&) {
  return std::nullopt;
}

std::string KDXWebConnection::lineProtocolAnswer(std::string_view, bool) { return "INCORRECT ARGUMENT"; }

bool KDXWebConnection::responseMayBlock(const std::string&, const std::string&) const { return false; }

bool KDXWebConnection::streamsResponse(const std::string&, const std::string&) const { return false; }

bool KDXWebConnection::requestNeedsToken(const std::string&, const std::string&) const { return false; }

std::shared_ptr<const std::string> KDXWebConnection::sharedResponseForMethod(const std::string&, const std::string&) {
  return nullptr;
}

std::vector<std::string> KDXWebConnection::pathComponents() const { return splitPathComponents(request().path); }

std::chrono::steady_clock::time_point KDXWebConnection::lastActivity() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastActivity_.load()));
}

void KDXWebConnection::touch() { lastActivity_ = std::chrono::steady_clock::now().time_since_epoch().count(); }

void KDXWebConnection::shed() {
  socketQueue_.async([self = shared_from_this()] {
    if (self->socket_) self->socket_->abort();
  });
}

// ---------------------------------------------------------------------------------------------
// Reading

std::chrono::steady_clock::duration KDXWebConnection::headerLineTimeout() const {
  return std::min(timeouts_.read, headDeadline_ - std::chrono::steady_clock::now());
}

void KDXWebConnection::readHeader() {
  // Each line waits at most until the head's deadline; a timer runs only while a line is
  // awaited, so a request that came whole costs none.
  const auto timeout = headerLineTimeout();
  if (timeout <= std::chrono::steady_clock::duration::zero()) {
    socket_->abort();  // like a read time-out: closed, no answer
    return;
  }
  // The first line ends at its line feed: an HTTP request line reads the same, and a
  // line-protocol command (ended "\n\r") is recognised without waiting for more.
  // A line that passes the limit is handed over cut, and answered 431.
  socket_->readDataToDataOrLimit(firstLineSeen_ ? "\r\n" : "\n", timeout, kHttpMaxLineLength, kTagHeaderLine);
}

void KDXWebConnection::readCommandLine() {
  socket_->readDataToData("\n", AsyncSocket::kNoTimeout, kLineProtocolMaxLine, kTagLine);
}

void KDXWebConnection::answerCommandLine(std::string_view line) {
  const std::string command(trimLineEnding(line));
  if (command.empty()) {
    readCommandLine();  // the carriage return after a command's line feed
    return;
  }
  auto delegate = delegate_.lock();
  bool mayChange = true;
  {
    CallOut callOut(delegate);
    if (!callOut) {
      socket_->abort();  // the server is going away
      return;
    }
    if (delegate) mayChange = delegate->accessPolicy().apiToken.empty();
  }
  // A switch waits for the router: made on the handler queue, as a REST switch is. Reads
  // (MATRIXSIZE, GET) come from what is known already: answered here, never behind a switch.
  const bool mayWait = command.starts_with("SET");
  auto queue = delegate && mayWait ? delegate->handlerQueue() : nullptr;
  if (!queue) {
    CallOut callOut(delegate);
    if (!callOut) {
      socket_->abort();
      return;
    }
    writeCommandReply(lineProtocolAnswer(command, mayChange));
    return;
  }
  auto self = shared_from_this();
  queue->post(
      [self, command, mayChange] {
        auto reply = self->lineProtocolAnswer(command, mayChange);
        self->socketQueue_.async([self, reply = std::move(reply)] {
          if (self->socket_) self->writeCommandReply(reply);
        });
      },
      [self] {
        self->socketQueue_.async([self] {
          if (self->socket_) self->socket_->abort();
        });
      });
}

void KDXWebConnection::writeCommandReply(const std::string& reply) {
  socket_->writeData(reply + "\r\n", timeouts_.write, kTagLineReply);
}

void KDXWebConnection::readBody() {
  const std::int64_t remaining =
      std::max<std::int64_t>(0, receivedContentLength_ - static_cast<std::int64_t>(alreadyReceivedContentLength_));
  const auto length = std::min<std::size_t>(static_cast<std::size_t>(remaining), kHttpBodyChunk);
  socket_->readDataToLength(length, timeouts_.read, kTagBody);
}

void KDXWebConnection::socketDidReadData(AsyncSocket&, std::string data, long tag) {
  if (tag == kTagStreamRead) {
    // A stream's client has nothing more to say: what it sends is dropped, and the read that
    // waits finds at once a peer that has gone.
    if (socket_) socket_->readDataToLength(1, AsyncSocket::kNoTimeout, kTagStreamRead);
    return;
  }
  if (!socket_ || outgoingMessage_) return;
  touch();
  // Every header line ends with the delimiter that readHeader() asked for unless it was cut at
  // the limit: the header is over its bounds.
  if (tag == kTagHeaderLine && !data.ends_with(firstLineSeen_ ? "\r\n" : "\n")) {
    respondWithInvalidRequestWithErrorCode(431, std::nullopt);
    return;
  }
  if (tag == kTagHeaderLine && !std::exchange(firstLineSeen_, true) && servesLineProtocol() &&
      isLineProtocolCommand(data)) {
    // A line-protocol client from here on: no HTTP header follows, so no header deadline, and
    // no read time-out either: a client of a shared router sends nothing while nothing
    // changes. Keepalive probes find a peer that has gone.
    headerComplete_ = true;
    socket_->setKeepAlive(kLineKeepAliveIdle, kLineKeepAliveInterval, kLineKeepAliveCount);
    answerCommandLine(data);
    return;
  }
  if (tag == kTagLine) {
    answerCommandLine(data);
    return;
  }
  if (tag == kTagHeaderLine) {
    switch (incomingMessage_.feed(data)) {
      case HttpRequestParser::Result::needMore:
        readHeader();
        break;
      case HttpRequestParser::Result::complete:
        headerDidComplete();
        break;
      case HttpRequestParser::Result::invalid:
        switch (incomingMessage_.problem()) {
          case HttpRequestParser::Problem::tooLarge:
            respondWithInvalidRequestWithErrorCode(431, std::nullopt);
            break;
          case HttpRequestParser::Problem::unsupportedVersion:
            respondWithInvalidRequestWithErrorCode(505, std::nullopt);
            break;
          case HttpRequestParser::Problem::none:
          case HttpRequestParser::Problem::malformed:
            respondWithInvalidRequest();
            break;
        }
        break;
    }
  } else if (tag == kTagBody) {
    incomingBody_ += data;
    alreadyReceivedContentLength_ += data.size();
    if (static_cast<std::int64_t>(alreadyReceivedContentLength_) < receivedContentLength_)
      readBody();
    else
      requestDidComplete();
  }
}

void KDXWebConnection::releaseBody() {
  if (budget_ && budgetTaken_) budget_->give(budgetTaken_);
  budgetTaken_ = 0;
  std::string().swap(incomingBody_);
}

void KDXWebConnection::headerDidComplete() {
  headerComplete_ = true;
  handedPath_ = handedOnPath(request().path);
  const bool expectsBody = expectsBodyForMethod(request().method);
  const HeaderDecision decision = decideAfterHeader(request(), expectsBody);
  if (decision.kind == HeaderDecision::Kind::reject) {
    respondWithInvalidRequestWithErrorCode(decision.status, std::nullopt);
    return;
  }
  auto delegate = delegate_.lock();
  {
    CallOut callOut(delegate);
    if (!callOut) {
      respondWithInvalidRequestWithErrorCode(503, std::nullopt);
      return;
    }
    if (delegate) policy_ = delegate->accessPolicy();
  }
  // Requests that carry a body are the ones that change things, and so does a DELETE.
  if (expectsBody || request().method == "DELETE" || requestNeedsToken(request().method, handedPath_)) {
    if (const int status = refusalForChange(request(), policy_)) {
      respondWithInvalidRequestWithErrorCode(status, std::nullopt);
      return;
    }
  }
  if (decision.kind == HeaderDecision::Kind::readBody) {
    receivedContentLength_ = decision.bodyLength;
    alreadyReceivedContentLength_ = 0;
    // A body takes its whole announced length from the budget before it is read, and its
    // buffer is allocated once at that length (memory comes only with the bytes that arrive).
    // Bodies of one chunk or less, which every switch's is, are bounded by the connection cap
    // and never refused, so that slow large uploads cannot keep switches out.
    const auto length = static_cast<std::size_t>(decision.bodyLength);
    budget_ = delegate ? delegate->bodyBudget() : nullptr;
    if (budget_ && length > kHttpBodyChunk) {
      if (!budget_->take(length)) {
        respondWithInvalidRequestWithErrorCode(503, std::nullopt);
        return;
      }
      budgetTaken_ = length;
    }
    incomingBody_.reserve(length);
    // Only once the request may go on: a refusal above is the final answer instead.
    if (decision.sendContinue) socket_->writeData("HTTP/1.1 100 Continue\r\n\r\n", timeouts_.write, kTagContinue);
    readBody();
  } else {
    requestDidComplete();
  }
}

// ---------------------------------------------------------------------------------------------
// Answering

void KDXWebConnection::requestDidComplete() {
  // Busy, not idle, until answered: never the one closed to make room.
  lastActivity_ = std::chrono::steady_clock::time_point::max().time_since_epoch().count();
  const auto& method = request().method;
  if (!expectsBodyForMethod(method) && streamsResponse(method, handedPath_)) {
    startStream();
    return;
  }
  auto delegate = delegate_.lock();
  auto queue = delegate && responseMayBlock(method, handedPath_) ? delegate->handlerQueue() : nullptr;
  if (!queue) {
    answer(makeOutcome(true));
    return;
  }
  // The handler queue's owner waits for it before what the answer uses goes away, so the
  // answer is made there without the server's say: a server stopped on a change of port does
  // not wait for a switch that waits on its router.
  auto self = shared_from_this();
  queue->post(
      [self] {
        auto outcome = self->makeOutcome(false);
        self->socketQueue_.async([self, outcome = std::move(outcome)]() mutable { self->answer(std::move(outcome)); });
      },
      [self] { self->socketQueue_.async([self] { self->answer({Outcome::Kind::unavailable, std::nullopt, nullptr}); }); });
}

void KDXWebConnection::startStream() {
  auto delegate = delegate_.lock();
  CallOut callOut(delegate);
  if (!callOut) {
    respondWithInvalidRequestWithErrorCode(503, std::nullopt);
    return;
  }
  if (delegate) {
    streamLimits_ = delegate->eventStreamLimits();
    if (!delegate->connectionWillStream(shared_from_this())) {
      respondWithInvalidRequestWithErrorCode(
          503, std::string("<html><head><title>503 Too Many Subscribers</title></head><body><h1>Too Many "
                           "Subscribers</h1><p>This server has as many live-update streams open as it allows (") +
                   std::to_string(streamLimits_.maxSubscribers) +
                   "). Try again later, or poll GET /info and GET /outputs.</p></body></html>");
      return;
    }
  }
  // The same head as any read's (and the same origins answered), without a length: the body
  // ends when the connection does.
  HttpResponse response =
      makeDataResponseHead(request(), 0, "text/event-stream", std::chrono::system_clock::now(), policy_);
  std::erase_if(response.headers, [](const auto& field) { return equalsIgnoringCase(field.first, "Content-Length"); });
  response.headers.emplace_back("X-Accel-Buffering", "no");
  std::string head = response.serializeHead();
  if (!startResponse(std::move(response))) return;
  // A small send buffer: the kernel holds little for a peer that reads nothing, and the
  // subscriber's own queue finds out soon that it falls behind.
  socket_->setSendBufferSize(streamLimits_.sendBuffer);
  socket_->setKeepAlive(kLineKeepAliveIdle, kLineKeepAliveInterval, kLineKeepAliveCount);
  try {
    streamDidStart();
  } catch (...) {
    socket_->abort();
    return;
  }
  socket_->writeData(std::move(head), streamLimits_.stallLimit, kTagStream);
  socket_->readDataToLength(1, AsyncSocket::kNoTimeout, kTagStreamRead);
}

void KDXWebConnection::writeStream(std::shared_ptr<const std::string> data) {
  if (socket_ && data) socket_->writeData(std::string(), std::move(data), streamLimits_.stallLimit, kTagStream);
}

KDXWebConnection::Outcome KDXWebConnection::makeOutcome(bool gated) {
  std::optional<CallOut> callOut;
  if (gated) {
    callOut.emplace(delegate_.lock());
    if (!*callOut) return {Outcome::Kind::unavailable, std::nullopt, nullptr};
  }
  try {
    if (!expectsBodyForMethod(request().method)) {
      if (auto shared = sharedResponseForMethod(request().method, handedPath_))
        return {Outcome::Kind::found, std::nullopt, std::move(shared)};
    }
    auto routed = routeRequest(request().method, handedPath_, expectsBodyForMethod(request().method),
                               [this](const std::string& m, const std::string& p) { return responseForMethod(m, p); });
    return {routed.found ? Outcome::Kind::found : Outcome::Kind::notFound, std::move(routed.body), nullptr};
  } catch (...) {
    // A connection class that fails must not take the server's threads down with it.
    return {Outcome::Kind::failed, std::nullopt, nullptr};
  }
}

void KDXWebConnection::answer(Outcome outcome) {
  touch();
  switch (outcome.kind) {
    case Outcome::Kind::found:
      if (outcome.sharedBody)
        respondWithData(std::move(outcome.sharedBody));
      else
        respondWithData(std::move(outcome.body));
      break;
    case Outcome::Kind::notFound:
      respondWithNotFound();
      break;
    case Outcome::Kind::failed:
      respondWithInvalidRequestWithErrorCode(500, std::nullopt);
      break;
    case Outcome::Kind::unavailable:
      respondWithInvalidRequestWithErrorCode(503, std::nullopt);
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

void KDXWebConnection::respondWithData(const std::optional<std::string>& data) {
  respondWithData(std::optional<std::string>(data));
}

void KDXWebConnection::respondWithData(std::optional<std::string>&& data) {
  std::string body = data ? std::move(*data) : std::string();
  if (auto head = beginDataResponse(body.size()))
    socket_->writeData(std::move(head->text), std::move(body), head->timeout, kTagResponse);
}

void KDXWebConnection::respondWithData(std::shared_ptr<const std::string> data) {
  if (!data) {
    respondWithData(std::optional<std::string>());
    return;
  }
  if (auto head = beginDataResponse(data->size()))
    socket_->writeData(std::move(head->text), std::move(data), head->timeout, kTagResponse);
}

std::optional<KDXWebConnection::ResponseHead> KDXWebConnection::beginDataResponse(std::size_t bodyLength) {
  if (outgoingMessage_ || !socket_) return std::nullopt;
  HttpResponse response =
      makeDataResponseHead(request(), bodyLength, outgoingContentType_, std::chrono::system_clock::now(), policy_);
  response.status = outgoingStatus_;
  std::string text = response.serializeHead();
  const auto timeout = dataWriteTimeout(text.size() + bodyLength, timeouts_.write);
  if (!startResponse(std::move(response))) return std::nullopt;
  return ResponseHead{std::move(text), timeout};
}

void KDXWebConnection::respondWithNotFound() {
  if (outgoingMessage_ || !socket_) return;
  writeResponse(makeNotFoundResponse(std::chrono::system_clock::now()), timeouts_.write);
}

void KDXWebConnection::respondWithInvalidRequest() { respondWithInvalidRequestWithErrorCode(400, std::nullopt); }

void KDXWebConnection::respondWithInvalidRequestWithErrorCode(int status, const std::optional<std::string>& body) {
  if (outgoingMessage_ || !socket_) return;
  HttpResponse response = makeErrorResponse(status, body, std::chrono::system_clock::now());
  if (status == 401) response.headers.emplace_back("WWW-Authenticate", "Bearer");
  writeResponse(std::move(response), timeouts_.write);
}

bool KDXWebConnection::startResponse(HttpResponse response) {
  if (outgoingMessage_ || !socket_) return false;
  outgoingMessage_ = std::move(response);
  outgoingMessage_->body.clear();  // the bytes go to the socket; the message keeps the header
  return true;
}

void KDXWebConnection::writeResponse(HttpResponse response, std::chrono::steady_clock::duration timeout) {
  std::string head = response.serializeHead();
  std::string body = std::move(response.body);
  if (!startResponse(std::move(response))) return;
  socket_->writeData(std::move(head), std::move(body), timeout, kTagResponse);
}

void KDXWebConnection::socketDidWriteData(AsyncSocket&, long tag) {
  if (tag == kTagStream && socket_) {
    streamDidDrain();
    return;
  }
  if (tag == kTagResponse && socket_) socket_->disconnect();
  if (tag == kTagLineReply && socket_) readCommandLine();
}

void KDXWebConnection::socketDidDisconnect(AsyncSocket&, std::error_code) {
  outgoingMessage_.reset();
  socket_.reset();
  connectionDidClose();
  if (auto delegate = delegate_.lock()) delegate->connectionDidFinish(shared_from_this());
}

}  // namespace zirido
