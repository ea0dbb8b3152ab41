// router-sim: simulated routers. `router-sim <command words> [options]`; see --help.

#include <cstdio>
#include <cstring>
#include <string>

#include "tools/router-sim/Simulators.hpp"

namespace {

struct SimCommand {
  const char* words;  // the sub-command as typed, words separated by one space
  const char* summary;
  int (*run)(int argc, char** argv);
};

constexpr SimCommand kCommands[] = {
#define ZIRIDO_SIMULATOR(words, summary, entry) {words, summary, zirido::sim::entry},
#include "tools/router-sim/SimulatorTable.hpp"
#undef ZIRIDO_SIMULATOR
};

// How many of argv's words (from index 1) `words` spells out; 0 when it does not match.
int matchWords(const char* words, int argc, char** argv) {
  std::string rest = words;
  int used = 0;
  for (int i = 1; i < argc && !rest.empty(); ++i) {
    const auto space = rest.find(' ');
    const std::string word = rest.substr(0, space);
    if (word != argv[i]) return 0;
    ++used;
    rest = space == std::string::npos ? std::string() : rest.substr(space + 1);
  }
  return rest.empty() ? used : 0;
}

void printUsage(std::FILE* out) {
  std::fputs("Usage: router-sim <command> [options]   (router-sim <command> --help for its options)\n\nCommands:\n",
             out);
  for (const auto& command : kCommands) std::fprintf(out, "  %-22s %s\n", command.words, command.summary);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    printUsage(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  for (const auto& command : kCommands) {
    if (const int used = matchWords(command.words, argc, argv)) {
      // The sub-command sees its last word as argv[0], then its own options.
      return command.run(argc - used, argv + used);
    }
  }
  std::fprintf(stderr, "router-sim: unknown command '%s'\n", argv[1]);
  printUsage(stderr);
  return 2;
}
