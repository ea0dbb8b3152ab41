#pragma once
// Live updates for GET /events (Server-Sent Events): one hub for each router hears of each
// change as it is noted (RouterChangeWatch: the change counter that keys the rendered lists,
// and the presets), looks at the router on one of the web server's loops, turns what changed
// into events, and hands them to every subscriber. Nothing is looked at while nothing changes
// but for the keep-alive every 15 s. A subscriber is a connection on its own loop with a small
// queue (SubscriberQueue); one that falls behind has its queue replaced by one snapshot. No
// thread is made for anyone.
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

#include <algorithm>
#include <atomic>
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

#include "app/core/RouterListsVersion.hpp"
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

// What one subscriber still has to write, in order: at most `limit` events; one more and they
// are all dropped for one snapshot, taken from the hub when it is written, so that it says
// everything up to then. Events that a snapshot already covers are skipped. Used on the
// subscriber's own loop only.
class SubscriberQueue {
 public:
  explicit SubscriberQueue(std::size_t limit) : limit_(limit) {}
  // What the hub handed back when subscribing, then each event it delivers.
  void push(StreamEvent event);
  // The next text to write, nothing when nothing waits; `snapshot` makes the snapshot when one is due.
  template <typename MakeSnapshot>
  std::shared_ptr<const std::string> next(MakeSnapshot&& snapshot) {
    if (needsSnapshot_) {
      needsSnapshot_ = false;
      StreamEvent made = snapshot();
      // Events that it covers may still be on their way here.
      writtenSeq_ = std::max(writtenSeq_, made.seq);
      return std::move(made.text);
    }
    while (!pending_.empty()) {
      StreamEvent event = std::move(pending_.front());
      pending_.pop_front();
      if (event.seq <= writtenSeq_) continue;
      writtenSeq_ = event.seq;
      return std::move(event.text);
    }
    return nullptr;
  }
  bool empty() const { return pending_.empty() && !needsSnapshot_; }
  void clear() {
    pending_.clear();
    needsSnapshot_ = false;
  }

 private:
  std::size_t limit_;
  std::deque<StreamEvent> pending_;
  bool needsSnapshot_ = false;
  std::uint64_t writtenSeq_ = 0;  // the hub's order of the last event written
};

// Where a hub hands its events; called on the hub's loop, so each sink takes them onto its own.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void deliver(const StreamEvent& event) = 0;
  // Time for a comment line (every keepAlive of the limits), if nothing else is being written.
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
  // Any thread: a change was noted; the hub looks at the router soon, once for many changes.
  void changed();
  void armKeepAlive();
  // On the hub's loop: looks at the router and hands on what changed (and the keep-alive).
  void run(bool keepAlive);
  // Looks at the router; the events of what changed since the last look. Under mutex_.
  // `takeUnsettled`: what it reads counts even when it may be half of a change.
  std::vector<StreamEvent> look(const RouterQueries& router, bool takeUnsettled);
  StreamEvent makeEvent(const char* kind, std::string data, std::uint64_t id, bool snapshot = false);
  StreamEvent snapshotLocked();
  void remember(const StreamEvent& event);

  std::weak_ptr<const RouterQueries> router_;
  const EventStreamLimits limits_;
  SerialQueue queue_;
  asio::steady_timer keepAliveTimer_;  // the hub's loop only
  std::uint64_t keepAliveRound_ = 0;   // a wait of an earlier round that still fires does nothing
  std::atomic<bool> lookQueued_{false};

  std::mutex mutex_;
  std::unique_ptr<State> state_;
  std::vector<std::weak_ptr<EventSink>> sinks_;
  // While anyone subscribes: changes are heard and the keep-alive runs.
  bool active_ = false;
  std::uint64_t lastId_ = 0;
  std::uint64_t seq_ = 0;
  std::uint64_t ownVersion_ = 0;  // for a router that counts no changes
  std::deque<StreamEvent> history_;
  std::uint64_t historyFloor_ = 0;  // every event with an id above it is in history_
  std::optional<StreamEvent> snapshot_;  // rendered for lastId_/seq_
  // Last, so that it goes first: once it is gone, no noting thread calls changed() any more.
  std::unique_ptr<RouterChangeWatch> watch_;
};

// The "Last-Event-ID" header's number; nothing when absent or not a plain decimal number.
std::optional<std::uint64_t> parseLastEventId(const std::optional<std::string>& header);

}  // namespace zirido
