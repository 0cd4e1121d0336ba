#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sigslot/Sigslot.h"
#include "zarn/base/ByteStream.h"
#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/base/TimeVal.h"
#include "zarn/platform/win/LocalUser.h"
#include "zarn/protocol/messages/ControlRelay.h"
#include "zarn/protocol/messages/ControlState.h"
#include "zarn/protocol/messages/control.pb.h"
#include "zarn/protocol/rtc/peer/RtcPeerInterface.h"
#include "zarn/protocol/rtc/session/AccessMask.h"

namespace zarn {

class RtcSession;
class StatsPeerConnectionJSON;

// The control hub of one remote connection in one process. Every process taking part in a
// connection holds its own hub ("rtc" in the RTC session proxy, "dp" in the desktop proxy, "rss"
// in the service, "mpic" for the agent's multi-partner server, "rcsc:<connection id>" for a
// router's hub), and together they behave as one object:
//
//  - the viewer's control messages (ControlPeer) are checked part by part against the
//    connection's access mask and handed to the local components through the peer-part signals;
//  - control events are handled and handed to the local components through the event signals;
//  - both, and the host's messages for the viewer, are relayed to the other processes' hubs as
//    ControlPeerAndEvent records whose hop list names every hub and edge that handled them, so
//    that each hub sees each record once;
//  - the host's messages reach the viewer directly from the hub that holds the control stream
//    (only "rtc" while the data channel is open), from every other hub through the relay;
//  - the control state (display configuration, capture choices, access mask, active
//    connections, ...) is kept and handed to hubs that join late.
//
// Rights travel as events, and only from the hub that may grant them: AuthSucceeded from the
// service's "rss", the mask and state events from the session's "rtc". A record tells the hub
// which process it came from (RelaySource); one from the desktop proxy or a local client never
// grants rights, whatever its hop list says. The "rtc" hub takes the parts only the host may
// send out of the viewer's messages, and the "rss" hub relays nothing of the viewer's password.
//
// Threading: the hub has no lock and is used on the thread of its owner, which sets the runner
// right after construction. Old-style (sigslot) signals take the hub as their first argument;
// all signals are emitted on the calling thread, in the order the methods below describe.
// Owners hold the hub by std::shared_ptr (extensions keep it too).
class RtcControl : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  // The result of a successful authentication, carried between processes as AuthSucceeded.
  struct AuthInfo {
    uint32_t kind = 0;  // 1 local account, 2 interactive approval, 3 anonymous
    std::optional<LocalUser> user;
    AccessMask rights;
    bool canConnectToAnySession = false;
    bool consoleOnly = false;
  };

  RtcControl(std::shared_ptr<Logger::LogComponent> logger, std::string controlId);
  ~RtcControl() override;
  RtcControl(const RtcControl&) = delete;
  RtcControl& operator=(const RtcControl&) = delete;

  const std::string& GetControlId() const { return controlId_; }
  void SetRunner(ThreadRunner* runner) { runner_ = runner; }
  ThreadRunner* GetRunner() const { return runner_; }
  // The session of the connection, set in the RTC session proxy's hub only; not owned.
  void SetSession(RtcSession* session) { session_ = session; }
  RtcSession* GetSession() const { return session_; }

  // ---- The control stream and the viewer ----

  // Stores the viewer's control stream (not owned; null detaches it). Attaching one while none
  // was attached dispatches ControlReady here and to the other processes.
  void SetControlStream(ByteOutputStream* stream);
  ByteOutputStream* GetControlStream() const { return stream_; }

  // Sends a message to the viewer. With a control stream: one framed write, whose result is
  // returned. Without one: with `relay`, hands it to the relay (false, with a WARN line, when
  // nobody relays); without `relay`, does nothing and returns true.
  bool SendPeerMessage(const rtcproto::ControlPeer& message, bool relay);
  // Whether a message would reach the viewer: a stream is attached or an old-style relay
  // receiver is connected.
  bool CanSendPeerMessage();

  // ---- Relay ----

  // The one entry for records from another process or from the viewer. A record that already
  // lists this hub is dropped with an ERROR line. Otherwise its incoming part is handled, then
  // its event, then its outgoing part is written when this hub holds the stream; then a copy
  // listing this hub is relayed. `source` is the process the record came from: rights events
  // are honoured only from the service or the RTC session proxy, and only when raised by their
  // rightful hub; others are dropped with an ERROR line and not passed on.
  //
  // A hub that asked for the control state (a late one) holds records carrying a viewer's
  // desktop requests until its rights are known (the state or a logon arrived, or its mask was
  // set), then handles them in order: judged against its empty initial mask they would be dropped
  // as refused. It holds at most kMaxHeldRecords; beyond that the oldest is handled at once.
  void ProcessControlPeerAndEvent(const rtcproto::ControlPeerAndEvent& record,
                                  RelaySource source = RelaySource::Unknown);
  static constexpr size_t kMaxHeldRecords = 256;

  // Handles the parts of a viewer's message in their fixed order, each checked against the
  // access mask as it stands when the part is reached.
  void HandlePeerMessage(const rtcproto::ControlPeer& message);
  // Handles every present case of an event in the fixed case order. `local` marks an event
  // raised in this process: it is relayed afterwards. Rights events are honoured only when
  // raised locally by the hub that may grant them; one that arrives by relay is honoured only
  // through ProcessControlPeerAndEvent, which knows where it came from.
  void DispatchEvent(const rtcproto::ControlEvent& event, bool local);

  // ---- Event senders (each dispatches one case locally and relays it) ----

  void SendDisplayConfigChanged(const rtcproto::DisplayConfigMesg& config);
  // Logs INFO "Forcing disconnect: <reason> - Error: <code>" first.
  void ForceDisconnect(const rtcproto::ErrorMesg& error, const std::string& reason);
  void SendSessionPropertiesChanged();
  // Asks the RTC session proxy for the control state, addressed to this hub.
  void SendControlGetState();
  // The kept state, addressed to the hub `target`.
  void SendControlSetState(const std::string& target);
  void SendInputInjectorControl(const rtcproto::ControlEvent_InputInjectorControlEvent& control);
  void SendInputInjectorControl(rtcproto::ControlEvent_InputInjectorControlEvent&& control);
  void SendLocalMouseControl(const rtcproto::ControlEvent_LocalMouseControlEvent& control);
  void SendLocalMouseEvent(const rtcproto::MouseEvent& mouse, bool blocked);
  void SendDisplayCaptureControl(const rtcproto::ControlEvent_DisplayCaptureControlEvent& control);
  void SendMediaControl(const rtcproto::MediaControlMesg& control);
  void SendAuthSucceeded(const AuthInfo& info);
  void SendAuthRequestReceived();
  void SendStats(const rtcproto::StatsMesg& stats);
  void SendVirtualDisplaysReconfiguration(bool reconfiguring);
  void SendDisplayCaptureControllerCommands(
      const rtcproto::ControlEvent_DisplayCaptureControllerCommands& commands);

  // ---- Access and kept state ----

  // The connection's rights. Setting them with notify emits SignalAccessMaskChanged and, in the
  // hub that holds the stream, tells the viewer (an AuthMesg carrying only the mask).
  AccessMask& GetAccessMask() { return accessMask_; }
  // The kept state, read by components (typically when OnControlStateApplied fires). Its access
  // mask is the hub's as of the last state sent or applied; read GetAccessMask for the current.
  const rtcproto::ControlEvent_ControlSetStateEvent& GetKeptState() const { return state_.Items(); }

  // ---- Statistics the session writes (stored first, then announced) ----

  // The older stack's latest report.
  void SetWebrtcStats(std::vector<WebrtcStat> stats);
  const std::vector<WebrtcStat>& GetWebrtcStats() const { return webrtcStats_; }

  void SetLocalConnectionStats(std::shared_ptr<StatsPeerConnectionJSON> stats);
  // The first one is kept as well.
  void SetRemoteConnectionStats(std::shared_ptr<StatsPeerConnectionJSON> stats);
  const std::shared_ptr<StatsPeerConnectionJSON>& GetLocalConnectionStats() const {
    return localStats_;
  }
  const std::shared_ptr<StatsPeerConnectionJSON>& GetRemoteConnectionStats() const {
    return remoteStats_;
  }
  const std::shared_ptr<StatsPeerConnectionJSON>& GetFirstRemoteConnectionStats() const {
    return firstRemoteStats_;
  }

  // The slot on the hub's own mask.
  void OnAccessMaskChanged(uint32_t mask);

  // ---- Signals, in declaration order ----

  // Relay: both always emitted together, old-style first.
  sigslot::signal2<RtcControl*, const rtcproto::ControlPeerAndEvent&> SignalControlPeerAndEvent;
  signals::signal<void(const rtcproto::ControlPeerAndEvent&)> OnControlPeerAndEvent;
  // Access.
  sigslot::signal1<RtcControl*> SignalAccessMaskChanged;
  // Events.
  signals::signal<void()> OnControlReady;
  sigslot::signal2<RtcControl*, const rtcproto::DisplayConfigMesg&> SignalDisplayConfigChanged;
  sigslot::signal2<RtcControl*, const rtcproto::ErrorMesg&> SignalForceDisconnect;
  signals::signal<void(bool)> OnSuppressDuplicateFrames;
  sigslot::signal2<RtcControl*, const rtcproto::ControlEvent_InputInjectorControlEvent&>
      SignalInputInjectorControl;
  sigslot::signal1<RtcControl*> SignalSessionPropertiesChanged;
  signals::signal<void(const rtcproto::MouseEvent&, bool)> OnLocalMouseEvent;
  sigslot::signal2<RtcControl*, const rtcproto::ControlEvent_LocalMouseControlEvent&>
      SignalLocalMouseControl;
  signals::signal<void(const rtcproto::ControlEvent_DisplayCaptureControlEvent&)>
      OnDisplayCaptureControl;
  signals::signal<void(const rtcproto::MediaControlMesg&)> OnLocalMediaControl;
  signals::signal<void(const AuthInfo&)> OnAuthSucceeded;
  signals::signal<void()> OnAuthRequestReceived;
  signals::signal<void(const std::string&)> OnControlStateRequested;
  signals::signal<void()> OnControlStateApplied;
  // Emitted by the session right before it sends the host's peer information, so that
  // extensions can add to it; the hub never emits it.
  signals::signal<void(rtcproto::PeerInfoMesg&)> OnBeforeSendPeerInfo;
  signals::signal<void(const rtcproto::ControlEvent_RestorePhysicalDisplayConfig&)>
      OnRestorePhysicalDisplayConfig;
  signals::signal<void()> OnSessionClosing;
  signals::signal<void(const rtcproto::StatsMesg&)> OnLocalStats;
  signals::signal<void()> OnRequestStats;
  signals::signal<void(bool)> OnVirtualDisplaysReconfiguration;
  signals::signal<void(const rtcproto::ControlEvent_VirtualDisplaysReconfigureResult&)>
      OnVirtualDisplaysReconfigureResult;
  signals::signal<void(const rtcproto::ControlEvent_DisplayCaptureControllerCommands&)>
      OnDisplayCaptureControllerCommands;
  signals::signal<void(const rtcproto::ActiveConnectionInfosMesg&)> OnActiveConnectionInfos;
  // Peer parts.
  sigslot::signal2<RtcControl*, const rtcproto::ClipboardMesg&> SignalClientClipboard;
  sigslot::signal2<RtcControl*, const rtcproto::ClipboardMesg&> SignalServerClipboard;
  signals::signal<void(const rtcproto::DisplayConfigMesg&)> OnServerDisplayConfig;
  sigslot::signal2<RtcControl*, const rtcproto::InputEvent&> SignalInput;
  signals::signal<void(const rtcproto::InputEvent&)> OnInput;
  signals::signal<void(const rtcproto::MediaControlMesg&)> OnMediaControl;
  signals::signal<void(const rtcproto::AuthMesg&)> OnAuth;
  sigslot::signal2<RtcControl*, const rtcproto::AuthMesg&> SignalAuth;
  signals::signal<void(const rtcproto::AddDesktopMediaStream&)> OnAddDesktopMediaStream;
  sigslot::signal2<RtcControl*, const rtcproto::ErrorMesg&> SignalPeerError;
  signals::signal<void(const rtcproto::PingMesg&)> OnPing;
  signals::signal<void(const rtcproto::SetDesktopCaptureDisplayMesg&)> OnSetDesktopCaptureDisplay;
  signals::signal<void(const rtcproto::PeerInfoMesg&)> OnPeerInfo;
  signals::signal<void(const rtcproto::StatsMesg&)> OnStats;
  signals::signal<void(const rtcproto::MultiPartner&)> OnMultiPartner;
  signals::signal<void(const rtcproto::CompressionStart&)> OnCompressionStart;
  signals::signal<void(const rtcproto::PointerUpdatesRequest&)> OnPointerUpdatesRequest;
  signals::signal<void(const rtcproto::PointerUpdateMesg&)> OnPointerUpdate;
  signals::signal<void(const rtcproto::ConnectionControl&)> OnConnectionControl;
  signals::signal<void(const rtcproto::VirtualDisplayControlMesg&)> OnVirtualDisplayControl;
  signals::signal<void(const rtcproto::PhysicalScreenControlMesg&)> OnPhysicalScreenControl;
  signals::signal<void(const rtcproto::DesktopSessionStatusMesg&)> OnDesktopSessionStatus;
  signals::signal<void(const std::string&)> OnPeerSignal;
  signals::signal<void(const rtcproto::VideoStreamEncoderControl&)> OnVideoStreamEncoderControl;
  signals::signal<void(const rtcproto::SetAudioCaptureDevice&)> OnSetAudioCaptureDevice;
  signals::signal<void(const rtcproto::AudioCaptureServerMesg&)> OnAudioCaptureServer;
  signals::signal<void(const rtcproto::AudioStreamEncoderControl&)> OnAudioStreamEncoderControl;
  signals::signal<void(const rtcproto::UsbRedirector&)> OnUsbRedirector;
  signals::signal<void(const rtcproto::BulkTransferMesg&)> OnBulkTransfer;
  signals::signal<void(const rtcproto::DiagnosticsMesg&)> OnDiagnostics;
  signals::signal<void(const rtcproto::DiagnosticsRequestMesg&)> OnDiagnosticsRequest;
  // Data the session writes into the hub, and the decoder's decode time.
  signals::signal<void(const std::vector<WebrtcStat>&)> OnWebrtcStats;
  signals::signal<void(const std::shared_ptr<StatsPeerConnectionJSON>&)> OnLocalConnectionStats;
  signals::signal<void(const std::shared_ptr<StatsPeerConnectionJSON>&)> OnRemoteConnectionStats;
  signals::signal<void(const TimeVal&)> OnDecodeTime;

 private:
  bool HasRelayReceivers();
  void Relay(const rtcproto::ControlPeerAndEvent& record);
  void HandleRecord(const rtcproto::ControlPeerAndEvent& record, RelaySource source);
  // Handles the held records once the rights are known.
  void ReleaseHeldRecords();
  // Dispatches with the rights cases already judged: when `rightsTrusted` is false they are
  // dropped with an ERROR line. `envelope`, when given, is this hub's own envelope holding
  // `event`: a local event is relayed in it rather than in a copy.
  void Dispatch(const rtcproto::ControlEvent& event, bool local, bool rightsTrusted,
                std::string_view raisedBy, RelaySource source,
                const rtcproto::ControlPeerAndEvent* envelope = nullptr);
  // DispatchEvent(event, true) for an event made here, put straight into its relay envelope.
  void DispatchOwnEvent(rtcproto::ControlEvent&& event);
  void ApplyControlState(const rtcproto::ControlEvent_ControlSetStateEvent& state);
  void HandleDesktopClient(const rtcproto::DesktopClientMesg& message);
  void HandleDesktopServer(const rtcproto::DesktopServerMesg& message);
  // Whether the mask holds `bits`; else logs `dropLine` at ERROR on the peer-in logger.
  bool Allowed(uint32_t bits, const char* dropLine);

  std::shared_ptr<Logger::LogComponent> log_;         // "rtc_control"
  std::shared_ptr<Logger::LogComponent> stateLog_;    // "rtc_control_state"
  std::shared_ptr<Logger::LogComponent> eventsLog_;   // "rtc_control_events"
  std::shared_ptr<Logger::LogComponent> peerInLog_;   // "rtc_control_peer_in"
  std::shared_ptr<Logger::LogComponent> peerOutLog_;  // "rtc_control_peer_out"
  ByteOutputStream* stream_ = nullptr;
  const std::string controlId_;
  ThreadRunner* runner_ = nullptr;
  ControlState state_;
  std::vector<WebrtcStat> webrtcStats_;
  std::shared_ptr<StatsPeerConnectionJSON> localStats_;
  std::shared_ptr<StatsPeerConnectionJSON> remoteStats_;
  std::shared_ptr<StatsPeerConnectionJSON> firstRemoteStats_;
  AccessMask accessMask_;
  RtcSession* session_ = nullptr;
  bool stateAsked_ = false;
  bool rightsKnown_ = false;
  bool releasing_ = false;
  std::deque<std::pair<rtcproto::ControlPeerAndEvent, RelaySource>> held_;
};

}  // namespace zarn
