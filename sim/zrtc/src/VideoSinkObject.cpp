/*
 * Carries frames from video sources to a callback of the host. A sink handle owns an adapter, and
 * the adapter is what the sources hold and call. Join attaches it to a source and remembers that
 * source, so that the last release of the handle can detach it from each one.
 */
#include "VideoSinkObject.h"

#include "Engine.h"
#include "Export.h"
#include "Journal.h"
#include "NativeFrameBuffer.h"
#include "TrackObject.h"

namespace zrtcimpl {
namespace {

// The adapter whose OnFrame runs on this thread: a source holds its lock around that call, so
// leaving it from inside must wait until the call is over.
thread_local const SinkAdapter* tInFrame = nullptr;

}  // namespace

void SinkAdapter::OnFrame(const webrtc::VideoFrame& frame) {
  // With no callback armed, no buffer object is made for the frame.
  if (!onFrame->Armed()) {
    return;
  }
  auto* buffer = new BufferObject(frame.video_frame_buffer());  // lent for the call
  ZRTC_VideoFrameInfo r;
  WriteFrameRecord(frame, Give<ZRTC_VideoFrameBufferOpaque>(buffer), &r);
  // Saved because calls can nest: if the callback of sink A delivers a frame to sink B, the marker
  // must go back to A afterwards.
  const SinkAdapter* outer = tInFrame;
  tInFrame = this;
  onFrame->Invoke(&r);
  tInFrame = outer;
  // Drops the reference made above; the record is on the stack too, so neither is the callback's
  // to keep without its own reference to the buffer.
  buffer->Release();
}

void SinkObject::Join(rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> source) {
  source->AddOrUpdateSink(adapter.get(), rtc::VideoSinkWants());
  std::lock_guard lock(mutex_);
  sources_.push_back(std::move(source));
}

void SinkObject::LastReleased() {
  std::vector<rtc::scoped_refptr<webrtc::VideoTrackSourceInterface>> sources;
  {
    // The list is taken under the lock, but the sources are called after it is let go.
    std::lock_guard lock(mutex_);
    sources.swap(sources_);
  }
  if (sources.empty()) {
    return;
  }
  // The lambda holds its own references to the adapter and the sources, so it can run after this
  // object is gone.
  auto leave = [adapter = adapter, sources = std::move(sources)] {
    for (const auto& source : sources) {
      source->RemoveSink(adapter.get());
    }
  };
  if (tInFrame == adapter.get()) {
    Engine::Get().signal()->PostTask(std::move(leave));
  } else {
    leave();
  }
}

}  // namespace zrtcimpl

using namespace zrtcimpl;

ZRTC_EXPORT ZRTC_VideoSinkOpaque* ZRTC_VideoSink_Create(void) {
  if (ShouldFail("ZRTC_VideoSink_Create")) {
    return nullptr;
  }
  return Give<ZRTC_VideoSinkOpaque>(new SinkObject);
}

ZRTC_EXPORT void* ZRTC_AddCallback_VideoSink_OnFrame(ZRTC_VideoSinkOpaque* sink, void* context,
                                                     ZRTC_VideoSink_OnFrame fn) {
  auto* s = As<SinkObject>(sink, "ZRTC_AddCallback_VideoSink_OnFrame");
  return s == nullptr || fn == nullptr ? nullptr : s->adapter->onFrame->Register(context, fn);
}

ZRTC_EXPORT bool ZRTC_VideoTrackSource_AddSink(ZRTC_VideoTrackSourceOpaque* source,
                                               ZRTC_VideoSinkOpaque* sink) {
  static constexpr const char* kFn = "ZRTC_VideoTrackSource_AddSink";
  auto* so = As<SourceObject>(source, kFn);
  auto* si = As<SinkObject>(sink, kFn);
  if (so == nullptr || si == nullptr) {
    return false;
  }
  JournalLine(std::string(kFn) + (so->host ? " host source" : " engine source"));
  si->Join(so->engine);
  return true;
}
