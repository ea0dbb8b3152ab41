#pragma once
// What the tests of several serial plug-ins share: the plug-in module opened from bin/Plugins
// as the program opens it, and the headless program run with a plug-in and a simulated
// router's port, spoken to through its REST API.

#include <deque>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "plugin-kit/CMatrixZiridoer.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/HeadlessDaemon.hpp"

namespace zirido::plugintest {

// bin/Plugins/<typeName>.so, loaded with dlopen and closed when this goes. Its drivers post on
// the default notification centre and log to ConsoleLog.
class PluginModule {
 public:
  explicit PluginModule(const std::string& typeName);
  ~PluginModule();
  PluginModule(const PluginModule&) = delete;
  PluginModule& operator=(const PluginModule&) = delete;

  void* handle() const { return handle_; }
  void* symbol(const char* name) const;
  // A new driver from the module's factory, or nullptr.
  std::unique_ptr<CMatrixZiridoer> create() const;

 private:
  void* handle_;
};

// A table of cases, then each case again with its `paced` flag set (and "_paced" after its
// name, when it has one): the test runs that case against a simulator that sends its answers
// byte by byte at the line rate (simOptionsFor). A driver that reads an answer before all of
// it has arrived fails the second pass.
template <typename Case>
std::vector<Case> withPacedPass(std::vector<Case> cases) {
  static std::deque<std::string> names;  // gtest keeps the names as given
  const std::size_t count = cases.size();
  for (std::size_t i = 0; i < count; ++i) {
    Case paced = cases[i];
    paced.paced = true;
    if constexpr (requires { paced.name; }) {
      paced.name = names.emplace_back(std::string(paced.name) + "_paced").c_str();
    }
    cases.push_back(std::move(paced));
  }
  return cases;
}
// The simulator options of a case's pass: `options`, and "--pace" on the paced pass.
inline std::vector<std::string> simOptionsFor(bool paced, std::vector<std::string> options = {}) {
  if (paced) options.push_back("--pace");
  return options;
}

using test::rest;

// tessaray-ziridod with "Connection Method" 0, the plug-in `typeName` and the serial port at
// `link` (listed through ZIRIDO_EXTRA_SERIAL_PORTS under its file name), its HTTP server on a
// free loopback port.
class PluginDaemon {
 public:
  // `serialAddress`: the "Serial Address" setting (the program's default, 0, without it).
  PluginDaemon(const std::string& typeName, const std::filesystem::path& link, int serialAddress = 0);
  int httpPort() const { return httpPort_; }
  test::ChildProcess& process() { return *process_; }
  nlohmann::json rest(const std::string& method, const std::string& path, const std::string& body = "") const {
    return plugintest::rest(httpPort_, method, path, body);
  }

 private:
  test::TempDir dir_;
  test::TempDir emptyTree_;
  int httpPort_;
  std::unique_ptr<test::HeadlessDaemon> process_;
};

}  // namespace zirido::plugintest
