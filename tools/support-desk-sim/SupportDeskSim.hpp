#pragma once
// A support desk on loopback that answers the desk's REST API version 2 the way its public
// documentation describes it, for the parts this program uses: users (search, create,
// update), requests (list, create, update), organisation and copied-ticket listings, tickets
// (show, update), ticket fields and attachment uploads. Requests authenticate with
// "Basic base64(email/token:TOKEN)": the agent's e-mail, or a user's for the requests API.
//
// It keeps every request it received (so tests can check bodies byte for byte) and fails on
// demand: a given status and body, a slow answer, or a connection dropped without answer.
// One connection per request ("Connection: close"); every connection has its own thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace zirido::sim {

class SupportDeskSim {
 public:
  struct Request {
    std::string method;
    std::string target;                          // path with its query, as sent
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string authenticatedAs;  // the e-mail of valid credentials, else ""
  };

  // What to do instead of the normal answer, for requests whose method (empty: any) and the
  // start of whose target match.
  struct Fault {
    std::string method;
    std::string targetPrefix;
    int status = 0;    // 0: the normal answer (after `delay`)
    std::string body;  // the answer's body when `status` is set
    std::string contentType = "application/json; charset=utf-8";
    std::chrono::milliseconds delay{0};  // before answering (or dropping)
    bool drop = false;                   // close the connection without an answer
    int times = -1;                      // how many requests it applies to; -1: all
  };

  struct User {
    std::uint64_t id = 0;
    std::string email;
    std::string name;
    bool verified = false;
    std::optional<std::uint64_t> organizationId;
  };
  struct Comment {
    std::string htmlBody;
    bool isPublic = true;
    std::vector<std::string> uploads;  // tokens
    std::uint64_t authorId = 0;
  };
  struct Ticket {
    std::uint64_t id = 0;
    std::string subject;
    std::string status = "open";
    std::uint64_t requesterId = 0;
    std::optional<std::uint64_t> organizationId;
    std::vector<std::uint64_t> collaboratorIds;
    std::vector<std::string> tags;
    nlohmann::json customFields = nlohmann::json::array();  // [{"id": n, "value": v}]
    std::vector<Comment> comments;
  };
  struct Upload {
    std::string token;
    std::string fileName;
    std::string bytes;
  };

  static constexpr const char* kAgentEmail = "agent@desk.example";
  static constexpr const char* kApiToken = "0123456789abcdefghijABCDEFGHIJ0123456789";

  // Listens on 127.0.0.1 (port 0: any free port) with the default ticket fields.
  explicit SupportDeskSim(std::uint16_t port = 0, std::string agentEmail = kAgentEmail,
                          std::string apiToken = kApiToken);
  ~SupportDeskSim();  // stops: open connections are closed, delayed answers abandoned
  SupportDeskSim(const SupportDeskSim&) = delete;
  SupportDeskSim& operator=(const SupportDeskSim&) = delete;

  bool listening() const { return listener_ >= 0; }
  std::uint16_t port() const { return port_; }
  std::string baseAddress() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& agentEmail() const { return agentEmail_; }
  const std::string& apiToken() const { return apiToken_; }

  // ---- the desk's content ----
  std::uint64_t addUser(User user);  // id 0: the next free one; returns the id
  std::uint64_t addTicket(Ticket ticket);
  // A field with options given as (name, value) pairs.
  void addTicketField(std::uint64_t id, const std::string& title,
                      const std::vector<std::pair<std::string, std::string>>& options);
  // The largest attachment taken (the desk's limit); larger ones get 413.
  void setMaxUploadSize(std::size_t bytes);
  // Loads users, tickets and ticket fields from a JSON document shaped like the API's
  // answers: {"users": [...], "tickets": [...], "ticket_fields": [...]}. False when unreadable.
  bool loadFixture(const nlohmann::json& fixture);

  std::optional<User> user(std::uint64_t id) const;
  std::optional<User> userByEmail(const std::string& email) const;
  std::optional<Ticket> ticket(std::uint64_t id) const;
  std::optional<Upload> upload(const std::string& token) const;
  std::vector<Ticket> tickets() const;

  // ---- faults ----
  void addFault(Fault fault);
  void clearFaults();

  // ---- what arrived ----
  std::vector<Request> requests() const;
  // Waits until `count` requests have arrived in all; false when `timeout` passes first.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clearRequests();

 private:
  struct Answer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json; charset=utf-8";
  };
  void acceptLoop();
  void serve(int client);
  Answer answer(const Request& request);
  std::optional<Fault> faultFor(const Request& request);
  std::string authenticate(const Request& request) const;
  nlohmann::json userJson(const User& user) const;
  nlohmann::json ticketJson(const Ticket& ticket) const;
  nlohmann::json requestJson(const Ticket& ticket) const;
  Answer createUser(const nlohmann::json& body);
  Answer updateUser(std::uint64_t id, const nlohmann::json& body);
  Answer createRequest(const Request& request, const nlohmann::json& body);
  Answer updateTicket(std::uint64_t id, const Request& request, const nlohmann::json& body, bool asRequest);
  Answer createUpload(const Request& request);
  std::optional<Comment> readComment(const nlohmann::json& comment, std::uint64_t authorId, std::string& error) const;

  const std::string agentEmail_;
  const std::string apiToken_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<Request> requests_;
  std::vector<Fault> faults_;
  std::map<std::uint64_t, User> users_;
  std::map<std::uint64_t, Ticket> tickets_;
  std::map<std::uint64_t, nlohmann::json> fields_;
  std::map<std::string, Upload> uploads_;
  std::size_t maxUploadSize_ = 50u << 20;
  std::uint64_t nextUserId_ = 360000001;
  std::uint64_t nextTicketId_ = 1001;
  std::uint64_t nextUploadId_ = 1;
  std::vector<int> clients_;
  std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> workers_;  // thread, answered
};

}  // namespace zirido::sim
