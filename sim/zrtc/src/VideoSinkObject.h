#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "CallbackSlot.h"
#include "Object.h"
#include "api/media_stream_interface.h"
#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "zrtc/zrtc.h"

namespace zrtcimpl {

// What the engine's sources call: it lives until every source has let it go, which may be
// after the handle object is gone, and then only finds an empty slot.
class SinkAdapter final : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override;
  const std::shared_ptr<CallbackSlot<const ZRTC_VideoFrameInfo*>> onFrame =
      CallbackSlot<const ZRTC_VideoFrameInfo*>::Make();
};

class SinkObject final : public Object {
 public:
  static constexpr Kind kKind = Kind::VideoSink;
  SinkObject() : Object(kKind) {}

  const std::shared_ptr<SinkAdapter> adapter = std::make_shared<SinkAdapter>();
  void Join(rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> source);

 private:
  ~SinkObject() override = default;
  void LastReleased() override;

  std::mutex mutex_;
  std::vector<rtc::scoped_refptr<webrtc::VideoTrackSourceInterface>> sources_;
};

}  // namespace zrtcimpl
