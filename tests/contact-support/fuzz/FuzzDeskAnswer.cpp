// libFuzzer target: the support desk's answers as the desk client reads them. A desk on
// loopback answers each request of a whole support conversation (user search and creation,
// ticket field, the three ticket listings, the large-upload tag, attachment, new ticket,
// comment, verification) with the status and body that come next in the input. Whatever the
// answers, every request ends, every listed ticket has an id of digits, listed once, and the
// user's id is digits or nothing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "app/platform/ConsoleLog.hpp"
#include "app/support/ZendeskController.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool allDigits(const std::string& text) { return text.find_first_not_of("0123456789") == std::string::npos; }

// Answers one request per connection, in the order the answers were queued; a request with no
// answer left gets a 404.
class LoopbackDesk {
 public:
  LoopbackDesk() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    check(::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0);
    check(::listen(listener_, 16) == 0);
    check(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackDesk() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  std::string baseAddress() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void queue(std::deque<std::string> answers) {
    std::lock_guard lock(mutex_);
    answers_ = std::move(answers);
  }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      readRequest(client);
      std::string answer;
      {
        std::lock_guard lock(mutex_);
        if (answers_.empty()) {
          answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        } else {
          answer = std::move(answers_.front());
          answers_.pop_front();
        }
      }
      for (std::size_t sent = 0; sent < answer.size();) {
        const ssize_t n = ::send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(client);
    }
  }

  // The head, then as many bytes as its Content-Length says.
  static void readRequest(int client) {
    std::string request;
    char buffer[4096];
    std::size_t headEnd = std::string::npos;
    std::size_t wanted = 0;
    for (;;) {
      if (headEnd != std::string::npos && request.size() >= headEnd + 4 + wanted) return;
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
      if (headEnd == std::string::npos && (headEnd = request.find("\r\n\r\n")) != std::string::npos) {
        const auto at = request.find("Content-Length: ");
        if (at != std::string::npos && at < headEnd) wanted = std::strtoul(request.c_str() + at + 16, nullptr, 10);
      }
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::deque<std::string> answers_;
};

// The main thread of the controller: results are handed here and run by wait().
class MainThread {
 public:
  zirido::MainThreadDispatch dispatch() {
    return [this](std::function<void()> work) {
      std::lock_guard lock(mutex_);
      work_.push_back(std::move(work));
      ready_.notify_one();
    };
  }
  // Runs what comes until the controller has nothing under way.
  void wait(const zirido::ZendeskController& desk) {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        if (work_.empty() && !desk.busy()) return;
        // Every request ends within the controller's time-out; a hang is a fault.
        check(ready_.wait_for(lock, std::chrono::seconds(30), [this] { return !work_.empty(); }));
        work = std::move(work_.front());
        work_.pop_front();
      }
      work();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> work_;
};

class Delegate : public zirido::ZendeskControllerDelegate {
 public:
  nlohmann::json applicationInfo() const override {
    return {{"bundleName", "Tessaray Zirido"},
            {"bundleVersion", "1.0"},
            {"macOSVersionString", "Debian 12"},
            {"contactSupportVersion", "1"},
            {"fourChar", "TZRD"}};
  }
  void setUserID(const std::string& userID) override { check(!userID.empty() && allDigits(userID)); }
};

constexpr int kStatuses[] = {200, 201, 204, 302, 400, 401, 404, 413, 422, 500, 503};

const std::filesystem::path& attachment() {
  static const std::filesystem::path file = [] {
    zirido::ConsoleLog::setEchoToStderr(false);
    auto path = std::filesystem::temp_directory_path() / ("zirido-fuzz-desk-" + std::to_string(::getpid()) + ".zip");
    std::ofstream(path, std::ios::binary) << "PK attachment";
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove(
          std::filesystem::temp_directory_path() / ("zirido-fuzz-desk-" + std::to_string(::getpid()) + ".zip"),
          ignored);
    });
    return path;
  }();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static LoopbackDesk server;
  const auto& file = attachment();
  // One answer per piece between NUL bytes: its first byte picks the status, the rest is the body.
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::deque<std::string> answers;
  while (!input.empty() && answers.size() < 16) {
    const auto end = input.find('\0');
    std::string_view piece = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    const int status = piece.empty() ? 200 : kStatuses[static_cast<unsigned char>(piece[0]) % std::size(kStatuses)];
    const std::string body(piece.empty() ? piece : piece.substr(1));
    answers.push_back("HTTP/1.1 " + std::to_string(status) +
                      " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body);
  }
  server.queue(std::move(answers));

  MainThread main;
  Delegate delegate;
  zirido::ZendeskController desk(
      &delegate, zirido::SupportDeskConfiguration{server.baseAddress(), "agent@example.com", "token"}, main.dispatch());
  desk.setRequestTimeout(std::chrono::seconds(5));
  const std::function<void()> conversation[] = {
      [&] { desk.getUserInfoWithEmail("customer@example.com"); },
      [&] { desk.createUserWithEmail("customer@example.com", "Customer"); },
      [&] { desk.getTicketFieldsInfoWithID(zirido::ZendeskController::kApplicationField); },
      [&] { desk.getTicketsWithCustomerEmail("customer@example.com"); },
      [&] { desk.getTicketAllowLargeFileUpload("12"); },
      [&] { desk.uploadFilesAtPath(file); },
      [&] {
        desk.createZendeskTicketWithUploadToken("tok", "Customer", "customer@example.com", "Title", "Text", "Co", "End",
                                                "user");
      },
      [&] { desk.updateZendeskTicketWithUploadToken("tok", "12", "Comment", "customer@example.com", false); },
      [&] { desk.verifyUserWithEmail("customer@example.com"); },
  };
  for (const auto& step : conversation) {
    step();
    main.wait(desk);
  }
  check(allDigits(desk.userID()));
  std::set<std::string> ids;
  for (const auto& ticket : desk.relatedTickets())
    check(!ticket.ticketID.empty() && allDigits(ticket.ticketID) && ids.insert(ticket.ticketID).second);
  for (const auto& [field, options] : desk.ticketFieldsInfoDict()) check(!field.empty() && allDigits(field));
  return 0;
}
