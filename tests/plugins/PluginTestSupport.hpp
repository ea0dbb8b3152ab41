#pragma once
// What the tests of several serial plug-ins share: the plug-in module opened from bin/Plugins
// as the program opens it, and the headless program run with a plug-in and a simulated
// router's port, spoken to through its REST API.

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "plugin-kit/CMatrixZiridoer.hpp"
#include "tests/support/ChildProcess.hpp"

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

// One REST exchange with the program on loopback: the answer's JSON body, or null.
nlohmann::json rest(int port, const std::string& method, const std::string& path, const std::string& body = "");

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
  std::unique_ptr<test::ChildProcess> process_;
};

}  // namespace zirido::plugintest
