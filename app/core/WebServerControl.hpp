#pragma once
// What the application delegate needs of its HTTP server, so that the core does not depend on
// the server's code: the assembly of the program hands in a factory.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace zirido {

class WebServerControl {
 public:
  virtual ~WebServerControl() = default;
  virtual std::string netServiceName() const = 0;
  virtual std::int32_t port() const = 0;
  virtual bool isRunning() const = 0;
  // Listens on the port and publishes the service; false when the port is taken or invalid.
  virtual bool start() = 0;
  virtual void stop() = 0;
};

struct WebServerSettings {
  std::int32_t port = 0;
  std::string netServiceType;
  std::string netServiceName;
  std::map<std::string, std::string> txtRecord;
};

using WebServerFactory = std::function<std::unique_ptr<WebServerControl>(const WebServerSettings&)>;

}  // namespace zirido
