/*
 * Carries session descriptions and ICE candidates across the C boundary: WebRTC parses the text
 * into an object held behind an opaque handle, and the getters check that handle before turning
 * its content back into strings, numbers or a fixed-size record. Both functions that parse follow
 * one path: check the arguments, clear the out handle, honour an injected failure, parse, then
 * hand over either the object or an error string. Results of asynchronous description work leave
 * by another way, through an observer object whose callback is registered after the observer is
 * created.
 */
#include "SessionDescriptionObject.h"

#include <cstring>

#include "Export.h"
#include "Journal.h"
#include "StringObject.h"
#include "api/candidate.h"

namespace zrtcimpl {

void SessionDescriptionObserverObject::Complete(
    webrtc::RTCError error, std::unique_ptr<webrtc::SessionDescriptionInterface> desc) {
  // Success becomes a null error handle, so the callback can tell the outcomes apart by which of
  // its two arguments is null.
  ErrorObject* e = error.ok() ? nullptr : new ErrorObject(std::move(error));
  SessionDescriptionObject* d = desc ? new SessionDescriptionObject(std::move(desc)) : nullptr;
  onComplete->Invoke(e == nullptr ? nullptr : Give<ZRTC_ErrorRefOpaque>(e),
                     d == nullptr ? nullptr : Give<ZRTC_SessionDescriptionOpaque>(d));
  // The references made here are dropped once the callback has been invoked; a callback that keeps
  // a handle must have taken its own reference by then.
  if (e != nullptr) e->Release();
  if (d != nullptr) d->Release();
}

// The address text has a colon of its own before the port, so the result is for reading and cannot
// be split back into fields at the colons.
std::string CandidateSummary(const cricket::Candidate& c) {
  return "Cand[" + c.foundation() + ":" + std::to_string(c.component()) + ":" + c.protocol() + ":" +
         std::to_string(c.priority()) + ":" + c.address().ToString() + ":" + c.type() + ":" +
         c.related_address().ToString() + ":" + c.network_name() + ":" +
         std::to_string(c.network_cost()) + ":" + std::to_string(c.generation()) + "]";
}

}  // namespace zrtcimpl

using namespace zrtcimpl;

namespace {

// Cuts the text to N - 1 bytes so that the terminator fits: "relay" copied into a char[4] becomes
// "rel". The cut counts bytes, not characters. N is deduced from the array, so passing a plain
// pointer does not compile.
template <size_t N>
void Copy(char (&dst)[N], const std::string& src) {
  const size_t n = src.size() < N - 1 ? src.size() : N - 1;
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

}  // namespace

// The numbers are those of webrtc::SdpType, to which ZRTC_SessionDescription_Create casts
// directly, so the cases must keep that enum's order. An unknown number gives an empty string, not
// null.
ZRTC_EXPORT const char* ZRTC_SDPType_ToString(int type) {
  switch (type) {
    case 0:
      return "offer";
    case 1:
      return "pranswer";
    case 2:
      return "answer";
    case 3:
      return "rollback";
    default:
      return "";
  }
}

ZRTC_EXPORT int ZRTC_SDPType_FromString(const char* text) {
  if (text == nullptr) {
    return -1;
  }
  // Text that names no type gives an empty optional, reported as -1 like null text, which cannot
  // be confused with the types 0 to 3.
  auto type = webrtc::SdpTypeFromString(text);
  return type ? static_cast<int>(*type) : -1;
}

ZRTC_EXPORT bool ZRTC_SessionDescription_Create(int type, const char* sdp,
                                                ZRTC_SessionDescriptionOpaque** out,
                                                ZRTC_StringOpaque** error) {
  // The range is checked before the cast to SdpType below. On this path *out stays untouched,
  // since out itself may be null; on the later failures it has been set to null.
  if (out == nullptr || sdp == nullptr || type < 0 || type > 3) {
    JournalLine("ZRTC_SessionDescription_Create refused: bad arguments type=" +
                std::to_string(type));
    SetError(error, "bad arguments");
    return false;
  }
  *out = nullptr;
  if (ShouldFail("ZRTC_SessionDescription_Create")) {
    SetError(error, "injected failure");
    return false;
  }
  webrtc::SdpParseError parseError;
  auto desc =
      webrtc::CreateSessionDescription(static_cast<webrtc::SdpType>(type), sdp, &parseError);
  if (!desc) {
    // The parser gives the offending SDP line and the reason; both go into the error, joined by a
    // colon.
    SetError(error, parseError.line + ": " + parseError.description);
    return false;
  }
  *out = Give<ZRTC_SessionDescriptionOpaque>(new SessionDescriptionObject(std::move(desc)));
  return true;
}

ZRTC_EXPORT int ZRTC_SessionDescription_GetType(const ZRTC_SessionDescriptionOpaque* desc) {
  auto* d = As<SessionDescriptionObject>(desc, "ZRTC_SessionDescription_GetType");
  return d == nullptr ? -1 : static_cast<int>(d->desc->GetType());
}

ZRTC_EXPORT ZRTC_StringOpaque* ZRTC_SessionDescription_GetSDP(
    const ZRTC_SessionDescriptionOpaque* desc) {
  auto* d = As<SessionDescriptionObject>(desc, "ZRTC_SessionDescription_GetSDP");
  if (d == nullptr) {
    return nullptr;
  }
  // The text is serialised anew from the parsed description, so it need not match byte for byte
  // what was given to ZRTC_SessionDescription_Create.
  std::string sdp;
  d->desc->ToString(&sdp);
  return MakeString(std::move(sdp));
}

ZRTC_EXPORT ZRTC_SessionDescroptionObserverOpaque* ZRTC_SessionDescriptionObserver_Create(void) {
  return Give<ZRTC_SessionDescroptionObserverOpaque>(new SessionDescriptionObserverObject);
}

ZRTC_EXPORT void* ZRTC_AddCallback_SessionDescriptionObserver_OnComplete(
    ZRTC_SessionDescroptionObserverOpaque* observer, void* context,
    ZRTC_SessionDescriptionObserver_OnComplete fn) {
  auto* o = As<SessionDescriptionObserverObject>(
      observer, "ZRTC_AddCallback_SessionDescriptionObserver_OnComplete");
  if (o == nullptr || fn == nullptr) {
    return nullptr;
  }
  return o->onComplete->Register(context, fn);
}

ZRTC_EXPORT bool ZRTC_IceCandidate_Create(const char* sdpMid, int sdpMLineIndex, const char* line,
                                          ZRTC_IceCandidateOpaque** out,
                                          ZRTC_StringOpaque** error) {
  if (out == nullptr || sdpMid == nullptr || line == nullptr) {
    JournalLine("ZRTC_IceCandidate_Create refused: bad arguments");
    SetError(error, "bad arguments");
    return false;
  }
  *out = nullptr;
  if (ShouldFail("ZRTC_IceCandidate_Create")) {
    SetError(error, "injected failure");
    return false;
  }
  webrtc::SdpParseError parseError;
  // CreateIceCandidate returns a raw pointer that the caller owns, so it is wrapped at once and
  // later moved into the handle's object.
  std::unique_ptr<webrtc::IceCandidateInterface> candidate(
      webrtc::CreateIceCandidate(sdpMid, sdpMLineIndex, line, &parseError));
  if (!candidate) {
    SetError(error, parseError.line + ": " + parseError.description);
    return false;
  }
  *out = Give<ZRTC_IceCandidateOpaque>(new IceCandidateObject(std::move(candidate)));
  return true;
}

ZRTC_EXPORT ZRTC_StringOpaque* ZRTC_IceCandidate_GetSDP(const ZRTC_IceCandidateOpaque* candidate) {
  auto* c = As<IceCandidateObject>(candidate, "ZRTC_IceCandidate_GetSDP");
  if (c == nullptr) {
    return nullptr;
  }
  std::string line;
  c->candidate->ToString(&line);
  return MakeString(std::move(line));
}

ZRTC_EXPORT ZRTC_StringOpaque* ZRTC_IceCandidate_GetSDPMid(
    const ZRTC_IceCandidateOpaque* candidate) {
  auto* c = As<IceCandidateObject>(candidate, "ZRTC_IceCandidate_GetSDPMid");
  return c == nullptr ? nullptr : MakeString(c->candidate->sdp_mid());
}

ZRTC_EXPORT int ZRTC_IceCandidate_GetSDPMLineIndex(const ZRTC_IceCandidateOpaque* candidate) {
  auto* c = As<IceCandidateObject>(candidate, "ZRTC_IceCandidate_GetSDPMLineIndex");
  return c == nullptr ? -1 : c->candidate->sdp_mline_index();
}

ZRTC_EXPORT ZRTC_Cricket_IceCandidate
ZRTC_IceCandidate_GetCricketCandidate(const ZRTC_IceCandidateOpaque* candidate) {
  ZRTC_Cricket_IceCandidate record;
  // A handle that fails the check returns this zeroed record, with empty strings and no separate
  // error. Clearing it first also leaves no stray bytes behind the terminators that Copy writes.
  std::memset(&record, 0, sizeof(record));
  auto* c = As<IceCandidateObject>(candidate, "ZRTC_IceCandidate_GetCricketCandidate");
  if (c == nullptr) {
    return record;
  }
  ZRTC_Cricket_IceCandidate* out = &record;
  const cricket::Candidate& k = c->candidate->candidate();
  Copy(out->id, k.id());
  out->component = k.component();
  Copy(out->protocol, k.protocol());
  Copy(out->relayProtocol, k.relay_protocol());
  Copy(out->hostname, k.address().hostname());
  Copy(out->ip, k.address().ipaddr().ToString());
  out->port = k.address().port();
  out->priority = k.priority();
  // The username fragment is copied, but the candidate's password has no place in the record.
  Copy(out->usernameFragment, k.username());
  Copy(out->networkName, k.network_name());
  out->networkType = static_cast<int32_t>(k.network_type());
  out->generation = k.generation();
  Copy(out->foundation, k.foundation());
  // Without a related address, as for a host candidate, the text is empty and the port is 0.
  Copy(out->relatedIp, k.related_address().ipaddr().ToString());
  out->relatedPort = k.related_address().port();
  Copy(out->tcpType, k.tcptype());
  out->networkId = k.network_id();
  out->networkCost = k.network_cost();
  Copy(out->type, k.type());
  Copy(out->transportName, k.transport_name());
  Copy(out->url, k.url());
  // Built from the candidate and not from the record, so fields cut short above appear here in
  // full, up to the length of the summary array.
  Copy(out->summary, CandidateSummary(k));
  return record;
}
