#pragma once
// One accepted HTTP connection: reads one request (header line by line, then the body, if
// any), asks the connection class for the answer, writes it and closes. It never reads a
// second request. All of its work runs on its own serial queue.
//
// Subclasses override responseForMethod() (and may read incomingBody(), pathComponents() and
// request(), and set the content type) to decide what a request returns.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/SerialQueue.hpp"
#include "app/server/AsyncSocket.hpp"
#include "app/server/HttpRequest.hpp"
#include "app/server/HttpResponse.hpp"

namespace zirido {

class KDXWebConnection;

// Told when a connection has closed, whatever the reason.
class KDXWebConnectionDelegate {
 public:
  virtual ~KDXWebConnectionDelegate() = default;
  virtual void connectionDidFinish(const std::shared_ptr<KDXWebConnection>& connection) = 0;
};

struct HttpTimeouts {
  // For each header line and each body chunk.
  std::chrono::steady_clock::duration read = std::chrono::seconds(30);
  // For an answer; a 200 answer gets one more second for each full 55 KiB.
  std::chrono::seconds write = std::chrono::seconds(30);
};

class KDXWebConnection : public AsyncSocketDelegate, public std::enable_shared_from_this<KDXWebConnection> {
 public:
  // Tags of the socket operations.
  static constexpr long kTagHeaderLine = 1;
  static constexpr long kTagBody = 2;
  static constexpr long kTagResponse = 3;
  static constexpr long kTagLine = 4;
  static constexpr long kTagLineReply = 5;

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
  // The reply to one line-protocol command, when this connection class serves the line
  // protocol to clients whose first line is such a command; the base serves only HTTP.
  virtual std::optional<std::string> lineProtocolAnswer(std::string_view command);

  const std::string& incomingBody() const { return incomingBody_; }
  const HttpRequest& request() const { return incomingMessage_.request(); }
  // The request path split at "/", without the root; empty for "/".
  std::vector<std::string> pathComponents() const;

  void setOutgoingContentType(std::optional<std::string> contentType) { outgoingContentType_ = std::move(contentType); }
  void setOutgoingContentTypeStringForType(unsigned kind) { outgoingContentType_ = contentTypeForKind(kind); }
  void setOutgoingContentTypeStringForType(ContentKind kind) { outgoingContentType_ = contentTypeForKind(kind); }

  // Each writes the one answer of this connection; later calls are ignored.
  void respondWithData(const std::optional<std::string>& data);
  void respondWithNotFound();
  void respondWithInvalidRequest();
  void respondWithInvalidRequestWithErrorCode(int status, const std::optional<std::string>& body);

  SerialQueue socketQueue() const { return socketQueue_; }

 private:
  void socketDidReadData(AsyncSocket& socket, std::string data, long tag) override;
  void socketDidWriteData(AsyncSocket& socket, long tag) override;
  void socketDidDisconnect(AsyncSocket& socket, std::error_code error) override;

  void readHeader();
  // Line-protocol mode: one command line at a time, each answered before the next is read.
  void readCommandLine();
  void answerCommandLine(std::string_view line);
  void writeCommandReply(const std::string& reply);
  void readBody();
  void headerDidComplete();
  void requestDidComplete();
  void writeResponse(const HttpResponse& response, std::string bytes, std::chrono::steady_clock::duration timeout);

  std::shared_ptr<AsyncSocket> socket_;
  SerialQueue socketQueue_;
  HttpRequestParser incomingMessage_;
  std::optional<HttpResponse> outgoingMessage_;
  std::int64_t receivedContentLength_ = 0;
  std::uint64_t alreadyReceivedContentLength_ = 0;
  // Grows as the body arrives: a client announcing a large body gets memory only for what it
  // actually sends.
  std::string incomingBody_;
  std::optional<std::string> outgoingContentType_;
  std::weak_ptr<KDXWebConnectionDelegate> delegate_;
  HttpTimeouts timeouts_;
  std::string handedPath_;
  bool firstLineSeen_ = false;
};

}  // namespace zirido
