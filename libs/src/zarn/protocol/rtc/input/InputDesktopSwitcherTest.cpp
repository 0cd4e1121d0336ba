/*
 * Checks the switcher against a simulated Windows by counting API calls and open handles and by
 * asking which desktop the thread is on. The tests cover a changing input desktop, failures at
 * each stage that can fail before or during the move, and destruction on the owning thread, on
 * another thread and with nothing held. The handle counts matter as much as the results, since
 * each attempt opens a handle that must be kept or closed.
 */
#include "zarn/protocol/rtc/input/InputDesktopSwitcher.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "win32/Desktops.h"
#include "win32/Errors.h"
#include "win32/Processes.h"
#include "win32/SessionsSim.h"
#include "zarn/base/testing/CapturingLogSink.h"

namespace zarn {
namespace {

class InputDesktopSwitcherTest : public ::testing::Test {
 protected:
  InputDesktopSwitcherTest() { win32::sim::SetIdentity(win32::sim::LocalSystem(1)); }

  static std::u16string ThreadDesktop() {
    // Asks the system instead of the switcher, so a wrong idea of the held desktop inside the
    // switcher would show.
    const win32::HDESK desktop = win32::GetThreadDesktop(win32::GetCurrentThreadId());
    char16_t name[64] = {};
    win32::DWORD needed = 0;
    win32::GetUserObjectInformationW(desktop, win32::UOI_NAME, name, sizeof name, &needed);
    return name;
  }
  static size_t Calls(const char* api) { return win32::sim::Calls(api).size(); }

  // Declared before the switcher, so it is built first and destroyed last: the switcher's
  // destructor still makes API calls.
  win32::sim::ScopedSimRoot root_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("rtc_inject", {});
  std::unique_ptr<InputDesktopSwitcher> switcher_ = std::make_unique<InputDesktopSwitcher>(log_);
};

TEST_F(InputDesktopSwitcherTest, FollowsTheInputDesktopAndSwitchesOnlyWhenItChanges) {
  win32::sim::SetInputDesktop(1, "Default");
  EXPECT_TRUE(switcher_->SwitchToInputDesktop());
  EXPECT_TRUE(switcher_->SwitchToInputDesktop());
  // The second call opens the desktop again to learn its name, finds "Default" already held and
  // closes the new handle without a move.
  EXPECT_EQ(Calls("SetThreadDesktop"), 1u);
  EXPECT_EQ(Calls("OpenInputDesktop"), 2u);
  EXPECT_EQ(win32::sim::OpenHandles().size(), 1u);  // only the held desktop

  win32::sim::SetInputDesktop(1, "Winlogon");
  EXPECT_TRUE(switcher_->SwitchToInputDesktop());
  EXPECT_EQ(ThreadDesktop(), u"Winlogon");
  win32::sim::SetInputDesktop(1, "Default");
  EXPECT_TRUE(switcher_->SwitchToInputDesktop());
  EXPECT_EQ(ThreadDesktop(), u"Default");
  // One move each for Default, Winlogon and Default again.
  EXPECT_EQ(Calls("SetThreadDesktop"), 3u);
  EXPECT_EQ(win32::sim::OpenHandles().size(), 1u);  // each replaced handle was closed

  // Destroyed on its thread: the thread gets its startup desktop back, nothing stays open.
  switcher_.reset();
  // The fourth move is the destructor's restore.
  EXPECT_EQ(Calls("SetThreadDesktop"), 4u);
  EXPECT_TRUE(win32::sim::OpenHandles().empty());
}

TEST_F(InputDesktopSwitcherTest, AFailedSwitchKeepsTheHeldDesktopAndIsRetried) {
  test::ScopedLogCapture capture;
  win32::sim::SetInputDesktop(1, "Default");
  ASSERT_TRUE(switcher_->SwitchToInputDesktop());
  win32::sim::SetInputDesktop(1, "Winlogon");
  win32::sim::FailNext("SetThreadDesktop", win32::ERROR_BUSY);
  EXPECT_FALSE(switcher_->SwitchToInputDesktop());
  EXPECT_TRUE(capture->Contains("Could not set thread desktop: 0xaa", "rtc_inject"));
  EXPECT_EQ(ThreadDesktop(), u"Default");
  // The failed move left "Default" as the held name. Had the name been updated too early, this
  // call would take Winlogon for already held and return true without moving.
  EXPECT_TRUE(switcher_->SwitchToInputDesktop());
  EXPECT_EQ(ThreadDesktop(), u"Winlogon");

  win32::sim::FailNext("OpenInputDesktop", win32::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(switcher_->SwitchToInputDesktop());
  EXPECT_TRUE(capture->Contains("Could not open input desktop: 0x5", "rtc_inject"));
  // Fails the size query with an error other than the expected insufficient buffer, so the name is
  // never read and the switch gives up before comparing.
  win32::sim::FailNext("GetUserObjectInformationW", win32::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(switcher_->SwitchToInputDesktop());
  EXPECT_TRUE(capture->Contains("Could not get desktop name size: 0x5", "rtc_inject"));
  // Both the failed move and the failed name query had already opened a desktop, and each closed
  // it again.
  EXPECT_EQ(win32::sim::OpenHandles().size(), 1u);
}

TEST_F(InputDesktopSwitcherTest, DestroyedOffItsThreadItLeavesTheDesktopsAloneAndClosesItsHandle) {
  test::ScopedLogCapture capture;
  win32::sim::SetInputDesktop(1, "Winlogon");
  ASSERT_TRUE(switcher_->SwitchToInputDesktop());
  std::thread([&] {
    win32::sim::SetIdentity(win32::sim::LocalSystem(1));
    switcher_.reset();
  }).join();
  EXPECT_TRUE(capture->Contains("Desktop switcher destroyed off its thread", "rtc_inject"));
  // The single call is the first switch; the destructor added none.
  EXPECT_EQ(Calls("SetThreadDesktop"), 1u);
  EXPECT_TRUE(win32::sim::OpenHandles().empty());
}

TEST_F(InputDesktopSwitcherTest, NothingHeldDestroysQuietly) {
  test::ScopedLogCapture capture;
  switcher_.reset();
  EXPECT_TRUE(capture->Messages("rtc_inject").empty());
  EXPECT_EQ(Calls("SetThreadDesktop"), 0u);
}

}  // namespace
}  // namespace zarn
