/*
 * Samples the mouse pointer on one runner and hands each sample to the listeners of a signal. The
 * public calls only queue work; the two pollers and the single requests end in the same two
 * capture methods, so the capturer is used from that runner alone once it is set up. A picture
 * travels with an id hashed from its packed pixels, hotspot, scale and size, which lets a listener
 * recognise a picture it has seen. Destruction first invalidates the queued work and then stops
 * the pollers on the runner.
 */
#include "zarn/protocol/rtc/input/AsyncSystemMouseCapturer.h"

#include <cstring>

#include "zarn/protocol/messages/PointerShape.h"

namespace zarn {

std::vector<uint8_t> PackedPointerPixels(const BitmapBuffer& image) {
  if (image.IsEmpty()) return {};
  const auto* access = image.GetStorage()->GetARGB8Access();
  const Size size = image.GetStorage()->GetSize();
  if (access == nullptr || size.width <= 0 || size.height <= 0) return {};
  // Widened before multiplying, so that a large width or height does not overflow 32-bit
  // arithmetic.
  const size_t rowBytes = size_t(size.width) * 4;
  std::vector<uint8_t> bytes(rowBytes * size_t(size.height));
  // Copying row by row drops the padding: for 2 x 2 pixels at a stride of 64, source offsets 0 and
  // 64 become 0 and 8.
  for (int32_t y = 0; y < size.height; ++y)
    std::memcpy(bytes.data() + size_t(y) * rowBytes, access->Data() + y * access->Stride(),
                rowBytes);
  return bytes;
}

std::string ComputePointerImageId(const MousePointerCapturerInterface::PointerImage& image) {
  const Size size = image.image.IsEmpty() ? Size{} : image.image.GetStorage()->GetSize();
  const auto* access = image.image.IsEmpty() ? nullptr : image.image.GetStorage()->GetARGB8Access();
  // The scale enters the hash as a percentage, 1.0 as 100, so the same pixels at another pointer
  // size get another id.
  const auto scalePercent = static_cast<int32_t>(ScalePercent(image.scale));
  // A packed picture (as the capturer makes them) is hashed in place.
  if (access != nullptr && access->Stride() == int64_t{size.width} * 4) {
    // Must hash the same bytes as the copying path below, or a picture's id would depend on its
    // stride.
    return PointerShapeId(image.hotspotX, image.hotspotY, scalePercent, size.width, size.height,
                          {access->Data(), size_t(size.width) * size_t(size.height) * 4});
  }
  const auto bytes = PackedPointerPixels(image.image);
  return PointerShapeId(image.hotspotX, image.hotspotY, scalePercent, size.width, size.height,
                        bytes);
}

AsyncSystemMouseCapturer::AsyncSystemMouseCapturer(
    const LogComponentPtr& log, std::unique_ptr<MousePointerCapturerInterface> capturer)
    : AsyncSystemMouseCapturer(log, std::move(capturer), nullptr) {}

AsyncSystemMouseCapturer::AsyncSystemMouseCapturer(
    const LogComponentPtr& log, std::unique_ptr<MousePointerCapturerInterface> capturer,
    ThreadRunner* runner)
    : log_(log->CreateChild("async_mcap")), capturer_(std::move(capturer)), runner_(runner) {
  if (!runner_) {
    ownRunner_ = ThreadRunnerStdThread::Create("com.tevlo.asyncpointer", ThreadPriority::Normal);
    runner_ = ownRunner_.get();
  }
  positionPoller_.Configure(runner_, kPositionInterval, [this] { CapturePosition(); });
  imagePoller_.Configure(runner_, kImageInterval, [this] { CaptureImageAndPosition(); });
}

AsyncSystemMouseCapturer::~AsyncSystemMouseCapturer() {
  // Expires the weak pointers first, so that queued calls which have not started are dropped
  // instead of running on a half-destroyed object.
  alive_.reset();
  // The pollers are started and stopped on the runner only. Waiting here also lets a capture that
  // is under way finish before the members go.
  runner_->RunSync([this] {
    positionPoller_.Stop();
    imagePoller_.Stop();
  });
  // A runner passed in from outside is left running for its owner.
  if (ownRunner_) ownRunner_->Quit();
  ownRunner_.reset();
}

void AsyncSystemMouseCapturer::PollCursorPosition(bool enable) {
  runner_->RunAsyncTracked([this, enable] { Switch(positionPoller_, enable); },
                           std::weak_ptr<int>(alive_));
}

void AsyncSystemMouseCapturer::PollPointerImageAndPosition(bool enable) {
  runner_->RunAsyncTracked([this, enable] { Switch(imagePoller_, enable); },
                           std::weak_ptr<int>(alive_));
}

void AsyncSystemMouseCapturer::RequestPointerImageAndPositionCapture() {
  runner_->RunAsyncTracked([this] { CaptureImageAndPosition(); }, std::weak_ptr<int>(alive_));
}

// Runs on the runner. The zero delay makes the first capture happen at once instead of one
// interval later.
void AsyncSystemMouseCapturer::Switch(RunnerPoller& poller, bool enable) {
  if (enable)
    poller.StartWithInitialDelay(TimeVal());
  else
    poller.Stop();
}

void AsyncSystemMouseCapturer::CapturePosition() {
  AsyncSystemMouseCaptureInfo info;
  info.position = capturer_->GetPosition();
  CaptureInfoReady(info);
}

void AsyncSystemMouseCapturer::CaptureImageAndPosition() {
  AsyncSystemMouseCaptureInfo info;
  auto image = std::make_shared<MousePointerCapturerInterface::PointerImage>();
  // Without a picture the image and id stay empty, but the position is still queried and the
  // report still goes out.
  if (capturer_->GetPointerImage(MousePointerCapturerInterface::kCurrentCursor, image.get())) {
    // The id has to be computed before the move, which leaves the local pointer empty.
    info.id = ComputePointerImageId(*image);
    info.image = std::move(image);
  }
  info.position = capturer_->GetPosition();
  CaptureInfoReady(info);
}

}  // namespace zarn
