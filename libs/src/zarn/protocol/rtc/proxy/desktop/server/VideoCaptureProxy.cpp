/*
 * Turns the server's frame announcements into cricket video frames. A shared-memory announcement
 * goes through a cached block mapping and a layout check, a remote bitmap is wrapped as it is, and
 * both end in Deliver, which stamps the frame and raises two signals in turn. Start sets the time
 * base for the elapsed stamps, so it has to run before frames whose elapsed time matters.
 */
#include "zarn/protocol/rtc/proxy/desktop/server/VideoCaptureProxy.h"

#include "rtc/RefCountedObject.h"
#include "rtc/TimeUtils.h"
#include "webrtc/VideoFrameBuffer.h"
#include "zarn/protocol/rtc/frames/SharedMemoryVideoFrameBuffer.h"

namespace zarn {

namespace {
constexpr int64_t kFrameIntervalNs = 33333333;  // 30 frames per second
}  // namespace

using VideoCaptureProxy = RtcDesktopProxy_Server::VideoCaptureProxy;

VideoCaptureProxy::VideoCaptureProxy(RtcDesktopProxy_Server* server, const LogComponentPtr& logger)
    : server_(server), logger_(logger->CreateChild("rtc_vcp")) {
  server_->sharedMemoryFrame.connect(this, &VideoCaptureProxy::OnCapturedFrame);
  connections_.Add(
      server_->remoteBitmapFrame.connect(SignalConnections::SameThreadWithLifetimeCheck(
          connections_, [this](const BitmapBuffer& bitmap, int64_t captureTime) {
            OnRemoteBitmapFrame(bitmap, captureTime);
          })));
}

VideoCaptureProxy::~VideoCaptureProxy() {
  logger_->Log(Logger::Debug, "VideoCapture Proxy cleaning up");
  // Both kinds of connection to the server are cut before any member goes, so no frame can reach a
  // half-destroyed proxy.
  connections_.DisconnectAll(false);
  disconnect_all();
  frameBlock_.reset();
}

bool VideoCaptureProxy::GetBestCaptureFormat(const cricket::VideoFormat& desired,
                                             cricket::VideoFormat* best) {
  if (!best) return false;
  *best =
      cricket::VideoFormat(desired.width, desired.height, kFrameIntervalNs, cricket::FOURCC_I420);
  return true;
}

cricket::CaptureState VideoCaptureProxy::Start(const cricket::VideoFormat&) {
  startTimeNs_ = rtc::TimeNanos();
  SignalCaptureStartStop(true);
  SetCaptureState(cricket::CS_RUNNING);
  return capture_state();
}

bool VideoCaptureProxy::Pause(bool paused) {
  if (paused)
    Stop();
  else
    Start(cricket::VideoFormat());
  return true;
}

void VideoCaptureProxy::Stop() {
  SignalCaptureStartStop(false);
  // A repeated Stop leaves the state alone, though the switch signal goes out every time.
  if (capture_state() != cricket::CS_STOPPED) SetCaptureState(cricket::CS_STOPPED);
}

bool VideoCaptureProxy::GetPreferredFourccs(std::vector<uint32_t>* fourccs) {
  if (!fourccs) return false;
  fourccs->push_back(cricket::FOURCC_I420);
  return true;
}

void VideoCaptureProxy::OnCapturedFrame(
    const rtcproto::ClientCapturedSharedMemoryFrameClientMesg& message) {
  auto frameBuffer = std::make_shared<SharedMemoryVideoFrameBuffer>(logger_);
  // The mapping is reused while the path stays the same: announcements for blocks A, A, B attach
  // twice.
  if (!frameBlock_ || frameBlock_->Path() != message.shm_path()) {
    // The desktop proxy names the block; only a block whose length is sealed is mapped, since
    // frames are read in place.
    auto block = std::make_shared<SharedMem>();
    if (!block->AttachSessionBlock(message.shm_path())) {
      logger_->Log(Logger::Error, "Could not attach to frame shared mem: {}", message.shm_path());
      return;
    }
    ++blockAttaches_;
    // Assigned only after a successful attach, so a failed one leaves the earlier block cached for
    // later frames.
    frameBlock_ = std::move(block);
  }
  // Checks the record against the block (CheckSharedMemoryFrame) before any plane is read; a
  // refusal is logged there.
  if (!frameBuffer->AttachFromLayout(frameBlock_, message.layout())) return;
  auto* bitmap = new BitmapBuffer(frameBuffer);
  bitmap->SetScale(1.0f);
  bitmap->SetColorSpace(frameBuffer->GetColorSpace());
  Deliver(bitmap, message.capture_time());
}

void VideoCaptureProxy::OnRemoteBitmapFrame(const BitmapBuffer& bitmap, int64_t captureTime) {
  Deliver(new BitmapBuffer(bitmap), captureTime);
}

void VideoCaptureProxy::Deliver(BitmapBuffer* bitmap, int64_t captureTime) {
  const Rect& visible = bitmap->GetVisibleRect();
  // Deliver owns the bitmap from here on through the release callback, which deletes it once the
  // last reference to the buffer is gone; a receiver may therefore keep the buffer after this
  // call.
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer =
      new rtc::RefCountedObject<webrtc::TextureBuffer>(bitmap, visible.width, visible.height,
                                                       [bitmap] { delete bitmap; });
  const int64_t timeStamp = rtc::TimeNanos();
  // Counted from the latest Start: with Start at 10000 ms and a frame at 10040 ms this is 40000000
  // ns.
  const int64_t elapsed = rtc::TimeNanos() - startTimeNs_;
  const cricket::VideoFrame frame(buffer, elapsed, timeStamp, webrtc::kVideoRotation_0);
  SignalVideoFrame(this, &frame);
  frameCaptured(&frame, captureTime);
}

}  // namespace zarn
