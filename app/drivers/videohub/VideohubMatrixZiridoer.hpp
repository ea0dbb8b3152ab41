#pragma once
// A Videohub router over Ethernet (text protocol, TCP port 9990).
//
// The driver never asks the router anything: a Videohub sends its whole state to every new
// client and pushes every change to all clients. Every block is taken in once its blank line
// has arrived, however busy the router is, and what the router sent together is applied
// together and announced by one "Matrix Changed", so that a burst is never seen half applied:
//  - the dump that opens each link (the prelude) waits for its END PRELUDE block, or, from a
//    router that sends none, until kEndDetectionDelay after its first byte; a block of it that
//    is still arriving is waited for;
//  - after it, what arrived is applied at once when it ends with a whole block and nothing
//    more waits on the socket, so a lone change is announced as soon as it is read; while a
//    block is still arriving, kEndDetectionDelay after the first piece at the latest;
//  - a busy router is announced at most once every kBusyInterval: what completes sooner waits
//    for the rest of that interval and goes with it.
// A block still arriving is kept until its end comes; when the line stays quiet too long it
// is taken as it stands. A switch is one routing block; the table changes only when the
// router pushes the new routing back. A block the router refuses (NAK) is named in a console
// line.
//
// A switch counts only once the router ACKed its block. switchOutput() (REST, D-Bus, the
// servers) waits for that answer off the main loop, kSwitchAnswerWait at most: NAK is "The
// router refused the switch", no answer "The router did not answer". The window hands its
// switches to it the same way, from a queue of its own; on the main loop nothing waits.
// A switch still waiting to be written or answered when the link closes (refresh, loss, close)
// is failed to whoever waits for it, with one console line each, never silently dropped.
// Outputs the router reports locked by another client ("L") are refused before anything is
// sent.
//
// When the link ends or fails (end of stream, read or write error, reset, refused) or goes
// silent (no ACK to a block or to a PING within kAnswerBound) the driver is closed and not
// connected, says so in one console line and posts "Matrix Changed"; the routing stays as
// last reported. Reopening is the router controller's
// business; `refresh` reconnects once per link.
//
// Threads: the socket, its timers and the receive buffer live on the main loop. Operations
// may be called from any thread (a REST switch comes from an HTTP connection's queue): what
// touches the socket is handed to the main loop, so the socket is never used concurrently.
// The driver must be owned by a std::shared_ptr (the loop's handlers hold it weakly).

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core/MatrixZiridoer.hpp"
#include "app/drivers/common/LinkLiveness.hpp"
#include "app/drivers/common/SwitchAnswer.hpp"
#include "app/protocols/videohub/VideohubBlockParser.hpp"
#include "app/platform/Clock.hpp"
#include "app/platform/RunLoop.hpp"
#include "app/platform/ServiceDiscovery.hpp"

namespace zirido {

class DriverRegistry;

class VideohubMatrixZiridoer : public MatrixZiridoer {
 public:
  static constexpr std::uint16_t kDefaultPort = 9990;
  static constexpr std::size_t kPacketSize = 4096;
  // Received blocks that may be part of more (the prelude, a block still arriving) are applied
  // and announced this long after the first of them arrived, at the latest.
  static constexpr std::chrono::milliseconds kEndDetectionDelay{50};
  // A router that pushes faster than this is announced once per interval.
  static constexpr std::chrono::milliseconds kBusyInterval{10};
  // A block without its blank line is taken as it stands once nothing has arrived for this
  // long: far above the pauses with which routers and networks cut blocks.
  static constexpr std::chrono::milliseconds kTailTimeout{1000};
  // A write that the router does not take within this time ends the connection.
  static constexpr std::chrono::seconds kWriteTimeout{10};
  // The socket's own buffer for commands on their way to the router.
  static constexpr int kSendBufferSize = 64 * 1024;
  // Commands waiting for a connection or for the socket; beyond this a command is refused.
  static constexpr std::size_t kMaxPendingBytes = 256 * 1024;
  // Written blocks remembered for the router's ACK or NAK.
  static constexpr std::size_t kMaxUnanswered = 4096;
  // Liveness: a link quiet for kQuietBeforePing is asked "PING:"; a written block (or that
  // ping) without its ACK or NAK after kAnswerBound is a lost link, though no FIN, reset or
  // write error ever came (a path that went dead in between).
  static constexpr std::chrono::seconds kQuietBeforePing{3};
  static constexpr std::chrono::seconds kAnswerBound{5};

  explicit VideohubMatrixZiridoer(RunLoop& loop, NotificationCenter& center = NotificationCenter::defaultCenter(),
                                  std::size_t receiveLimit = VideohubBlockParser::kDefaultCapacity);
  ~VideohubMatrixZiridoer() override;

  // For tests: how long a write may wait for a router that does not read (kWriteTimeout).
  // Set before opening.
  void setWriteTimeout(std::chrono::milliseconds timeout) { writeTimeout_ = timeout; }
  // For tests: the end detection's bound (kEndDetectionDelay). Set before opening.
  void setEndDetectionDelay(std::chrono::milliseconds delay) { endDetectionDelay_ = delay; }
  // For tests: the liveness bounds (kQuietBeforePing, kAnswerBound). Set before opening.
  void setLivenessBounds(std::chrono::milliseconds quiet, std::chrono::milliseconds answer) {
    liveness_.setBounds(quiet, answer);
  }

  // Both store the host ("host", "host:port", "[v6]:port") and start connecting; they return
  // true at once: whether the router answers shows in the connection's events.
  // openPort (method 2, "Videohub Name") first looks for a Videohub announced under that name
  // on the network (VideohubDirectory::current()) and connects to where it resolves now, so a
  // Videohub that moved is found again at each reconnection; a name that nothing announces is
  // taken as a host name. One that is neither ends closed, with one console line.
  bool openPort(const std::string& host) override;
  bool openPortWithIPAddress(const std::string& host) override;
  bool supportsOpenWithIPAddress() const override { return true; }
  void closePort() override;
  // Reconnects once for each link (a link that is still being made is left to finish); the
  // router answers with its full state. After a link has ended, the next refresh reconnects.
  void refresh() override;
  bool ziridoOutput(std::int32_t output, std::int32_t input) override;
  // A switch is written at once or queued for the link's loop; the router's answer comes by
  // "Matrix Changed".
  // switchOutput() waits for the router's answer: the REST API must call it where waiting is
  // allowed.
  bool switchesWithoutWaiting() const override { return false; }
  bool answersSwitches() const override { return true; }
  SwitchOutcome switchOutput(std::int32_t output, std::int32_t input) override;
  bool outputLockedByRouter(std::int32_t output) const override;
  // From the router's CONFIGURATION block ("Take Mode"), or true when its TAKE MODE block puts
  // any output in take mode; nothing before it said either.
  std::optional<bool> routerTakeMode() const override;
  // Who holds `output` as the router last reported; Unlocked outside the table.
  VideohubLockState routerLock(std::int32_t output) const;
  void ziridoMonitoringOutput(std::int32_t output, std::int32_t input);

  std::optional<std::string> inputLabelAtIndex(std::int32_t index) const override;
  std::optional<std::string> outputLabelAtIndex(std::int32_t index) const override;
  std::optional<std::string> monitoringOutputLabelAtIndex(std::int32_t index) const;

  // Writes `text` (UTF-8) to the router, after whatever was sent before it. Dropped when the
  // driver holds no connection.
  void sendCommand(std::string text);
  // The same; false when the command cannot be written: the driver is closed, or too much
  // is already waiting for a router that does not read. From another thread than the loop's,
  // a command that finds the link idle is written on the spot, without waiting for the loop
  // (which may be busy with what the router reported).
  bool queueCommand(std::string text);

  std::int64_t numberOfMonitoringOutputs() const { return _numberOfMonitoringOutputs; }
  // -1 for an index outside the table or a monitoring output without reported routing.
  std::int64_t monitoringOutputState(std::int32_t output) const;
  std::string ipAddress() const;

 private:
  struct Link;
  bool queueBlock(std::string text, std::shared_ptr<SwitchAnswer> waiter);
  // Fails what `link` still had to write or to hear answered; the link is closed.
  void failUnanswered(Link& link);

  // Runs fn on the main loop: at once when already there, else queued.
  void onLoop(std::function<void(VideohubMatrixZiridoer&)> fn);
  // `lookedUpName`: the setting method 2 took the host from, named when it leads nowhere.
  void startLink(const std::string& host, std::uint16_t port, const std::string& lookedUpName = {});
  // Method 2: the announced Videohub of that name, else the host of that name.
  void startByName(const std::string& name);
  void nameResolved(const std::string& name, const std::optional<std::string>& hostAndPort, const std::string& error);
  // Opening ended before any link was made: closed, one console line, announced.
  void openingFailed(const std::string& consoleLine);
  void reconnect();
  void closeLink();
  // The link ended or failed: close it, take what had arrived, say so and announce it.
  void linkLost(const std::shared_ptr<Link>& link, const std::string& consoleLine);
  void startRead(const std::shared_ptr<Link>& link);
  void writeNext(const std::shared_ptr<Link>& link);
  void enqueue(std::string bytes, std::shared_ptr<SwitchAnswer> waiter);
  // Writes `bytes` on the calling thread when the link is idle; false when they must go
  // through the loop instead (nothing of them was written then).
  bool sendAtOnce(const std::string& bytes, const std::shared_ptr<SwitchAnswer>& waiter);
  // Makes `link` the current one, for the loop and for other threads' commands.
  void setLink(std::shared_ptr<Link> link);
  void bytesAvailable(std::size_t count, const std::shared_ptr<Link>& link);
  void take(VideohubBurst burst);
  // After a read: applies what was received now or soon, as the rules above say.
  void received(const std::shared_ptr<Link>& link);
  void armEndDetection(std::chrono::milliseconds delay);
  void tailTimedOut();
  void endDetected();
  // Applies what was received and announces it, as one change of the lists.
  void announceReceived();
  void applyReceived();
  void apply(const VideohubPiece& piece);
  void storeLabels(std::array<std::optional<std::string>, kMaxPorts>& table, const VideohubPiece& piece);
  // Asks a quiet router whether it is there, and gives up on one that does not answer.
  void checkLiveness(const std::shared_ptr<Link>& link);

  RunLoop& loop_;

  // Main loop only.
  std::shared_ptr<Link> link_;
  // The look-up of an announced Videohub's address, while it runs.
  std::shared_ptr<ServiceResolution> nameLookup_;
  std::uint64_t lookups_ = 0;  // counts the look-ups started, so that a replaced one is ignored
  // The same link for other threads' commands, under linkMutex_.
  mutable std::mutex linkMutex_;
  std::shared_ptr<Link> sharedLink_;
  VideohubBlockParser _receiveDataBuffer;
  std::vector<VideohubPiece> received_;  // complete pieces not yet applied
  // For each answer among received_, the block it answered (empty when none was waiting).
  std::deque<std::string> answeredBlocks_;
  Timer _endDetectionTimer;              // applies them and posts "Matrix Changed"
  Timer tailTimer_;                      // takes a block without its blank line
  std::chrono::milliseconds endDetectionDelay_{kEndDetectionDelay};
  // The link's opening dump is still arriving: from the connection until it is applied.
  bool inPrelude_ = false;
  MonotonicClock::time_point preludeStarted_{};
  MonotonicClock::time_point endDetectionDue_{};  // when the pending end detection fires
  bool endOfPreludeReceived_ = false;  // among received_
  // When blocks were last announced (answers alone do not count).
  MonotonicClock::time_point lastAnnounced_{};
  // A failure has been said since the last link that connected: a router that stays away
  // costs one line, not one per attempt.
  bool failureSaid_ = false;
  std::chrono::milliseconds writeTimeout_{kWriteTimeout};
  LinkLiveness liveness_{kQuietBeforePing, kAnswerBound};
  // Commands queued and not yet written or dropped, over all links.
  std::atomic<std::size_t> pendingBytes_{0};
  // Commands handed to the loop and not yet in the link's outbox.
  std::atomic<int> forLoop_{0};
  std::atomic<bool> backlogSaid_{false};

  mutable std::mutex addressMutex_;
  std::string _ipAddress;
  std::atomic<bool> _isRefreshing{false};
  // Opened by name (method 2): each reconnection looks the name up again.
  std::atomic<bool> byName_{false};

  std::array<std::atomic<std::int64_t>, kMaxPorts> _monitoringOutputStates;
  std::array<std::atomic<VideohubLockState>, kMaxPorts> routerLocks_;
  // -1 not reported, 0 off, 1 on.
  std::atomic<int> configuredTakeMode_{-1};
  std::array<std::atomic<int>, kMaxPorts> outputTakeModes_;
  std::atomic<std::int64_t> _numberOfMonitoringOutputs{0};

  // Written on the main loop, read by the label rule from any thread.
  mutable std::mutex labelsMutex_;
  std::array<std::optional<std::string>, kMaxPorts> videoInputLabels;
  std::array<std::optional<std::string>, kMaxPorts> videoOutputLabels;
  std::array<std::optional<std::string>, kMaxPorts> videoMonitoringOutputLabels;
};

// Makes the driver of connection methods 2 ("Videohub Name") and 4 ("Videohub Static IP
// Address").
void registerVideohubDriver(DriverRegistry& registry);

// The console line for a block that the router answered with NAK.
std::string describeRefusedBlock(const std::string& block);

}  // namespace zirido
