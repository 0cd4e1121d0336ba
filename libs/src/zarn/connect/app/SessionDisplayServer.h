#pragma once

#include <functional>
#include <memory>
#include <string>

#include "zarn/base/Logger.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/config/ConnectConfig.h"
#include "zarn/display/server/RtcVirtualDisplayServer.h"
#include "zarn/display/tools/VirtualDisplayManager.h"
#include "zarn/protocol/rtc/session/RtcControlRouter.h"

namespace zarn {

// What the session services need of the session's virtual display server: removing the
// persistent virtual displays once somebody works at the machine itself. Used on the owner's
// runner.
class SessionDisplayServer {
 public:
  virtual ~SessionDisplayServer() = default;
  // Keeps the displays while remote sessions are active; `reason` names the cause in the log.
  virtual void ClearPersistentDisplays(const std::string& reason) = 0;
};

// The session's virtual display server behind that seam.
class VirtualDisplaySessionServer : public SessionDisplayServer {
 public:
  explicit VirtualDisplaySessionServer(std::unique_ptr<RtcVirtualDisplayServer> server)
      : server_(std::move(server)) {}
  void ClearPersistentDisplays(const std::string& reason) override {
    server_->ClearPersistentDisplays(reason);
  }
  RtcVirtualDisplayServer& Server() { return *server_; }

 private:
  std::unique_ptr<RtcVirtualDisplayServer> server_;
};

// Builds the display server of a session-services object on its runner, from the router of the
// session's connections and the service's configuration (both outlive the server).
using SessionDisplayServerFactory = std::function<std::unique_ptr<SessionDisplayServer>(
    const LogComponentPtr& log, ThreadRunner* runner, RtcControlRouter& router,
    const std::shared_ptr<ConnectConfig>& config)>;

// The virtual display server over `manager` (null: the Windows manager); `isHeadless` is its
// headless fallback's test (empty: the machine's monitors decide).
inline std::unique_ptr<SessionDisplayServer> MakeVirtualDisplaySessionServer(
    const LogComponentPtr& log, ThreadRunner* runner, RtcControlRouter& router,
    const std::shared_ptr<ConnectConfig>& config,
    std::unique_ptr<VirtualDisplayManager> manager = nullptr,
    std::function<bool()> isHeadless = {}) {
  return std::make_unique<VirtualDisplaySessionServer>(std::make_unique<RtcVirtualDisplayServer>(
      log, runner, router, config, std::move(manager), std::move(isHeadless)));
}

}  // namespace zarn
