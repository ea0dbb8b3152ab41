#include "app/platform/ConsoleLog.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "app/platform/Clock.hpp"

namespace zirido {
namespace {

struct State {
  std::mutex mutex;
  std::string programName = "tessaray-zirido";
  std::vector<ConsoleLog::Capture*> captures;
  std::shared_ptr<ConsoleLog::Sink> sink;
};

State& state() {
  static State s;  // never destroyed before the last log line of a static destructor
  return s;
}

std::atomic<bool> echoToStderr{true};

// The outermost batch of this thread, if any.
thread_local ConsoleLog::Batch* currentBatch = nullptr;

// Lines made with the log's lock held.
void emitLocked(State& s, std::string text) {
  if (echoToStderr) {
    // One write per line or batch, so lines from several threads never interleave.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
  if (s.sink) s.sink->append(std::move(text));
}

}  // namespace

void ConsoleLog::setProgramName(std::string name) {
  std::lock_guard lock(state().mutex);
  state().programName = std::move(name);
}

std::string ConsoleLog::programName() {
  std::lock_guard lock(state().mutex);
  return state().programName;
}

void ConsoleLog::setEchoToStderr(bool echo) { echoToStderr = echo; }

void ConsoleLog::setSink(std::shared_ptr<Sink> sink) {
  std::shared_ptr<Sink> old;  // let go of outside the lock: a sink may log while it ends
  std::lock_guard lock(state().mutex);
  old.swap(state().sink);
  state().sink = std::move(sink);
}

void ConsoleLog::write(std::string_view message) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  for (Capture* capture : s.captures) capture->append(message);
  if (!echoToStderr && !s.sink) return;
  // "<timestamp> <program>[<pid>:<thread>] <message>", put together directly: this runs for
  // every line, often on the way of a switch.
  std::string line = formatLocalTimestamp(wallNow());
  line.reserve(line.size() + s.programName.size() + message.size() + 32);
  line += ' ';
  line += s.programName;
  line += '[';
  line += std::to_string(getpid());
  line += ':';
  line += std::to_string(static_cast<long>(syscall(SYS_gettid)));
  line += "] ";
  line += message;
  line += '\n';
  if (currentBatch) {
    currentBatch->lines_ += line;
    return;
  }
  emitLocked(s, std::move(line));
}

ConsoleLog::Batch::Batch() : outermost_(currentBatch == nullptr) {
  if (outermost_) currentBatch = this;
}

ConsoleLog::Batch::~Batch() {
  if (!outermost_) return;
  currentBatch = nullptr;
  if (lines_.empty()) return;
  State& s = state();
  std::lock_guard lock(s.mutex);
  emitLocked(s, std::move(lines_));
}

ConsoleLog::Capture::Capture() {
  std::lock_guard lock(state().mutex);
  state().captures.push_back(this);
}

ConsoleLog::Capture::~Capture() {
  std::lock_guard lock(state().mutex);
  auto& c = state().captures;
  c.erase(std::remove(c.begin(), c.end(), this), c.end());
}

void ConsoleLog::Capture::append(std::string_view message) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(message);
}

std::vector<std::string> ConsoleLog::Capture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool ConsoleLog::Capture::contains(std::string_view message) const { return count(message) > 0; }

std::size_t ConsoleLog::Capture::count(std::string_view message) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), message));
}

void ConsoleLog::Capture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace zirido
