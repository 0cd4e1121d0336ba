/*
 * Holds the persistent display list and empties it on request, unless the connect server lists
 * active connections.
 */
#include "zarn/connect/app/InterimVirtualDisplayServer.h"

namespace zarn {

InterimVirtualDisplayServer::InterimVirtualDisplayServer(
    const LogComponentPtr& log, IConnectServer& server, std::vector<std::string> persistentDisplays)
    : log_(log->CreateChild("vdsrv")),
      server_(server),
      persistent_(std::move(persistentDisplays)) {}

void InterimVirtualDisplayServer::ClearPersistentDisplays(const std::string& reason) {
  // With nothing to clear, neither the server is asked nor a message logged.
  if (persistent_.empty()) return;
  if (!server_.GetActiveConnections().empty()) {
    log_->Log(Logger::Info,
              "Not clearing persistent connect config virtual displays, active sessions exist: {}",
              reason);
    // The request is dropped, not queued: the list stays until a later call.
    return;
  }
  log_->Log(Logger::Info, "Clearing persistent connect config virtual displays: {}", reason);
  persistent_.clear();
}

}  // namespace zarn
