/*
 * Runs one peer session over the webrtc stack. Init builds the observers, codec factories and
 * connection and subscribes member handlers to their signals; if it fails, connection_ stays null.
 * Signalling enters through OnReceivedSignalFromPeer and leaves through SendMessage, and created
 * offers and answers both end in OnCreateSuccess. The flag remoteDescriptionSeen_ steers the
 * outgoing message type, the timers and renegotiation, while timeouts_ holds the timers that would
 * end the session. Timeouts, fatal failures and a remote close message all meet in Close, whose
 * work closed_ limits to one run.
 */
#include "zarn/protocol/rtc/peer/PeerConnection.h"

#include <algorithm>

#include "cricket/VideoFrame.h"
#include "rtc/RefCountedObject.h"
#include "rtc/Thread.h"
#include "webrtc/BitrateBounds.h"
#include "webrtc/PortAllocatorFactory.h"
#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/GrowableMemoryStream.h"
#include "zarn/base/StaticMemoryStream.h"
#include "zarn/base/ThreadRunnerRtc.h"
#include "zarn/protocol/rtc/peer/HeaderExtensionConflict.h"
#include "zarn/protocol/rtc/peer/RtcDesktopVideoCapturer.h"

namespace zarn {
namespace {

// 64 MiB, or 67108864 bytes, given to the stream in SendMessage as its limit. The ull suffix keeps
// the product in 64-bit arithmetic.
constexpr uint64_t kMaxEncodedMessage = 64ull * 1024 * 1024;

// Null means that the kind has no name here, and OnStateChange then logs nothing.
const char* StateKindName(int kind) {
  switch (kind) {
    case webrtc::PeerConnectionObserver::kSignalingState:
      return "Signaling";
    case webrtc::PeerConnectionObserver::kIceState:
      return "Ice";
    default:
      return nullptr;
  }
}

const char* GatheringStateName(int state) {
  switch (state) {
    case 0:
      return "New";
    case 1:
      return "Gathering";
    case 2:
      return "Complete";
    default:
      return nullptr;
  }
}

// Splits at "\r\n" only; a lone "\n" stays inside its line. The piece after the last separator is
// kept even when empty, so "a\r\nb\r\n" gives "a", "b" and "", and joining them again restores the
// final line break. Empty text gives one empty line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    const size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

}  // namespace

void PeerConnection::CreateSessionDescriptionObserverCallbacks::OnSuccess(
    webrtc::SessionDescriptionInterface* desc) {
  // A receiver that keeps the description clears the pointer.
  success(desc);
  // OnCreateSuccess sets the pointer to null once the stack owns the description, which makes this
  // delete do nothing. When no slot runs, or the slot returns early, the description is freed
  // here.
  delete desc;
}

void PeerConnection::VideoRenderer::RenderFrame(const cricket::VideoFrame* videoFrame) {
  if (!videoFrame) return;
  // The cast is unchecked, so the track's frames must carry a BitmapBuffer as their native handle.
  // A null handle is not filtered out and reaches the receivers as null.
  frame(static_cast<const BitmapBuffer*>(videoFrame->GetNativeHandle()));
}

PeerConnection::PeerConnection() = default;

PeerConnection::~PeerConnection() {
  // The logger is null when Init never ran.
  if (log_) log_->Log(Logger::Debug, "Destroying");
  connections_.DisconnectAll(false);
  // The stack's tracks may outlive this object: they must not reach the renderers any more.
  if (connection_) {
    auto remote = connection_->remote_streams();
    for (size_t i = 0; i < remote->count(); ++i) {
      for (const auto& track : remote->at(i)->GetVideoTracks()) {
        for (const auto& renderer : renderers_) track->RemoveRenderer(renderer.get());
      }
    }
  }
}

// Works on whole lines and matches by substring. Separators are written only between kept lines,
// so a dropped line leaves no blank one: "x\r\na=sendonly\r\n" splits into "x", "a=sendonly" and
// "", and comes out as "x\r\n". The drop tests run first, so a line that matches one of them is
// gone whatever else it contains.
std::string PeerConnection::MungeSdp(const std::string& sdp, uint32_t opusBitrate) {
  std::vector<std::string> kept;
  for (std::string& line : SplitLines(sdp)) {
    if (line.find("goog-remb") != std::string::npos) continue;
    if (line.find("a=sendonly") != std::string::npos) continue;
    if (line.find("fmtp:111") != std::string::npos) {
      line += " stereo=1 maxptime=10 ptime=10";
      line += " maxaveragebitrate=" + std::to_string(opusBitrate);
    }
    kept.push_back(std::move(line));
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += "\r\n";
    out += kept[i];
  }
  return out;
}

const char* PeerConnection::SignalingStateName(int state) {
  static const char* const kNames[] = {"Stable",      "LocalOffer",     "PrAnswer",
                                       "RemoteOffer", "RemotePrAnswer", "Closed"};
  // The range check keeps the index inside the table: 5 gives "Closed", while -1 or 6 gives
  // "Unknown".
  return state >= 0 && state <= 5 ? kNames[state] : "Unknown";
}

const char* PeerConnection::IceConnectionStateName(int state) {
  static const char* const kNames[] = {"New",    "Checking",     "Connected", "Completed",
                                       "Failed", "Disconnected", "Closed"};
  return state >= 0 && state <= 6 ? kNames[state] : "Unknown";
}

// Must run before the other operations, since most of them log through log_ without checking it.
// Success is seen through HasStackConnection, as nothing is returned or thrown here for a stack
// that could not be built.
void PeerConnection::Init(std::shared_ptr<Logger::LogComponent> logger, rtc::Thread* workerThread,
                          const std::string& certificateDer, const std::string& privateKeyDer,
                          const std::vector<RtcIceServer>& iceServers,
                          webrtc::PortAllocatorFactoryInterface* allocatorFactory,
                          const std::string& connectionId, const std::string& secondId,
                          webrtc::PeerConnectionInterface::IceTransportsType iceTransports) {
  log_ = logger->CreateChild("pc");
  certificate_ = certificateDer;
  privateKey_ = privateKeyDer;
  connectionId_ = connectionId;
  secondId_ = secondId;
  // The runner is set on both task trackers and on connections_ before the first Subscribe,
  // because Subscribe wraps each slot in a same-thread check made from connections_.
  runner_ = ThreadRunnerRtc::Current();
  tasks_.Reset(runner_);
  timeouts_.Reset(runner_);
  connections_.SetRunner(runner_);

  audioModule_ = new rtc::RefCountedObject<RtcAudioModule>(log_);

  statsObserver_ = new rtc::RefCountedObject<StatsObserverCallbacks>();
  Subscribe(statsObserver_->complete, [this](const webrtc::StatsReports& r) { OnStats(r); });
  setObserver_ = new rtc::RefCountedObject<SetSessionDescriptionObserverCallbacks>();
  Subscribe(setObserver_->success, [this] { OnSetSuccess(); });
  Subscribe(setObserver_->failure, [this](const std::string& e) { OnSetFailure(e); });
  createObserver_ = new rtc::RefCountedObject<CreateSessionDescriptionObserverCallbacks>();
  Subscribe(createObserver_->success,
            [this](webrtc::SessionDescriptionInterface*& d) { OnCreateSuccess(d); });
  Subscribe(createObserver_->failure, [this](const std::string& e) { OnCreateFailure(e); });
  identityService_ = new IdentityGeneratorCallbacks();
  Subscribe(identityService_->request, [this](const std::string& name, const std::string& cn,
                                              webrtc::DTLSIdentityRequestObserver* observer) {
    RequestIdentity(name, cn, observer);
  });

  webrtc::PeerConnectionInterface::RTCConfiguration configuration;
  for (const RtcIceServer& server : iceServers) {
    configuration.servers.push_back({server.url, server.username, server.password});
  }
  configuration.type = iceTransports;

  // These are subscribed before the factory gets them, so that the first codec request already
  // finds its handler.
  encoderFactory_ = new PeerConnectionVideoEncoderFactory(*log_);
  decoderFactory_ = new PeerConnectionVideoDecoderFactory(*log_);
  Subscribe(encoderFactory_->create,
            [this](webrtc::VideoCodecType t, webrtc::VideoEncoder** e) { OnCreateEncoder(t, e); });
  Subscribe(decoderFactory_->create,
            [this](webrtc::VideoCodecType t, webrtc::VideoDecoder** d) { OnCreateDecoder(t, d); });

  // The calling thread becomes the stack's signalling thread, which is why the handlers can touch
  // the members without locks.
  rtc::Thread* signaling = rtc::Thread::Current();
  factory_ = webrtc::CreatePeerConnectionFactory(workerThread, signaling, audioModule_.get(),
                                                 encoderFactory_, decoderFactory_);
  if (!factory_) {
    // The stack deleted both codec factories; the identity service was never handed over.
    delete identityService_;
    identityService_ = nullptr;
    log_->Log(Logger::Error, "Could not create the peer connection factory");
    return;
  }
  // The stack gets this object as a plain observer pointer, so it must stay alive while the
  // connection can still report to it.
  connection_ = factory_->CreatePeerConnection(configuration, nullptr, allocatorFactory,
                                               identityService_, this);
  if (!connection_) {
    log_->Log(Logger::Error, "Could not create the peer connection");
  }
}

// Both names are ignored: each request gets the certificate and key given to Init. The answer
// comes from a later task instead of from inside the stack's call, and keep holds a reference so
// that the observer lives until then.
void PeerConnection::RequestIdentity(const std::string&, const std::string&,
                                     webrtc::DTLSIdentityRequestObserver* observer) {
  rtc::scoped_refptr<webrtc::DTLSIdentityRequestObserver> keep(observer);
  tasks_.RunAsync([this, keep] { keep->OnSuccess(certificate_, privateKey_); });
}

// A dropped disconnect timer must not stay counted as armed, or the next disconnected report would
// arm nothing and the connection would never close.
void PeerConnection::CancelTimeouts() {
  // One-off work such as identity answers and new-stream announcements runs on tasks_, so
  // cancelling here does not drop it.
  timeouts_.Cancel();
  disconnectTimerArmed_ = false;
}

// Starts the session from this side. The offer is created asynchronously and sent from
// OnCreateSuccess; until a remote description or an ICE connection arrives, the connect timer is
// what ends the attempt.
void PeerConnection::ConnectToPeer(const std::string& peerId) {
  peerId_ = peerId;
  log_->Log(Logger::Debug, "PeerConnection: Connecting to peer: {}", peerId);
  if (connection_) connection_->CreateOffer(createObserver_.get(), &constraints_);
  // Has to come before the RunAsync below, or it would cancel the new timer as well.
  CancelTimeouts();
  // Set before any answer has come, so that a timeout still tells the peer that this side gave up.
  maySendClose_ = true;
  timeouts_.RunAsync([this] { Close(connect::PeerConnectionCloseMesg::PeerUnavailable); },
                     connectTimeout_);
}

// Handles offers and answers alike. The peer gets the text rewritten by MungeSdp, while the local
// stack is given the description unchanged. The pointer is a reference to the one held by the
// observer's OnSuccess, and leaving it set on the early return lets that method free the
// description.
void PeerConnection::OnCreateSuccess(webrtc::SessionDescriptionInterface*& desc) {
  log_->Log(Logger::Debug, "CreateSessionDescriptionObserver - Success");
  if (connection_) {
    log_->Log(Logger::Debug, "Signaling State is: {}",
              SignalingStateName(connection_->signaling_state()));
  }
  if (!connection_ || !desc) return;
  connect::PeerConnectionMesg message;
  std::string text;
  desc->ToString(&text);
  message.mutable_sdp()->set_type(desc->type());
  message.mutable_sdp()->set_sdp(MungeSdp(text, opusBitrate_));
  // Before any remote description this can only be the opening offer. Afterwards, answers and
  // renegotiation offers both go out as PeerSignalDescription, and the type inside the message
  // tells them apart.
  SendMessage(remoteDescriptionSeen_ ? PeerSignalDescription : PeerSignalOffer, message);
  log_->Log(Logger::Debug, "Sending Session Description: {}", message.sdp().sdp());
  connection_->SetLocalDescription(setObserver_.get(), desc);
  desc = nullptr;  // the stack owns it now
}

void PeerConnection::OnCreateFailure(const std::string& error) {
  log_->Log(Logger::Error, "CSD Failure: {}", error);
  Close(connect::PeerConnectionCloseMesg::WebRtcInternalError);
}

void PeerConnection::OnSetSuccess() {
  log_->Log(Logger::Debug, "SetSessionDescriptionObserver::OnSuccess");
  if (connection_) {
    log_->Log(Logger::Debug, "Signaling State is: {}",
              SignalingStateName(connection_->signaling_state()));
  }
}

// Runs for local and remote descriptions alike, since both calls pass setObserver_. Nothing is
// closed here: a timer that is still armed goes on running and may end the session later.
void PeerConnection::OnSetFailure(const std::string& error) {
  log_->Log(Logger::Error, "Local Session description failured: {}", error);
}

// Encodes the message in its delimited form and raises outgoingSignal with the current peerId_. A
// message that cannot be encoded is logged and dropped, and the caller is not told. The bytes are
// copied into a string because the stream ends with this call.
void PeerConnection::SendMessage(PeerSignalType type, const connect::PeerConnectionMesg& message) {
  GrowableMemoryStream stream(kMaxEncodedMessage);
  if (!WriteDelimitedMessage(stream, message)) {
    log_->Log(Logger::Error, "Could not encode the message for the peer");
    return;
  }
  outgoingSignal(type, peerId_,
                 std::string(reinterpret_cast<const char*>(stream.Data()), stream.Length()));
}

// One message may carry a description, a close and a candidate, handled in that order. A refused
// or unreadable description returns at once, so the other parts of that message are not looked at.
void PeerConnection::OnReceivedSignalFromPeer(const std::string& peerId, const std::string& bytes) {
  connect::PeerConnectionMesg message;
  StaticMemoryStream stream(static_cast<const void*>(bytes.data()), bytes.size());
  if (!ReadDelimitedMessage(*log_, stream, message)) {
    log_->Log(Logger::Error, "Could not parse remote peer message");
    Close(connect::PeerConnectionCloseMesg::CouldNotParseMessage);
    return;
  }
  if (message.has_sdp()) {
    // Replies go to whoever sent the latest description, so a side that never called ConnectToPeer
    // learns its peer here.
    peerId_ = peerId;
    webrtc::SessionDescriptionInterface* desc =
        webrtc::CreateSessionDescription(message.sdp().type(), message.sdp().sdp());
    // Text that the stack cannot parse is only logged; the session and its timers stay as they
    // were.
    if (!desc) {
      log_->Log(Logger::Error, "Could not parse received session description message");
      return;
    }
    // The engine would take such a description, then fail every later one of its own, leaving
    // the viewer connected without video: it is refused at once, and the viewer is told.
    if (std::optional<HeaderExtensionConflict> conflict =
            HeaderExtensionConflict::Find(message.sdp().sdp())) {
      // The description was parsed but not handed to the stack, so it is still owned here.
      delete desc;
      log_->Log(Logger::Error, "Refusing remote description: {}", conflict->Describe());
      // Without this, a refusal of the very first description would close silently, because Close
      // sends its message only when the flag is set.
      maySendClose_ = true;
      Close(connect::PeerConnectionCloseMesg::CouldNotParseMessage);
      return;
    }
    log_->Log(Logger::Debug, "PeerConnection: Got SDP from peer - {}:{}", desc->type(),
              message.sdp().sdp());
    if (connection_) {
      connection_->SetRemoteDescription(setObserver_.get(), desc);
    } else {
      delete desc;
    }
    // The first remote description ends the connect timer and starts the description timer, 60000
    // ms by default, within which ICE must connect. Later descriptions cancel the pending timers
    // and start none.
    CancelTimeouts();
    if (!remoteDescriptionSeen_) {
      timeouts_.RunAsync([this] { Close(connect::PeerConnectionCloseMesg::UnableToEstablishP2P); },
                         TimeVal::FromMilliseconds(descriptionTimeoutMs_));
    }
    remoteDescriptionSeen_ = true;
    maySendClose_ = true;
    // The type is read from the message because desc now belongs to the stack or has been deleted.
    // An answer needs the remote offer, so SetRemoteDescription has to be called first.
    if (message.sdp().type() == "offer" && connection_) {
      connection_->CreateAnswer(createObserver_.get(), &constraints_);
    }
  }
  if (message.has_close()) {
    log_->Log(Logger::Info, "Got close message from remote: Reason: {}",
              static_cast<int>(message.close().reason()));
    // The peer has already closed, so Close must not send a close message back.
    maySendClose_ = false;
    Close(message.close().reason());
  }
  if (message.has_ice_candidate()) {
    const auto& part = message.ice_candidate();
    log_->Log(Logger::Info, "Got candidate: {}", part.candidate());
    std::unique_ptr<webrtc::IceCandidateInterface> candidate(
        webrtc::CreateIceCandidate(part.sdp_mid(), part.sdp_mline_index(), part.candidate()));
    if (!candidate) {
      log_->Log(Logger::Error, "Could not create ice candidate from sdp");
      return;
    }
    // Receivers of candidatePolicy veto by clearing this; with no receiver the candidate is
    // allowed. The second argument is true for a received candidate and false for one about to be
    // sent.
    bool allow = true;
    candidatePolicy(RtcIceCandidate{candidate->candidate().type()}, true, allow);
    if (!allow) {
      log_->Log(Logger::Info, "Dropping candidate of type: {} due to policy: {}",
                candidate->candidate().type(), part.candidate());
      return;
    }
    // The stack reads the candidate during the call and does not take it over, so the unique_ptr
    // still frees it.
    if (!connection_ || !connection_->AddIceCandidate(candidate.get())) {
      log_->Log(Logger::Error, "Could not add Ice candidate");
    }
  }
}

// Called for each local candidate the stack finds. The policy is asked before anything is sent, so
// a vetoed candidate appears in the log but not at the peer.
void PeerConnection::OnIceCandidate(const webrtc::IceCandidateInterface* candidate) {
  if (!candidate) return;
  connect::PeerConnectionMesg message;
  std::string line;
  candidate->ToString(&line);
  auto* part = message.mutable_ice_candidate();
  part->set_sdp_mid(candidate->sdp_mid());
  part->set_sdp_mline_index(candidate->sdp_mline_index());
  part->set_candidate(line);
  bool allow = true;
  candidatePolicy(RtcIceCandidate{candidate->candidate().type()}, false, allow);
  if (!allow) {
    log_->Log(Logger::Info, "Not sending candidate due to policy: {}", line);
    return;
  }
  log_->Log(Logger::Info, "Sending candidate: {}", line);
  SendMessage(PeerSignalCandidate, message);
}

void PeerConnection::OnRenegotiationNeeded() {
  // Before the first remote description no extra offer is made: the opening one comes from
  // ConnectToPeer, or the remote side makes it. Adding streams during setup therefore sends
  // nothing from here.
  if (remoteDescriptionSeen_ && !closed_ && connection_) {
    log_->Log(Logger::Info, "Recreating offer because of nego");
    connection_->CreateOffer(createObserver_.get(), &constraints_);
  } else {
    log_->Log(Logger::Info, "Renegotiation Needed - but not sending offer");
  }
}

void PeerConnection::OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState newState) {
  log_->Log(Logger::Info, "Signaling State: {}->{}", SignalingStateName(lastSignalingState_),
            SignalingStateName(newState));
  lastSignalingState_ = newState;
}

void PeerConnection::OnStateChange(StateType stateChanged) {
  if (const char* name = StateKindName(stateChanged)) {
    log_->Log(Logger::Info, "State Changed: {}", name);
  }
}

void PeerConnection::OnIceGatheringChange(
    webrtc::PeerConnectionInterface::IceGatheringState newState) {
  if (const char* name = GatheringStateName(newState)) {
    log_->Log(Logger::Info, "IceGatheringChange: {}", name);
  }
}

void PeerConnection::OnIceComplete() { log_->Log(Logger::Info, "IceCompleted"); }

void PeerConnection::OnIceConnectionChange(
    webrtc::PeerConnectionInterface::IceConnectionState newState) {
  using PCI = webrtc::PeerConnectionInterface;
  log_->Log(Logger::Info, "Connection State: {}->{}", IceConnectionStateName(lastIceState_),
            IceConnectionStateName(newState));
  // Saved before the overwrite, because the Checking branch below needs the state that came just
  // before.
  const int32_t last = lastIceState_;
  lastIceState_ = newState;
  if (newState == PCI::kIceConnectionConnected || newState == PCI::kIceConnectionCompleted) {
    wasConnected_ = true;
    CancelTimeouts();
  } else if (newState == PCI::kIceConnectionDisconnected) {
    // Repeated Disconnected reports do not restart the timer, so the limit runs from the first
    // one. With the default of 30000 ms, a second report after 20 s still leaves 10 s before
    // PeerWentDown.
    if (disconnectTimerArmed_) return;
    disconnectTimerArmed_ = true;
    timeouts_.RunAsync([this] { Close(connect::PeerConnectionCloseMesg::PeerWentDown); },
                       TimeVal::FromMilliseconds(disconnectTimeoutMs_));
  } else if (newState == PCI::kIceConnectionChecking && last == PCI::kIceConnectionDisconnected &&
             wasConnected_) {
    // Checking straight after Disconnected means that ICE is trying again, so an established
    // session gets its timer lifted. The Checking of a first connection does not reach this, and
    // its connect or description timer keeps running.
    CancelTimeouts();
  }
}

// Folds the last ICE state into the public states: Connected (2) and Completed (3) both give
// ConnectionConnected. Before the first report lastIceState_ is the closed value, so a new object
// answers ConnectionClosed.
int32_t PeerConnection::GetConnectionState() {
  switch (lastIceState_) {
    case 0:
      return ConnectionNew;
    case 1:
      return ConnectionConnecting;
    case 2:
    case 3:
      return ConnectionConnected;
    case 5:
      return ConnectionDisconnected;
    case 4:
      return ConnectionFailed;
    default:
      return ConnectionClosed;
  }
}

// Takes effect once; later calls, including those from timers that fire afterwards, return at the
// top. The closed signal is raised only when there is a stack connection.
void PeerConnection::Close(CloseReason reason) {
  if (closed_) return;
  // Set before any signal is raised, so a receiver that calls Close again from inside one returns
  // immediately.
  closed_ = true;
  if (log_) log_->Log(Logger::Info, "Closing. Reason:{}", static_cast<int>(reason));
  if (connection_) {
    // A close message needs an address as well as permission: with peerId_ empty there is nobody
    // to send it to.
    if (maySendClose_ && !peerId_.empty()) {
      connect::PeerConnectionMesg message;
      message.mutable_close()->set_reason(reason);
      SendMessage(PeerSignalClose, message);
    }
    for (const auto& stream : streams_) {
      if (stream->GetState() != rtc::SS_CLOSED) {
        // The reason is stored before the channel closes, so that it is already there when the
        // stream reports its end.
        stream->SetCloseError(static_cast<int>(reason));
        stream->CloseChannel();
      }
    }
    // The streams are taken down while the connection is still open, and receivers of closed run
    // before the stack itself is shut.
    TakeMediaDown();
    closed(reason);
    connection_->Close();
  }
  // Comes last so that the handlers stay subscribed while the stack closes.
  connections_.DisconnectAll(false);
}

// --- media, data channels, statistics ---

rtc::scoped_refptr<ConnectStreamInterface> PeerConnection::CreateDataChannel(
    const std::string& label, const webrtc::DataChannelInit* options) {
  // Null means that there is no connection or that the stack refused the channel. A returned
  // stream is also held in streams_, where Close and OwnsStream look for it and where it stays as
  // long as this object does.
  if (!connection_) return nullptr;
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel =
      connection_->CreateDataChannel(label, options);
  if (!channel) {
    log_->Log(Logger::Error, "Could not create data channel: {}", label);
    return nullptr;
  }
  rtc::scoped_refptr<DataChannelStreamInterface> stream =
      new rtc::RefCountedObject<DataChannelStreamInterface>(channel, label, *log_);
  streams_.push_back(stream);
  return stream;
}

rtc::scoped_refptr<ConnectStreamInterface> PeerConnection::CreateDataChannel(
    const std::string& label) {
  webrtc::DataChannelInit options;
  // A reliable, ordered channel. The -1 in both retransmit fields means that no limit is set, and
  // the -1 id leaves the choice of number to the stack.
  options.reliable = true;
  options.ordered = true;
  options.maxRetransmitTime = -1;
  options.maxRetransmits = -1;
  options.protocol = "";
  options.negotiated = false;
  options.id = -1;
  return CreateDataChannel(label, &options);
}

void PeerConnection::OnDataChannel(webrtc::DataChannelInterface* channel) {
  if (!channel) return;
  const std::string label = channel->label();
  log_->Log(Logger::Info, "DataChannel added: {}", label);
  rtc::scoped_refptr<DataChannelStreamInterface> stream =
      new rtc::RefCountedObject<DataChannelStreamInterface>(
          rtc::scoped_refptr<webrtc::DataChannelInterface>(channel), label, *log_);
  streams_.push_back(stream);
  // The wrapper is built at once, but newStream is raised from a later task, outside the stack's
  // callback. The captured reference keeps the stream alive until then.
  tasks_.RunAsync([this, stream, label] {
    newStream(rtc::scoped_refptr<ConnectStreamInterface>(stream.get()), label);
  });
}

bool PeerConnection::OwnsStream(const rtc::StreamInterface* stream) {
  return std::any_of(streams_.begin(), streams_.end(), [&](const auto& s) {
    // Both sides are compared as rtc::StreamInterface pointers, since a base part can have a
    // different address from the whole object.
    return static_cast<const rtc::StreamInterface*>(s.get()) == stream;
  });
}

void PeerConnection::SetAudioPuller(std::shared_ptr<RDClientAudioStreamPuller> puller,
                                    const TimeVal& gap) {
  if (!audioModule_) return;
  audioModule_->SetAudioPuller(std::move(puller));
  // A zero gap leaves the module's silence timeout as it is.
  if (!gap.IsZero()) audioModule_->SetSilenceTimeout(gap);
}

// An absent value leaves that bound unchanged. The stack's functions take no connection, so the
// bounds are not tied to this one. Values must fit in an int.
void PeerConnection::SetBitrates(std::optional<uint32_t> start, std::optional<uint32_t> min,
                                 std::optional<uint32_t> max) {
  if (start) webrtc::SetVideoStartBitrateBps(static_cast<int>(*start));
  if (min) webrtc::SetVideoMinBitrateBps(static_cast<int>(*min));
  if (max) webrtc::SetVideoMaxBitrateBps(static_cast<int>(*max));
}

// Takes over the capturer, also on failure: until a video source exists it is deleted here, and
// afterwards the source owns it, so the later error paths must not delete it. Either the capturer
// or the audio track may be null, but not both.
bool PeerConnection::AddStreams(const std::string& streamLabel, const std::string& videoTrackId,
                                RtcDesktopVideoCapturer* capturer, const std::string&,
                                webrtc::AudioTrackInterface* audioTrack, bool startSuspended) {
  if (!capturer && !audioTrack) {
    log_->Log(Logger::Error, "Trying to add empty streams");
    return false;
  }
  if (!factory_ || !connection_) {
    log_->Log(Logger::Error, "Could not create media stream");
    delete capturer;
    return false;
  }
  rtc::scoped_refptr<webrtc::MediaStreamInterface> stream =
      factory_->CreateLocalMediaStream(streamLabel);
  if (!stream) {
    log_->Log(Logger::Error, "Could not create media stream");
    delete capturer;
    return false;
  }
  // A lost audio track is only logged, and the stream goes on without it; a failure on the video
  // side ends the call with false.
  if (audioTrack && !stream->AddTrack(audioTrack)) {
    log_->Log(Logger::Error, "Could not add audio track");
  }
  rtc::scoped_refptr<webrtc::VideoSourceInterface> source;
  if (capturer) {
    source = factory_->CreateVideoSource(capturer, nullptr);
    if (!source) {
      log_->Log(Logger::Error, "Could not create videSource");
      delete capturer;
      return false;
    }
    rtc::scoped_refptr<webrtc::VideoTrackInterface> track =
        factory_->CreateVideoTrack(videoTrackId, source.get());
    if (!track) {
      log_->Log(Logger::Error, "Could not create videoTrack");
      return false;
    }
    if (!stream->AddTrack(track.get())) {
      log_->Log(Logger::Error, "Could not add video track");
      return false;
    }
  }
  if (!connection_->AddStream(stream.get())) {
    log_->Log(Logger::Error, "Could not add stream");
    return false;
  }
  if (source && startSuspended) source->Stop();
  log_->Log(Logger::Info, "Added Stream: {}", streamLabel);
  return true;
}

// Acts on the first local stream that has a video track with this id. False means no connection,
// no such track, or a track without a source.
bool PeerConnection::SuspendLocalVideo(const std::string& trackId, bool suspend) {
  if (connection_) {
    auto local = connection_->local_streams();
    for (size_t i = 0; i < local->count(); ++i) {
      rtc::scoped_refptr<webrtc::VideoTrackInterface> track = local->at(i)->FindVideoTrack(trackId);
      if (!track) continue;
      webrtc::VideoSourceInterface* source = track->GetSource();
      if (!source) {
        log_->Log(Logger::Error, "Video source was not available");
        return false;
      }
      if (suspend) {
        source->Stop();
      } else {
        source->Restart();
      }
      return true;
    }
  }
  log_->Log(Logger::Error, "Unable to control stream: {}", trackId);
  return false;
}

void PeerConnection::DumpStream(webrtc::MediaStreamInterface* stream) {
  log_->Log(Logger::Info, "   MediaStream: {}", stream->label());
  const auto video = stream->GetVideoTracks();
  log_->Log(Logger::Info, "    # Video Tracks: {}", video.size());
  for (const auto& t : video) {
    log_->Log(Logger::Info, "       Track Kind:{}, Label:{}, Enabled:{}, State:{}", t->kind(),
              t->id(), t->enabled() ? "YES" : "NO", static_cast<int>(t->state()));
  }
  const auto audio = stream->GetAudioTracks();
  log_->Log(Logger::Info, "    # Audio Tracks: {}", audio.size());
  for (const auto& t : audio) {
    log_->Log(Logger::Info, "       Track Kind:{}, Label:{}, Enabled:{}, State:{}, ", t->kind(),
              t->id(), t->enabled() ? "YES" : "NO", static_cast<int>(t->state()));
  }
}

void PeerConnection::OnAddStream(webrtc::MediaStreamInterface* stream) {
  if (!stream) return;
  log_->Log(Logger::Info, "Stream added: {}", stream->label());
  // The dump walks all tracks, so it is made only when debug logging is on.
  if (log_->IsEnabled(Logger::Debug)) DumpStream(stream);
  for (const auto& t : stream->GetAudioTracks()) remoteTrack(MediaTrackAudio, t->id());
  for (const auto& t : stream->GetVideoTracks()) remoteTrack(MediaTrackVideo, t->id());
}

void PeerConnection::OnRemoveStream(webrtc::MediaStreamInterface* stream) {
  if (!stream) return;
  log_->Log(Logger::Info, "Stream removed: {}", stream->label());
  if (log_->IsEnabled(Logger::Debug)) DumpStream(stream);
}

// Returns the same signal each time for one label and track pair, creating its renderer on first
// use. The renderers are held by unique_ptr and not removed from the list, so the pointer stays
// valid when the vector grows, for as long as this object lives. Null means that the track is not
// there now; a later call may find it.
RtcPeerInterface::RemoteVideoFrameSignal* PeerConnection::GetRemoteVideoFrameSignal(
    const std::string& streamLabel, const std::string& trackId) {
  for (const auto& renderer : renderers_) {
    if (renderer->streamLabel == streamLabel && renderer->trackId == trackId) {
      return &renderer->frame;
    }
  }
  if (!connection_) return nullptr;
  auto remote = connection_->remote_streams();
  for (size_t i = 0; i < remote->count(); ++i) {
    webrtc::MediaStreamInterface* stream = remote->at(i);
    if (stream->label() != streamLabel) continue;
    rtc::scoped_refptr<webrtc::VideoTrackInterface> track = stream->FindVideoTrack(trackId);
    if (!track) continue;
    renderers_.push_back(std::make_unique<VideoRenderer>(streamLabel, trackId));
    track->AddRenderer(renderers_.back().get());
    return &renderers_.back()->frame;
  }
  return nullptr;
}

// Uses connection_ without a check, so Close calls it only where the connection exists. Renderers
// are detached but not destroyed, which keeps signal pointers handed out earlier valid.
void PeerConnection::TakeMediaDown() {
  auto local = connection_->local_streams();
  for (size_t i = 0; i < local->count(); ++i) connection_->RemoveStream(local->at(i));
  auto remote = connection_->remote_streams();
  for (size_t i = 0; i < remote->count(); ++i) {
    webrtc::MediaStreamInterface* stream = remote->at(i);
    for (const auto& track : stream->GetVideoTracks()) {
      for (const auto& renderer : renderers_) {
        if (renderer->trackId == track->id()) track->RemoveRenderer(renderer.get());
      }
    }
    connection_->RemoveStream(stream);
  }
}

// The receiver of createEncoder answers by writing through the pointer; nothing is written here,
// so without a receiver the caller's value stands.
void PeerConnection::OnCreateEncoder(webrtc::VideoCodecType type, webrtc::VideoEncoder** encoder) {
  createEncoder(type, encoder);
}

void PeerConnection::OnCreateDecoder(webrtc::VideoCodecType type, webrtc::VideoDecoder** decoder) {
  createDecoder(type, decoder);
}

void PeerConnection::RequestStats() {
  if (connection_) {
    // The null track asks for the statistics of the whole connection; they arrive later in
    // OnStats.
    connection_->GetStats(statsObserver_.get(), nullptr,
                          webrtc::PeerConnectionInterface::kStatsOutputLevelStandard);
  }
}

// Each value fills just the one field that fits its kind, so readers must look at kind first. Both
// string kinds go into text, though kind still tells them apart. A report without usable values
// still gives an entry.
std::vector<WebrtcStat> PeerConnection::ConvertStats(const webrtc::StatsReports& reports) {
  std::vector<WebrtcStat> out;
  for (const webrtc::StatsReport* report : reports) {
    WebrtcStat stat;
    stat.type = static_cast<int32_t>(report->type());
    for (const auto& value : report->values()) {
      using V = webrtc::StatsReport::Value;
      // Kinds past kBool have no field in WebrtcStat::Value, so they are left out rather than
      // passed on empty.
      if (value.type() > V::kBool) continue;
      WebrtcStat::Value v;
      v.name = static_cast<int32_t>(value.name);
      v.kind = static_cast<int32_t>(value.type());
      switch (value.type()) {
        case V::kInt:
          v.int32 = value.int_val();
          break;
        case V::kInt64:
          v.int64 = value.int64_val();
          break;
        case V::kFloat:
          v.real = value.float_val();
          break;
        case V::kString:
        case V::kStaticString:
          v.text = value.string_val();
          break;
        case V::kBool:
          v.flag = value.bool_val();
          break;
        default:
          break;
      }
      stat.values.push_back(std::move(v));
    }
    out.push_back(std::move(stat));
  }
  return out;
}

void PeerConnection::OnStats(const webrtc::StatsReports& reports) {
  // The check skips building a display string for every value when debug logging is off.
  if (log_->IsEnabled(Logger::Debug)) {
    log_->Log(Logger::Debug, "Stats collected:");
    for (const webrtc::StatsReport* report : reports) {
      log_->Log(Logger::Debug, " {}:", report->TypeToString());
      for (const auto& value : report->values()) {
        log_->Log(Logger::Debug, "   {}={}", value.display_name(), value.ToString());
      }
    }
  }
  stats(ConvertStats(reports));
}

}  // namespace zarn
