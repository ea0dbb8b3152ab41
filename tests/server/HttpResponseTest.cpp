// The server's decisions and answers as plain functions, without sockets.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/platform/Utf8.hpp"
#include "app/server/HttpRequest.hpp"
#include "app/server/HttpResponse.hpp"

namespace zirido {
namespace {

using namespace std::chrono;

HttpRequest parse(const std::string& bytes) {
  HttpRequestParser parser;
  EXPECT_EQ(parser.feed(bytes), HttpRequestParser::Result::complete) << bytes;
  return parser.request();
}

sys_seconds at(int y, unsigned m, unsigned d, int h, int min, int s) {
  return sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(min) + seconds(s);
}

TEST(HttpDate, EnglishNamesInGmt) {
  struct Case {
    sys_seconds time;
    const char* text;
  };
  const Case cases[] = {
      {at(2026, 12, 6, 17, 5, 9), "Sun, 06 Dec 2026 17:05:09 GMT"},
      {at(2024, 2, 29, 0, 0, 0), "Thu, 29 Feb 2024 00:00:00 GMT"},
      {at(1999, 7, 1, 23, 59, 59), "Thu, 01 Jul 1999 23:59:59 GMT"},
      {at(2030, 1, 14, 9, 8, 7), "Mon, 14 Jan 2030 09:08:07 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(httpDate(c.time), c.text);
}

TEST(HttpResponse, ContentTypeKinds) {
  const std::vector<std::pair<unsigned, const char*>> kinds = {
      {0, "text/html"},        {1, "text/css"},   {2, "application/javascript"},
      {3, "application/json; charset=UTF-8"}, {4, "image/png"}, {5, "image/jpeg"},
      {6, "image/tiff"},       {7, "text/xml; charset=UTF-8"}, {8, "application/octet-stream"}};
  for (const auto& [kind, type] : kinds) EXPECT_EQ(contentTypeForKind(kind), type) << kind;
  EXPECT_FALSE(contentTypeForKind(9).has_value());
  EXPECT_FALSE(contentTypeForKind(1000).has_value());
}

TEST(HttpResponse, PreflightAnswerCarriesTheAccessControlFieldsAndNoBody) {
  const auto request = parse(
      "OPTIONS /outputs/2 HTTP/1.1\r\nOrigin: http://elsewhere\r\nAccess-Control-Request-Method: PUT\r\n"
      "Access-Control-Request-Headers: content-type\r\n\r\n");
  const auto response = makeDataResponse(request, std::nullopt, std::nullopt, at(2026, 12, 6, 17, 5, 9));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("Content-Length"), "0");
  EXPECT_EQ(response.header("Connection"), "close");
  EXPECT_EQ(response.header("Date"), "Sun, 06 Dec 2026 17:05:09 GMT");
  EXPECT_EQ(response.header("Cache-Control"), "no-cache, must-revalidate");
  EXPECT_EQ(response.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(response.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(response.header("Access-Control-Allow-Headers"), "content-type");
  EXPECT_FALSE(response.header("Content-Type").has_value());
  EXPECT_EQ(response.serialize().substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_TRUE(response.serialize().ends_with("\r\n\r\n"));
}

TEST(HttpResponse, AccessControlFieldsOnlyForRequestsWithOrigin) {
  const auto plain = makeDataResponse(parse("GET /info HTTP/1.1\r\n\r\n"), std::string("{}"),
                                      contentTypeForKind(3), system_clock::now());
  EXPECT_EQ(plain.header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(plain.header("Content-Length"), "2");
  EXPECT_EQ(plain.body, "{}");
  for (const char* name : {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods", "Access-Control-Allow-Headers"})
    EXPECT_FALSE(plain.header(name).has_value()) << name;

  // With Origin but without a list of request headers: two of the three.
  const auto cors = makeDataResponse(parse("GET /info HTTP/1.1\r\norigin: x\r\n\r\n"), std::string("{}"),
                                     std::nullopt, system_clock::now());
  EXPECT_EQ(cors.header("Access-Control-Allow-Origin"), "*");
  EXPECT_TRUE(cors.header("Access-Control-Allow-Methods").has_value());
  EXPECT_FALSE(cors.header("Access-Control-Allow-Headers").has_value());
}

TEST(HttpResponse, ErrorAnswers) {
  const auto notFound = makeNotFoundResponse(system_clock::now());
  EXPECT_EQ(notFound.status, 404);
  EXPECT_EQ(notFound.body,
            "<!doctype html><html><head><title>Page Not Found</title><meta charset=\"utf-8\" /></head>"
            "<body><h1>Page Not Found</h1></body></html>");
  EXPECT_EQ(notFound.header("Content-Type"), "text/html");
  EXPECT_EQ(notFound.header("Content-Length"), std::to_string(notFound.body.size()));
  EXPECT_FALSE(notFound.header("Cache-Control").has_value());
  EXPECT_EQ(notFound.serialize().substr(0, 24), "HTTP/1.1 404 Not Found\r\n");

  const std::vector<std::pair<int, const char*>> bare = {
      {400, "HTTP/1.1 400 Bad Request\r\n"}, {411, "HTTP/1.1 411 Length Required\r\n"},
      {413, "HTTP/1.1 413 Payload Too Large\r\n"}};
  for (const auto& [status, line] : bare) {
    const auto response = makeErrorResponse(status, std::nullopt, system_clock::now());
    EXPECT_TRUE(response.serialize().starts_with(line)) << status;
    EXPECT_EQ(response.header("Content-Length"), "0");
    EXPECT_EQ(response.header("Connection"), "close");
    EXPECT_TRUE(response.header("Date").has_value());
    EXPECT_FALSE(response.header("Content-Type").has_value());
    EXPECT_TRUE(response.body.empty());
  }
}

TEST(HttpResponse, WriteTimeOutGrowsWithTheAnswer) {
  EXPECT_EQ(dataWriteTimeout(0), seconds(30));
  EXPECT_EQ(dataWriteTimeout(56319), seconds(30));
  EXPECT_EQ(dataWriteTimeout(56320), seconds(31));
  // An answer with a body of 1,000,000 bytes: its header adds far less than one step.
  const auto response =
      makeDataResponse(parse("GET / HTTP/1.1\r\n\r\n"), std::string(1000000, 'x'), contentTypeForKind(0), system_clock::now());
  EXPECT_EQ(dataWriteTimeout(response.serialize().size()), seconds(47));
  EXPECT_EQ(dataWriteTimeout(1000000, seconds(1)), seconds(18));
}

TEST(HttpDecisions, AfterTheHeader) {
  using Kind = HeaderDecision::Kind;
  struct Case {
    const char* request;
    bool expectsBody;
    Kind kind;
    int status;
    std::int64_t length;
    bool sendContinue = false;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", false, Kind::dispatch, 0, 0},
      {"GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", false, Kind::dispatch, 0, 0},
      {"PUT /x HTTP/1.1\r\n\r\n", true, Kind::reject, 411, 0},
      {"PUT /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true, Kind::reject, 411, 0},
      {"PUT /x HTTP/1.1\r\nContent-Length: -5\r\n\r\n", true, Kind::reject, 411, 0},
      {"PUT /x HTTP/1.1\r\nContent-Length: abc\r\n\r\n", true, Kind::reject, 411, 0},
      {"PUT /x HTTP/1.1\r\nContent-Length: -99999999999999999999999\r\n\r\n", true, Kind::reject, 411, 0},
      {"PUT /x HTTP/1.1\r\nContent-Length: 100663297\r\n\r\n", true, Kind::reject, 413, 0},
      {"PUT /x HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", true, Kind::reject, 413, 0},
      {"PUT /x HTTP/1.1\r\nContent-Length: 100663296\r\n\r\n", true, Kind::readBody, 0, 100663296},
      {"PUT /x HTTP/1.1\r\ncontent-length: 12\r\n\r\n", true, Kind::readBody, 0, 12},
      {"PUT /x HTTP/1.1\r\nContent-Length:  12 \r\n\r\n", true, Kind::readBody, 0, 12},
      {"PUT /x HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n", true, Kind::readBody, 0, 3},
      // Lengths that a lenient reader takes as 12 and a proxy may not: refused.
      {"POST /x HTTP/1.1\r\nContent-Length: 7abc\r\n\r\n", true, Kind::reject, 400, 0},
      {"PUT /x HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", true, Kind::reject, 400, 0},
      {"PUT /x HTTP/1.1\r\nContent-Length: +12\r\n\r\n", true, Kind::reject, 400, 0},
      {"PUT /x HTTP/1.1\r\nContent-Length: 12, 12\r\n\r\n", true, Kind::reject, 400, 0},
      {"PUT /x HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n", true, Kind::reject, 400, 0},
      {"PUT /x HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n", true, Kind::reject, 400, 0},
      {"PUT /x HTTP/1.1\r\nContent-Length: 12.0\r\n\r\n", true, Kind::reject, 400, 0},
      {"PUT /x HTTP/1.1\r\nContent-Length: -12abc\r\n\r\n", true, Kind::reject, 400, 0},
      // No chunked body is ever read: any Transfer-Encoding, with a length or without, any method.
      {"PUT /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 12\r\n\r\n", true, Kind::reject, 400, 0},
      {"PUT /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", true, Kind::reject, 400, 0},
      {"PUT /x HTTP/1.1\r\nTransfer-Encoding: identity\r\nContent-Length: 3\r\n\r\n", true, Kind::reject, 400, 0},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false, Kind::reject, 400, 0},
      {"GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n\r\n", false, Kind::reject, 400, 0},
      {"PUT /x HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nContent-Length: 3\r\n\r\n", true, Kind::reject,
       400, 0},
      // A client that waits for "100 Continue" before its body gets it; other expectations are
      // refused, and neither matters when no body is read.
      {"PUT /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 12\r\n\r\n", true, Kind::readBody, 0, 12, true},
      {"PUT /x HTTP/1.1\r\nexpect: 100-Continue\r\nContent-Length: 12\r\n\r\n", true, Kind::readBody, 0, 12, true},
      {"PUT /x HTTP/1.1\r\nExpect: 200-ok\r\nContent-Length: 12\r\n\r\n", true, Kind::reject, 417, 0},
      {"PUT /x HTTP/1.1\r\nExpect: 100-continue, x\r\nContent-Length: 12\r\n\r\n", true, Kind::reject, 417, 0},
      {"PUT /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 100663297\r\n\r\n", true, Kind::reject, 413, 0},
      {"PUT /x HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", true, Kind::reject, 411, 0},
      {"GET / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", false, Kind::dispatch, 0, 0},
      {"PUT /x HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 12\r\n\r\n", true, Kind::readBody, 0, 12},
      {"PUT /x HTTP/1.0\r\nExpect: 200-ok\r\nContent-Length: 12\r\n\r\n", true, Kind::readBody, 0, 12},
      // Compared case-sensitively, as documented: these are not upgrade requests.
      {"GET / HTTP/1.1\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n\r\n", false, Kind::dispatch, 0, 0},
      {"GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n", false, Kind::dispatch, 0, 0},
  };
  for (const auto& c : cases) {
    const auto decision = decideAfterHeader(parse(c.request), c.expectsBody);
    EXPECT_EQ(decision.kind, c.kind) << c.request;
    EXPECT_EQ(decision.status, c.status) << c.request;
    EXPECT_EQ(decision.bodyLength, c.length) << c.request;
    EXPECT_EQ(decision.sendContinue, c.sendContinue) << c.request;
  }
}

TEST(HttpDecisions, Routing) {
  std::vector<std::pair<std::string, std::string>> asked;
  auto responder = [&](const std::string& method, const std::string& path) -> std::optional<std::string> {
    asked.emplace_back(method, path);
    if (path == "known") return std::string("body");
    if (path == "empty") return std::string();
    return std::nullopt;
  };
  struct Case {
    const char* method;
    const char* path;
    bool hadBody;
    bool found;
    std::optional<std::string> body;
    bool asks;
  };
  const Case cases[] = {
      {"GET", "known", false, true, "body", true},
      {"GET", "empty", false, true, "", true},
      {"GET", "missing", false, false, std::nullopt, true},
      {"GET", "", false, false, std::nullopt, true},
      {"OPTIONS", "missing", false, true, std::nullopt, true},
      {"options", "missing", false, false, std::nullopt, true},
      {"DELETE", "missing", false, false, std::nullopt, true},
      {"PUT", "known", true, true, "body", true},
      {"PUT", "missing", true, false, std::nullopt, true},
      {"PUT", "", true, false, std::nullopt, false},
      {"POST", "", true, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    asked.clear();
    const auto outcome = routeRequest(c.method, c.path, c.hadBody, responder);
    EXPECT_EQ(outcome.found, c.found) << c.method << " " << c.path;
    EXPECT_EQ(outcome.body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(!asked.empty(), c.asks) << c.method << " " << c.path;
  }
}

TEST(HttpPaths, HandedOnPath) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"/", ""}, {"/info", "info"}, {"/info/", "info"}, {"/outputs/2", "outputs/2"},
      {"/outputs/2/", "outputs/2"}, {"/a b", "a b"}, {"*", ""}, {"//", ""}};
  for (const auto& [decoded, handed] : cases) EXPECT_EQ(handedOnPath(decoded), handed) << decoded;
}

TEST(HttpPaths, Components) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitPathComponents("/"), V{});
  EXPECT_EQ(splitPathComponents("/info"), V{"info"});
  EXPECT_EQ(splitPathComponents("/outputs/2/"), (V{"outputs", "2"}));
  EXPECT_EQ(splitPathComponents("outputs/2/x"), (V{"outputs", "2", "x"}));
}

TEST(HttpText, LeadingInteger) {
  const std::vector<std::pair<const char*, std::int64_t>> cases = {
      {"12", 12},        {"  12", 12},     {"+7", 7},  {"-5", -5},   {"7abc", 7}, {"abc", 0}, {"", 0},
      {"3.9", 3},        {"0x10", 0},      {"- 1", 0}, {"00012", 12},
      {"9223372036854775807", INT64_MAX}, {"9223372036854775808", INT64_MAX}, {"99999999999999999999999", INT64_MAX},
      {"-9223372036854775808", INT64_MIN}, {"-99999999999999999999999", INT64_MIN}};
  for (const auto& [text, value] : cases) EXPECT_EQ(leadingInteger(text), value) << text;
}

TEST(HttpText, PercentDecodingAndUtf8) {
  EXPECT_EQ(percentDecode("a%20b%2f%2F"), "a b//");
  EXPECT_FALSE(percentDecode("%").has_value());
  EXPECT_FALSE(percentDecode("%4").has_value());
  EXPECT_FALSE(percentDecode("%g0").has_value());
  EXPECT_TRUE(isValidUtf8("plain"));
  EXPECT_TRUE(isValidUtf8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAC"));
  EXPECT_FALSE(isValidUtf8("\xC3"));
  EXPECT_FALSE(isValidUtf8("\xFF"));
  EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));      // a surrogate
  EXPECT_FALSE(isValidUtf8("\xE0\x80\xAF"));      // overlong
  EXPECT_FALSE(isValidUtf8("\xF4\x90\x80\x80"));  // past U+10FFFF
}

}  // namespace
}  // namespace zirido
