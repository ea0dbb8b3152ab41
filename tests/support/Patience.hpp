#pragma once
// How long a test waits for something that should come before it gives up. The waits take
// their limits from here: ZIRIDO_TEST_PATIENCE (a factor, default 1) lengthens them all for
// slow builds such as the sanitizer passes, while the plain pass keeps them short, so that a
// test whose reply never comes fails soon. A limit only stops a broken test; nothing is timed.
// Header-only, so that benchmarks that share a test peer need no test library.

#include <chrono>
#include <cstdlib>

namespace zirido::test {

// The factor from ZIRIDO_TEST_PATIENCE: a number from 1 to 100; 1 when unset or unreadable
// (below 1 would cut the limits the plain pass was written for).
inline double patienceFactor() {
  static const double factor = [] {
    const char* text = std::getenv("ZIRIDO_TEST_PATIENCE");
    if (text == nullptr || *text == '\0') return 1.0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (*end != '\0' || !(value >= 1.0) || value > 100.0) return 1.0;
    return value;
  }();
  return factor;
}

// `base` times the factor.
inline std::chrono::milliseconds patience(std::chrono::milliseconds base) {
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(static_cast<double>(base.count()) * patienceFactor()));
}

}  // namespace zirido::test
