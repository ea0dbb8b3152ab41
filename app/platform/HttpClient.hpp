#pragma once
// The program's one HTTP client, on libcurl: the update feed, the KUMO routers, the storage
// upload and the support desk all go through it.
//
// libcurl is initialised once for the process. Each client has one worker thread ("HTTP
// client", started by the constructor) that drives every transfer through one multi handle,
// so transfers run side by side, keep their connections for the next request to the same
// host, and each has its own bounds: a connect time-out, a whole-exchange time-out, a time-out
// for a transfer that stops moving, and a cap on the size of the answer. TLS peers and host
// names are always verified.
//
// Completions and upload progress run on the worker thread: they must return quickly and
// never wait for another transfer of the same client. perform() blocks its caller (a queue or
// worker thread, never the worker itself) until the answer or the failure.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zirido {

class HttpClient {
 public:
  // Zero leaves a bound out.
  struct Timeouts {
    std::chrono::milliseconds connect{10000};
    std::chrono::milliseconds total{0};    // the whole exchange
    std::chrono::milliseconds stalled{0};  // nothing moved either way for this long
  };

  struct Request {
    std::string method = "GET";
    std::string url;
    // "Name: value" lines; "Name:" keeps libcurl from sending a header of its own.
    std::vector<std::string> headers;
    std::string body;  // sent with any method but GET, unless bodyReader is set
    // A body read in pieces (a part of a file): fills at most `size` bytes and returns how
    // many, 0 at the end, or nothing to end the transfer as failed.
    std::function<std::optional<std::size_t>(char* buffer, std::size_t size)> bodyReader;
    std::uint64_t bodyReaderSize = 0;
    Timeouts timeouts;
    std::size_t maxResponseBytes = 1u << 20;
    bool truncateLongResponse = false;  // keep the first maxResponseBytes and read on
    bool followRedirects = false;       // at most five, never to another scheme than http(s)
    bool plainHttpOnly = false;         // a device on the local network: no https, no proxy
    std::string userAgent;
    // Set from any thread: the transfer ends as cancelled within a tenth of a second.
    const std::atomic<bool>* cancelFlag = nullptr;
    // Bytes of the body sent so far (worker thread), each time it grows.
    std::function<void(std::uint64_t sent)> uploadProgress;
  };

  enum class Outcome {
    answered,   // a whole answer arrived, whatever its status
    failed,     // no answer: refused, reset, name not found, certificate not trusted, ...
    timedOut,   // one of the time-outs ended it
    tooLarge,   // the answer passed maxResponseBytes; the status is kept, the body is not
    cancelled,  // the cancel flag was set
  };

  struct Response {
    Outcome outcome = Outcome::failed;
    long status = 0;  // the status line's code; 0 when none arrived
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // of the last answer, in order
    std::string error;                                         // for people, when not answered
    bool answered() const { return outcome == Outcome::answered; }
    // A whole answer with a 2xx status.
    bool succeeded() const { return answered() && status >= 200 && status <= 299; }
    std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  };

  using Id = std::uint64_t;
  using Completion = std::function<void(Response)>;

  // How often the worker looks at cancel flags while nothing else wakes it.
  static constexpr std::chrono::milliseconds kCancelCheckInterval{100};

  HttpClient();
  ~HttpClient();  // ends every transfer as cancelled and joins the worker
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The process's client, made on first use.
  static HttpClient& shared();

  // Starts `request`; `done` runs once, on the worker, unless the request is cancelled first.
  Id start(Request request, Completion done);
  // Ends request `id` unreported. From any thread but the worker it returns only when the
  // worker has let go of the request, so none of its callbacks runs afterwards.
  void cancel(Id id);
  // Runs `request` and waits for its outcome. On the worker thread it fails at once.
  Response perform(Request request);

  bool isWorkerThread() const { return std::this_thread::get_id() == worker_.get_id(); }

 private:
  struct Transfer;
  void run();

  void* multi_ = nullptr;  // CURLM*, the worker's
  std::mutex mutex_;
  std::condition_variable cancelsHandled_;
  bool stop_ = false;
  std::vector<std::unique_ptr<Transfer>> incoming_;
  std::set<Id> cancelled_;
  std::uint64_t cancelTickets_ = 0;
  std::uint64_t cancelTicketsHandled_ = 0;
  std::atomic<Id> nextId_{0};
  std::thread worker_;
};

}  // namespace zirido
