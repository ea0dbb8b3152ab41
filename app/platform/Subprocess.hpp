#pragma once
// Runs an external tool with an argument vector (never through a shell), with its standard
// input from /dev/null, its output captured or written to a file up to a cap, and a time
// limit. A tool that is missing, cannot start, fails or runs too long is a result, not an
// exception.
//
// A program that may outlive the call (xdg-open, which may run as long as the browser it
// starts) is started detached instead: the call returns once it runs, and the process's one
// reaper thread ("zirido-reaper", started with the first detached program) collects its exit
// status, so it never stays a zombie. One still running when this process ends is left to init.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zirido {

struct SubprocessOptions {
  std::filesystem::path workingDirectory;  // empty: the caller's
  std::filesystem::path outputFile;        // empty: the output is kept in the result
  std::uintmax_t maxOutput = 16u << 20;    // bytes of output kept; the rest ends the tool
  std::chrono::milliseconds timeout{120000};
  // Where a program name without "/" is looked up; empty: $PATH.
  std::string searchPath;
};

struct SubprocessResult {
  bool started = false;  // false: missing or not executable (see `error`)
  int exitStatus = -1;   // the exit code; -1 after a signal
  bool timedOut = false;
  bool truncated = false;   // the output passed maxOutput and the tool was stopped
  std::string output;       // the standard output, unless it went to a file
  std::string errorOutput;  // the first 64 KiB of the standard error
  std::string error;        // why it did not start, or how writing the output file failed

  bool succeeded() const { return started && exitStatus == 0 && !timedOut && error.empty(); }
  // One line for a note: "not found", "exited with status 1: <first line of stderr>", ...
  std::string failureText() const;
};

// The program's full path along `searchPath` (or $PATH); empty when none is executable.
std::filesystem::path findProgram(const std::string& name, const std::string& searchPath = {});

SubprocessResult runSubprocess(const std::vector<std::string>& arguments, const SubprocessOptions& options = {});

struct DetachedSubprocess {
  pid_t pid = -1;  // the started program; -1 when it did not start
  int error = 0;   // why it did not start, as an errno value (ENOENT: no such program)

  bool started() const { return pid > 0; }
};

// Starts the program along `searchPath` (or $PATH) with this process's standard input, output
// and error, and returns without waiting for it.
DetachedSubprocess startDetachedSubprocess(const std::vector<std::string>& arguments,
                                           const std::string& searchPath = {});

}  // namespace zirido
