#pragma once
// `router-sim kumo` as a real HTTP peer on loopback, with the requests it printed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.hpp"

namespace zirido::test {

class KumoSim {
 public:
  // Listens on 127.0.0.1 (a free port) unless `args` name --listen; `args` follow "kumo".
  explicit KumoSim(std::vector<std::string> args = {});
  KumoSim(const KumoSim&) = delete;
  KumoSim& operator=(const KumoSim&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The lines printed so far after the first ("connection", "GET ...", "POST ...").
  std::vector<std::string> lines() const;
  std::vector<std::string> requests() const;  // the GET and POST lines only
  std::size_t count(const std::string& prefix) const;
  bool waitFor(const std::string& text) const;
  void stop();
  // SIGHUP: a switch at the panel; SIGUSR1: stop answering; SIGUSR2: answer again.
  void signal(int sig) const;

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> child_;
  std::uint16_t port_ = 0;
};

// The query that reads `parameter`.
std::string readOf(const std::string& parameter);

}  // namespace zirido::test
