#include <cstdlib>

#include "zarn/connect/cloud/ConnectServer.h"

namespace zarn {

// The cloud signalling client is not part of the service yet.
ConnectServer::SignallingClient ConnectServer::MakeCloudClient(const LogComponentPtr& log) {
  log->Log(Logger::Error, "No cloud signalling client in this build");
  std::abort();
}

}  // namespace zarn
