/*
 * Implements the C calls for video sources and tracks, and turns frames and colour spaces into
 * their C records and back. A host frame goes through ZRTC_VideoTrackSource_DeliverFrame, which
 * checks the record, builds an engine frame around the native buffer and hands it to the host
 * source. In the other direction WriteFrameRecord fills the record that a sink's callback
 * receives. A track made from a host source keeps that source, so asking the track for it gives
 * back one that still accepts frames.
 */
#include <cstring>

#include "Export.h"
#include "Journal.h"
#include "NativeFrameBuffer.h"
#include "Object.h"
#include "PeerConnectionObject.h"
#include "StringObject.h"
#include "TrackObject.h"
#include "api/video/video_frame.h"

namespace zrtcimpl {

// Returns nothing if a single code or the HDR data is not accepted, so a caller never gets a
// partly filled colour space.
absl::optional<webrtc::ColorSpace> ReadColorSpace(const ZRTC_ColorSpace& r) {
  webrtc::ColorSpace c;
  const int32_t codes[] = {r.primaries, r.transfer, r.matrix, r.range, r.chromaSitingHorizontal,
                           r.chromaSitingVertical};
  for (const int32_t code : codes) {
    // The range is checked before the casts below, which would wrap: 257 would become 1 and pass
    // as another, valid code.
    if (code < 0 || code > 255) return absl::nullopt;
  }
  if (!c.set_primaries_from_uint8(uint8_t(codes[0])) ||
      !c.set_transfer_from_uint8(uint8_t(codes[1])) || !c.set_matrix_from_uint8(uint8_t(codes[2])) ||
      !c.set_range_from_uint8(uint8_t(codes[3])) ||
      !c.set_chroma_siting_horizontal_from_uint8(uint8_t(codes[4])) ||
      !c.set_chroma_siting_vertical_from_uint8(uint8_t(codes[5]))) {
    return absl::nullopt;
  }
  if (r.hasHdrMetadata != 0) {
    webrtc::HdrMetadata hdr;
    hdr.mastering_metadata.primary_r.x = r.primaryR[0];
    hdr.mastering_metadata.primary_r.y = r.primaryR[1];
    hdr.mastering_metadata.primary_g.x = r.primaryG[0];
    hdr.mastering_metadata.primary_g.y = r.primaryG[1];
    hdr.mastering_metadata.primary_b.x = r.primaryB[0];
    hdr.mastering_metadata.primary_b.y = r.primaryB[1];
    hdr.mastering_metadata.white_point.x = r.whitePoint[0];
    hdr.mastering_metadata.white_point.y = r.whitePoint[1];
    hdr.mastering_metadata.luminance_max = r.luminanceMax;
    hdr.mastering_metadata.luminance_min = r.luminanceMin;
    hdr.max_content_light_level = static_cast<int>(r.maxContentLightLevel);
    hdr.max_frame_average_light_level = static_cast<int>(r.maxFrameAverageLightLevel);
    if (!hdr.Validate()) {
      return absl::nullopt;
    }
    c.set_hdr_metadata(&hdr);
  }
  return c;
}

void WriteColorSpace(const webrtc::ColorSpace& c, ZRTC_ColorSpace* r) {
  // Clearing first leaves hasHdrMetadata and the HDR fields at zero when the colour space has no
  // HDR metadata.
  std::memset(r, 0, sizeof *r);
  r->primaries = static_cast<int32_t>(c.primaries());
  r->transfer = static_cast<int32_t>(c.transfer());
  r->matrix = static_cast<int32_t>(c.matrix());
  r->range = static_cast<int32_t>(c.range());
  r->chromaSitingHorizontal = static_cast<int32_t>(c.chroma_siting_horizontal());
  r->chromaSitingVertical = static_cast<int32_t>(c.chroma_siting_vertical());
  if (const webrtc::HdrMetadata* hdr = c.hdr_metadata()) {
    const auto& m = hdr->mastering_metadata;
    r->hasHdrMetadata = 1;
    r->primaryR[0] = m.primary_r.x, r->primaryR[1] = m.primary_r.y;
    r->primaryG[0] = m.primary_g.x, r->primaryG[1] = m.primary_g.y;
    r->primaryB[0] = m.primary_b.x, r->primaryB[1] = m.primary_b.y;
    r->whitePoint[0] = m.white_point.x, r->whitePoint[1] = m.white_point.y;
    r->luminanceMax = m.luminance_max;
    r->luminanceMin = m.luminance_min;
    r->maxContentLightLevel = static_cast<uint32_t>(hdr->max_content_light_level);
    r->maxFrameAverageLightLevel = static_cast<uint32_t>(hdr->max_frame_average_light_level);
  }
}

// Stores the buffer handle as given and takes no reference, so the caller must keep the buffer
// alive while the record is in use.
void WriteFrameRecord(const webrtc::VideoFrame& frame, void* bufferHandle, ZRTC_VideoFrameInfo* r) {
  std::memset(r, 0, sizeof *r);
  r->timestamp_us = frame.timestamp_us();
  r->rtpTimestamp = frame.timestamp();
  r->ntpTimeMs = frame.ntp_time_ms();
  r->renderTimeMs = frame.render_time_ms();
  r->frameId = frame.id();
  r->rotation = static_cast<int32_t>(frame.rotation());
  if (frame.color_space()) {
    r->hasColorSpace = 1;
    WriteColorSpace(*frame.color_space(), &r->colorSpace);
  }
  // Without an update rectangle the four fields stay zero, which
  // ZRTC_VideoTrackSource_DeliverFrame reads as none given.
  if (frame.has_update_rect()) {
    const auto u = frame.update_rect();
    r->updateRect = {u.offset_x, u.offset_y, u.width, u.height};
  }
  r->buffer = bufferHandle;
}

}  // namespace zrtcimpl

using namespace zrtcimpl;

ZRTC_EXPORT ZRTC_VideoTrackSourceOpaque* ZRTC_VideoTrackSource_Create(void) {
  if (ShouldFail("ZRTC_VideoTrackSource_Create")) {
    return nullptr;
  }
  return Give<ZRTC_VideoTrackSourceOpaque>(
      new SourceObject(rtc::make_ref_counted<HostVideoSource>()));
}

// True means the frame was well formed and handed to the source, not that it was shown: the
// framerate adaptation may still drop it. The RTP timestamp, render time and frame id of the
// record are not read.
ZRTC_EXPORT bool ZRTC_VideoTrackSource_DeliverFrame(ZRTC_VideoTrackSourceOpaque* source,
                                                    const ZRTC_VideoFrameInfo* frame) {
  static constexpr const char* kFn = "ZRTC_VideoTrackSource_DeliverFrame";
  auto* s = As<SourceObject>(source, kFn);
  if (s == nullptr) {
    return false;
  }
  // Only sources made by the host have this set; a source taken from an engine track produces its
  // own frames.
  if (!s->host) {
    JournalLine(std::string(kFn) + " refused: the source is not the host's");
    return false;
  }
  if (frame == nullptr) {
    JournalLine(std::string(kFn) + " refused: no frame");
    return false;
  }
  ZRTC_VideoFrameInfo r;  // packed: copy once, read aligned
  std::memcpy(&r, frame, sizeof r);
  auto* b = r.buffer == nullptr ? nullptr : As<BufferObject>(r.buffer, kFn);
  NativeFrameBuffer* native = b == nullptr ? nullptr : b->native();
  // One test covers a null handle, a handle As does not accept, a buffer that is not native and an
  // empty size.
  if (native == nullptr || native->width() <= 0 || native->height() <= 0) {
    JournalLine(std::string(kFn) + " refused: no native buffer of non-zero size");
    return false;
  }
  // The value is cast to the engine's rotation enum below, so anything but its four quarter turns
  // has to stop here.
  if (r.rotation != 0 && r.rotation != 90 && r.rotation != 180 && r.rotation != 270) {
    JournalLine(std::string(kFn) + " refused: rotation " + std::to_string(r.rotation));
    return false;
  }
  JournalLine(std::string(kFn) + " " + std::to_string(native->width()) + "x" +
              std::to_string(native->height()) + " time=" + std::to_string(r.timestamp_us));
  webrtc::VideoFrame::Builder builder;
  builder.set_video_frame_buffer(b->buffer)
      .set_timestamp_us(r.timestamp_us)
      .set_ntp_time_ms(r.ntpTimeMs)
      .set_rotation(static_cast<webrtc::VideoRotation>(r.rotation));
  // The colour space is optional, but one that is given and cannot be read refuses the whole frame
  // instead of being dropped.
  if (r.hasColorSpace != 0) {
    auto colorSpace = ReadColorSpace(r.colorSpace);
    if (!colorSpace) {
      JournalLine(std::string(kFn) + " refused: unknown colour space");
      return false;
    }
    builder.set_color_space(*colorSpace);
  }
  const ZRTC_UpdateRect& u = r.updateRect;
  // Four zeros mean no rectangle, and the builder is left alone. A rectangle of 0, 0, 16, 16 is
  // passed on, since one non-zero field is enough.
  if (u.x != 0 || u.y != 0 || u.width != 0 || u.height != 0) {
    builder.set_update_rect(webrtc::VideoFrame::UpdateRect{u.x, u.y, u.width, u.height});
  }
  s->host->Deliver(builder.build());
  return true;
}

ZRTC_EXPORT ZRTC_VideoTrackOpaque* ZRTC_PeerConnectionFactory_CreateVideoTrack(
    ZRTC_PeerConnectionFactoryOpaque* factory, ZRTC_VideoTrackSourceOpaque* source,
    const char* label) {
  static constexpr const char* kFn = "ZRTC_PeerConnectionFactory_CreateVideoTrack";
  auto* f = As<FactoryObject>(factory, kFn);
  auto* s = As<SourceObject>(source, kFn);
  if (f == nullptr || s == nullptr || label == nullptr) {
    return nullptr;
  }
  // Asked after the argument checks, so a call with bad arguments does not reach it.
  if (ShouldFail(kFn)) {
    return nullptr;
  }
  auto track = f->factory->CreateVideoTrack(label, s->engine.get());
  if (!track) {
    return nullptr;
  }
  // The host source goes along with the track, and is null for an engine source;
  // ZRTC_VideoTrack_GetSource decides by it.
  return Give<ZRTC_VideoTrackOpaque>(new TrackObject(std::move(track), nullptr, s->host));
}

ZRTC_EXPORT ZRTC_MediaStreamTrackOpaque* ZRTC_VideoTrack_To_MediaStreamTrack(
    ZRTC_VideoTrackOpaque* track) {
  auto* t = As<TrackObject>(track, "ZRTC_VideoTrack_To_MediaStreamTrack");
  if (t == nullptr) {
    return nullptr;
  }
  // Both handles stand for the same object, so the new one needs a reference of its own and each
  // is released separately.
  t->AddRef();
  return Give<ZRTC_MediaStreamTrackOpaque>(t);
}

ZRTC_EXPORT ZRTC_VideoTrackOpaque* ZRTC_VideoTrack_From_MediaStreamTrack(
    ZRTC_MediaStreamTrackOpaque* track) {
  auto* t = As<TrackObject>(track, "ZRTC_VideoTrack_From_MediaStreamTrack");
  // Audio tracks share the TrackObject type, so the kind must be asked before a video handle is
  // given out.
  if (t == nullptr || t->IsAudio()) {
    return nullptr;
  }
  t->AddRef();
  return Give<ZRTC_VideoTrackOpaque>(t);
}

ZRTC_EXPORT ZRTC_VideoTrackSourceOpaque* ZRTC_VideoTrack_GetSource(ZRTC_VideoTrackOpaque* track) {
  static constexpr const char* kFn = "ZRTC_VideoTrack_GetSource";
  auto* t = As<TrackObject>(track, kFn);
  if (t == nullptr) {
    return nullptr;
  }
  if (t->IsAudio()) {
    JournalLine(std::string(kFn) + " refused: an audio track");
    return nullptr;
  }
  // This picks the constructor that sets the host side as well, so the new handle accepts
  // delivered frames just as the first one did.
  if (t->video) {
    return Give<ZRTC_VideoTrackSourceOpaque>(new SourceObject(t->video));
  }
  // The cast relies on the audio check above. The scoped_refptr takes its own reference to the raw
  // pointer, so the source outlives this call.
  rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> source(
      static_cast<webrtc::VideoTrackInterface*>(t->track.get())->GetSource());
  if (!source) {
    return nullptr;
  }
  return Give<ZRTC_VideoTrackSourceOpaque>(new SourceObject(std::move(source)));
}

ZRTC_EXPORT ZRTC_StringOpaque* ZRTC_MediaStreamTrack_GetId(ZRTC_MediaStreamTrackOpaque* track) {
  auto* t = As<TrackObject>(track, "ZRTC_MediaStreamTrack_GetId");
  return t == nullptr ? nullptr : MakeString(t->track->id());
}
