/*
 * Hands the engine's transceivers, senders, receivers and tracks to the host as opaque handles. A
 * connection yields transceivers, these yield their sender and receiver, and those yield tracks.
 * Each successful getter call creates a new wrapper object, so two calls give different handles
 * for the same engine object. The per-sender state is passed along by shared pointer, so sender
 * wrappers of one connection find the same record.
 */
#include "RtpObjects.h"

#include "Export.h"
#include "Journal.h"
#include "PeerConnectionObject.h"
#include "TrackObject.h"

using namespace zrtcimpl;

namespace {

// A sender or receiver may have no track; the host then gets null instead of a wrapper around
// nothing.
ZRTC_MediaStreamTrackOpaque* WrapTrack(
    rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track) {
  return track ? Give<ZRTC_MediaStreamTrackOpaque>(new TrackObject(std::move(track))) : nullptr;
}

}  // namespace

ZRTC_EXPORT int32_t ZRTC_PeerConnection_GetTransceivers(ZRTC_PeerConnectionOpaque* pc,
                                                        ZRTC_RtpTransceiverOpaque** transceivers,
                                                        int32_t capacity) {
  static constexpr const char* kFn = "ZRTC_PeerConnection_GetTransceivers";
  auto* p = As<PeerConnectionObject>(pc, kFn);
  if (p == nullptr || !p->pc) {
    return 0;
  }
  if (capacity < 0 || (capacity > 0 && transceivers == nullptr)) {
    JournalLine(std::string(kFn) + " refused: capacity " + std::to_string(capacity));
    return 0;
  }
  const auto all = p->pc->GetTransceivers();
  int32_t written = 0;
  // Stops at the smaller of the two counts: with 3 transceivers and a capacity of 2, two handles
  // are written and 2 is returned. Slots past the returned count are left untouched.
  for (; written < capacity && written < static_cast<int32_t>(all.size()); ++written) {
    transceivers[written] =
        Give<ZRTC_RtpTransceiverOpaque>(new TransceiverObject(all[written], p->senders));
  }
  return written;
}

ZRTC_EXPORT ZRTC_RtpSenderOpaque* ZRTC_RtpTransceiver_GetSender(ZRTC_RtpTransceiverOpaque* t) {
  auto* o = As<TransceiverObject>(t, "ZRTC_RtpTransceiver_GetSender");
  if (o == nullptr) {
    return nullptr;
  }
  // The sender wrapper also keeps its transceiver, which SetParameters needs for an audio codec
  // switch and GetParameters for the mid.
  return Give<ZRTC_RtpSenderOpaque>(
      new SenderObject(o->transceiver->sender(), o->senders, o->transceiver));
}

ZRTC_EXPORT ZRTC_RtpReceiverOpaque* ZRTC_RtpTransceiver_GetReceiver(ZRTC_RtpTransceiverOpaque* t) {
  auto* o = As<TransceiverObject>(t, "ZRTC_RtpTransceiver_GetReceiver");
  if (o == nullptr) {
    return nullptr;
  }
  return Give<ZRTC_RtpReceiverOpaque>(new ReceiverObject(o->transceiver->receiver()));
}

ZRTC_EXPORT ZRTC_MediaStreamTrackOpaque* ZRTC_RtpSender_GetTrack(ZRTC_RtpSenderOpaque* sender) {
  auto* s = As<SenderObject>(sender, "ZRTC_RtpSender_GetTrack");
  return s == nullptr ? nullptr : WrapTrack(s->sender->track());
}

ZRTC_EXPORT ZRTC_MediaStreamTrackOpaque* ZRTC_RtpReceiver_GetTrack(
    ZRTC_RtpReceiverOpaque* receiver) {
  auto* r = As<ReceiverObject>(receiver, "ZRTC_RtpReceiver_GetTrack");
  return r == nullptr ? nullptr : WrapTrack(r->receiver->track());
}

ZRTC_EXPORT bool ZRTC_RtpReceiver_SetJitterBufferMinimumDelay(ZRTC_RtpReceiverOpaque* receiver,
                                                              double seconds) {
  static constexpr const char* kFn = "ZRTC_RtpReceiver_SetJitterBufferMinimumDelay";
  auto* r = As<ReceiverObject>(receiver, kFn);
  if (r == nullptr) {
    return false;
  }
  // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
  if (!(seconds >= 0.0 && seconds <= 10.0)) {
    JournalLine(std::string(kFn) + " refused: " + std::to_string(seconds) + " s");
    return false;
  }
  JournalLine(std::string(kFn) + " " + std::to_string(seconds));
  r->receiver->SetJitterBufferMinimumDelay(seconds);
  return true;
}
