/*
 * Checks that a started notifier turns each WM_DISPLAYCHANGE on the shared broadcast window into
 * one ScreenChanged and one DisplayChanged. The tests send messages through the simulated system
 * and compare counters right afterwards, so they rely on the slots having run by the time the send
 * returns. Stopping and unrelated messages must leave the counters alone.
 */
#include "zarn/platform/win/core/ScreenChangeNotify.h"

#include <gtest/gtest.h>

#include <atomic>

#include "win32/MessagesSim.h"
#include "zarn/base/BroadcastWindow.h"
#include "zarn/base/ThreadRunnerWin.h"

namespace zarn {
namespace {

// Counts both signals of one notifier. The counters are atomic because the signals are emitted on
// the broadcast window's thread while the test reads them on its own.
struct Counts {
  std::atomic<int> screen{0};
  std::atomic<int> display{0};
  // The slots capture `this`, so the object has to outlive any signal the notifier still emits.
  void Watch(ScreenChangeNotify& notify) {
    notify.ScreenChanged.connect([this] { ++screen; });
    notify.DisplayChanged.connect([this] { ++display; });
  }
};

class ScreenChangeNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process-wide broadcast window, as the notifiers find it.
    window_ = ThreadRunnerWin::GetBroadcastRunner()->GetBroadcastWindow().Window();
    // A fatal failure here keeps the test body from running without a window.
    ASSERT_NE(window_, nullptr);
  }
  // What the system sends every top-level window when the displays change.
  static void DisplayChange() {
    // The message carries the color depth, 32 bits, in wParam and the new size in lParam: height
    // 1080 in the high word, width 1920 in the low word.
    win32::sim::Broadcast(win32::WM_DISPLAYCHANGE, 32, (1080 << 16) | 1920);
  }

  win32::sim::ScopedSimRoot root_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  win32::HWND window_ = nullptr;
};

TEST_F(ScreenChangeNotifyTest, EachStartedNotifierSignalsOncePerChange) {
  ScreenChangeNotifyWin first(log_), second(log_);
  Counts a, b;
  a.Watch(first);
  b.Watch(second);
  first.Start();
  first.Start();  // started: one connection
  second.Start();
  DisplayChange();
  EXPECT_EQ(a.screen.load(), 1);
  EXPECT_EQ(a.display.load(), 1);
  EXPECT_EQ(b.screen.load(), 1);
  EXPECT_EQ(b.display.load(), 1);
  // The notifier never answers the message for the window.
  EXPECT_EQ(win32::SendMessageW(window_, win32::WM_DISPLAYCHANGE, 32, 0), 0);
  // The message sent directly to the window is a second change for the same connection, hence 2.
  EXPECT_EQ(a.display.load(), 2);
}

TEST_F(ScreenChangeNotifyTest, StoppedNotifierKeepsItsSubscribers) {
  ScreenChangeNotifyWin notify(log_);
  Counts counts;
  counts.Watch(notify);
  notify.Start();
  // Stop cuts only the link from the window to the notifier; the links from the notifier to the
  // counters remain, so no second Watch is needed.
  notify.Stop();
  DisplayChange();
  EXPECT_EQ(counts.display.load(), 0);
  notify.Start();
  DisplayChange();
  EXPECT_EQ(counts.screen.load(), 1);
  EXPECT_EQ(counts.display.load(), 1);
}

TEST_F(ScreenChangeNotifyTest, OtherBroadcastsAreIgnored) {
  ScreenChangeNotifyWin notify(log_);
  Counts counts;
  counts.Watch(notify);
  notify.Start();
  // Both messages reach the notifier's slot, which returns before emitting either signal.
  win32::sim::Broadcast(win32::WM_WTSSESSION_CHANGE, 7, 1);
  win32::sim::Broadcast(win32::WM_POWERBROADCAST, 18, 0);
  EXPECT_EQ(counts.screen.load(), 0);
  EXPECT_EQ(counts.display.load(), 0);
}

}  // namespace
}  // namespace zarn
