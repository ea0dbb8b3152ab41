// router-sim kumo: an AJA KUMO router's HTTP parameter interface. Answers the parameter reads
// (GET /options?action=get&configid=0&paramid=NAME&alt=text-plain) and writes (POST /options
// with paramName=NAME&newValue=VALUE), keeps its routing, and optionally publishes itself over
// DNS-SD as a web server. Every request is printed on stdout, one line each, for the tests.

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/HostAndPort.hpp"
#include "app/platform/RunLoop.hpp"
#include "app/platform/ServiceDiscoveryAvahi.hpp"
#include "tools/router-sim/NetworkSim.hpp"
#include "tools/router-sim/Simulators.hpp"

namespace zirido::sim {
namespace {

using asio::ip::tcp;

// Far more than any KUMO; lets the tests report sizes past what the program keeps.
constexpr long kMaxSimPorts = 65536;
// A client whose buffered bytes pass this is dropped in read(), and a Content-Length above it
// leaves the request unanswered in handle(); either way no further read is started for that
// connection.
constexpr std::size_t kMaxRequestBytes = 64 * 1024;

// Filled by runKumo from the command line; KumoSim keeps its own copy, and write() adds to
// `names`, so a port name written over HTTP is read back afterwards.
struct KumoOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  long inputs = 16;
  long outputs = 16;
  std::string serial = "1KU000001";
  std::optional<std::string> publish;
  // Delay before each response is sent; zero or less sends at once.
  std::chrono::milliseconds slow{0};
  bool failWrites = false;
  bool garbage = false;
  bool drop = false;
  bool loginPage = false;                  // every request answered 401 with a login page
  // Counted over every request from every client, not per connection.
  std::optional<long> silentAfter;         // answers this many requests, then none
  std::chrono::milliseconds panelEvery{0};  // output 1 switched at the panel this often
  // Keys are full parameter names such as eParamID_XPT_Source2_Line_1; they take precedence over
  // the default names read() makes up.
  std::map<std::string, std::string> names;  // parameter name -> text
};

constexpr const char* kLoginPage =
    "<!DOCTYPE html>\n<html><head><title>KUMO Login</title></head>\n<body><form method=\"post\" "
    "action=\"/authenticator/login\"><input type=\"password\" name=\"password_provided\">"
    "<input type=\"submit\" value=\"Login\"></form></body></html>\n";

// Returns the number between `prefix` and `suffix`, e.g. "eParamID_XPT_Destination12_Status" with
// "eParamID_XPT_Destination" and "_Status" gives 12. At least one digit is required and at most
// six are taken, so std::stol never sees a value past 999999; anything else between the two parts
// gives none.
std::optional<long> indexIn(const std::string& name, const std::string& prefix, const std::string& suffix) {
  if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() <= prefix.size() + suffix.size()) {
    return std::nullopt;
  }
  const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 6) return std::nullopt;
  return std::stol(digits);
}

// The value of `key` in "a=1&b=2"; none when absent.
std::optional<std::string> formValue(const std::string& form, const std::string& key) {
  // `start <= form.size()` lets an empty form, or one ending in "&", yield a last empty pair;
  // pairs without '=' are skipped, the first matching key wins, and nothing is percent-decoded.
  // Example: "action=get&paramid=X" with key "paramid" gives "X".
  std::size_t start = 0;
  while (start <= form.size()) {
    const auto end = std::min(form.find('&', start), form.size());
    const std::string pair = form.substr(start, end - start);
    const auto eq = pair.find('=');
    if (eq != std::string::npos && pair.substr(0, eq) == key) return pair.substr(eq + 1);
    start = end + 1;
  }
  return std::nullopt;
}

class KumoSim {
 public:
  KumoSim(RunLoop& loop, KumoOptions options)
      : loop_(loop), options_(std::move(options)), acceptor_(loop.context()), panelTimer_(loop.context()) {
    // At most kMaxSimPorts outputs are kept, even if more are reported by NumberOfDestinations.
    routing_.assign(static_cast<std::size_t>(std::min(options_.outputs, kMaxSimPorts)), 1);
    // Output o starts on input o (wrapping), as a freshly set up router often is.
    for (std::size_t o = 0; o < routing_.size(); ++o) {
      // Example: 4 inputs and 6 outputs start as 1, 2, 3, 4, 1, 2; with no inputs every output
      // reads 0.
      routing_[o] = options_.inputs > 0 ? static_cast<long>(o % static_cast<std::size_t>(options_.inputs)) + 1 : 0;
    }
  }

  bool listen(std::string& error) {
    const auto shown = listenOn(acceptor_, options_.host, options_.port, error);
    if (!shown) return false;
    // Taken from the bound socket so that with port 0 the real port is known to port() and the
    // DNS-SD publication.
    port_ = acceptor_.local_endpoint().port();
    printLine("kumo " + std::to_string(options_.inputs) + "x" + std::to_string(options_.outputs) + " serial " +
              options_.serial + " listening on " + *shown);
    accept();
    // The panel timer chain starts only for a positive interval; schedulePanelSwitch re-arms
    // itself from then on.
    if (options_.panelEvery.count() > 0) schedulePanelSwitch();
    return true;
  }

  // As if someone switched output 1 at the router's own panel: to the next input.
  void panelSwitch() {
    if (routing_.empty() || options_.inputs <= 0) return;
    // Wraps to input 1 after the last, e.g. with 3 inputs 3 becomes 1 and 1 becomes 2.
    routing_[0] = routing_[0] % options_.inputs + 1;
    printLine("panel routed output 1 to input " + std::to_string(routing_[0]));
  }

  // Stops answering (the requests are read, the connections stay open) or answers again.
  void setSilent(bool silent) {
    silent_ = silent;
    printLine(silent ? "silent" : "answering");
    // held_ is the only owner of a silenced client (no read is pending for it), so clearing it
    // destroys those sockets.
    if (!silent) held_.clear();  // those requests were given up long ago: their connections end
  }

  std::uint16_t port() const { return port_; }
  // Closing the acceptor makes the pending accept finish with operation_aborted, which ends the
  // accept loop; cancelling the timer ends the panel chain the same way.
  void stop() {
    asio::error_code ignored;
    acceptor_.close(ignored);
    panelTimer_.cancel();
    held_.clear();
  }

 private:
  // Kept alive by the shared_ptr captured in each pending read, write or timer callback; `pending`
  // collects bytes across reads until a whole request is there.
  struct Client {
    explicit Client(asio::io_context& io) : socket(io), timer(io) {}
    tcp::socket socket;
    asio::steady_timer timer;
    std::string pending;
    std::array<char, 4096> buffer{};
  };

  void accept() {
    acceptor_.async_accept([this](const asio::error_code& error, tcp::socket socket) {
      // Only an aborted accept stops the loop; other accept errors skip that connection and keep
      // listening.
      if (error == asio::error::operation_aborted) return;
      if (!error) {
        auto client = std::make_shared<Client>(loop_.context());
        client->socket = std::move(socket);
        printLine("connection");
        read(client);
      }
      accept();
    });
  }

  void read(const std::shared_ptr<Client>& client) {
    client->socket.async_read_some(asio::buffer(client->buffer), [this, client](const asio::error_code& error,
                                                                                 std::size_t n) {
      // On a read error the callback ends without re-reading, so the last reference goes and the
      // connection closes.
      if (error) return;
      client->pending.append(client->buffer.data(), n);
      if (client->pending.size() > kMaxRequestBytes) return;  // drops the client
      handle(client);
    });
  }

  // Answers the first complete request in the client's buffer, or reads on.
  void handle(const std::shared_ptr<Client>& client) {
    const auto headEnd = client->pending.find("\r\n\r\n");
    if (headEnd == std::string::npos) return read(client);
    const std::string head = client->pending.substr(0, headEnd);
    std::size_t length = 0;
    // Walks the header lines after the request line: each starts two bytes past a CRLF and runs to
    // the next. Names are lowercased, so "Content-Length" in any case matches; the 15 skipped
    // characters are "content-length:", and strtoul skips the following spaces. Without the header
    // the body length stays 0.
    for (std::size_t pos = head.find("\r\n"); pos != std::string::npos; pos = head.find("\r\n", pos + 2)) {
      const auto lineEnd = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, (lineEnd == std::string::npos ? head.size() : lineEnd) - pos - 2);
      for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (line.starts_with("content-length:")) length = std::strtoul(line.c_str() + 15, nullptr, 10);
    }
    if (length > kMaxRequestBytes) return;
    // Example: a head ending at byte 100 with Content-Length 11 needs 115 buffered bytes (head,
    // CRLFCRLF, body) before it is answered.
    if (client->pending.size() < headEnd + 4 + length) return read(client);
    const std::string body = client->pending.substr(headEnd + 4, length);
    // Only this request is removed; a pipelined one behind it stays buffered for the handle() call
    // made after the response is written.
    client->pending.erase(0, headEnd + 4 + length);
    const std::string requestLine = head.substr(0, head.find("\r\n"));
    // Any head without "HTTP/1.1" gets "Connection: close" and a shutdown after the response.
    const bool keepAlive = head.find("HTTP/1.1") != std::string::npos;

    ++requests_;
    // With --silent-after 2 the third request overall is left unanswered; after SIGUSR2 the
    // counter is still past the limit, so the next request silences the server again.
    if (options_.silentAfter && requests_ > *options_.silentAfter && !silent_) setSilent(true);
    if (silent_) {
      printLine("unanswered " + requestLine);
      // The connection stays open but is no longer read until setSilent(false) or stop() releases
      // it.
      held_.push_back(client);
      return;
    }
    if (options_.drop) {
      printLine("drop " + requestLine);
      asio::error_code ignored;
      client->socket.close(ignored);
      return;
    }
    // The login page replaces answer() entirely, so no GET or POST line is printed and no routing
    // or name changes.
    auto [status, text] = options_.loginPage ? std::pair<int, std::string>{401, kLoginPage} : answer(requestLine, body);
    if (options_.loginPage) printLine("login page for " + requestLine);
    // Every status other than 200 and 401 is sent with the reason "Error", e.g. "HTTP/1.1 404
    // Error".
    const char* reason = status == 200 ? " OK" : status == 401 ? " Unauthorized" : " Error";
    const char* type = status == 401 ? "text/html" : "text/plain";
    std::string response = "HTTP/1.1 " + std::to_string(status) + reason + "\r\nContent-Type: " + type +
                           "\r\nContent-Length: " + std::to_string(text.size()) +
                           (keepAlive ? "\r\n" : "\r\nConnection: close\r\n") + "\r\n" + text;
    // The response moves into a shared string that the write callback captures, keeping the buffer
    // alive until the write completes; on keep-alive the client then goes back to handle() for the
    // next request.
    auto send = [this, client, keepAlive, response = std::move(response)]() {
      auto shared = std::make_shared<std::string>(response);
      asio::async_write(client->socket, asio::buffer(*shared),
                        [this, client, keepAlive, shared](const asio::error_code& error, std::size_t) {
                          if (error || !keepAlive) {
                            asio::error_code ignored;
                            client->socket.shutdown(tcp::socket::shutdown_both, ignored);
                            return;
                          }
                          handle(client);
                        });
    };
    // The response is built before the wait, so it reflects the state at request time; a cancelled
    // timer means it is never sent.
    if (options_.slow.count() > 0) {
      client->timer.expires_after(options_.slow);
      client->timer.async_wait([send](const asio::error_code& error) {
        if (!error) send();
      });
    } else {
      send();
    }
  }

  // Example: "GET /options?action=get&paramid=eParamID_SerialNumber HTTP/1.1" splits into method,
  // target and version at the two spaces; without a '?' the whole target is the path.
  std::pair<int, std::string> answer(const std::string& requestLine, const std::string& body) {
    const auto sp1 = requestLine.find(' ');
    const auto sp2 = requestLine.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return {400, ""};
    const std::string method = requestLine.substr(0, sp1);
    const std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    const auto question = target.find('?');
    const std::string path = target.substr(0, question);
    if (path != "/options") return {404, ""};
    if (method == "GET") {
      const std::string query = question == std::string::npos ? "" : target.substr(question + 1);
      const auto name = formValue(query, "paramid");
      printLine("GET " + query);
      // An absent action compares unequal to "get", so it gets 400 like any other action.
      if (formValue(query, "action") != "get" || !name) return {400, ""};
      // Only well-formed reads get the non-UTF-8 body, whatever parameter they name.
      if (options_.garbage) return {200, "\xff\xfe\xc3("};
      if (auto value = read(*name)) return {200, *value};
      return {404, ""};
    }
    if (method == "POST") {
      // The body is printed before --fail-writes refuses it, so tests see refused writes too.
      printLine("POST " + body);
      if (options_.failWrites) return {500, ""};
      const auto name = formValue(body, "paramName");
      const auto value = formValue(body, "newValue");
      if (!name || !value) return {400, ""};
      return write(*name, *value) ? std::pair<int, std::string>{200, ""} : std::pair<int, std::string>{400, ""};
    }
    return {405, ""};
  }

  // Ports are 1-based. The _Status form is matched first; port counts and serial come straight
  // from the options.
  std::optional<std::string> read(const std::string& name) {
    if (name == "eParamID_SerialNumber") return options_.serial;
    if (name == "eParamID_NumberOfSources") return std::to_string(options_.inputs);
    if (name == "eParamID_NumberOfDestinations") return std::to_string(options_.outputs);
    if (const auto o = indexIn(name, "eParamID_XPT_Destination", "_Status")) {
      if (*o < 1 || *o > static_cast<long>(routing_.size())) return std::nullopt;
      return std::to_string(routing_[static_cast<std::size_t>(*o - 1)]);
    }
    // Both Source and Destination names accept _Line_1 and _Line_2; `source` picks whether the
    // index is checked against inputs or outputs.
    for (const char* prefix : {"eParamID_XPT_Source", "eParamID_XPT_Destination"}) {
      const bool source = std::string(prefix).ends_with("Source");
      for (const char* line : {"_Line_1", "_Line_2"}) {
        const auto index = indexIn(name, prefix, line);
        if (!index) continue;
        // A port it does not have reads as an empty page, as a KUMO answers.
        if (*index < 1 || *index > (source ? options_.inputs : options_.outputs)) return std::string();
        // A stored name is returned only for a port within range, since the range check comes
        // first.
        if (const auto it = options_.names.find(name); it != options_.names.end()) return it->second;
        // Unnamed ports answer an empty second line and a first line of their own.
        if (std::string(line) == "_Line_2") return std::string();
        // Example: eParamID_XPT_Source3_Line_1 unnamed reads "Source 3",
        // eParamID_XPT_Destination3_Line_1 reads "Dest 3".
        return std::string(source ? "Source " : "Dest ") + std::to_string(*index);
      }
    }
    return std::nullopt;
  }

  // True leads to 200, false to 400. A status value must be one to six digits and an existing
  // input, e.g. "5" on a 4-input router is refused.
  bool write(const std::string& name, const std::string& value) {
    if (const auto o = indexIn(name, "eParamID_XPT_Destination", "_Status")) {
      if (*o < 1 || *o > static_cast<long>(routing_.size())) return false;
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value.size() > 6) {
        return false;
      }
      const long input = std::stol(value);
      if (input < 1 || input > options_.inputs) return false;
      routing_[static_cast<std::size_t>(*o - 1)] = input;
      printLine("routed output " + std::to_string(*o) + " to input " + std::to_string(input));
      return true;
    }
    // read() gives a value for every Source or Destination _Line_1 or _Line_2 name with a numeric
    // index, so those are stored; other names containing "_Line_", such as a _Line_3, are refused.
    if (name.find("_Line_") != std::string::npos && read(name)) {
      options_.names[name] = value;
      return true;
    }
    return false;
  }

  // Each expiry switches once and re-arms; a cancel from stop() arrives as an error and ends the
  // chain.
  void schedulePanelSwitch() {
    panelTimer_.expires_after(options_.panelEvery);
    panelTimer_.async_wait([this](const asio::error_code& error) {
      if (error) return;
      panelSwitch();
      schedulePanelSwitch();
    });
  }

  // The run loop must outlive the simulator, whose sockets and timers use its context.
  RunLoop& loop_;
  KumoOptions options_;
  tcp::acceptor acceptor_;
  asio::steady_timer panelTimer_;
  // Total requests answered or held since start, compared with silentAfter.
  long requests_ = 0;
  bool silent_ = false;
  std::vector<std::shared_ptr<Client>> held_;  // requests left unanswered while silent
  std::uint16_t port_ = 0;
  std::vector<long> routing_;  // 1-based inputs
};

void printUsage(std::FILE* out) {
  std::fputs(
      "Usage: router-sim kumo --listen HOST:PORT [options]\n"
      "  --listen HOST:PORT      address to listen on ([v6]:PORT for IPv6; port 0 picks one)\n"
      "  --inputs N              number of inputs reported (default 16)\n"
      "  --outputs M             number of outputs reported (default 16)\n"
      "  --serial S              serial number (default 1KU000001)\n"
      "  --name PARAM=TEXT       a port name, e.g. eParamID_XPT_Destination3_Line_2=PGM (repeatable)\n"
      "  --publish NAME          publish as NAME (\"AJA KUMO 3232\") under _http._tcp. over DNS-SD\n"
      "  --slow MS               wait MS milliseconds before each answer\n"
      "  --fail-writes           answer every write with status 500\n"
      "  --garbage               answer reads with a body that is not UTF-8\n"
      "  --drop                  close the connection on every request without answering\n"
      "  --login-page            answer every request with 401 and an HTML login page\n"
      "  --silent-after N        answer N requests, then read requests and answer none\n"
      "  --panel-every MS        switch output 1 to the next input every MS milliseconds, as\n"
      "                          if at the router's own panel\n"
      "Signals: SIGHUP switches output 1 at the panel once; SIGUSR1 stops answering (the\n"
      "connections stay open); SIGUSR2 answers again.\n",
      out);
}

// Accepts 0 to kMaxSimPorts with no trailing characters; on refusal `out` is left unchanged.
bool parseCount(const char* text, long& out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (!end || *end != '\0' || value < 0 || value > kMaxSimPorts) return false;
  out = value;
  return true;
}

}  // namespace

int runKumo(int argc, char** argv) {
  KumoOptions options;
  // Starts at 1 to skip the program name; an option that needs a value but comes last falls
  // through to the unknown-option error.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      printUsage(stdout);
      return 0;
    } else if (arg == "--listen" && hasValue) {
      // Port 0 asks the system for a free one; the shared parser refuses it, so read it as 1.
      std::string text = argv[++i];
      const bool anyPort = text.ends_with(":0");
      if (anyPort) text.back() = '1';
      const auto target = splitHostAndPort(text, 80);
      if (!target) {
        std::fprintf(stderr, "router-sim kumo: --listen needs HOST:PORT\n");
        return 2;
      }
      options.host = target->host;
      options.port = anyPort ? 0 : target->port;
    } else if ((arg == "--inputs" || arg == "--outputs") && hasValue) {
      if (!parseCount(argv[++i], arg == "--inputs" ? options.inputs : options.outputs)) {
        std::fprintf(stderr, "router-sim kumo: %s needs a number from 0 to %ld\n", arg.c_str(), kMaxSimPorts);
        return 2;
      }
    } else if (arg == "--serial" && hasValue) {
      options.serial = argv[++i];
    } else if (arg == "--publish" && hasValue) {
      options.publish = argv[++i];
    } else if (arg == "--name" && hasValue) {
      const std::string assignment = argv[++i];
      const auto eq = assignment.find('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "router-sim kumo: --name needs PARAM=TEXT\n");
        return 2;
      }
      options.names[assignment.substr(0, eq)] = assignment.substr(eq + 1);
    } else if (arg == "--slow" && hasValue) {
      // No check is made: a non-number gives 0 and a negative number is also not positive, and
      // either means no delay.
      options.slow = std::chrono::milliseconds(std::strtol(argv[++i], nullptr, 10));
    } else if (arg == "--fail-writes") {
      options.failWrites = true;
    } else if (arg == "--garbage") {
      options.garbage = true;
    } else if (arg == "--drop") {
      options.drop = true;
    } else if (arg == "--login-page") {
      options.loginPage = true;
    } else if (arg == "--silent-after" && hasValue) {
      long n = 0;
      if (!parseCount(argv[++i], n)) {
        std::fprintf(stderr, "router-sim kumo: --silent-after needs a number\n");
        return 2;
      }
      options.silentAfter = n;
    } else if (arg == "--panel-every" && hasValue) {
      // As with --slow, a value that is not positive starts no panel timer.
      options.panelEvery = std::chrono::milliseconds(std::strtol(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "router-sim kumo: unknown option '%s'\n", arg.c_str());
      printUsage(stderr);
      return 2;
    }
  }

  RunLoop loop;
  KumoSim sim(loop, options);
  std::string error;
  if (!sim.listen(error)) {
    std::fprintf(stderr, "router-sim kumo: %s\n", error.c_str());
    return 1;
  }
  // Created only for --publish; the publication is reset after the loop ends, before the discovery
  // object it came from is destroyed.
  std::unique_ptr<AvahiServiceDiscovery> discovery;
  std::unique_ptr<ServicePublication> publication;
  if (options.publish) {
    discovery = std::make_unique<AvahiServiceDiscovery>(loop);
    // Runs after listen(), so sim.port() is the bound port even when 0 was asked for.
    auto result = discovery->publish({"_http._tcp.", "", *options.publish, sim.port(), {}},
                                     {[](const std::string& name) { printLine("published " + name); },
                                      [](const std::string& why) { printLine("publication failed: " + why); }});
    if (!result) {
      std::fprintf(stderr, "router-sim kumo: cannot publish: %s\n", result.error.c_str());
      return 1;
    }
    publication = std::move(result.handle);
  }
  asio::signal_set signals(loop.context(), SIGINT, SIGTERM);
  // SIGINT or SIGTERM stops the simulator first, then the loop, which makes loop.run() return.
  signals.async_wait([&](const asio::error_code& waitError, int) {
    if (waitError) return;
    sim.stop();
    loop.stop();
  });
  asio::signal_set controls(loop.context(), SIGHUP, SIGUSR1, SIGUSR2);
  // An asio signal wait fires once, so the handler re-arms itself; the std::function, captured by
  // reference, lets the lambda call itself.
  std::function<void()> waitForControl = [&] {
    controls.async_wait([&](const asio::error_code& waitError, int signal) {
      if (waitError) return;
      if (signal == SIGHUP) sim.panelSwitch();
      if (signal == SIGUSR1) sim.setSilent(true);
      if (signal == SIGUSR2) sim.setSilent(false);
      waitForControl();
    });
  };
  waitForControl();
  loop.run();
  publication.reset();
  return 0;
}

}  // namespace zirido::sim
