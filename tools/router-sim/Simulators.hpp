#pragma once
// The entry points of the simulators listed in SimulatorTable.hpp.

namespace zirido::sim {

#define ZIRIDO_SIMULATOR(words, summary, entry) int entry(int argc, char** argv);
#include "tools/router-sim/SimulatorTable.hpp"
#undef ZIRIDO_SIMULATOR

}  // namespace zirido::sim
