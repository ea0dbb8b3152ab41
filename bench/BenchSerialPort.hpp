#pragma once
// The serial port that a benchmark's router answers on: a pseudo-terminal linked as
// "bench-port" in a fresh folder (router-sim's PtyLink, which keeps the slave side open so the
// terminal lives on while a driver closes and reopens it), and the environment that makes the
// kit list that link and nothing else.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "tests/plugin-kit/SerialTestSupport.hpp"
#include "tools/router-sim/PtyLink.hpp"

namespace zirido::bench {

class BenchSerialPort {
 public:
  BenchSerialPort()
      : sysfs_("ZIRIDO_SERIAL_SYSFS_DIR", dir_.path().string()),
        extra_("ZIRIDO_EXTRA_SERIAL_PORTS", (dir_ / "bench-port").string()),
        link_(makeLink((dir_ / "bench-port").string())) {}

  // The router's side.
  int master() const { return link_.master(); }

 private:
  static sim::PtyLink makeLink(const std::string& path) {
    std::string error;
    auto link = sim::PtyLink::create(path, error);
    if (!link) std::abort();  // a benchmark without its port measures nothing
    return std::move(*link);
  }

  serialtest::TempDir dir_;
  serialtest::ScopedEnv sysfs_;
  serialtest::ScopedEnv extra_;
  sim::PtyLink link_;
};

}  // namespace zirido::bench
