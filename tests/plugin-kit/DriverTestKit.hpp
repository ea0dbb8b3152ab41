#pragma once
// The driver test kit: what every serial plug-in's tests are made of.
//
// - FaultInjectingPort stands in for the port functions of the kit it is linked with (link the
//   plug-in's <name>_driver library into the test): it passes each step to the real port,
//   records it with the line settings and pauses asked for, and fails the chosen step.
//   sweepFailingSteps runs a scenario again and again with the port failing at step 1, 2, ...
//   until a run meets no failure, so every step of open / refresh / switch is failed once.
// - Transcript holds a recorded session: the driver calls, the bytes the router received and
//   sent during each, and what the driver reported. recordTranscript makes one against
//   `router-sim`; replayTranscript plays the router's side back on a pseudo-terminal and
//   checks that the driver sends the same bytes and reports the same results.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugin-kit/CMatrixZiridoer.hpp"
#include "plugin-kit/SerialExchange.hpp"
#include "plugin-kit/SerialMatrixZiridoer.hpp"

namespace zirido::drivertest {

using Bytes = std::vector<std::uint8_t>;

// One step a driver asked of its port.
struct PortStep {
  enum class Kind { Open, Configure, Flush, Write, Pause, Read, Close };
  Kind kind;
  int number;        // 1-based, in the order asked
  bool failed;       // the fault was injected here
  double startedAt;  // monotonic seconds
  double endedAt;
  std::chrono::microseconds pause{0};
};
const char* kindName(PortStep::Kind kind);

class FaultInjectingPort : public SerialPortIo {
 public:
  // The port fails at step `failAt` only (Once), or at every step from there on (Unplugged: the
  // router went away). 0 never fails: the port only records.
  enum class Fault { Once, Unplugged };
  explicit FaultInjectingPort(int failAt = 0, Fault fault = Fault::Unplugged);
  ~FaultInjectingPort() override;
  FaultInjectingPort(const FaultInjectingPort&) = delete;
  FaultInjectingPort& operator=(const FaultInjectingPort&) = delete;

  int open(const char* ttyName) override;
  void configure(int fd, const SerialLineSettings& settings) override;
  void flush(int fd) override;
  long write(int fd, const std::uint8_t* bytes, std::size_t count) override;
  void pause(std::chrono::microseconds duration) override;
  bool readBytes(int fd, std::int32_t count, std::uint8_t* buffer, double timeoutSeconds) override;
  bool readBytesUntilCharacter(int fd, std::int32_t* count, std::uint8_t* buffer, std::uint8_t terminator,
                               double timeoutSeconds) override;
  void close(int fd) override;

  const std::vector<PortStep>& steps() const { return steps_; }
  int stepCount() const { return static_cast<int>(steps_.size()); }
  // Whether a failure was injected at a step numbered after `from`, up to `to` (counts).
  bool failedBetween(int from, int to) const;
  bool injected() const { return failedBetween(0, stepCount()); }
  // The line settings of every configure step.
  const std::vector<SerialLineSettings>& configured() const { return configured_; }
  // Descriptors opened through this port and not closed yet.
  int openDescriptors() const { return openDescriptors_; }

 private:
  // Numbers the next step and says whether it fails.
  bool begin(PortStep::Kind kind);
  void end();

  int failAt_;
  Fault fault_;
  std::vector<PortStep> steps_;
  std::vector<SerialLineSettings> configured_;
  int openDescriptors_ = 0;
};

// For each write a driver made, what came before the first read after it: the pauses it asked
// for and the seconds that passed from the end of the write to the start of the read. A write
// with no read after it is left out.
struct CommandGap {
  std::chrono::microseconds paused{0};
  double seconds = 0;
};
std::vector<CommandGap> commandGaps(const FaultInjectingPort& port);

// Runs `scenario` with a port failing at step 1, 2, ... (installed for the run) until a run
// meets no failure. Returns the number of runs, the last without a fault.
int sweepFailingSteps(FaultInjectingPort::Fault fault, const std::function<void(FaultInjectingPort&)>& scenario,
                      int maxRuns = 200);

// A recorded session. The file has one line per entry:
//   # ...                 a comment
//   > open NAME | > close | > refresh | > switch OUTPUT INPUT | > address N   a driver call
//   sim CONTROL           a control line for router-sim while recording ("reply 85")
//   rx HEX / tx HEX       bytes the router received / sent during the call before
//   < yes|no connected|disconnected OUTPUT-STATES...            what the driver reported
struct TranscriptCall {
  std::string call;                   // "open sim-port", "switch 0 4", ...
  std::vector<std::string> controls;  // for router-sim, before the call
  std::vector<std::string> exchange;  // "rx ..." and "tx ..." lines, in order
  std::string outcome;                // "yes connected 0 0"
};

struct Transcript {
  std::vector<std::string> comments;
  std::vector<TranscriptCall> calls;

  static std::optional<Transcript> read(const std::string& path, std::string& error);
  std::string text() const;
};

// Makes one driver call of a transcript and describes the outcome as a "<" line would. Each of
// these takes a driver of either base class.
std::string callDriver(CMatrixZiridoer& driver, const std::string& call);
std::string callDriver(SerialMatrixZiridoer& driver, const std::string& call);

// Runs the transcript's calls on `driver` against `router-sim <simArguments> --link LINK`
// (the driver opens LINK's file name) and returns the session as it happened.
Transcript recordTranscript(const Transcript& script, CMatrixZiridoer& driver, std::vector<std::string> simArguments,
                            const std::string& link);
Transcript recordTranscript(const Transcript& script, SerialMatrixZiridoer& driver,
                            std::vector<std::string> simArguments, const std::string& link);

// Plays the router's side of `transcript` on a pseudo-terminal behind `link` while `driver`
// makes the calls. Returns the differences, empty when the driver behaved as recorded.
std::vector<std::string> replayTranscript(const Transcript& transcript, CMatrixZiridoer& driver,
                                          const std::string& link);
std::vector<std::string> replayTranscript(const Transcript& transcript, SerialMatrixZiridoer& driver,
                                          const std::string& link);

// Why a run may not record: ZIRIDO_RECORD_TRANSCRIPTS set while CI is "true" (or "1"), where the
// run that checks the golden files must never be the one that rewrites them. Nothing otherwise.
std::optional<std::string> recordingRefusal();

// A plug-in's recorded session at `path`: recorded afresh against `router-sim <simArguments>`
// (and written back to `path` when ZIRIDO_RECORD_TRANSCRIPTS is set, unless recordingRefusal()
// says no: then that is the one problem returned and nothing runs), then replayed to another
// driver. Returns what no longer holds (the file unreadable, the simulator answering otherwise,
// the driver behaving otherwise), empty when the session still describes both.
std::vector<std::string> checkRecordedSession(const std::string& path,
                                              const std::function<std::unique_ptr<CMatrixZiridoer>()>& makeDriver,
                                              const std::vector<std::string>& simArguments, const std::string& link);
std::vector<std::string> checkRecordedSession(const std::string& path,
                                              const std::function<std::unique_ptr<SerialMatrixZiridoer>()>& makeDriver,
                                              const std::vector<std::string>& simArguments, const std::string& link);

}  // namespace zirido::drivertest
