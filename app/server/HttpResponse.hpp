#pragma once
// HTTP responses and the decisions that the server takes about a request, as plain functions:
// what to do once the header is in (read a body, refuse it), what to answer once the
// connection class has spoken, and how the answer looks on the wire.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/server/HttpRequest.hpp"

namespace zirido {

// The largest request body that the server accepts (96 MiB).
inline constexpr std::int64_t kHttpMaxBodyLength = 100663296;
// The most request-body bytes that all connections together hold at once: a request whose
// body would pass it is answered 503, so that a few clients uploading large bodies cannot take
// the memory. A body larger than this is therefore always refused.
inline constexpr std::size_t kHttpBodyBudget = 64 * 1024 * 1024;
// Bodies are read in pieces of at most this size.
inline constexpr std::size_t kHttpBodyChunk = 8192;

inline constexpr const char* kNotFoundBody =
    "<!doctype html><html><head><title>Page Not Found</title><meta charset=\"utf-8\" /></head>"
    "<body><h1>Page Not Found</h1></body></html>";

// Who may use the server from a browser, and who may change things. Open by default: any
// origin, no token.
struct HttpAccessPolicy {
  std::vector<std::string> allowedOrigins;  // "http://host:port" as browsers send it; empty: any
  std::string apiToken;                     // empty: requests that change things need none

  bool allowsOrigin(std::string_view origin) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  // Status line, header fields and body, ready for the socket.
  std::string serialize() const;
  // Status line and header fields alone, for a body that is written after them.
  std::string serializeHead() const;
};

std::string_view reasonPhrase(int status);
// "Sun, 06 Dec 2026 17:05:09 GMT": English names, GMT, whatever the process's locale.
std::string httpDate(std::chrono::system_clock::time_point time);
// The numbered content kinds of the server's interface, by name.
enum class ContentKind : unsigned { html = 0, css, javascript, json, png, jpeg, tiff, xml, binary };

// The "Content-Type" of the numbered kinds (0 "text/html" ... 8 "application/octet-stream").
std::optional<std::string> contentTypeForKind(unsigned kind);
inline std::optional<std::string> contentTypeForKind(ContentKind kind) {
  return contentTypeForKind(static_cast<unsigned>(kind));
}

// The 200 answer: the body if not empty, the content type if set, no caching, and the
// access-control fields when the request came from an origin that the policy allows (any
// origin by default, answered with "*").
HttpResponse makeDataResponse(const HttpRequest& request, const std::optional<std::string>& body,
                              const std::optional<std::string>& contentType, std::chrono::system_clock::time_point now,
                              const HttpAccessPolicy& policy = {});
// The same 200 answer for a body of `bodyLength` bytes that is written after it: the response
// holds no body, so the body need not be copied into it.
HttpResponse makeDataResponseHead(const HttpRequest& request, std::size_t bodyLength,
                                  const std::optional<std::string>& contentType,
                                  std::chrono::system_clock::time_point now, const HttpAccessPolicy& policy = {});
// An error answer with an optional HTML body.
HttpResponse makeErrorResponse(int status, const std::optional<std::string>& htmlBody,
                               std::chrono::system_clock::time_point now);
HttpResponse makeNotFoundResponse(std::chrono::system_clock::time_point now);

// How long a 200 answer may take to write: `base` plus one second for each full 55 KiB of
// the serialized answer, so that large files are not cut off on slow links.
std::chrono::seconds dataWriteTimeout(std::size_t serializedLength,
                                      std::chrono::seconds base = std::chrono::seconds(30));

// What follows a complete header.
struct HeaderDecision {
  enum class Kind { dispatch, readBody, reject } kind = Kind::dispatch;
  std::int64_t bodyLength = 0;  // readBody: the announced length (1 .. kHttpMaxBodyLength)
  int status = 0;               // reject: 400, 411, 413 or 417, no body
  bool sendContinue = false;    // readBody: "Expect: 100-continue", answered "100 Continue" first
};
// Refuses any "Transfer-Encoding" (no chunked body is ever read, so a proxy that honours it
// would see another request than this server) and a body length that is not plain digits.
// For a body to be read, "Expect: 100-continue" is met and any other expectation is 417.
HeaderDecision decideAfterHeader(const HttpRequest& request, bool expectsBody);
// Whether a request that changes things may: 0 when it may, 403 for an origin outside the
// allowed ones, 401 without the API token ("Authorization: Bearer <token>") when one is set.
int refusalForChange(const HttpRequest& request, const HttpAccessPolicy& policy);
// "Upgrade: websocket" together with a "Connection" that names "Upgrade" (exact case).
bool isWebSocketUpgrade(const HttpRequest& request);

// The connection class's answer to a method and path: the body of a 200 answer, or none.
using HttpResponder = std::function<std::optional<std::string>(const std::string& method, const std::string& path)>;
// What the server answers once the request (and its body, if any) is in: a 200 with the
// returned body (nothing for a bodiless OPTIONS preflight), else 404. A body-carrying request
// to the root is 404 without asking the connection class.
struct RouteOutcome {
  bool found = false;
  std::optional<std::string> body;
};
RouteOutcome routeRequest(const std::string& method, const std::string& path, bool hadBody,
                          const HttpResponder& responder);

}  // namespace zirido
