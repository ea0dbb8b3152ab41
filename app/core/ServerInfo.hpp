#pragma once
// One router-sharing server found on the network ("_matrixswitcher._tcp."), with the
// drivers that use it. An entry in use is kept when its service disappears, marked absent.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/platform/ServiceDiscovery.hpp"

namespace zirido {

class ServerInfo {
 public:
  ServerInfo() = default;
  ~ServerInfo();
  ServerInfo(const ServerInfo&) = delete;
  ServerInfo& operator=(const ServerInfo&) = delete;

  const std::string& serverName() const { return _serverName; }
  void setServerName(std::string name) { _serverName = std::move(name); }
  const std::string& serverAddress() const { return _serverAddress; }
  void setServerAddress(std::string address) { _serverAddress = std::move(address); }
  const DiscoveredService& netService() const { return _netService; }
  void setNetService(DiscoveredService service) { _netService = std::move(service); }
  bool isPresent() const { return _isPresent; }
  void setIsPresent(bool present) { _isPresent = present; }
  bool fromPreferences() const { return _fromPreferences; }
  void setFromPreferences(bool value) { _fromPreferences = value; }

  // `description` is what the console line says of the client.
  void registerClient(const void* client, const std::string& description);
  void unRegisterClient(const void* client, const std::string& description);
  bool isInUse() const { return !_clientsArray.empty(); }

  // Where the service listens, once resolved: its port (0 until then) and every address it
  // gave, IPv4 and IPv6, in the order the network gave them.
  std::uint16_t port() const { return port_; }
  const std::vector<SocketAddress>& addresses() const { return addresses_; }
  void setResolvedAddresses(std::uint16_t port, std::vector<SocketAddress> addresses) {
    port_ = port;
    addresses_ = std::move(addresses);
  }

  // The lookup of the service's address, kept while it runs.
  void setResolution(std::unique_ptr<ServiceResolution> resolution) { resolution_ = std::move(resolution); }

 private:
  std::string _serverName;
  std::string _serverAddress;
  DiscoveredService _netService;
  bool _isPresent = true;
  bool _fromPreferences = false;
  std::vector<const void*> _clientsArray;
  std::uint16_t port_ = 0;
  std::vector<SocketAddress> addresses_;
  std::unique_ptr<ServiceResolution> resolution_;
};

}  // namespace zirido
