// What the SW-P-08 driver makes of its settings: which router addresses name a serial port
// (only ports the serial port functions list, found by path, by a link to them or by name;
// everything else is a network address), and the line settings it applies there.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/core/CoreSettings.hpp"
#include "app/drivers/swp08/Swp08MatrixZiridoer.hpp"
#include "app/platform/NotificationCenter.hpp"
#include "app/platform/SettingsStore.hpp"
#include "tests/support/ChildProcess.hpp"

namespace zirido {
namespace swp08_settings {

namespace fs = std::filesystem;

// Sets an environment variable for the scope, and puts back what was there.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Swp08Settings, AnAddressNamesASerialPortOnlyWhenThePortListHasIt) {
  test::TempDir dir;
  test::TempDir emptyTree;
  const fs::path line = dir.path() / "line";
  const fs::path unlisted = dir.path() / "unlisted";
  std::ofstream(line).put('\n');
  std::ofstream(unlisted).put('\n');
  const fs::path alias = dir.path() / "alias";
  fs::create_symlink(line, alias);
  ScopedVariable extra("ZIRIDO_EXTRA_SERIAL_PORTS", line.string());
  ScopedVariable tree("ZIRIDO_SERIAL_SYSFS_DIR", emptyTree.path().string());

  struct Row {
    std::string address;
    std::optional<std::string> port;
  };
  const std::vector<Row> rows{
      {line.string(), "line"},
      {"line", "line"},
      {alias.string(), "line"},
      {unlisted.string(), std::nullopt},
      {(dir.path() / "missing").string(), std::nullopt},
      {"unlisted", std::nullopt},
      {"127.0.0.1:2008", std::nullopt},
      {"router.example", std::nullopt},
      {"[::1]:2008", std::nullopt},
      {"line:2008", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(swp08SerialPortFor(row.address), row.port) << row.address;
  }
}

TEST(Swp08Settings, TheSerialLineIsTheProtocolsUnlessSetToSomethingAPortTakes) {
  struct Row {
    const char* name;
    nlohmann::json settings;
    int speed;
    char parity;
  };
  const std::vector<Row> rows{
      {"nothing set", nlohmann::json::object(), 38400, 'n'},
      {"RS-232 speed", {{"SW-P-08 Baud Rate", 9600}}, 9600, 'n'},
      {"even parity", {{"SW-P-08 Parity", "even"}}, 38400, 'e'},
      {"odd parity, written short and in capitals", {{"SW-P-08 Parity", "O"}}, 38400, 'o'},
      {"no parity", {{"SW-P-08 Parity", "None"}, {"SW-P-08 Baud Rate", 115200}}, 115200, 'n'},
      {"a speed no port takes", {{"SW-P-08 Baud Rate", 12345}}, 38400, 'n'},
      {"a negative speed", {{"SW-P-08 Baud Rate", -9600}}, 38400, 'n'},
      {"a parity that is not one", {{"SW-P-08 Parity", "mark"}}, 38400, 'n'},
  };
  test::TempDir dir;
  NotificationCenter center;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path file = dir.path() / (std::string(row.name) + ".json");
    std::ofstream(file) << row.settings.dump();
    SettingsStore settings(file, center);
    const Swp08Settings parsed = swp08SettingsFrom(settings);
    EXPECT_EQ(parsed.line.speed, row.speed);
    EXPECT_EQ(parsed.line.parity, row.parity);
    // The protocol's character format, whatever else is set.
    EXPECT_EQ(parsed.line.dataBits, 8);
    EXPECT_EQ(parsed.line.stopBits, 1);
    EXPECT_EQ(parsed.line.flowControl, 'n');
  }
}

}  // namespace swp08_settings
}  // namespace zirido
