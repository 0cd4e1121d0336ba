#pragma once

#include <memory>

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/connect/app/SessionDisplayServer.h"
#include "zarn/ipc/LocalEndpoint.h"
#include "zarn/ipc/RemoteConnectServer_AutoClient.h"
#include "zarn/platform/win/PhysicalInputMonitor.h"
#include "zarn/protocol/rtc/session/RtcControlRouter.h"

namespace zarn {

// The work of one session-services process: its session's connection to the service, one
// control hub per active connection (a router fed by that connection), the session's virtual
// display server, and a watch on physical (not injected) mouse and keyboard input, which asks the
// display server to clear its persistent displays.
//
// Made, started and destroyed on `runner`, which runs every slot; the caller keeps the runner
// alive for the object's lifetime. Done is emitted on that runner at the first loss of the
// service connection (a failed first attempt counts), after which the object does nothing more
// of use and its owner destroys it.
class SessionServices {
 public:
  // `makeDisplayServer` empty: the virtual display server with the Windows manager.
  SessionServices(const LogComponentPtr& log, std::unique_ptr<LocalEndpoint> endpoint,
                  ThreadRunner* runner, const SessionDisplayServerFactory& makeDisplayServer = {});
  ~SessionServices();
  SessionServices(const SessionServices&) = delete;
  SessionServices& operator=(const SessionServices&) = delete;

  // Starts the input watch and the connection. Once, after construction.
  void Start();

  signals::signal<void()> Done;

  RemoteConnectServer_AutoClient& ServiceClient() { return *serviceClient_; }
  SessionDisplayServer& DisplayServer() { return *displayServer_; }
  RtcControlRouter& Router() { return *router_; }

 private:
  void OnPhysicalInput();
  void OnReady();
  void OnDisconnected(int consecutive);

  LogComponentPtr log_;
  std::unique_ptr<RemoteConnectServer_AutoClient> serviceClient_;
  // Destroyed first, so that no slot reaches the members below while they go.
  std::unique_ptr<SignalConnections> connections_;
  std::unique_ptr<RtcControlRouter> router_;
  std::unique_ptr<SessionDisplayServer> displayServer_;
  std::unique_ptr<PhysicalInputMonitor> inputMonitor_;
};

}  // namespace zarn
