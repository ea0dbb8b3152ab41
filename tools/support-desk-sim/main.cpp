// support-desk-sim: the simulated support desk as a program, for the demo and for tests that
// run the desk in a process of its own. It listens on loopback, prints the address it
// listens on, and serves until it is interrupted or terminated.
//
//   support-desk-sim [--port N] [--agent EMAIL] [--token TOKEN] [--fixture FILE.json]
//                    [--max-upload BYTES]

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "tools/support-desk-sim/SupportDeskSim.hpp"

namespace {

constexpr const char* kUsage =
    "usage: support-desk-sim [--port N] [--agent EMAIL] [--token TOKEN] [--fixture FILE.json]"
    " [--max-upload BYTES]\n";

int usage(const std::string& why) {
  std::cerr << "support-desk-sim: " << why << "\n" << kUsage;
  return 2;
}

bool number(const std::string& text, unsigned long long high, unsigned long long& out) {
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::stoull(text);
  return out <= high;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long port = 0, maxUpload = 50ull << 20;
  std::string agent = zirido::sim::SupportDeskSim::kAgentEmail;
  std::string token = zirido::sim::SupportDeskSim::kApiToken;
  std::string fixture;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help") {
      std::cout << kUsage << "Serves the support desk's REST API on 127.0.0.1 until interrupted. Requests sign in\n"
                << "with \"Basic base64(EMAIL/token:TOKEN)\": the agent account (default "
                << zirido::sim::SupportDeskSim::kAgentEmail << ", token " << zirido::sim::SupportDeskSim::kApiToken
                << ")\nor a user of the fixture ({\"users\": [...], \"tickets\": [...], \"ticket_fields\": [...]}).\n";
      return 0;
    }
    if (option != "--port" && option != "--agent" && option != "--token" && option != "--fixture" &&
        option != "--max-upload")
      return usage("unknown option " + option);
    if (i + 1 >= argc) return usage("option " + option + " needs a value");
    const std::string value = argv[++i];
    if (option == "--port") {
      if (!number(value, 65535, port)) return usage("--port takes a number from 0 to 65535");
    } else if (option == "--agent") {
      agent = value;
    } else if (option == "--token") {
      token = value;
    } else if (option == "--fixture") {
      fixture = value;
    } else {  // --max-upload
      if (!number(value, 1ull << 32, maxUpload)) return usage("--max-upload takes a number of bytes");
    }
  }

  // Taken before any thread starts, so that every thread leaves them to sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  zirido::sim::SupportDeskSim desk(static_cast<std::uint16_t>(port), agent, token);
  if (!desk.listening()) {
    std::cerr << "support-desk-sim: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  desk.setMaxUploadSize(static_cast<std::size_t>(maxUpload));
  if (!fixture.empty()) {
    std::ifstream in(fixture);
    const auto json = nlohmann::json::parse(in, nullptr, false);
    if (!in || json.is_discarded() || !desk.loadFixture(json)) {
      std::cerr << "support-desk-sim: cannot read the fixture " << fixture << "\n";
      return 1;
    }
  }
  std::cout << "support-desk-sim listening on " << desk.baseAddress() << std::endl;
  int signal = 0;
  sigwait(&stop, &signal);
  std::cout << "support-desk-sim stopped: " << desk.requests().size() << " requests served" << std::endl;
  return 0;
}
