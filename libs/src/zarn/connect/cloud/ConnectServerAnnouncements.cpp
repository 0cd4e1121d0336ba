#include "zarn/connect/cloud/ConnectServer.h"

// What the host announces in its presence (its local servers, its MAC addresses and its active
// sessions) and the LAN server's listening. Not built yet: the presence carries no server list.

namespace zarn {

void ConnectServer::UpdateLocalServers() {}

void ConnectServer::AnnounceActiveSessions() {}

void ConnectServer::UpdateLanServer() {}

void ConnectServer::OnActiveConnectionsChanged() {}

}  // namespace zarn
