/*
 * Plays the desktop for tests: its factory methods hand out simple parts and note the call through
 * a raw pointer, a counter or a flag, so that a test can drive or inspect what was made. The
 * caller owns each part, so a noted pointer is good only while the caller keeps that part, and a
 * further call overwrites it. Pictures come from the capturer, which computes a pattern and sends
 * it through a compositor.
 */
#include "zarn/protocol/rtc/proxy/desktop/testing/TestPatternDesktop.h"

#include <cstring>

#include "zarn/graphics/BitmapStorage.h"
#include "zarn/protocol/messages/DesktopProxyChannel.h"
#include "zarn/protocol/rtc/screencapture/testing/TestScreenBuffer.h"

namespace zarn::test {

using namespace desktopproxy;

void TestPatternDesktop::Capturer::EmitFrame(int32_t width, int32_t height, int64_t captureTime) {
  auto screen = AllocatedMemoryBackedFrame::Create(PixelFormat::I420, Size{width, height}, {});
  screen->FillBlack();
  // Only luma is written below; the chroma planes keep what FillBlack gave them. Luma is (7x + 3y)
  // mod 256, so x = 40, y = 2 gives 286, stored as 30.
  const I420Access& planes = *screen->GetI420Access();
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x)
      planes.DataY()[y * planes.StrideY() + x] = uint8_t((x * 7 + y * 3) & 0xFF);
  compositor.Ingest(std::make_shared<TestScreenBuffer>(
      "0", Size{width, height}, std::vector<Rect>{{0, 0, width, height}}, BitmapBuffer(screen)));
  // Receivers get the compositor's frame, not the screen ingested above.
  Frame(compositor.MakeComposedFrame().frame, captureTime);
}

void TestPatternDesktop::Playback::SetAudioStreamPuller(
    std::shared_ptr<RDClientAudioStreamPuller> value) {
  // Holds on to the puller, then records each change of its active value in order, for tests to
  // compare.
  puller = std::move(value);
  connection =
      puller->active.Changed.connect([this](const bool& active) { changes.push_back(active); });
}

std::unique_ptr<VideoCapturer> TestPatternDesktop::CreateVideoCapturer(const LogComponentPtr&) {
  auto made = std::make_unique<Capturer>();
  // Read before the return, because moving made out leaves it empty.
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
  // Here the count is the only trace, since the extension handed out is a null one.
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
  // Turning makeWatermark off makes a desktop that offers no watermark. Otherwise the flag is
  // cleared first, so that a value left by an earlier watermark is not taken for this one's.
  if (!makeWatermark) return nullptr;
  watermarkApplied = false;
  return std::make_unique<Watermark>(this);
}

std::unique_ptr<desktopproxy::AudioCapture> TestPatternDesktop::CreateAudioCapture(
    const LogComponentPtr&, ThreadRunner*, const AudioCaptureOptions& options) {
  ++audioCaptures;
  // Holds the latest call's options only, while the counter covers all calls.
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

std::shared_ptr<AudioRingBufferConsumer> TestPatternDesktop::CreateAudioRingConsumer(
    const LogComponentPtr& log) {
  auto made = std::make_shared<AudioRingBufferConsumer>(log);
  // A raw pointer despite the shared ownership, so noting the consumer here does not keep it
  // alive.
  ringConsumer = made.get();
  return made;
}

}  // namespace zarn::test
