// The technical log from its caller's side: what one call costs the thread that logs (the
// disk write happens later on the log's queue), and what a burst of 100,000 identical
// messages leaves on disk once collapsed. Also one console line with its day file.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/platform/ConsoleLog.hpp"
#include "app/services/ConsoleDayFile.hpp"
#include "app/services/KDXLogController.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zirido;

struct Folder {
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "zirido-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data()) ? pattern : throw std::runtime_error("mkdtemp");
  }
  ~Folder() { fs::remove_all(path); }
  fs::path path;
};

struct Log {
  Log() : settings(folder.path / "settings.json", center) {
    settings.set(kTechnicalLogFolderPathKey, folder.path.string());
    KDXLogController::Options options;
    options.logPrefix = "Bench ";
    options.center = &center;
    log = std::make_unique<KDXLogController>(settings, options);
    log->setLogDelegate(std::make_shared<KDXLogControllerDelegate>());
  }
  std::size_t linesOnDisk() {
    log->flush();
    std::size_t lines = 0;
    for (const auto& entry : fs::directory_iterator(folder.path)) {
      if (entry.path().extension() != ".log") continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) ++lines;
    }
    return lines;
  }
  Folder folder;
  NotificationCenter center;
  SettingsStore settings;
  std::unique_ptr<KDXLogController> log;
};

// One call with a message of its own each time, so that every one becomes a line on disk.
void BM_TechnicalLogCall(benchmark::State& state) {
  Log log;
  std::string message = "Upload of support archive finished: 1048576 bytes in 2.5 s, request ";
  const std::size_t base = message.size();
  std::size_t n = 0;
  for (auto _ : state) {
    message.resize(base);
    message += std::to_string(n++);
    log.log->logMessage(message, 2, false);
  }
  state.counters["lines_on_disk"] = static_cast<double>(log.linesOnDisk());
}
BENCHMARK(BM_TechnicalLogCall)->Iterations(200000)->Unit(benchmark::kMicrosecond);

// 100,000 identical messages: the time until they are on disk, and how many lines that is.
void BM_IdenticalBurst(benchmark::State& state) {
  std::size_t lines = 0;
  for (auto _ : state) {
    state.PauseTiming();  // setting up writes the settings file with fsync
    auto log = std::make_unique<Log>();
    state.ResumeTiming();
    for (int i = 0; i < 100000; ++i) log->log->logMessage("Router did not answer", 1, false);
    log->log->flush();
    state.PauseTiming();
    lines = log->linesOnDisk();
    log.reset();
    state.ResumeTiming();
  }
  state.counters["lines_on_disk"] = static_cast<double>(lines);
}
BENCHMARK(BM_IdenticalBurst)->Iterations(3)->Unit(benchmark::kMillisecond);

// One console line, echo off, with the day file as its sink.
void BM_ConsoleLineWithDayFile(benchmark::State& state) {
  Folder folder;
  auto file = std::make_shared<ConsoleDayFile>(folder.path, "Bench");
  ConsoleLog::setEchoToStderr(false);
  ConsoleLog::setSink(file);
  for (auto _ : state) ConsoleLog::write("Output 12 switched to input 7 in 0.004 s");
  ConsoleLog::setSink(nullptr);
  file->flush();
  ConsoleLog::setEchoToStderr(true);
}
BENCHMARK(BM_ConsoleLineWithDayFile)->Iterations(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
