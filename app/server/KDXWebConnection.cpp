#include "app/server/KDXWebConnection.hpp"

#include <algorithm>
#include <utility>

#include "app/server/LineProtocolServer.hpp"

namespace zirido {

KDXWebConnection::KDXWebConnection(std::shared_ptr<AsyncSocket> socket, std::weak_ptr<KDXWebConnectionDelegate> delegate)
    : socket_(std::move(socket)), socketQueue_(socket_->pool()), delegate_(std::move(delegate)) {}

KDXWebConnection::~KDXWebConnection() {
  // Dropped while still open (the server went away): do not leave the peer waiting.
  if (socket_) socket_->abort();
}

void KDXWebConnection::start() {
  socket_->setDelegate(weak_from_this(), socketQueue_);
  socketQueue_.async([self = shared_from_this()] {
    if (self->socket_) self->readHeader();
  });
}

bool KDXWebConnection::expectsBodyForMethod(const std::string& method) const {
  return method == "POST" || method == "PUT";
}

std::optional<std::string> KDXWebConnection::responseForMethod(const std::string&, const std::string&) {
  return std::nullopt;
}

std::optional<std::string> KDXWebConnection::lineProtocolAnswer(std::string_view) { return std::nullopt; }

std::vector<std::string> KDXWebConnection::pathComponents() const { return splitPathComponents(request().path); }

// ---------------------------------------------------------------------------------------------
// Reading

void KDXWebConnection::readHeader() {
  // The first line ends at its line feed: an HTTP request line reads the same, and a
  // line-protocol command (ended "\n\r") is recognised without waiting for more.
  socket_->readDataToData(firstLineSeen_ ? "\r\n" : "\n", timeouts_.read, kHttpMaxLineLength, kTagHeaderLine);
}

void KDXWebConnection::readCommandLine() {
  socket_->readDataToData("\n", timeouts_.read, kLineProtocolMaxLine, kTagLine);
}

void KDXWebConnection::answerCommandLine(std::string_view line) {
  line = trimLineEnding(line);
  if (line.empty()) {
    readCommandLine();  // the carriage return after a command's line feed
    return;
  }
  writeCommandReply(lineProtocolAnswer(line).value_or("INCORRECT ARGUMENT"));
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
  if (!socket_ || outgoingMessage_) return;
  if (tag == kTagHeaderLine && !std::exchange(firstLineSeen_, true) && isLineProtocolCommand(data)) {
    if (auto reply = lineProtocolAnswer(trimLineEnding(data))) {
      writeCommandReply(*reply);
      return;
    }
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
        // A header over its size bounds is treated like an over-long line: closed, no answer.
        if (incomingMessage_.problem() == HttpRequestParser::Problem::tooLarge)
          socket_->abort();
        else
          respondWithInvalidRequest();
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

void KDXWebConnection::headerDidComplete() {
  handedPath_ = handedOnPath(request().path);
  const HeaderDecision decision = decideAfterHeader(request(), expectsBodyForMethod(request().method));
  switch (decision.kind) {
    case HeaderDecision::Kind::reject:
      respondWithInvalidRequestWithErrorCode(decision.status, std::nullopt);
      break;
    case HeaderDecision::Kind::readBody:
      receivedContentLength_ = decision.bodyLength;
      alreadyReceivedContentLength_ = 0;
      incomingBody_.reserve(std::min<std::size_t>(static_cast<std::size_t>(decision.bodyLength), 64 * 1024));
      readBody();
      break;
    case HeaderDecision::Kind::dispatch:
      requestDidComplete();
      break;
  }
}

void KDXWebConnection::requestDidComplete() {
  const auto& method = request().method;
  RouteOutcome outcome;
  try {
    outcome = routeRequest(method, handedPath_, expectsBodyForMethod(method),
                           [this](const std::string& m, const std::string& p) { return responseForMethod(m, p); });
  } catch (const std::exception&) {
    // A connection class that fails must not take the server's threads down with it.
    respondWithInvalidRequestWithErrorCode(500, std::nullopt);
    return;
  }
  if (outcome.found)
    respondWithData(outcome.body);
  else
    respondWithNotFound();
}

// ---------------------------------------------------------------------------------------------
// Writing

void KDXWebConnection::respondWithData(const std::optional<std::string>& data) {
  if (outgoingMessage_ || !socket_) return;
  const HttpResponse response =
      makeDataResponse(request(), data, outgoingContentType_, std::chrono::system_clock::now());
  std::string bytes = response.serialize();
  const auto timeout = dataWriteTimeout(bytes.size(), timeouts_.write);
  writeResponse(response, std::move(bytes), timeout);
}

void KDXWebConnection::respondWithNotFound() {
  if (outgoingMessage_ || !socket_) return;
  const HttpResponse response = makeNotFoundResponse(std::chrono::system_clock::now());
  writeResponse(response, response.serialize(), timeouts_.write);
}

void KDXWebConnection::respondWithInvalidRequest() { respondWithInvalidRequestWithErrorCode(400, std::nullopt); }

void KDXWebConnection::respondWithInvalidRequestWithErrorCode(int status, const std::optional<std::string>& body) {
  if (outgoingMessage_ || !socket_) return;
  const HttpResponse response = makeErrorResponse(status, body, std::chrono::system_clock::now());
  writeResponse(response, response.serialize(), timeouts_.write);
}

void KDXWebConnection::writeResponse(const HttpResponse& response, std::string bytes,
                                     std::chrono::steady_clock::duration timeout) {
  outgoingMessage_ = response;
  outgoingMessage_->body.clear();  // the bytes go to the socket; the message keeps the header
  socket_->writeData(std::move(bytes), timeout, kTagResponse);
}

void KDXWebConnection::socketDidWriteData(AsyncSocket&, long tag) {
  if (tag == kTagResponse && socket_) socket_->disconnect();
  if (tag == kTagLineReply && socket_) readCommandLine();
}

void KDXWebConnection::socketDidDisconnect(AsyncSocket&, std::error_code) {
  outgoingMessage_.reset();
  socket_.reset();
  if (auto delegate = delegate_.lock()) delegate->connectionDidFinish(shared_from_this());
}

}  // namespace zirido
