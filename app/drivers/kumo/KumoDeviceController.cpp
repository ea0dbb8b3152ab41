#include "app/drivers/kumo/KumoDeviceController.hpp"

#include "app/platform/HostAndPort.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/platform/HttpClient.hpp"

namespace zirido {

ThreadPool& kumoThreadPool() {
  HttpClient::shared();
  static ThreadPool pool(4);  // a slow KUMO blocks a thread for a whole exchange
  return pool;
}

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

bool KumoDeviceController::lastExchangeRefused() const {
  std::lock_guard lock(connectionMutex_);
  return lastStatus_ != 0 && !kumo::writeAccepted(lastStatus_);
}

long KumoDeviceController::lastStatus() const {
  std::lock_guard lock(connectionMutex_);
  return lastStatus_;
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

  HttpClient::Request request;
  request.url = url;
  request.plainHttpOnly = true;  // a router on the local network, never https, never a proxy
  request.headers.push_back("Content-Type: " + std::string(kumo::kFormContentType));
  request.timeouts.connect = connectTimeout_;
  request.timeouts.total = exchangeTimeout_;
  request.maxResponseBytes = kMaxBodyBytes;
  if (postBody) {
    request.method = "POST";
    request.body = *postBody;
  }
  // One exchange at a time: the requests of one device follow each other on one connection,
  // which the client keeps open between them.
  std::lock_guard lock(connectionMutex_);
  answer.made = true;
  auto response = HttpClient::shared().perform(std::move(request));
  answer.answered = response.answered() && response.status != 0;
  answer.status = answer.answered ? response.status : 0;
  if (answer.answered) answer.body = std::move(response.body);
  lastExchangeFailed_ = !answer.answered;
  lastStatus_ = answer.status;
  return answer;
}

bool KumoDeviceController::getParameter(const std::string& name, std::string& value) {
  const auto query = kumo::readQuery(name);
  if (!query) {
    ConsoleLog::log("Refused to read the KUMO parameter %@: the name would change the request", name);
    return false;
  }
  auto answer = exchange(nullptr, *query);
  // A login page or an error page is not the parameter's value.
  if (!answer.answered || kumo::readAnswer(answer.status, answer.body) != kumo::AnswerKind::value) return false;
  value = std::move(answer.body);
  return true;
}

bool KumoDeviceController::setParameter(const std::string& name, const std::string& value) {
  const auto body = kumo::writeBody(name, value);
  if (!body) {
    ConsoleLog::log("Refused to write %@ to the KUMO parameter %@: it would change the request", value, name);
    return false;
  }
  const auto answer = exchange(&*body, "");
  if (!answer.made) return false;  // no host, or said so already
  if (!kumo::writeAccepted(answer.status)) {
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
  if (!getParameter(std::string(kumo::kSerialNumber), value)) return std::nullopt;
  setSerialNumber(value);
  return value;
}

std::int64_t KumoDeviceController::numberOfInputs() {
  std::string value;
  return getParameter(std::string(kumo::kNumberOfSources), value) ? kumo::parameterInteger(value) : 0;
}

std::int64_t KumoDeviceController::numberOfOutputs() {
  std::string value;
  return getParameter(std::string(kumo::kNumberOfDestinations), value) ? kumo::parameterInteger(value) : 0;
}

std::int64_t KumoDeviceController::selectedInputForOutput(std::int64_t output) {
  std::string value;
  return getParameter(kumo::destinationStatus(output), value) ? kumo::routedInput(value) : -1;
}

bool KumoDeviceController::selectInput(std::int64_t input, std::int64_t output) {
  return setParameter(kumo::destinationStatus(output), kumo::inputValue(input));
}

std::optional<std::string> KumoDeviceController::name(const std::string& line2, const std::string& line1) {
  std::string value;
  if (!getParameter(line2, value)) return std::nullopt;
  if (!value.empty()) return value;
  if (!getParameter(line1, value)) return std::nullopt;
  return value;
}

std::optional<std::string> KumoDeviceController::nameOfInputAtIndex(std::int64_t input) {
  return name(kumo::sourceName(input, kumo::NameLine::second), kumo::sourceName(input, kumo::NameLine::first));
}

std::optional<std::string> KumoDeviceController::nameOfOutputAtIndex(std::int64_t output) {
  return name(kumo::destinationName(output, kumo::NameLine::second),
              kumo::destinationName(output, kumo::NameLine::first));
}

}  // namespace zirido
