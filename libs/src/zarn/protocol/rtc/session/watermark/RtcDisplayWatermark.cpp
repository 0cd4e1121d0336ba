/*
 * Shows the policy's watermark over the desktop and keeps its placeholders in step with the active
 * connections. Signals of the control lead to OnActiveConnectionsChanged, which stores the message
 * and lets UpdatePlaceholders post new values to the overlay manager. UpdateWatermark makes the
 * manager from the planned strategy; from then on its contents are touched only in tasks on the Qt
 * main thread, each holding its own reference. SafelyReleaseManager ends that life by dropping
 * pending tasks and giving up the member's reference on the main thread.
 */
#include "zarn/protocol/rtc/session/watermark/RtcDisplayWatermark.h"

#include <fmt/format.h>

#include <functional>
#include <optional>

#include "win32/Processes.h"
#include "win32/Sessions.h"
#include "zarn/base/HostName.h"
#include "zarn/base/qt/ThreadRunnerQt.h"
#include "zarn/config/ConnectConfig.h"
#include "zarn/display/guiparts/GuiParts.h"
#include "zarn/ipc/ActiveConnectionInfo.h"
#include "zarn/platform/win/LocalUser.h"
#include "zarn/protocol/messages/DevicePolicy.h"
#include "zarn/protocol/rtc/session/watermark/RandomLocationWatermark.h"
#include "zarn/protocol/rtc/session/watermark/StaticWatermark.h"

namespace zarn {
namespace {

constexpr int kBridgeThroughCloud = 1;
constexpr int kBridgeDirect = 2;
constexpr const char* kUnknownUser = "Unknown";

// The Windows session this process runs in; none when it cannot be read, so that then no
// connection counts as ours.
std::optional<uint32_t> OwnSessionId() {
  win32::DWORD session = 0;
  if (!win32::ProcessIdToSessionId(win32::GetCurrentProcessId(), &session)) return std::nullopt;
  return session;
}

// The account name of a connection's authenticated user; empty when there is none or the
// look-up fails.
std::string AccountNameOf(const ActiveConnectionInfo& info) {
  if (!info.userSid || info.userSid->empty()) return {};
  return LocalUser(*info.userSid).GetAccountName();
}

// The kind of bridge decides which field holds the address. Any other kind gives an empty string,
// which leaves the connection out of the {ip} list.
std::string AddressOf(const ActiveConnectionInfo& info) {
  switch (info.peer.bridgeKind) {
    case kBridgeThroughCloud:
      return info.peer.peerInfo.ip_address();
    case kBridgeDirect:
      return info.peer.directPeerAddress;
    default:
      return {};
  }
}

// A placeholder whose value is worked out for each connection and then joined, unlike the host
// names and the computer id, which exist once.
struct PerConnectionKey {
  const char* key;
  std::function<std::string(const ActiveConnectionInfo&)> value;
};

// Built once, at first use. Only the table is kept: the functions run again for each connection at
// every update.
const std::vector<PerConnectionKey>& PerConnectionKeys() {
  static const std::vector<PerConnectionKey> keys = {
      {"{email}", [](const ActiveConnectionInfo& i) { return i.peer.peerInfo.email(); }},
      {"{ip}", AddressOf},
      {"{name}",
       [](const ActiveConnectionInfo& i) {
         // A lone blank when both are empty: it still counts as a value.
         return i.peer.peerInfo.first_name() + " " + i.peer.peerInfo.last_name();
       }},
      {"{firstname}", [](const ActiveConnectionInfo& i) { return i.peer.peerInfo.first_name(); }},
      {"{lastname}", [](const ActiveConnectionInfo& i) { return i.peer.peerInfo.last_name(); }},
      {"{connid}", [](const ActiveConnectionInfo& i) { return i.peer.connectionId; }},
      {"{peerid}", [](const ActiveConnectionInfo& i) { return i.peer.peerId; }},
      {"{localuser}",
       [](const ActiveConnectionInfo& i) {
         // A connection without a user counts as a value and shows as "Unknown", while a user
         // whose name look-up fails gives an empty string and is left out of the list.
         if (!i.userSid || i.userSid->empty()) return std::string(kUnknownUser);
         return AccountNameOf(i);
       }},
  };
  return keys;
}

std::unique_ptr<WatermarkStrategy> MakeStrategy(const WatermarkPlan& plan,
                                                const LogComponentPtr& log) {
  switch (plan.strategy) {
    case WatermarkPlan::Strategy::Static:
      return std::make_unique<StaticWatermark>(static_cast<int>(plan.positionMask));
    case WatermarkPlan::Strategy::Random:
      // Only warns: the constructor of RandomLocationWatermark does the limiting, so a count of 40
      // is logged here and becomes 16 there.
      if (plan.count > RandomLocationWatermark::kMaxTextsPerScreen) {
        log->Log(Logger::Warn, "Watermark text count {} is above the limit - using {} per screen",
                 plan.count, RandomLocationWatermark::kMaxTextsPerScreen);
      }
      return std::make_unique<RandomLocationWatermark>(TimeVal(plan.intervalSecs, 0), plan.count);
    case WatermarkPlan::Strategy::None:
      break;
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<RtcDisplayWatermark> RtcDisplayWatermark::Create(
    const LogComponentPtr& logger, std::shared_ptr<RtcControl> control, ConnectConfig& config,
    const std::string& computerId) {
  auto watermark = std::make_unique<RtcDisplayWatermark>(logger);
  watermark->SetControl(std::move(control));
  watermark->SetProductHostName(config.GetComputerName());
  watermark->UpdatePlaceholders();
  watermark->SetComputerId(computerId);
  watermark->UpdatePlaceholders();
  const std::optional<connect::ConnectDeviceConfig_WatermarkConfig> policy =
      config.GetWatermarkConfig();
  if (!policy) {
    // The default empty setting asks for no watermark; only a value that does not read is a
    // fault worth an administrator's attention.
    if (config.HasWatermarkConfig())
      logger->Log(Logger::Error, "Could not parse wmc");
    else
      logger->Log(Logger::Debug, "No watermark configured");
    // Destroys the watermark built so far, and its destructor takes the signal handlers off the
    // control again. The caller gets null both for no policy and for an unreadable one.
    return nullptr;
  }
  // The policy has to be in place before UpdateWatermark, which plans from it. The names and the
  // computer id come earlier for the same reason: the placeholder values are gathered during that
  // call.
  watermark->SetPolicy(*policy);
  watermark->UpdateWatermark();
  return watermark;
}

RtcDisplayWatermark::RtcDisplayWatermark(const LogComponentPtr& logger)
    : log_(logger->CreateChild("wm")), connections_(nullptr, "wm") {}

RtcDisplayWatermark::~RtcDisplayWatermark() {
  SafelyReleaseManager();
  // The handlers capture `this`, so they must be off the control before the members they use are
  // gone.
  connections_.DisconnectAll(false);
}

void RtcDisplayWatermark::SetControl(std::shared_ptr<RtcControl> control) {
  // Comes first so that a change of control leaves no handler on the former one, and so that a
  // null control simply ends the updates.
  connections_.DisconnectAll(false);
  control_ = std::move(control);
  if (!control_) return;
  hostName_ = GetComputerNetBiosName();
  connections_.Add(
      control_->OnActiveConnectionInfos.connect(SignalConnections::SameThreadWithLifetimeCheck(
          connections_, [this](const rtcproto::ActiveConnectionInfosMesg& infos) {
            OnActiveConnectionsChanged(infos);
          })));
  // This signal carries no connections, so the list is read from the control's kept state.
  connections_.Add(control_->OnControlStateApplied.connect(
      SignalConnections::SameThreadWithLifetimeCheck(connections_, [this] {
        OnActiveConnectionsChanged(control_->GetKeptState().active_connection_infos());
      })));
  // Rebinding would drop the tasks of a manager that exists already.
  ThreadRunner* main = ThreadRunnerQt::Main();
  if (mainRunner_.runner() != main) mainRunner_.Reset(main);
  // The signals tell only of later changes; what the control already knows is taken over here
  // once.
  OnActiveConnectionsChanged(control_->GetKeptState().active_connection_infos());
}

void RtcDisplayWatermark::OnActiveConnectionsChanged(
    const rtcproto::ActiveConnectionInfosMesg& infos) {
  log_->Log(Logger::Debug, "Active connections changed");
  // Stored before the update because UpdatePlaceholders reads this member, and kept so that a
  // manager made later starts with the current connections.
  connectionInfos_ = infos;
  UpdatePlaceholders();
}

RtcDisplayWatermark::Placeholders RtcDisplayWatermark::GetPlaceholderAndValues(
    const rtcproto::ActiveConnectionInfosMesg& infos) {
  const std::vector<ActiveConnectionInfo> records = ActiveConnectionInfosFromMesg(infos);
  // Guards the whole loop, since the list costs an account look-up per connection that is needed
  // for the log alone.
  if (log_->IsEnabled(Logger::Debug)) {
    std::string list;
    for (const ActiveConnectionInfo& info : records) {
      list += fmt::format(
          " ACI: SessID:{}, AU:{}, ConnID:{}, TID:{}, BTYPE:{} BDBI:{} BCPI.IP:{} BCPI.E:{}",
          info.captureSessionId ? std::to_string(*info.captureSessionId) : "none",
          AccountNameOf(info), info.peer.connectionId, info.peer.tunnelId, info.peer.bridgeKind,
          info.peer.directPeerAddress, info.peer.peerInfo.ip_address(), info.peer.peerInfo.email());
    }
    log_->Log(Logger::Debug, "Generating placeholders from aci: {}", list);
  }

  // Points into `records`, which must stay unchanged until the values have been read.
  std::vector<const ActiveConnectionInfo*> ours;
  if (const std::optional<uint32_t> own = OwnSessionId()) {
    // A record without a session id never matches, because `own` holds a value here.
    for (const ActiveConnectionInfo& info : records)
      if (info.captureSessionId == own) ours.push_back(&info);
  }

  Placeholders pairs;
  for (const PerConnectionKey& key : PerConnectionKeys()) {
    std::string joined;
    for (const ActiveConnectionInfo* info : ours) {
      const std::string value = key.value(*info);
      // Skipping empties avoids stray separators: "a", "" and "b" join to "a, b". Equal values are
      // not merged, so two connections of one user list the name twice.
      if (value.empty()) continue;
      if (!joined.empty()) joined += ", ";
      joined += value;
    }
    // Added even when nothing was joined, so the list has the same keys in the same order at every
    // update.
    pairs.emplace_back(key.key, std::move(joined));
  }
  pairs.emplace_back("{hostname}", hostName_);
  pairs.emplace_back("{zarnhostname}", productHostName_);
  pairs.emplace_back("{computerid}", computerId_);
  return pairs;
}

void RtcDisplayWatermark::UpdatePlaceholders() {
  // Nothing is lost by returning: UpdateWatermark gathers the values itself when it makes a
  // manager.
  if (!manager_) return;
  // The values are computed here, on the calling thread, and copied into the task, which therefore
  // needs neither `this` nor its members when it runs.
  mainRunner_.RunAsync([manager = manager_, pairs = GetPlaceholderAndValues(connectionInfos_)] {
    manager->placeholders = pairs;
    manager->Refresh();
  });
}

void RtcDisplayWatermark::UpdateWatermark() {
  // Done before the policy is looked at, so a policy that is now disabled, or that plans no
  // strategy, also takes the former watermark away.
  SafelyReleaseManager();
  if (!policy_.enabled()) {
    log_->Log(Logger::Debug, "Watermarks disabled");
    return;
  }
  const WatermarkPlan plan = PlanWatermark(policy_);
  if (plan.strategy == WatermarkPlan::Strategy::Static)
    log_->Log(Logger::Debug, "Using static strategy");
  if (plan.strategy == WatermarkPlan::Strategy::Random)
    log_->Log(Logger::Debug, "Using random strategy");
  std::unique_ptr<WatermarkStrategy> strategy = MakeStrategy(plan, log_);
  if (!strategy) return;
  ThreadRunner* main = ThreadRunnerQt::Main();
  if (!main) {
    log_->Log(Logger::Error, "No Qt main thread: watermarks not shown");
    return;
  }
  if (mainRunner_.runner() != main) mainRunner_.Reset(main);

  const GuiParts* gui = GetGuiParts();
  if (!gui || !gui->makeWatermarkOverlays) {
    log_->Log(Logger::Error, "No Qt GUI module: watermarks not shown");
    return;
  }
  manager_ = gui->makeWatermarkOverlays(log_, std::move(strategy));
  mainRunner_.RunAsync([manager = manager_, text = policy_.text(),
                        pairs = GetPlaceholderAndValues(connectionInfos_),
                        opacity = static_cast<double>(policy_.opacity())] {
    manager->text = text;
    manager->opacity = opacity;
    manager->Refresh();
    manager->placeholders = pairs;
    manager->Refresh();
    // The poller is set up once per manager; later runs would only refresh the contents.
    if (manager->started) return;
    manager->started = true;
    const uint32_t perSecond = manager->Strategy().GetUpdatesPerSecond();
    // One update per second gives 1000 ms, four give 250 ms. Zero is treated as one to avoid
    // dividing by zero.
    const TimeVal period = TimeVal::FromMilliseconds(1000 / (perSecond ? perSecond : 1));
    // The callback holds a plain pointer because the poller belongs to the manager: a shared one
    // would make the manager keep itself alive.
    manager->updatePoller.Configure(ThreadRunnerQt::Main(), period,
                                    [raw = manager.get()] { raw->Refresh(); });
    manager->updatePoller.StartWithInitialDelay(period);
    manager->RebuildEntities();
    manager->Refresh();
  });
}

void RtcDisplayWatermark::SafelyReleaseManager() {
  // Both UpdateWatermark and the destructor come here, often with nothing to release. A manager is
  // made only when a main thread runner was found, so past this check there was one to post to.
  if (!manager_) return;
  // Drops the updates still waiting in `mainRunner_`, so they do not run on a manager that is
  // being given up.
  mainRunner_.Cancel();
  // Untracked, so that it always runs: the manager goes on the main thread, after every task
  // posted before that still holds it.
  ThreadRunnerQt::Main()->RunAsync([manager = std::move(manager_)]() mutable { manager.reset(); });
  // The member must be null from here on: UpdatePlaceholders and the check above take that as "no
  // watermark shown".
  manager_.reset();
}

}  // namespace zarn
