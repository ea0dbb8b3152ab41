#pragma once
// One accepted HTTP connection: reads one request (header line by line, then the body, if
// any), asks the connection class for the answer, writes it and closes. It never reads a
// second request. All of its work runs on its own serial queue.
//
// Subclasses override responseForMethod() (and may read incomingBody(), pathComponents() and
// request(), and set the content type) to decide what a request returns.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/SerialQueue.hpp"
#include "app/server/AsyncSocket.hpp"
#include "app/server/BodyBudget.hpp"
#include "app/server/EventStreamLimits.hpp"
#include "app/server/HandlerQueue.hpp"
#include "app/server/HttpRequest.hpp"
#include "app/server/HttpResponse.hpp"

namespace zirido {

class KDXWebConnection;

// The server, as its connections see it. Every method but connectionDidFinish() has a default
// that serves without limits, for a connection that runs without a server.
class KDXWebConnectionDelegate {
 public:
  virtual ~KDXWebConnectionDelegate() = default;
  // Told when a connection has closed, whatever the reason.
  virtual void connectionDidFinish(const std::shared_ptr<KDXWebConnection>& connection) = 0;
  // Every call out of the server on a connection's queue (the connection class's answer, the
  // access policy) runs between these two, so that the server can wait for them before what
  // they use goes away. False: the server is going away; nothing is called.
  virtual bool connectionWillCallOut() { return true; }
  virtual void connectionDidCallOut() {}
  // Where answers that may block are made; none: on the connection's own queue.
  virtual std::shared_ptr<HandlerQueue> handlerQueue() { return nullptr; }
  // What request bodies may hold together; none: no limit beyond each request's own.
  virtual std::shared_ptr<BodyBudget> bodyBudget() { return nullptr; }
  virtual HttpAccessPolicy accessPolicy() { return {}; }
  // A connection turns into a stream that stays open (GET /events): false when the server
  // already has as many as it allows (the client is answered 503). From then on it no longer
  // counts towards the cap on connections and is never the idlest one closed to make room.
  virtual bool connectionWillStream(const std::shared_ptr<KDXWebConnection>&) { return true; }
  virtual EventStreamLimits eventStreamLimits() { return EventStreamLimits::standard(); }
};

struct HttpTimeouts {
  // For each header line and each body chunk. Not between the commands of a line-protocol
  // client: a client that shares the router may stay quiet for as long as nothing changes
  // (TCP keepalive finds a peer that has gone, and the cap on connections still counts it).
  std::chrono::steady_clock::duration read = std::chrono::seconds(30);
  // For an answer; a 200 answer gets one more second for each full 55 KiB.
  std::chrono::seconds write = std::chrono::seconds(30);
  // For the whole request header, however steadily its lines trickle in: no longer than a
  // single line may take, so that one number bounds every head.
  std::chrono::steady_clock::duration head = std::chrono::seconds(30);
};

class KDXWebConnection : public AsyncSocketDelegate, public std::enable_shared_from_this<KDXWebConnection> {
 public:
  // Tags of the socket operations.
  static constexpr long kTagHeaderLine = 1;
  static constexpr long kTagBody = 2;
  static constexpr long kTagResponse = 3;
  static constexpr long kTagLine = 4;
  static constexpr long kTagLineReply = 5;
  static constexpr long kTagContinue = 6;
  static constexpr long kTagStream = 7;
  static constexpr long kTagStreamRead = 8;
  // The keepalive of a line-protocol connection: a peer that has gone without a word is found
  // out after about a minute of silence (idle, then `count` unanswered probes).
  static constexpr std::chrono::seconds kLineKeepAliveIdle{30};
  static constexpr std::chrono::seconds kLineKeepAliveInterval{10};
  static constexpr int kLineKeepAliveCount = 3;

  KDXWebConnection(std::shared_ptr<AsyncSocket> socket, std::weak_ptr<KDXWebConnectionDelegate> delegate);
  ~KDXWebConnection() override;
  KDXWebConnection(const KDXWebConnection&) = delete;
  KDXWebConnection& operator=(const KDXWebConnection&) = delete;

  // Before start().
  void setTimeouts(const HttpTimeouts& timeouts) { timeouts_ = timeouts; }
  // Takes the socket's events onto this connection's queue and reads the request header.
  void start();

  // The method decides whether a body follows: "POST" and "PUT".
  virtual bool expectsBodyForMethod(const std::string& method) const;
  // The body of a 200 answer to `method` on `path` (the request path without its leading
  // "/"), or nothing. The base answers nothing.
  virtual std::optional<std::string> responseForMethod(const std::string& method, const std::string& path);
  // Whether a client whose first line is a line-protocol command is served in that protocol
  // (see LineProtocolServer.hpp); the base serves only HTTP.
  virtual bool servesLineProtocol() const { return false; }
  // The reply to one line-protocol command; `mayChange` false when switching needs a token
  // that the line protocol cannot carry. A switch ("SET") is answered where answers that may
  // block are made; any other command on the connection's own queue, from known state.
  virtual std::string lineProtocolAnswer(std::string_view command, bool mayChange);
  // Whether making the answer may block for long (a call to a router): such answers are made
  // on the server's handler queue, away from the threads that serve sockets. The base: never.
  virtual bool responseMayBlock(const std::string& method, const std::string& path) const;
  // Whether a request needs the API token (and an allowed origin) although it is neither a
  // DELETE nor carries a body: those always do. The base: none does.
  virtual bool requestNeedsToken(const std::string& method, const std::string& path) const;
  // A body that the connection class keeps ready for many answers (a rendering of its state),
  // asked before responseForMethod() for requests without a body: written without a copy.
  // None: ask responseForMethod(). The base keeps none.
  virtual std::shared_ptr<const std::string> sharedResponseForMethod(const std::string& method, const std::string& path);

  // Whether the answer to `method` on `path` is a stream that stays open and is written piece
  // by piece (see streamDidStart()). The base: none is.
  virtual bool streamsResponse(const std::string& method, const std::string& path) const;

  const std::string& incomingBody() const { return incomingBody_; }
  const HttpRequest& request() const { return incomingMessage_.request(); }
  // The request path split at "/", without the root; empty for "/".
  std::vector<std::string> pathComponents() const;

  void setOutgoingContentType(std::optional<std::string> contentType) { outgoingContentType_ = std::move(contentType); }
  void setOutgoingContentTypeStringForType(unsigned kind) { outgoingContentType_ = contentTypeForKind(kind); }
  void setOutgoingContentTypeStringForType(ContentKind kind) { outgoingContentType_ = contentTypeForKind(kind); }
  // The status of the answer that carries responseForMethod()'s body (200 unless set): a
  // refusal with a text that says why.
  void setOutgoingStatus(int status) { outgoingStatus_ = status; }

  // Each writes the one answer of this connection; later calls are ignored.
  void respondWithData(const std::optional<std::string>& data);
  void respondWithData(std::optional<std::string>&& data);
  void respondWithData(std::shared_ptr<const std::string> data);
  void respondWithNotFound();
  void respondWithInvalidRequest();
  void respondWithInvalidRequestWithErrorCode(int status, const std::optional<std::string>& body);

  SerialQueue socketQueue() const { return socketQueue_; }

  // When a byte last arrived (or the connection was accepted); the server closes the idlest
  // connection when it has too many.
  std::chrono::steady_clock::time_point lastActivity() const;
  // Closes at once, without an answer.
  void shed();

 protected:
  // A stream's head is on its way when this is called (within the server's say, like an
  // answer); its write's completion, and each one after, is told by streamDidDrain(). Each
  // call of writeStream() waits for the one before to drain.
  virtual void streamDidStart() {}
  virtual void streamDidDrain() {}
  // The connection has closed, whatever the reason; on its queue.
  virtual void connectionDidClose() {}
  void writeStream(std::shared_ptr<const std::string> data);
  const EventStreamLimits& streamLimits() const { return streamLimits_; }

 private:
  // What the connection class made of a request.
  struct Outcome {
    enum class Kind { found, notFound, failed, unavailable } kind = Kind::notFound;
    std::optional<std::string> body;
    std::shared_ptr<const std::string> sharedBody;  // instead of `body`, when set
  };

  void socketDidReadData(AsyncSocket& socket, std::string data, long tag) override;
  void socketDidWriteData(AsyncSocket& socket, long tag) override;
  void socketDidDisconnect(AsyncSocket& socket, std::error_code error) override;

  void readHeader();
  // Line-protocol mode: one command line at a time, each answered before the next is read,
  // waited for without a time-out.
  void readCommandLine();
  void answerCommandLine(std::string_view line);
  void writeCommandReply(const std::string& reply);
  void readBody();
  void headerDidComplete();
  void requestDidComplete();
  void startStream();
  Outcome makeOutcome(bool gated);
  void answer(Outcome outcome);
  void releaseBody();
  void touch();
  // Writes the status line and header fields and then the body in one gathered write.
  void writeResponse(HttpResponse response, std::chrono::steady_clock::duration timeout);
  // Takes `response` as this connection's one answer; false when there is one already.
  bool startResponse(HttpResponse response);
  // The status line and header fields of a 200 answer with a body of `bodyLength` bytes, and
  // how long it may take to write; none when the connection has answered already.
  struct ResponseHead {
    std::string text;
    std::chrono::steady_clock::duration timeout;
  };
  std::optional<ResponseHead> beginDataResponse(std::size_t bodyLength);
  // The read time-out of the next header line: the whole head has a deadline as well.
  std::chrono::steady_clock::duration headerLineTimeout() const;

  std::shared_ptr<AsyncSocket> socket_;
  SerialQueue socketQueue_;
  HttpRequestParser incomingMessage_;
  std::optional<HttpResponse> outgoingMessage_;
  std::int64_t receivedContentLength_ = 0;
  std::uint64_t alreadyReceivedContentLength_ = 0;
  // Allocated at the announced length, filled as the body arrives.
  std::string incomingBody_;
  std::optional<std::string> outgoingContentType_;
  int outgoingStatus_ = 200;
  std::weak_ptr<KDXWebConnectionDelegate> delegate_;
  HttpTimeouts timeouts_;
  std::string handedPath_;
  bool firstLineSeen_ = false;
  HttpAccessPolicy policy_;
  // When the whole request header must be in; a line that would come later is not waited for.
  std::chrono::steady_clock::time_point headDeadline_;
  bool headerComplete_ = false;
  std::atomic<std::chrono::steady_clock::rep> lastActivity_;
  // The budget that this connection's body bytes are taken from, and how many it took.
  std::shared_ptr<BodyBudget> budget_;
  std::size_t budgetTaken_ = 0;
  EventStreamLimits streamLimits_;
};

}  // namespace zirido
