#include "zarn/connect/cloud/ConnectServer.h"

// How setting changes reach the connect server. Not built yet: the cloud environment is the one
// the process started with, changed settings take effect at the next start, and no shared value
// is published.

namespace zarn {

void ConnectServer::ApplyCloudEnvironment() {}

void ConnectServer::OnConfigChanged(const std::string&) {}

void ConnectServer::UpdateSharedValues() {}

}  // namespace zarn
