#pragma once
// How a driver finds out that a link has gone silent without closing: a link quiet for
// `quiet` is probed (each protocol has its own probe), and a message left without an answer
// for longer than `answer` is a lost link. The link is looked at a few times within the
// shorter bound, so a silent router is found soon after the bound has passed.
//
// Main loop only.

#include <chrono>
#include <functional>

#include "app/platform/RunLoop.hpp"

namespace zirido {

class LinkLiveness {
 public:
  LinkLiveness(std::chrono::milliseconds quiet, std::chrono::milliseconds answer) : quiet_(quiet), answer_(answer) {}

  void setBounds(std::chrono::milliseconds quiet, std::chrono::milliseconds answer) {
    quiet_ = quiet;
    answer_ = answer;
  }
  std::chrono::milliseconds answerBound() const { return answer_; }

  // A message sent this long ago and still unanswered: the link is lost.
  bool overdue(std::chrono::steady_clock::duration waited) const { return waited > answer_; }
  // Nothing heard for this long: time to probe.
  bool quiet(std::chrono::steady_clock::duration silent) const { return silent > quiet_; }

  // Runs `check` on `loop` at the next look; replaces a look still pending.
  void scheduleCheck(RunLoop& loop, std::function<void()> check);
  void cancel() { timer_.cancel(); }

 private:
  std::chrono::milliseconds quiet_;
  std::chrono::milliseconds answer_;
  Timer timer_;
};

}  // namespace zirido
