// The live updates' own logic, without sockets: the hub over a scripted router (each change
// reaches it as it is noted, with the lists version as its id, in the event format of the
// HTML standard), what a subscriber coming back with Last-Event-ID is handed, and a
// subscriber's queue that one snapshot replaces when it falls behind.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/ScriptedRouter.hpp"
#include "app/core/Presets.hpp"
#include "app/server/EventStream.hpp"
#include "app/server/RestApi.hpp"
#include "tests/support/Patience.hpp"

namespace zirido {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// A subscriber that keeps what the hub hands it.
class RecordingSink : public EventSink {
 public:
  void deliver(const StreamEvent& event) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    }
    changed_.notify_all();
  }
  void keepAlive() override {}

  // The next event not yet taken, waiting for it; nothing when none comes.
  std::optional<StreamEvent> next() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, test::patience(10s), [&] { return taken_ < events_.size(); })) return std::nullopt;
    return events_[taken_++];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<StreamEvent> events_;
  std::size_t taken_ = 0;
};

// The keep-alive an hour away: whatever arrives came because the change was noted.
EventStreamLimits testLimits(std::size_t queueLength = 32, std::size_t historyLength = 8) {
  EventStreamLimits limits;
  limits.keepAlive = std::chrono::hours(1);
  limits.queueLength = queueLength;
  limits.historyLength = historyLength;
  return limits;
}

std::string kindOf(const StreamEvent& event) {
  const auto at = event.text->find("\nevent: ") + 8;
  return event.text->substr(at, event.text->find('\n', at) - at);
}

json dataOf(const StreamEvent& event) {
  const auto at = event.text->find("\ndata: ") + 7;
  return json::parse(event.text->substr(at, event.text->find('\n', at) - at), nullptr, false);
}

class EventHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_);
    router_ = std::make_shared<testing::ScriptedRouter>(16, 16);
    router_->keepPresetsIn(dir_ / "settings.json");
  }
  void TearDown() override {
    hub_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A hub of its own, and the subscriber that keeps it listening.
  void startHub(const EventStreamLimits& limits) {
    if (hub_ && watcher_) hub_->unsubscribe(watcher_.get());
    watcher_ = std::make_shared<RecordingSink>();
    hub_ = std::make_shared<RouterEventHub>(router_, limits);
    const auto first = hub_->subscribe(watcher_, std::nullopt);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(first[0].snapshot);
  }

  // Output `output` to another input at the router, and the event the watcher gets for it.
  std::optional<StreamEvent> route(int output) {
    router_->driver()->route(output, (router_->driver()->outputState(output) + 1) % 16);
    return watcher_->next();
  }

  std::filesystem::path dir_ = std::filesystem::path(::testing::TempDir()) /
                               (std::string("event-hub-") +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::shared_ptr<testing::ScriptedRouter> router_;
  std::shared_ptr<RouterEventHub> hub_;
  std::shared_ptr<RecordingSink> watcher_;
};

// Each kind of change reaches a subscriber without anyone looking for it, as one block of
// "id:", "event:" and "data:" lines and a blank line, its id the lists version it brought.
TEST_F(EventHubTest, EachChangeArrivesAsItIsNotedWithTheListsVersionAsItsId) {
  startHub(testLimits());
  struct Change {
    const char* name;
    std::function<void()> make;
    const char* kind;
    std::string data;
  };
  PresetStore* presets = router_->presets();
  ASSERT_NE(presets, nullptr);
  const std::vector<Change> changes = {
      {"routing", [&] { router_->driver()->route(2, 5); }, "routing", R"({"outputs":[{"index":2,"input":6}]})"},
      {"an input label", [&] { router_->setInputLabel(1, "Camera Two"); }, "labels",
       R"({"inputs":[{"index":1,"label":"Camera Two"}]})"},
      {"an operator's lock", [&] { router_->setLocked(3, true); }, "locks", R"({"outputs":[{"index":3,"locked":true}]})"},
      {"a preset saved", [&] { EXPECT_TRUE(presets->save("Morning", Preset{})); }, "presets",
       R"({"presets":["Morning"]})"},
      {"the router lost", [&] { router_->driver()->setConnectedFlag(false); }, "connection",
       R"({"connected":false,"connection":")" + connectionName(0) + R"("})"},
  };
  std::uint64_t lastId = 0;
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    const auto before = routerListsVersion();
    change.make();
    const auto event = watcher_->next();
    ASSERT_TRUE(event) << "the change never reached the subscriber";
    EXPECT_EQ(*event->text, "id: " + std::to_string(event->id) + "\nevent: " + change.kind + "\ndata: " + change.data +
                                "\n\n");
    // A version that this change brought (a change may be noted in more than one step).
    EXPECT_GT(event->id, before);
    EXPECT_LE(event->id, routerListsVersion());
    EXPECT_GT(event->id, lastId);
    lastId = event->id;
  }
}

// A subscriber that comes back is handed what it missed only while every event since its
// id is still kept, they fit its queue and cost less than a snapshot; else one snapshot.
TEST_F(EventHubTest, ComingBackWithALastEventIdGetsWhatWasMissedOrOneSnapshot) {
  struct Case {
    const char* name;
    std::size_t queueLength, historyLength;
    int changes;            // made after the id the subscriber comes back with
    std::size_t labelSize;  // > 0: each change is an input label this long, else a switch
    bool snapshot;
  };
  const Case cases[] = {
      {"three switches, all kept", 32, 8, 3, 0, false},
      {"more than its queue holds", 4, 8, 5, 0, true},
      {"older than the events kept", 32, 4, 5, 0, true},
      {"three labels, together longer than a snapshot", 32, 8, 3, 1000, true},
  };
  char letter = 'a';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startHub(testLimits(c.queueLength, c.historyLength));
    const auto mark = route(0);
    ASSERT_TRUE(mark);
    std::vector<StreamEvent> made;
    for (int i = 1; i <= c.changes; ++i) {
      std::optional<StreamEvent> event;
      if (c.labelSize > 0) {
        router_->setInputLabel(0, std::string(c.labelSize, letter++));
        event = watcher_->next();
      } else {
        event = route(i);
      }
      ASSERT_TRUE(event);
      made.push_back(*event);
    }
    auto back = std::make_shared<RecordingSink>();
    const auto handed = hub_->subscribe(back, mark->id);
    if (c.snapshot) {
      ASSERT_EQ(handed.size(), 1u);
      EXPECT_TRUE(handed[0].snapshot);
      EXPECT_EQ(kindOf(handed[0]), "snapshot");
      // It says everything up to the last change.
      EXPECT_EQ(handed[0].id, made.back().id);
      const json data = dataOf(handed[0]);
      EXPECT_EQ(data["inputs"][0]["label"], router_->inputLabelAtIndex(0));
      for (int o = 0; o < 16; ++o) EXPECT_EQ(data["outputs"][o]["input"], router_->driver()->outputState(o) + 1) << o;
    } else {
      ASSERT_EQ(handed.size(), made.size());
      for (std::size_t i = 0; i < made.size(); ++i) {
        EXPECT_EQ(*handed[i].text, *made[i].text) << i;
        EXPECT_FALSE(handed[i].snapshot);
      }
    }
    hub_->unsubscribe(back.get());
  }
}

StreamEvent event(std::uint64_t seq, bool snapshot = false) {
  return StreamEvent{seq, seq, snapshot, std::make_shared<const std::string>("event " + std::to_string(seq))};
}

// The order of writes of one subscriber's queue (limit 32): in order while it keeps up; one
// event past the limit and everything waiting gives way to one snapshot, made when it is
// written, after which only what the snapshot does not cover is written.
TEST(SubscriberQueueTest, FallingBehindReplacesTheQueueWithOneSnapshotMadeWhenItIsWritten) {
  struct Case {
    const char* name;
    int pushed;                // events 1..pushed before anything is written
    std::uint64_t snapshotSeq; // what the hub's snapshot covers when it is made
    std::vector<int> after;    // events pushed after the snapshot is written
    std::vector<std::string> written;
  };
  std::vector<std::string> thirtyTwo;
  for (int i = 1; i <= 32; ++i) thirtyTwo.push_back("event " + std::to_string(i));
  const std::vector<Case> cases = {
      {"as many as the limit", 32, 0, {}, thirtyTwo},
      {"one more than the limit", 33, 40, {38, 40, 41}, {"snapshot 40", "event 41"}},
      {"far behind", 500, 500, {501}, {"snapshot 500", "event 501"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubscriberQueue queue(32);
    int snapshots = 0;
    const auto makeSnapshot = [&] {
      ++snapshots;
      return StreamEvent{c.snapshotSeq, c.snapshotSeq, true,
                         std::make_shared<const std::string>("snapshot " + std::to_string(c.snapshotSeq))};
    };
    for (int i = 1; i <= c.pushed; ++i) queue.push(event(static_cast<std::uint64_t>(i)));
    EXPECT_EQ(snapshots, 0) << "a snapshot is made only when it is written";
    std::vector<std::string> written;
    bool first = true;
    while (auto text = queue.next(makeSnapshot)) {
      written.push_back(*text);
      if (first) {
        // Events that arrive after the first write: those the snapshot covers are dropped.
        for (int seq : c.after) queue.push(event(static_cast<std::uint64_t>(seq)));
        first = false;
      }
    }
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(snapshots, c.pushed > 32 ? 1 : 0);
  }
}

}  // namespace
}  // namespace zirido
