/*
 * Routes control traffic between the viewer's stream, the subscribers in this process and other
 * hubs. Records from elsewhere enter at ProcessControlPeerAndEvent, which may hold them until the
 * rights are known; HandleRecord then filters them, hands viewer parts to HandlePeerMessage,
 * events to Dispatch and outgoing parts to SendPeerMessage, and relays the result. Events raised
 * here go through the Send methods to Dispatch, which serves local subscribers first and relays
 * afterwards. The access mask decides which desktop requests pass, and state_ gathers what
 * SendControlSetState later hands to another hub.
 */
#include "zarn/protocol/rtc/session/RtcControl.h"

#include <utility>

#include <fmt/format.h>

#include "zarn/base/DelimitedMessage.h"
#include "zarn/protocol/messages/ContainerVisitor.h"
#include "zarn/protocol/messages/DesktopMessages.h"

namespace zarn {

namespace {

using rtcproto::ControlEvent;
using rtcproto::ControlPeer;
using rtcproto::ControlPeerAndEvent;
using rtcproto::DesktopClientMesg;
using rtcproto::DesktopServerMesg;

constexpr int32_t kDebug = Logger::Debug;
constexpr int32_t kError = Logger::Error;

template <typename... A>
bool HasSubscribers(sigslot::signal_with_thread_policy<sigslot::single_threaded, A...>& signal) {
  return !signal.is_empty();
}
template <typename... A>
bool HasSubscribers(const signals::signal<void(A...)>& signal) {
  return !signal.empty();
}

// The names of the rights cases of an event, for the drop line.
std::string RightsCases(const ControlEvent& event) {
  std::string names;
  auto add = [&](bool present, const char* name) {
    if (!present) return;
    if (!names.empty()) names += ", ";
    names += name;
  };
  // The cases named here are the same three that ClearRightsCases removes, and a new one has to be
  // added to both or the log will not match what was dropped. An event with the first and the last
  // case gives "AuthSucceeded, ControlSetState".
  add(event.has_auth_succeeded(), "AuthSucceeded");
  add(event.has_local_access_mask_changed(), "LocalAccessMaskChanged");
  add(event.has_control_set_state(), "ControlSetState");
  return names;
}

const char* SourceName(RelaySource source) {
  switch (source) {
    case RelaySource::Service:
      return "the service";
    case RelaySource::RtcProxy:
      return "the RTC session proxy";
    case RelaySource::DesktopProxy:
      return "the desktop proxy";
    case RelaySource::LocalClient:
      return "a local client";
    case RelaySource::Unknown:
      break;
  }
  return "an unknown source";
}

void ClearRightsCases(ControlEvent* event) {
  event->clear_auth_succeeded();
  event->clear_local_access_mask_changed();
  event->clear_control_set_state();
}

}  // namespace

// The id is more than a log field: it marks the hops that stop relay loops, selects the filtering
// done only at the kHubRtc and kHubRss hubs, and picks out the state answers meant for this hub.
// Two connected hubs with the same id would drop each other's relayed records.
RtcControl::RtcControl(std::shared_ptr<Logger::LogComponent> logger, std::string controlId)
    : log_(logger->CreateChild("rtc_control")),
      stateLog_(log_->CreateChild("rtc_control_state")),
      eventsLog_(log_->CreateChild("rtc_control_events")),
      peerInLog_(log_->CreateChild("rtc_control_peer_in")),
      peerOutLog_(log_->CreateChild("rtc_control_peer_out")),
      controlId_(std::move(controlId)) {
  log_->AddFields({{"cid", controlId_}});
  accessMask_.SignalChanged.connect(this, &RtcControl::OnAccessMaskChanged);
}

RtcControl::~RtcControl() = default;

// ---- Stream and viewer ----

void RtcControl::SetControlStream(ByteOutputStream* stream) {
  // ControlReady is raised only on the step from no stream to a stream. Replacing one stream by
  // another is silent, while detaching and attaching again raises it once more. stream_ is
  // assigned before the event goes out, so a subscriber of OnControlReady can already send to the
  // viewer.
  const bool attached = stream_ == nullptr && stream != nullptr;
  stream_ = stream;
  if (attached) {
    ControlEvent event;
    event.mutable_control_ready();
    DispatchEvent(event, true);
  }
}

// With a stream the message is written here and the result is that of the write. Without one it is
// relayed to the other hubs, provided relay is set. False therefore means a failed write or no
// receiver; a message left out on purpose counts as success.
bool RtcControl::SendPeerMessage(const ControlPeer& message, bool relay) {
  if (stream_) {
    // The host's clipboard reaches only a viewer with the clipboard right, whichever process
    // wrote the unit.
    constexpr int kClipboard = DesktopServerMesg::kClipboardFieldNumber;
    if (message.has_desktop_server() && message.desktop_server().has_clipboard() &&
        !DesktopServerKindAllowed(kClipboard, accessMask_.Get())) {
      peerOutLog_->Log(kError, "Dropping clipboard to a viewer without clipboard access");
      // The message is const and may carry other parts, so the clipboard is removed from a copy
      // and the rest is sent. The recursion ends after one step because the copy has no clipboard.
      // A unit with a clipboard and a ping still delivers the ping; one with only a clipboard
      // becomes empty and returns true without a write.
      ControlPeer allowed = message;
      allowed.mutable_desktop_server()->clear_clipboard();
      // An emptied container still counts as present and takes up bytes, so it has to be cleared
      // too; otherwise the size check below would not reach zero and an empty part would be sent.
      if (allowed.desktop_server().ByteSizeLong() == 0) allowed.clear_desktop_server();
      if (allowed.ByteSizeLong() == 0) return true;
      return SendPeerMessage(allowed, relay);
    }
    if (peerOutLog_->IsEnabled(kDebug)) peerOutLog_->Log(kDebug, DescribeOutgoingUnit(message));
    return WriteDelimitedMessage(*stream_, message);
  }
  // HandleRecord passes relay as false since it relays the whole record itself; relaying here too
  // would deliver the part twice. Having no stream is normal for such a hub, hence true.
  if (!relay) return true;
  if (!HasRelayReceivers()) {
    log_->Log(Logger::Warn, "Dropping message - stream not available");
    return false;
  }
  const ControlPeerAndEvent record = MakePeerOutEnvelope(controlId_, message);
  SignalControlPeerAndEvent(this, record);
  OnControlPeerAndEvent(record);
  return true;
}

bool RtcControl::CanSendPeerMessage() {
  return stream_ != nullptr || !SignalControlPeerAndEvent.is_empty();
}

// ---- Relay ----

bool RtcControl::HasRelayReceivers() {
  return !SignalControlPeerAndEvent.is_empty() || !OnControlPeerAndEvent.empty();
}

void RtcControl::Relay(const ControlPeerAndEvent& record) {
  SignalControlPeerAndEvent(this, record);
  OnControlPeerAndEvent(record);
}

void RtcControl::ProcessControlPeerAndEvent(const ControlPeerAndEvent& record, RelaySource source) {
  // The rights count as known once an AuthSucceeded event or a state answer has been handled, or
  // once the mask was set directly.
  const bool rightsKnown = rightsKnown_ || accessMask_.WasSet();
  // Only the viewer's desktop requests are judged against the rights; its logon, pings and
  // signalling pass as before.
  if (stateAsked_ && !rightsKnown && record.peer_in().has_desktop_client()) {
    // Judged now, the request could be refused just because the state asked for with
    // SendControlGetState has not arrived, so it waits in arrival order.
    held_.emplace_back(record, source);
    if (held_.size() <= kMaxHeldRecords) return;
    // A full queue does not discard anything: the oldest request is handled with the mask as it
    // stands. With a limit of N, request N+1 pushes out the first and N stay. It is moved out and
    // popped before HandleRecord runs, because handling can reach subscribers that call back into
    // this hub and change the queue.
    const auto [oldest, from] = std::move(held_.front());
    held_.pop_front();
    HandleRecord(oldest, from);
    return;
  }
  ReleaseHeldRecords();  // those that came first, once the rights were set from outside
  HandleRecord(record, source);
  // The record just handled may have brought the rights. For example, a held input request is
  // followed by a ControlSetState for this hub: HandleRecord applies the state, rightsKnown_
  // becomes true, and the input is released here and judged by the new mask.
  ReleaseHeldRecords();
}

void RtcControl::ReleaseHeldRecords() {
  if (held_.empty() || releasing_ || !(rightsKnown_ || accessMask_.WasSet())) return;
  // Handling a record can raise events, and DispatchEvent calls this method again. The flag makes
  // the inner call return at once, so the outer loop alone empties the queue and the order of
  // arrival is kept.
  releasing_ = true;
  while (!held_.empty()) {
    const auto [record, source] = std::move(held_.front());
    held_.pop_front();
    HandleRecord(record, source);
  }
  releasing_ = false;
}

// Runs in a fixed order: drop what has been here before, remove what the sender may not send,
// serve this hub, then relay. Filtering comes before both uses, so neither the local subscribers
// nor the next hub see a removed part.
void RtcControl::HandleRecord(const ControlPeerAndEvent& record, RelaySource source) {
  // A viewer's message carries no hops and no host-only parts; it is checked without calls.
  if (record.processed_by_size() != 0 && ControlPeerAndEventHasHop(record, controlId_)) {
    // Hops stop loops. If hub A relays a record to B and B relays it back, A finds the hop it
    // added with WithHop and ends the round here, before any subscriber hears the record twice.
    log_->Log(kError, "Dropping message that has already been processed by control: {}",
              controlId_);
    return;
  }

  // The record as this hub handles and passes it on: without rights it may not grant, and at
  // the session's hub without the parts only the host may send.
  const bool untrustedRights = record.has_event() && !RightsGrantTrusted(record, source);
  const bool hostOnlyFromViewer =
      record.has_peer_in() && HasHostOnlyParts(record.peer_in()) && controlId_ == kHubRtc;
  std::optional<ControlPeerAndEvent> filtered;
  if (untrustedRights || hostOnlyFromViewer) {
    filtered.emplace(record);
    if (untrustedRights) {
      log_->Log(kError, "Dropping {} raised by \"{}\" from {}: not trusted to grant rights",
                RightsCases(record.event()), EnvelopeFirstStage(record), SourceName(source));
      ClearRightsCases(filtered->mutable_event());
      // If the rights were all the event had, the empty event is removed too, so that has_event is
      // false below and a record with nothing else in it is not relayed.
      if (filtered->event().ByteSizeLong() == 0) filtered->clear_event();
    }
    if (hostOnlyFromViewer) {
      for (int part : StripHostOnlyParts(filtered->mutable_peer_in()))
        peerInLog_->Log(kError, "Dropping part {} from the viewer: only the host sends it", part);
    }
  }
  const ControlPeerAndEvent& handled = filtered ? *filtered : record;

  if (handled.has_peer_in()) HandlePeerMessage(handled.peer_in());
  // Untrusted rights are gone by now, so the event is passed as trusted, with no name for the drop
  // line. It is passed as not local, because Dispatch would otherwise relay it in a new envelope
  // without the earlier hops, in addition to the relay below.
  if (handled.has_event()) Dispatch(handled.event(), false, true, {}, source);
  if (handled.has_peer_out()) SendPeerMessage(handled.peer_out(), false);

  if (!HasRelayReceivers()) return;
  if (!handled.has_peer_in() && !handled.has_peer_out() && !handled.has_event()) return;
  // The hop goes on a copy because the record is const. The password is likewise taken from the
  // copy alone, after the local handlers have seen the full message.
  ControlPeerAndEvent copy = WithHop(handled, controlId_);
  // The password stays with the service's authenticators.
  if (controlId_ == kHubRss) StripViewerPassword(&copy);
  Relay(copy);
}

// ---- Viewer messages ----

bool RtcControl::Allowed(uint32_t bits, const char* dropLine) {
  // The caller passes the access bits of the kind and its own drop line. A refusal is logged as an
  // error and reported as false, upon which the handler returns before it records or signals
  // anything.
  if (accessMask_.Has(bits)) return true;
  peerInLog_->Log(kError, dropLine);
  return false;
}

void RtcControl::HandleDesktopClient(const DesktopClientMesg& message) {
  using D = DesktopClientMesg;
  auto access = [](int field) { return DesktopClientKindAccess(field); };
  // The table is built once and shared by all RtcControl objects, so its handlers must not capture
  // this; the hub comes in as self on each visit. The access lambda has no captures and can be
  // copied into them.
  static const auto visitor = MakeContainerVisitor<D, kDesktopClientMesgHandlingOrder>(
      OnKind<D::kInputFieldNumber, &D::has_input, &D::input>(
          [access](const rtcproto::InputEvent& input, RtcControl& self) {
            self.peerInLog_->Log(kDebug, "Desktop Input");
            // The return leaves only this handler, so a refused input does not stop the other
            // kinds in the same message; those that need a right make their own check.
            if (!self.Allowed(access(D::kInputFieldNumber),
                              "Dropping input inject because client does not have control access"))
              return;
            self.SignalInput(&self, input);
            self.OnInput(input);
          }),
      OnKind<D::kPointerUpdatesRequestFieldNumber, &D::has_pointer_updates_request,
             &D::pointer_updates_request>([access](const rtcproto::PointerUpdatesRequest& request,
                                                   RtcControl& self) {
        self.peerInLog_->Log(kDebug, "Desktop Pointer updates request");
        if (!self.Allowed(access(D::kPointerUpdatesRequestFieldNumber),
                          "Dropping pointer update request because client does not have access"))
          return;
        // Recorded before the signal, so a subscriber that responds by calling SendControlSetState
        // takes its snapshot after this request. A refused request never gets this far and leaves
        // state_ as it was.
        self.state_.RecordPointerUpdatesRequest(request);
        self.OnPointerUpdatesRequest(request);
      }),
      OnKind<D::kAddMediaStreamFieldNumber, &D::has_add_media_stream, &D::add_media_stream>(
          [access](const rtcproto::AddDesktopMediaStream& add, RtcControl& self) {
            self.peerInLog_->Log(kDebug, "Desktop Add Media Stream");
            if (!self.Allowed(
                    access(D::kAddMediaStreamFieldNumber),
                    "Dropping request to view desktop because client does not have access"))
              return;
            self.OnAddDesktopMediaStream(add);
          }),
      OnKind<D::kSetCaptureDisplayFieldNumber, &D::has_set_capture_display,
             &D::set_capture_display>(
          [access](const rtcproto::SetDesktopCaptureDisplayMesg& capture, RtcControl& self) {
            Logger::LogComponent& log = *self.peerInLog_;
            log.Log(kDebug, "Desktop set captured display");
            if (!self.Allowed(access(D::kSetCaptureDisplayFieldNumber),
                              "Dropping request to set captured display because client does not "
                              "have access"))
              return;
            // The has_ checks keep an unset field from being logged with its default, as if the
            // viewer had asked for it.
            if (capture.has_set_display())
              log.Log(kDebug, "  Set Display: {} displays", capture.set_display().displays_size());
            if (capture.has_full_range_color())
              log.Log(kDebug, "  Full Range Color: {}", capture.full_range_color());
            if (capture.has_retina()) log.Log(kDebug, "  Retina: {}", capture.retina());
            if (capture.has_color_passthrough())
              log.Log(kDebug, "  Color Passthrough: {}", capture.color_passthrough());
            if (capture.has_encoding_format())
              log.Log(kDebug, "  EncodingFormat: {}", static_cast<int>(capture.encoding_format()));
            self.state_.RecordCaptureDisplay(capture);
            self.OnSetDesktopCaptureDisplay(capture);
          }),
      OnKind<D::kVirtualDisplayControlFieldNumber, &D::has_virtual_display_control,
             &D::virtual_display_control>(
          [access](const rtcproto::VirtualDisplayControlMesg& control, RtcControl& self) {
            self.peerInLog_->Log(kDebug, "Virtual display control");
            if (!self.Allowed(access(D::kVirtualDisplayControlFieldNumber),
                              "Dropping virtual display control request becasue client does not "
                              "have access"))
              return;
            self.state_.RecordVirtualDisplayControl(control);
            self.OnVirtualDisplayControl(control);
          }),
      OnKind<D::kClipboardFieldNumber, &D::has_clipboard, &D::clipboard>(
          [access](const rtcproto::ClipboardMesg& clipboard, RtcControl& self) {
            self.peerInLog_->Log(kDebug, "Desktop Clipboard");
            if (!self.Allowed(access(D::kClipboardFieldNumber),
                              "Dropping client clipboard sync request because client does not have "
                              "access"))
              return;
            self.SignalClientClipboard(&self, clipboard);
          }),
      OnKind<D::kPhysicalScreenControlFieldNumber, &D::has_physical_screen_control,
             &D::physical_screen_control>(
          [access](const rtcproto::PhysicalScreenControlMesg& control, RtcControl& self) {
            self.peerInLog_->Log(kDebug, "Physical screen control");
            if (!self.Allowed(access(D::kPhysicalScreenControlFieldNumber),
                              "Dropping physcial screen control request because client does not "
                              "have access"))
              return;
            self.state_.RecordPhysicalScreenControl(control);
            self.OnPhysicalScreenControl(control);
          }),
      OnKind<D::kSetAudioCaptureDeviceFieldNumber, &D::has_set_audio_capture_device,
             &D::set_audio_capture_device>(
          [access](const rtcproto::SetAudioCaptureDevice& device, RtcControl& self) {
            self.peerInLog_->Log(kDebug, "Set Audio Capture Device");
            if (!self.Allowed(access(D::kSetAudioCaptureDeviceFieldNumber),
                              "Dropping audio capture device request because client does not have "
                              "access"))
              return;
            self.state_.RecordAudioCaptureDevice(device);
            self.OnSetAudioCaptureDevice(device);
          }),
      OnKind<D::kVideoEncoderControlFieldNumber, &D::has_video_encoder_control,
             &D::video_encoder_control>(
          [](const rtcproto::VideoStreamEncoderControl& control, RtcControl& self) {
            self.peerInLog_->Log(kDebug, "Video Stream Encoder Control");
            self.OnVideoStreamEncoderControl(control);
          }),
      OnKind<D::kAudioEncoderControlFieldNumber, &D::has_audio_encoder_control,
             &D::audio_encoder_control>(
          [](const rtcproto::AudioStreamEncoderControl& control, RtcControl& self) {
            self.peerInLog_->Log(kDebug, "Audio Stream Encoder Control");
            self.OnAudioStreamEncoderControl(control);
          }));
  visitor.Visit(message, *this);
}

void RtcControl::HandleDesktopServer(const DesktopServerMesg& message) {
  using S = DesktopServerMesg;
  static const auto visitor = MakeContainerVisitor<S>(
      OnKind<S::kClipboardFieldNumber, &S::has_clipboard, &S::clipboard>(
          [](const rtcproto::ClipboardMesg& clipboard, RtcControl& self) {
            self.peerInLog_->Log(kDebug, "Server Clipboard");
            // The clipboard is the one kind here that needs a right; the bits come from the
            // server's lookup, DesktopServerKindAccess, not from the client's.
            if (!self.Allowed(DesktopServerKindAccess(S::kClipboardFieldNumber),
                              "Dropping server clipboard sync request because server does not have "
                              "access"))
              return;
            self.SignalServerClipboard(&self, clipboard);
          }),
      OnKind<S::kDisplayConfigFieldNumber, &S::has_display_config, &S::display_config>(
          [](const rtcproto::DisplayConfigMesg& config, RtcControl& self) {
            self.peerInLog_->Log(kDebug, "Server Display Config");
            self.state_.RecordDisplayConfig(config);
            self.OnServerDisplayConfig(config);
          }),
      OnKind<S::kPointerUpdateFieldNumber, &S::has_pointer_update, &S::pointer_update>(
          [](const rtcproto::PointerUpdateMesg& update, RtcControl& self) {
            self.peerInLog_->Log(kDebug, "Server Pointer update");
            self.OnPointerUpdate(update);
          }),
      OnKind<S::kSessionStatusFieldNumber, &S::has_session_status, &S::session_status>(
          [](const rtcproto::DesktopSessionStatusMesg& status, RtcControl& self) {
            self.peerInLog_->Log(kDebug, "Session Status update");
            self.OnDesktopSessionStatus(status);
          }),
      OnKind<S::kAudioCaptureFieldNumber, &S::has_audio_capture, &S::audio_capture>(
          [](const rtcproto::AudioCaptureServerMesg& audio, RtcControl& self) {
            self.peerInLog_->Log(kDebug, "Session Audio Capture update");
            self.OnAudioCaptureServer(audio);
          }));
  peerInLog_->Log(kDebug, "Desktop Server");
  visitor.Visit(message, *this);
}

void RtcControl::HandlePeerMessage(const ControlPeer& message) {
  using P = ControlPeer;
  // A part that carries no right: its naming line, then its signal.
  auto emit = [](const char* line, auto member) {
    // The lambda outlives the call to HandlePeerMessage because the static visitor keeps it, so
    // line and member are captured by value; references to emit's parameters would dangle. The
    // generic part type lets one helper serve signals with different message types.
    return [line, member](const auto& part, RtcControl& self) {
      self.peerInLog_->Log(kDebug, line);
      (self.*member)(part);
    };
  };
  static const auto visitor = MakeContainerVisitor<P, kControlPeerHandlingOrder>(
      OnKind<P::kDesktopClientFieldNumber, &P::has_desktop_client, &P::desktop_client>(
          [](const DesktopClientMesg& m, RtcControl& self) { self.HandleDesktopClient(m); }),
      OnKind<P::kDesktopServerFieldNumber, &P::has_desktop_server, &P::desktop_server>(
          [](const DesktopServerMesg& m, RtcControl& self) { self.HandleDesktopServer(m); }),
      OnKind<P::kMultiPartnerFieldNumber, &P::has_multi_partner, &P::multi_partner>(
          emit("Multi partner", &RtcControl::OnMultiPartner)),
      OnKind<P::kConnectionControlFieldNumber, &P::has_connection_control, &P::connection_control>(
          emit("Connection control", &RtcControl::OnConnectionControl)),
      OnKind<P::kMediaControlFieldNumber, &P::has_media_control, &P::media_control>(
          emit("Media control", &RtcControl::OnMediaControl)),
      OnKind<P::kAuthFieldNumber, &P::has_auth, &P::auth>(
          [](const rtcproto::AuthMesg& auth, RtcControl& self) {
            self.peerInLog_->Log(kDebug, "Auth");
            self.SignalAuth(&self, auth);
            self.OnAuth(auth);
          }),
      OnKind<P::kErrorFieldNumber, &P::has_error, &P::error>(
          [](const rtcproto::ErrorMesg& error, RtcControl& self) {
            self.peerInLog_->Log(kDebug, "Error");
            self.SignalPeerError(&self, error);
          }),
      OnKind<P::kPingFieldNumber, &P::has_ping, &P::ping>(emit("Ping", &RtcControl::OnPing)),
      OnKind<P::kPeerInfoFieldNumber, &P::has_peer_info, &P::peer_info>(
          emit("Peer Info", &RtcControl::OnPeerInfo)),
      OnKind<P::kStatsFieldNumber, &P::has_stats, &P::stats>(emit("Stats", &RtcControl::OnStats)),
      OnKind<P::kCompressionStartFieldNumber, &P::has_compression_start, &P::compression_start>(
          emit("Compression Start", &RtcControl::OnCompressionStart)),
      OnKind<P::kPeerSignalFieldNumber, &P::has_peer_signal, &P::peer_signal>(
          [](const rtcproto::PeerSignal& signal, RtcControl& self) {
            self.peerInLog_->Log(kDebug, "Peer Signal");
            self.OnPeerSignal(signal.data());
          }),
      OnKind<P::kUsbRedirectorFieldNumber, &P::has_usb_redirector, &P::usb_redirector>(
          emit("Usb Redir Mesg", &RtcControl::OnUsbRedirector)),
      OnKind<P::kBulkTransferFieldNumber, &P::has_bulk_transfer, &P::bulk_transfer>(
          emit("Bulk Transfer", &RtcControl::OnBulkTransfer)),
      OnKind<P::kDiagnosticsFieldNumber, &P::has_diagnostics, &P::diagnostics>(
          emit("Diagnostics", &RtcControl::OnDiagnostics)),
      OnKind<P::kDiagnosticsRequestFieldNumber, &P::has_diagnostics_request,
             &P::diagnostics_request>(
          [](const rtcproto::DiagnosticsRequestMesg& request, RtcControl& self) {
            self.peerInLog_->Log(kDebug, "Diagnostics Request");
            self.state_.RecordDiagnosticsRequest(request);
            self.OnDiagnosticsRequest(request);
          }));
  visitor.Visit(message, *this);
}

// ---- Events ----

void RtcControl::DispatchEvent(const ControlEvent& event, bool local) {
  // Rights that arrive by relay are judged by ProcessControlPeerAndEvent, which knows the edge;
  // a direct call can vouch only for this hub's own.
  Dispatch(event, local, local && MayRaiseRights(event, controlId_), controlId_,
           RelaySource::Unknown);
  // Subscribers may have set the mask during the dispatch, or the event itself may have brought
  // the rights; requests held for them can go now, after the event has been handled and relayed.
  ReleaseHeldRecords();
}

void RtcControl::DispatchOwnEvent(ControlEvent&& event) {
  // The event is moved into the envelope before it is dispatched, so that Dispatch can relay this
  // same object instead of copying the event into a new one. The reference own points into
  // envelope, which must therefore live until Dispatch returns. Held records are not released
  // here; the one caller below sends an input injector event, which carries no rights.
  const ControlPeerAndEvent envelope = MakeEventEnvelope(controlId_, std::move(event));
  const ControlEvent& own = envelope.event();
  Dispatch(own, true, MayRaiseRights(own, controlId_), controlId_, RelaySource::Unknown, &envelope);
}

void RtcControl::Dispatch(const ControlEvent& event, bool local, bool rightsTrusted,
                          std::string_view raisedBy, RelaySource source,
                          const ControlPeerAndEvent* envelope) {
  std::optional<ControlEvent> filtered;
  // For local events rightsTrusted is the verdict of MayRaiseRights on this hub. An untrusted
  // event loses its rights cases and keeps the rest; without this a hub that may not grant rights
  // could still do so through SendAuthSucceeded or SendControlSetState.
  if (!rightsTrusted && GrantsRights(event)) {
    log_->Log(kError, "Dropping {} raised by \"{}\" from {}: not trusted to grant rights",
              RightsCases(event), raisedBy, local ? "this process" : SourceName(source));
    filtered.emplace(event);
    ClearRightsCases(&*filtered);
  }
  const ControlEvent& handled = filtered ? *filtered : event;

  using E = ControlEvent;
  static const auto visitor = MakeContainerVisitor<E, kControlEventHandlingOrder>(
      OnKind<E::kDisplayConfigChangedFieldNumber, &E::has_display_config_changed,
             &E::display_config_changed>([](const E::DisplayConfigChangedEvent& e,
                                            RtcControl& self) {
        self.eventsLog_->Log(kDebug, "Display config changed - current display:{}. Subscribers: {}",
                             e.display_config().current_display_id(),
                             HasSubscribers(self.SignalDisplayConfigChanged));
        // The config is stored before subscribers run, both for changes raised here and for those
        // relayed from another hub, so the state handed out later is current in either case.
        self.state_.RecordDisplayConfig(e.display_config());
        self.SignalDisplayConfigChanged(&self, e.display_config());
      }),
      OnKind<E::kForceDisconnectFieldNumber, &E::has_force_disconnect, &E::force_disconnect>(
          [](const E::ForceDisconnectEvent& e, RtcControl& self) {
            self.eventsLog_->Log(kDebug, "Forced Disconnect: Subscribers: {}",
                                 HasSubscribers(self.SignalForceDisconnect));
            self.SignalForceDisconnect(&self, e.error());
          }),
      OnKind<E::kSuppressDuplicateFramesFieldNumber, &E::has_suppress_duplicate_frames,
             &E::suppress_duplicate_frames>(
          [](const E::CapturerSupressDuplicateCaptureFramesEvent& e, RtcControl& self) {
            self.eventsLog_->Log(kDebug, "Suppress Duplicate Frames. Subscribers: {}",
                                 HasSubscribers(self.OnSuppressDuplicateFrames));
            self.OnSuppressDuplicateFrames(e.suppress());
          }),
      OnKind<E::kSessionPropertiesChangedFieldNumber, &E::has_session_properties_changed,
             &E::session_properties_changed>(
          [](const E::SessionPropertiesChangedEvent&, RtcControl& self) {
            self.eventsLog_->Log(kDebug, "Session Properties Updated. Subscribers: {}",
                                 HasSubscribers(self.SignalSessionPropertiesChanged));
            self.SignalSessionPropertiesChanged(&self);
          }),
      OnKind<E::kLocalAccessMaskChangedFieldNumber, &E::has_local_access_mask_changed,
             &E::local_access_mask_changed>(
          [](const E::LocalAccessMaskChangedEvent& e, RtcControl& self) {
            self.eventsLog_->Log(kDebug, "Local Access Mask Changed. Subscribers: {}",
                                 HasSubscribers(self.SignalAccessMaskChanged));
            self.accessMask_.Set(e.access_mask(), false);
            self.SignalAccessMaskChanged(&self);
          }),
      OnKind<E::kControlReadyFieldNumber, &E::has_control_ready, &E::control_ready>(
          [](const E::ControlReadyEvent&, RtcControl& self) { self.OnControlReady(); }),
      OnKind<E::kControlGetStateFieldNumber, &E::has_control_get_state, &E::control_get_state>(
          [](const E::ControlGetStateEvent& e, RtcControl& self) {
            self.stateLog_->Log(kDebug, "Control state requested by: {}", e.control_id());
            // The id is that of the asking hub, as filled in by SendControlGetState. The hub does
            // not answer by itself: a subscriber has to call SendControlSetState with this id as
            // the target.
            self.OnControlStateRequested(e.control_id());
          }),
      OnKind<E::kControlSetStateFieldNumber, &E::has_control_set_state, &E::control_set_state>(
          [](const E::ControlSetStateEvent& e, RtcControl& self) {
            self.stateLog_->Log(kDebug, "Control state set for: {}", e.control_id());
            // The answer can pass through several hubs, so each compares the target with its own
            // id. A state meant for hub A that reaches hub B changes nothing there, but
            // HandleRecord still relays it onwards.
            if (e.control_id() == self.controlId_) self.ApplyControlState(e);
          }),
      OnKind<E::kInputInjectorControlFieldNumber, &E::has_input_injector_control,
             &E::input_injector_control>(
          [](const E::InputInjectorControlEvent& e, RtcControl& self) {
            self.eventsLog_->Log(kDebug, "Inject control. Subscribers: {}",
                                 HasSubscribers(self.SignalInputInjectorControl));
            self.SignalInputInjectorControl(&self, e);
          }),
      OnKind<E::kLocalMouseFieldNumber, &E::has_local_mouse, &E::local_mouse>(
          [](const E::LocalMouseEvent& e, RtcControl& self) {
            self.eventsLog_->Log(kDebug, "Local Mouse Moved");
            self.OnLocalMouseEvent(e.mouse(), e.blocked());
          }),
      OnKind<E::kLocalMouseControlFieldNumber, &E::has_local_mouse_control,
             &E::local_mouse_control>([](const E::LocalMouseControlEvent& e, RtcControl& self) {
        self.eventsLog_->Log(kDebug, "Local Mouse Control");
        self.SignalLocalMouseControl(&self, e);
      }),
      OnKind<E::kMediaControlFieldNumber, &E::has_media_control, &E::media_control>(
          [](const rtcproto::MediaControlMesg& e, RtcControl& self) {
            self.eventsLog_->Log(kDebug, "Local media control");
            self.OnLocalMediaControl(e);
          }),
      OnKind<E::kDisplayCaptureControlFieldNumber, &E::has_display_capture_control,
             &E::display_capture_control>(
          [](const E::DisplayCaptureControlEvent& e, RtcControl& self) {
            self.eventsLog_->Log(kDebug, "Display Capture Control Event");
            self.OnDisplayCaptureControl(e);
          }),
      OnKind<E::kAuthSucceededFieldNumber, &E::has_auth_succeeded, &E::auth_succeeded>(
          [](const E::AuthSucceededEvent& e, RtcControl& self) {
            self.eventsLog_->Log(kDebug, "Auth Succeeded");
            AuthInfo info;
            info.kind = e.auth_type();
            if (e.has_user_name()) info.user.emplace(e.user_name());
            info.rights.Set(e.access_mask(), false);
            info.canConnectToAnySession = e.any_session();
            // Without a user the session is limited to the console whatever the event says: no
            // user_name with console_only false still gives consoleOnly true. With a user the
            // event's own value is taken.
            info.consoleOnly = info.user ? e.console_only() : true;
            self.rightsKnown_ = true;  // the subscribers set the mask
            self.OnAuthSucceeded(info);
          }),
      OnKind<E::kAuthRequestReceivedFieldNumber, &E::has_auth_request_received,
             &E::auth_request_received>([](const E::AuthRequestReceivedEvent&, RtcControl& self) {
        self.eventsLog_->Log(kDebug, "Auth Requested");
        self.OnAuthRequestReceived();
      }),
      OnKind<E::kRestorePhysicalDisplayConfigFieldNumber, &E::has_restore_physical_display_config,
             &E::restore_physical_display_config>(
          [](const E::RestorePhysicalDisplayConfig& e, RtcControl& self) {
            self.eventsLog_->Log(kDebug, "Restore pyhsical display config");
            self.OnRestorePhysicalDisplayConfig(e);
          }),
      OnKind<E::kSessionClosingFieldNumber, &E::has_session_closing, &E::session_closing>(
          [](const E::SessionClosing&, RtcControl& self) {
            self.eventsLog_->Log(kDebug, "Session Closing");
            self.OnSessionClosing();
          }),
      OnKind<E::kVirtualDisplaysReconfigurationFieldNumber,
             &E::has_virtual_displays_reconfiguration, &E::virtual_displays_reconfiguration>(
          [](const E::VirtualDisplaysReconfiguration& e, RtcControl& self) {
            self.eventsLog_->Log(kDebug, "Virtual display reconfiguration: {} (control={})",
                                 e.reconfiguring(), fmt::ptr(&self));
            self.OnVirtualDisplaysReconfiguration(e.reconfiguring());
          }),
      OnKind<E::kVirtualDisplaysReconfigureResultFieldNumber,
             &E::has_virtual_displays_reconfigure_result, &E::virtual_displays_reconfigure_result>(
          [](const E::VirtualDisplaysReconfigureResult& e, RtcControl& self) {
            self.eventsLog_->Log(kDebug,
                                 "Virtual displays reconfigure result: status={} deliveredCount={}",
                                 static_cast<int>(e.status()), e.delivered_display_ids_size());
            self.OnVirtualDisplaysReconfigureResult(e);
          }),
      OnKind<E::kStatsFieldNumber, &E::has_stats, &E::stats>(
          [](const rtcproto::StatsMesg& e, RtcControl& self) {
            self.eventsLog_->Log(kDebug, "Record stats");
            self.OnLocalStats(e);
          }),
      OnKind<E::kRequestStatsFieldNumber, &E::has_request_stats, &E::request_stats>(
          [](const E::RequestStats&, RtcControl& self) {
            self.eventsLog_->Log(kDebug, "Request stats");
            self.OnRequestStats();
          }),
      OnKind<E::kDisplayCaptureControllerCommandsFieldNumber,
             &E::has_display_capture_controller_commands, &E::display_capture_controller_commands>(
          [](const E::DisplayCaptureControllerCommands& e, RtcControl& self) {
            self.eventsLog_->Log(kDebug, "Display Capture Controller Command");
            self.OnDisplayCaptureControllerCommands(e);
          }),
      OnKind<E::kActiveConnectionInfosFieldNumber, &E::has_active_connection_infos,
             &E::active_connection_infos>(
          [](const rtcproto::ActiveConnectionInfosMesg& e, RtcControl& self) {
            self.eventsLog_->Log(kDebug, "Active Connections Updated: {}", e.connections_size());
            self.state_.RecordActiveConnectionInfos(e);
            self.OnActiveConnectionInfos(e);
          }));
  visitor.Visit(handled, *this);

  // The subscribers have run by now, so the local process reacts before the others, and a receiver
  // attached by one of them still gets the event. Events that are not local stop here, since
  // HandleRecord relays their whole record with its hops.
  if (!local || !HasRelayReceivers()) return;
  if (filtered && filtered->ByteSizeLong() == 0) return;
  // The ready envelope holds the event as it was before filtering, so it may be reused only if
  // nothing was removed; otherwise the refused rights would go out to the other hubs.
  if (envelope && !filtered) {
    Relay(*envelope);
  } else {
    Relay(MakeEventEnvelope(controlId_, handled));
  }
}

void RtcControl::ApplyControlState(const rtcproto::ControlEvent_ControlSetStateEvent& state) {
  stateLog_->Log(kDebug, "Control state applying state");
  const auto lines = state_.Apply(state, controlId_);
  if (lines) {
    for (const std::string& line : *lines) stateLog_->Log(kDebug, line);
  }
  // A state without a mask leaves the present one in place. The wait for rights ends all the same,
  // because the answer has come, and held requests are then judged by whatever the mask holds.
  if (state.has_access_mask()) accessMask_.Set(state.access_mask(), false);
  rightsKnown_ = true;
  OnControlStateApplied();
}

void RtcControl::OnAccessMaskChanged(uint32_t mask) {
  SignalAccessMaskChanged(this);
  // Subscribers are told at every hub, but the viewer gets its report only from the hub that holds
  // the stream; the others would relay further copies towards it.
  if (!stream_) return;
  ControlPeer report;
  *report.mutable_auth() = MakeAccessMaskReport(mask);
  SendPeerMessage(report, true);
}

// ---- Senders ----

void RtcControl::SendDisplayConfigChanged(const rtcproto::DisplayConfigMesg& config) {
  ControlEvent event;
  *event.mutable_display_config_changed()->mutable_display_config() = config;
  DispatchEvent(event, true);
}

void RtcControl::ForceDisconnect(const rtcproto::ErrorMesg& error, const std::string& reason) {
  // The reason goes only into the log, while the error travels in the event to subscribers and
  // other hubs. An unknown compression type gives "Forcing disconnect: Unknown compression type -
  // Error: 10". Nothing is closed here; ending the session is left to those who receive
  // SignalForceDisconnect.
  log_->Log(Logger::Info, "Forcing disconnect: {} - Error: {}", reason,
            static_cast<int>(error.code()));
  ControlEvent event;
  *event.mutable_force_disconnect()->mutable_error() = error;
  DispatchEvent(event, true);
}

void RtcControl::SendSessionPropertiesChanged() {
  ControlEvent event;
  event.mutable_session_properties_changed();
  DispatchEvent(event, true);
}

void RtcControl::SendControlGetState() {
  // Set before the event goes out, because the answer or a desktop request may arrive while
  // DispatchEvent is still running; set later, such a request would be judged without waiting for
  // the rights.
  stateAsked_ = true;
  ControlEvent event;
  // The id tells the answering hub whom to address. The event also runs through this hub's own
  // Dispatch, so OnControlStateRequested is raised here too, with the hub's own id.
  event.mutable_control_get_state()->set_control_id(controlId_);
  DispatchEvent(event, true);
}

void RtcControl::SendControlSetState(const std::string& target) {
  // The live mask is kept in accessMask_, apart from state_, so it is copied in just before the
  // snapshot; without this the target could receive an outdated mask.
  state_.SetAccessMask(accessMask_.Get());
  ControlEvent event;
  *event.mutable_control_set_state() = state_.Snapshot(target);
  DispatchEvent(event, true);
}

void RtcControl::SendInputInjectorControl(
    const rtcproto::ControlEvent_InputInjectorControlEvent& control) {
  ControlEvent event;
  *event.mutable_input_injector_control() = control;
  DispatchEvent(event, true);
}

void RtcControl::SendInputInjectorControl(
    rtcproto::ControlEvent_InputInjectorControlEvent&& control) {
  // For callers that can give the message up: it is moved into the event and then into the
  // envelope, so Dispatch can relay it without another copy. The overload above copies and leaves
  // the caller's object alone.
  ControlEvent event;
  *event.mutable_input_injector_control() = std::move(control);
  DispatchOwnEvent(std::move(event));
}

void RtcControl::SendLocalMouseControl(
    const rtcproto::ControlEvent_LocalMouseControlEvent& control) {
  ControlEvent event;
  *event.mutable_local_mouse_control() = control;
  DispatchEvent(event, true);
}

void RtcControl::SendLocalMouseEvent(const rtcproto::MouseEvent& mouse, bool blocked) {
  ControlEvent event;
  *event.mutable_local_mouse()->mutable_mouse() = mouse;
  event.mutable_local_mouse()->set_blocked(blocked);
  DispatchEvent(event, true);
}

void RtcControl::SendDisplayCaptureControl(
    const rtcproto::ControlEvent_DisplayCaptureControlEvent& control) {
  ControlEvent event;
  *event.mutable_display_capture_control() = control;
  DispatchEvent(event, true);
}

void RtcControl::SendMediaControl(const rtcproto::MediaControlMesg& control) {
  ControlEvent event;
  *event.mutable_media_control() = control;
  DispatchEvent(event, true);
}

void RtcControl::SendAuthSucceeded(const AuthInfo& info) {
  ControlEvent event;
  // Mirrors the AuthSucceeded handler in Dispatch, which rebuilds an AuthInfo from these fields
  // for local subscribers as well; a value not copied in both places is lost. The user travels as
  // a SID string. Left unset when there is no user, it makes the receiver set consoleOnly to true
  // even if false is sent here.
  auto* auth = event.mutable_auth_succeeded();
  auth->set_auth_type(info.kind);
  if (info.user) auth->set_user_name(info.user->GetSidString());
  auth->set_access_mask(info.rights.Get());
  auth->set_any_session(info.canConnectToAnySession);
  auth->set_console_only(info.consoleOnly);
  DispatchEvent(event, true);
}

void RtcControl::SendAuthRequestReceived() {
  ControlEvent event;
  event.mutable_auth_request_received();
  DispatchEvent(event, true);
}

void RtcControl::SendStats(const rtcproto::StatsMesg& stats) {
  ControlEvent event;
  *event.mutable_stats() = stats;
  DispatchEvent(event, true);
}

void RtcControl::SendVirtualDisplaysReconfiguration(bool reconfiguring) {
  ControlEvent event;
  event.mutable_virtual_displays_reconfiguration()->set_reconfiguring(reconfiguring);
  DispatchEvent(event, true);
}

void RtcControl::SendDisplayCaptureControllerCommands(
    const rtcproto::ControlEvent_DisplayCaptureControllerCommands& commands) {
  ControlEvent event;
  *event.mutable_display_capture_controller_commands() = commands;
  DispatchEvent(event, true);
}

// ---- Statistics ----

void RtcControl::SetWebrtcStats(std::vector<WebrtcStat> stats) {
  webrtcStats_ = std::move(stats);
  // Connection statistics stay in this process: they are stored and signalled, with no event and
  // no relay. The signal passes the stored member because the argument has been moved from.
  OnWebrtcStats(webrtcStats_);
}

void RtcControl::SetLocalConnectionStats(std::shared_ptr<StatsPeerConnectionJSON> stats) {
  localStats_ = std::move(stats);
  OnLocalConnectionStats(localStats_);
}

void RtcControl::SetRemoteConnectionStats(std::shared_ptr<StatsPeerConnectionJSON> stats) {
  // The first non-null report is kept and later ones only replace remoteStats_: after reports a, b
  // and c the first is still a and the latest is c. The copy has to come before the move on the
  // next line, which leaves stats null.
  if (!firstRemoteStats_) firstRemoteStats_ = stats;
  remoteStats_ = std::move(stats);
  OnRemoteConnectionStats(remoteStats_);
}

}  // namespace zarn
