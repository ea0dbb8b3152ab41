#pragma once
// A router offered by a router-sharing server elsewhere on the network (connection method 1),
// found by its DNS-SD service name ("TCP Server Name") among the discovered servers (a
// ServerDirectory). One-line commands, one at a time, each answered by one reply:
// "SET o i" for a switch (applied to the table at once), "MATRIXSIZE" then "GET 0", "GET 1"
// ... for a refresh. The next command goes out as soon as the reply to the one before has been
// taken, so a refresh runs at the server's pace; still never two commands unanswered at once.
// A 0.1-second tick sends what is queued while nothing is awaited and gives up on a reply after
// 1 second ("Resetting communication"). GETs are queued one at a time, each on the reply to the
// one before, so a switch asked for during a refresh goes out after the GET on the wire.
//
// A switch is made only when the server answers its SET with "OK". Anything else (FAILED,
// INCORRECT ARGUMENT, no reply within the time-out, the link ending first) puts the table back
// to the input it had, posts "Matrix Changed" and says so in one console line. A switch asked
// for on the main loop (the window) returns at once; one asked for on another thread (REST,
// D-Bus) waits, bounded by kSwitchWait, and returns the server's answer.
//
// Threads: the socket, the tick, the command queue and the receive buffer live on the main
// loop. A switch or a refresh may come from any thread (a REST switch comes from an HTTP
// connection's queue): the command is handed to the main loop, the routing entry is an
// atomic. The driver must be owned by a std::shared_ptr (the loop's handlers hold it weakly).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "app/core/MatrixZiridoer.hpp"
#include "app/protocols/line/LineProtocol.hpp"
#include "app/platform/Clock.hpp"
#include "app/platform/RunLoop.hpp"

namespace zirido {

class ServerDirectory;
class DriverRegistry;
class ServerInfo;

class TCPMatrixZiridoer : public MatrixZiridoer {
 public:
  static constexpr std::chrono::milliseconds kTickInterval{100};
  static constexpr std::chrono::milliseconds kReplyTimeout{1000};
  // A server that has sent nothing for this long, with a command given up on meanwhile, is taken
  // as gone (one console line; the core reconnects): a silent router is not "connected".
  static constexpr std::chrono::seconds kSilentBound{5};
  // How long a switch asked for off the main loop waits for its SET's reply: one reply time-out
  // and the tick that notices it, with room for a command already on the wire ahead of it.
  static constexpr std::chrono::milliseconds kSwitchWait = kSwitchAnswerWait;
  static constexpr std::size_t kReadSize = 2048;
  // TCP keeps no message boundaries: a reply that ends without a line end may still be
  // arriving, and is taken once the server has sent nothing more for this long (one tick, the
  // pace such a server had before; long enough for a delayed acknowledgement between two small
  // writes).
  static constexpr std::chrono::milliseconds kReplySettle = kTickInterval;
  // Bytes that arrive while no reply is awaited are kept for the next reply up to this much;
  // beyond it they are dropped, with one console line.
  static constexpr std::size_t kMaxBufferedBytes = 64 * 1024;
  // Commands waiting to be sent; a switch beyond this is refused, with one console line.
  static constexpr std::size_t kMaxQueuedCommands = 4096;
  // How long an open waits for a server found but not yet resolved to an address.
  static constexpr std::chrono::seconds kResolveWait{10};

  // `servers` holds the discovered servers; without it no server can be found.
  TCPMatrixZiridoer(RunLoop& loop, ServerDirectory* servers,
                    NotificationCenter& center = NotificationCenter::defaultCenter());
  ~TCPMatrixZiridoer() override;

  // Opens a connection to the discovered server of that service name; false when there is
  // none. Whether the server answers shows later in isConnected() and "Matrix Changed".
  bool openPort(const std::string& name) override;
  void closePort() override;
  // Queues "MATRIXSIZE", unless a refresh is already running.
  void refresh() override;
  // Queues "SET output input" and shows the switch in the table at once; false when the
  // driver is not open or too many commands wait already. Off the main loop it then waits
  // (kSwitchWait at most) and is false unless the server answered "OK".
  bool ziridoOutput(std::int32_t output, std::int32_t input) override;
  bool answersSwitches() const override { return true; }

  void setCurrentServer(std::shared_ptr<ServerInfo> server);
  bool isRefreshing() const { return _isRefreshing; }
  // Bytes received and not yet taken as a reply; main loop only.
  std::size_t bufferedByteCount() const { return _dataBuffer.size(); }

 private:
  struct Link;
  // The answer to one switch, as the thread that asked for it waits for it.
  struct SwitchWaiter {
    enum class State { waiting, made, failed };
    std::mutex mutex;
    std::condition_variable changed;
    State state = State::waiting;
    bool abandoned = false;  // the asking thread stopped waiting: not to be sent any more
    bool sent = false;
  };
  struct Command {
    std::string text;
    // A switch: its output, its input and the input the table had before it; -1 otherwise.
    std::int32_t output = -1;
    std::int32_t input = -1;
    std::int32_t previous = -1;
    std::shared_ptr<SwitchWaiter> waiter;  // null for a switch from the main loop
    bool isSwitch() const { return output >= 0; }
  };

  // Runs fn on the main loop: at once when already there, else queued.
  void onLoop(std::function<void(TCPMatrixZiridoer&)> fn);
  bool openOnLoop(const std::string& name);
  void closeOnLoop();
  void connectWhenResolved(MonotonicClock::time_point deadline);
  void connect();
  void openCompleted();
  void startRead(const std::shared_ptr<Link>& link);
  void bytesAvailable(std::size_t count);
  void linkLost(const std::string& line);
  void startUpdateTimer();
  void updateTimer();
  void queueCommand(std::string command);
  void queueSwitch(Command command);
  // The switch in flight, or skipped before sending, was not made: the table goes back.
  void switchFailed(Command& command, const std::string& line);
  void switchMade(Command& command);
  static void settle(SwitchWaiter& waiter, bool made);
  // The link ends: the switch on the wire, if any, and the switches still queued are failed
  // and their entries go back.
  void abandonInFlight();
  // Sends the first queued command when nothing is awaited.
  void sendNextCommand();
  // Takes what was received as the awaited reply.
  void takeWaitingReply();
  // A refresh given up before its end: the outputs it did not read show as unknown.
  void forgetUnreadOutputs();
  void sendFirstCommand();
  void sendCommand(const std::string& command);
  void takeReply(std::string_view bytes);
  void endRefresh();
  void unregisterFromServer();
  std::string clientDescription() const;

  RunLoop& loop_;
  ServerDirectory* servers_;

  // Main loop only.
  std::atomic<std::int32_t> _status{0};  // 0 closed, 1 ready to send, 2 waiting for a reply
  std::deque<Command> _commandsToSend;
  Command inFlight_;  // the last command sent, while its reply is awaited
  std::shared_ptr<ServerInfo> _currentServer;
  std::string serverName_;
  MonotonicClock::time_point _lastSentCommandDate{};
  MonotonicClock::time_point lastHeard_{};  // the server's last bytes, or the connection
  bool givenUpSinceHeard_ = false;           // a reply was given up on since lastHeard_
  std::shared_ptr<Link> link_;
  std::string _dataBuffer;
  Timer _updateTimer;
  Timer resolveTimer_;
  Timer replySettleTimer_;  // a reply without a line end, waiting to be complete
  std::int32_t _currentOutputIndex = 0;
  std::string lastSentCommand_;
  bool bufferOverflowSaid_ = false;

  std::atomic<bool> _isRefreshing{false};
  // Commands handed to the loop or waiting in the queue.
  std::atomic<std::size_t> pendingCommands_{0};
  std::atomic<bool> queueFullSaid_{false};
};

// Makes the driver of connection method 1 ("TCP Server Name").
void registerSharedRouterDriver(DriverRegistry& registry);

}  // namespace zirido
