#pragma once
// Live updates for GET /events (Server-Sent Events): one hub for each router watches the
// router's change counter (RouterQueries::listsVersion(), the number that keys the rendered
// lists) on one of the web server's loops, turns each change into an event, and hands it to
// every subscriber. A subscriber is a connection on its own loop with a small queue; one that
// falls behind has its queue replaced by one snapshot. No thread is made for anyone.
//
// Events (the data is one line of JSON, with the REST routes' field names):
//   snapshot    everything: sizes, connection, routing, labels, locks, presets names, take mode
//   routing     {"outputs": [{"index": o, "input": i}]}           i 1-based, as GET /outputs shows
//   labels      {"inputs": [{"index": i, "label": ..}], "outputs": [...]}
//   locks       {"outputs": [{"index": o, "locked": b, "lockedBy": "router"}]}
//   connection  {"connected": b, "connection": name, "routerTakeMode": b}
//   size        {"numberOfInputs": n, "numberOfOutputs": m}, followed by a snapshot
//   presets     {"presets": [names]}
// Each event's id is the lists version after the change; a change that the counter does not
// count (the connection, presets, the take mode) moves it forward, so that ids only grow.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>

#include "app/core/RouterQueries.hpp"
#include "app/platform/SerialQueue.hpp"
#include "app/server/EventStreamLimits.hpp"

namespace zirido {

// One event as written on the stream: `text` is its whole "id:/event:/data:" block.
struct StreamEvent {
  std::uint64_t id = 0;   // the lists version: the "id:" line
  std::uint64_t seq = 0;  // the hub's own order; a snapshot covers every event up to its seq
  bool snapshot = false;
  std::shared_ptr<const std::string> text;
};

// Where a hub hands its events; called on the hub's loop, so each sink takes them onto its own.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void deliver(const StreamEvent& event) = 0;
  // Time for a comment line, if nothing else is being written.
  virtual void keepAlive() = 0;
};

class RouterEventHub : public std::enable_shared_from_this<RouterEventHub> {
 public:
  // The one hub of `router`, for as long as the router is there.
  static std::shared_ptr<RouterEventHub> forRouter(const std::shared_ptr<const RouterQueries>& router,
                                                   const EventStreamLimits& limits);

  RouterEventHub(std::shared_ptr<const RouterQueries> router, const EventStreamLimits& limits);
  ~RouterEventHub();
  RouterEventHub(const RouterEventHub&) = delete;
  RouterEventHub& operator=(const RouterEventHub&) = delete;

  // Adds `sink` and returns what brings it up to date: the events after `lastEventId` when they
  // are all still known and cost less than a snapshot, else one snapshot. Every event after
  // these goes to deliver().
  std::vector<StreamEvent> subscribe(const std::shared_ptr<EventSink>& sink, std::optional<std::uint64_t> lastEventId);
  void unsubscribe(const EventSink* sink);
  // Everything as of the last event.
  StreamEvent snapshot();

  // The snapshot's JSON of the state as last seen; for the tests of the format.
  std::string snapshotJson();

 private:
  struct State;
  void schedule();
  void tick();
  // Looks at the router; the events of what changed since the last look. Under mutex_.
  std::vector<StreamEvent> look(const RouterQueries& router);
  StreamEvent makeEvent(const char* kind, std::string data, std::uint64_t id, bool snapshot = false);
  StreamEvent snapshotLocked();
  void remember(const StreamEvent& event);

  std::weak_ptr<const RouterQueries> router_;
  const EventStreamLimits limits_;
  SerialQueue queue_;
  asio::steady_timer timer_;

  std::mutex mutex_;
  std::unique_ptr<State> state_;
  std::vector<std::weak_ptr<EventSink>> sinks_;
  bool ticking_ = false;
  std::uint64_t lastId_ = 0;
  std::uint64_t seq_ = 0;
  std::uint64_t ownVersion_ = 0;  // for a router that counts no changes
  std::deque<StreamEvent> history_;
  std::uint64_t historyFloor_ = 0;  // every event with an id above it is in history_
  std::optional<StreamEvent> snapshot_;  // rendered for lastId_/seq_
  std::chrono::steady_clock::time_point nextKeepAlive_;
};

// The "Last-Event-ID" header's number; nothing when absent or not a plain decimal number.
std::optional<std::uint64_t> parseLastEventId(const std::optional<std::string>& header);

}  // namespace zirido
