#include "zarn/protocol/rtc/proxy/desktop/testing/TestPatternDesktop.h"

#include <cstring>

#include "zarn/graphics/BitmapStorage.h"
#include "zarn/protocol/messages/DesktopProxyChannel.h"

namespace zarn::test {

using namespace desktopproxy;

void TestPatternDesktop::Capturer::EmitFrame(int32_t width, int32_t height, int64_t captureTime) {
  auto screen = std::make_shared<HeapI420Storage>(Size{width, height});
  const I420Planes planes = screen->GetI420Planes();
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x)
      planes.data[0][size_t(y) * planes.stride[0] + x] = uint8_t((x * 7 + y * 3) & 0xFF);
  for (int plane = 1; plane < 3; ++plane)
    std::memset(planes.data[plane], 128, size_t(planes.stride[plane]) * ((height + 1) / 2));
  ScreenCaptureEntry entry;
  entry.frame = BitmapBuffer(screen);
  entry.extent = Size{width, height};
  entry.dirtyRects = {Rect{0, 0, width, height}};
  compositor.Ingest(0, std::move(entry));
  Frame(compositor.MakeFrame(), captureTime);
}

int64_t TestPatternDesktop::BitmapServer::AddBitmap(const BitmapBuffer& frame) {
  int64_t id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = next_++;
    bitmaps_[id] = frame;
  }
  graphics::remote::RemoteBitmapServerMesg message;
  auto* created = message.mutable_bitmap_created();
  created->set_id(id);
  created->set_width(frame.GetSize().width);
  created->set_height(frame.GetSize().height);
  created->set_pixel_format(static_cast<int32_t>(frame.GetPixelFormat()));
  Outgoing(message);
  return id;
}

void TestPatternDesktop::BitmapServer::Release(int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  bitmaps_.erase(id);
}

size_t TestPatternDesktop::BitmapServer::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return bitmaps_.size();
}

void TestPatternDesktop::Playback::SetAudioStreamPuller(
    std::shared_ptr<RDClientAudioStreamPuller> value) {
  puller = std::move(value);
  connection =
      puller->active.Changed.connect([this](const bool& active) { changes.push_back(active); });
}

std::unique_ptr<VideoCapturer> TestPatternDesktop::CreateVideoCapturer(const LogComponentPtr&) {
  auto made = std::make_unique<Capturer>();
  capturer = made.get();
  return made;
}

std::unique_ptr<InputInjector> TestPatternDesktop::CreateInputInjector(const LogComponentPtr&) {
  auto made = std::make_unique<Injector>();
  injector = made.get();
  return made;
}

std::unique_ptr<RtcControlExtension> TestPatternDesktop::CreateClipboardExtension(
    const LogComponentPtr&) {
  ++clipboards;
  return std::make_unique<RtcNullControlExtension>();
}

std::unique_ptr<DisplayCaptureController> TestPatternDesktop::CreateDisplayCaptureController(
    const LogComponentPtr&) {
  auto made = std::make_unique<Controller>();
  controller = made.get();
  return made;
}

std::unique_ptr<RtcControlExtension> TestPatternDesktop::CreatePointerUpdates(
    const LogComponentPtr&) {
  ++pointerUpdates;
  return std::make_unique<RtcNullControlExtension>();
}

std::shared_ptr<RemoteBitmapServer> TestPatternDesktop::CreateRemoteBitmapServer(
    const LogComponentPtr&) {
  auto made = std::make_shared<BitmapServer>();
  bitmapServer = made.get();
  return made;
}

std::unique_ptr<RemoteEncoderServer> TestPatternDesktop::CreateRemoteEncoderServer(
    const LogComponentPtr&, ThreadRunner*, std::shared_ptr<RemoteBitmapServer>) {
  auto made = std::make_unique<EncoderServer>();
  encoderServer = made.get();
  return made;
}

std::unique_ptr<RtcControlExtension> TestPatternDesktop::CreateDisplayChanger(
    const LogComponentPtr&, SessionChangeNotify*, bool, bool) {
  ++displayChangers;
  return std::make_unique<RtcNullControlExtension>();
}

std::unique_ptr<PhysicalScreenControl> TestPatternDesktop::CreatePhysicalScreenControl(
    const LogComponentPtr&) {
  auto made = std::make_unique<ScreenControl>();
  screenControl = made.get();
  return made;
}

std::unique_ptr<DisplayWatermark> TestPatternDesktop::CreateWatermark(const LogComponentPtr&) {
  if (!makeWatermark) return nullptr;
  watermarkApplied = false;
  return std::make_unique<Watermark>(this);
}

std::unique_ptr<desktopproxy::AudioCapture> TestPatternDesktop::CreateAudioCapture(
    const LogComponentPtr&, ThreadRunner*, const AudioCaptureOptions& options) {
  ++audioCaptures;
  lastCaptureOptions = options;
  auto made = std::make_unique<AudioCapture>();
  audioCapture = made.get();
  return made;
}

std::unique_ptr<AudioPlayback> TestPatternDesktop::CreateAudioPlayback(const LogComponentPtr&,
                                                                       ThreadRunner*,
                                                                       const std::string& device) {
  ++playbacks;
  lastPlaybackDevice = device;
  auto made = std::make_unique<Playback>();
  playback = made.get();
  return made;
}

std::shared_ptr<AudioRingConsumer> TestPatternDesktop::CreateAudioRingConsumer(
    const LogComponentPtr&) {
  auto made = std::make_shared<RingConsumer>();
  ringConsumer = made.get();
  return made;
}

}  // namespace zarn::test
