#pragma once
// One bounded HTTP(S) GET for the update feed, through the program's HTTP client: short time-outs, a cap on the
// size of the answer, and a flag that ends the transfer early when the program quits.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace zirido {

struct FeedFetchLimits {
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds totalTimeout{15000};
  std::size_t maxBytes = 4 * 1024 * 1024;
  const std::atomic<bool>* cancel = nullptr;  // set: give up at the next chance
};

// The body of a 2xx answer; nothing when the address cannot be reached, answers with another
// status, is too slow, too large, or the fetch was cancelled.
std::optional<std::string> fetchFeed(const std::string& url, const FeedFetchLimits& limits);

// `text` with every byte outside the unreserved set percent-encoded, for one path segment.
std::string escapePathSegment(const std::string& text);

}  // namespace zirido
