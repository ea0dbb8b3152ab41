#pragma once
// One AJA KUMO router, reached through its HTTP parameter interface: every fact is a named
// parameter read with GET /options, and a switch is one parameter written with POST /options.
// Router indexes are 1-based; every index here is 0-based.
//
// Each operation blocks its caller for one or two exchanges, each bounded by kConnectTimeout
// and kExchangeTimeout. The exchanges go through the program's HTTP client, which keeps the
// connection open between requests, so a refresh of n outputs costs n exchanges and no new
// handshakes. Operations may be called from any thread but the HTTP client's; they take turns
// on the device's one connection. Only a 2xx answer is data: a login page or an error page
// reads as a failed read, never as a value.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/platform/SerialQueue.hpp"
#include "app/platform/ServiceDiscovery.hpp"
#include "app/protocols/kumo/KumoProtocol.hpp"

namespace zirido {

class KumoDeviceController {
 public:
  static constexpr std::uint16_t kDefaultPort = 80;
  // A KUMO on the same network answers in milliseconds; these only stop a dead one.
  static constexpr std::chrono::milliseconds kConnectTimeout{2000};
  static constexpr std::chrono::milliseconds kExchangeTimeout{3000};
  // A parameter value is a short text; more than this is not a KUMO answering.
  static constexpr std::size_t kMaxBodyBytes = 64 * 1024;

  KumoDeviceController();
  ~KumoDeviceController();
  KumoDeviceController(const KumoDeviceController&) = delete;
  KumoDeviceController& operator=(const KumoDeviceController&) = delete;

  // The outcome of one exchange.
  struct Answer {
    bool made = false;      // a request was sent (there was a host forming a URL)
    bool answered = false;  // a complete HTTP answer arrived
    long status = 0;        // its status, 0 without one
    std::string body;
  };

  // The value of parameter `name`: the whole body of a 2xx answer, when it is UTF-8.
  bool getParameter(const std::string& name, std::string& value);
  // Writes `value` to `name`; true when the router answered 2xx.
  bool setParameter(const std::string& name, const std::string& value);

  // Read once, then kept.
  std::optional<std::string> serialNumber();
  void setSerialNumber(const std::string& serialNumber);

  std::int64_t numberOfInputs();   // 0 when the read fails
  std::int64_t numberOfOutputs();  // 0 when the read fails
  // The 0-based input feeding 0-based `output`; -1 when the read fails.
  std::int64_t selectedInputForOutput(std::int64_t output);
  bool selectInput(std::int64_t input, std::int64_t output);
  // The router's own names: the second name line, or the first when the second is empty.
  std::optional<std::string> nameOfInputAtIndex(std::int64_t input);
  std::optional<std::string> nameOfOutputAtIndex(std::int64_t output);

  // "host", "host:port" or "[v6]:port"; the address is used before the Bonjour host name.
  std::string ipAddress() const;
  void setIpAddress(const std::string& address);
  std::string bonjourName() const;
  void setBonjourName(const std::string& name);
  std::optional<DiscoveredService> netService() const;
  void setNetService(const DiscoveredService& service);

  // True when the last exchange got no answer at all (refused, timed out, dropped).
  bool lastExchangeFailed() const;
  // True when the last exchange was answered with a status other than 2xx (a login page).
  bool lastExchangeRefused() const;
  long lastStatus() const;  // of the last exchange; 0 without an answer

  // For tests: the exchange bounds (kConnectTimeout, kExchangeTimeout). Set before the first
  // exchange.
  void setTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds exchange) {
    connectTimeout_ = connect;
    exchangeTimeout_ = exchange;
  }

 private:
  std::chrono::milliseconds connectTimeout_ = kConnectTimeout;
  std::chrono::milliseconds exchangeTimeout_ = kExchangeTimeout;
  std::optional<std::string> name(const std::string& line2, const std::string& line1);
  Answer exchange(const std::string* postBody, const std::string& query);
  bool hostAndUrl(std::string& url, std::string& shownHost) const;

  mutable std::mutex fieldsMutex_;
  std::string ipAddress_;
  std::string bonjourName_;
  std::optional<DiscoveredService> netService_;
  std::string serialNumber_;

  // One exchange at a time on the device's connection.
  mutable std::mutex connectionMutex_;
  bool lastExchangeFailed_ = false;
  long lastStatus_ = 0;
};

// The threads that the KUMO queues run on. Made after the HTTP client, so that at exit they
// are joined before it is torn down.
ThreadPool& kumoThreadPool();

using kumo::isSafeFormValue;
using kumo::parameterInteger;

}  // namespace zirido
