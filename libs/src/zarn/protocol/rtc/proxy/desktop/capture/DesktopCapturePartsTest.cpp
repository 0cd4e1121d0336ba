#include "zarn/protocol/rtc/proxy/desktop/capture/DesktopCaptureParts.h"

#include <gtest/gtest.h>

#include <thread>

#include "win32/DisplaySim.h"
#include "win32/SimCore.h"
#include "zarn/protocol/rtc/screencapture/win/testing/CaptureTestSupport.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {
namespace {

// The two parts wired as the desktop proxy client wires them: the controller's settings carry
// its capture control to the capturer, the first encoding format applies before attaching and
// frames leave on the seam's frame signal.
TEST(DesktopCapturePartsTest, WiredAsTheClientDoesTheyDeliverFrames) {
  win32::sim::ScopedSimRoot root;
  win32::sim::SetMonitors({{0, 0, 64, 32, true, 60, {}}});
  LogComponentPtr log = Logger::Instance()->CreateComponent("test", {});
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed);
    // Each round has its own runner, which drops what the round's governor left posted.
    test::ManualClock clock;
    test::SignallingRunner runner(clock);
    auto control = std::make_shared<RtcControl>(log, "dp");
    control->SetRunner(&runner);
    DesktopProxyDisplayCaptureController controller(log);
    auto settings = controller.GetCaptureSettings();
    ASSERT_TRUE(settings && settings->captureControl);
    settings->initialEncodingFormat = PixelFormat::I444;
    controller.SetAllowPeerToChangePixelFormat(allowed);
    controller.SetControl(control);
    // Allowed, the hub's kept format (i420) replaces the first one.
    EXPECT_EQ(settings->captureControl->encodingFormat, allowed ? 1 : 4);

    DesktopProxyVideoCapturer capturer(log, &runner);
    capturer.Adapter().SetGovernorRunnerForTesting(&runner);
    std::vector<PixelFormat> formats;
    capturer.Frame.connect([&](const BitmapBuffer& frame, int64_t) {
      formats.push_back(frame.GetStorage()->GetPixelFormat());
    });
    capturer.SetCaptureController(settings);
    capturer.SetControl(control);
    capturer.SetMaxFrameRate(0);
    capturer.SetPackedCaptureLayout(false);
    capturer.Start();
    for (int i = 0; i < 10000 && formats.empty(); ++i) {
      runner.AdvanceMs(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(formats.empty());
    EXPECT_EQ(formats.front(), allowed ? PixelFormat::I420 : PixelFormat::I444);
    capturer.Stop();
    controller.SetControl(nullptr);
  }
}

}  // namespace
}  // namespace zarn
