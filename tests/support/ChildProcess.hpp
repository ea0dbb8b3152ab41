#pragma once
// A program started by a test, with its stdout and stderr in files, stopped when the test ends.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace zirido::test {

class ChildProcess {
 public:
  // Starts `program` with `args`; its output goes to files in `dir`. `env` entries
  // ("NAME=value") are added to the test's own environment, replacing its entry of that name.
  ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& dir,
               const std::vector<std::string>& env = {});
  ~ChildProcess();  // SIGKILL when still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // Exit code, or 128 + signal number; -1 when it did not end within `timeout` (scaled by the
  // test patience).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // True once the program has ended (it is not reaped here).
  bool ended() const;
  std::string out() const;
  std::string err() const;
  // Waits until stdout (or stderr) contains `text`; false after `timeout` (scaled by the test
  // patience), or as soon as the program has ended without writing it.
  bool waitForOut(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool waitForErr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::filesystem::path out_;
  std::filesystem::path err_;
};

// A fresh temporary folder, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& p);
// Writes `bytes` to `p`, making its folders first.
void writeFile(const std::filesystem::path& p, const std::string& bytes);

}  // namespace zirido::test
