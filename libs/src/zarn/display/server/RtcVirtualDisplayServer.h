#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/RunnerPoller.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/base/TimeVal.h"
#include "zarn/base/TrackedRunner.h"
#include "zarn/config/ConnectConfig.h"
#include "zarn/display/tools/RtcHeadlessFallbackWin.h"
#include "zarn/display/tools/VirtualDisplayManager.h"
#include "zarn/ipc/ActiveConnectionInfo.h"
#include "zarn/protocol/messages/DisplayRequests.h"
#include "zarn/protocol/messages/control_event.pb.h"
#include "zarn/protocol/messages/display.pb.h"
#include "zarn/protocol/rtc/session/RtcControl.h"
#include "zarn/protocol/rtc/session/RtcControlRouter.h"

namespace zarn {

// The one holder of virtual monitors in a Windows session. Every connection that reaches the
// session has a session record here (made from the router's hubs); its viewer asks for displays,
// which the server creates, keeps or removes through the manager, answering with an availability
// status and a reconfiguration result. At most one party holds displays at a time: a connection,
// the connect configuration's persistent monitors, or the fallback display of a headless host;
// holding any needs the manager's machine-wide lock.
//
// Made, used and destroyed on `runner`; every slot and timer runs there. Nothing is locked.
class RtcVirtualDisplayServer {
 public:
  enum class OwnerKind : int32_t { None = 0, Connection = 1, ConnectConfig = 2, Fallback = 3 };
  struct Owner {
    OwnerKind kind = OwnerKind::None;
    std::string connectionId;  // only for OwnerKind::Connection
  };

  static constexpr int kMaxModesPerDisplay = 1024;
  static constexpr int32_t kMaxModeSide = 16384;
  static constexpr uint32_t kFallbackWireId = 0;
  static constexpr TimeVal kReconfigureTimeout = TimeVal(3, 0);
  static constexpr TimeVal kSyntheticReconfiguredDelay = TimeVal(1, 500'000);
  static constexpr TimeVal kLockRetryInterval = TimeVal(1, 0);
  static constexpr TimeVal kPolicyDebounce = TimeVal(1, 0);
  static constexpr TimeVal kReconfiguredDebounce = TimeVal(0, 50'000);
  static constexpr TimeVal kDeferredUpdateDelay = TimeVal(0, 300'000);
  static constexpr TimeVal kRecentApplyDelay = TimeVal(2, 0);
  static constexpr TimeVal kRecentApplyWindow = TimeVal(2, 0);

  // `manager` null: the Windows manager, with the horizontal layout when
  // "RtcPackedCaptureLayout" is set. The server makes its own headless fallback, which asks
  // `isHeadless` (empty: the machine's monitors) 500 ms after the first connection arrives.
  RtcVirtualDisplayServer(std::shared_ptr<Logger::LogComponent> log, ThreadRunner* runner,
                          RtcControlRouter& router, std::shared_ptr<ConnectConfig> config,
                          std::unique_ptr<VirtualDisplayManager> manager,
                          std::function<bool()> isHeadless = {});
  ~RtcVirtualDisplayServer();
  RtcVirtualDisplayServer(const RtcVirtualDisplayServer&) = delete;
  RtcVirtualDisplayServer& operator=(const RtcVirtualDisplayServer&) = delete;

  // A session was added while none existed / the last session went. The headless fallback
  // follows both.
  signals::signal<void()> FirstConnectionArrived;
  signals::signal<void()> AllConnectionsClosed;

  // The fallback display of a headless host: wanted or not, and its modes.
  void SetFallbackEnabled(bool enabled);
  void SetFallbackConfig(std::vector<VirtualDisplayMode> modes);
  // Removes whatever displays are held once no session exists (someone works at the machine).
  void ClearPersistentDisplays(const std::string& reason);

  static std::string OwnerToString(const Owner& owner);
  static std::vector<VirtualDisplayMode> ModesFromMessage(
      const google::protobuf::RepeatedPtrField<
          rtcproto::VirtualDisplayControlMesg_VirtualDisplayMode>& modes);
  // The same into `out`, whose storage is reused.
  static void AssignModesFromMessage(
      const google::protobuf::RepeatedPtrField<
          rtcproto::VirtualDisplayControlMesg_VirtualDisplayMode>& modes,
      std::vector<VirtualDisplayMode>& out);
  static std::vector<VirtualDisplayMode> ModesFromConnectConfig(
      const connect::ConnectDeviceConfig_VirtualMonitorConfig_VirtualMonitorInfo& monitor);

  // For tests and the owner's diagnostics.
  const Owner& CurrentOwner() const { return owner_; }
  std::vector<std::string> HeldDisplayIds() const;
  size_t SessionCount() const { return sessions_.size(); }
  VirtualDisplayManager* Manager() const { return manager_.get(); }

 private:
  using UpdateDisplays = rtcproto::
      ControlEvent_DisplayCaptureControllerCommands_VirtualDisplaysCommands_UpdateDisplays;

  struct Held {
    std::shared_ptr<VirtualDisplay> display;
    uint32_t wireId = 0;
  };

  // A create-displays request as kept for the result and for its replay, its modes converted
  // once: the plan reads them from here and the displays it creates hold the same lists, read
  // only. A viewer that asks again for displays of the same size reuses the lists no display
  // holds instead of copying the request's messages.
  struct KeptDisplay {
    bool hasId = false;
    uint32_t id = 0;
    std::shared_ptr<std::vector<VirtualDisplayMode>> modes;  // never null once kept
    // The list of the request before, while a display may still hold it: once that display has
    // gone, the next request writes into it instead of allocating.
    std::shared_ptr<std::vector<VirtualDisplayMode>> spare;
  };
  struct KeptRequest {
    bool persist = false;
    std::vector<KeptDisplay> displays;
  };

  struct Session {
    Session(const std::shared_ptr<Logger::LogComponent>& parent, ThreadRunner* runner,
            std::string id, std::shared_ptr<RtcControl> control);
    ~Session();

    std::shared_ptr<Logger::LogComponent> log;
    std::string connectionId;
    std::shared_ptr<RtcControl> control;
    int32_t lastStatus = 0;
    // Shared with a plan in progress, so that a request arriving meanwhile keeps its own.
    std::shared_ptr<KeptRequest> queuedRequest;
    bool persist = false;
    TrackedRunner reconfiguredRunner;
    TrackedRunner reconfigureTimeoutRunner;
    RunnerPoller lockRetryPoller;
    SignalConnections connections;
    UpdateDisplays pendingUpdate;
    TrackedRunner deferredUpdateRunner;
    bool updateScheduled = false;
    TimeVal lastApplyTime;
    bool awaitingReconfiguration = false;
    // A create-displays request reached this session, by the capture side's commands or from
    // the control state.
    bool requestSeen = false;
  };

  struct Fnv1a {
    size_t operator()(const std::string& id) const;
  };

  bool IsOwnedBy(const std::string& id) const {
    return owner_.kind == OwnerKind::Connection && owner_.connectionId == id;
  }
  void ResetOwner() { owner_ = Owner(); }
  Session* FindSession(const std::string& id);

  // Connections.
  void OnControlCreated(const ActiveConnectionInfo& info,
                        const std::shared_ptr<RtcControl>& control);
  void OnActiveConnectionInfosChanged(const std::vector<ActiveConnectionInfo>& infos);
  void OnConnectionArrived(const ActiveConnectionInfo& info,
                           const std::shared_ptr<RtcControl>& control);
  void OnConnectionClosed(const std::string& id);
  void ListenWithoutSession(const std::string& id, const std::shared_ptr<RtcControl>& control);
  void ReplayKeptRequest(const std::string& id);

  // Requests.
  void OnDisplayCaptureControllerCommands(
      const std::string& id,
      const rtcproto::ControlEvent_DisplayCaptureControllerCommands& commands);
  void OnVDC(const std::string& id, const rtcproto::VirtualDisplayControlMesg& request);
  // Makes `wanted` the owner: from none by taking the lock, after removing the fallback display;
  // refused while the session may not hold displays or another party owns them.
  bool TakeOwnership(const Owner& wanted, VirtualDisplayManager::LockFailedReason& reason);
  bool TryAcquireOwnership(const std::string& id, VirtualDisplayManager::LockFailedReason& reason);
  static KeptRequest& ReuseKeptRequest(
      Session& session, const rtcproto::VirtualDisplayControlMesg_CreateDisplays& request);
  static void KeepRequest(Session& session,
                          const rtcproto::VirtualDisplayControlMesg_CreateDisplays& request);
  // Keeps the request while checking it, reading its modes once.
  static CreateDisplaysCheck KeepCheckedRequest(
      Session& session, const rtcproto::VirtualDisplayControlMesg_CreateDisplays& request);
  static rtcproto::VirtualDisplayControlMesg RequestMessage(const KeptRequest& kept);
  void OnCreateDisplays(const std::string& id, const CreateDisplaysCheck& check,
                        const KeptRequest& kept);
  void OnCreateDisplaysLegacy(Session& session, const KeptRequest& request);
  void OnCreateDisplaysIdKeyed(Session& session, const KeptRequest& request);
  void ReleaseOwnershipIfUnused(const std::string& id);
  void OnCheckCanUseVirtualDisplay(const std::string& id);

  // Reconfiguration and answers.
  void StartReconfiguration(Session& session);
  void ArmReconfigurationTimeout(Session& session);
  void ScheduleSyntheticReconfigured(Session& session);
  void EndReconfiguration(Session& session);
  void OnVirtualDisplaysReconfigured();
  void OnReconfigurationTimeout(const std::string& id);
  void ResetSession(Session& session);
  void SendReconfigureResult(Session& session);
  void SendVirtualDisplaysStatus(const std::string& id, int32_t status);
  void BroadcastVirtualDisplaysReconfiguring(bool starting);
  void OnVirtualDisplayLockLost(VirtualDisplayManager::LockFailedReason reason);
  void RemoveAllDisplays();
  void ReleaseCheck();

  // Connect configuration and fallback.
  void LogConnectConfig(
      const std::optional<connect::ConnectDeviceConfig_VirtualMonitorConfig>& config,
      int64_t policy);
  void ApplyVirtualDisplayPolicy();
  void ApplyConnectConfig(const connect::ConnectDeviceConfig_VirtualMonitorConfig& config);
  bool TryAcquireOwnershipForConnectConfig(VirtualDisplayManager::LockFailedReason& reason);
  void RetryConnectConfig();
  bool IsConnectConfigBlockingSessions();
  bool ConnectConfigHasMonitors();
  void UpdateFallbackDisplay();
  void RemoveFallbackDisplay();

  // Mode updates.
  void OnUpdateModes(const std::string& id, const UpdateDisplays& update);
  void CancelDeferredModeUpdate(Session& session);
  void OnDeferredModeUpdate(const std::string& id);
  void ApplyUpdateModes(Session& session, const UpdateDisplays& update);
  static void MergeModeUpdate(UpdateDisplays& pending, const UpdateDisplays& incoming);
  bool HasModeChanges(Session& session);

  std::shared_ptr<Logger::LogComponent> log_;  // "vdsrv"
  ThreadRunner* runner_;
  std::shared_ptr<ConnectConfig> config_;
  SignalConnections connections_;  // "virtds"
  std::unique_ptr<VirtualDisplayManager> manager_;
  std::vector<Held> displays_;
  Owner owner_;
  std::unordered_map<std::string, std::unique_ptr<Session>, Fnv1a> sessions_;
  // Hubs announced before the list of active connections said how they were authenticated.
  std::unordered_map<std::string, std::shared_ptr<RtcControl>> unannounced_;
  // The command subscriptions of hubs without a session (refused or not yet listed), so that
  // their requests are dropped with a line rather than unseen.
  std::unordered_map<std::string, std::unique_ptr<SignalConnections>> sessionless_;
  RtcControlRouter& router_;
  RunnerPoller connectConfigPoller_;
  bool fallbackEnabled_ = false;
  std::vector<VirtualDisplayMode> fallbackModes_;
  TrackedRunner reconfiguringRunner_;
  // Last: made after everything it reaches, and gone first.
  std::unique_ptr<RtcHeadlessFallbackWin> headlessFallback_;
};

}  // namespace zarn
