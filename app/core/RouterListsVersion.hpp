#pragma once
// The process's count of changes to what the lists of inputs and outputs show (routing,
// sizes, labels), for the routers that count theirs there (RouterQueries::listsVersion()).

#include <atomic>
#include <cstdint>

namespace zirido {

// Whoever changes routing, sizes or labels notes it after the change is made, never before: a
// reader that reads the count first and the lists after then never keeps stale lists.
inline std::atomic<std::uint64_t>& routerListsVersionCounter() {
  static std::atomic<std::uint64_t> counter{1};
  return counter;
}
inline std::uint64_t routerListsVersion() { return routerListsVersionCounter().load(std::memory_order_acquire); }
inline void noteRouterListsChanged() { routerListsVersionCounter().fetch_add(1, std::memory_order_acq_rel); }

}  // namespace zirido
