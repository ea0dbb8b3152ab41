// The support desk client against the simulated desk on loopback:
//  - one user lookup through the client (background request, answer parsed, delegate called
//    on the main queue), beside the same GET made bare with libcurl (the floor);
//  - an attachment of 6,999,999 bytes (the largest the support window sends to the desk);
//  - reading a listing answer of 20,000 tickets, half of them open.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <fstream>

#include "app/support/ZendeskController.hpp"
#include "tests/contact-support/StorageTestPeers.hpp"
#include "tools/support-desk-sim/SupportDeskSim.hpp"

namespace {

using namespace zirido;
using Desk = sim::SupportDeskSim;

struct Counter : ZendeskControllerDelegate {
  int results = 0;
  nlohmann::json applicationInfo() const override { return nlohmann::json::object(); }
  void userInfoRetrieved() override { ++results; }
  void userInfoRetrievedFailed() override { results = -1000000; }
  void filesUploadedWithToken(const std::string&) override { ++results; }
  void filesUploadFailedWithErrorDescription(const std::string&) override { results = -1000000; }
  void zendeskConnectionDidFail() override { results = -1000000; }
};

struct Setup {
  Desk desk;
  test::MainQueue queue;
  Counter counter;
  ZendeskController client{&counter, SupportDeskConfiguration{desk.baseAddress(), Desk::kAgentEmail, Desk::kApiToken},
                           queue.dispatcher()};
  Setup() {
    Desk::User user;
    user.email = "bench@example.com";
    user.name = "Bench";
    user.verified = true;
    desk.addUser(user);
  }
  // Runs the main queue until `count` results have arrived; aborts the run on a failure.
  void await(benchmark::State& state, int count) {
    if (!queue.runUntil([&] { return counter.results >= count || counter.results < 0; }) || counter.results < 0)
      state.SkipWithError("the desk did not answer as expected");
  }
};

void BM_LookupThroughTheClient(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    const int before = s.counter.results;
    s.client.getUserInfoWithEmail("bench@example.com");
    s.await(state, before + 1);
    s.desk.clearRequests();
  }
}
BENCHMARK(BM_LookupThroughTheClient)->Unit(benchmark::kMicrosecond)->UseRealTime();

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void BM_LookupBareCurl(benchmark::State& state) {
  Setup s;
  const std::string url = s.desk.baseAddress() + "/api/v2/users/search.json?query=bench%40example.com";
  curl_slist* headers = curl_slist_append(
      nullptr, ("Authorization: Basic " +
                AmazonUploader::base64EncodeData(std::string(Desk::kAgentEmail) + "/token:" + Desk::kApiToken))
                   .c_str());
  for (auto _ : state) {
    // A new handle each time, as the client makes one per request.
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    long status = 0;
    if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("curl failed");
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) state.SkipWithError("the desk refused");
    curl_easy_cleanup(h);
    s.desk.clearRequests();
  }
  curl_slist_free_all(headers);
}
BENCHMARK(BM_LookupBareCurl)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Attachment6999999Bytes(benchmark::State& state) {
  Setup s;
  test::TempDir dir;
  const auto file = dir.path() / "support.zip";
  {
    const std::string bytes = test::patternBytes(6999999);
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  for (auto _ : state) {
    const int before = s.counter.results;
    s.client.uploadFilesAtPath(file);
    s.await(state, before + 1);
    s.desk.clearRequests();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 6999999);
}
BENCHMARK(BM_Attachment6999999Bytes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadListingOf20000Tickets(benchmark::State& state) {
  Setup s;
  nlohmann::json list = nlohmann::json::array();
  for (int i = 1; i <= 20000; ++i)
    list.push_back({{"id", i},
                    {"subject", "Ticket " + std::to_string(i)},
                    {"status", i % 2 ? "open" : "solved"},
                    {"custom_fields", {{{"id", 246855}, {"value", "tessaray_zirido"}}}}});
  const std::string body = nlohmann::json{{"requests", list}}.dump();
  for (auto _ : state) {
    s.client.relatedTickets().clear();
    s.client.addRelatedTicketsFromJSONData(body);
    if (s.client.relatedTickets().size() != 10000) state.SkipWithError("wrong count");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadListingOf20000Tickets)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
