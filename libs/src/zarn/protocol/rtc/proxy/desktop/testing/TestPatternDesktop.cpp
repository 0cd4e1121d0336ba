#include "zarn/protocol/rtc/proxy/desktop/testing/TestPatternDesktop.h"

#include <cstring>

#include "zarn/protocol/messages/DesktopProxyChannel.h"

namespace zarn::test {

using namespace desktopproxy;

CompositedStorage::CompositedStorage(Size size)
    : size_(size), pixels_(size_t(size.width) * size.height) {
  for (int32_t y = 0; y < size.height; ++y)
    for (int32_t x = 0; x < size.width; ++x)
      pixels_[size_t(y) * size.width + x] = 0xFF000000u | uint32_t((x * 7 + y * 3) & 0xFF);
}

void TestPatternDesktop::Capturer::EmitFrame(int32_t width, int32_t height, int64_t captureTime) {
  Frame(BitmapBuffer(std::make_shared<CompositedStorage>(Size{width, height})), captureTime);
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

SharedMemoryCPUCompositor::ComposeFunction TestPatternDesktop::CreateCompose(
    const LogComponentPtr&) {
  // Converts the pattern's blue channel into luma; chroma stays as allocated.
  return [](const BitmapBuffer& captured, const BitmapBuffer& output,
            SharedMemoryVideoFrameBufferFactory& factory) {
    using Composition = SharedMemoryCPUCompositor::Composition;
    auto source = std::dynamic_pointer_cast<CompositedStorage>(captured.GetStorage());
    if (!source) return Composition{Composition::Status::NoCompositedStorage, {}, {}};
    const Size size = source->GetSize();
    BitmapBuffer frame = output;
    if (frame.IsEmpty() || frame.GetStorage()->GetSize() != size) {
      auto storage = factory.Create(kPixelFormatI420, size, {64, 64});
      if (!storage) return Composition{};
      frame = BitmapBuffer(storage);
    }
    auto shm = FindSharedMemoryStorage(frame.GetStorage());
    if (!shm) return Composition{};
    const FramePlanes& planes = shm->Planes();
    for (int32_t y = 0; y < size.height; ++y)
      for (int32_t x = 0; x < size.width; ++x)
        planes.data[0][size_t(y) * planes.stride[0] + x] = uint8_t(source->Pixel(x, y) & 0xFF);
    return Composition{Composition::Status::Composed, frame, {Rect{0, 0, size.width, size.height}}};
  };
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
