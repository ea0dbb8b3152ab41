/*
 * Starts router-sim in its kumo mode as a child process and learns its loopback port from the
 * first line the child prints. Each query then re-reads all the output printed so far and skips
 * that first line, so counts and request lists grow as the simulator logs more.
 */
#include "tests/kumo/KumoTestSupport.hpp"

#include <signal.h>

#include <chrono>
#include <sstream>

namespace zirido::test {

KumoSim::KumoSim(std::vector<std::string> args) {
  bool listens = false;
  // A listen address is added only when the caller gave none; port 0 lets the system pick a free
  // port.
  for (const auto& arg : args) listens = listens || arg == "--listen";
  args.insert(args.begin(), "kumo");
  if (!listens) {
    args.push_back("--listen");
    args.push_back("127.0.0.1:0");
  }
  child_ = std::make_unique<ChildProcess>(std::string(ZIRIDO_BIN_DIR) + "/router-sim", args, dir_.path());
  // If no listening line appears within 20 s, port_ stays 0 and address() names port 0.
  if (!child_->waitForOut(" listening on ", std::chrono::seconds(20))) return;
  const auto out = child_->out();
  const auto lineEnd = out.find('\n');
  const auto first = out.substr(0, lineEnd);
  const auto colon = first.rfind(':');
  if (colon != std::string::npos) port_ = static_cast<std::uint16_t>(std::stoi(first.substr(colon + 1)));
}

std::vector<std::string> KumoSim::lines() const {
  std::vector<std::string> result;
  std::istringstream in(child_->out());
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    // The first line is the listening announcement, not traffic, so it is skipped.
    if (!first) result.push_back(line);
    first = false;
  }
  return result;
}

std::vector<std::string> KumoSim::requests() const {
  std::vector<std::string> result;
  for (const auto& line : lines()) {
    if (line.starts_with("GET ") || line.starts_with("POST ")) result.push_back(line);
  }
  return result;
}

std::size_t KumoSim::count(const std::string& prefix) const {
  std::size_t n = 0;
  for (const auto& line : lines()) n += line.starts_with(prefix) ? 1 : 0;
  return n;
}

bool KumoSim::waitFor(const std::string& text) const { return child_->waitForOut(text, std::chrono::seconds(20)); }

void KumoSim::stop() {
  child_->signal(SIGTERM);
  child_->wait();
}

void KumoSim::signal(int sig) const { child_->signal(sig); }

std::string readOf(const std::string& parameter) {
  return "GET action=get&configid=0&paramid=" + parameter + "&alt=text-plain";
}

}  // namespace zirido::test
