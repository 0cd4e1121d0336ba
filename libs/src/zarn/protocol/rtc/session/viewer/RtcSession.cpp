#include "zarn/protocol/rtc/session/viewer/RtcSession.h"

#include <algorithm>

#include "webrtc/BitrateBounds.h"
#include "zarn/base/DelimitedMessage.h"
#include "zarn/protocol/messages/ControlRelay.h"
#include "zarn/protocol/messages/SessionInfo.h"

namespace zarn {

namespace {

using Slot = SignalConnections;
constexpr size_t kMaxPrefixBytes = 5;

enum class Prefix { Complete, Incomplete, Malformed };

// The varint32 length prefix at the front of `input`, without consuming it.
Prefix PeekPrefix(ByteInputStream& input, uint64_t& length) {
  const uint8_t* data = input.Data();
  const uint64_t available = input.Available();
  uint64_t value = 0;
  for (size_t i = 0; i < kMaxPrefixBytes; ++i) {
    if (i == available) return Prefix::Incomplete;
    value |= static_cast<uint64_t>(data[i] & 0x7f) << (7 * i);
    if ((data[i] & 0x80) == 0) {
      length = value;
      return Prefix::Complete;
    }
  }
  return Prefix::Malformed;
}

}  // namespace

RtcSession::RtcSession(std::shared_ptr<Logger::LogComponent> logger, ThreadRunner* runner)
    : log_(logger->CreateChild("rtc_sess")),
      control_(std::make_shared<RtcControl>(log_, "rtc")),
      ping_(log_),
      statsSender_(log_),
      compress_(log_),
      runner_(runner),
      connections_(runner, "rtc_sess") {
  control_->SetRunner(runner);
}

RtcSession::~RtcSession() {
  log_->Log(Logger::Info, "Destroying");
  // Nothing reaches the session from here on, not even the hub's own signals.
  connections_.DisconnectAll(false);
  runner_.Cancel();
}

void RtcSession::SetOutput(ByteOutputStream* output) { control_->SetControlStream(output); }

void RtcSession::SetIdleTimeout(const TimeVal& limit) {
  if (!idleTimeout_) {
    idleTimeout_ = std::make_unique<SessionIdleTimeout>(log_);
    idleTimeout_->SetControl(control_);
  }
  idleTimeout_->SetIdleTimeout(limit);
}

void RtcSession::SetMaxSessionTimeout(const TimeVal& duration) {
  if (!maxSessionTimeout_) {
    maxSessionTimeout_ = std::make_unique<MaxSessionTimeout>(log_);
    maxSessionTimeout_->SetControl(control_);
  }
  maxSessionTimeout_->SetMaxSessionTimeout(duration);
}

void RtcSession::SetBitrates(uint32_t start, uint32_t min, uint32_t max, uint32_t maxAllowed) {
  startBitrate_ = start;
  minBitrate_ = min;
  maxBitrate_ = max;
  maxAllowedBitrate_ = maxAllowed;
}

bool RtcSession::Init(std::shared_ptr<RtcPeerInterface> peer) {
  // Remote control wants frames shown as they arrive, not smoothed: the older stack's receivers
  // keep no jitter delay from the first session on.
  webrtc::SetZeroJitterDelay(true);
  peer_ = std::move(peer);

  connections_.Add(peer_->closed.connect(Slot::SameThreadWithLifetimeCheck(
      connections_, [this](RtcPeerInterface::CloseReason) { OnPeerClosed(); })));
  connections_.Add(peer_->stats.connect(Slot::SameThreadWithLifetimeCheck(
      connections_,
      [this](const std::vector<WebrtcStat>& stats) { control_->SetWebrtcStats(stats); })));

  control_->SetSession(this);
  ThreadRunner* runner = peer_->GetRunner();
  if (runner) {
    control_->SetRunner(runner);
    runner_.Reset(runner);
    connections_.SetRunner(runner);
  }

  connections_.Add(control_->OnControlReady.connect(
      Slot::SameThreadWithLifetimeCheck(connections_, [this] { OnControlReadySignal(); })));
  connections_.Add(control_->OnPeerInfo.connect(Slot::SameThreadWithLifetimeCheck(
      connections_, [this](const rtcproto::PeerInfoMesg& info) { viewerPeerInfo_ = info; })));
  connections_.Add(control_->OnAuthSucceeded.connect(Slot::SameThreadWithLifetimeCheck(
      connections_, [this](const RtcControl::AuthInfo& info) { SetAuthInfo(info); })));
  connections_.Add(control_->OnPeerSignal.connect(Slot::AsyncWithLifetimeCheck(
      connections_, [this](const std::string& text) { OnIncomingPeerSignal(text); })));

  connections_.Add(peer_->messageIntercept.connect(Slot::SameThreadWithLifetimeCheck(
      connections_,
      [this](const std::string& text, bool& handled) { OnOutgoingPeerSignal(text, handled); })));

  compress_.SetControl(control_);
  compress_.SetSession(this);
  ping_.SetControl(control_);
  statsSender_.SetControl(control_);

  peer_->SetBitrates(startBitrate_, minBitrate_, maxBitrate_);

  bulkTransferManager_ = std::make_unique<BulkTransferSessionManager>(log_);
  connections_.Add(control_->OnSessionClosing.connect(Slot::SameThreadWithLifetimeCheck(
      connections_, [this] { bulkTransferManager_->AbortAllSessions(); })));
  return true;
}

// ---- The control stream ----

bool RtcSession::Consume(ByteInputStream* input) {
  if (ended_) return false;
  const FilteringIOStream& filter = compress_.GetStream();
  const bool hadDecompressor = filter.HasDecompressor();
  while (input->Available() > 0) {
    uint64_t length = 0;
    const Prefix prefix = PeekPrefix(*input, length);
    if (prefix == Prefix::Incomplete) break;
    if (prefix == Prefix::Malformed) {
      EndForBadFrame("Malformed control message length");
      return false;
    }
    if (length > kMaxMessageBytes) {
      log_->Log(Logger::Error, "Control message of {} bytes is over the limit of {} bytes", length,
                kMaxMessageBytes);
      EndForBadFrame("Control message too large");
      return false;
    }
    // The record is reused from message to message, so that parsing keeps its allocations.
    if (!ReadDelimitedMessage(*log_, *input, *readRecord_.mutable_peer_in())) break;
    HandleViewerMessage();
    if (ended_) return false;
    if (filter.HasDecompressor() != hadDecompressor) break;
  }
  return true;
}

void RtcSession::HandleViewerMessage() {
  if (!Authenticating()) {
    control_->ProcessControlPeerAndEvent(readRecord_);
    return;
  }
  PreAuthUnit reduced = ReduceUnitBeforeAuth(readRecord_.peer_in());
  if (reduced.savedMediaStream) {
    pendingStreamRequest_.Clear();
    *pendingStreamRequest_.mutable_peer_in()->mutable_desktop_client()->mutable_add_media_stream() =
        *reduced.savedMediaStream;
  }
  rtcproto::ControlPeerAndEvent record;
  *record.mutable_peer_in() = std::move(reduced.unit);
  control_->ProcessControlPeerAndEvent(record);
}

void RtcSession::EndForBadFrame(const std::string& reason) {
  log_->Log(Logger::Error, "{} - disconnecting", reason);
  ended_ = true;
  rtcproto::ErrorMesg error;
  error.set_code(rtcproto::ErrorMesg::InternalServerError);
  error.set_text(reason);
  control_->ForceDisconnect(error, reason);
}

// ---- Authentication ----

void RtcSession::SetAuthInfo(const RtcControl::AuthInfo& info) {
  if (authInfo_) {
    log_->Log(Logger::Error, "Tried to set auth info multiple times");
  } else {
    authInfo_ = info;
    control_->GetAccessMask().Set(info.rights.Get(), true);
    control_->SendSessionPropertiesChanged();
  }
  if (pendingStreamRequest_.has_peer_in()) {
    // A copy: handling it may bring another authentication result that replays it again.
    const rtcproto::ControlPeerAndEvent request = pendingStreamRequest_;
    control_->ProcessControlPeerAndEvent(request);
  }
}

// ---- Control ready and the host's peer information ----

void RtcSession::OnControlReadySignal() {
  SendPeerInfo();
  runner_.RunAsync([this] { OnControlReady(); }, kControlReadyDelay);
}

void RtcSession::OnControlReady() {
  if (peer_) peer_->OnControlChannelReady();
}

void RtcSession::SendPeerInfo() {
  HostPeerInfoInputs inputs;
  for (int32_t method : settings.authMethods) {
    if (method > 0) inputs.authKinds.push_back(static_cast<uint32_t>(method));
  }
  const int policy = settings.persistentVirtualMonitorsPolicy;
  if (policy < 0 || policy > 2) {
    log_->Log(Logger::Error,
              "PersistPolicyToWire: unrecognized policy value {} — falling back to "
              "ClientControlled",
              policy);
  }
  inputs.persistentVirtualMonitorsPolicy = policy;
  inputs.peerConnection2 = peer_ && peer_->IsZrtcConnection();
  inputs.usbConfig = settings.usbConfig;
  inputs.allowPeerToChangeVideoCodec = settings.allowPeerToChangeVideoCodec;
  rtcproto::PeerInfoMesg info = MakeHostPeerInfo(inputs);
  info.set_max_virtual_displays(settings.maxVirtualDisplays);
  info.set_privacy_mode_available(settings.privacyModeAvailable);

  control_->OnBeforeSendPeerInfo(info);
  rtcproto::ControlPeer message;
  *message.mutable_peer_info() = std::move(info);
  control_->SendPeerMessage(message, true);
}

// ---- Peer signalling over the control channel ----

void RtcSession::OnOutgoingPeerSignal(const std::string& text, bool& handled) {
  // Only the stream itself reaches the viewer with it; relay subscribers cannot deliver a
  // message sent without relaying, so the signalling service carries it then.
  if (!peer_ || !SendPeerSignalDirectly(control_->GetControlStream() != nullptr, viewerPeerInfo_,
                                        peer_->GetConnectionState())) {
    return;
  }
  log_->Log(Logger::Debug, "Sending peer message directly");
  rtcproto::ControlPeer message;
  message.mutable_peer_signal()->set_data(text);
  control_->SendPeerMessage(message, false);
  handled = true;
}

void RtcSession::OnIncomingPeerSignal(const std::string& text) {
  if (peer_) peer_->OnReceivedSignalFromPeer(peer_->GetPeerId(), text);
}

// ---- Closing ----

void RtcSession::OnPeerClosed() {
  rtcproto::ControlEvent closing;
  closing.mutable_session_closing();
  control_->DispatchEvent(closing, true);
}

}  // namespace zarn
