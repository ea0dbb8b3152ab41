// The request parser, fed every sample whole, split at every byte, and one byte at a time.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/server/HttpRequest.hpp"

namespace zirido {
namespace {

using namespace std::string_literals;
using Result = HttpRequestParser::Result;
using Problem = HttpRequestParser::Problem;

struct Sample {
  const char* name;
  std::string bytes;
  Result result;
  Problem problem = Problem::none;
  std::string method = {};
  std::string path = {};
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string query = {};
};

std::vector<Sample> samples() {
  return {
      {"root", "GET / HTTP/1.1\r\nHost: example\r\n\r\n", Result::complete, Problem::none, "GET", "/",
       {{"Host", "example"}}},
      {"trailing slash and query", "GET /info/?a=b HTTP/1.0\r\n\r\n", Result::complete, Problem::none, "GET", "/info/",
       {}, "a=b"},
      {"empty line before request line", "\r\nGET /a%20b HTTP/1.1\r\n\r\n", Result::complete, Problem::none, "GET",
       "/a b"},
      {"header values trimmed", "PUT /outputs/2 HTTP/1.1\r\ncontent-length: 12\r\nX-Empty:\r\nX-Pad: \t v w \t\r\n\r\n",
       Result::complete, Problem::none, "PUT", "/outputs/2",
       {{"content-length", "12"}, {"X-Empty", ""}, {"X-Pad", "v w"}}},
      {"asterisk for OPTIONS", "OPTIONS * HTTP/1.1\r\n\r\n", Result::complete, Problem::none, "OPTIONS", "*"},
      {"absolute form", "GET http://host:2028/Info?x HTTP/1.1\r\n\r\n", Result::complete, Problem::none, "GET",
       "/Info", {}, "x"},
      {"absolute form without path", "GET http://host HTTP/1.1\r\n\r\n", Result::complete, Problem::none, "GET", "/"},
      {"percent-encoded UTF-8", "GET /%C3%A9t%c3%a9 HTTP/1.1\r\n\r\n", Result::complete, Problem::none, "GET",
       "/\xC3\xA9t\xC3\xA9"},
      {"encoded slash", "GET /outputs%2F2 HTTP/1.1\r\n\r\n", Result::complete, Problem::none, "GET", "/outputs/2"},
      {"UTF-8 in a header value", "GET / HTTP/1.1\r\nX-Name: caf\xC3\xA9\r\n\r\n", Result::complete, Problem::none,
       "GET", "/", {{"X-Name", "caf\xC3\xA9"}}},
      {"same length twice", "PUT /x HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n", Result::complete,
       Problem::none, "PUT", "/x", {{"Content-Length", "3"}, {"Content-Length", "3"}}},

      {"header not finished", "GET / HTTP/1.1\r\nHost: x\r\n", Result::needMore},
      {"request line not finished", "GET / HTT", Result::needMore},
      {"nothing", "", Result::needMore},

      {"bare LF", "GET / HTTP/1.1\nHost: x\n\n", Result::invalid, Problem::malformed},
      {"double space", "GET  / HTTP/1.1\r\n\r\n", Result::invalid, Problem::malformed},
      {"no version", "GET /\r\n\r\n", Result::invalid, Problem::malformed},
      {"extra word", "GET / HTTP/1.1 extra\r\n\r\n", Result::invalid, Problem::malformed},
      {"bad method", "G(T / HTTP/1.1\r\n\r\n", Result::invalid, Problem::malformed},
      {"other protocol", "GET / FTP/1.0\r\n\r\n", Result::invalid, Problem::malformed},
      {"relative target", "GET foo HTTP/1.1\r\n\r\n", Result::invalid, Problem::malformed},
      {"bad escape", "GET /%zz HTTP/1.1\r\n\r\n", Result::invalid, Problem::malformed},
      {"cut escape", "GET /a% HTTP/1.1\r\n\r\n", Result::invalid, Problem::malformed},
      {"escape that is not UTF-8", "GET /%ff HTTP/1.1\r\n\r\n", Result::invalid, Problem::malformed},
      {"overlong UTF-8", "GET /%C0%AF HTTP/1.1\r\n\r\n", Result::invalid, Problem::malformed},
      {"encoded NUL", "GET /%00 HTTP/1.1\r\n\r\n", Result::invalid, Problem::malformed},
      {"raw non-ASCII target", "GET /\xC3\xA9 HTTP/1.1\r\n\r\n", Result::invalid, Problem::malformed},
      {"fragment", "GET /a#b HTTP/1.1\r\n\r\n", Result::invalid, Problem::malformed},
      {"user info", "GET http://u@host/ HTTP/1.1\r\n\r\n", Result::invalid, Problem::malformed},
      {"asterisk for GET", "GET * HTTP/1.1\r\n\r\n", Result::invalid, Problem::malformed},
      {"field without colon", "GET / HTTP/1.1\r\nNo colon\r\n\r\n", Result::invalid, Problem::malformed},
      {"space in field name", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", Result::invalid, Problem::malformed},
      {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", Result::invalid, Problem::malformed},
      {"folded field", "GET / HTTP/1.1\r\nX: a\r\n folded\r\n\r\n", Result::invalid, Problem::malformed},
      {"control character", "GET / HTTP/1.1\r\nX: a\x01z\r\n\r\n"s, Result::invalid, Problem::malformed},
      {"NUL in a value", "GET / HTTP/1.1\r\nX: a\0z\r\n\r\n"s, Result::invalid, Problem::malformed},
      {"two lengths", "PUT / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 2\r\n\r\n", Result::invalid,
       Problem::malformed},
      {"stray CR", "GET / HTTP/1.1\rX\r\n\r\n", Result::invalid, Problem::malformed},
      {"binary garbage", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n"s, Result::invalid,
       Problem::malformed},

      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", Result::invalid, Problem::unsupportedVersion},
      {"HTTP/0.9", "GET / HTTP/0.9\r\nHost: x\r\n\r\n", Result::invalid, Problem::unsupportedVersion},
      {"HTTP/3.0 with a body", "PUT /outputs/1 HTTP/3.0\r\nContent-Length: 2\r\n\r\n", Result::invalid,
       Problem::unsupportedVersion},
      {"HTTP/1.9", "GET / HTTP/1.9\r\n\r\n", Result::complete, Problem::none, "GET", "/"},

      {"over-long line", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", Result::invalid, Problem::tooLarge},
      {"too many fields",
       [] {
         std::string s = "GET / HTTP/1.1\r\n";
         for (int i = 0; i < 101; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
         return s + "\r\n";
       }(),
       Result::invalid, Problem::tooLarge},
      {"header too large",
       [] {
         std::string s = "GET / HTTP/1.1\r\n";
         for (int i = 0; i < 20; ++i) s += "X-" + std::to_string(i) + ": " + std::string(4000, 'v') + "\r\n";
         return s + "\r\n";
       }(),
       Result::invalid, Problem::tooLarge},
  };
}

void expectParsed(const Sample& sample, const HttpRequestParser& parser, const std::string& how) {
  SCOPED_TRACE(std::string(sample.name) + " " + how);
  ASSERT_EQ(parser.result(), sample.result);
  EXPECT_EQ(parser.problem(), sample.problem);
  if (sample.result != Result::complete) return;
  const auto& request = parser.request();
  EXPECT_EQ(request.method, sample.method);
  EXPECT_EQ(request.path, sample.path);
  EXPECT_EQ(request.query, sample.query);
  EXPECT_EQ(request.headers, sample.headers);
}

TEST(HttpRequestParser, EverySampleWhole) {
  for (const auto& sample : samples()) {
    HttpRequestParser parser;
    parser.feed(sample.bytes);
    expectParsed(sample, parser, "whole");
  }
}

TEST(HttpRequestParser, EverySampleSplitAtEveryByte) {
  for (const auto& sample : samples()) {
    // The size-bound samples are long: cut them at a few hundred places, the rest everywhere.
    const std::size_t step = std::max<std::size_t>(1, sample.bytes.size() / 300);
    std::vector<std::size_t> cuts;
    for (std::size_t cut = 0; cut < sample.bytes.size(); cut += step) cuts.push_back(cut);
    cuts.push_back(sample.bytes.size());
    for (const std::size_t cut : cuts) {
      HttpRequestParser parser;
      const std::string_view bytes = sample.bytes;
      if (parser.feed(bytes.substr(0, cut)) == Result::needMore) parser.feed(bytes.substr(cut));
      expectParsed(sample, parser, "cut at " + std::to_string(cut));
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(HttpRequestParser, EverySampleOneByteAtATime) {
  for (const auto& sample : samples()) {
    HttpRequestParser parser;
    for (char c : sample.bytes)
      if (parser.feed(std::string_view(&c, 1)) != Result::needMore) break;
    expectParsed(sample, parser, "byte by byte");
  }
}

TEST(HttpRequestParser, TakesNothingAfterTheHeader) {
  const std::string header = "PUT /outputs/2 HTTP/1.1\r\nContent-Length: 12\r\n\r\n";
  const std::string message = header + "{\"input\": 0}";
  for (std::size_t cut = 0; cut <= message.size(); ++cut) {
    HttpRequestParser parser;
    std::size_t taken = 0;
    parser.feed(std::string_view(message).substr(0, cut));
    taken += parser.consumed();
    if (parser.result() == Result::needMore) {
      parser.feed(std::string_view(message).substr(cut));
      taken += parser.consumed();
    }
    ASSERT_EQ(parser.result(), Result::complete) << "cut at " << cut;
    EXPECT_EQ(taken, header.size()) << "cut at " << cut;
  }
  HttpRequestParser done;
  done.feed(message);
  EXPECT_EQ(done.feed("more"), Result::complete);
  EXPECT_EQ(done.consumed(), 0u);
}

TEST(HttpRequestParser, HeaderNamesAreFoundWithoutRegardToCase) {
  HttpRequestParser parser;
  ASSERT_EQ(parser.feed("GET / HTTP/1.1\r\nORIGIN: http://a\r\naccess-control-request-headers: content-type\r\n\r\n"),
            Result::complete);
  EXPECT_EQ(parser.request().header("Origin"), "http://a");
  EXPECT_EQ(parser.request().header("Access-Control-Request-Headers"), "content-type");
  EXPECT_FALSE(parser.request().header("Upgrade").has_value());
}

TEST(HttpRequestParser, LineOfExactlyTheLimitIsAccepted) {
  // The limit counts CR LF, as the socket's read does.
  const std::string prefix = "GET /";
  const std::string suffix = " HTTP/1.1\r\n";
  const std::string atLimit = prefix + std::string(kHttpMaxLineLength - prefix.size() - suffix.size(), 'a') + suffix;
  ASSERT_EQ(atLimit.size(), kHttpMaxLineLength);
  HttpRequestParser parser;
  EXPECT_EQ(parser.feed(atLimit + "\r\n"), Result::complete);
  HttpRequestParser over;
  EXPECT_EQ(over.feed("GET /a" + atLimit.substr(5) + "\r\n"), Result::invalid);
  EXPECT_EQ(over.problem(), Problem::tooLarge);
}

}  // namespace
}  // namespace zirido
