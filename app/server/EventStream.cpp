#include "app/server/EventStream.hpp"

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include <nlohmann/json.hpp>

#include "app/core/MatrixZiridoer.hpp"
#include "app/core/Presets.hpp"
#include "app/server/KDXWebServer.hpp"
#include "app/server/RestApi.hpp"

namespace zirido {

using ordered_json = nlohmann::ordered_json;

namespace {

std::optional<long long> environmentNumber(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (*end != '\0' || value <= 0) return std::nullopt;
  return value;
}

std::string compact(const ordered_json& object) {
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::int32_t clampCount(std::int32_t n) { return std::clamp<std::int32_t>(n, 0, kMaxPorts); }

}  // namespace

const EventStreamLimits& EventStreamLimits::standard() {
  static const EventStreamLimits limits = [] {
    EventStreamLimits made;
    if (const auto ms = environmentNumber("ZIRIDO_EVENTS_KEEPALIVE_MS")) made.keepAlive = std::chrono::milliseconds(*ms);
    if (const auto n = environmentNumber("ZIRIDO_EVENTS_MAX_SUBSCRIBERS")) made.maxSubscribers = static_cast<std::size_t>(*n);
    return made;
  }();
  return limits;
}

std::optional<std::uint64_t> parseLastEventId(const std::optional<std::string>& header) {
  if (!header || header->empty() || header->size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : *header) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// What the page shows of the router, as of one look.
struct RouterEventHub::State {
  std::optional<std::uint64_t> version;
  bool connected = false;
  std::string connection;
  std::optional<bool> takeMode;
  std::vector<std::string> presets;
  std::int32_t inputs = 0;
  std::int32_t outputs = 0;
  std::vector<std::string> inputLabels;
  std::vector<std::string> outputLabels;
  std::vector<std::int32_t> routing;  // 1-based, as GET /outputs shows; one entry per output object
  std::vector<bool> locked;
  std::vector<bool> lockedByRouter;

  bool sameMeta(const State& other) const {
    return connected == other.connected && connection == other.connection && takeMode == other.takeMode &&
           presets == other.presets;
  }

  // Lists as GET /inputs and GET /outputs render them; false when the output objects are not
  // (yet) as many as the router's outputs.
  bool readLists(const RouterQueries& router) {
    inputs = clampCount(router.numberOfInputs());
    outputs = clampCount(router.numberOfOutputs());
    inputLabels.clear();
    for (std::int32_t i = 0; i < inputs; ++i) inputLabels.push_back(router.inputLabelAtIndex(i));
    const auto list = router.outputs();
    const auto locks = router.lockedOutputs();
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(outputs), list.size());
    outputLabels.clear();
    routing.clear();
    locked.clear();
    lockedByRouter.clear();
    for (std::size_t o = 0; o < n; ++o) {
      const auto& output = list[o];
      const auto device = output ? output->device() : nullptr;
      const bool byRouter = device && device->outputLockedByRouter(output->index());
      outputLabels.push_back(router.outputLabelAtIndex(static_cast<std::int32_t>(o)));
      routing.push_back(output ? output->input() : 0);
      locked.push_back((o < locks.size() && locks[o]) || byRouter);
      lockedByRouter.push_back(byRouter);
    }
    return list.size() == static_cast<std::size_t>(outputs);
  }

  ordered_json connectionJson() const {
    ordered_json object{{"connected", connected}, {"connection", connection}};
    if (takeMode) object["routerTakeMode"] = *takeMode;
    return object;
  }

  ordered_json outputJson(std::size_t o) const {
    ordered_json entry{{"label", outputLabels[o]}, {"input", routing[o]}, {"locked", bool(locked[o])}};
    if (lockedByRouter[o]) entry["lockedBy"] = "router";
    return entry;
  }

  ordered_json snapshotJson() const {
    ordered_json object{{"numberOfInputs", inputs}, {"numberOfOutputs", outputs}};
    const ordered_json connection = connectionJson();
    for (const auto& [key, value] : connection.items()) object[key] = value;
    ordered_json in = ordered_json::array();
    for (const auto& label : inputLabels) in.push_back(ordered_json{{"label", label}});
    ordered_json out = ordered_json::array();
    for (std::size_t o = 0; o < routing.size(); ++o) out.push_back(outputJson(o));
    object["inputs"] = std::move(in);
    object["outputs"] = std::move(out);
    object["presets"] = presets;
    return object;
  }
};

// ---------------------------------------------------------------------------------------------

std::shared_ptr<RouterEventHub> RouterEventHub::forRouter(const std::shared_ptr<const RouterQueries>& router,
                                                          const EventStreamLimits& limits) {
  webServerLoops();  // made before the hubs, so that they go only after every hub's timer
  static std::mutex mutex;
  // Kept as long as the router, so that a subscriber that comes back after everyone had gone
  // still gets only what it missed: the first look after such a gap makes its events.
  static std::vector<std::pair<std::weak_ptr<const RouterQueries>, std::shared_ptr<RouterEventHub>>> all;
  std::lock_guard lock(mutex);
  std::erase_if(all, [](const auto& entry) { return entry.first.expired(); });
  for (const auto& [owner, hub] : all)
    if (!owner.owner_before(router) && !router.owner_before(owner)) return hub;
  auto made = std::make_shared<RouterEventHub>(router, limits);
  all.emplace_back(router, made);
  return made;
}

RouterEventHub::RouterEventHub(std::shared_ptr<const RouterQueries> router, const EventStreamLimits& limits)
    : router_(std::move(router)), limits_(limits), queue_(webServerThreadPool()), keepAliveTimer_(queue_.executor()) {}

RouterEventHub::~RouterEventHub() = default;

StreamEvent RouterEventHub::makeEvent(const char* kind, std::string data, std::uint64_t id, bool snapshot) {
  auto text = std::make_shared<std::string>();
  text->reserve(data.size() + 48);
  *text += "id: ";
  *text += std::to_string(id);
  *text += "\nevent: ";
  *text += kind;
  *text += "\ndata: ";
  *text += data;
  *text += "\n\n";
  return StreamEvent{id, ++seq_, snapshot, std::move(text)};
}

void RouterEventHub::remember(const StreamEvent& event) {
  history_.push_back(event);
  while (history_.size() > limits_.historyLength) {
    historyFloor_ = history_.front().id;
    history_.pop_front();
  }
}

void SubscriberQueue::push(StreamEvent event) {
  if (needsSnapshot_ || event.seq <= writtenSeq_) return;
  pending_.push_back(std::move(event));
  if (pending_.size() > limit_) {
    // Behind: what waits is dropped, and one snapshot says it all once the peer reads again.
    pending_.clear();
    needsSnapshot_ = true;
  }
}

StreamEvent RouterEventHub::snapshotLocked() {
  if (!snapshot_) snapshot_ = makeEvent("snapshot", compact(state_->snapshotJson()), lastId_, true);
  return *snapshot_;
}

std::vector<StreamEvent> RouterEventHub::look(const RouterQueries& router, bool takeUnsettled) {
  // The counter first, then the lists: a change made while they are read leaves a counter
  // behind that the next look no longer matches, and is looked at again.
  State next;
  const bool changingBefore = routerListsChanging();
  next.version = router.listsVersion();
  next.connected = router.isConnected();
  next.connection = connectionName(router.connectionMethod());
  next.takeMode = router.routerTakeMode();
  if (auto* presets = router.presets()) next.presets = presets->names();
  if (state_ && next.version && next.version == state_->version && next.sameMeta(*state_)) return {};
  const bool complete = next.readLists(router);

  if (!state_) {
    lastId_ = next.version.value_or(++ownVersion_);
    historyFloor_ = lastId_;
    state_ = std::make_unique<State>(std::move(next));
    return {};
  }
  // Half of a change: one in several steps under way, a change noted while the lists were
  // read, or a new size before its output objects. Its end is noted, and brings another look;
  // only the keep-alive's look takes what it finds, for a router that never settles.
  const bool settled = complete && !changingBefore && !routerListsChanging() && router.listsVersion() == next.version;
  if (!settled && !takeUnsettled) return {};
  State& was = *state_;
  const bool metaChanged = !next.sameMeta(was);
  const bool sizeChanged = next.inputs != was.inputs || next.outputs != was.outputs;

  ordered_json routing = ordered_json::array();
  ordered_json inputLabels = ordered_json::array();
  ordered_json outputLabels = ordered_json::array();
  ordered_json locks = ordered_json::array();
  if (!sizeChanged) {
    for (std::size_t i = 0; i < next.inputLabels.size(); ++i)
      if (i >= was.inputLabels.size() || was.inputLabels[i] != next.inputLabels[i])
        inputLabels.push_back(ordered_json{{"index", i}, {"label", next.inputLabels[i]}});
    for (std::size_t o = 0; o < next.routing.size(); ++o) {
      const bool known = o < was.routing.size();
      if (!known || was.routing[o] != next.routing[o])
        routing.push_back(ordered_json{{"index", o}, {"input", next.routing[o]}});
      if (!known || was.outputLabels[o] != next.outputLabels[o])
        outputLabels.push_back(ordered_json{{"index", o}, {"label", next.outputLabels[o]}});
      if (!known || was.locked[o] != next.locked[o] || was.lockedByRouter[o] != next.lockedByRouter[o]) {
        ordered_json entry{{"index", o}, {"locked", bool(next.locked[o])}};
        if (next.lockedByRouter[o]) entry["lockedBy"] = "router";
        locks.push_back(std::move(entry));
      }
    }
  }
  const bool listsChanged = sizeChanged || !routing.empty() || !inputLabels.empty() || !outputLabels.empty() ||
                            !locks.empty();
  if (!metaChanged && !listsChanged) {
    was.version = next.version;  // a change of something the lists do not show
    return {};
  }

  // The id: the counter as read before the lists; a change that it does not count moves it on.
  std::uint64_t id = 0;
  if (next.version) {
    id = *next.version;
    if (metaChanged) {
      noteRouterListsChanged();
      id = std::max(id, router.listsVersion().value_or(id));
    }
  } else {
    id = ++ownVersion_;
  }
  id = std::max(id, lastId_ + 1);
  const State previous = std::move(was);
  *state_ = std::move(next);
  // The next look compares the counter with what was read before these lists, not with the
  // id: a change made while they were read is looked at again.
  lastId_ = id;
  snapshot_.reset();

  std::vector<StreamEvent> events;
  if (metaChanged) {
    if (previous.connected != state_->connected || previous.connection != state_->connection ||
        previous.takeMode != state_->takeMode)
      events.push_back(makeEvent("connection", compact(state_->connectionJson()), id));
    if (previous.presets != state_->presets)
      events.push_back(makeEvent("presets", compact(ordered_json{{"presets", state_->presets}}), id));
  }
  if (sizeChanged) {
    events.push_back(makeEvent(
        "size", compact(ordered_json{{"numberOfInputs", state_->inputs}, {"numberOfOutputs", state_->outputs}}), id));
    events.push_back(snapshotLocked());
  } else {
    if (!routing.empty()) events.push_back(makeEvent("routing", compact(ordered_json{{"outputs", routing}}), id));
    if (!inputLabels.empty() || !outputLabels.empty()) {
      ordered_json labels = ordered_json::object();
      if (!inputLabels.empty()) labels["inputs"] = std::move(inputLabels);
      if (!outputLabels.empty()) labels["outputs"] = std::move(outputLabels);
      events.push_back(makeEvent("labels", compact(labels), id));
    }
    if (!locks.empty()) events.push_back(makeEvent("locks", compact(ordered_json{{"outputs", locks}}), id));
  }
  for (const auto& event : events) remember(event);
  return events;
}

std::vector<StreamEvent> RouterEventHub::subscribe(const std::shared_ptr<EventSink>& sink,
                                                   std::optional<std::uint64_t> lastEventId) {
  auto router = router_.lock();
  std::lock_guard lock(mutex_);
  std::erase_if(sinks_, [](const auto& weak) { return weak.expired(); });
  if (router && sinks_.empty()) {
    // Nobody listened until now: what was seen before may be old.
    look(*router, !state_);
  }
  if (!state_) {
    // No router at all: a snapshot of nothing.
    state_ = std::make_unique<State>();
    lastId_ = ++ownVersion_;
    historyFloor_ = lastId_;
  }
  sinks_.push_back(sink);
  if (!active_ && router) {
    active_ = true;
    // Called on the thread that notes a change, under the watchers' lock: only a hand-over.
    watch_ = std::make_unique<RouterChangeWatch>([this] { changed(); });
    asio::post(queue_.executor(), [self = shared_from_this()] { self->armKeepAlive(); });
  }
  std::vector<StreamEvent> missed;
  if (lastEventId && *lastEventId >= historyFloor_ && *lastEventId <= lastId_) {
    std::size_t bytes = 0;
    for (const auto& event : history_) {
      if (event.id <= *lastEventId) continue;
      bytes += event.text->size();
      missed.push_back(event);
    }
    // A snapshot among them says everything that came before it.
    const auto last = std::find_if(missed.rbegin(), missed.rend(), [](const auto& e) { return e.snapshot; });
    if (last != missed.rend()) missed.erase(missed.begin(), std::prev(last.base()));
    if (missed.size() <= limits_.queueLength && bytes < snapshotLocked().text->size()) return missed;
  }
  return {snapshotLocked()};
}

void RouterEventHub::unsubscribe(const EventSink* sink) {
  std::lock_guard lock(mutex_);
  std::erase_if(sinks_, [sink](const auto& weak) {
    const auto locked = weak.lock();
    return !locked || locked.get() == sink;
  });
}

StreamEvent RouterEventHub::snapshot() {
  std::lock_guard lock(mutex_);
  if (!state_) {
    state_ = std::make_unique<State>();
    lastId_ = ++ownVersion_;
    historyFloor_ = lastId_;
  }
  return snapshotLocked();
}

std::string RouterEventHub::snapshotJson() {
  std::lock_guard lock(mutex_);
  return state_ ? compact(state_->snapshotJson()) : std::string();
}

void RouterEventHub::changed() {
  // One look for all the changes noted until it runs: a dump of a thousand outputs notes a
  // thousand changes.
  if (lookQueued_.exchange(true, std::memory_order_acq_rel)) return;
  // Weakly: this may be called while the hub is going (its watch goes first).
  asio::post(queue_.executor(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->lookQueued_.store(false, std::memory_order_release);
      self->run(false);
    }
  });
}

void RouterEventHub::armKeepAlive() {
  const auto round = ++keepAliveRound_;
  keepAliveTimer_.expires_after(limits_.keepAlive);
  // Weakly: a pending keep-alive must not keep a hub that everyone let go (at the end of the
  // program, the web server's loop would wait for it before it could stop).
  keepAliveTimer_.async_wait(
      asio::bind_executor(queue_.executor(), [weak = weak_from_this(), round](const std::error_code& error) {
        const auto self = weak.lock();
        if (!error && self && round == self->keepAliveRound_) self->run(true);
      }));
}

void RouterEventHub::run(bool keepAlive) {
  auto router = router_.lock();
  std::vector<std::shared_ptr<EventSink>> sinks;
  std::vector<StreamEvent> events;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(sinks_, [](const auto& weak) { return weak.expired(); });
    if (sinks_.empty() || !router) {
      // Nobody listens: changes are no longer heard until someone subscribes again (who then
      // looks first).
      if (active_) {
        active_ = false;
        watch_.reset();
        ++keepAliveRound_;
        keepAliveTimer_.cancel();
      }
      return;
    }
    // At the keep-alive too: a change that nobody noted still shows within one period.
    events = look(*router, keepAlive);
    if (!events.empty() || keepAlive) {
      sinks.reserve(sinks_.size());
      for (const auto& weak : sinks_)
        if (auto sink = weak.lock()) sinks.push_back(std::move(sink));
    }
  }
  for (const auto& sink : sinks) {
    for (const auto& event : events) sink->deliver(event);
    if (keepAlive) sink->keepAlive();
  }
  if (keepAlive) armKeepAlive();
}

}  // namespace zirido
