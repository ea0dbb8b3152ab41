#pragma once
// The router-sharing servers found on the network, as the shared-router driver looks one up.
// The application delegate keeps the list; a driver needs no more of it than this.

#include <memory>
#include <string>

namespace zirido {

class ServerInfo;

class ServerDirectory {
 public:
  virtual ~ServerDirectory() = default;
  // The server announced under that DNS-SD service name; none when it has not been found.
  // Main loop only.
  virtual std::shared_ptr<ServerInfo> serverNamed(const std::string& name) const = 0;
};

}  // namespace zirido
