/*
 * Checks which objects the local desktop makes, which ones it answers with null, and that making
 * the clipboard depends on the calling thread. The clipboard call is made first on the plain test
 * thread, then inside a message handler on a started rtc::Thread.
 */
#include "zarn/protocol/rtc/proxy/desktop/local/RtcLocalDesktop.h"

#include <gtest/gtest.h>

#include "rtc/Thread.h"
#include "win32/SimCore.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/protocol/rtc/input/RtcClipboardWin.h"
#include "zarn/protocol/rtc/input/RtcInputInjectorWin.h"

namespace zarn {
namespace {

class RtcLocalDesktopTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the simulation outlives the log capture and the desktop.
  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture capture_;
  RtcLocalDesktop desktop_{Logger::Instance()->CreateComponent("dproxy", {})};
};

TEST_F(RtcLocalDesktopTest, MakesTheInjectorAndNothingOfAudioOrEncoders) {
  auto injector = desktop_.CreateInputInjector();
  EXPECT_NE(dynamic_cast<RtcInputInjectorWin*>(injector.get()), nullptr);
  EXPECT_EQ(desktop_.CreateAudioTrack(), nullptr);
  EXPECT_EQ(desktop_.GetAudioInputPuller(), nullptr);
  EXPECT_EQ(desktop_.GetRemoteEncoderFactory(), nullptr);
}

TEST_F(RtcLocalDesktopTest, TheClipboardNeedsAnRtcThreadForItsResults) {
  EXPECT_EQ(desktop_.CreateClipboardExtension(), nullptr);
  EXPECT_TRUE(capture_->Contains("No rtc thread to run the clipboard on"));

  rtc::Thread thread;
  ASSERT_TRUE(thread.Start());
  struct Make : rtc::MessageHandler {
    void OnMessage(rtc::Message*) override {
      auto clipboard = desktop->CreateClipboardExtension();
      // Only the outcome of the cast is kept, because the clipboard is destroyed when the handler
      // returns, still on the rtc thread.
      made = dynamic_cast<RtcClipboardWin*>(clipboard.get()) != nullptr;
    }
    RtcLocalDesktop* desktop = nullptr;
    bool made = false;
  } make;
  make.desktop = &desktop_;
  // Send returns after OnMessage has run, so the handler can live on the stack and its result can
  // be read directly.
  thread.Send(&make);
  EXPECT_TRUE(make.made);
  thread.Stop();
}

}  // namespace
}  // namespace zarn
