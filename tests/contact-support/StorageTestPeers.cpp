#include "tests/contact-support/StorageTestPeers.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "app/support/AmazonUploader.hpp"
#include "tests/support/Loopback.hpp"

namespace zirido::test {
namespace {

int listenOnLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot listen on loopback");
  port = ntohs(address.sin_port);
  return fd;
}

int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Accepts until `stop`, handing each connection to `serve` on a thread of its own.
void acceptLoop(int listener, const std::atomic<bool>& stop, std::mutex& mutex, std::vector<std::thread>& threads,
                const std::function<void(int)>& serve) {
  while (!stop) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex);
    threads.emplace_back(serve, client);
  }
}

}  // namespace

void MainQueue::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  wake_.notify_one();
}

bool MainQueue::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::function<void()> fn;
    {
      // `done` may turn true without anything posted (a peer's thread), so it is asked again
      // at least every 20 ms.
      std::unique_lock lock(mutex_);
      const auto until = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
      if (!wake_.wait_until(lock, until, [&] { return !queue_.empty(); })) continue;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
  return true;
}

S3rver::S3rver(const std::string& bucket) : port_(freeLoopbackPort()) {
  const std::string npm = ZIRIDO_NPM_DIR;
  process_ = std::make_unique<ChildProcess>(
      ZIRIDO_NODE,
      std::vector<std::string>{npm + "/node_modules/s3rver/bin/s3rver.js", "-d", (dir_.path() / "data").string(), "-a",
                               "127.0.0.1", "-p", std::to_string(port_), "--silent", "--allow-mismatched-signatures",
                               "--configure-bucket", bucket},
      dir_.path());
  ready_ = process_->waitForOut("S3rver listening", std::chrono::seconds(20));
}

std::string S3rver::log() const { return process_->out() + process_->err(); }

CuttingProxy::CuttingProxy(int targetPort) : target_(targetPort) {
  listener_ = listenOnLoopback(port_);
  acceptor_ = std::thread([this] { acceptLoop(listener_, stop_, mutex_, pumps_, [this](int c) { pump(c); }); });
}

CuttingProxy::~CuttingProxy() {
  stop_ = true;
  acceptor_.join();
  for (auto& t : pumps_) t.join();
  ::close(listener_);
}

void CuttingProxy::cutAfter(std::uint64_t bytes) { budget_ = static_cast<std::int64_t>(bytes); }

void CuttingProxy::pump(int client) {
  const int server = connectLoopback(target_);
  char buffer[65536];
  while (server >= 0 && !stop_) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(fds, 2, 50) <= 0) continue;
    if (fds[0].revents != 0) {
      ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      std::int64_t budget = budget_.load();
      bool cutNow = false;
      if (budget >= 0) {
        if (n >= budget) {
          n = static_cast<ssize_t>(budget);
          cutNow = true;
        }
        budget_ -= n;
      }
      if (n > 0 && !sendAll(server, buffer, static_cast<std::size_t>(n))) break;
      if (cutNow) {
        budget_ = -1;
        cut_ = true;
        break;
      }
    }
    if (fds[1].revents != 0) {
      const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
      if (n <= 0 || !sendAll(client, buffer, static_cast<std::size_t>(n))) break;
    }
  }
  if (server >= 0) ::close(server);
  ::close(client);
}

ScriptedStorage::ScriptedStorage(std::function<StorageResponse(const StorageRequest&)> handler)
    : handler_(std::move(handler)) {
  listener_ = listenOnLoopback(port_);
  acceptor_ = std::thread([this] { acceptLoop(listener_, stop_, mutex_, workers_, [this](int c) { serve(c); }); });
}

ScriptedStorage::~ScriptedStorage() {
  stop_ = true;
  acceptor_.join();
  for (auto& t : workers_) t.join();
  ::close(listener_);
}

std::vector<StorageRequest> ScriptedStorage::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool ScriptedStorage::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void ScriptedStorage::serve(int client) {
  std::string data;
  char buffer[65536];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto readMore = [&] {
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  };
  std::size_t headEnd;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos)
    if (!readMore()) {
      ::close(client);
      return;
    }
  StorageRequest request;
  const std::string head = data.substr(0, headEnd);
  std::size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  request.method = requestLine.substr(0, requestLine.find(' '));
  request.target = requestLine.substr(request.method.size() + 1, requestLine.rfind(' ') - request.method.size() - 1);
  while (lineEnd != std::string::npos && lineEnd < head.size()) {
    const std::size_t next = head.find("\r\n", lineEnd + 2);
    const std::string line =
        head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
    if (const auto colon = line.find(':'); colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.headers[name] = value;
    }
    lineEnd = next;
  }
  const std::size_t length =
      request.headers.count("content-length") ? std::stoul(request.headers["content-length"]) : 0;
  data.erase(0, headEnd + 4);
  while (data.size() < length)
    if (!readMore()) break;
  request.body = data.substr(0, length);
  const StorageResponse response = handler_(request);
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  arrived_.notify_all();
  if (response.holdBody) {
    while (readMore()) {
    }  // no answer: wait until the client gives up
  } else {
    std::string reply = "HTTP/1.1 " + std::to_string(response.status) + " Scripted\r\nConnection: close\r\n";
    for (const auto& [k, v] : response.headers) reply += k + ": " + v + "\r\n";
    reply += "Content-Length: " + std::to_string(response.body.size()) + "\r\n\r\n" + response.body;
    sendAll(client, reply.data(), reply.size());
  }
  ::close(client);
}

std::optional<std::string> readObject(const std::string& endpoint, const std::string& resource,
                                      const std::string& accessKey, const std::string& secretKey) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  const std::string date = AmazonUploader::httpDate(WallClock::now());
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Date: " + date).c_str());
  headers =
      curl_slist_append(headers, ("Authorization: AWS " + accessKey + ":" +
                                  AmazonUploader::signatureForRequest("GET", std::nullopt, date, resource, secretKey))
                                     .c_str());
  std::string body;
  const std::string url = endpoint + "/" + resource;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(
      curl.get(), CURLOPT_WRITEFUNCTION, +[](char* d, std::size_t s, std::size_t n, void* u) {
        static_cast<std::string*>(u)->append(d, s * n);
        return s * n;
      });
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  const CURLcode code = curl_easy_perform(curl.get());
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  if (code != CURLE_OK || status != 200) return std::nullopt;
  return body;
}

std::string patternBytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x);
  }
  return bytes;
}

}  // namespace zirido::test
