#include "app/core/ServerInfo.hpp"

#include <algorithm>

#include "app/platform/ConsoleLog.hpp"

namespace zirido {

ServerInfo::~ServerInfo() { ConsoleLog::write("ServerInfo Dealloc"); }

void ServerInfo::registerClient(const void* client, const std::string& description) {
  _clientsArray.push_back(client);
  ConsoleLog::log("A new client has registered: %@", description);
}

void ServerInfo::unRegisterClient(const void* client, const std::string& description) {
  _clientsArray.erase(std::remove(_clientsArray.begin(), _clientsArray.end(), client), _clientsArray.end());
  ConsoleLog::log("A client has unregistered: %@", description);
}

}  // namespace zirido
