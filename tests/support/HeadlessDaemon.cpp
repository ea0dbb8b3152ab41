#include "tests/support/HeadlessDaemon.hpp"

#include <signal.h>

#include <fstream>

#include "tests/support/Loopback.hpp"

namespace zirido::test {

namespace {

// The program's arguments, once its settings file is written.
std::vector<std::string> argumentsFor(const std::filesystem::path& settingsFile, const nlohmann::json& settings,
                                      const std::vector<std::string>& args) {
  std::ofstream(settingsFile) << settings.dump();
  std::vector<std::string> all{"--settings", settingsFile.string()};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

}  // namespace

nlohmann::json rest(int port, const std::string& method, const std::string& path, const std::string& body) {
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n";
  if (!body.empty()) {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  const std::string answer = httpExchange(port, request + "\r\n" + body);
  const auto start = answer.find("\r\n\r\n");
  if (start == std::string::npos) return nullptr;
  return nlohmann::json::parse(answer.substr(start + 4), nullptr, false);
}

nlohmann::json switchOutput(int port, int output, int input) {
  return rest(port, "PUT", "/outputs/" + std::to_string(output), nlohmann::json{{"input", input}}.dump());
}

std::vector<int> routingOf(int port) {
  std::vector<int> inputs;
  const nlohmann::json outputs = rest(port, "GET", "/outputs");
  if (!outputs.is_array()) return inputs;
  for (const auto& output : outputs) inputs.push_back(output.value("input", -1));
  return inputs;
}

bool connectedOf(int port) {
  const nlohmann::json info = rest(port, "GET", "/info");
  return info.is_object() && info.value("connected", false);
}

std::vector<std::string> serialPortEnvironment(const std::filesystem::path& link,
                                               const std::filesystem::path& emptySysfs) {
  return {"ZIRIDO_EXTRA_SERIAL_PORTS=" + link.string(), "ZIRIDO_SERIAL_SYSFS_DIR=" + emptySysfs.string()};
}

HeadlessDaemon::HeadlessDaemon(const std::filesystem::path& settingsFile, const nlohmann::json& settings,
                               const std::filesystem::path& outputDir, const std::vector<std::string>& env,
                               const std::vector<std::string>& args)
    : ChildProcess(std::string(ZIRIDO_BIN_DIR) + "/tessaray-ziridod", argumentsFor(settingsFile, settings, args),
                   outputDir, env) {}

int HeadlessDaemon::stop() {
  signal(SIGTERM);
  return wait();
}

}  // namespace zirido::test
