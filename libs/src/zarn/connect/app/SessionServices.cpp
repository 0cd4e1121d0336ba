/*
 * Ties one service connection, a control router and a display server together on a single runner.
 * The constructor builds them and hooks up the signals; Start then sets the sources going, and
 * later work arrives as slots. Physical input leads to the display server, the service's
 * connection records to the router, and a lost connection to Done.
 */
#include "zarn/connect/app/SessionServices.h"

namespace zarn {

SessionServices::SessionServices(const LogComponentPtr& log,
                                 std::unique_ptr<LocalEndpoint> endpoint, ThreadRunner* runner,
                                 const SessionDisplayServerFactory& makeDisplayServer)
    : log_(log->CreateChild("sess_serv")),
      serviceClient_(
          std::make_unique<RemoteConnectServer_AutoClient>(log_, runner, std::move(endpoint))),
      connections_(std::make_unique<SignalConnections>(runner, "sesv")),
      router_(std::make_unique<RtcControlRouter>(log_, runner, "rcsc")) {
  RemoteConnectServer_Client& client = *serviceClient_->client();
  std::shared_ptr<ConnectConfig> config = client.GetConfig();
  if (makeDisplayServer) displayServer_ = makeDisplayServer(log_, runner, *router_, config);
  // Covers an empty factory as well as one that returned null, so OnPhysicalInput can use
  // displayServer_ unchecked.
  if (!displayServer_)
    displayServer_ = MakeVirtualDisplaySessionServer(log_, runner, *router_, config);
  inputMonitor_ = std::make_unique<PhysicalInputMonitorWin>(log_);

  using SC = SignalConnections;
  // Mouse movement comes as a stream of events: while one clearing waits on the runner, the
  // events after it add nothing.
  connections_->Add(
      inputMonitor_->PhysicalInputDetected.connect(SC::AsyncDebouncedWithLifetimeCheck(
          *connections_, [this] { OnPhysicalInput(); }, TimeVal())));
  connections_->Add(serviceClient_->Ready.connect(
      SC::AsyncWithLifetimeCheck(*connections_, [this] { OnReady(); })));
  connections_->Add(serviceClient_->ConnectionLost.connect(SC::AsyncWithLifetimeCheck(
      *connections_, [this](int consecutive) { OnDisconnected(consecutive); })));

  // The router follows the service's view of the connections, in the order the service sent it.
  FollowServiceClient(*router_, client, *connections_);
}

// Implicit destruction would follow reverse declaration order and drop connections_ only after the
// router, display server and monitor, hence the explicit resets.
SessionServices::~SessionServices() {
  connections_.reset();
  inputMonitor_.reset();
  // Goes before router_, which it was given by reference.
  displayServer_.reset();
  router_.reset();
  serviceClient_.reset();
}

void SessionServices::Start() {
  log_->Log(Logger::Info, "Starting session services");
  inputMonitor_->Start();
  serviceClient_->adapter()->Connect();
}

// Runs once per burst: 100 mouse events arriving before the runner gets its turn make one call.
void SessionServices::OnPhysicalInput() {
  displayServer_->ClearPersistentDisplays("Physical input detected");
}

void SessionServices::OnReady() {
  log_->Log(Logger::Info, "SessionServices connected and config ready");
}

void SessionServices::OnDisconnected(int consecutive) {
  log_->Log(Logger::Info, "SessionServices disconnected (consecutive: {})", consecutive);
  // A failed first attempt reports 1 and so emits Done; a count of 0 would only be logged.
  if (consecutive >= 1) Done();
}

}  // namespace zarn
