#pragma once
// Runs an external tool with an argument vector (never through a shell), with its standard
// input from /dev/null, its output captured or written to a file up to a cap, and a time
// limit. A tool that is missing, cannot start, fails or runs too long is a result, not an
// exception.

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

}  // namespace zirido
