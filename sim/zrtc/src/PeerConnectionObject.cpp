/*
 * Joins the exported C calls of a connection to the WebRTC peer connection and carries the
 * engine's events back to registered callbacks. An exported call checks its handles, may be made
 * to fail by injection, turns plain records into engine settings and forwards to the engine object
 * in pc. Events arrive through the observer methods of PeerConnectionObject, which wrap engine
 * objects in new handles and invoke the matching callback slot. Descriptions and statistics come
 * back later through small adapters that hold a reference on their target until the engine lets go
 * of them.
 */
#include "PeerConnectionObject.h"

#include <cstring>
#include <future>

#include "DataChannelObject.h"
#include "Engine.h"
#include "EventLogOutputAdapter.h"
#include "Export.h"
#include "Journal.h"
#include "RtpObjects.h"
#include "SessionDescriptionObject.h"
#include "StringObject.h"
#include "TrackObject.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "api/stats/rtc_stats_report.h"

namespace zrtcimpl {

// The reference on the factory lasts until the destructor, so the factory handle outlives the
// engine connection made from it.
PeerConnectionObject::PeerConnectionObject(FactoryObject* factory)
    : Object(kKind), factory_(factory) {
  factory_->AddRef();
  // Captures the slot and not this, so a task still queued when the object goes away has a live
  // slot to invoke. Posting keeps the callback off the stack of whoever changed the sender; these
  // events carry the id 0.
  senders->negotiationNeeded = [slot = onNegotiationNeeded] {
    Engine::Get().signal()->PostTask([slot] { slot->Invoke(0); });
  };
}

// LastReleased has already dropped pc by now, so the factory goes after the connection.
PeerConnectionObject::~PeerConnectionObject() { factory_->Release(); }

// Runs while the object is still whole: closing can raise events on this observer, and they need
// the slots and the event log.
void PeerConnectionObject::LastReleased() {
  if (pc) {
    // Closed and destroyed through the proxy, on the signalling thread.
    pc->Close();
    pc = nullptr;
  }
  // Declared outside the locked block, so the log is destroyed after the mutex is free.
  std::unique_ptr<ConnectionEventLog> log;
  {
    std::lock_guard lock(eventLogMutex_);
    log.swap(eventLog_);
  }
}

void PeerConnectionObject::StartEventLog(std::unique_ptr<ConnectionEventLog> log) {
  // Declared before the lock and therefore destroyed after it: the replaced log closes without
  // holding up RecordEvent.
  std::unique_ptr<ConnectionEventLog> old;
  std::lock_guard lock(eventLogMutex_);
  old = std::move(eventLog_);
  eventLog_ = std::move(log);
}

// Events that come before a log is started, or after it is taken away, are dropped.
void PeerConnectionObject::RecordEvent(const std::string& event, const std::string& value) {
  std::lock_guard lock(eventLogMutex_);
  if (eventLog_) eventLog_->Record(event, value);
}

void PeerConnectionObject::OnSignalingChange(
    webrtc::PeerConnectionInterface::SignalingState state) {
  // Log and callback both get the engine's enum value as a plain number, so the receiver's
  // numbering has to match the engine's.
  RecordEvent("signaling", std::to_string(static_cast<int>(state)));
  onSignalingChange->Invoke(static_cast<int>(state));
}

void PeerConnectionObject::OnConnectionChange(
    webrtc::PeerConnectionInterface::PeerConnectionState state) {
  RecordEvent("connection", std::to_string(static_cast<int>(state)));
  onConnectionChange->Invoke(static_cast<int>(state));
}

void PeerConnectionObject::OnNegotiationNeededEvent(uint32_t eventId) {
  onNegotiationNeeded->Invoke(eventId);
}

void PeerConnectionObject::OnIceCandidate(const webrtc::IceCandidateInterface* candidate) {
  // Recorded before the Armed check, so the event log has the candidate even when no callback is
  // registered.
  RecordEvent("candidate", candidate->candidate().type() + "/" + candidate->candidate().protocol());
  if (!onIceCandidate->Armed()) {
    return;
  }
  // The engine's candidate is only lent for this call. The handle gets its own copy, which a
  // receiver may keep.
  auto* c = new IceCandidateObject(webrtc::CreateIceCandidate(
      candidate->sdp_mid(), candidate->sdp_mline_index(), candidate->candidate()));
  onIceCandidate->Invoke(Give<ZRTC_IceCandidateOpaque>(c));
  // Drops the creation reference. A callback that wants the handle for longer must have added its
  // own; otherwise the object ends here.
  c->Release();
}

void PeerConnectionObject::OnTrack(
    rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) {
  // The flag is copied under the lock and the tap is placed outside it. This comes before the
  // Armed check because the payload tap does not depend on an onTrack callback, and before the
  // move below, which empties transceiver.
  bool tapped = false;
  {
    std::lock_guard lock(audioTapMutex);
    tapped = audioTapped;
  }
  if (tapped) TapAudioPayloads(onAudioPayload, transceiver->receiver());
  if (!onTrack->Armed()) {
    return;
  }
  // The wrapper shares the connection's sender states, as the one from AddTransceiver does, so
  // both work on the same records.
  auto* t = new TransceiverObject(std::move(transceiver), senders);
  onTrack->Invoke(Give<ZRTC_RtpTransceiverOpaque>(t));
  t->Release();
}

void PeerConnectionObject::OnRemoveTrack(
    rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver) {
  if (!onRemoveTrack->Armed()) {
    return;
  }
  auto* r = new ReceiverObject(std::move(receiver));
  onRemoveTrack->Invoke(Give<ZRTC_RtpReceiverOpaque>(r));
  r->Release();
}

void PeerConnectionObject::OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
  // WrapChannel returns a reference of its own for a known channel as well as for a new one, and
  // the Release below balances it.
  DataChannelObject* d = WrapChannel(channels, std::move(channel));
  onDataChannel->Invoke(Give<ZRTC_DataChannelOpaque>(d));
  d->Release();
}

}  // namespace zrtcimpl

using namespace zrtcimpl;

namespace {

// Carries the result of an offer or answer to the caller's observer handle. Its reference lets the
// caller release that handle right after the call; it is returned when the engine drops this
// adapter.
class CreateObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  explicit CreateObserver(SessionDescriptionObserverObject* o) : o_(o) { o_->AddRef(); }
  ~CreateObserver() override { o_->Release(); }
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    // The engine passes ownership of the raw pointer, so it goes into a unique_ptr at once.
    o_->Complete(webrtc::RTCError::OK(),
                 std::unique_ptr<webrtc::SessionDescriptionInterface>(desc));
  }
  void OnFailure(webrtc::RTCError error) override { o_->Complete(std::move(error), nullptr); }

 private:
  SessionDescriptionObserverObject* o_;
};

// The counterpart for applying a description. There is nothing to hand back, so success is an OK
// error with a null description.
class SetObserver : public webrtc::SetSessionDescriptionObserver {
 public:
  explicit SetObserver(SessionDescriptionObserverObject* o) : o_(o) { o_->AddRef(); }
  ~SetObserver() override { o_->Release(); }
  void OnSuccess() override { o_->Complete(webrtc::RTCError::OK(), nullptr); }
  void OnFailure(webrtc::RTCError error) override { o_->Complete(std::move(error), nullptr); }

 private:
  SessionDescriptionObserverObject* o_;
};

// Completes with an injected error on the signalling thread.
void FailLater(SessionDescriptionObserverObject* o, const char* function) {
  // The task holds a bare pointer, so it needs a reference of its own until Complete has run. The
  // function name is captured as a pointer too and must be a string that stays alive, as the
  // static kFn is.
  o->AddRef();
  Engine::Get().signal()->PostTask([o, function] {
    o->Complete(webrtc::RTCError(webrtc::RTCErrorType::INTERNAL_ERROR,
                                 std::string("injected failure in ") + function),
                nullptr);
    o->Release();
  });
}

// Also gives null for a valid handle whose engine connection is not set, and that case leaves no
// journal line. Callers may use p->pc without testing it again.
PeerConnectionObject* CheckPc(ZRTC_PeerConnectionOpaque* pc, const char* function) {
  auto* p = As<PeerConnectionObject>(pc, function);
  return p != nullptr && p->pc ? p : nullptr;
}

}  // namespace

// Both handles are looked up before either is tested, so two bad ones give two journal lines. With
// a bad handle the observer is not completed; an injected failure does complete it, later. The
// temporary observer lives to the end of the statement, and the engine takes its own reference to
// keep it longer. The set operations below follow the same steps, but pass a clone of the
// description because the engine takes ownership of what it gets.
#define ZRTC_DESC_OP(Name, Call)                                                                 \
  ZRTC_EXPORT void ZRTC_PeerConnection_##Name(ZRTC_PeerConnectionOpaque* pc,                     \
                                              ZRTC_SessionDescroptionObserverOpaque* observer) { \
    static constexpr const char* kFn = "ZRTC_PeerConnection_" #Name;                             \
    auto* p = CheckPc(pc, kFn);                                                                  \
    auto* o = As<SessionDescriptionObserverObject>(observer, kFn);                               \
    if (p == nullptr || o == nullptr) {                                                          \
      return;                                                                                    \
    }                                                                                            \
    if (ShouldFail(kFn)) {                                                                       \
      FailLater(o, kFn);                                                                         \
      return;                                                                                    \
    }                                                                                            \
    p->pc->Call(rtc::make_ref_counted<CreateObserver>(o).get(),                                  \
                webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());                       \
  }

// The name becomes part of the symbol and of the journal text: this one exports
// ZRTC_PeerConnection_CreateOffer.
ZRTC_DESC_OP(CreateOffer, CreateOffer)
ZRTC_DESC_OP(CreateAnswer, CreateAnswer)

#define ZRTC_SET_OP(Name, Call)                                                                  \
  ZRTC_EXPORT void ZRTC_PeerConnection_##Name(ZRTC_PeerConnectionOpaque* pc,                     \
                                              const ZRTC_SessionDescriptionOpaque* desc,         \
                                              ZRTC_SessionDescroptionObserverOpaque* observer) { \
    static constexpr const char* kFn = "ZRTC_PeerConnection_" #Name;                             \
    auto* p = CheckPc(pc, kFn);                                                                  \
    auto* o = As<SessionDescriptionObserverObject>(observer, kFn);                               \
    auto* d = As<SessionDescriptionObject>(desc, kFn);                                           \
    if (p == nullptr || o == nullptr || d == nullptr) {                                          \
      return;                                                                                    \
    }                                                                                            \
    if (ShouldFail(kFn)) {                                                                       \
      FailLater(o, kFn);                                                                         \
      return;                                                                                    \
    }                                                                                            \
    p->pc->Call(rtc::make_ref_counted<SetObserver>(o).get(), d->desc->Clone().release());        \
  }

ZRTC_SET_OP(SetLocalDescription, SetLocalDescription)
ZRTC_SET_OP(SetRemoteDescription, SetRemoteDescription)

ZRTC_EXPORT ZRTC_SessionDescriptionOpaque* ZRTC_PeerConnection_GetLocalDescription(
    ZRTC_PeerConnectionOpaque* pc) {
  auto* p = CheckPc(pc, "ZRTC_PeerConnection_GetLocalDescription");
  if (p == nullptr) {
    return nullptr;
  }
  std::unique_ptr<webrtc::SessionDescriptionInterface> clone;
  // The description belongs to the connection and can be replaced on the signalling thread.
  // Reading and cloning it in one task there keeps the pointer valid until the copy is made.
  Engine::Get().signal()->BlockingCall([&] {
    if (const auto* local = p->pc->local_description()) {
      clone = local->Clone();
    }
  });
  // Null means a bad handle or no local description yet. Otherwise the caller owns the single
  // reference of the new object.
  return clone ? Give<ZRTC_SessionDescriptionOpaque>(new SessionDescriptionObject(std::move(clone)))
               : nullptr;
}

ZRTC_EXPORT ZRTC_PeerConnection_SignalingState
ZRTC_PeerConnection_GetSignalingState(ZRTC_PeerConnectionOpaque* pc) {
  auto* p = CheckPc(pc, "ZRTC_PeerConnection_GetSignalingState");
  // The engine's states start at 0, so -1 cannot be mistaken for one of them.
  return p == nullptr ? -1 : static_cast<int>(p->pc->signaling_state());
}

ZRTC_EXPORT bool ZRTC_PeerConnection_AddIceCandidate(ZRTC_PeerConnectionOpaque* pc,
                                                     const ZRTC_IceCandidateOpaque* candidate) {
  static constexpr const char* kFn = "ZRTC_PeerConnection_AddIceCandidate";
  auto* p = CheckPc(pc, kFn);
  auto* c = As<IceCandidateObject>(candidate, kFn);
  if (p == nullptr || c == nullptr) {
    return false;
  }
  if (ShouldFail(kFn)) {
    return false;
  }
  // The engine gets a copy, so the caller's handle keeps its candidate and can be used again.
  std::unique_ptr<webrtc::IceCandidateInterface> copy(webrtc::CreateIceCandidate(
      c->candidate->sdp_mid(), c->candidate->sdp_mline_index(), c->candidate->candidate()));
  rtc::Thread* signal = Engine::Get().signal();
  // The result of the chained form arrives on the signalling thread. Waiting for it on that same
  // thread would block the task that delivers it, so the direct form is used here.
  if (signal->IsCurrent()) {
    return p->pc->AddIceCandidate(copy.get());
  }
  // The chained form waits behind a description being applied instead of refusing.
  auto done = std::make_shared<std::promise<bool>>();
  // The promise is shared with the callback because that may run after the wait below has given up
  // and this frame is gone.
  auto future = done->get_future();
  p->pc->AddIceCandidate(std::move(copy),
                         [done](webrtc::RTCError error) { done->set_value(error.ok()); });
  // A timeout returns false, but the queued operation is not cancelled, so the candidate may still
  // be added afterwards.
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    JournalLine(std::string(kFn) + " timed out");
    return false;
  }
  return future.get();
}

ZRTC_EXPORT bool ZRTC_PeerConnection_CreateDataChannel(ZRTC_PeerConnectionOpaque* pc,
                                                       const char* label,
                                                       const ZRTC_DataChannelInit* init,
                                                       ZRTC_DataChannelOpaque** out,
                                                       ZRTC_StringOpaque** error) {
  static constexpr const char* kFn = "ZRTC_PeerConnection_CreateDataChannel";
  auto* p = CheckPc(pc, kFn);
  // The output is cleared only after this test, so a refusal for bad arguments leaves it as it
  // was. Later failures leave it null.
  if (p == nullptr || label == nullptr || out == nullptr) {
    SetError(error, "bad arguments");
    return false;
  }
  *out = nullptr;
  // Without an init record the engine's defaults stand: an ordered channel with id -1, which lets
  // the engine choose the id. The journal line then ends in id=-1.
  webrtc::DataChannelInit config;
  if (init != nullptr) {
    KeepRecord(kFn, init, sizeof(*init));
    config.ordered = init->ordered != 0;
    // An absent limit must stay unset, because 0 is a real value: maxRetransmits 0 means that a
    // lost message is not sent again.
    if (init->maxRetransmitTime.present) config.maxRetransmitTime = init->maxRetransmitTime.value;
    if (init->maxRetransmits.present) config.maxRetransmits = init->maxRetransmits.value;
    config.negotiated = init->negotiated != 0;
    config.id = init->id;
    // The length is bounded by the field's size, so a protocol that fills the field without a
    // terminating zero is not read past its end.
    config.protocol = std::string(init->protocol, strnlen(init->protocol, sizeof init->protocol));
  }
  // Written before the injected failure is tried, so a call made to fail still shows up with its
  // arguments.
  JournalLine(std::string(kFn) + " label=" + label + " id=" + std::to_string(config.id));
  if (ShouldFail(kFn)) {
    SetError(error, "injected failure");
    return false;
  }
  // On success the reference from WrapChannel passes to the caller through out, so there is no
  // Release here as there is in OnDataChannel.
  auto result = p->pc->CreateDataChannelOrError(label, &config);
  if (!result.ok()) {
    SetError(error, result.error().message());
    return false;
  }
  *out = Give<ZRTC_DataChannelOpaque>(WrapChannel(p->channels, result.MoveValue()));
  return true;
}

ZRTC_EXPORT ZRTC_ErrorRefOpaque* ZRTC_PeerConnection_SetBitrate(ZRTC_PeerConnectionOpaque* pc,
                                                                int minBps, int maxBps,
                                                                int startBps) {
  static constexpr const char* kFn = "ZRTC_PeerConnection_SetBitrate";
  auto* p = CheckPc(pc, kFn);
  if (p == nullptr) {
    return MakeError(webrtc::RTCError(webrtc::RTCErrorType::INVALID_PARAMETER, "bad handle"));
  }
  JournalLine(std::string(kFn) + " min=" + std::to_string(minBps) +
              " max=" + std::to_string(maxBps) + " start=" + std::to_string(startBps));
  if (ShouldFail(kFn)) {
    return MakeError(webrtc::RTCError(webrtc::RTCErrorType::INTERNAL_ERROR, "injected failure"));
  }
  // Zero or a negative number leaves a limit unset. With min 0, max 2000000 and start -1 only the
  // maximum reaches the engine.
  webrtc::BitrateSettings settings;
  if (minBps > 0) settings.min_bitrate_bps = minBps;
  if (maxBps > 0) settings.max_bitrate_bps = maxBps;
  if (startBps > 0) settings.start_bitrate_bps = startBps;
  return MakeError(p->pc->SetBitrate(settings));
}

namespace {

// The receive-only, inactive and stopped directions all count as not sending.
bool Sends(webrtc::RtpTransceiverDirection direction) {
  return direction == webrtc::RtpTransceiverDirection::kSendRecv ||
         direction == webrtc::RtpTransceiverDirection::kSendOnly;
}

// A transceiver that a remote offer made for this kind and that has sent nothing yet: taking it
// lets the answer carry the track, where a new transceiver would wait for another offer.
//
// Video takes one only while it answers. Between exchanges the remote side already receives on
// such a transceiver, so the engine would start the stream with the next local offer and
// rebuild it when the answer settles other parameters (header extensions, RTCP mode): the
// rebuild ends the running stream with an RTCP BYE on the SSRC the new stream goes on using,
// and a receiver that honours the BYE shows nothing more. A new transceiver's stream starts
// once, when the answer is applied. Sound keeps taking the remote side's section: the viewer's
// own sound must go on arriving there.
rtc::scoped_refptr<webrtc::RtpTransceiverInterface> Unused(webrtc::PeerConnectionInterface* pc,
                                                           cricket::MediaType kind) {
  if (kind == cricket::MEDIA_TYPE_VIDEO &&
      pc->signaling_state() != webrtc::PeerConnectionInterface::kHaveRemoteOffer) {
    return nullptr;
  }
  for (auto& t : pc->GetTransceivers()) {
    // Empty until a first exchange has settled a direction, hence the test for a value before
    // Sends looks at it.
    const auto current = t->current_direction();
    // The mid ties the transceiver to a section of a description, and both the wanted and the
    // settled direction must be free of sending. A remote offer of sound leaves a receive-only
    // transceiver with a mid and no track, which qualifies. One just added locally has no mid yet
    // and is passed over.
    if (t->media_type() == kind && t->mid() && !t->stopped() && !t->stopping() &&
        !t->sender()->track() && !Sends(t->direction()) && !(current && Sends(*current))) {
      // The first match wins. Once it has been given a track it no longer qualifies, so a second
      // track of that kind moves on to the next section.
      return t;
    }
  }
  return nullptr;
}

}  // namespace

ZRTC_EXPORT ZRTC_RtpTransceiverOpaque* ZRTC_PeerConnection_AddTransceiver(
    ZRTC_PeerConnectionOpaque* pc, ZRTC_MediaStreamTrackOpaque* track,
    const ZRTC_RtpTransceiverInit* init, ZRTC_ErrorRefOpaque** error) {
  static constexpr const char* kFn = "ZRTC_PeerConnection_AddTransceiver";
  // Shared exit for refusals: the text is journalled first because the move into the error empties
  // it. The error goes out only if the caller gave a place for it.
  auto fail = [&](webrtc::RTCErrorType type, std::string text) -> ZRTC_RtpTransceiverOpaque* {
    JournalLine(std::string(kFn) + " refused: " + text);
    if (error != nullptr) *error = MakeError(webrtc::RTCError(type, std::move(text)));
    return nullptr;
  };
  // Cleared up front, so after a success the caller finds null and not an old value.
  if (error != nullptr) *error = nullptr;
  auto* p = CheckPc(pc, kFn);
  auto* t = As<TrackObject>(track, kFn);
  if (p == nullptr || t == nullptr) {
    return fail(webrtc::RTCErrorType::INVALID_PARAMETER, "bad handle");
  }
  const int32_t direction = init == nullptr ? 0 : init->direction;
  // The number indexes the table below, so it must lie in 0 to 3. A missing init counts as 0, send
  // and receive.
  if (direction < 0 || direction > 3) {
    return fail(webrtc::RTCErrorType::INVALID_PARAMETER, "direction " + std::to_string(direction));
  }
  // The order is the record's numbering: direction 2 picks kRecvOnly. Reordering the entries would
  // change what callers ask for.
  static constexpr webrtc::RtpTransceiverDirection kDirections[] = {
      webrtc::RtpTransceiverDirection::kSendRecv, webrtc::RtpTransceiverDirection::kSendOnly,
      webrtc::RtpTransceiverDirection::kRecvOnly, webrtc::RtpTransceiverDirection::kInactive};
  JournalLine(std::string(kFn) + " kind=" + t->track->kind() +
              " direction=" + std::to_string(direction));
  if (ShouldFail(kFn)) {
    return fail(webrtc::RTCErrorType::INTERNAL_ERROR, "injected failure");
  }
  const auto kind = t->IsAudio() ? cricket::MEDIA_TYPE_AUDIO : cricket::MEDIA_TYPE_VIDEO;
  // Reusing a transceiver comes first; a new one is added only when none qualifies.
  rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver = Unused(p->pc.get(), kind);
  if (transceiver) {
    if (!transceiver->sender()->SetTrack(t->track.get())) {
      return fail(webrtc::RTCErrorType::INTERNAL_ERROR, "the sender refused the track");
    }
    // A transceiver made by a remote offer starts as receive-only, so the track alone would not be
    // sent. The wanted direction has to be set too.
    auto set = transceiver->SetDirectionWithError(kDirections[direction]);
    if (!set.ok()) {
      return fail(set.type(), set.message());
    }
  } else {
    webrtc::RtpTransceiverInit config;
    config.direction = kDirections[direction];
    auto result = p->pc->AddTransceiver(t->track, config);
    if (!result.ok()) {
      return fail(result.error().type(), result.error().message());
    }
    transceiver = result.MoveValue();
  }
  // Both paths end in a new handle whose one reference belongs to the caller, even when the engine
  // transceiver existed before.
  return Give<ZRTC_RtpTransceiverOpaque>(new TransceiverObject(std::move(transceiver), p->senders));
}

// This engine has no bandwidth-estimation settings: the call is checked and recorded only.
ZRTC_EXPORT void ZRTC_PeerConnection_ReconfigureBandwidthEstimation(
    ZRTC_PeerConnectionOpaque* pc, const ZRTC_BandwidthEstimationSettings* settings) {
  static constexpr const char* kFn = "ZRTC_PeerConnection_ReconfigureBandwidthEstimation";
  if (CheckPc(pc, kFn) == nullptr) {
    return;
  }
  // Tested before KeepRecord, which is told to take the full size of the record from this pointer.
  if (settings == nullptr) {
    JournalLine(std::string(kFn) + " refused: no record");
    return;
  }
  KeepRecord(kFn, settings, sizeof(*settings));
  JournalLine(std::string(kFn) +
              " allowProbeWithoutMedia=" + (settings->allowProbeWithoutMedia != 0 ? "1" : "0"));
}

ZRTC_EXPORT ZRTC_ErrorRefOpaque* ZRTC_PeerConnection_SetConfiguration(
    ZRTC_PeerConnectionOpaque* pc, const ZRTC_RTCConfiguration* record) {
  static constexpr const char* kFn = "ZRTC_PeerConnection_SetConfiguration";
  using Type = webrtc::RTCErrorType;
  auto* p = CheckPc(pc, kFn);
  if (p == nullptr) {
    return MakeError(webrtc::RTCError(Type::INVALID_PARAMETER, "bad handle"));
  }
  // The size field shows whether the caller was built with the same record layout. On a mismatch
  // the other fields could sit elsewhere, so none of them is read.
  if (record == nullptr || record->size != sizeof(ZRTC_RTCConfiguration)) {
    const std::string size = record == nullptr ? "none" : std::to_string(record->size);
    JournalLine(std::string(kFn) + " refused: configuration size " + size);
    return MakeError(webrtc::RTCError(Type::INVALID_PARAMETER, "bad configuration record"));
  }
  KeepRecord(kFn, record, sizeof(*record));
  JournalLine(std::string(kFn) + " " + DescribeConfiguration(*record));
  if (ShouldFail(kFn)) {
    return MakeError(webrtc::RTCError(Type::INTERNAL_ERROR, "injected failure"));
  }
  // Starts from the engine's own: what the record does not carry (the identity) stays.
  auto config = p->pc->GetConfiguration();
  std::string reason;
  // Fills a local copy, so a refused record leaves the running connection with the settings it
  // had.
  if (!ReadConfiguration(*record, &config, &reason)) {
    JournalLine(std::string(kFn) + " refused: " + reason);
    return MakeError(webrtc::RTCError(Type::INVALID_PARAMETER, reason));
  }
  webrtc::RTCError result = p->pc->SetConfiguration(config);
  // Only after the engine has accepted the configuration, since applying it is what resets the
  // filter.
  if (result.ok() && record->iceTransportPolicy == 3 && p->allocator != nullptr) {
    // The engine resets the candidate filter from the policy; host-only is ours to set again.
    auto* allocator = p->allocator;
    // The allocator works on the network thread, so the filter is changed there. The blocking call
    // means host-only is in force again before the caller gets the result.
    Engine::Get().network()->BlockingCall(
        [allocator] { allocator->SetCandidateFilter(cricket::CF_HOST); });
  }
  return MakeError(std::move(result));
}

ZRTC_EXPORT void ZRTC_PeerConnection_Close(ZRTC_PeerConnectionOpaque* pc) {
  if (auto* p = CheckPc(pc, "ZRTC_PeerConnection_Close")) {
    // Closes but keeps pc, so later calls on the handle still pass CheckPc and get the engine's
    // own answer for a closed connection. LastReleased is what drops it.
    p->pc->Close();
  }
}

namespace {

// A finished report as text. It is const from construction on, so reading it needs no lock.
class StatsObject final : public Object {
 public:
  static constexpr Kind kKind = Kind::Stats;
  explicit StatsObject(std::string json) : Object(kKind), json(std::move(json)) {}
  const std::string json;
};

}  // namespace

// The qualified name makes this the function declared in the header. Unqualified, at this point
// outside the namespace, it would define a different global one.
ZRTC_PeerConnectionStatsOpaque* zrtcimpl::MakeStats(std::string json) {
  return Give<ZRTC_PeerConnectionStatsOpaque>(new StatsObject(std::move(json)));
}

namespace {

// Hands the collected report to the statistics callback, on the signalling thread.
class StatsCollector : public webrtc::RTCStatsCollectorCallback {
 public:
  // Keeps the connection handle alive until the report is delivered, even if the caller releases
  // its own reference meanwhile.
  explicit StatsCollector(PeerConnectionObject* pc) : pc_(pc) { pc_->AddRef(); }
  // The engine may drop the collector while it is still delivering. If this is the last reference,
  // an immediate release would close and destroy the connection underneath that call, so
  // destruction is left to a later task.
  ~StatsCollector() override { pc_->ReleaseDeferred(); }
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    // A missing report becomes an empty JSON array, so the receiver always has text that parses.
    auto* stats = new StatsObject(report ? report->ToJson() : std::string("[]"));
    pc_->onStats->Invoke(Give<ZRTC_PeerConnectionStatsOpaque>(stats));
    stats->Release();
  }

 private:
  PeerConnectionObject* pc_;
};

}  // namespace

ZRTC_EXPORT void ZRTC_PeerConnection_RequestStats(ZRTC_PeerConnectionOpaque* pc) {
  if (auto* p = CheckPc(pc, "ZRTC_PeerConnection_RequestStats")) {
    // Returns without waiting; the report comes through the onStats slot.
    p->pc->GetStats(rtc::make_ref_counted<StatsCollector>(p).get());
  }
}

ZRTC_EXPORT ZRTC_StringOpaque* ZRTC_PeerConnectionStats_ToJSON(
    const ZRTC_PeerConnectionStatsOpaque* stats) {
  auto* s = As<StatsObject>(stats, "ZRTC_PeerConnectionStats_ToJSON");
  return s == nullptr ? nullptr : MakeString(s->json);
}

// Uses As and not CheckPc because registering needs just the slot, so it works whether or not pc
// is set. A bad handle or a null function gives null; otherwise the caller gets what Register
// returns.
#define ZRTC_PC_CALLBACK(Event, Slot, Fn)                                                  \
  ZRTC_EXPORT void* ZRTC_AddCallback_PeerConnection_##Event(ZRTC_PeerConnectionOpaque* pc, \
                                                            void* context, Fn fn) {        \
    auto* p = As<PeerConnectionObject>(pc, "ZRTC_AddCallback_PeerConnection_" #Event);     \
    return p == nullptr || fn == nullptr ? nullptr : p->Slot->Register(context, fn);       \
  }

// The first name goes into the exported symbol and the second is the member slot. They can differ,
// as OnSignalingStateChange and onSignalingChange do, so renaming a slot leaves the symbol alone.
ZRTC_PC_CALLBACK(OnConnectionChange, onConnectionChange, ZRTC_PeerConnection_OnConnectionChange)
ZRTC_PC_CALLBACK(OnSignalingStateChange, onSignalingChange,
                 ZRTC_PeerConnection_OnSignalingStateChange)
ZRTC_PC_CALLBACK(OnIceCandidate, onIceCandidate, ZRTC_PeerConnection_OnIceCandidate)
ZRTC_PC_CALLBACK(OnNegotiationNeededEvent, onNegotiationNeeded,
                 ZRTC_PeerConnection_OnNegotiationNeededEvent)
ZRTC_PC_CALLBACK(OnDataChannel, onDataChannel, ZRTC_PeerConnection_OnDataChannel)
ZRTC_PC_CALLBACK(OnStats, onStats, ZRTC_PeerConnection_OnStats)
ZRTC_PC_CALLBACK(OnTrack, onTrack, ZRTC_PeerConnection_OnTrack)
ZRTC_PC_CALLBACK(OnRemoveTrack, onRemoveTrack, ZRTC_PeerConnection_OnRemoveTrack)
