/*
 * Turns the library's C-style calls into C++ values and keeps the reference counts right on the
 * way. Handles that a call returns or writes through an out pointer are taken over without an
 * extra reference, whereas handles passed into a callback are retained, so a handler may keep its
 * wrapper after the callback ends. Failures come back as values: a variant, an optional or an
 * empty text. Callback setters wrap the caller's function in an adapter and hand it to the
 * member's ScopedCallback, and moving a connection carries those registrations along. Offer,
 * answer and description requests share one path through a heap-allocated observer that deletes
 * itself on completion.
 */
#include "zarn/protocol/rtc/peer/ZrtcObjects.h"

#include <cstring>

namespace zrtc {

// The caller's reference is used up, so the handle must not be touched afterwards. A null handle
// gives an empty text.
std::string TakeText(ZRTC_StringOpaque* string) {
  if (string == nullptr) return {};
  const char* data = ZRTC_String_GetData(string);
  // The copy must be made before the release, because the data belongs to the library string.
  std::string text = data == nullptr ? std::string() : std::string(data);
  ZRTC_Object_Release(string);
  return text;
}

String String::Create(const char* text) {
  return {ZRTC_String_Create(text, text == nullptr ? 0 : std::strlen(text)), false};
}

// Converts on the first call and serves the stored copy from then on; the reference is valid as
// long as this object. Copying by length keeps zero bytes: "a\0b" comes back with 3 characters,
// where TakeText would stop after 1. A null handle yields the empty text and is not marked as
// converted.
const std::string& String::str() {
  if (!converted_ && handle() != nullptr) {
    const char* data = ZRTC_String_GetData(handle());
    const uint64_t length = ZRTC_String_Length(handle());
    text_.assign(data == nullptr ? "" : data, data == nullptr ? 0 : length);
    converted_ = true;
  }
  return text_;
}

std::string Error::ToString() const {
  if (handle() == nullptr) return {};
  return TakeText(ZRTC_Error_ToString(handle()));
}

std::variant<SessionDescription, String> SessionDescription::Create(int type,
                                                                    const std::string& sdp) {
  ZRTC_SessionDescriptionOpaque* description = nullptr;
  ZRTC_StringOpaque* error = nullptr;
  // Success needs both a true result and a description. The out pointer that is not handed on is
  // released on either path, so neither reference leaks, and the returned String takes over the
  // error text.
  if (ZRTC_SessionDescription_Create(type, sdp.c_str(), &description, &error) &&
      description != nullptr) {
    ZRTC_Object_Release(error);
    return SessionDescription(description, false);
  }
  ZRTC_Object_Release(description);
  return String(error, false);
}

std::string SessionDescription::GetSDP() const {
  return TakeText(ZRTC_SessionDescription_GetSDP(handle()));
}

// `error` is written only on failure; after a success it still holds whatever the caller had in
// it.
std::optional<IceCandidate> IceCandidate::Create(const std::string& mid, uint32_t index,
                                                 const std::string& candidate, std::string& error) {
  ZRTC_IceCandidateOpaque* out = nullptr;
  ZRTC_StringOpaque* text = nullptr;
  if (ZRTC_IceCandidate_Create(mid.c_str(), static_cast<int>(index), candidate.c_str(), &out,
                               &text) &&
      out != nullptr) {
    ZRTC_Object_Release(text);
    return IceCandidate(out, false);
  }
  ZRTC_Object_Release(out);
  error = TakeText(text);
  return std::nullopt;
}

std::string IceCandidate::GetSDP() const { return TakeText(ZRTC_IceCandidate_GetSDP(handle())); }

void DataChannel::OnMessage(std::function<void(DataBuffer, bool)> fn) {
  std::function<void(ZRTC_DataBufferOpaque*, bool)> adapter;
  // An empty `fn` must leave the adapter empty too. The trampoline skips an empty function, but an
  // adapter around an empty `fn` would be called and throw. Registering the empty adapter still
  // replaces the earlier handler.
  if (fn) {
    adapter = [fn = std::move(fn)](ZRTC_DataBufferOpaque* buffer, bool binary) {
      fn(DataBuffer(buffer, true), binary);
    };
  }
  onMessage_.Register(handle(), &ZRTC_AddCallback_DataChannel_OnMessage, std::move(adapter));
}

void DataChannel::OnSendAsyncError(std::function<void(Error)> fn) {
  std::function<void(ZRTC_ErrorRefOpaque*)> adapter;
  if (fn) {
    // The same rule as in OnMessage: the adapter exists only if there is a function to call, and
    // the error gets a reference of its own.
    adapter = [fn = std::move(fn)](ZRTC_ErrorRefOpaque* error) { fn(Error(error, true)); };
  }
  onSendAsyncError_.Register(handle(), &ZRTC_AddCallback_DataChannel_OnSendAsyncError,
                             std::move(adapter));
}

bool MediaStreamTrack::KindIs(const char* kind, const char* wanted) {
  // The null check comes first because strcmp must not be given a null pointer; an unknown kind
  // therefore matches nothing.
  return kind != nullptr && std::strcmp(kind, wanted) == 0;
}

std::string MediaStreamTrack::GetId() const {
  return TakeText(ZRTC_MediaStreamTrack_GetId(handle()));
}

std::string PeerConnectionStats::ToJSON() const {
  // Going through String rather than TakeText copies by length, so a zero byte would not cut the
  // text short. The local releases the library string after the return value has been copied.
  String json(ZRTC_PeerConnectionStats_ToJSON(handle()), false);
  return json.str();
}

SdpVideoFormat::SdpVideoFormat(const std::string& name,
                               const std::map<std::string, std::string>& parameters) {
  // Owns the parameter strings until the format has been created, since `names` and `values` hold
  // bare handles. Both arrays grow in step, so names[i] belongs with values[i]: two parameters
  // make 4 strings here and 2 handles in each array, in the map's key order.
  std::vector<String> keep;
  std::vector<ZRTC_StringOpaque*> names;
  std::vector<ZRTC_StringOpaque*> values;
  keep.reserve(parameters.size() * 2);
  for (const auto& [key, value] : parameters) {
    keep.push_back(String::Create(key.c_str()));
    names.push_back(keep.back().handle());
    keep.push_back(String::Create(value.c_str()));
    values.push_back(keep.back().handle());
  }
  String codec = String::Create(name.c_str());
  // The base started out with a null handle, and Reset takes over the new one with its reference.
  Reset(ZRTC_SdpVideoFormat_Create(codec.handle(), static_cast<int32_t>(names.size()), names.data(),
                                   values.data()));
}

std::string SdpVideoFormat::GetName() const {
  String name(ZRTC_SdpVideoFormat_GetName(handle()), false);
  return name.str();
}

// The one list of callback members that both move operations walk. A new ScopedCallback member has
// to be added here, or its registration stays behind in the moved-from connection. `f` gets
// matching members of two connections and must be generic, since their types differ.
template <typename F>
void PeerConnection::ForEachCallback(F&& f, PeerConnection& other) {
  f(onSessionDescription_, other.onSessionDescription_);
  f(onSessionError_, other.onSessionError_);
  f(onRemoveTrack_, other.onRemoveTrack_);
  f(onSignalingStateChange_, other.onSignalingStateChange_);
  f(onIceCandidate_, other.onIceCandidate_);
  f(onSignalingChangeLegacy_, other.onSignalingChangeLegacy_);
  f(onDataChannel_, other.onDataChannel_);
  f(onRenegotiationNeeded_, other.onRenegotiationNeeded_);
  f(onNegotiationNeededEvent_, other.onNegotiationNeededEvent_);
  f(onIceConnectionChange_, other.onIceConnectionChange_);
  f(onConnectionChange_, other.onConnectionChange_);
  f(onIceGatheringChange_, other.onIceGatheringChange_);
  f(onIceCandidateError_, other.onIceCandidateError_);
  f(onIceCandidatesRemoved_, other.onIceCandidatesRemoved_);
  f(onIceConnectionReceivingChange_, other.onIceConnectionReceivingChange_);
  f(onIceSelectedCandidatePairChanged_, other.onIceSelectedCandidatePairChanged_);
  f(onInterestingUsage_, other.onInterestingUsage_);
  f(onSetLocalDescriptionError_, other.onSetLocalDescriptionError_);
  f(onSetRemoteDescriptionError_, other.onSetRemoteDescriptionError_);
  f(onCreateOfferDone_, other.onCreateOfferDone_);
  f(onCreateAnswerDone_, other.onCreateAnswerDone_);
  f(onTrack_, other.onTrack_);
  f(onStats_, other.onStats_);
}

// Moving `other` into the base takes only its handle, so its callback members are still intact
// when the body moves them.
PeerConnection::PeerConnection(PeerConnection&& other) noexcept : Object(std::move(other)) {
  ForEachCallback([](auto& mine, auto& theirs) { mine = std::move(theirs); }, other);
}

PeerConnection& PeerConnection::operator=(PeerConnection&& other) noexcept {
  // Without this check a self-assignment would end all of the connection's own registrations in
  // the first pass.
  if (this != &other) {
    // Our registrations end before the connection they belong to is released.
    ForEachCallback([](auto& mine, auto&) { mine.Reset(); }, *this);
    // Releases the old connection and takes over the new one. The registrations follow afterwards,
    // into members that the first pass has already emptied.
    Object::operator=(std::move(other));
    ForEachCallback([](auto& mine, auto& theirs) { mine = std::move(theirs); }, other);
  }
  return *this;
}

// Common path of the four requests below. `description` may be null only for operations 0 and 1;
// the others dereference it. `done` must hold a function, as it is called without a check.
void PeerConnection::Describe(int operation, const SessionDescription* description, Done done) {
  auto* observer = new SessionDescriptionObserver();
  // The callback is registered before the request starts, so even an immediate completion finds
  // it. The observer has to outlive this call, so it lives on the heap and the completion deletes
  // it. `done` is stored inside the observer's callback and goes with it, which is why it has to
  // run before the delete.
  observer->OnComplete([observer, done = std::move(done)](ZRTC_ErrorRefOpaque* error,
                                                          ZRTC_SessionDescriptionOpaque* result) {
    done(Error(error, true), SessionDescription(result, true));
    // Last step: this ends the registration that is running this very function.
    delete observer;
  });
  switch (operation) {
    case 0:
      ZRTC_PeerConnection_CreateOffer(handle(), observer->handle());
      break;
    case 1:
      ZRTC_PeerConnection_CreateAnswer(handle(), observer->handle());
      break;
    case 2:
      ZRTC_PeerConnection_SetLocalDescription(handle(), description->handle(), observer->handle());
      break;
    default:
      ZRTC_PeerConnection_SetRemoteDescription(handle(), description->handle(), observer->handle());
      break;
  }
}

void PeerConnection::CreateOffer(Done done) { Describe(0, nullptr, std::move(done)); }
void PeerConnection::CreateAnswer(Done done) { Describe(1, nullptr, std::move(done)); }
void PeerConnection::SetLocalDescription(const SessionDescription& description, Done done) {
  Describe(2, &description, std::move(done));
}
void PeerConnection::SetRemoteDescription(const SessionDescription& description, Done done) {
  Describe(3, &description, std::move(done));
}

// The by-value parameter holds its own reference for the length of the call. The result is the
// library's own verdict.
bool PeerConnection::AddIceCandidate(IceCandidate candidate) {
  return ZRTC_PeerConnection_AddIceCandidate(handle(), candidate.handle());
}

std::variant<RtpTransceiver, Error> PeerConnection::AddTransceiver(MediaStreamTrack track,
                                                                   Direction direction) {
  // Value-initialising zeroes every field, so only the direction is set on purpose.
  ZRTC_RtpTransceiverInit init{};
  init.direction = static_cast<int32_t>(direction);
  ZRTC_ErrorRefOpaque* error = nullptr;
  ZRTC_RtpTransceiverOpaque* transceiver =
      ZRTC_PeerConnection_AddTransceiver(handle(), track.handle(), &init, &error);
  // The transceiver handle alone decides the outcome. On failure the Error takes over the
  // library's error, and on success that reference is released instead.
  if (transceiver == nullptr) return Error(error, false);
  ZRTC_Object_Release(error);
  return RtpTransceiver(transceiver, false);
}

std::vector<RtpTransceiver> PeerConnection::GetTransceivers() {
  ZRTC_RtpTransceiverOpaque* array[kMaxTransceivers] = {};
  int32_t count = ZRTC_PeerConnection_GetTransceivers(handle(), array, kMaxTransceivers);
  // Keeps the loop inside the array if the library reports more than fits: a count of 70 reads 64
  // entries. A negative count skips the loop and gives an empty result.
  if (count > kMaxTransceivers) count = kMaxTransceivers;
  std::vector<RtpTransceiver> result;
  // Each returned handle comes with a reference, which the new wrapper takes over.
  for (int32_t i = 0; i < count; ++i) result.emplace_back(array[i], false);
  return result;
}

void PeerConnection::OnIceCandidate(std::function<void(IceCandidate)> fn) {
  std::function<void(ZRTC_IceCandidateOpaque*)> adapter;
  if (fn) {
    // The candidate is retained, so the handler may store it or pass it to another thread after
    // the callback returns.
    adapter = [fn = std::move(fn)](ZRTC_IceCandidateOpaque* c) { fn(IceCandidate(c, true)); };
  }
  onIceCandidate_.Register(handle(), &ZRTC_AddCallback_PeerConnection_OnIceCandidate,
                           std::move(adapter));
}

void PeerConnection::OnTrack(std::function<void(RtpTransceiver)> fn) {
  std::function<void(ZRTC_RtpTransceiverOpaque*)> adapter;
  if (fn) {
    // As with candidates, the handler receives a transceiver with a reference of its own, and an
    // empty `fn` registers an adapter that does nothing.
    adapter = [fn = std::move(fn)](ZRTC_RtpTransceiverOpaque* t) { fn(RtpTransceiver(t, true)); };
  }
  onTrack_.Register(handle(), &ZRTC_AddCallback_PeerConnection_OnTrack, std::move(adapter));
}

}  // namespace zrtc
