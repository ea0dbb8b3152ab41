/*
 * Runs a loopback-only HTTP server that imitates a help-desk REST API for tests, keeping users,
 * tickets, ticket fields and uploads in memory. An accept thread starts one worker thread per
 * connection. Each worker reads one request, authenticates it, records it, applies the first
 * matching injected fault and otherwise routes it through answer to a handler, then closes the
 * connection. The stores, id counters, recorded requests, faults, open client sockets and worker
 * list are all guarded by mutex_, and changed_ wakes both waitForRequests and fault delays cut
 * short by the destructor. Tests seed content with addUser, addTicket, addTicketField or
 * loadFixture and inspect it through the accessors and requests().
 */
#include "tools/support-desk-sim/SupportDeskSim.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace zirido::sim {

namespace {

// Header block limit is 65536 bytes. It is checked before each read, so a header can run up to one
// 16384-byte receive past it before the connection is dropped. A body whose Content-Length exceeds
// the 268435456-byte limit gets 413 and is never read.
constexpr std::size_t kMaxHeader = 64u << 10;
constexpr std::size_t kMaxBody = 256u << 20;

using Json = nlohmann::json;

// Lowercases byte by byte through unsigned char, so bytes above 127 pass std::tolower without
// undefined behaviour. Header names and every email comparison go through this, which makes them
// case-insensitive.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Standard-alphabet decoder: each character adds 6 bits, and a byte is emitted whenever 8 or more
// bits are held. Example "TWE=": T=19, then W=22 gives buffer 1238 with 12 bits, emitting 1238>>4
// = 77 'M'. E=4 gives 79236 with 10 bits, emitting (79236>>2)&0xFF = 97 'a'. Then '=' stops the
// loop, giving "Ma".
std::string base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : text) {
    if (c == '=') break;
    const int v = value(c);
    // Any character outside the alphabet, whitespace included, makes the whole result empty, which
    // authenticate then treats as a failed login.
    if (v < 0) return {};
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

// A query value as a web server reads it: %XX decoded, "+" a space.
std::string decodeQueryValue(std::string_view text) {
  // Example: "a%2Fb+c" decodes to "a/b c". A '%' without two hex digits after it, such as "%2" at
  // the end, is copied unchanged.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Returns the decoded value of the first '&'-separated pair whose raw, undecoded name equals name
// exactly. A pair with no '=' yields an empty string. A target without '?' or without the name
// yields nullopt.
std::optional<std::string> queryValue(const std::string& target, const std::string& name) {
  const auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view query(target);
  query.remove_prefix(q + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    // When eq is npos, substr(0, eq) is the whole pair, so a bare "flag" matches the name "flag".
    if (pair.substr(0, eq) == name) return decodeQueryValue(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The path split at "/", the query left off.
std::vector<std::string> segments(const std::string& target) {
  std::vector<std::string> out;
  const std::string path = target.substr(0, target.find('?'));
  // Starting at 1 skips the leading '/'. "/api/v2/users/7.json?x=1" gives api, v2, users, 7.json.
  // A trailing slash adds an empty last segment: "/api/v2/" gives api, v2 and "".
  std::size_t start = 1;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

// "123.json" or "123" as a number; nothing otherwise.
std::optional<std::uint64_t> idSegment(std::string text) {
  // Only strips ".json" when something precedes it, so ".json" alone stays and fails the digit
  // test. Leading zeros are accepted, so "007.json" gives 7.
  if (text.size() > 5 && text.compare(text.size() - 5, 5, ".json") == 0) text.resize(text.size() - 5);
  // The 19-digit cap keeps std::stoull from throwing, since any 19-digit number fits in 64 bits.
  if (text.empty() || text.size() > 19 ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  return std::stoull(text);
}

// Reason phrase for the status line. Fault statuses chosen by tests can be any number, so unlisted
// codes fall back to a generic word.
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Loops because send may write only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into an error return instead of SIGPIPE. Returns false on any error or a zero-byte send.
bool sendAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Error body shape shared by most failure answers: {"error": name, "description": description}.
Json error(const std::string& name, const std::string& description) {
  return {{"error", name}, {"description", description}};
}

}  // namespace

// Registers three default ticket fields before the socket exists, so they are in place before any
// request can arrive. Port 0 lets the kernel pick a port, and getsockname then reads back the real
// one into port_. If socket, bind, listen or getsockname fails, the constructor returns with no
// accept thread.
SupportDeskSim::SupportDeskSim(std::uint16_t port, std::string agentEmail, std::string apiToken)
    : agentEmail_(std::move(agentEmail)), apiToken_(std::move(apiToken)) {
  addTicketField(246855, "Application",
                 {{"Tessaray Zirido", "tessaray_zirido"}, {"Videohub Control", "videohub_control"}});
  addTicketField(254783, "Operating System", {{"Linux 6.1", "osx_6.1"}, {"macOS 10.15", "osx_10.15"}});
  addTicketField(263331, "Computer Model", {{"Mac Pro", "mac_pro"}, {"Standard PC", "standard_pc"}});

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return;
  }
  listener_ = fd;
  port_ = ntohs(address.sin_port);
  // Started only after listener_ and port_ are set, because acceptLoop reads listener_ at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// Order matters. stopping_ is set and client sockets are shut down under the lock, so workers
// blocked in recv return. The notify wakes workers waiting out a fault delay, and shutting the
// listener down lets the blocked accept4 return.
SupportDeskSim::~SupportDeskSim() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const int fd : clients_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  // The acceptor is joined before workers_ is taken, so no worker can be added after the swap.
  if (acceptor_.joinable()) acceptor_.join();
  std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  // Workers are joined outside the lock because each one's finish() must take mutex_ to remove its
  // socket.
  for (auto& w : workers) w.first.join();
  if (listener_ >= 0) ::close(listener_);
}

void SupportDeskSim::acceptLoop() {
  for (;;) {
    // After every accept, stopping_ is checked under the lock, so a connection accepted during
    // shutdown is closed rather than served.
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mutex_);
    if (stopping_) {
      if (client >= 0) ::close(client);
      return;
    }
    if (client < 0) {
      // Aborted handshakes, interrupts and descriptor exhaustion retry the accept. Any other error
      // ends the loop and the desk accepts no more connections.
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      return;
    }
    // Threads of answered connections are joined here, so a long-running desk keeps none.
    for (auto it = workers_.begin(); it != workers_.end();) {
      // The flag is set only after serve has returned and released the lock, so joining here, even
      // with mutex_ held, waits only for the thread to exit.
      if (*it->second) {
        it->first.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    // The socket is listed in the same lock hold that creates its worker, so the destructor either
    // sees both or neither.
    clients_.push_back(client);
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.emplace_back(std::thread([this, client, done] {
                            serve(client);
                            *done = true;
                          }),
                          done);
  }
}

void SupportDeskSim::serve(int client) {
  // Removes the socket from clients_ and closes it under the lock. This way the destructor never
  // shuts down a descriptor number that the system has already reused.
  auto finish = [&] {
    std::lock_guard lock(mutex_);
    clients_.erase(std::find(clients_.begin(), clients_.end(), client));
    ::close(client);
  };
  std::string data;
  char buffer[16384];
  std::size_t headerEnd = std::string::npos;
  // Returns false on end of stream or a receive error, and retries a receive interrupted by a
  // signal.
  auto readMore = [&] {
    ssize_t n;
    do {
      n = ::recv(client, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(n));
    return true;
  };
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    // An oversized header or a connection closed early is dropped without any reply.
    if (data.size() > kMaxHeader || !readMore()) return finish();
  }
  Request request;
  {
    const std::string head = data.substr(0, headerEnd);
    // Method is the text up to the first space and target the text up to the second space. The
    // version is ignored, and a line with fewer than two spaces drops the connection.
    const auto firstLine = head.substr(0, head.find("\r\n"));
    const auto s1 = firstLine.find(' ');
    const auto s2 = firstLine.find(' ', s1 == std::string::npos ? 0 : s1 + 1);
    if (s1 == std::string::npos || s2 == std::string::npos) return finish();
    request.method = firstLine.substr(0, s1);
    request.target = firstLine.substr(s1 + 1, s2 - s1 - 1);
    // Every line after the request line that has a colon becomes a header. Names are lowercased,
    // leading blanks are trimmed from values (trailing ones kept), and a repeated name keeps its
    // last value.
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos) {
      const auto next = head.find("\r\n", at + 2);
      const auto line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        request.headers[lower(line.substr(0, colon))] = value;
      }
      at = next;
    }
  }
  std::size_t contentLength = 0;
  // No Content-Length means an empty body. A value std::stoull cannot parse drops the connection
  // without a reply.
  if (const auto it = request.headers.find("content-length"); it != request.headers.end()) {
    try {
      contentLength = std::stoull(it->second);
    } catch (const std::exception&) {
      return finish();
    }
  }
  Answer reply;
  bool readBody = true;
  // An oversized request still gets recorded, but with no body and an empty authenticatedAs. Fault
  // matching and routing are skipped, and the 413 is sent as the reply.
  if (contentLength > kMaxBody) {
    reply = {413, error("RecordInvalid", "Request Entity Too Large").dump()};
    readBody = false;
  }
  if (readBody) {
    // The buffer may already hold bytes past the body. Exactly contentLength bytes become the
    // body, and anything after them is ignored.
    while (data.size() - headerEnd - 4 < contentLength) {
      if (!readMore()) return finish();
    }
    request.body = data.substr(headerEnd + 4, contentLength);
    // Done before recording, so recorded requests show whom each one was authenticated as.
    request.authenticatedAs = authenticate(request);
  }
  std::optional<Fault> fault;
  {
    // Recording comes before fault handling, so requests that are delayed or dropped are still
    // counted by waitForRequests.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  changed_.notify_all();
  if (readBody) {
    fault = faultFor(request);
    if (fault && fault->delay.count() > 0) {
      std::unique_lock lock(mutex_);
      // Waits on changed_ with stopping_ as the predicate. Notifications from other recorded
      // requests re-check it and keep waiting, while the destructor ends the wait early and the
      // connection closes unanswered.
      if (changed_.wait_for(lock, fault->delay, [&] { return stopping_; })) {
        lock.unlock();
        return finish();
      }
    }
    if (fault && fault->drop) {
      // Reset rather than an orderly close: the client sees the connection fail.
      const linger hard{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      return finish();
    }
    // A fault with status 0 that does not drop only adds its delay, and the normal answer follows.
    if (fault && fault->status != 0) {
      reply = {fault->status, fault->body, fault->contentType};
    } else {
      try {
        reply = answer(request);
      } catch (const std::exception& e) {
        // A request this desk did not foresee answers as the real one would, not with a crash.
        reply = {500, error("InternalError", e.what()).dump()};
      }
    }
  }
  // Every reply closes the connection. Half-closing the write side after sending tells the client
  // the response is complete before finish() closes the socket.
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  out += "Content-Type: " + reply.contentType + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += reply.body;
  sendAll(client, out);
  ::shutdown(client, SHUT_WR);
  finish();
}

std::optional<SupportDeskSim::Fault> SupportDeskSim::faultFor(const Request& request) {
  std::lock_guard lock(mutex_);
  // Faults are tried in the order they were added, and the first match wins. An empty method
  // matches any method, and targetPrefix must match the start of the target, so an empty prefix
  // matches every request.
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->method.empty() && it->method != request.method) continue;
    if (request.target.compare(0, it->targetPrefix.size(), it->targetPrefix) != 0) continue;
    Fault fault = *it;
    // The copy is taken before erase invalidates the iterator. A fault with times 2 answers two
    // requests and is then removed; one whose times is not above zero stays until clearFaults.
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return fault;
  }
  return std::nullopt;
}

// Expects "Basic " followed by base64 of "<email>/token:<token>", split at the first "/token:".
// The token must equal apiToken_ exactly, while the email is compared lowercased against the agent
// and every stored user. Returns the lowercased email, or an empty string for any failure.
std::string SupportDeskSim::authenticate(const Request& request) const {
  const auto it = request.headers.find("authorization");
  if (it == request.headers.end() || it->second.compare(0, 6, "Basic ") != 0) return {};
  const std::string credentials = base64Decode(it->second.substr(6));
  const auto marker = credentials.find("/token:");
  if (marker == std::string::npos || credentials.substr(marker + 7) != apiToken_) return {};
  const std::string email = lower(credentials.substr(0, marker));
  if (email == lower(agentEmail_)) return email;
  std::lock_guard lock(mutex_);
  for (const auto& [id, user] : users_) {
    if (lower(user.email) == email) return email;
  }
  return {};
}

// ---- the API ----

SupportDeskSim::Answer SupportDeskSim::answer(const Request& request) {
  // Authentication is checked before the path, so an unauthenticated caller gets 401 even for an
  // unknown endpoint. Only the configured agent email counts as agent; every other authenticated
  // user is treated as an end user.
  if (request.authenticatedAs.empty()) return {401, Json{{"error", "Couldn't authenticate you"}}.dump()};
  const bool agent = request.authenticatedAs == lower(agentEmail_);
  const auto parts = segments(request.target);
  const auto& m = request.method;
  const Answer notFound{404, error("RecordNotFound", "Not found").dump()};
  const Answer forbidden{403, error("Forbidden", "You do not have access to this page.").dump()};
  if (parts.size() < 3 || parts[0] != "api" || parts[1] != "v2")
    return {404, error("InvalidEndpoint", "Not found").dump()};

  Json body;
  // POST and PUT bodies must be JSON, except uploads, which carry raw bytes. Content-Type is
  // compared as a prefix, so "application/json; charset=utf-8" passes. Parsing without exceptions
  // turns bad JSON into a discarded value instead of a throw.
  if (m == "POST" || m == "PUT") {
    const bool upload = parts.size() == 3 && parts[2] == "uploads.json";
    if (!upload) {
      const auto type = request.headers.find("content-type");
      if (type == request.headers.end() || type->second.compare(0, 16, "application/json") != 0)
        return {415, error("UnsupportedMediaType", "Content-Type must be application/json").dump()};
      body = Json::parse(request.body, nullptr, false);
      if (body.is_discarded()) return {400, error("InvalidJSON", "The request body is not JSON").dump()};
    }
  }

  // Read-only routes answer while holding this lock. Branches that call a changing handler unlock
  // first, because those handlers take mutex_ themselves.
  std::unique_lock lock(mutex_);
  // The stored user matching the caller. It is empty for the agent unless the agent is also stored
  // as a user, and it is used only by the requests listing.
  const auto current = [&]() -> std::optional<User> {
    for (const auto& [id, user] : users_) {
      if (lower(user.email) == request.authenticatedAs) return user;
    }
    return std::nullopt;
  }();
  const std::string& r = parts[2];

  // users
  if (r == "users.json" && parts.size() == 3 && m == "POST") {
    // Creating users, searching them, updating them and listing their CC'd tickets are all
    // agent-only.
    if (!agent) return forbidden;
    lock.unlock();
    return createUser(body);
  }
  if (r == "users" && parts.size() == 4 && parts[3] == "search.json" && m == "GET") {
    if (!agent) return forbidden;
    // Only an exact, case-insensitive email match is supported, with an optional "email:" prefix.
    // An empty query gives an empty list, and results are never paged.
    std::string query = queryValue(request.target, "query").value_or("");
    if (query.compare(0, 6, "email:") == 0) query.erase(0, 6);
    Json list = Json::array();
    for (const auto& [id, user] : users_) {
      if (!query.empty() && lower(user.email) == lower(query)) list.push_back(userJson(user));
    }
    return {200,
            Json{{"users", list}, {"next_page", nullptr}, {"previous_page", nullptr}, {"count", list.size()}}.dump()};
  }
  if (r == "users" && parts.size() == 4 && m == "PUT") {
    if (!agent) return forbidden;
    const auto id = idSegment(parts[3]);
    if (!id) return notFound;
    lock.unlock();
    return updateUser(*id, body);
  }
  if (r == "users" && parts.size() == 6 && parts[4] == "tickets" && parts[5] == "ccd.json" && m == "GET") {
    if (!agent) return forbidden;
    const auto id = idSegment(parts[3]);
    // Unknown users give 404 here, while a known user with no CC'd tickets gives an empty list.
    if (!id || users_.count(*id) == 0) return notFound;
    Json list = Json::array();
    for (const auto& [tid, t] : tickets_) {
      if (std::find(t.collaboratorIds.begin(), t.collaboratorIds.end(), *id) != t.collaboratorIds.end())
        list.push_back(ticketJson(t));
    }
    return {200,
            Json{{"tickets", list}, {"next_page", nullptr}, {"previous_page", nullptr}, {"count", list.size()}}.dump()};
  }

  // organisations
  if (r == "organizations" && parts.size() == 5 && parts[4] == "tickets.json" && m == "GET") {
    if (!agent) return forbidden;
    const auto id = idSegment(parts[3]);
    // An organisation counts as known only if some user belongs to it, so tickets carrying an
    // organisation id that no user has still answer 404.
    const bool known =
        id && std::any_of(users_.begin(), users_.end(), [&](const auto& u) { return u.second.organizationId == *id; });
    if (!known) return notFound;
    Json list = Json::array();
    for (const auto& [tid, t] : tickets_) {
      if (t.organizationId == *id) list.push_back(ticketJson(t));
    }
    return {200,
            Json{{"tickets", list}, {"next_page", nullptr}, {"previous_page", nullptr}, {"count", list.size()}}.dump()};
  }

  // requests (the end user's view)
  if (r == "requests.json" && parts.size() == 3) {
    // Lists tickets where the caller is requester or collaborator. An agent with no stored user
    // record therefore sees an empty list.
    if (m == "GET") {
      Json list = Json::array();
      for (const auto& [tid, t] : tickets_) {
        const bool mine =
            current && (t.requesterId == current->id || std::find(t.collaboratorIds.begin(), t.collaboratorIds.end(),
                                                                  current->id) != t.collaboratorIds.end());
        if (mine) list.push_back(requestJson(t));
      }
      return {
          200,
          Json{{"requests", list}, {"next_page", nullptr}, {"previous_page", nullptr}, {"count", list.size()}}.dump()};
    }
    if (m == "POST") {
      lock.unlock();
      return createRequest(request, body);
    }
  }
  // Open to any authenticated caller; updateTicket decides whether the ticket is theirs.
  if (r == "requests" && parts.size() == 4 && m == "PUT") {
    const auto id = idSegment(parts[3]);
    if (!id) return notFound;
    lock.unlock();
    return updateTicket(*id, request, body, true);
  }

  // tickets (the agent's view)
  if (r == "tickets" && parts.size() == 4 && (m == "GET" || m == "PUT")) {
    if (!agent) return forbidden;
    const auto id = idSegment(parts[3]);
    if (!id) return notFound;
    if (m == "GET") {
      const auto it = tickets_.find(*id);
      if (it == tickets_.end()) return notFound;
      return {200, Json{{"ticket", ticketJson(it->second)}}.dump()};
    }
    lock.unlock();
    return updateTicket(*id, request, body, false);
  }

  // ticket fields
  if (r == "ticket_fields" && parts.size() == 4 && m == "GET") {
    if (!agent) return forbidden;
    const auto id = idSegment(parts[3]);
    const auto it = id ? fields_.find(*id) : fields_.end();
    if (it == fields_.end()) return notFound;
    return {200, Json{{"ticket_field", it->second}}.dump()};
  }

  // uploads
  if (r == "uploads.json" && parts.size() == 3 && m == "POST") {
    lock.unlock();
    return createUpload(request);
  }
  return {404, error("InvalidEndpoint", "Not found").dump()};
}

SupportDeskSim::Answer SupportDeskSim::createUser(const Json& body) {
  // Every shape failure, including a blank name, reports the same email detail. The duplicate
  // check through userByEmail is case-insensitive, so a second sign-up differing only in letter
  // case is refused.
  const Json user = body.is_object() ? body.value("user", Json()) : Json();
  if (!user.is_object() || !user.value("email", Json()).is_string() || !user.value("name", Json()).is_string() ||
      user["name"].get<std::string>().empty() || user["email"].get<std::string>().find('@') == std::string::npos)
    return {422, Json{{"error", "RecordInvalid"},
                      {"description", "Record validation errors"},
                      {"details", {{"email", Json::array({{{"description", "Email is invalid"}}})}}}}
                     .dump()};
  if (userByEmail(user["email"]))
    return {422, Json{{"error", "RecordInvalid"},
                      {"description", "Record validation errors"},
                      {"details", {{"email", Json::array({{{"description", "Email is already being used"}}})}}}}
                     .dump()};
  User created;
  created.email = user["email"];
  created.name = user["name"];
  // Only a boolean true sets verified; a missing or wrongly typed value leaves it false.
  created.verified = user.value("verified", Json(false)).is_boolean() && user["verified"].get<bool>();
  // addUser assigns the id and takes the lock itself, so the lock here is taken only afterwards to
  // read back the stored user.
  created.id = addUser(created);
  std::lock_guard lock(mutex_);
  return {201, Json{{"user", userJson(users_.at(created.id))}}.dump()};
}

SupportDeskSim::Answer SupportDeskSim::updateUser(std::uint64_t id, const Json& body) {
  const Json changes = body.is_object() ? body.value("user", Json()) : Json();
  if (!changes.is_object()) return {422, error("RecordInvalid", "A user object is required").dump()};
  std::lock_guard lock(mutex_);
  const auto it = users_.find(id);
  if (it == users_.end()) return {404, error("RecordNotFound", "Not found").dump()};
  // Only verified and name can change, and only when correctly typed. Other keys and wrong types
  // are ignored without an error.
  if (changes.contains("verified") && changes["verified"].is_boolean()) it->second.verified = changes["verified"];
  if (changes.contains("name") && changes["name"].is_string()) it->second.name = changes["name"];
  return {200, Json{{"user", userJson(it->second)}}.dump()};
}

// Callers must hold mutex_, since upload tokens are checked against uploads_. On failure why gets
// a message and nullopt is returned.
std::optional<SupportDeskSim::Comment> SupportDeskSim::readComment(const Json& comment, std::uint64_t authorId,
                                                                   std::string& why) const {
  if (!comment.is_object()) {
    why = "comment: is required";
    return std::nullopt;
  }
  Comment c;
  c.authorId = authorId;
  // html_body is preferred; body is used only when html_body is missing, not text or empty.
  for (const char* key : {"html_body", "body"}) {
    if (comment.contains(key) && comment[key].is_string() && !comment[key].get<std::string>().empty()) {
      c.htmlBody = comment[key];
      break;
    }
  }
  if (c.htmlBody.empty()) {
    why = "comment: body cannot be blank";
    return std::nullopt;
  }
  if (comment.contains("public")) {
    if (!comment["public"].is_boolean()) {
      why = "comment: public must be true or false";
      return std::nullopt;
    }
    c.isPublic = comment["public"];
  }
  if (comment.contains("uploads")) {
    if (!comment["uploads"].is_array()) {
      why = "comment: uploads must be a list of tokens";
      return std::nullopt;
    }
    for (const auto& token : comment["uploads"]) {
      // Every token must come from an earlier createUpload on this desk; one unknown token rejects
      // the whole comment.
      if (!token.is_string() || uploads_.count(token.get<std::string>()) == 0) {
        why = "comment: an upload token is not valid";
        return std::nullopt;
      }
      c.uploads.push_back(token);
    }
  }
  return c;
}

SupportDeskSim::Answer SupportDeskSim::createRequest(const Request& request, const Json& body) {
  const Json r = body.is_object() ? body.value("request", Json()) : Json();
  auto invalid = [](const std::string& why) {
    return Answer{
        422, Json{{"error", "RecordInvalid"}, {"description", "Record validation errors"}, {"details", why}}.dump()};
  };
  // The shape is validated before locking. subject may be absent (empty subject), but
  // custom_fields entries need integer ids and tags must all be strings.
  if (!r.is_object()) return invalid("request: is required");
  if (!r.value("subject", Json("")).is_string()) return invalid("subject: must be text");
  const Json fields = r.value("custom_fields", Json::array());
  if (!fields.is_array()) return invalid("custom_fields: must be a list");
  for (const auto& f : fields) {
    if (!f.is_object() || !f.value("id", Json()).is_number_integer())
      return invalid("custom_fields: id must be a number");
  }
  const Json tags = r.value("tags", Json::array());
  if (!tags.is_array() || !std::all_of(tags.begin(), tags.end(), [](const Json& t) { return t.is_string(); }))
    return invalid("tags: must be a list of texts");
  std::lock_guard lock(mutex_);
  std::optional<User> requester;
  // The requester is found by lowercased email. An agent without a user record gets requester id 0
  // and no organisation.
  for (const auto& [id, user] : users_) {
    if (lower(user.email) == request.authenticatedAs) requester = user;
  }
  std::string why;
  const auto comment = readComment(r.value("comment", Json()), requester ? requester->id : 0, why);
  if (!comment) return invalid(why);
  Ticket t;
  // New tickets take the next ticket id and always start as "new", whatever status the body asks
  // for.
  t.id = nextTicketId_++;
  t.subject = r.value("subject", Json("")).get<std::string>();
  t.status = "new";
  t.requesterId = requester ? requester->id : 0;
  t.organizationId = requester ? requester->organizationId : std::nullopt;
  t.customFields = fields;
  for (const auto& tag : tags) t.tags.push_back(tag);
  t.comments.push_back(*comment);
  tickets_[t.id] = t;
  return {201, Json{{"request", requestJson(t)}}.dump()};
}

SupportDeskSim::Answer SupportDeskSim::updateTicket(std::uint64_t id, const Request& request, const Json& body,
                                                    bool asRequest) {
  const Json r = body.is_object() ? body.value(asRequest ? "request" : "ticket", Json()) : Json();
  if (!r.is_object())
    return {422, Json{{"error", "RecordInvalid"},
                      {"description", asRequest ? "request: is required" : "ticket: is required"}}
                     .dump()};
  std::lock_guard lock(mutex_);
  const auto it = tickets_.find(id);
  if (it == tickets_.end()) return {404, error("RecordNotFound", "Not found").dump()};
  Ticket& t = it->second;
  std::uint64_t author = 0;
  // The agent may touch any ticket and comments with author 0. Any other caller must be requester
  // or collaborator, and gets 404 rather than 403 for someone else's ticket.
  if (request.authenticatedAs != lower(agentEmail_)) {
    for (const auto& [uid, user] : users_) {
      if (lower(user.email) == request.authenticatedAs) author = uid;
    }
    const bool mine = t.requesterId == author ||
                      std::find(t.collaboratorIds.begin(), t.collaboratorIds.end(), author) != t.collaboratorIds.end();
    if (!mine) return {404, error("RecordNotFound", "Not found").dump()};
  }
  if (r.contains("comment")) {
    std::string why;
    auto comment = readComment(r["comment"], author, why);
    if (!comment)
      return {422,
              Json{{"error", "RecordInvalid"}, {"description", "Record validation errors"}, {"details", why}}.dump()};
    if (asRequest) comment->isPublic = true;  // an end user's comments are always public
    t.comments.push_back(*comment);
    // A comment through the requests endpoint reopens a solved ticket; agent comments leave the
    // status as it is. A body without a comment changes nothing and returns the ticket as it
    // stands.
    if (t.status == "solved" && asRequest) t.status = "open";
  }
  if (asRequest) return {200, Json{{"request", requestJson(t)}}.dump()};
  return {200, Json{{"ticket", ticketJson(t)}, {"audit", {{"ticket_id", t.id}, {"author_id", author}}}}.dump()};
}

SupportDeskSim::Answer SupportDeskSim::createUpload(const Request& request) {
  const auto name = queryValue(request.target, "filename");
  // The filename comes from the query string, not a header, and is required.
  if (!name || name->empty()) return {400, error("InvalidValue", "filename is required").dump()};
  std::lock_guard lock(mutex_);
  if (request.body.size() > maxUploadSize_)
    return {413, error("RecordInvalid", "Attachment is larger than the allowed size").dump()};
  Upload upload;
  const std::uint64_t n = nextUploadId_++;
  // The token combines the counter and the byte count. For example, upload number 3 with 10 bytes
  // gets "tok3x10" and attachment id 9000003.
  upload.token = "tok" + std::to_string(n) + "x" + std::to_string(request.body.size());
  upload.fileName = *name;
  upload.bytes = request.body;
  const auto type = request.headers.find("content-type");
  const Json attachment = {
      {"id", 9000000 + n},
      {"file_name", *name},
      {"content_url", "https://desk.example/attachments/token/" + upload.token + "/?name=" + *name},
      {"content_type", type == request.headers.end() ? "application/binary" : type->second},
      {"size", request.body.size()}};
  uploads_[upload.token] = upload;
  return {201, Json{{"upload",
                     {{"token", upload.token},
                      {"expires_at", "2026-12-16T00:00:00Z"},
                      {"attachments", Json::array({attachment})},
                      {"attachment", attachment}}}}
                   .dump()};
}

// ---- shapes of the answers ----

Json SupportDeskSim::userJson(const User& user) const {
  // Every user is reported with role end-user, and organization_id is null when unset.
  return {{"id", user.id},
          {"url", "https://desk.example/api/v2/users/" + std::to_string(user.id) + ".json"},
          {"name", user.name},
          {"email", user.email},
          {"role", "end-user"},
          {"verified", user.verified},
          {"organization_id", user.organizationId ? Json(*user.organizationId) : Json(nullptr)}};
}

Json SupportDeskSim::ticketJson(const Ticket& t) const {
  return {{"id", t.id},
          {"url", "https://desk.example/api/v2/tickets/" + std::to_string(t.id) + ".json"},
          {"subject", t.subject},
          {"description", t.comments.empty() ? "" : t.comments.front().htmlBody},
          {"status", t.status},
          {"requester_id", t.requesterId},
          {"organization_id", t.organizationId ? Json(*t.organizationId) : Json(nullptr)},
          {"collaborator_ids", t.collaboratorIds},
          {"tags", t.tags},
          {"custom_fields", t.customFields}};
}

Json SupportDeskSim::requestJson(const Ticket& t) const {
  Json j = ticketJson(t);
  j["url"] = "https://desk.example/api/v2/requests/" + std::to_string(t.id) + ".json";
  j.erase("tags");  // the requests API does not show an end user the tags
  return j;
}

// ---- content ----

std::uint64_t SupportDeskSim::addUser(User user) {
  // An id of 0 takes the next free id. An explicit id lifts the counter past it, so with the
  // counter at 3, adding id 50 makes the next automatic id 51. An existing id is replaced.
  std::lock_guard lock(mutex_);
  if (user.id == 0) user.id = nextUserId_++;
  nextUserId_ = std::max(nextUserId_, user.id + 1);
  users_[user.id] = user;
  return user.id;
}

std::uint64_t SupportDeskSim::addTicket(Ticket ticket) {
  std::lock_guard lock(mutex_);
  // Same id rule as addUser. An explicit id that is already used replaces that ticket.
  if (ticket.id == 0) ticket.id = nextTicketId_++;
  nextTicketId_ = std::max(nextTicketId_, ticket.id + 1);
  tickets_[ticket.id] = ticket;
  return ticket.id;
}

void SupportDeskSim::addTicketField(std::uint64_t id, const std::string& title,
                                    const std::vector<std::pair<std::string, std::string>>& options) {
  Json list = Json::array();
  // Option ids are the field id times 100 plus 1, 2 and so on: field 12 with two options gives
  // 1201 and 1202. Re-adding a field id replaces the earlier field.
  std::uint64_t optionId = id * 100;
  for (const auto& [name, value] : options)
    list.push_back({{"id", ++optionId}, {"name", name}, {"raw_name", name}, {"value", value}, {"default", false}});
  std::lock_guard lock(mutex_);
  fields_[id] = {
      {"id", id},         {"url", "https://desk.example/api/v2/ticket_fields/" + std::to_string(id) + ".json"},
      {"type", "tagger"}, {"title", title},
      {"active", true},   {"custom_field_options", list}};
}

void SupportDeskSim::setMaxUploadSize(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  // Applies to uploads checked after this call.
  maxUploadSize_ = bytes;
}

// Users load first, then tickets, then fields. A missing required key or wrongly typed value
// throws and returns false, but entries added before the failure remain.
bool SupportDeskSim::loadFixture(const Json& fixture) {
  if (!fixture.is_object()) return false;
  try {
    for (const auto& u : fixture.value("users", Json::array())) {
      User user;
      user.id = u.value("id", std::uint64_t{0});
      user.email = u.at("email").get<std::string>();
      user.name = u.value("name", user.email);
      user.verified = u.value("verified", false);
      // An organization_id that is not an unsigned number is ignored rather than rejected.
      if (u.contains("organization_id") && u["organization_id"].is_number_unsigned())
        user.organizationId = u["organization_id"].get<std::uint64_t>();
      addUser(user);
    }
    for (const auto& j : fixture.value("tickets", Json::array())) {
      Ticket t;
      t.id = j.value("id", std::uint64_t{0});
      t.subject = j.value("subject", "");
      // Fixture tickets default to status "open" and carry no comments.
      t.status = j.value("status", "open");
      t.requesterId = j.value("requester_id", std::uint64_t{0});
      if (j.contains("organization_id") && j["organization_id"].is_number_unsigned())
        t.organizationId = j["organization_id"].get<std::uint64_t>();
      t.collaboratorIds = j.value("collaborator_ids", std::vector<std::uint64_t>{});
      t.tags = j.value("tags", std::vector<std::string>{});
      t.customFields = j.value("custom_fields", Json::array());
      addTicket(t);
    }
    for (const auto& f : fixture.value("ticket_fields", Json::array())) {
      std::vector<std::pair<std::string, std::string>> options;
      for (const auto& o : f.value("custom_field_options", Json::array()))
        options.emplace_back(o.at("name").get<std::string>(), o.at("value").get<std::string>());
      addTicketField(f.at("id").get<std::uint64_t>(), f.value("title", ""), options);
    }
  } catch (const Json::exception&) {
    return false;
  }
  return true;
}

std::optional<SupportDeskSim::User> SupportDeskSim::user(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  const auto it = users_.find(id);
  // Returns a snapshot copy; later changes to the desk do not show in it.
  return it == users_.end() ? std::nullopt : std::optional<User>(it->second);
}

std::optional<SupportDeskSim::User> SupportDeskSim::userByEmail(const std::string& email) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, u] : users_) {
    // Email lookup ignores letter case on both sides.
    if (lower(u.email) == lower(email)) return u;
  }
  return std::nullopt;
}

std::optional<SupportDeskSim::Ticket> SupportDeskSim::ticket(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  const auto it = tickets_.find(id);
  return it == tickets_.end() ? std::nullopt : std::optional<Ticket>(it->second);
}

std::vector<SupportDeskSim::Ticket> SupportDeskSim::tickets() const {
  std::lock_guard lock(mutex_);
  std::vector<Ticket> out;
  // Copies every ticket in ascending id order, as std::map iterates.
  for (const auto& [id, t] : tickets_) out.push_back(t);
  return out;
}

std::optional<SupportDeskSim::Upload> SupportDeskSim::upload(const std::string& token) const {
  std::lock_guard lock(mutex_);
  const auto it = uploads_.find(token);
  return it == uploads_.end() ? std::nullopt : std::optional<Upload>(it->second);
}

void SupportDeskSim::addFault(Fault fault) {
  std::lock_guard lock(mutex_);
  // Appended faults rank behind earlier ones, because faultFor takes the first match.
  faults_.push_back(std::move(fault));
}

void SupportDeskSim::clearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::vector<SupportDeskSim::Request> SupportDeskSim::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool SupportDeskSim::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // True once at least count requests are recorded since the last clearRequests, and false on
  // timeout. Each recorded request notifies changed_, so the predicate is re-checked as they
  // arrive.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void SupportDeskSim::clearRequests() {
  std::lock_guard lock(mutex_);
  // Does not notify waiters. A test should clear before the requests it then waits for.
  requests_.clear();
}

}  // namespace zirido::sim
