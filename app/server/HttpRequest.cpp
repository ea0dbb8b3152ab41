#include "app/server/HttpRequest.hpp"

#include <algorithm>
#include <limits>

#include "app/platform/Utf8.hpp"

namespace zirido {

namespace {

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!isTokenChar(c)) return false;
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x | 0x20);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y | 0x20);
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (equalsIgnoringCase(key, name)) return value;
  return std::nullopt;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

ContentLength parseContentLength(const std::optional<std::string>& value) {
  using Kind = ContentLength::Kind;
  if (!value) return {Kind::missing};
  const std::string_view text = *value;
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), isDigit);
  if (plain) return {Kind::length, leadingInteger(text)};
  if (text.size() > 1 && text.front() == '-' && std::all_of(text.begin() + 1, text.end(), isDigit))
    return {Kind::negative};
  if (std::none_of(text.begin(), text.end(), isDigit)) return {Kind::nonNumeric};
  return {Kind::malformed};
}

std::string handedOnPath(std::string_view decodedPath) {
  std::string path(decodedPath);
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  if (!path.empty()) path.erase(0, 1);
  return path;
}

std::vector<std::string> splitPathComponents(std::string_view decodedPath) {
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= decodedPath.size()) {
    auto end = decodedPath.find('/', start);
    if (end == std::string_view::npos) end = decodedPath.size();
    if (end > start) components.emplace_back(decodedPath.substr(start, end - start));
    start = end + 1;
  }
  return components;
}

// ---------------------------------------------------------------------------------------------

HttpRequestParser::Result HttpRequestParser::fail(Problem problem) {
  problem_ = problem;
  result_ = Result::invalid;
  return result_;
}

HttpRequestParser::Result HttpRequestParser::feed(std::string_view bytes) {
  consumed_ = 0;
  if (result_ != Result::needMore) return result_;
  while (consumed_ < bytes.size()) {
    const std::string_view rest = bytes.substr(consumed_);
    const auto newline = rest.find('\n');
    const std::size_t take = newline == std::string_view::npos ? rest.size() : newline + 1;
    if (line_.size() + take > kHttpMaxLineLength || headerBytes_ + take > kHttpMaxHeaderBytes) {
      consumed_ += take;
      return fail(Problem::tooLarge);
    }
    line_.append(rest.substr(0, take));
    headerBytes_ += take;
    consumed_ += take;
    if (newline == std::string_view::npos) break;
    // A line ends with CR LF; a bare LF, or a CR anywhere else, is not HTTP.
    if (line_.size() < 2 || line_[line_.size() - 2] != '\r') return fail(Problem::malformed);
    const std::string_view content(line_.data(), line_.size() - 2);
    if (content.find('\r') != std::string_view::npos) return fail(Problem::malformed);
    if (content.empty()) {
      line_.clear();
      if (!sawRequestLine_) continue;  // empty lines before the request line are ignored
      result_ = Result::complete;
      return result_;
    }
    if (!takeLine(content)) return result_;
    line_.clear();
  }
  // A CR that is not followed by LF is already wrong, whatever comes next.
  if (!line_.empty()) {
    const auto cr = line_.find('\r');
    if (cr != std::string::npos && cr + 1 < line_.size()) return fail(Problem::malformed);
  }
  return result_;
}

bool HttpRequestParser::takeLine(std::string_view line) {
  if (!sawRequestLine_) {
    sawRequestLine_ = true;
    if (!parseRequestLine(line)) {
      fail(Problem::malformed);
      return false;
    }
    // Only HTTP/1.x is spoken; another version would read the rest of the request otherwise.
    if (request_.version[5] != '1') {
      fail(Problem::unsupportedVersion);
      return false;
    }
    return true;
  }
  if (request_.headers.size() >= kHttpMaxHeaderFields) {
    fail(Problem::tooLarge);
    return false;
  }
  if (!parseHeaderField(line)) {
    fail(Problem::malformed);
    return false;
  }
  return true;
}

bool HttpRequestParser::parseRequestLine(std::string_view line) {
  const auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  const auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return false;
  const auto method = line.substr(0, sp1);
  const auto target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto version = line.substr(sp2 + 1);
  if (!isToken(method) || target.empty()) return false;
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[5] < '0' || version[5] > '9' ||
      version[6] != '.' || version[7] < '0' || version[7] > '9')
    return false;
  for (unsigned char c : target)
    if (c <= 0x20 || c >= 0x7F || c == '#') return false;

  std::string_view rawPath;
  std::string_view query;
  if (target == "*") {
    if (method != "OPTIONS") return false;
    rawPath = target;
  } else {
    std::string_view rest = target;
    if (startsWithIgnoringCase(rest, "http://") || startsWithIgnoringCase(rest, "https://")) {
      rest.remove_prefix(rest.find("//") + 2);
      const auto pathStart = rest.find_first_of("/?");
      const auto authority = rest.substr(0, pathStart);
      if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
      rest = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
    } else if (rest.front() != '/') {
      return false;
    }
    const auto questionMark = rest.find('?');
    rawPath = rest.substr(0, questionMark);
    if (questionMark != std::string_view::npos) query = rest.substr(questionMark + 1);
    if (rawPath.empty()) rawPath = "/";
  }
  auto decoded = percentDecode(rawPath);
  if (!decoded || decoded->find('\0') != std::string::npos || !isValidUtf8(*decoded)) return false;

  request_.method = std::string(method);
  request_.target = std::string(target);
  request_.version = std::string(version);
  request_.path = std::move(*decoded);
  request_.query = std::string(query);
  return true;
}

bool HttpRequestParser::parseHeaderField(std::string_view line) {
  // Continuation lines (obsolete folding) are refused rather than guessed at.
  if (line.front() == ' ' || line.front() == '\t') return false;
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const auto name = line.substr(0, colon);
  if (!isToken(name)) return false;
  auto value = line.substr(colon + 1);
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Two different lengths would make the body's end a matter of opinion.
  if (equalsIgnoringCase(name, "Content-Length")) {
    if (auto previous = request_.header("Content-Length"); previous && *previous != value) return false;
  }
  request_.headers.emplace_back(std::string(name), std::string(value));
  return true;
}

}  // namespace zirido
