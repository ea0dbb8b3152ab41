#include "app/drivers/kumo/KumoDeviceController.hpp"

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <limits>

#include "app/drivers/HostAndPort.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/platform/Utf8.hpp"

namespace zirido {
namespace {

constexpr const char* kContentType = "Content-Type: application/x-www-form-urlencoded";

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string body;
  bool overflow = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  const std::size_t bytes = size * count;
  if (sink.body.size() + bytes > KumoDeviceController::kMaxBodyBytes) {
    sink.overflow = true;
    return 0;  // ends the transfer as an error
  }
  sink.body.append(data, bytes);
  return bytes;
}

std::string formatIndexed(const char* format, std::int64_t oneBased) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, format, static_cast<long>(oneBased));
  return buffer;
}

}  // namespace

ThreadPool& kumoThreadPool() {
  initCurlOnce();
  static ThreadPool pool(4);  // a slow KUMO blocks a thread for a whole exchange
  return pool;
}

struct KumoDeviceController::Connection {
  struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  };
  struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };
  std::unique_ptr<CURL, CurlDeleter> curl;
  std::unique_ptr<curl_slist, ListDeleter> headers;

  Connection() {
    initCurlOnce();
    curl.reset(curl_easy_init());
    headers.reset(curl_slist_append(nullptr, kContentType));
  }
};

KumoDeviceController::KumoDeviceController() = default;
KumoDeviceController::~KumoDeviceController() = default;

std::string KumoDeviceController::ipAddress() const {
  std::lock_guard lock(fieldsMutex_);
  return ipAddress_;
}
void KumoDeviceController::setIpAddress(const std::string& address) {
  std::lock_guard lock(fieldsMutex_);
  ipAddress_ = address;
}
std::string KumoDeviceController::bonjourName() const {
  std::lock_guard lock(fieldsMutex_);
  return bonjourName_;
}
void KumoDeviceController::setBonjourName(const std::string& name) {
  std::lock_guard lock(fieldsMutex_);
  bonjourName_ = name;
}
std::optional<DiscoveredService> KumoDeviceController::netService() const {
  std::lock_guard lock(fieldsMutex_);
  return netService_;
}
void KumoDeviceController::setNetService(const DiscoveredService& service) {
  std::lock_guard lock(fieldsMutex_);
  netService_ = service;
}
void KumoDeviceController::setSerialNumber(const std::string& serialNumber) {
  std::lock_guard lock(fieldsMutex_);
  serialNumber_ = serialNumber;
}

bool KumoDeviceController::lastExchangeFailed() const {
  std::lock_guard lock(connectionMutex_);
  return lastExchangeFailed_;
}

// False, with nothing logged, when there is no host; false with the console line when the host
// does not form a URL.
bool KumoDeviceController::hostAndUrl(std::string& url, std::string& shownHost) const {
  std::string host;
  {
    std::lock_guard lock(fieldsMutex_);
    host = ipAddress_.empty() ? bonjourName_ : ipAddress_;
    shownHost = ipAddress_;
  }
  if (host.empty()) return false;
  const auto target = splitHostAndPort(host, kDefaultPort);
  const bool hostIsClean = target && !target->host.empty() && target->host.find_first_of("/?#@ \t\r\n") == std::string::npos;
  if (!hostIsClean) {
    ConsoleLog::log("Connection could not be established to KUMO at %@", shownHost);
    return false;
  }
  const bool v6 = target->host.find(':') != std::string::npos;
  url = "http://" + (v6 ? "[" + target->host + "]" : target->host) + ":" + std::to_string(target->port) + "/options";
  return true;
}

KumoDeviceController::Answer KumoDeviceController::exchange(const std::string* postBody, const std::string& query) {
  Answer answer;
  std::string url;
  std::string shownHost;
  if (!hostAndUrl(url, shownHost)) return answer;
  if (!query.empty()) url += "?" + query;

  std::lock_guard lock(connectionMutex_);
  if (!connection_) connection_ = std::make_unique<Connection>();
  CURL* curl = connection_->curl.get();
  if (!curl || !connection_->headers) {
    ConsoleLog::log("Connection could not be established to KUMO at %@", shownHost);
    connection_.reset();
    lastExchangeFailed_ = true;
    return answer;
  }
  answer.made = true;
  Sink sink;
  // The handle keeps its settings and its open connection between requests: set all that
  // differs from the last request.
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(kExchangeTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, connection_->headers.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // a router on the local network, never a proxy
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (postBody) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(postBody->size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, postBody->c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  const CURLcode result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  answer.answered = result == CURLE_OK && status != 0;
  answer.status = answer.answered ? status : 0;
  if (answer.answered) answer.body = std::move(sink.body);
  lastExchangeFailed_ = !answer.answered;
  return answer;
}

bool KumoDeviceController::getParameter(const std::string& name, std::string& value) {
  if (!isSafeFormValue(name)) {
    ConsoleLog::log("Refused to read the KUMO parameter %@: the name would change the request", name);
    return false;
  }
  auto answer = exchange(nullptr, "action=get&configid=0&paramid=" + name + "&alt=text-plain");
  if (!answer.answered || !isValidUtf8(answer.body)) return false;
  value = std::move(answer.body);
  return true;
}

bool KumoDeviceController::setParameter(const std::string& name, const std::string& value) {
  // The body goes out unencoded; "&" or "=" in it would write another parameter.
  if (!isSafeFormValue(name) || !isSafeFormValue(value)) {
    ConsoleLog::log("Refused to write %@ to the KUMO parameter %@: it would change the request", value, name);
    return false;
  }
  const std::string body = "paramName=" + name + "&newValue=" + value;
  const auto answer = exchange(&body, "");
  if (!answer.made) return false;  // no host, or said so already
  if (answer.status != 200) {
    ConsoleLog::log("Error code received from KUMO: %li", answer.status);
    return false;
  }
  return true;
}

std::optional<std::string> KumoDeviceController::serialNumber() {
  {
    std::lock_guard lock(fieldsMutex_);
    if (!serialNumber_.empty()) return serialNumber_;
  }
  std::string value;
  if (!getParameter("eParamID_SerialNumber", value)) return std::nullopt;
  setSerialNumber(value);
  return value;
}

std::int64_t KumoDeviceController::numberOfInputs() {
  std::string value;
  return getParameter("eParamID_NumberOfSources", value) ? parameterInteger(value) : 0;
}

std::int64_t KumoDeviceController::numberOfOutputs() {
  std::string value;
  return getParameter("eParamID_NumberOfDestinations", value) ? parameterInteger(value) : 0;
}

std::int64_t KumoDeviceController::selectedInputForOutput(std::int64_t output) {
  std::string value;
  if (!getParameter(formatIndexed("eParamID_XPT_Destination%li_Status", output + 1), value)) return -1;
  const auto input = parameterInteger(value);
  return input == std::numeric_limits<std::int64_t>::min() ? -1 : input - 1;
}

bool KumoDeviceController::selectInput(std::int64_t input, std::int64_t output) {
  return setParameter(formatIndexed("eParamID_XPT_Destination%li_Status", output + 1),
                      std::to_string(input + 1));
}

std::optional<std::string> KumoDeviceController::name(const char* line2Format, const char* line1Format,
                                                      std::int64_t index) {
  std::string value;
  if (!getParameter(formatIndexed(line2Format, index + 1), value)) return std::nullopt;
  if (!value.empty()) return value;
  if (!getParameter(formatIndexed(line1Format, index + 1), value)) return std::nullopt;
  return value;
}

std::optional<std::string> KumoDeviceController::nameOfInputAtIndex(std::int64_t input) {
  return name("eParamID_XPT_Source%li_Line_2", "eParamID_XPT_Source%li_Line_1", input);
}

std::optional<std::string> KumoDeviceController::nameOfOutputAtIndex(std::int64_t output) {
  return name("eParamID_XPT_Destination%li_Line_2", "eParamID_XPT_Destination%li_Line_1", output);
}

std::int64_t parameterInteger(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    if (value > (kMax - digit) / 10) return negative ? std::numeric_limits<std::int64_t>::min() : kMax;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

bool isSafeFormValue(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || ch == '&' || ch == '=' || ch == '%' || ch == '+' || ch == ' ' || ch == '#') {
      return false;
    }
  }
  return true;
}

}  // namespace zirido
