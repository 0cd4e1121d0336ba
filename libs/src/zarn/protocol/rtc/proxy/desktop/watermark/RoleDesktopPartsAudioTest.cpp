#include <gtest/gtest.h>

#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/protocol/rtc/proxy/desktop/watermark/DesktopWatermark.h"

namespace zarn {
namespace {

// The role's desktop has sound: the capture extension and the playback over RtAudio. Making
// them opens no device.
TEST(RoleDesktopPartsAudio, MakesTheCaptureExtensionAndThePlayback) {
  test::ManualClock clock;
  test::ManualRunner runner(clock);
  RoleDesktopParts parts;
  auto log = Logger::Instance()->CreateComponent("test", {});
  desktopproxy::AudioCaptureOptions options;
  options.maxChannels = 2;
  auto capture = parts.CreateAudioCapture(log, &runner, options);
  ASSERT_NE(capture, nullptr);
  EXPECT_NE(dynamic_cast<RtcAudioCapture*>(capture.get()), nullptr);
  auto playback = parts.CreateAudioPlayback(log, &runner, "");
  ASSERT_NE(playback, nullptr);
  EXPECT_NE(dynamic_cast<DesktopAudioPlayback*>(playback.get()), nullptr);
  playback->StopPlayback();
}

}  // namespace
}  // namespace zarn
