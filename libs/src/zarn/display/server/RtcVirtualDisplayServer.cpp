/*
 * Decides who may have virtual displays on this machine and keeps the live ones in step with what
 * that owner wants. There is one owner at a time: a viewer's connection, the connect configuration
 * or the headless fallback, and displays_ holds the displays for it. A viewer's request arrives
 * through its RtcControl, is kept in its Session, has to win ownership and the manager's global
 * lock, and is then compared with displays_ so that just the differences are carried out. The
 * viewer hears that a reconfiguration starts, and a signal, a scheduled event or a timeout ends it
 * with a result. Whoever gives up ownership lets the fallback try first and calls ReleaseCheck
 * afterwards.
 */
#include "zarn/display/server/RtcVirtualDisplayServer.h"

#include <algorithm>
#include <set>
#include <utility>

#include "zarn/display/screens/VirtualDisplayLayout.h"
#include "zarn/display/tools/VirtualDisplayManagerWin.h"
#include "zarn/protocol/messages/DevicePolicy.h"
#include "zarn/protocol/messages/DisplayRequests.h"
#include "zarn/protocol/messages/control.pb.h"
#include "zarn/protocol/messages/desktop.pb.h"

namespace zarn {

namespace {

using Reason = VirtualDisplayManager::LockFailedReason;
using CreateDisplays = rtcproto::VirtualDisplayControlMesg_CreateDisplays;

// The placeholder is filled with a number counted from 1, unlike the wire ids, whose smallest
// value is 0.
constexpr char kDisplayName[] = "Zarn Desktop Display {}";
constexpr char kPersistentName[] = "Zarn Persistent Virtual Monitor";
constexpr char kFallbackName[] = "Zarn Desktop Fallback Display";

const char* PolicyText(int64_t policy) {
  switch (policy) {
    case 0:
      return "Client Controlled";
    case 1:
      return "Always Enabled";
    case 2:
      return "Always Disabled";
    default:
      return "Unknown";
  }
}

// A configuration that is absent and one that lists no monitors mean the same here: no fixed
// displays.
bool HasMonitors(const std::optional<connect::ConnectDeviceConfig_VirtualMonitorConfig>& config) {
  return config && config->monitors_size() > 0;
}

// The form in which display ids are reported to viewers: wire id 3 becomes "vd.3".
std::string DisplayId(uint32_t wireId) { return fmt::format("vd.{}", wireId); }

VirtualDisplayMode ModeFromMessage(
    const rtcproto::VirtualDisplayControlMesg_VirtualDisplayMode& mode) {
  VirtualDisplayMode m;
  if (mode.has_size()) {
    m.width = mode.size().width();
    m.height = mode.size().height();
  }
  // A viewer that sends no rate (the message's default) gets 60 Hz, as the connect
  // configuration's monitors do: the driver publishes no mode without a rate.
  m.refreshRate = static_cast<double>(RefreshRateOrDefault(mode.refresh_rate()));
  return m;
}

}  // namespace

// 64-bit FNV-1a: the byte is mixed in before the multiplication, and the product wraps around
// modulo 2^64. Where size_t has 32 bits, the low half is returned.
size_t RtcVirtualDisplayServer::Fnv1a::operator()(const std::string& id) const {
  uint64_t hash = 14695981039346656037ull;
  // Read as unsigned char, since a negative char would be sign-extended and flip the upper bits of
  // the hash as well.
  for (unsigned char c : id) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return static_cast<size_t>(hash);
}

RtcVirtualDisplayServer::Session::Session(const std::shared_ptr<Logger::LogComponent>& parent,
                                          ThreadRunner* runner, std::string id,
                                          std::shared_ptr<RtcControl> control)
    : log(parent->CreateChild("vdisp")),
      connectionId(std::move(id)),
      control(std::move(control)),
      reconfiguredRunner(runner),
      reconfigureTimeoutRunner(runner),
      connections(runner, "vidsp"),
      deferredUpdateRunner(runner) {}

// The timers and the poller run callbacks that look this session up again, so they are stopped
// before the members go away.
RtcVirtualDisplayServer::Session::~Session() {
  reconfiguredRunner.Cancel();
  reconfigureTimeoutRunner.Cancel();
  deferredUpdateRunner.Cancel();
  lockRetryPoller.Stop();
  connections.DisconnectAll(false);
}

RtcVirtualDisplayServer::RtcVirtualDisplayServer(std::shared_ptr<Logger::LogComponent> log,
                                                 ThreadRunner* runner, RtcControlRouter& router,
                                                 std::shared_ptr<ConnectConfig> config,
                                                 std::unique_ptr<VirtualDisplayManager> manager,
                                                 std::function<bool()> isHeadless)
    : log_(log->CreateChild("vdsrv")),
      runner_(runner),
      config_(std::move(config)),
      connections_(runner, "virtds"),
      router_(router),
      reconfiguringRunner_(runner) {
  using SC = SignalConnections;
  // The handlers are tied to connections_, which the destructor disconnects. These three run on
  // the router's own call, whereas the manager and configuration signals below are handled
  // asynchronously, outside the code that raised them.
  connections_.Add(router_.OnControlCreated.connect(SC::SameThreadWithLifetimeCheck(
      connections_,
      [this](const ActiveConnectionInfo& info, const std::shared_ptr<RtcControl>& control) {
        OnControlCreated(info, control);
      })));
  connections_.Add(router_.OnConnectionClosed.connect(SC::SameThreadWithLifetimeCheck(
      connections_, [this](const std::string& id) { OnConnectionClosed(id); })));
  connections_.Add(router_.OnActiveConnectionInfosChanged.connect(SC::SameThreadWithLifetimeCheck(
      connections_, [this](const std::vector<ActiveConnectionInfo>& infos) {
        OnActiveConnectionInfosChanged(infos);
      })));

  manager_ = std::move(manager);
  // A manager passed in by the caller is used as it is; the Windows one is made just when there is
  // none.
  if (!manager_) {
    std::unique_ptr<VirtualDisplayLayout> layout;
    if (config_->GetRtcPackedCaptureLayout())
      layout = std::make_unique<HorizontalVirtualDisplayLayout>();
    manager_ = std::make_unique<VirtualDisplayManagerWin>(log_, runner_, std::move(layout));
  }
  // Subscribing has to wait until manager_ is set. Bursts of reconfigured signals within the
  // debounce time lead to one answer to the viewer.
  connections_.Add(manager_->reconfigured.connect(SC::AsyncDebouncedWithLifetimeCheck(
      connections_, [this] { OnVirtualDisplaysReconfigured(); }, kReconfiguredDebounce)));
  connections_.Add(manager_->lockFailed.connect(SC::AsyncWithLifetimeCheck(
      connections_, [this](Reason reason) { OnVirtualDisplayLockLost(reason); })));
  connections_.Add(config_->ValueChanged.connect(SC::AsyncDebouncedWithLifetimeCheck(
      connections_, [this](const std::string&) { ApplyVirtualDisplayPolicy(); }, kPolicyDebounce)));

  // Configured before the policy is applied, because ApplyVirtualDisplayPolicy starts or stops
  // this poller.
  connectConfigPoller_.Configure(runner_, kLockRetryInterval, [this] { RetryConnectConfig(); });
  // No session exists yet, so fixed monitors from the configuration are not created here; that
  // happens when the first connection arrives.
  ApplyVirtualDisplayPolicy();

  // Made last: its callbacks change the fallback state and may create displays, for which the
  // manager and the policy must be in place.
  headlessFallback_ = std::make_unique<RtcHeadlessFallbackWin>(
      log_, runner_,
      RtcHeadlessFallbackWin::Server{
          FirstConnectionArrived, AllConnectionsClosed,
          [this](std::vector<VirtualDisplayMode> modes) { SetFallbackConfig(std::move(modes)); },
          [this](bool enabled) { SetFallbackEnabled(enabled); }},
      std::move(isHeadless));
}

RtcVirtualDisplayServer::~RtcVirtualDisplayServer() {
  // Its pending check must not run against a server being taken apart.
  headlessFallback_.reset();
  // Sessions are silenced one by one before the map is cleared. Once its control is reset,
  // FindSession treats a session as gone, so a late callback finds nothing to work on.
  for (auto& [id, session] : sessions_) {
    session->reconfiguredRunner.Cancel();
    session->reconfigureTimeoutRunner.Cancel();
    session->deferredUpdateRunner.Cancel();
    session->lockRetryPoller.Stop();
    session->connections.DisconnectAll(false);
    session->control.reset();
  }
  sessions_.clear();
  unannounced_.clear();
  sessionless_.clear();
  // The manager is told to remove the displays while displays_ still holds them, the same order as
  // in RemoveAllDisplays.
  if (manager_) manager_->OnRemoveAllDisplays();
  displays_.clear();
  reconfiguringRunner_.Cancel();
  connectConfigPoller_.Stop();
  connections_.DisconnectAll(false);
}

std::string RtcVirtualDisplayServer::OwnerToString(const Owner& owner) {
  switch (owner.kind) {
    case OwnerKind::None:
      return "none";
    case OwnerKind::Connection:
      return owner.connectionId;
    case OwnerKind::ConnectConfig:
      return "connect-config";
    case OwnerKind::Fallback:
      return "fallback";
  }
  return "unknown";
}

std::vector<VirtualDisplayMode> RtcVirtualDisplayServer::ModesFromMessage(
    const google::protobuf::RepeatedPtrField<
        rtcproto::VirtualDisplayControlMesg_VirtualDisplayMode>& modes) {
  std::vector<VirtualDisplayMode> out;
  AssignModesFromMessage(modes, out);
  return out;
}

// Overwrites out but reuses its storage, so a kept list can take a new request of similar length
// without allocating.
void RtcVirtualDisplayServer::AssignModesFromMessage(
    const google::protobuf::RepeatedPtrField<
        rtcproto::VirtualDisplayControlMesg_VirtualDisplayMode>& modes,
    std::vector<VirtualDisplayMode>& out) {
  out.clear();
  out.reserve(static_cast<size_t>(modes.size()));
  for (const auto& mode : modes) out.push_back(ModeFromMessage(mode));
}

// VirtualMonitorModes yields the modes of a configured monitor; here they are just converted to
// the manager's type, in the same order.
std::vector<VirtualDisplayMode> RtcVirtualDisplayServer::ModesFromConnectConfig(
    const connect::ConnectDeviceConfig_VirtualMonitorConfig_VirtualMonitorInfo& monitor) {
  std::vector<VirtualDisplayMode> out;
  for (const MonitorMode& mode : VirtualMonitorModes(monitor)) {
    VirtualDisplayMode m;
    m.width = static_cast<int32_t>(mode.width);
    m.height = static_cast<int32_t>(mode.height);
    m.refreshRate = static_cast<double>(mode.refreshRate);
    out.push_back(m);
  }
  return out;
}

std::vector<std::string> RtcVirtualDisplayServer::HeldDisplayIds() const {
  std::vector<std::string> ids;
  for (const Held& held : displays_) ids.push_back(DisplayId(held.wireId));
  return ids;
}

// Returns null both for an unknown id and for a session whose control is already reset, so callers
// may use session->control unchecked. The pointer is good until the session is erased: after a
// call that may close the connection, look it up again.
RtcVirtualDisplayServer::Session* RtcVirtualDisplayServer::FindSession(const std::string& id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end() || !it->second->control) return nullptr;
  return it->second.get();
}

// ---- Connections ----

void RtcVirtualDisplayServer::OnControlCreated(const ActiveConnectionInfo& info,
                                               const std::shared_ptr<RtcControl>& control) {
  // A hub made before the list of active connections holds its connection carries no
  // authentication kind; judging it now would let an interactively approved connection through.
  if (info.authType == 0) {
    log_->Log(Logger::Debug, "Connection '{}' not listed yet - waiting for its kind",
              info.connectionId);
    // Parked until OnActiveConnectionInfosChanged sees the same id with an authentication kind
    // other than 0.
    unannounced_[info.connectionId] = control;
    // Commands that come in meanwhile are received and logged, but find no session and change
    // nothing. A create request among them can still be picked up from the control state by
    // ReplayKeptRequest.
    ListenWithoutSession(info.connectionId, control);
    return;
  }
  OnConnectionArrived(info, control);
}

// Takes parked connections out of unannounced_ once their kind is known and lets them arrive
// properly. Entries still at kind 0 stay parked, and ids that were not parked are passed over, so
// repeated lists do no harm.
void RtcVirtualDisplayServer::OnActiveConnectionInfosChanged(
    const std::vector<ActiveConnectionInfo>& infos) {
  for (const ActiveConnectionInfo& info : infos) {
    if (info.authType == 0) continue;
    auto it = unannounced_.find(info.connectionId);
    if (it == unannounced_.end()) continue;
    // The control is moved out before its entry is erased, as this may be the last reference held
    // here.
    std::shared_ptr<RtcControl> control = std::move(it->second);
    unannounced_.erase(it);
    // The listener without a session has to go first, or each command would be handled twice: once
    // through it and once through the new session.
    sessionless_.erase(info.connectionId);
    OnConnectionArrived(info, control);
  }
}

// Gives a connection its session, unless no virtual displays are supported or its authType is 2. A
// refused connection still gets a listener so that its commands are logged, and a second arrival
// under a known id leaves the existing session untouched.
void RtcVirtualDisplayServer::OnConnectionArrived(const ActiveConnectionInfo& info,
                                                  const std::shared_ptr<RtcControl>& control) {
  const std::string& id = info.connectionId;
  log_->Log(Logger::Debug, "Connection arrived: {}", id);
  const int supported = VirtualDisplayManagerWin::MaxVirtualDisplays();
  if (supported == 0 || info.authType == 2) {
    log_->Log(Logger::Info, "OnConnectionArrived '{}': refusing — supported={} authType={}", id,
              supported, info.authType);
    ListenWithoutSession(id, control);
    return;
  }
  if (sessions_.count(id)) {
    log_->Log(Logger::Debug, "OnConnectionArrived '{}': session already exists — skipping", id);
    return;
  }
  // Must be read before the new session is added, after which the map is no longer empty.
  const bool first = sessions_.empty();
  const auto connectConfig = config_->GetRtcVirtualMonitorConfig();

  auto session = std::make_unique<Session>(log_, runner_, id, control);
  session->connections.Add(control->OnDisplayCaptureControllerCommands.connect(
      SignalConnections::SameThreadWithLifetimeCheck(
          session->connections,
          [this, id](const rtcproto::ControlEvent_DisplayCaptureControllerCommands& commands) {
            OnDisplayCaptureControllerCommands(id, commands);
          })));
  // A viewer's request sent before this process was up (the desktop proxy passes it on once)
  // reaches this hub only in the control state its late join is handed.
  session->connections.Add(
      control->OnControlStateApplied.connect(SignalConnections::SameThreadWithLifetimeCheck(
          session->connections, [this, id] { ReplayKeptRequest(id); })));
  // Started when the lock cannot be had; each tick runs OnCheckCanUseVirtualDisplay, which stops
  // it again on success.
  session->lockRetryPoller.Configure(runner_, kLockRetryInterval,
                                     [this, id] { OnCheckCanUseVirtualDisplay(id); });
  // The session is in the map before anything below runs, because the connect configuration counts
  // sessions and ReplayKeptRequest looks this one up.
  sessions_.emplace(id, std::move(session));

  // The connect configuration gets its chance with the first session, before the first arrival is
  // announced and before the viewer's own request is looked at. If the lock is taken,
  // connectConfigPoller_ keeps trying.
  if (first) {
    if (config_->GetRtcAllowVirtualDisplays() && HasMonitors(connectConfig)) {
      log_->Log(Logger::Info, "Trying to acquire ownership for connect config...");
      Reason reason = Reason::None;
      if (TryAcquireOwnershipForConnectConfig(reason)) {
        log_->Log(Logger::Debug, "Display ownership moved to: {}", OwnerToString(owner_));
        ApplyConnectConfig(*connectConfig);
        connectConfigPoller_.Stop();
      } else {
        log_->Log(Logger::Info,
                  "Connect config could not acquire ownership (reason={}, owner='{}')",
                  static_cast<int>(reason), OwnerToString(owner_));
        connectConfigPoller_.StartWithInitialDelay(kLockRetryInterval);
      }
    }
    FirstConnectionArrived();
  }
  // The state may have come while the connection waited for its kind.
  ReplayKeptRequest(id);
}

// Hands a create request from the control state to OnVDC as if it had just come in. It does
// nothing once a request was seen, so an older kept one cannot overrule a newer one, and calling
// it repeatedly carries out the kept one at most once.
void RtcVirtualDisplayServer::ReplayKeptRequest(const std::string& id) {
  Session* session = FindSession(id);
  if (!session || session->requestSeen) return;
  // A copy, since OnVDC sends messages that may close the connection and with it the control that
  // owns the state.
  const rtcproto::VirtualDisplayControlMesg kept =
      session->control->GetKeptState().virtual_display_control();
  if (!kept.has_create_displays()) return;
  log_->Log(Logger::Info, "Create-displays request from '{}' taken from the control state", id);
  OnVDC(id, kept);
}

// Replacing the holder drops the previous subscription for this id, so there is one listener per
// connection without a session.
void RtcVirtualDisplayServer::ListenWithoutSession(const std::string& id,
                                                   const std::shared_ptr<RtcControl>& control) {
  auto& holder = sessionless_[id];
  holder = std::make_unique<SignalConnections>(runner_, "vidsp");
  holder->Add(control->OnDisplayCaptureControllerCommands.connect(
      SignalConnections::SameThreadWithLifetimeCheck(
          *holder, [this, id](const rtcproto::ControlEvent_DisplayCaptureControllerCommands& c) {
            OnDisplayCaptureControllerCommands(id, c);
          })));
}

// Settles ownership and displays while the session still exists, then erases it. A closing
// connection that is not the owner leaves the displays alone, unless it is the last one and they
// belong to the connect configuration.
void RtcVirtualDisplayServer::OnConnectionClosed(const std::string& id) {
  unannounced_.erase(id);
  sessionless_.erase(id);
  Session* session = FindSession(id);
  if (!session) return;
  if (IsOwnedBy(id)) {
    log_->Log(Logger::Info, "Owner connection closing, releasing ownership: {}", id);
    ResetOwner();
    const int64_t policy = config_->GetRtcPersistentVirtualMonitorsPolicy();
    // Policy 2 removes the displays, 1 keeps them, and 0 follows the persist flag of the viewer's
    // last request. Displays that are kept have no owner, and the next connection to gain
    // ownership is compared against them.
    if (policy == 2 || (policy == 0 && !session->persist)) {
      log_->Log(Logger::Info, "Removing virtual displays on owner connection close");
      RemoveAllDisplays();
    }
  } else if (sessions_.size() == 1 && owner_.kind == OwnerKind::ConnectConfig) {
    connectConfigPoller_.Stop();
    if (config_->GetRtcPersistentVirtualMonitorsPolicy() != 1) {
      log_->Log(Logger::Info, "Removing connect config virtual displays on last session close");
      ResetOwner();
      RemoveAllDisplays();
    } else {
      log_->Log(Logger::Info,
                "Persisting connect config virtual displays on last session close due to policy");
    }
  }
  // Comes after the checks above, which read session->persist; the pointer is dead from here on.
  sessions_.erase(id);
  if (sessions_.empty()) AllConnectionsClosed();
  // The fallback may become the owner here and then needs the lock, so it is tried before
  // ReleaseCheck gives the lock back.
  UpdateFallbackDisplay();
  ReleaseCheck();
}

// Gives back the global lock when nobody owns it and no display is left. Both conditions count:
// persisted displays have no owner but still need the lock.
void RtcVirtualDisplayServer::ReleaseCheck() {
  if (manager_ && owner_.kind == OwnerKind::None && displays_.empty())
    manager_->ReleaseGlobalLock();
}

void RtcVirtualDisplayServer::RemoveAllDisplays() {
  if (manager_) manager_->OnRemoveAllDisplays();
  displays_.clear();
}

// ---- Requests ----

void RtcVirtualDisplayServer::OnDisplayCaptureControllerCommands(
    const std::string& id,
    const rtcproto::ControlEvent_DisplayCaptureControllerCommands& commands) {
  log_->Log(Logger::Debug, "ondccc '{}'", id);
  if (commands.has_virtual_displays()) {
    const auto& vd = commands.virtual_displays();
    // One message may carry both parts. Creation goes first, because it cancels a pending mode
    // update; the update that follows then applies to the new set of displays.
    if (vd.has_virtual_display_control()) OnVDC(id, vd.virtual_display_control());
    if (vd.has_update_displays()) OnUpdateModes(id, vd.update_displays());
    return;
  }
  // Not meant for virtual displays, so it is passed over without the error that an unknown payload
  // gets.
  if (commands.has_set_display()) return;
  log_->Log(Logger::Error, "ondccc '{}': no known payload — dropping ({} bytes)", id,
            commands.ByteSizeLong());
}

// Carries a create request through its gates in a fixed order: policy, connect configuration,
// fallback, ownership. A request that passes is applied at once; one that fails at ownership is
// kept and replayed through here when the lock is obtained.
void RtcVirtualDisplayServer::OnVDC(const std::string& id,
                                    const rtcproto::VirtualDisplayControlMesg& request) {
  log_->Log(Logger::Debug, "OnVDC for '{}'", id);
  if (!request.has_create_displays()) {
    log_->Log(Logger::Debug, "OnVDC '{}': no createdisplays — dropping", id);
    return;
  }
  Session* session = FindSession(id);
  if (!session) {
    log_->Log(Logger::Debug, "Session not found for connectionId='{}'", id);
    return;
  }
  // Set before the gates, so that a live request, even a refused one, keeps ReplayKeptRequest from
  // bringing up an older one.
  session->requestSeen = true;
  const CreateDisplays& create = request.create_displays();
  if (!config_->GetRtcAllowVirtualDisplays()) {
    log_->Log(Logger::Info, "Create-displays request from '{}': refusing - not permitted by policy",
              id);
    if (IsOwnedBy(id)) ResetOwner();
    session->lockRetryPoller.Stop();
    // Kept before the answer because SendReconfigureResult takes the requested count from it: 2
    // requested and none live gives FAILED.
    KeepRequest(*session, create);
    SendReconfigureResult(*session);
    return;
  }
  session->persist = create.persist();
  log_->Log(Logger::Info, "Create-displays request from '{}': count={} persist={}", id,
            create.displays_size(), session->persist);
  if (IsConnectConfigBlockingSessions()) {
    log_->Log(Logger::Debug, "Create display: Connect config is blocking session");
    // The request is not queued here, as the connect configuration keeps its claim for as long as
    // it lists monitors.
    SendVirtualDisplaysStatus(id, 3);
    return;
  }
  // A viewer that wants no displays is told they are available and nothing more. Going on to
  // TryAcquireOwnership would remove the fallback display for a request that puts nothing in its
  // place.
  if (create.displays_size() == 0 && owner_.kind == OwnerKind::Fallback) {
    SendVirtualDisplaysStatus(id, 1);
    session->lockRetryPoller.Stop();
    return;
  }
  Reason reason = Reason::None;
  const bool ok = TryAcquireOwnership(id, reason);
  SendVirtualDisplaysStatus(id, static_cast<int32_t>(reason));
  // The status may have reached a subscriber that closed the connection.
  session = FindSession(id);
  if (!session) return;
  if (ok) {
    const CreateDisplaysCheck check = KeepCheckedRequest(*session, create);
    // The second reference makes use_count 2, so a request that comes in while this one is carried
    // out gets a new KeptRequest instead of overwriting the lists being read.
    const std::shared_ptr<const KeptRequest> kept = session->queuedRequest;
    OnCreateDisplays(id, check, *kept);
    session = FindSession(id);
    // No reconfiguration was started, so no later event will do the cleanup. A request for 0
    // displays with none live ends here: ownership is taken and given back at once.
    if (session && !session->awaitingReconfiguration) ReleaseOwnershipIfUnused(id);
  } else {
    log_->Log(Logger::Debug, "Did not acquire ownership lock for connection '{}'", id);
    // OnCheckCanUseVirtualDisplay rebuilds the message from this copy once the lock is free.
    KeepRequest(*session, create);
    session->lockRetryPoller.StartWithInitialDelay(kLockRetryInterval);
  }
}

// Makes wanted the owner or says in reason why not. A viewer or the configuration displaces the
// fallback but not each other; after a failure the fallback gets another try, so that removing it
// for nothing is made good where possible. The current owner succeeds again without asking the
// manager.
bool RtcVirtualDisplayServer::TakeOwnership(const Owner& wanted, Reason& reason) {
  const bool already = owner_.kind == wanted.kind && owner_.connectionId == wanted.connectionId;
  if (manager_ && !already && !manager_->QuerySessionState()) {
    reason = Reason::SessionRefused;
    UpdateFallbackDisplay();
    return false;
  }
  // Resets owner_ to none, which lets the test for another owner below pass. The global lock is
  // not released in between.
  if (owner_.kind == OwnerKind::Fallback) RemoveFallbackDisplay();
  reason = Reason::None;
  if (already) return true;
  if (owner_.kind != OwnerKind::None) {
    reason = Reason::HeldElsewhere;
    UpdateFallbackDisplay();
    return false;
  }
  if (!manager_) {
    reason = Reason::NoManager;
    UpdateFallbackDisplay();
    return false;
  }
  if (!manager_->AcquireGlobalLock(&reason)) {
    UpdateFallbackDisplay();
    return false;
  }
  // Set last, so a failed attempt leaves no owner that holds no lock.
  owner_ = wanted;
  return true;
}

bool RtcVirtualDisplayServer::TryAcquireOwnership(const std::string& id, Reason& reason) {
  if (!TakeOwnership(Owner{OwnerKind::Connection, id}, reason)) return false;
  log_->Log(Logger::Info, "Virtual display ownership acquired by: {}", OwnerToString(owner_));
  return true;
}

// Prepares the session's kept request for new content: flags, ids and one writable mode list per
// display. The lists may still hold modes of the previous request, so the caller has to overwrite
// them, as KeepRequest and KeepCheckedRequest do.
RtcVirtualDisplayServer::KeptRequest& RtcVirtualDisplayServer::ReuseKeptRequest(
    Session& session, const CreateDisplays& request) {
  // The lists are written in place unless a plan still reads them.
  if (!session.queuedRequest || session.queuedRequest.use_count() != 1)
    session.queuedRequest = std::make_shared<KeptRequest>();
  KeptRequest& kept = *session.queuedRequest;
  kept.persist = request.persist();
  // Entries that stay keep their lists for reuse; added ones start without a list and get one
  // below.
  kept.displays.resize(static_cast<size_t>(request.displays_size()));
  for (size_t i = 0; i < kept.displays.size(); ++i) {
    const auto& info = request.displays(static_cast<int>(i));
    KeptDisplay& display = kept.displays[i];
    display.hasId = info.has_virtual_monitor_id();
    display.id = info.virtual_monitor_id();
    // A list a display holds is never written again, and a refused oversized list is not kept
    // around for the next request.
    if (display.modes.use_count() > 1) std::swap(display.modes, display.spare);
    // After the swap this is the former spare, which may be null or still in use by a display, and
    // then a new list is needed. Otherwise two lists take turns: while a display holds the first,
    // the second is written.
    if (!display.modes || display.modes.use_count() != 1 ||
        (display.modes->capacity() > static_cast<size_t>(kMaxModesPerDisplay) &&
         info.modes_size() <= kMaxModesPerDisplay))
      display.modes = std::make_shared<std::vector<VirtualDisplayMode>>();
  }
  return kept;
}

// Copies the request as it is, with no check of counts or sizes, for use when it is refused or has
// to wait.
void RtcVirtualDisplayServer::KeepRequest(Session& session, const CreateDisplays& request) {
  KeptRequest& kept = ReuseKeptRequest(session, request);
  for (size_t i = 0; i < kept.displays.size(); ++i)
    AssignModesFromMessage(request.displays(static_cast<int>(i)).modes(), *kept.displays[i].modes);
}

// Checks the request and keeps it in the same pass, so accepted modes are read once. A request
// refused just for its ids has had its modes written by then; after an earlier refusal KeepRequest
// copies it anew.
CreateDisplaysCheck RtcVirtualDisplayServer::KeepCheckedRequest(Session& session,
                                                                const CreateDisplays& request) {
  static_assert(kMaxModesPerDisplay == kMaxVirtualDisplayModes);
  KeptRequest& kept = ReuseKeptRequest(session, request);
  // Each list takes its display's count first (nothing moves when a viewer asks again for as many
  // modes), so that the checked modes are written in place: the check only visits displays
  // whose counts are all within the limit.
  for (size_t i = 0; i < kept.displays.size(); ++i) {
    const int count = request.displays(static_cast<int>(i)).modes_size();
    // A count over the limit gets an empty list, which the check does not write to.
    kept.displays[i].modes->resize(count <= kMaxModesPerDisplay ? static_cast<size_t>(count) : 0);
  }
  VirtualDisplayMode* next = nullptr;
  int current = -1;
  CreateDisplaysCheck check = CheckCreateDisplays(
      request, static_cast<size_t>(VirtualDisplayManagerWin::MaxVirtualDisplays()),
      [&](int i, const rtcproto::VirtualDisplayControlMesg_VirtualDisplayMode& mode, int32_t width,
          int32_t height) {
        // Moves on to the next display's list. With 2 modes and then 1, the calls come with i = 0,
        // 0, 1: two writes into list 0, one into list 1. This relies on the check visiting a
        // display's modes in one run and in order.
        if (i != current) {
          current = i;
          next = kept.displays[static_cast<size_t>(i)].modes->data();
        }
        // As ModeFromMessage makes it: a mode that passed its check has its size.
        *next++ = VirtualDisplayMode{
            width, height, false, static_cast<double>(RefreshRateOrDefault(mode.refresh_rate()))};
      });
  // Refused before every mode was read: the request is kept whole all the same.
  if (!check.accepted && !check.refusedForIds) KeepRequest(session, request);
  return check;
}

// Turns the kept form back into a message so that a queued request takes the same way through
// OnVDC as a fresh one.
rtcproto::VirtualDisplayControlMesg RtcVirtualDisplayServer::RequestMessage(
    const KeptRequest& kept) {
  rtcproto::VirtualDisplayControlMesg message;
  auto* create = message.mutable_create_displays();
  create->set_persist(kept.persist);
  for (const KeptDisplay& display : kept.displays) {
    auto* info = create->add_displays();
    // Set just if the viewer sent an id, because an id of 0 and no id at all are different
    // requests.
    if (display.hasId) info->set_virtual_monitor_id(display.id);
    for (const VirtualDisplayMode& mode : *display.modes) {
      auto* m = info->add_modes();
      m->mutable_size()->set_width(mode.width);
      m->mutable_size()->set_height(mode.height);
      // A viewer that sent no rate gets the default written out here, since the kept mode already
      // carries it.
      m->set_refresh_rate(static_cast<uint32_t>(mode.refreshRate));
    }
  }
  return message;
}

void RtcVirtualDisplayServer::OnCreateDisplays(const std::string& id,
                                               const CreateDisplaysCheck& check,
                                               const KeptRequest& kept) {
  log_->Log(Logger::Debug, "OnCreateDisplays for '{}'", id);
  Session* session = FindSession(id);
  if (!session) {
    log_->Log(Logger::Debug, "OnCreateDisplays: session not found for '{}'", id);
    return;
  }
  // A request refused only for its ids still supersedes a pending mode update, as an accepted
  // one does; one refused for its count or modes leaves it.
  if (!check.accepted && !check.refusedForIds) {
    log_->Log(Logger::Error, check.error);
    return;
  }
  // The pending update was meant for the displays as they were before this request, and applying
  // it later would undo part of the new modes.
  CancelDeferredModeUpdate(*session);
  if (!check.accepted) {
    log_->Log(Logger::Error, check.error);
    return;
  }
  if (check.keyedById)
    OnCreateDisplaysIdKeyed(*session, kept);
  else
    OnCreateDisplaysLegacy(*session, kept);
}

// Handles requests without ids, where a display is known by its position alone. With an equal
// count the modes are compared and changed in place if the driver can; with a different one,
// displays are dropped from the end or added there, and those that stay keep their modes.
void RtcVirtualDisplayServer::OnCreateDisplaysLegacy(Session& session, const KeptRequest& request) {
  const size_t n = request.displays.size();
  const size_t m = displays_.size();
  const bool dynamic = manager_ && manager_->SupportsDynamicModes();
  bool changedInPlace = false;
  if (n == m) {
    bool pinned = false;
    for (size_t i = 0; i < n; ++i) {
      const auto& modes = *request.displays[i].modes;
      if (displays_[i].display->HasModes(modes)) continue;
      if (dynamic) {
        displays_[i].display->SetModes(modes);
        changedInPlace = true;
      } else {
        pinned = true;
      }
    }
    if (pinned)
      log_->Log(Logger::Info,
                "Ignoring legacy mode change for session '{}' — virtual display modes are pinned "
                "at creation; caller must recreate to change",
                session.connectionId);
    // Nothing differs, or what differs cannot be changed: the viewer is not told of a
    // reconfiguration that would not take place.
    if (!changedInPlace) {
      log_->Log(Logger::Debug,
                "OnCreateDisplays '{}': no-op, displays={} modes match (or pinned) — dropping "
                "request",
                session.connectionId, n);
      return;
    }
  }
  // Announced before the displays change, so the viewer knows of it first and the timeout covers
  // the whole operation.
  StartReconfiguration(session);
  // For modes changed in place the end is scheduled here instead of waiting for the manager's
  // signal.
  if (changedInPlace) ScheduleSyntheticReconfigured(session);
  if (n < m) log_->Log(Logger::Debug, "Will remove virtual displays: {}", m - n);
  if (n == 0 && !displays_.empty() && manager_) manager_->OnRemoveAllDisplays();
  while (displays_.size() > n) displays_.pop_back();

  for (size_t i = displays_.size(); i < n; ++i) {
    log_->Log(Logger::Debug, "Adding display: {}", i);
    if (!manager_) {
      log_->Log(Logger::Error, "Virtual display manager not available");
      return;
    }
    // The smallest wire id not held: after an id-keyed request a count would repeat an id.
    std::set<uint32_t> used;
    for (const Held& held : displays_) used.insert(held.wireId);
    // With 0 and 2 held, the loop stops at 1.
    uint32_t wireId = 0;
    while (used.count(wireId)) ++wireId;
    const auto& modes = request.displays[i].modes;
    auto display =
        manager_->CreateDisplay(fmt::format(kDisplayName, displays_.size() + 1), wireId, modes);
    if (display) {
      displays_.push_back(Held{std::move(display), wireId});
      log_->Log(Logger::Debug, "Created virtual display {} with {} modes", i, modes->size());
    } else {
      // The loop goes on, and the viewer learns of the shortfall from the result: 2 delivered of 3
      // requested is reported as CAPPED.
      log_->Log(Logger::Error, "Could not create virtual monitor at index {}", i);
    }
  }
}

// Handles requests that name their displays by id. It first works out a step per display without
// touching anything, so that a request that changes nothing returns unannounced; then it removes,
// updates and creates, and rebuilds displays_ in the order of the request.
void RtcVirtualDisplayServer::OnCreateDisplaysIdKeyed(Session& session,
                                                      const KeptRequest& request) {
  // CheckCreateDisplays refused UINT32_MAX and repeated ids already.
  if (!manager_) {
    log_->Log(Logger::Error, "Virtual display manager not available");
    return;
  }
  const bool dynamic = manager_->SupportsDynamicModes();
  enum class Plan { Keep, Update, Create };
  struct Step {
    uint32_t id;
    Plan plan;
    // Points into the request, which the caller keeps alive and unchanged until the steps are
    // done.
    const KeptDisplay* kept;
  };
  std::vector<Step> steps;
  steps.reserve(request.displays.size());
  std::set<uint32_t> requested;
  bool changed = false;
  bool anyUpdate = false;
  for (const KeptDisplay& info : request.displays) {
    const uint32_t id = info.id;
    requested.insert(id);
    Step step{id, Plan::Create, &info};
    auto held = std::find_if(displays_.begin(), displays_.end(),
                             [&](const Held& h) { return h.wireId == id; });
    if (held == displays_.end()) {
      changed = true;
    } else if (held->display->HasModes(*info.modes)) {
      step.plan = Plan::Keep;
    } else if (dynamic) {
      step.plan = Plan::Update;
      changed = anyUpdate = true;
    } else {
      log_->Log(Logger::Info,
                "Ignoring mode change for existing virtual display id {} on session '{}' — modes "
                "are pinned at creation; caller must recreate to change",
                id, session.connectionId);
      step.plan = Plan::Keep;
    }
    steps.push_back(step);
  }
  // Looks for the opposite difference: a display that is live but no longer asked for.
  for (const Held& held : displays_)
    if (!requested.count(held.wireId)) changed = true;
  if (!changed) {
    // The same ids in another order still go through: with 5, 7 held and 7, 5 requested nothing is
    // created or removed, but displays_ is reordered and the viewer gets a result in the new
    // order.
    bool sameOrder = displays_.size() == steps.size();
    for (size_t i = 0; sameOrder && i < steps.size(); ++i)
      sameOrder = displays_[i].wireId == steps[i].id;
    if (sameOrder) {
      log_->Log(Logger::Debug, "OnCreateDisplays: id-keyed no-op, displays={} all match",
                steps.size());
      return;
    }
  }
  StartReconfiguration(session);
  if (anyUpdate) ScheduleSyntheticReconfigured(session);

  // Unwanted displays leave the list before new ones are created. Those planned as Keep or Update
  // are all in requested, so the lookup below finds them.
  std::erase_if(displays_, [&](const Held& h) { return !requested.count(h.wireId); });
  std::vector<Held> next;
  size_t position = 1;
  for (Step& step : steps) {
    auto held = std::find_if(displays_.begin(), displays_.end(),
                             [&](const Held& h) { return h.wireId == step.id; });
    if (step.plan == Plan::Create) {
      auto display =
          manager_->CreateDisplay(fmt::format(kDisplayName, position), step.id, step.kept->modes);
      if (display) {
        log_->Log(Logger::Debug, "Created virtual display id={} with {} modes", step.id,
                  step.kept->modes->size());
        next.push_back(Held{std::move(display), step.id});
      } else {
        log_->Log(Logger::Error, "Could not create virtual monitor for id {}", step.id);
      }
    } else {
      if (step.plan == Plan::Update) held->display->SetModes(*step.kept->modes);
      // Copied rather than moved, as later steps still search displays_ by wire id.
      next.push_back(*held);
    }
    ++position;
  }
  displays_ = std::move(next);
}

// Ends a viewer's ownership when it has no displays to show for it. The session is reset first so
// that an open reconfiguration is answered; then the fallback may step in, and the lock is
// returned if it does not.
void RtcVirtualDisplayServer::ReleaseOwnershipIfUnused(const std::string& id) {
  if (!displays_.empty() || !IsOwnedBy(id)) return;
  log_->Log(Logger::Info, "Connection '{}' holds no virtual displays, releasing ownership", id);
  if (Session* session = FindSession(id)) ResetSession(*session);
  ResetOwner();
  UpdateFallbackDisplay();
  ReleaseCheck();
}

// One tick of a session's lock poller. On failure the poller simply runs on; on success the queued
// request is replayed, where TakeOwnership sees the connection as owner already and does not ask
// again.
void RtcVirtualDisplayServer::OnCheckCanUseVirtualDisplay(const std::string& id) {
  Session* session = FindSession(id);
  if (!session) return;
  if (IsConnectConfigBlockingSessions()) {
    SendVirtualDisplaysStatus(id, 3);
    session->lockRetryPoller.Stop();
    return;
  }
  Reason reason = Reason::None;
  const bool ok = TryAcquireOwnership(id, reason);
  SendVirtualDisplaysStatus(id, static_cast<int32_t>(reason));
  // Sending the status may have closed the connection, so the earlier pointer is not used again.
  session = FindSession(id);
  if (!ok || !session) return;
  log_->Log(Logger::Info, "Got virtual display lock for {}", id);
  session->lockRetryPoller.Stop();
  if (session->queuedRequest) {
    log_->Log(Logger::Debug,
              "OnCheckCanUseVirtualDisplay '{}': replaying queued VDC after lock acquire", id);
    // A message of its own, because OnVDC writes into queuedRequest while it reads the message.
    const rtcproto::VirtualDisplayControlMesg queued = RequestMessage(*session->queuedRequest);
    OnVDC(id, queued);
  }
}

// ---- Reconfiguration and answers ----

void RtcVirtualDisplayServer::StartReconfiguration(Session& session) {
  // Tells OnVDC that a later event will finish the work and check whether ownership is still
  // needed.
  session.awaitingReconfiguration = true;
  session.control->SendVirtualDisplaysReconfiguration(true);
  ArmReconfigurationTimeout(session);
}

// Restarts the full waiting time. The callback captures the id and not the session, which it looks
// up again when it runs.
void RtcVirtualDisplayServer::ArmReconfigurationTimeout(Session& session) {
  session.reconfigureTimeoutRunner.Cancel();
  session.reconfigureTimeoutRunner.RunAsync(
      [this, id = session.connectionId] { OnReconfigurationTimeout(id); }, kReconfigureTimeout);
}

// Stands in for the manager's signal after modes were changed in place. Cancelling first means
// that several changes in a row lead to one event, counted from the last.
void RtcVirtualDisplayServer::ScheduleSyntheticReconfigured(Session& session) {
  session.reconfiguredRunner.Cancel();
  session.reconfiguredRunner.RunAsync([this] { OnVirtualDisplaysReconfigured(); },
                                      kSyntheticReconfiguredDelay);
}

// The one place that closes a reconfiguration with a result. The flag is cleared before anything
// is sent, so code reached from the sending sees it as finished.
void RtcVirtualDisplayServer::EndReconfiguration(Session& session) {
  session.awaitingReconfiguration = false;
  session.control->SendVirtualDisplaysReconfiguration(false);
  session.reconfigureTimeoutRunner.Cancel();
  SendReconfigureResult(session);
}

void RtcVirtualDisplayServer::OnVirtualDisplaysReconfigured() {
  // The connect configuration announces its own end through reconfiguringRunner_, and the fallback
  // has no viewer waiting for an answer.
  if (owner_.kind != OwnerKind::Connection) return;
  // A copy, since ReleaseOwnershipIfUnused resets owner_ while it still uses the id.
  const std::string id = owner_.connectionId;
  Session* session = FindSession(id);
  if (!session) return;
  log_->Log(Logger::Info, "Virtual displays were reconfigured");
  EndReconfiguration(*session);
  ReleaseOwnershipIfUnused(id);
}

// Ends the waiting when no signal came, with whatever displays exist by then; the result tells the
// viewer how many that is.
void RtcVirtualDisplayServer::OnReconfigurationTimeout(const std::string& id) {
  Session* session = FindSession(id);
  if (!session) return;
  if (session->awaitingReconfiguration) {
    log_->Log(Logger::Error, "Timeout while waiting for virtual displays to reconfigure");
    EndReconfiguration(*session);
  }
  ReleaseOwnershipIfUnused(id);
}

// Stops what is scheduled for the session and answers an open reconfiguration. The result reports
// displays_ as it is at this moment, so callers that remove displays do so first.
void RtcVirtualDisplayServer::ResetSession(Session& session) {
  session.reconfiguredRunner.Cancel();
  session.reconfigureTimeoutRunner.Cancel();
  CancelDeferredModeUpdate(session);
  if (session.awaitingReconfiguration) EndReconfiguration(session);
}

void RtcVirtualDisplayServer::SendReconfigureResult(Session& session) {
  size_t requested = 0;
  if (session.queuedRequest) requested = session.queuedRequest->displays.size();
  const size_t delivered = displays_.size();
  rtcproto::ControlEvent event;
  auto* result = event.mutable_virtual_displays_reconfigure_result();
  for (const Held& held : displays_) result->add_delivered_display_ids(DisplayId(held.wireId));
  using Status = rtcproto::ControlEvent_VirtualDisplaysReconfigureResult;
  // FAILED stands unless a case below applies: 3 of 3 and 0 of 0 are OK, 1 of 3 is CAPPED, while 0
  // of 3 and 4 of 3 stay FAILED.
  int status = Status::FAILED;
  if (delivered == requested)
    status = Status::OK;
  else if (delivered > 0 && delivered < requested)
    status = Status::CAPPED;
  result->set_status(static_cast<Status::Status>(status));
  log_->Log(Logger::Info,
            "Virtual displays reconfigure finished: status={} delivered={} requested={}", status,
            delivered, requested);
  session.control->DispatchEvent(event, true);
}

void RtcVirtualDisplayServer::SendVirtualDisplaysStatus(const std::string& id, int32_t status) {
  Session* session = FindSession(id);
  // A status that has not changed is not repeated; otherwise each tick of the lock poller would
  // send the same message again.
  if (!session || session->lastStatus == status) return;
  const char* text = nullptr;
  switch (status) {
    case 1:
      break;
    case 2:
      text = "Virtual display not available in background session";
      break;
    case 3:
      text = "Virtual display not available because in use by another session";
      break;
    case 4:
      text = "Virtual display not available in login session";
      break;
    default:
      log_->Log(Logger::Error, "Unknown reason for lock fail: {}", status);
      return;
  }
  // Remembered before sending, because the session may be gone when the send returns. An unknown
  // status has returned by now and is not remembered.
  session->lastStatus = status;
  rtcproto::ControlPeer message;
  auto* vd = message.mutable_desktop_server()->mutable_session_status()->mutable_virtual_displays();
  vd->set_status(
      static_cast<rtcproto::DesktopSessionStatusMesg_VirtualDisplaysStatus_Status>(status));
  if (text) vd->set_text(text);
  log_->Log(Logger::Info, "Virtual display status for '{}': status={} ({}) owner='{}'", id, status,
            text ? text : "available", OwnerToString(owner_));
  // Holds the control for the length of the call, even if a subscriber closes the connection and
  // the session is erased.
  std::shared_ptr<RtcControl> control = session->control;
  control->SendPeerMessage(message, true);
}

void RtcVirtualDisplayServer::BroadcastVirtualDisplaysReconfiguring(bool starting) {
  log_->Log(Logger::Debug, "BroadcastVirtualDisplaysReconfiguring starting={} sessions={}",
            starting, sessions_.size());
  // The controls are collected first, so that sending cannot disturb the loop by changing
  // sessions_.
  std::vector<std::shared_ptr<RtcControl>> controls;
  for (auto& [id, session] : sessions_)
    if (session->control) controls.push_back(session->control);
  for (auto& control : controls) control->SendVirtualDisplaysReconfiguration(starting);
}

// Takes the displays down after the manager reports that they can no longer be used, then has the
// former owner try again: a viewer through its own poller, the connect configuration through the
// shared one as long as sessions exist.
void RtcVirtualDisplayServer::OnVirtualDisplayLockLost(Reason reason) {
  if (displays_.empty()) return;
  log_->Log(Logger::Info,
            "Virtual displays can no longer be used here (reason={}, owner='{}') - removing them",
            static_cast<int>(reason), OwnerToString(owner_));
  // Copied because ResetOwner clears it, while the steps after that still depend on who it was.
  const Owner former = owner_;
  // Done before ResetSession, so that an open reconfiguration is answered with no displays
  // delivered.
  RemoveAllDisplays();
  Session* session =
      former.kind == OwnerKind::Connection ? FindSession(former.connectionId) : nullptr;
  if (session) ResetSession(*session);
  ResetOwner();
  if (session) {
    SendVirtualDisplaysStatus(former.connectionId, static_cast<int32_t>(reason));
    if ((session = FindSession(former.connectionId)))
      session->lockRetryPoller.StartWithInitialDelay(kLockRetryInterval);
  } else if (former.kind == OwnerKind::ConnectConfig && !sessions_.empty()) {
    connectConfigPoller_.StartWithInitialDelay(kLockRetryInterval);
  }
  ReleaseCheck();
}

// ---- Connect configuration and fallback ----

void RtcVirtualDisplayServer::LogConnectConfig(
    const std::optional<connect::ConnectDeviceConfig_VirtualMonitorConfig>& config,
    int64_t policy) {
  log_->Log(Logger::Info, "Connect Configuration: ");
  log_->Log(Logger::Info, " Persist Policy: {}", PolicyText(policy));
  log_->Log(Logger::Info, " Fixed Monitors: {}", HasMonitors(config) ? "YES" : "NO");
  if (!config) return;
  for (int i = 0; i < config->monitors_size(); ++i) {
    const auto& monitor = config->monitors(i);
    log_->Log(Logger::Info, "  Monitor {}:", i);
    log_->Log(Logger::Info, "    Add Common Modes: {}", monitor.add_common_modes() ? "Yes" : "No");
    if (monitor.modes_size() == 0) continue;
    log_->Log(Logger::Info, "    Modes:");
    for (const auto& mode : monitor.modes()) {
      if (!mode.has_size()) continue;
      log_->Log(Logger::Info, "        Size: {}x{} RefreshRate: {}", mode.size().width(),
                mode.size().height(), mode.refresh_rate());
    }
  }
}

bool RtcVirtualDisplayServer::ConnectConfigHasMonitors() {
  return HasMonitors(config_->GetRtcVirtualMonitorConfig());
}

// The configuration blocks viewers by listing monitors, whether or not it has obtained the lock
// yet.
bool RtcVirtualDisplayServer::IsConnectConfigBlockingSessions() {
  return !sessions_.empty() && ConnectConfigHasMonitors();
}

// Brings owner and displays in line with the current configuration, once at construction and
// again, debounced, when a value changes. Three cases: virtual displays forbidden, no fixed
// monitors, or fixed monitors with sessions present. Without sessions fixed monitors wait for the
// first connection.
void RtcVirtualDisplayServer::ApplyVirtualDisplayPolicy() {
  const auto connectConfig = config_->GetRtcVirtualMonitorConfig();
  LogConnectConfig(connectConfig, config_->GetRtcPersistentVirtualMonitorsPolicy());
  if (!config_->GetRtcAllowVirtualDisplays()) {
    connectConfigPoller_.Stop();
    ResetOwner();
    if (!displays_.empty()) {
      log_->Log(Logger::Info,
                "Virtual displays are not permitted by policy - removing the ones that are live");
      RemoveAllDisplays();
    }
    // OnCheckCanUseVirtualDisplay takes ownership without asking the policy first, so its poller
    // must not go on running here.
    for (auto& [id, session] : sessions_) session->lockRetryPoller.Stop();
    ReleaseCheck();
    return;
  }
  if (!HasMonitors(connectConfig)) {
    // Displays of a viewer stay: without fixed monitors there is nothing to replace them.
    if (owner_.kind == OwnerKind::ConnectConfig) {
      log_->Log(Logger::Info, "Connect config removing virtual displays");
      ResetOwner();
      connectConfigPoller_.Stop();
      RemoveAllDisplays();
    } else {
      connectConfigPoller_.Stop();
    }
  } else if (!sessions_.empty()) {
    // Fixed monitors take precedence over a viewer. Its ownership has to be reset here, or
    // TakeOwnership would refuse with HeldElsewhere.
    if (owner_.kind == OwnerKind::Connection) {
      displays_.clear();
      ResetOwner();
    }
    Reason reason = Reason::None;
    if (TryAcquireOwnershipForConnectConfig(reason)) {
      ApplyConnectConfig(*connectConfig);
      connectConfigPoller_.Stop();
    } else {
      log_->Log(Logger::Info, "Connect config could not acquire ownership");
      connectConfigPoller_.StartWithInitialDelay(kLockRetryInterval);
    }
  }
  UpdateFallbackDisplay();
  ReleaseCheck();
}

bool RtcVirtualDisplayServer::TryAcquireOwnershipForConnectConfig(Reason& reason) {
  if (!TakeOwnership(Owner{OwnerKind::ConnectConfig, {}}, reason)) return false;
  log_->Log(Logger::Info, "Ownership acquired: '{}' is now the owner", OwnerToString(owner_));
  return true;
}

// One tick of the shared poller. It goes on while the configuration still wants monitors and the
// lock is refused, and stops on success or when the permission, the monitors or the sessions are
// gone.
void RtcVirtualDisplayServer::RetryConnectConfig() {
  const auto connectConfig = config_->GetRtcVirtualMonitorConfig();
  if (config_->GetRtcAllowVirtualDisplays() && HasMonitors(connectConfig) && !sessions_.empty()) {
    Reason reason = Reason::None;
    if (TryAcquireOwnershipForConnectConfig(reason)) {
      ApplyConnectConfig(*connectConfig);
      connectConfigPoller_.Stop();
    }
    return;
  }
  connectConfigPoller_.Stop();
}

// Makes the live displays match the configured monitors by position; callers have taken ownership
// for the connect configuration beforehand. Displays that already match are left running.
void RtcVirtualDisplayServer::ApplyConnectConfig(
    const connect::ConnectDeviceConfig_VirtualMonitorConfig& config) {
  if (!config_->GetRtcAllowVirtualDisplays()) {
    log_->Log(Logger::Info, "Not applying the virtual monitor config - not permitted by policy");
    return;
  }
  log_->Log(Logger::Info, "Applying connect config");
  Reason reason = Reason::None;
  if (!manager_ || !manager_->AcquireGlobalLock(&reason)) {
    log_->Log(Logger::Error, "Could not get virtual display lock");
    return;
  }
  const bool dynamic = manager_->SupportsDynamicModes();
  const size_t n = static_cast<size_t>(config.monitors_size());
  std::vector<std::vector<VirtualDisplayMode>> modes;
  for (const auto& monitor : config.monitors()) modes.push_back(ModesFromConnectConfig(monitor));

  // Worked out before anything is touched, so sessions are told of a reconfiguration just when
  // there is one.
  bool changed = n != displays_.size();
  for (size_t i = 0; !changed && i < n; ++i) changed = !displays_[i].display->HasModes(modes[i]);
  if (changed) BroadcastVirtualDisplaysReconfiguring(true);

  for (size_t i = 0; i < n && i < displays_.size(); ++i) {
    if (displays_[i].display->HasModes(modes[i])) continue;
    if (!dynamic) {
      // Without dynamic modes one difference replaces the whole set: if the second of three
      // monitors differs, the loop below creates all three anew.
      displays_.clear();
      break;
    }
    displays_[i].display->SetModes(modes[i]);
  }
  for (size_t i = displays_.size(); i < n; ++i) {
    // Counts the displays that exist, not the monitors tried: if the first creation fails, the
    // second monitor gets wire id 0.
    const auto wireId = static_cast<uint32_t>(displays_.size());
    if (auto display = manager_->CreateDisplay(kPersistentName, wireId, modes[i]))
      displays_.push_back(Held{std::move(display), wireId});
  }
  if (displays_.size() > n) displays_.resize(n);
  log_->Log(Logger::Info, "Connect configuration was applied successfully");
  if (changed) {
    // The end is announced after a delay, and a newer change restarts that delay, so sessions do
    // not hear the end of an older one too early.
    reconfiguringRunner_.Cancel();
    reconfiguringRunner_.RunAsync([this] { BroadcastVirtualDisplaysReconfiguring(false); },
                                  kSyntheticReconfiguredDelay);
  }
}

// Removes displays that outlived their sessions; with a session present it changes nothing. The
// fallback may take their place before the lock is given back.
void RtcVirtualDisplayServer::ClearPersistentDisplays(const std::string& reason) {
  if (displays_.empty()) return;
  if (!sessions_.empty()) {
    log_->Log(Logger::Info,
              "Not clearing persistent connect config virtual displays, active sessions exist: {}",
              reason);
    return;
  }
  log_->Log(Logger::Info, "Clearing persistent connect config virtual displays: {}", reason);
  ResetOwner();
  RemoveAllDisplays();
  UpdateFallbackDisplay();
  ReleaseCheck();
}

void RtcVirtualDisplayServer::SetFallbackConfig(std::vector<VirtualDisplayMode> modes) {
  if (modes.empty()) {
    log_->Log(Logger::Error, "SetFallbackConfig called with empty modes — ignoring");
    return;
  }
  // Sorted copies are compared, so the same modes in another order do not tear down a live
  // fallback display. The list is stored in the order given.
  auto sortedNew = modes;
  auto sortedOld = fallbackModes_;
  std::sort(sortedNew.begin(), sortedNew.end(), std::less<>());
  std::sort(sortedOld.begin(), sortedOld.end(), std::less<>());
  const bool same = sortedNew == sortedOld;
  fallbackModes_ = std::move(modes);
  if (!same && owner_.kind == OwnerKind::Fallback) {
    // Removal must come first, as UpdateFallbackDisplay does nothing while there is an owner or a
    // display. The lock is kept in between.
    RemoveFallbackDisplay();
    UpdateFallbackDisplay();
  }
}

void RtcVirtualDisplayServer::SetFallbackEnabled(bool enabled) {
  if (!enabled) {
    // Cleared as well as removing the display, so that later calls of UpdateFallbackDisplay do not
    // bring it back.
    fallbackEnabled_ = false;
    RemoveFallbackDisplay();
    // Nothing else takes the lock over here.
    ReleaseCheck();
    return;
  }
  if (fallbackModes_.empty()) {
    log_->Log(Logger::Error,
              "SetFallbackEnabled(true) called with no fallback config installed — refusing to "
              "engage");
    return;
  }
  fallbackEnabled_ = true;
  UpdateFallbackDisplay();
}

// Adds the fallback display if it is enabled and nothing else is there. It may be called at any
// point where ownership could have become free, since it returns quietly otherwise; persisted
// displays without an owner also keep it away.
void RtcVirtualDisplayServer::UpdateFallbackDisplay() {
  if (!config_->GetRtcAllowVirtualDisplays() || !fallbackEnabled_ || !manager_ ||
      owner_.kind != OwnerKind::None || !displays_.empty())
    return;
  Reason reason = Reason::None;
  if (!manager_->AcquireGlobalLock(&reason)) {
    log_->Log(Logger::Info,
              "Fallback virtual display: not adding — could not acquire lock (reason={})",
              static_cast<int>(reason));
    return;
  }
  log_->Log(Logger::Info, "Fallback virtual display: adding (id={}, modes={})", kFallbackWireId,
            fallbackModes_.size());
  if (auto display = manager_->CreateDisplay(kFallbackName, kFallbackWireId, fallbackModes_)) {
    displays_.push_back(Held{std::move(display), kFallbackWireId});
    // Set after the display exists, so a failed creation leaves the ownership open to others.
    owner_ = Owner{OwnerKind::Fallback, {}};
    log_->Log(Logger::Info, "Fallback virtual display: added (id={})", kFallbackWireId);
  } else {
    log_->Log(Logger::Error, "Fallback virtual display: CreateDisplay returned null for id={}",
              kFallbackWireId);
  }
}

// Keeps the global lock: TakeOwnership goes on to use it, and SetFallbackEnabled calls
// ReleaseCheck itself.
void RtcVirtualDisplayServer::RemoveFallbackDisplay() {
  if (owner_.kind != OwnerKind::Fallback) return;
  log_->Log(Logger::Info, "Fallback virtual display: removing (id={})", kFallbackWireId);
  RemoveAllDisplays();
  ResetOwner();
}

// ---- Mode updates ----

void RtcVirtualDisplayServer::OnUpdateModes(const std::string& id, const UpdateDisplays& update) {
  log_->Log(Logger::Debug, "OnUpdateModes for '{}'", id);
  if (IsConnectConfigBlockingSessions()) {
    log_->Log(Logger::Debug, "Ignoring UpdateModes because connect config blocks sessions");
    return;
  }
  if (!IsOwnedBy(id)) {
    log_->Log(Logger::Debug, "OnUpdateModes '{}': not owner (owner='{}') — dropping", id,
              OwnerToString(owner_));
    return;
  }
  Session* session = FindSession(id);
  if (!session) {
    log_->Log(Logger::Debug, "OnUpdateModes '{}': session not found", id);
    return;
  }
  if (!manager_ || !manager_->SupportsDynamicModes()) {
    log_->Log(Logger::Debug, "OnUpdateModes '{}': mgr={} dynamicModes=false — dropping", id,
              manager_ ? "present" : "null");
    return;
  }
  // The whole update is checked before any of it is merged, so one bad mode drops all entries and
  // leaves pendingUpdate as it was.
  for (const auto& entry : update.displays()) {
    if (entry.modes_size() < 1 || entry.modes_size() > kMaxModesPerDisplay) {
      log_->Log(Logger::Error,
                "OnUpdateModes '{}': display {} bad number of display modes ({}) — dropping", id,
                entry.display_id(), entry.modes_size());
      return;
    }
    for (const auto& mode : entry.modes()) {
      // A mode without a size counts as 0x0 and is refused by the test below.
      const int32_t w = mode.has_size() ? mode.size().width() : 0;
      const int32_t h = mode.has_size() ? mode.size().height() : 0;
      if (w < 1 || h < 1 || w > kMaxModeSide || h > kMaxModeSide) {
        log_->Log(Logger::Error, "OnUpdateModes '{}': display {} bad mode size {}x{} — dropping",
                  id, entry.display_id(), w, h);
        return;
      }
      if (mode.refresh_rate() > kMaxVirtualDisplayRefreshRate) {
        log_->Log(Logger::Error,
                  "OnUpdateModes '{}': display {} bad mode refresh rate {} — dropping", id,
                  entry.display_id(), mode.refresh_rate());
        return;
      }
    }
  }
  MergeModeUpdate(session->pendingUpdate, update);
  // The apply already scheduled picks up what was just merged. Its timer is not restarted, so a
  // steady stream of updates cannot put it off.
  if (session->updateScheduled) {
    log_->Log(Logger::Debug, "Folded a mode update into the scheduled apply for '{}'", id);
    return;
  }
  // Also true when the update names no live display; clearing it keeps such entries out of the
  // next update.
  if (!HasModeChanges(*session)) {
    session->pendingUpdate.Clear();
    return;
  }
  // A zero time means that no update was applied yet. Otherwise an update soon after the last one
  // waits kRecentApplyDelay instead of kDeferredUpdateDelay.
  const bool recent = !session->lastApplyTime.IsZero() &&
                      TimeVal::Now() < session->lastApplyTime + kRecentApplyWindow;
  // The viewer hears of the reconfiguration now, although the modes change after the delay.
  StartReconfiguration(*session);
  session->updateScheduled = true;
  session->deferredUpdateRunner.Cancel();
  session->deferredUpdateRunner.RunAsync([this, id] { OnDeferredModeUpdate(id); },
                                         recent ? kRecentApplyDelay : kDeferredUpdateDelay);
}

// The latest entry for a display replaces its earlier one whole. With A and B pending, an update
// for B and C leaves the old A, the new B and C.
void RtcVirtualDisplayServer::MergeModeUpdate(UpdateDisplays& pending,
                                              const UpdateDisplays& incoming) {
  for (const auto& entry : incoming.displays()) {
    auto existing =
        std::find_if(pending.mutable_displays()->begin(), pending.mutable_displays()->end(),
                     [&](const auto& p) { return p.display_id() == entry.display_id(); });
    if (existing != pending.mutable_displays()->end())
      *existing = entry;
    else
      *pending.add_displays() = entry;
  }
}

// Displays are matched by name here and not by wire id.
bool RtcVirtualDisplayServer::HasModeChanges(Session& session) {
  for (const auto& entry : session.pendingUpdate.displays()) {
    for (const Held& held : displays_) {
      if (held.display->GetName() != entry.display_id()) continue;
      if (!held.display->HasModes(ModesFromMessage(entry.modes()))) return true;
    }
  }
  return false;
}

// Drops what is waiting but does not end the announced reconfiguration; the caller starts a new
// one or closes it, or else the timeout does.
void RtcVirtualDisplayServer::CancelDeferredModeUpdate(Session& session) {
  if (session.pendingUpdate.displays_size() == 0 && !session.updateScheduled) return;
  log_->Log(Logger::Debug, "Superseding a deferred mode update for '{}'", session.connectionId);
  session.deferredUpdateRunner.Cancel();
  session.pendingUpdate.Clear();
  session.updateScheduled = false;
}

void RtcVirtualDisplayServer::OnDeferredModeUpdate(const std::string& id) {
  Session* session = FindSession(id);
  if (!session) return;
  // Cleared first, so an update that arrives from here on schedules its own apply.
  session->updateScheduled = false;
  UpdateDisplays update = std::move(session->pendingUpdate);
  // A moved-from message has unspecified content, so it is emptied before the next merge.
  session->pendingUpdate.Clear();
  if (IsOwnedBy(id)) {
    session->lastApplyTime = TimeVal::Now();
    ApplyUpdateModes(*session, update);
    return;
  }
  log_->Log(Logger::Debug, "Dropping a deferred mode update for '{}': no longer the owner", id);
  // Tells the viewer that the reconfiguration is over but sends no result, because displays_ now
  // belongs to someone else or to nobody.
  session->awaitingReconfiguration = false;
  session->control->SendVirtualDisplaysReconfiguration(false);
  session->reconfigureTimeoutRunner.Cancel();
}

void RtcVirtualDisplayServer::ApplyUpdateModes(Session& session, const UpdateDisplays& update) {
  for (const auto& entry : update.displays()) {
    log_->Log(Logger::Debug, "Updating modes:{}", entry.display_id());
    auto held = std::find_if(displays_.begin(), displays_.end(), [&](const Held& h) {
      return h.display->GetName() == entry.display_id();
    });
    if (held == displays_.end()) {
      log_->Log(Logger::Warn, "Could not find virtual display: {}", entry.display_id());
      // A display may have been removed since the update was accepted; the other entries are still
      // applied.
      continue;
    }
    const auto modes = ModesFromMessage(entry.modes());
    if (held->display->HasModes(modes)) continue;
    const std::string name = held->display->GetName();
    log_->Log(Logger::Debug, "Updating modes for: {}", name);
    if (!held->display->SetModes(modes))
      log_->Log(Logger::Error, "Could not update modes for: {}", name);
  }
  // Scheduled even if no mode changed in the end, because the viewer was already told that a
  // reconfiguration had started.
  session.reconfiguredRunner.Cancel();
  log_->Log(Logger::Debug, "Display modes updated - scheduling synth reconfiguration event");
  session.reconfiguredRunner.RunAsync([this] { OnVirtualDisplaysReconfigured(); },
                                      kSyntheticReconfiguredDelay);
  // The timeout has been running since the update was accepted; restarting it gives the change
  // itself the full time.
  ArmReconfigurationTimeout(session);
}

}  // namespace zarn
