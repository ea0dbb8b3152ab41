#include "app/services/FeedFetch.hpp"

#include <cctype>

#include "app/platform/HttpClient.hpp"

namespace zirido {

std::string escapePathSegment(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

std::optional<std::string> fetchFeed(const std::string& url, const FeedFetchLimits& limits) {
  HttpClient::Request request;
  request.url = url;
  request.followRedirects = true;
  request.timeouts.connect = limits.connectTimeout;
  request.timeouts.total = limits.totalTimeout;
  request.maxResponseBytes = limits.maxBytes;
  request.cancelFlag = limits.cancel;
  request.userAgent = "Tessaray Zirido update check";
  auto response = HttpClient::shared().perform(std::move(request));
  if (!response.succeeded()) return std::nullopt;
  return std::move(response.body);
}

}  // namespace zirido
