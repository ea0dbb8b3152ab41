#include "app/server/HttpResponse.hpp"

#include <algorithm>
#include <ctime>

#include "app/platform/Format.hpp"

namespace zirido {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (equalsIgnoringCase(key, name)) return value;
  return std::nullopt;
}

std::string HttpResponse::serializeHead() const {
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reasonPhrase(status);
  out += "\r\n";
  for (const auto& [key, value] : headers) {
    out += key;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

std::string HttpResponse::serialize() const { return serializeHead() + body; }

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return status >= 200 && status < 300 ? "OK" : "Error";
  }
}

std::string httpDate(std::chrono::system_clock::time_point time) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  // Every answer carries one: written once a second on each thread, not for every answer.
  thread_local std::time_t lastSecond = -1;
  thread_local std::string lastText;
  if (t == lastSecond) return lastText;
  std::tm tm{};
  gmtime_r(&t, &tm);
  lastSecond = t;
  return lastText = format("%s, %02li %s %li %02li:%02li:%02li GMT", kDays[tm.tm_wday % 7], static_cast<long>(tm.tm_mday),
                kMonths[tm.tm_mon % 12], static_cast<long>(tm.tm_year) + 1900, static_cast<long>(tm.tm_hour),
                static_cast<long>(tm.tm_min), static_cast<long>(tm.tm_sec));
}

std::optional<std::string> contentTypeForKind(unsigned kind) {
  switch (static_cast<ContentKind>(kind)) {
    case ContentKind::html: return "text/html";
    case ContentKind::css: return "text/css";
    case ContentKind::javascript: return "application/javascript";
    case ContentKind::json: return "application/json; charset=UTF-8";
    case ContentKind::png: return "image/png";
    case ContentKind::jpeg: return "image/jpeg";
    case ContentKind::tiff: return "image/tiff";
    case ContentKind::xml: return "text/xml; charset=UTF-8";
    case ContentKind::binary: return "application/octet-stream";
  }
  return std::nullopt;
}

namespace {

HttpResponse baseHead(int status, std::size_t bodyLength, std::chrono::system_clock::time_point now) {
  HttpResponse response;
  response.status = status;
  response.headers.reserve(8);
  response.headers.emplace_back("Content-Length", std::to_string(bodyLength));
  response.headers.emplace_back("Connection", "close");
  response.headers.emplace_back("Date", httpDate(now));
  return response;
}

HttpResponse baseResponse(int status, const std::string& body, std::chrono::system_clock::time_point now) {
  HttpResponse response = baseHead(status, body.size(), now);
  response.body = body;
  return response;
}

}  // namespace

HttpResponse makeDataResponse(const HttpRequest& request, const std::optional<std::string>& body,
                              const std::optional<std::string>& contentType, std::chrono::system_clock::time_point now,
                              const HttpAccessPolicy& policy) {
  HttpResponse response = makeDataResponseHead(request, body ? body->size() : 0, contentType, now, policy);
  if (body) response.body = *body;
  return response;
}

HttpResponse makeDataResponseHead(const HttpRequest& request, std::size_t bodyLength,
                                  const std::optional<std::string>& contentType,
                                  std::chrono::system_clock::time_point now, const HttpAccessPolicy& policy) {
  HttpResponse response = baseHead(200, bodyLength, now);
  if (contentType) response.headers.emplace_back("Content-Type", *contentType);
  response.headers.emplace_back("Cache-Control", "no-cache, must-revalidate");
  const auto origin = request.header("Origin");
  if (origin && policy.allowsOrigin(*origin)) {
    if (policy.allowedOrigins.empty()) {
      response.headers.emplace_back("Access-Control-Allow-Origin", "*");
    } else {
      response.headers.emplace_back("Access-Control-Allow-Origin", *origin);
      response.headers.emplace_back("Vary", "Origin");
    }
    response.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    if (auto requested = request.header("Access-Control-Request-Headers"))
      response.headers.emplace_back("Access-Control-Allow-Headers", *requested);
  }
  return response;
}

HttpResponse makeErrorResponse(int status, const std::optional<std::string>& htmlBody,
                               std::chrono::system_clock::time_point now) {
  HttpResponse response = baseResponse(status, htmlBody.value_or(std::string()), now);
  if (htmlBody && !htmlBody->empty()) response.headers.emplace_back("Content-Type", "text/html");
  return response;
}

HttpResponse makeNotFoundResponse(std::chrono::system_clock::time_point now) {
  return makeErrorResponse(404, std::string(kNotFoundBody), now);
}

std::chrono::seconds dataWriteTimeout(std::size_t serializedLength, std::chrono::seconds base) {
  return base + std::chrono::seconds(serializedLength / 56320);
}

bool isWebSocketUpgrade(const HttpRequest& request) {
  const auto upgrade = request.header("Upgrade");
  const auto connection = request.header("Connection");
  return upgrade && *upgrade == "websocket" && connection && connection->find("Upgrade") != std::string::npos;
}

HeaderDecision decideAfterHeader(const HttpRequest& request, bool expectsBody) {
  HeaderDecision decision;
  if (isWebSocketUpgrade(request)) {
    decision.kind = HeaderDecision::Kind::reject;
    decision.status = 400;
    return decision;
  }
  if (request.hasHeader("Transfer-Encoding")) {
    decision.kind = HeaderDecision::Kind::reject;
    decision.status = 400;
    return decision;
  }
  if (!expectsBody) return decision;
  const ContentLength announced = parseContentLength(request.header("Content-Length"));
  const std::int64_t length = announced.kind == ContentLength::Kind::length ? announced.value : 0;
  if (announced.kind == ContentLength::Kind::malformed) {
    decision.kind = HeaderDecision::Kind::reject;
    decision.status = 400;
  } else if (length < 1) {
    decision.kind = HeaderDecision::Kind::reject;
    decision.status = 411;
  } else if (length > kHttpMaxBodyLength) {
    decision.kind = HeaderDecision::Kind::reject;
    decision.status = 413;
  } else {
    decision.kind = HeaderDecision::Kind::readBody;
    decision.bodyLength = length;
    // A client that waits before sending its body is told to go on; one that expects anything
    // else is told that it will not be met. HTTP/1.0 has no expectations: ignored there.
    if (const auto expect = request.version == "HTTP/1.0" ? std::nullopt : request.header("Expect")) {
      if (equalsIgnoringCase(*expect, "100-continue")) {
        decision.sendContinue = true;
      } else {
        decision = {HeaderDecision::Kind::reject, 0, 417};
      }
    }
  }
  return decision;
}

bool HttpAccessPolicy::allowsOrigin(std::string_view origin) const {
  if (allowedOrigins.empty()) return true;
  return std::any_of(allowedOrigins.begin(), allowedOrigins.end(),
                     [&](const std::string& allowed) { return equalsIgnoringCase(allowed, origin); });
}

namespace {

// Compares the whole of both, whatever the first difference, so that the time taken does
// not tell how much of a guessed token was right.
bool sameSecret(std::string_view a, std::string_view b) {
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i)
    difference |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return difference == 0;
}

}  // namespace

int refusalForChange(const HttpRequest& request, const HttpAccessPolicy& policy) {
  if (auto origin = request.header("Origin"); origin && !policy.allowsOrigin(*origin)) return 403;
  if (policy.apiToken.empty()) return 0;
  const auto authorization = request.header("Authorization").value_or(std::string());
  constexpr std::string_view kScheme = "Bearer ";
  if (authorization.size() <= kScheme.size() || !equalsIgnoringCase(authorization.substr(0, kScheme.size()), kScheme))
    return 401;
  std::string_view token(authorization);
  token.remove_prefix(kScheme.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  return sameSecret(token, policy.apiToken) ? 0 : 401;
}

RouteOutcome routeRequest(const std::string& method, const std::string& path, bool hadBody,
                          const HttpResponder& responder) {
  if (hadBody && path.empty()) return {};
  if (auto body = responder(method, path)) return {true, std::move(body)};
  if (!hadBody && method == "OPTIONS") return {true, std::nullopt};
  return {};
}

}  // namespace zirido
