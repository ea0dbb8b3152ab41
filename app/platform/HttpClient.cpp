/*
 * Runs HTTP requests from any thread on one worker thread per client, which drives a libcurl multi
 * handle. start() and cancel() only queue work under mutex_ and wake the worker. Each pass of
 * run() takes the queued transfers and cancelled ids, prepares and adds the new transfers, and
 * drops or ends the cancelled ones. It then lets libcurl make progress and hands each finished
 * transfer to Transfer::finish and Transfer::complete. A Transfer owns its request, its easy
 * handle and the response its callbacks fill, and stays in the worker's map until it completes;
 * perform() is start() plus a wait on a future.
 */
#include "app/platform/HttpClient.hpp"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <map>

namespace zirido {
namespace {

// libcurl's process-wide state: set up before the first client, torn down after the last
// shared one (function statics end in reverse order of their making).
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
};

// The constructor and shared() both call this before a client exists, so the static is built
// first; under shared() it is therefore destroyed after the shared client.
CurlGlobal& curlGlobal() {
  static CurlGlobal global;
  return global;
}

CURLM* asMulti(void* multi) { return static_cast<CURLM*>(multi); }

// Poll waits chosen in run(): the long one with nothing running, the shorter one while transfers
// are running and none has a cancel flag.
constexpr std::chrono::milliseconds kIdleWait{60000};
constexpr std::chrono::milliseconds kBusyWait{1000};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Scans in arrival order, so with a repeated name the first one wins; lines without a colon never
// reach the list.
std::optional<std::string> HttpClient::Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

// One request on its way: the easy handle and everything its callbacks touch.
struct HttpClient::Transfer {
  struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
  };
  struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };

  Id id = 0;
  Request request;
  Completion done;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  Response response;
  // Filled by libcurl on failure; a zero first byte means nothing was written, and finish() then
  // falls back to curl_easy_strerror.
  char error[CURL_ERROR_SIZE] = {};
  // Set only by onWrite when the cap is passed without truncation; finish() turns it into tooLarge
  // even though libcurl reports a write error.
  bool overflow = false;
  bool readerFailed = false;
  // Keeps uploadProgress to calls where the sent count has grown.
  curl_off_t lastUploaded = 0;

  static std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    auto& body = t.response.body;
    const std::size_t cap = t.request.maxResponseBytes;
    // With cap 1000, a body of 900 and a 200-byte piece: without truncation the write fails; with
    // it, 100 bytes are kept and 200 is still returned so libcurl reads on.
    if (body.size() + n > cap) {
      if (!t.request.truncateLongResponse) {
        t.overflow = true;
        return CURL_WRITEFUNC_ERROR;
      }
      body.append(data, cap - std::min(cap, body.size()));
      return n;
    }
    body.append(data, n);
    return n;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& headers = static_cast<Transfer*>(user)->response.headers;
    const std::size_t n = size * count;
    std::string line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // A status line starts a new answer, so only the headers of the last one (after 100 Continue
    // or a redirect) survive.
    if (line.rfind("HTTP/", 0) == 0) {
      headers.clear();  // a new answer (after "100 Continue" or a redirection)
    } else if (const auto colon = line.find(':'); colon != std::string::npos && headers.size() < 256) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      headers.emplace_back(line.substr(0, colon), std::move(value));
    }
    return n;
  }

  static std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.request.cancelFlag && t.request.cancelFlag->load()) return CURL_READFUNC_ABORT;
    const auto n = t.request.bodyReader(buffer, size * count);
    // An empty optional from the reader ends the transfer; finish() reports readerFailed ahead of
    // libcurl's own message.
    if (!n) {
      t.readerFailed = true;
      return CURL_READFUNC_ABORT;
    }
    // A reader that claims more than the buffer holds is clamped to the buffer size.
    return std::min(*n, size * count);
  }

  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto& t = *static_cast<Transfer*>(user);
    // A nonzero return makes libcurl abort; finish() then sees the flag and reports cancelled.
    if (t.request.cancelFlag && t.request.cancelFlag->load()) return 1;
    if (uploaded > t.lastUploaded && t.request.uploadProgress) {
      t.lastUploaded = uploaded;
      t.request.uploadProgress(static_cast<std::uint64_t>(uploaded));
    }
    return 0;
  }

  bool cancelRequested() const { return request.cancelFlag && request.cancelFlag->load(); }

  // Sets every option from the request; false when libcurl refuses one that matters.
  bool prepare() {
    easy.reset(curl_easy_init());
    if (!easy) return false;
    CURL* h = easy.get();
    const auto& r = request;
    for (const auto& line : r.headers) {
      // curl_slist_append returns the list head, which after the first line is the pointer already
      // owned. Releasing first keeps reset() from freeing that same list.
      curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
      if (!grown) return false;
      headers.release();
      headers.reset(grown);
    }
    // The same list limits redirects, so a followed Location can never switch to another scheme.
    const char* protocols = r.plainHttpOnly ? "http" : "http,https";
    bool ok = curl_easy_setopt(h, CURLOPT_URL, r.url.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    // Only init, the header list and these four options can fail preparation; the rest are set
    // without checking.
    if (!ok) return false;
    // Lets code holding only the easy handle get back to this Transfer.
    curl_easy_setopt(h, CURLOPT_PRIVATE, this);
    // Keeps libcurl from using signals, which it needs when running off the main thread.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    if (r.followRedirects) {
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
      curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    }
    if (r.plainHttpOnly) {
      // An empty proxy string turns proxies off, and "*" exempts every host from proxy settings in
      // the environment.
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    }
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (!r.userAgent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, r.userAgent.c_str());
    // The connect bound is held to at least 1 ms.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(r.timeouts.connect.count(), 1)));
    if (r.timeouts.total.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeouts.total.count()));
    if (r.timeouts.stalled.count() > 0) {
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      // libcurl counts stalls in whole seconds, so milliseconds round up: 1500 ms becomes 2 s
      // below 1 byte/s.
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>((r.timeouts.stalled.count() + 999) / 1000));
    }
    if (!r.truncateLongResponse) {
      // Lets libcurl refuse an answer whose declared size is already too big; with truncation this
      // must stay off so the rest can be read and dropped.
      curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.maxResponseBytes));
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);

    // Method choice: a streamed body uploads, which is PUT unless overridden; GET and HEAD get
    // their own options; a bodiless non-POST only renames the method; anything else posts
    // request.body.
    if (r.bodyReader) {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 1L << 20);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.bodyReaderSize));
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &Transfer::onRead);
      curl_easy_setopt(h, CURLOPT_READDATA, this);
      if (r.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    } else if (r.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (r.body.empty() && r.method != "POST") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());  // DELETE and the like: no body
    } else {
      // libcurl keeps this pointer without copying it; the body lives in this Transfer for the
      // whole transfer.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      if (r.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    return true;
  }

  // The outcome once libcurl is done with the transfer.
  void finish(CURLcode code) {
    // Read for every outcome so that tooLarge and the failures keep any status that arrived.
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &response.status);
    if (code == CURLE_OK) {
      response.outcome = Outcome::answered;
      return;
    }
    // Checked before cancellation and time-outs, so an overflow is never reported as anything
    // else.
    if (overflow || code == CURLE_FILESIZE_EXCEEDED) {
      response.outcome = Outcome::tooLarge;
      response.body.clear();
      response.error = "the answer is larger than " + std::to_string(request.maxResponseBytes) + " bytes";
      return;
    }
    response.body.clear();
    // Cancellation comes first because an abort by onRead or onProgress shows up as an ordinary
    // libcurl error code.
    if (cancelRequested()) {
      response.outcome = Outcome::cancelled;
      response.error = "cancelled";
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
      response.outcome = Outcome::timedOut;
      response.error = error[0] != '\0' ? error : curl_easy_strerror(code);
    } else {
      response.outcome = Outcome::failed;
      response.error = readerFailed ? "the body could not be read" : error[0] != '\0' ? error : curl_easy_strerror(code);
    }
  }

  void complete() {
    // Moved out and cleared before the call, so the completion runs at most once even if
    // complete() is reached again.
    auto callback = std::move(done);
    done = nullptr;
    if (callback) callback(std::move(response));
  }
};

HttpClient::HttpClient() {
  curlGlobal();
  // If this fails multi_ stays null, and run() then fails every request as not started.
  CURLM* multi = curl_multi_init();
  multi_ = multi;
  if (multi) {
    // Enough idle connections that each KUMO and each service keeps its own between requests.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 64L);
  }
  // Started last, once multi_ is set, because run() reads it right away.
  worker_ = std::thread([this] { run(); });
  ::pthread_setname_np(worker_.native_handle(), "zirido-http");
}

HttpClient::~HttpClient() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so the worker sees it at the top of its next pass.
    stop_ = true;
  }
  // Wakes a worker sleeping in curl_multi_poll.
  if (multi_) curl_multi_wakeup(asMulti(multi_));
  // Releases cancel() callers, whose wait also ends on stop_.
  cancelsHandled_.notify_all();
  worker_.join();
  // Only after join, since the worker uses the multi handle until it returns.
  if (multi_) curl_multi_cleanup(asMulti(multi_));
}

HttpClient& HttpClient::shared() {
  curlGlobal();
  // curlGlobal() runs first, so libcurl's global state outlives this client at exit.
  static HttpClient client;
  return client;
}

HttpClient::Id HttpClient::start(Request request, Completion done) {
  auto transfer = std::make_unique<Transfer>();
  // The counter is atomic, so ids need no lock and start at 1.
  const Id id = ++nextId_;
  transfer->id = id;
  transfer->request = std::move(request);
  transfer->done = std::move(done);
  {
    std::lock_guard lock(mutex_);
    incoming_.push_back(std::move(transfer));
  }
  // Without the wake-up the request could wait up to a full poll interval before being added.
  if (multi_) curl_multi_wakeup(asMulti(multi_));
  return id;
}

void HttpClient::cancel(Id id) {
  std::unique_lock lock(mutex_);
  cancelled_.insert(id);
  // Tickets pair a cancel with a worker pass. If a pass took the count at 3 and this cancel gets
  // 4, it waits for the next pass, which is the first to see this id.
  const std::uint64_t ticket = ++cancelTickets_;
  if (multi_) curl_multi_wakeup(asMulti(multi_));
  // The worker cannot wait for itself; it drops the id on its next pass.
  if (isWorkerThread()) return;  // the worker takes it off on its next pass
  cancelsHandled_.wait(lock, [&] { return stop_ || cancelTicketsHandled_ >= ticket; });
}

HttpClient::Response HttpClient::perform(Request request) {
  if (isWorkerThread()) {
    // outcome stays at its default, failed; waiting here would block the thread that must deliver
    // the answer.
    Response refused;
    refused.error = "a blocking request on the HTTP client's own thread";
    return refused;
  }
  // Shared because the completion is a copyable std::function that must hold the promise.
  auto promise = std::make_shared<std::promise<Response>>();
  auto future = promise->get_future();
  start(std::move(request), [promise](Response response) { promise->set_value(std::move(response)); });
  return future.get();
}

void HttpClient::run() {
  CURLM* multi = asMulti(multi_);
  std::map<CURL*, std::unique_ptr<Transfer>> running;
  // Ends every running transfer as cancelled while the client stops.
  const auto completeAll = [&](Outcome outcome, const char* why) {
    for (auto& [easy, t] : running) {
      curl_multi_remove_handle(multi, easy);
      t->response.outcome = outcome;
      t->response.error = why;
      t->response.body.clear();
      t->complete();
    }
    running.clear();
  };
  for (;;) {
    std::vector<std::unique_ptr<Transfer>> added;
    std::set<Id> dropped;
    std::uint64_t tickets = 0;
    {
      std::lock_guard lock(mutex_);
      // Checked before taking new work, so queued requests are ended by the leftover loop after
      // the main loop.
      if (stop_) break;
      added.swap(incoming_);
      dropped.swap(cancelled_);
      // Records how many cancels this pass covers; cancelTicketsHandled_ takes this value once
      // their ids are gone.
      tickets = cancelTickets_;
    }
    for (auto& t : added) {
      // A request cancelled before it started is dropped without its completion.
      if (dropped.count(t->id) != 0) continue;
      if (!multi || !t->prepare() || curl_multi_add_handle(multi, t->easy.get()) != CURLM_OK) {
        t->response.outcome = Outcome::failed;
        t->response.error = "the request could not be started";
        t->complete();
        continue;
      }
      CURL* easy = t->easy.get();
      running.emplace(easy, std::move(t));
    }
    for (auto it = running.begin(); it != running.end();) {
      // Cancelled by id: removed without a completion.
      if (dropped.count(it->second->id) != 0) {
        curl_multi_remove_handle(multi, it->first);
        it = running.erase(it);
      } else if (it->second->cancelRequested()) {
        curl_multi_remove_handle(multi, it->first);
        auto t = std::move(it->second);
        it = running.erase(it);
        t->response.outcome = Outcome::cancelled;
        t->response.error = "cancelled";
        t->response.body.clear();
        t->complete();
      } else {
        ++it;
      }
    }
    {
      std::lock_guard lock(mutex_);
      // Set only after the dropped transfers are gone, so a waiting cancel() returns once no
      // callback of its request can run.
      cancelTicketsHandled_ = tickets;
    }
    cancelsHandled_.notify_all();
    if (!multi) {
      // With no multi handle, this loop only fails new requests and handles cancels.
      std::this_thread::sleep_for(kCancelCheckInterval);
      continue;
    }

    int still = 0;
    // Runs every ready transfer's callbacks on this thread.
    curl_multi_perform(multi, &still);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      const auto it = running.find(message->easy_handle);
      if (it == running.end()) continue;
      auto t = std::move(it->second);
      running.erase(it);
      // finish() reads the status from the easy handle before it leaves the multi handle; the
      // Transfer, now out of the map, is freed after complete().
      t->finish(message->data.result);
      curl_multi_remove_handle(multi, message->easy_handle);
      t->complete();
    }
    // libcurl wakes sooner for its own time-outs, and start() and cancel() wake it at once; only
    // a cancel flag needs looking at now and then.
    const bool flagged = std::any_of(running.begin(), running.end(),
                                     [](const auto& entry) { return entry.second->request.cancelFlag != nullptr; });
    // For example, two running transfers without flags poll for 1 s; one with a flag cuts that to
    // 100 ms.
    const auto wait = flagged ? kCancelCheckInterval : running.empty() ? kIdleWait : kBusyWait;
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  // Blocking callers still waiting learn that nothing comes; the others were told by the
  // owner's going away.
  completeAll(Outcome::cancelled, "the HTTP client stopped");
  // Requests queued after the last pass have never been added; they are ended here as well.
  std::vector<std::unique_ptr<Transfer>> leftover;
  {
    std::lock_guard lock(mutex_);
    leftover.swap(incoming_);
  }
  for (auto& t : leftover) {
    t->response.outcome = Outcome::cancelled;
    t->response.error = "the HTTP client stopped";
    t->complete();
  }
}

}  // namespace zirido
