// libFuzzer target: the support desk's ticket listings as the desk client reads them. The
// first byte says where the input is cut into two answers, read one after the other (the
// customer's own tickets, then the organisation's), so that merging them is explored too.
// Whatever the answers, every listed ticket has an id of digits, listed once.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "app/support/ZendeskController.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // No desk configured: nothing is ever sent, the answers are handed in directly.
  static zirido::ZendeskController desk(nullptr, std::nullopt, [](std::function<void()>) {});
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = (data[0] * 97u) % (bytes.size() + 1);
  desk.addRelatedTicketsFromJSONData(bytes.substr(0, cut));
  desk.addRelatedTicketsFromJSONData(bytes.substr(cut));
  std::set<std::string> ids;
  for (const auto& ticket : desk.relatedTickets()) {
    if (ticket.ticketID.empty() || ticket.ticketID.find_first_not_of("0123456789") != std::string::npos) std::abort();
    if (!ids.insert(ticket.ticketID).second) std::abort();
  }
  // Nothing made by this input outlives it, so the leak check sees a balanced run.
  desk.relatedTickets().clear();
  desk.relatedTickets().shrink_to_fit();
  return 0;
}
