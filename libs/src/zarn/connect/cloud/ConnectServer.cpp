/*
 * Keeps the host signed in to the cloud and joins the signalling client, the session server, the
 * LAN server and the configuration. Connect queues ConnectNow on the signalling thread, which sets
 * tokens and proxy and starts the client; OnConnecting, OnSignedOn and OnDisconnected then move
 * state_ and the failure count that steers the next proxy choice. Messages from the cloud policy
 * filter are emitted again as this object's own bridge signal. Slow work such as reading adapters
 * or detecting a proxy runs on other threads and returns through cs_, whose lifetime check drops
 * results once the destructor has reset it.
 */
#include "zarn/connect/cloud/ConnectServer.h"

#include <algorithm>
#include <random>

#include "zarn/base/ThreadPool.h"
#include "zarn/connect/cloud/ConnectProxyChoice.h"
#include "zarn/connect/cloud/InitRtcStack.h"
#include "zarn/connect/cloud/RememberedMacAddresses.h"
#include "zarn/net/SystemProxy.h"
#include "zarn/net/core/CloudEnvironmentConfig.h"
#include "zarn/platform/win/PowerNotifications.h"

namespace zarn {
namespace {

constexpr char kMacWorkerName[] = "com.tevlo.connect.background.macaddr";
// The one setting a reset keeps, so that the host stays in its update group.
constexpr char kKeptOnReset[] = "UpdateRolloutGroup";

// Until the session-proxy server is built into the service: a server that never has a session.
class NoSessionsServer : public SessionsServer {
 public:
  explicit NoSessionsServer(LogComponentPtr log) : log_(std::move(log)) {}

  std::vector<ActiveConnectionInfo> GetActiveConnectionInfos() override { return {}; }
  const ActiveConnectionInfo* FindActiveConnectionInfo(const std::string&) override {
    return nullptr;
  }
  void CloseConnection(const std::string& connectionId, int32_t) override {
    log_->Log(Logger::Error, "Could not find rtc proxy with connid: {}", connectionId);
  }
  // False makes ConnectServer::SendControlPeerAndEvent log that no session was found.
  bool SendControlPeerAndEvent(const std::string&, const rtcproto::ControlPeerAndEvent&) override {
    return false;
  }
  void SetInteractiveAuthResult(const std::string& connectionId, const ClientIdentity&, int,
                                uint32_t) override {
    log_->Log(Logger::Info, "Could not find session for connection id: {}", connectionId);
  }
  void SetProxy(const rtc::ProxyInfo&) override {}
  void SetIceServers(const std::vector<ConnectInterface::IceServer>&) override {}
  void SetEventReporter(ConnectEventReporter*) override {}
  void SetLauncher(IDesktopProxyLauncher*) override {}

 private:
  LogComponentPtr log_;
};

// A uniformly distributed value from 0 to 999, without the bias of a plain remainder.
int32_t DrawRolloutGroup() {
  std::random_device random;
  constexpr uint32_t kRange = 1000;
  // 2^32 % 1000 is 296. Refusing products whose low half is below 296 leaves exactly 4294967 draws
  // for each of the 1000 results.
  constexpr uint32_t kRejectBelow = static_cast<uint32_t>((uint64_t{1} << 32) % kRange);
  for (;;) {
    // Scales the 32-bit draw so that the high half of the product is the result, at most 999. A
    // draw of 2147483649 gives 500 * 2^32 + 1000: the low half, 1000, is accepted and 500 is
    // returned. A draw of 2147483648 leaves a low half of 0 and is drawn again.
    const uint64_t product = uint64_t{static_cast<uint32_t>(random())} * kRange;
    if (static_cast<uint32_t>(product) >= kRejectBelow) {
      return static_cast<int32_t>(product >> 32);
    }
  }
}

}  // namespace

// Empty Parts select the built-in choice for each replaceable part.
ConnectServer::ConnectServer(const LogComponentPtr& log, ConnectConfig* config)
    : ConnectServer(log, config, Parts{}) {}

ConnectServer::ConnectServer(const LogComponentPtr& log, ConnectConfig* config, Parts parts)
    : log_(log->CreateChild("connect_server")), config_(config) {
  // No client is attached until the identity has been loaded further down.
  SetInterface(nullptr);

  SignallingClient made = parts.makeClient ? parts.makeClient(log_) : MakeCloudClient(log_);
  client_ = std::move(made.client);
  clientBridge_ = made.bridge;

  lanServer_ = std::make_unique<ConnectLocalServer>(log_, client_->GetThreadRunner());
  cloudPolicy_ = std::make_unique<CloudPeerPolicyFilter>(*client_, *clientBridge_, *config_, log_);
  // This object is itself the cloud bridge and forwards to cloudPolicy_, so the filter has to
  // exist before the session server is given the bridges.
  std::vector<ConnectPeerBridge*> bridges{static_cast<ConnectPeerBridge*>(this), lanServer_.get()};
  sessions_ = parts.makeSessionsServer
                  ? parts.makeSessionsServer(log_, client_->GetThread(), config_, bridges)
                  : std::make_unique<NoSessionsServer>(log_);

  macWorker_ = parts.macWorker;
  pool_ = parts.pool ? parts.pool : ThreadPool::Get(ThreadPriority::Normal);
  readMacAddresses_ =
      parts.readMacAddresses
          ? std::move(parts.readMacAddresses)
          : std::function<std::vector<MacAddress>()>([] { return GetMacAddresses(); });
  detectedProxy_.type = rtc::PROXY_NONE;
  if (parts.inviteRedeem) {
    inviteRedeem_ = std::move(parts.inviteRedeem);
  } else {
    restApi_ = std::make_unique<RestApiClient>(log_);
    // The lambda holds a plain pointer; restApi_ owns the client and must live as long as
    // inviteRedeem_ can be called.
    inviteRedeem_ = [api = restApi_.get()](const std::string& code, const std::string& state,
                                           const std::string& deviceName,
                                           const ConnectToken& deviceToken) {
      return api->InviteRedeem(code, state, deviceName, deviceToken);
    };
  }

  threadRunner_ = client_->GetThreadRunner();
  sleepTimer_.Reset(threadRunner_);
  // The subscriptions and asynchronous results below are bound to cs_, so it has to be created
  // before the first of them.
  cs_ = std::make_unique<SignalConnections>(threadRunner_, "cs");
  MakeDebouncers();

  InitRtcStackOnce();
  ApplyCloudEnvironment();
  CheckUniqueDeviceId();
  ApplyFirstRunConfig();
  SetupCloneIfRequested();
  // ValueChanged is not connected yet, so storing a new group here does not reach OnConfigChanged.
  DrawRolloutGroupIfUnset();

  if (made.configure) made.configure(kReconnectCapSecs, true);

  cs_->Add(
      sessions_->ActiveConnectionsChanged.connect(SignalConnections::SameThreadWithLifetimeCheck(
          *cs_, [this] { OnActiveConnectionsChanged(); })));
  cs_->Add(sessions_->RestorePhysicalDisplayConfigRequested.connect(
      SignalConnections::SameThreadWithLifetimeCheck(
          *cs_, [this](const ActiveConnectionInfo&,
                       const rtcproto::ControlEvent_RestorePhysicalDisplayConfig& event) {
            RestorePhysicalDisplayConfigRequested(event);
          })));
  ConnectSessionEvents();

  signallingRunner_.SetThread(client_->GetThread());
  // RunSync blocks until the block has finished, so the rest of the constructor can count on a
  // loaded identity and an attached client. The identity comes first, so that the client is not
  // attached without one.
  threadRunner_->RunSync([this] {
    LoadOrGenerateIdentity();
    SetInterface(client_.get());
    cs_->Add(config_->ValueChanged.connect(SignalConnections::SameThreadWithLifetimeCheck(
        *cs_, [this](const std::string& key) { OnConfigChanged(key); })));
    // A second subscription to the same signal: OnConfigChanged sees each key, while the shared
    // values are refreshed after a 25 ms debounce, so a burst of changes does not rebuild them
    // once per key.
    cs_->Add(config_->ValueChanged.connect(SignalConnections::AsyncDebouncedWithLifetimeCheck(
        *cs_, [this](const std::string&) { UpdateSharedValues(); },
        TimeVal::FromMilliseconds(25))));
    ConnectCloudRequests();
  });

  PowerNotifications& power = PowerNotifications::Instance();
  // Power events are handed to the signalling thread, where the sleep timer and the connection
  // state are used.
  cs_->Add(power.SystemResumed.connect(
      SignalConnections::AsyncWithLifetimeCheck(*cs_, [this] { OnSystemWake(); })));
  cs_->Add(power.SystemSuspending.connect(
      SignalConnections::AsyncWithLifetimeCheck(*cs_, [this] { OnSystemSleep(); })));

  cs_->Add(client_->WakeOnLanRequested.connect(SignalConnections::SameThreadWithLifetimeCheck(
      *cs_,
      [this](std::vector<MacAddress> addresses) { OnBroadcastWOLRequest(std::move(addresses)); })));
  cs_->Add(client_->IceServersReceived.connect(SignalConnections::SameThreadWithLifetimeCheck(
      *cs_, [this](std::vector<ConnectInterface::IceServer>& servers) {
        sessions_->SetIceServers(servers);
      })));
  // Passes the filter's messages on as this bridge's own signal, which is where a user of the
  // cloud bridge listens.
  cs_->Add(cloudPolicy_->PeerMesgReceived.connect(SignalConnections::SameThreadWithLifetimeCheck(
      *cs_, [this](const ConnectInterface::PeerMesg& message) { PeerMesgReceived(message); })));

  forceWake_ = std::make_unique<ForceWake>(log_, threadRunner_);
  threadRunner_->RunSync([this] { forceWake_->SetPolicy(config_->GetWakePolicy()); });

  RecordBuildNumber();

  macPoller_.Configure(threadRunner_, TimeVal::FromSeconds(kMacRefreshSecs),
                       [this] { UpdateMacAddressesAsync(); });
  // The poller's first tick comes a full interval from now, so the first read is started by hand
  // on the next line.
  macPoller_.StartWithInitialDelay(TimeVal::FromSeconds(kMacRefreshSecs));
  UpdateMacAddressesAsync();

  detectedProxy_.autodetect = true;
  UpdateSharedValues();
  threadRunner_->RunSync([this] { UpdateLanServer(); });
}

ConnectServer::~ConnectServer() {
  // On the signalling thread, so that nothing of this object runs there meanwhile.
  threadRunner_->RunSync([this] {
    // The viewers hear that the host is going away while their bridges still carry a message.
    if (sessions_) sessions_->EndViewerConnections();
    SetInterface(nullptr);
    signallingRunner_.Shutdown();
    // UpdateMacAddressesAsync dereferences cs_ and is called by macPoller_ on this same thread.
    // Resetting cs_ and stopping the poller within one task keeps a tick from falling between the
    // two.
    cs_.reset();
    sleepTimer_.Cancel();
    macPoller_.Stop();
    forceWake_.reset();
  });
  // The MAC worker (when it is our own) ends its thread here.
  ownMacWorker_.reset();
}

void ConnectServer::DrawRolloutGroupIfUnset() {
  // -1 marks a group that was never drawn; a value already stored is kept, so the host does not
  // change groups at each start.
  if (config_->GetUpdateRolloutGroup() == -1) config_->SetUpdateRolloutGroup(DrawRolloutGroup());
}

IConnectServer::State ConnectServer::GetState() { return state_; }

// Reports the reason and socket error of the latest OnDisconnected; detail may be null when the
// caller does not want the socket error.
int ConnectServer::GetLastCloseReason(int* detail) {
  if (detail) *detail = lastSocketError_;
  return lastDisconnectReason_;
}

void* ConnectServer::GetRtcThread() { return client_->GetThread(); }

ThreadRunner* ConnectServer::GetRunner() { return threadRunner_; }

void ConnectServer::Connect() {
  // Turning the cloud connection off stops only the sign-in: the local servers are still updated
  // and the sessions announced.
  if (!config_->GetConnectToQuelm()) {
    UpdateLocalServers();
    AnnounceActiveSessions();
    log_->Log(Logger::Info, "Not connecting because connect to quelm is disabled");
    return;
  }
  // The first sign-in waits briefly for the adapters' addresses, so that the presence carries
  // them.
  if (macListKnown_) {
    signallingRunner_.RunAsync([this] { ConnectNow(); });
  } else {
    // The wait is a fixed time, not a wait for the list: ConnectNow runs when it is over even if
    // no addresses have arrived.
    signallingRunner_.RunAsyncDelayed([this] { ConnectNow(); }, kFirstConnectDelayMs);
  }
}

void ConnectServer::ConnectNow() {
  // Several Connect calls may be queued; once one of them has moved the state on, the later ones
  // end here.
  if (state_ != Disconnected) return;
  UpdateLocalServers();
  AnnounceActiveSessions();
  // Tokens and proxy must be set before Reconnect, so that the attempt it starts uses the current
  // ones.
  client_->SetAuthTokens(PresentedAuthTokens());
  ApplyProxy();
  client_->Reconnect();
}

void ConnectServer::Disconnect() { client_->Disconnect(); }

// When adding remote access users is not allowed, the tokens are narrowed to the device and team
// ones before they are presented.
ConnectTokens ConnectServer::PresentedAuthTokens() {
  const ConnectTokens tokens = config_->GetServerAuthTokensEncoded();
  return config_->GetAllowAddRemoteAccessUsers() ? tokens : tokens.GetDeviceAndTeamTokens();
}

void ConnectServer::ResetAllSettings() {
  log_->Log(Logger::Info, "Reseting all settings");
  // Disconnects before the values change, and connects again only after the first-run values are
  // back, because Connect reads the fresh configuration to decide whether to sign in at all.
  Disconnect();
  for (const ConfigEntry& entry : config_->GetAllValues()) {
    if (entry.name != kKeptOnReset) config_->ResetValue(entry.name);
  }
  ApplyFirstRunConfig();
  Connect();
}

// The pending-auth list belongs to the signalling thread, where the cloud's answers use it;
// the pipe threads hand their changes over instead of touching it.
void ConnectServer::AddAuthNonce(const std::string& nonce) {
  if (nonce.empty()) return;
  // The nonce is captured by value because the task runs after the caller's string may be gone.
  signallingRunner_.RunAsync([this, nonce] { AddPendingAuth(PendingAuth{nonce, {}}); });
}

void ConnectServer::RemoveAuthNonce(const std::string& nonce) {
  signallingRunner_.RunAsync([this, nonce] {
    // Removes each entry with this state, so a nonce added twice is gone after one call; an
    // unknown nonce changes nothing.
    std::erase_if(pendingAuths_, [&](const PendingAuth& auth) { return auth.state == nonce; });
  });
}

void ConnectServer::LaunchElevatedDesktopProxyClient(const std::string&) {}

void ConnectServer::AddPreConnectAuthCode(const std::string& code) {
  client_->AllowUnauthorizedMessagesWithPreConnectAuthCode(code);
}

void ConnectServer::RemovePreConnectAuthCode(const std::string& code) {
  client_->DisallowUnauthorizedMessagesWithPreConnectAuthCode(code);
}

std::vector<ActiveConnectionInfo> ConnectServer::GetActiveConnections() {
  return sessions_->GetActiveConnectionInfos();
}

const ActiveConnectionInfo* ConnectServer::FindActiveConnection(const std::string& connectionId) {
  return sessions_->FindActiveConnectionInfo(connectionId);
}

void ConnectServer::CloseActiveConnection(const std::string& connectionId, int reason) {
  sessions_->CloseConnection(connectionId, reason);
}

void ConnectServer::SendControlPeerAndEvent(const std::string& connectionId,
                                            const rtcproto::ControlPeerAndEvent& event) {
  // A failed send ends as a log line; the caller gets no result.
  if (!sessions_->SendControlPeerAndEvent(connectionId, event)) {
    log_->Log(Logger::Error, "Could not find session for connection id: {}", connectionId);
  }
}

void ConnectServer::SessionUserIDChanged(const std::string&) {}

// The cloud side of the bridge: outgoing messages go through the policy filter, not straight to
// the client.
void ConnectServer::SendMessageToPeer(const std::string& peerId, const std::string& connectionId,
                                      const std::string& data,
                                      const std::string& preConnectAuthCode, bool flag) {
  cloudPolicy_->SendMessageToPeer(peerId, connectionId, data, preConnectAuthCode, flag);
}

ConnectPeerBridge::BridgeInfo ConnectServer::GetPeerInfo(const std::string& peerId,
                                                         const std::string& connectionId) {
  return cloudPolicy_->GetPeerInfo(peerId, connectionId);
}

void ConnectServer::SetState(State state) {
  const State old = state_;
  if (old == state) return;
  // Stored before the signal is emitted, so a listener that calls GetState sees the new state.
  // Setting the same state again emits nothing.
  state_ = state;
  StateChanged(this, old, state);
}

void ConnectServer::OnConnecting() {
  log_->Log(Logger::Info, "Signing in...");
  SetState(SigningIn);
  // One detection at a time: the flag is set here and cleared in OnProxyDetected. The result is
  // merely stored, so it takes effect at the next ApplyProxy and not in the attempt now starting.
  if (!proxyDetectionRunning_) {
    proxyDetectionRunning_ = true;
    ScheduleAsyncProxyDetect();
  }
  attemptSignedOn_ = false;
}

void ConnectServer::OnSignedOn() {
  log_->Log(Logger::Info, "Signed on");
  SetState(SignedOn);
  attemptSignedOn_ = true;
  // A sign-on ends the run of failures, so the next ApplyProxy starts again from the unrotated
  // choice.
  consecutiveFailures_ = 0;
}

void ConnectServer::OnDisconnected(int reason, int socketError) {
  log_->Log(Logger::Info, "Closing: {}, {}", reason, socketError);
  // Reason and error are stored before SetState, so a StateChanged listener that calls
  // GetLastCloseReason gets those of this disconnect.
  lastDisconnectReason_ = reason;
  lastSocketError_ = socketError;
  SetState(Disconnected);
  // Losing a connection that had signed on is no failure of the proxy and is not counted. The
  // count goes up before ApplyProxy: a second failed attempt in a row makes it 2, which already
  // selects the detected proxy if the settings name their own and one was found.
  if (!attemptSignedOn_) ++consecutiveFailures_;
  ApplyProxy();
  UpdateLocalServers();
}

void ConnectServer::OnPresence(const std::string& deviceId, bool online) {
  if (!log_->IsEnabled(Logger::Info)) return;
  log_->Log(Logger::Info, "Status update: {} - available: {}", deviceId, online ? "YES" : "NO");
}

void ConnectServer::OnServerInfo(const ConnectServerInfo&) {
  log_->Log(Logger::Info, "Server: Got New server Info");
}

void ConnectServer::OnTokens(const ConnectTokens& tokens) {
  log_->Log(Logger::Info, "Auth tokens were updated");
  config_->SetServerAuthTokens(tokens);
  // Refreshes the shared values at once instead of leaving it to the debounced handler of
  // ValueChanged.
  UpdateSharedValues();
}

void ConnectServer::OnSystemWake() {
  log_->Log(Logger::Info, "System wake");
  // Cancelled ahead of the early return, so that a pending rogue-sleep timeout does not fire after
  // a real wake.
  sleepTimer_.Cancel();
  if (!config_->GetAutoStart() || !config_->GetConnectToQuelm()) return;
  if (client_->IsDisconnected()) {
    log_->Log(Logger::Info, "Reconnecting due to wake...");
    Disconnect();
    // Set before Connect, so that the mode is in force when the new attempt starts.
    client_->SetAggressiveReconnectMode();
    Connect();
  } else {
    log_->Log(Logger::Info, "Already connected - not reconnecting due to wake");
  }
}

void ConnectServer::OnSystemSleep() {
  log_->Log(Logger::Info, "System sleeping");
  // The disconnect happens whatever the settings say; they only decide whether the timer for a
  // sleep that never comes is armed.
  Disconnect();
  if (!config_->GetAutoStart() || !config_->GetConnectToQuelm()) return;
  // The second stage is armed when the first one fires, so the reconnect comes after the sum of
  // both times. Both stages use the same timer, which lets OnSystemWake cancel whichever is
  // pending.
  sleepTimer_.RunAsync(
      [this] {
        sleepTimer_.RunAsync([this] { OnRogueSleepTimeout(); },
                             TimeVal::FromSeconds(kSleepSecondStageSecs));
      },
      TimeVal::FromSeconds(kSleepFirstStageSecs));
}

// Reached when no wake was reported in the meantime, that is, when the machine announced a sleep
// but kept running.
void ConnectServer::OnRogueSleepTimeout() {
  log_->Log(Logger::Info, "Rouge sleep notification - reconnecting");
  Connect();
}

void ConnectServer::UpdateMacAddressesAsync() {
  // Our own worker thread is created on first use, when none was handed in with Parts, and serves
  // the later refreshes too.
  if (!macWorker_) {
    ownMacWorker_ = ThreadRunnerStdThread::Create(kMacWorkerName, ThreadPriority::Normal);
    macWorker_ = ownMacWorker_.get();
  }
  // The worker touches nothing of the server: the list comes back through the lifetime-checked
  // connections, so a result that arrives after the server is gone is dropped.
  auto apply = SignalConnections::AsyncWithLifetimeCheck(
      *cs_, [this](const std::vector<MacAddress>& detected) { ApplyMacAddresses(detected); });
  macWorker_->RunAsync([read = readMacAddresses_, apply] { apply(read()); });
}

void ConnectServer::ApplyMacAddresses(const std::vector<MacAddress>& detected) {
  // Set even when nothing was detected, so that later Connect calls no longer wait.
  macListKnown_ = true;
  const std::string stored = config_->GetMacAddresses();
  const std::string merged =
      MacAddressesToBytes(MergeRememberedMacAddresses(MacAddressesFromBytes(stored), detected));
  // The list is read again at each poll, so an unchanged result is not written back to the
  // configuration.
  if (merged != stored) config_->SetMacAddresses(merged);
}

void ConnectServer::OnBroadcastWOLRequest(std::vector<MacAddress> addresses) {
  log_->Log(Logger::Info, "Broadcasting WOL request");
  // The first distinct addresses only: what lies beyond them is not even looked at, however
  // long the request.
  std::set<MacAddress> seen;
  std::vector<MacAddress> unique;
  size_t taken = 0;
  // taken counts the entries looked at, duplicates included, while the limit applies to distinct
  // ones. With a limit of 2, the request A, A, B, C, D stops after three entries and reports two
  // as ignored.
  while (taken < addresses.size() && unique.size() < kMaxWakeOnLanAddresses) {
    const MacAddress& address = addresses[taken++];
    if (seen.insert(address).second) unique.push_back(address);
  }
  if (taken < addresses.size()) {
    log_->Log(Logger::Warn, "Ignoring {} wol addresses beyond the first {}",
              addresses.size() - taken, kMaxWakeOnLanAddresses);
  }
  const TimeVal now = TimeVal::Now();
  // Old entries are expired first, so that an address whose time has passed is not held back
  // below.
  wakeThrottle_.Expire(now);
  const size_t asked = unique.size();
  // The predicate also records each address it lets through. Since duplicates are already gone, an
  // address recorded here cannot throttle itself within the same request.
  std::erase_if(unique, [&](const MacAddress& address) {
    if (wakeThrottle_.Throttled(address)) return true;
    wakeThrottle_.Record(address, now);
    return false;
  });
  if (unique.size() < asked) {
    log_->Log(Logger::Info, "Ignoring wol request for {} addresses due to throttling",
              asked - unique.size());
  }
  if (unique.empty()) return;
  // The job owns its list and uses nothing of the server, so it may outlive it.
  pool_->RunAsync([unique = std::move(unique)] {
    for (const MacAddress& address : unique) address.SendWakeOnLan();
  });
}

rtc::ProxyInfo ConnectServer::GetEffectiveProxy() {
  return ChooseEffectiveProxy(config_->GetProxySettings(), detectedProxy_, *log_);
}

void ConnectServer::ApplyProxy() {
  rtc::ProxyInfo proxy = GetEffectiveProxy();
  // Logs the choice before rotation; RotateProxyForFailures adds its own warning when it changes
  // it.
  LogProxyChoice(proxy, *log_);
  proxy = RotateProxyForFailures(std::move(proxy), consecutiveFailures_, config_->GetProxyType(),
                                 detectedProxy_, *log_);
  // Signalling and sessions get the same proxy, rotation included.
  client_->SetRtcProxy(proxy);
  sessions_->SetProxy(proxy);
}

void ConnectServer::ScheduleAsyncProxyDetect() {
  // The job touches nothing of the server; its result reaches the signalling thread only while
  // the server lives. (A continuation kept in "cs" per detection would pile up there for the
  // server's whole life.)
  auto apply = SignalConnections::AsyncWithLifetimeCheck(
      *cs_, [this](const std::optional<ProxyInfo>& result) { OnProxyDetected(result); });
  pool_->RunAsync([apply] {
    const std::string url = CloudEnvironmentConfig::Instance().Get().signalingUrl;
    apply(DetectSystemProxy(url));
  });
}

void ConnectServer::OnProxyDetected(const std::optional<ProxyInfo>& result) {
  if (result) {
    log_->Log(Logger::Info, "Auto Detected Proxy: Type={}, Address={}", result->type,
              ProxyAddressForLog(result->address));
    detectedProxy_ = ToRtcProxyInfo(*result);
  } else {
    log_->Log(Logger::Info, "No proxy detected");
    // The type alone marks the absence of a proxy: RotateProxyForFailures does not switch to a
    // detected one of type NONE.
    detectedProxy_.type = rtc::PROXY_NONE;
  }
  // Set after both branches because ToRtcProxyInfo leaves the flag off for a detected HTTPS or
  // SOCKS5 proxy.
  detectedProxy_.autodetect = true;
  // Lets the next OnConnecting start a new detection, also when this one found nothing.
  proxyDetectionRunning_ = false;
}

}  // namespace zarn
