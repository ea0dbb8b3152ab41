#pragma once
// The process's diagnostic console: one line per message on stderr, prefixed with the local
// time, the program name and the process and thread ids. Tests read the same lines through a
// Capture, which sees every line written while it lives, from any thread.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/Format.hpp"

namespace zirido {

class ConsoleLog {
 public:
  // The name shown in every line; main() sets it from the program's name.
  static void setProgramName(std::string name);
  static std::string programName();

  // When false, lines go only to the captures (tests keep their output quiet with it).
  static void setEchoToStderr(bool echo);

  // Also receives every line as stderr shows it, in order; called with the log's lock held,
  // so it must not write console lines itself and should hand the line on quickly.
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual void append(std::string line) = 0;
  };
  // One sink at a time; nullptr removes it.
  static void setSink(std::shared_ptr<Sink> sink);

  // Writes one line. Embedded line breaks are kept: the line is the message.
  static void write(std::string_view message);

  template <typename... Args>
  static void log(std::string_view fmt, const Args&... args) {
    write(format(fmt, args...));
  }

  // While one lives on a thread, the lines that thread writes go to stderr and the sink
  // together when it ends, with one write, each with the time it was written; captures see
  // each line at once. For a burst of lines made in one go (what one reading of a router
  // brought), and for lines that should not delay what they describe. One inside another
  // adds to the outer one.
  class Batch {
   public:
    Batch();
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    friend class ConsoleLog;
    bool outermost_;
    std::string lines_;
  };

  // Collects the messages (without the prefix) written while it exists.
  class Capture {
   public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<std::string> lines() const;
    bool contains(std::string_view message) const;
    std::size_t count(std::string_view message) const;
    void clear();

   private:
    friend class ConsoleLog;
    void append(std::string_view message);
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
  };
};

}  // namespace zirido
