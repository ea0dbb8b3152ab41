// Contact support:
//  - a 200 MB file stored in 5 MB segments (multipart) through the uploader into s3rver on
//    loopback, split into sending and the server's assembly of the parts; the same file in
//    one PUT through the uploader, beside curl sending it to the same server in one signed
//    PUT (the floor the uploader is compared with);
//  - the collection of a support folder of this machine, with its zip.

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>

#include "app/platform/Subprocess.hpp"
#include "app/support/AmazonUploader.hpp"
#include "app/support/Profiler.hpp"
#include "app/support/SupportFolder.hpp"
#include "tests/contact-support/StorageTestPeers.hpp"

namespace {

using namespace zirido;

constexpr std::size_t kFileBytes = 200u * 1000 * 1000;
constexpr std::uint64_t kSegmentBytes = 5u * 1024 * 1024;
constexpr const char* kBucket = "bench";

struct Setup {
  test::TempDir dir;
  test::S3rver server{kBucket};
  std::filesystem::path file = dir.path() / "support.zip";
  Setup() {
    if (!server.ready()) std::abort();
    std::ofstream out(file, std::ios::binary);
    const std::string block = test::patternBytes(1 << 20);
    for (std::size_t written = 0; written < kFileBytes; written += block.size())
      out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), kFileBytes - written)));
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

struct Done : AmazonUploaderDelegate {
  bool finished = false, ok = false;
  std::chrono::steady_clock::time_point lastByte;
  void uploadDataReceived(std::int64_t, std::int64_t total, std::int64_t expected) override {
    if (total == expected) lastByte = std::chrono::steady_clock::now();
  }
  void amazonFileUploadedSuccessfully(const std::string&, const std::filesystem::path&) override {
    finished = ok = true;
  }
  void amazonFileUploadError(const std::string&) override { finished = true; }
  void amazonSegmentFileUploadError(const std::string&) override { finished = true; }
};

// One upload through the uploader; `multipart` picks the kind. The multipart figure is split
// into the time until the last byte was sent and the time the server took to assemble the parts.
void upload(benchmark::State& state, bool multipart) {
  auto& s = setup();
  test::MainQueue queue;
  std::chrono::steady_clock::duration sending{}, assembling{};
  for (auto _ : state) {
    Done done;
    AmazonUploader uploader(&done, queue.dispatcher());
    uploader.setEndpoint(s.server.endpoint());
    uploader.setAccessKey(test::S3rver::kAccessKey);
    uploader.setSecretKey(test::S3rver::kSecretKey);
    uploader.setBucketName(kBucket);
    uploader.setRemotePath("logs/");
    uploader.setSegmentSize(kSegmentBytes);
    uploader.uploadFileAtURL(s.file, multipart);
    const auto begin = std::chrono::steady_clock::now();
    if (!queue.runUntil([&] { return done.finished; }, std::chrono::minutes(5)) || !done.ok) {
      state.SkipWithError("the upload failed");
      return;
    }
    sending += done.lastByte - begin;
    assembling += std::chrono::steady_clock::now() - done.lastByte;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  const auto perIteration = [&](std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["sending_ms"] = perIteration(sending);
  state.counters["assembling_ms"] = perIteration(assembling);
}

void BM_UploadMultipart200MB(benchmark::State& state) { upload(state, true); }
BENCHMARK(BM_UploadMultipart200MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_UploadSinglePut200MB(benchmark::State& state) { upload(state, false); }
BENCHMARK(BM_UploadSinglePut200MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CurlPut200MB(benchmark::State& state) {
  auto& s = setup();
  const std::string resource = AmazonUploader::resourcePath(kBucket, "logs/curl.zip");
  for (auto _ : state) {
    const std::string date = AmazonUploader::httpDate(WallClock::now());
    const std::string signature = AmazonUploader::signatureForRequest("PUT", "application/octet-stream", date, resource,
                                                                      test::S3rver::kSecretKey);
    SubprocessOptions options;
    options.timeout = std::chrono::minutes(5);
    const auto result =
        runSubprocess({"curl", "-sS", "-f", "-o", "/dev/null", "-T", s.file.string(), "-H", "Expect:", "-H",
                       "Content-Type: application/octet-stream", "-H", "Date: " + date, "-H",
                       "Authorization: AWS " + std::string(test::S3rver::kAccessKey) + ":" + signature,
                       s.server.endpoint() + "/" + resource},
                      options);
    if (!result.succeeded()) {
      state.SkipWithError(("curl: " + result.failureText()).c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_CurlPut200MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CollectSupportFolder(benchmark::State& state) {
  test::TempDir dir;
  const nlohmann::json information = {{"bundleName", "Tessaray Zirido"},
                                      {"bundleVersion", "bench"},
                                      {"contactSupportVersion", "2.0"},
                                      {"fourChar", "TSRY"}};
  std::uintmax_t bytes = 0;
  for (auto _ : state) {
    Profiler profiler(nullptr, ProfilerSources::forSystem(dir.path() / "settings.json"));
    const auto result = createSupportFolderAtPath(profiler, information, dir.path() / "out");
    if (!result.ok()) {
      state.SkipWithError(result.error.c_str());
      return;
    }
    bytes = result.folderBytes;
    state.PauseTiming();
    std::filesystem::remove_all(dir.path() / "out");
    state.ResumeTiming();
  }
  state.counters["folder_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CollectSupportFolder)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
