#pragma once

// A host video sender driven through the C functions only: a source, its track and the
// transceiver that sends it, fed with native buffers of the test plug-in.
#include <cstring>
#include <string>

#include "VpxTestEncoder.h"
#include "zrtc/zrtc.h"

namespace zrtctest {

struct VideoSender {
  ZRTC_VideoTrackSourceOpaque* source = ZRTC_VideoTrackSource_Create();
  ZRTC_VideoTrackOpaque* track = nullptr;
  ZRTC_RtpTransceiverOpaque* transceiver = nullptr;
  int delivered = 0;

  explicit VideoSender(ZRTC_PeerConnectionFactoryOpaque* factory)
      : track(ZRTC_PeerConnectionFactory_CreateVideoTrack(factory, source, "screen")) {}
  ~VideoSender() {
    ZRTC_Object_Release(transceiver);
    ZRTC_Object_Release(track);
    ZRTC_Object_Release(source);
  }

  // Adds a send-only transceiver for the track to `pc`.
  bool AddTo(ZRTC_PeerConnectionOpaque* pc) {
    ZRTC_MediaStreamTrackOpaque* media = ZRTC_VideoTrack_To_MediaStreamTrack(track);
    ZRTC_RtpTransceiverInit init{};
    init.direction = 1;
    ZRTC_ErrorRefOpaque* error = nullptr;
    transceiver = ZRTC_PeerConnection_AddTransceiver(pc, media, &init, &error);
    ZRTC_Object_Release(media);
    ZRTC_Object_Release(error);
    return transceiver != nullptr;
  }

  // Delivers the next test picture in a native buffer, stamped with the library clock.
  bool DeliverNext(int width = 320, int height = 240) {
    ZRTC_NativeVideoFrameBufferOpaque* native =
        WrapFrame(MakeTestFrame(width, height, delivered++));
    ZRTC_VideoFrameBufferOpaque* buffer = ZRTC_NativeVideoFrameBuffer_ToVideoFrameBuffer(native);
    ZRTC_VideoFrameInfo frame;
    std::memset(&frame, 0, sizeof frame);
    frame.timestamp_us = static_cast<int64_t>(ZRTC_VideoFrame_GetCurrentTimestampMicros());
    frame.buffer = buffer;
    const bool taken = ZRTC_VideoTrackSource_DeliverFrame(source, &frame);
    ZRTC_Object_Release(buffer);
    ZRTC_Object_Release(native);
    return taken;
  }
};

}  // namespace zrtctest
