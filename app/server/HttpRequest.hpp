#pragma once
// The HTTP request header: a parser that is fed bytes and answers "complete", "need more" or
// "invalid", and the helpers that turn a request target into the path that the server hands
// on. The parser does no I/O; the connection feeds it one line at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/platform/LeadingInteger.hpp"  // leadingInteger, which the request's readers use

namespace zirido {

// The longest header line, CR LF included; a longer one is answered 431.
inline constexpr std::size_t kHttpMaxLineLength = 8190;
// Bounds on the whole header, so that a client sending line after line cannot grow it forever.
inline constexpr std::size_t kHttpMaxHeaderBytes = 64 * 1024;
inline constexpr std::size_t kHttpMaxHeaderFields = 100;

struct HttpRequest {
  std::string method;
  std::string target;   // as sent
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string path;   // the target's path, percent-decoded, starting with "/" ("*" for OPTIONS *)
  std::string query;  // after "?", as sent

  // The first field of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  bool hasHeader(std::string_view name) const { return header(name).has_value(); }
};

class HttpRequestParser {
 public:
  enum class Result { needMore, complete, invalid };
  // tooLarge: over one of the head's bounds (431); unsupportedVersion: a well-formed request
  // line of a version other than HTTP/1.x (505).
  enum class Problem { none, malformed, tooLarge, unsupportedVersion };

  // Takes bytes up to the end of the header (the empty line) and reports the state. Bytes
  // after the header are not taken: consumed() says how many of this call's were. After
  // "complete" or "invalid" it takes nothing more.
  Result feed(std::string_view bytes);
  std::size_t consumed() const { return consumed_; }
  Result result() const { return result_; }
  // Why the request is invalid: malformed, or over one of the size bounds.
  Problem problem() const { return problem_; }
  const HttpRequest& request() const { return request_; }

 private:
  Result fail(Problem problem);
  bool takeLine(std::string_view line);  // without CR LF; false when invalid
  bool parseRequestLine(std::string_view line);
  bool parseHeaderField(std::string_view line);

  HttpRequest request_;
  std::string line_;
  bool sawRequestLine_ = false;
  std::size_t headerBytes_ = 0;
  std::size_t consumed_ = 0;
  Result result_ = Result::needMore;
  Problem problem_ = Problem::none;
};

// Case-insensitive comparison of ASCII text (header names).
bool equalsIgnoringCase(std::string_view a, std::string_view b);
// Percent-decodes `text`; nothing when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view text);
// What a "Content-Length" value says. Only plain digits are a length: a value that a lenient
// reader would take one way and a proxy another ("12abc", "+12", "12, 12") is malformed.
struct ContentLength {
  enum class Kind { missing, length, negative, nonNumeric, malformed };
  Kind kind = Kind::missing;
  std::int64_t value = 0;  // for a length; saturates at the largest signed 64-bit number
};
ContentLength parseContentLength(const std::optional<std::string>& value);
// The path that the connection hands on: without a trailing "/" (except for the root) and
// without its first character, so "/" becomes "" and "/info/" becomes "info".
std::string handedOnPath(std::string_view decodedPath);
// The path split at "/", without the root and empty components; empty when the path has fewer
// than two components counting the root.
std::vector<std::string> splitPathComponents(std::string_view decodedPath);

}  // namespace zirido
