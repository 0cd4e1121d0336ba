#pragma once

#include <functional>
#include <memory>
#include <string>

#include "zarn/base/Logger.h"
#include "zarn/base/ThreadRunner.h"

namespace zarn {

class RemoteConnectServer_AutoClient;

// What the session services need of the session's virtual display server: removing the
// persistent virtual displays that the connect configuration asked for, once somebody works at
// the machine itself. Used on the owner's runner.
class SessionDisplayServer {
 public:
  virtual ~SessionDisplayServer() = default;
  // Keeps the displays while remote sessions are active; `reason` names the cause in the log.
  virtual void ClearPersistentDisplays(const std::string& reason) = 0;
};

// Builds the display server of a session-services object on its runner, from its connection
// to the service (which outlives the server).
using SessionDisplayServerFactory = std::function<std::unique_ptr<SessionDisplayServer>(
    const LogComponentPtr& log, ThreadRunner* runner, RemoteConnectServer_AutoClient& client)>;

}  // namespace zarn
