#include "tests/plugin-kit/DriverTestKit.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "plugin-kit/SerialPort.hpp"
#include "tests/plugin-kit/SerialTestSupport.hpp"

namespace zirido::drivertest {
namespace fs = std::filesystem;

const char* kindName(PortStep::Kind kind) {
  switch (kind) {
    case PortStep::Kind::Open:
      return "open";
    case PortStep::Kind::Configure:
      return "configure";
    case PortStep::Kind::Flush:
      return "flush";
    case PortStep::Kind::Write:
      return "write";
    case PortStep::Kind::Pause:
      return "pause";
    case PortStep::Kind::Read:
      return "read";
    case PortStep::Kind::Close:
      return "close";
  }
  return "?";
}

FaultInjectingPort::FaultInjectingPort(int failAt, Fault fault) : failAt_(failAt), fault_(fault) {
  setSerialPortIo(this);
}

FaultInjectingPort::~FaultInjectingPort() { setSerialPortIo(nullptr); }

bool FaultInjectingPort::begin(PortStep::Kind kind) {
  const int number = stepCount() + 1;
  const bool fails = failAt_ > 0 && (number == failAt_ || (fault_ == Fault::Unplugged && number > failAt_));
  steps_.push_back({kind, number, fails, CurrentTimeInSeconds(), 0.0});
  return fails;
}

void FaultInjectingPort::end() { steps_.back().endedAt = CurrentTimeInSeconds(); }

bool FaultInjectingPort::failedBetween(int from, int to) const {
  for (const auto& step : steps_) {
    if (step.number > from && step.number <= to && step.failed) return true;
  }
  return false;
}

int FaultInjectingPort::open(const char* ttyName) {
  const bool fails = begin(PortStep::Kind::Open);
  const int fd = fails ? -1 : SerialPortIo::open(ttyName);
  if (fd > 0) ++openDescriptors_;
  end();
  return fd;
}

void FaultInjectingPort::configure(int fd, const SerialLineSettings& settings) {
  // A failed settings change leaves the line as it was; the driver cannot tell.
  if (!begin(PortStep::Kind::Configure)) SerialPortIo::configure(fd, settings);
  configured_.push_back(settings);
  end();
}

void FaultInjectingPort::flush(int fd) {
  if (!begin(PortStep::Kind::Flush)) SerialPortIo::flush(fd);
  end();
}

long FaultInjectingPort::write(int fd, const std::uint8_t* bytes, std::size_t count) {
  const bool fails = begin(PortStep::Kind::Write);
  long written = -1;
  if (fails) {
    errno = EIO;
  } else {
    written = SerialPortIo::write(fd, bytes, count);
  }
  end();
  return written;
}

void FaultInjectingPort::pause(std::chrono::microseconds duration) {
  begin(PortStep::Kind::Pause);
  steps_.back().pause = duration;
  SerialPortIo::pause(duration);  // a pause cannot fail; it is counted so that sweeps pass it
  end();
}

bool FaultInjectingPort::readBytes(int fd, std::int32_t count, std::uint8_t* buffer, double timeoutSeconds) {
  const bool fails = begin(PortStep::Kind::Read);
  const bool read = !fails && SerialPortIo::readBytes(fd, count, buffer, timeoutSeconds);
  end();
  return read;
}

bool FaultInjectingPort::readBytesUntilCharacter(int fd, std::int32_t* count, std::uint8_t* buffer,
                                                 std::uint8_t terminator, double timeoutSeconds) {
  const bool fails = begin(PortStep::Kind::Read);
  bool found = false;
  if (fails) {
    *count = 0;
  } else {
    found = SerialPortIo::readBytesUntilCharacter(fd, count, buffer, terminator, timeoutSeconds);
  }
  end();
  return found;
}

void FaultInjectingPort::close(int fd) {
  // The descriptor goes whatever close reports, so a failing close still closes.
  begin(PortStep::Kind::Close);
  SerialPortIo::close(fd);
  --openDescriptors_;
  end();
}

std::vector<CommandGap> commandGaps(const FaultInjectingPort& port) {
  std::vector<CommandGap> gaps;
  const auto& steps = port.steps();
  for (auto write = steps.begin(); write != steps.end(); ++write) {
    if (write->kind != PortStep::Kind::Write) continue;
    const auto read =
        std::find_if(write, steps.end(), [](const PortStep& s) { return s.kind == PortStep::Kind::Read; });
    if (read == steps.end()) continue;
    CommandGap gap;
    for (auto step = write; step != read; ++step) gap.paused += step->pause;
    gap.seconds = read->startedAt - write->endedAt;
    gaps.push_back(gap);
  }
  return gaps;
}

int sweepFailingSteps(FaultInjectingPort::Fault fault, const std::function<void(FaultInjectingPort&)>& scenario,
                      int maxRuns) {
  for (int failAt = 1; failAt <= maxRuns; ++failAt) {
    FaultInjectingPort port(failAt, fault);
    scenario(port);
    if (!port.injected()) return failAt;
  }
  return maxRuns + 1;
}

namespace {

std::string trim(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text;
}

Bytes hexToBytes(const std::string& text) {
  Bytes bytes;
  std::istringstream words(text.substr(0, text.find(" (")));
  std::string word;
  while (words >> word) bytes.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
  return bytes;
}

std::string bytesToHex(const Bytes& bytes) {
  std::string text;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
    text += (i ? " " : "") + std::string(buf);
  }
  return text;
}

}  // namespace

std::optional<Transcript> Transcript::read(const std::string& path, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return std::nullopt;
  }
  Transcript transcript;
  std::vector<std::string> controls;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    line = trim(line);
    if (line.empty()) continue;
    if (line.starts_with("#")) {
      transcript.comments.push_back(line);
    } else if (line.starts_with("sim ")) {
      controls.push_back(line.substr(4));
    } else if (line.starts_with("> ")) {
      transcript.calls.push_back({line.substr(2), std::move(controls), {}, {}});
      controls.clear();
    } else if (!transcript.calls.empty() && (line.starts_with("rx ") || line.starts_with("tx "))) {
      transcript.calls.back().exchange.push_back(line);
    } else if (!transcript.calls.empty() && line.starts_with("< ")) {
      transcript.calls.back().outcome = line.substr(2);
    } else {
      error = path + ":" + std::to_string(number) + ": cannot read '" + line + "'";
      return std::nullopt;
    }
  }
  return transcript;
}

std::string Transcript::text() const {
  std::string out;
  for (const auto& comment : comments) out += comment + "\n";
  for (const auto& call : calls) {
    for (const auto& control : call.controls) out += "sim " + control + "\n";
    out += "> " + call.call + "\n";
    for (const auto& line : call.exchange) out += line + "\n";
    out += "< " + call.outcome + "\n";
  }
  return out;
}

namespace {

// Both base classes of a driver offer the same operations under the same names.
template <class Driver>
std::string callAnyDriver(Driver& driver, const std::string& call) {
  std::istringstream words(call);
  std::string verb;
  words >> verb;
  std::string result = "-";
  if (verb == "open") {
    std::string name;
    words >> name;
    result = driver.openPort(name) ? "yes" : "no";
  } else if (verb == "close") {
    driver.closePort();
  } else if (verb == "refresh") {
    driver.refresh();
  } else if (verb == "address") {
    std::int32_t address = 0;
    words >> address;
    driver.setAddress(address);
  } else if (verb == "switch") {
    std::int32_t output = 0;
    std::int32_t input = 0;
    words >> output >> input;
    result = driver.ziridoOutput(output, input) ? "yes" : "no";
  } else {
    return "unknown call '" + call + "'";
  }
  std::string outcome = result + (driver.isConnected() ? " connected" : " disconnected");
  for (std::int32_t output = 0; output < std::min(driver.numberOfOutputs(), kKitMaxPorts); ++output) {
    outcome += " " + std::to_string(driver.outputState(output));
  }
  return outcome;
}

using DriverCall = std::function<std::string(const std::string& call)>;

Transcript recordWith(const Transcript& script, const DriverCall& callDriver, std::vector<std::string> simArguments,
                      const std::string& link) {
  simArguments.insert(simArguments.end(), {"--link", link});
  serialtest::RouterSim sim(simArguments);
  Transcript session{script.comments, {}};
  if (!sim.waitUntilReady()) return session;
  for (const auto& call : script.calls) {
    TranscriptCall happened{call.call, call.controls, {}, {}};
    for (const auto& control : call.controls) sim.control(control);
    happened.outcome = callDriver(call.call);
    for (const auto& line : sim.sync().value_or(std::vector<std::string>{"(no answer from router-sim)"})) {
      if (line.starts_with("rx ") || line.starts_with("tx ") || line.starts_with("("))
        happened.exchange.push_back(line);
    }
    session.calls.push_back(std::move(happened));
  }
  return session;
}

// The router's side of a transcript on a pseudo-terminal: waits for each "rx" and answers
// with the "tx" lines that follow it.
class TranscriptRouter {
 public:
  TranscriptRouter(const Transcript& transcript, const std::string& link) : pty_(link) {
    for (std::size_t i = 0; i < transcript.calls.size(); ++i) {
      for (const auto& line : transcript.calls[i].exchange)
        steps_.push_back({i, line.starts_with("rx "), hexToBytes(line.substr(3))});
    }
    thread_ = std::thread([this] { run(); });
  }
  ~TranscriptRouter() {
    stop_ = true;
    thread_.join();
  }

  // Waits until the router has gone through every step of call `index`; false if it is
  // still waiting for bytes a few seconds later.
  bool finishedCall(std::size_t index) {
    for (int i = 0; i < 3000; ++i) {
      if (position_ >= steps_.size() || steps_[position_].call > index) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  std::vector<std::string> differences() {
    std::lock_guard lock(mutex_);
    return differences_;
  }
  // Bytes that arrived beyond the transcript.
  Bytes leftOver() {
    finishedCall(SIZE_MAX - 1);
    Bytes rest;
    struct pollfd p {
      pty_.master(), POLLIN, 0
    };
    while (::poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
      std::uint8_t buf[256];
      const ssize_t n = ::read(pty_.master(), buf, sizeof buf);
      if (n <= 0) break;
      rest.insert(rest.end(), buf, buf + n);
    }
    return rest;
  }

 private:
  struct Step {
    std::size_t call;
    bool received;  // rx: the router waits for these bytes; tx: it sends them
    Bytes bytes;
  };

  void run() {
    Bytes pending;
    while (!stop_ && position_ < steps_.size()) {
      const Step& step = steps_[position_];
      if (!step.received) {
        pty_.send(step.bytes);
        ++position_;
        continue;
      }
      if (pending.size() >= step.bytes.size()) {
        const Bytes got(pending.begin(), pending.begin() + static_cast<long>(step.bytes.size()));
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(step.bytes.size()));
        if (got != step.bytes) {
          std::lock_guard lock(mutex_);
          differences_.push_back("router expected rx " + bytesToHex(step.bytes) + ", got rx " + bytesToHex(got));
        }
        ++position_;
        continue;
      }
      struct pollfd p {
        pty_.master(), POLLIN, 0
      };
      if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
      std::uint8_t buf[256];
      const ssize_t n = ::read(pty_.master(), buf, sizeof buf);
      if (n > 0) pending.insert(pending.end(), buf, buf + n);
    }
  }

  serialtest::TestPty pty_;
  std::vector<Step> steps_;
  std::atomic<std::size_t> position_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> differences_;
  std::thread thread_;
};

std::vector<std::string> replayWith(const Transcript& transcript, const DriverCall& callDriver,
                                    const std::string& link) {
  std::vector<std::string> differences;
  TranscriptRouter router(transcript, link);
  for (std::size_t i = 0; i < transcript.calls.size(); ++i) {
    const auto& call = transcript.calls[i];
    const std::string outcome = callDriver(call.call);
    if (!router.finishedCall(i)) differences.push_back("> " + call.call + ": the router still waits for bytes");
    if (outcome != call.outcome) {
      differences.push_back("> " + call.call + ": reported '" + outcome + "', recorded '" + call.outcome + "'");
    }
  }
  const Bytes rest = router.leftOver();
  if (!rest.empty()) differences.push_back("the driver sent more than recorded: " + bytesToHex(rest));
  for (auto& d : router.differences()) differences.push_back(std::move(d));
  return differences;
}

template <class Driver>
std::vector<std::string> checkWith(const std::string& path, const std::function<std::unique_ptr<Driver>()>& makeDriver,
                                   const std::vector<std::string>& simArguments, const std::string& link) {
  if (auto refusal = recordingRefusal()) return {*refusal};
  std::string error;
  auto transcript = Transcript::read(path, error);
  if (!transcript) return {error};
  std::vector<std::string> problems;
  auto recorder = makeDriver();
  const Transcript fresh = recordTranscript(*transcript, *recorder, simArguments, link);
  recorder.reset();
  if (std::getenv("ZIRIDO_RECORD_TRANSCRIPTS")) {
    std::ofstream(path) << fresh.text();
    transcript = fresh;
  }
  if (fresh.text() != transcript->text()) {
    problems.push_back("router-sim no longer answers as recorded in " + path + "; it answered:\n" + fresh.text());
  }
  auto driver = makeDriver();
  for (auto& difference : replayTranscript(*transcript, *driver, link)) problems.push_back(std::move(difference));
  return problems;
}

}  // namespace

std::optional<std::string> recordingRefusal() {
  if (!std::getenv("ZIRIDO_RECORD_TRANSCRIPTS")) return std::nullopt;
  const char* ci = std::getenv("CI");
  if (!ci) return std::nullopt;
  std::string value = ci;
  for (auto& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (value != "true" && value != "1") return std::nullopt;
  return "ZIRIDO_RECORD_TRANSCRIPTS is refused under CI=true: a golden file is never rewritten by the run that "
         "checks it; record on a workstation and review the file";
}

std::string callDriver(CMatrixZiridoer& driver, const std::string& call) { return callAnyDriver(driver, call); }
std::string callDriver(SerialMatrixZiridoer& driver, const std::string& call) { return callAnyDriver(driver, call); }

Transcript recordTranscript(const Transcript& script, CMatrixZiridoer& driver, std::vector<std::string> simArguments,
                            const std::string& link) {
  return recordWith(script, [&](const std::string& call) { return callAnyDriver(driver, call); },
                    std::move(simArguments), link);
}
Transcript recordTranscript(const Transcript& script, SerialMatrixZiridoer& driver,
                            std::vector<std::string> simArguments, const std::string& link) {
  return recordWith(script, [&](const std::string& call) { return callAnyDriver(driver, call); },
                    std::move(simArguments), link);
}

std::vector<std::string> replayTranscript(const Transcript& transcript, CMatrixZiridoer& driver,
                                          const std::string& link) {
  return replayWith(transcript, [&](const std::string& call) { return callAnyDriver(driver, call); }, link);
}
std::vector<std::string> replayTranscript(const Transcript& transcript, SerialMatrixZiridoer& driver,
                                          const std::string& link) {
  return replayWith(transcript, [&](const std::string& call) { return callAnyDriver(driver, call); }, link);
}

std::vector<std::string> checkRecordedSession(const std::string& path,
                                              const std::function<std::unique_ptr<CMatrixZiridoer>()>& makeDriver,
                                              const std::vector<std::string>& simArguments, const std::string& link) {
  return checkWith(path, makeDriver, simArguments, link);
}
std::vector<std::string> checkRecordedSession(const std::string& path,
                                              const std::function<std::unique_ptr<SerialMatrixZiridoer>()>& makeDriver,
                                              const std::vector<std::string>& simArguments, const std::string& link) {
  return checkWith(path, makeDriver, simArguments, link);
}

}  // namespace zirido::drivertest
