// Parsing the dump of a 288 x 288 Videohub with labels (about 40 KB): what the driver does
// once per burst on the main loop, so a big router's dump must not stall it.

#include <benchmark/benchmark.h>

#include <string>

#include "app/protocols/videohub/VideohubBlockParser.hpp"

namespace {

std::string dump288() {
  constexpr int kPorts = 288;
  std::string dump = "PROTOCOL PREAMBLE:\nVersion: 2.8\n\n";
  dump += "VIDEOHUB DEVICE:\nDevice present: true\nModel name: Blackmagic Universal Videohub 288\n"
          "Video inputs: 288\nVideo processing units: 0\nVideo outputs: 288\nVideo monitoring outputs: 0\n"
          "Serial ports: 0\n\n";
  dump += "INPUT LABELS:\n";
  // Long names, as big installations use them (and multi-byte text among them).
  for (int i = 0; i < kPorts; ++i) {
    dump += std::to_string(i) + " Studio " + std::to_string(i % 9 + 1) + " Camera " + std::to_string(i + 1) +
            " ISO Record Feed Stud\xc3\xad" "o S\xc3\xbc" "d Left Clean Tally\n";
  }
  dump += "\nOUTPUT LABELS:\n";
  for (int i = 0; i < kPorts; ++i) {
    dump += std::to_string(i) + " Gallery Monitor Wall " + std::to_string(i + 1) + " Programme Return Feed Main\n";
  }
  dump += "\nVIDEO OUTPUT ROUTING:\n";
  for (int i = 0; i < kPorts; ++i) dump += std::to_string(i) + " " + std::to_string((i * 7) % kPorts) + "\n";
  dump += "\nVIDEO OUTPUT LOCKS:\n";
  for (int i = 0; i < kPorts; ++i) dump += std::to_string(i) + " U\n";
  dump += "\n";
  return dump;
}

// Fed in reads of 4096 bytes, as the socket delivers it, then finished.
void BM_VideohubDump288(benchmark::State& state) {
  const std::string dump = dump288();
  zirido::VideohubBlockParser parser;
  std::size_t routes = 0;
  for (auto _ : state) {
    for (std::size_t at = 0; at < dump.size(); at += 4096) parser.feed(std::string_view(dump).substr(at, 4096));
    const auto burst = parser.finish();
    for (const auto& piece : burst.pieces) routes += piece.routes.size();
    benchmark::DoNotOptimize(routes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(dump.size()));
  state.counters["dump_bytes"] = static_cast<double>(dump.size());
}
BENCHMARK(BM_VideohubDump288)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
