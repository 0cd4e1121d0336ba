/*
 * Drives the monitor with simulated input and checks that physical events raise the signal,
 * injected ones do not, and no hook remains after a stop, a failed start or destruction. The
 * simulated input calls return 1 while a hook is there to see the event and 0 once it is gone,
 * which tells "ignored" from "not delivered". The captured log lines confirm the order of the
 * steps.
 */
#include "zarn/platform/win/PhysicalInputMonitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "win32/InputSim.h"
#include "zarn/base/testing/CapturingLogSink.h"

namespace zarn {
namespace {

class PhysicalInputMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lines about detected input are logged at Debug level, so the tests need that level
    // enabled. The logger is shared by the process, hence the reset in TearDown.
    Logger::Instance()->ApplyRegexRules({{std::regex("physinput"), Logger::Debug}});
    monitor_.PhysicalInputDetected.connect([this] { ++detected_; });
  }
  void TearDown() override { Logger::Instance()->ApplyRegexRules({}); }

  std::vector<std::string> Lines() { return capture_->Messages("physinput"); }

  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture capture_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  // Atomic because the slot counts on the hook thread while the test reads on its own.
  std::atomic<int> detected_{0};
  // Last member, so it is destroyed first and stops its hook thread while the counter, the log
  // capture and the simulation still exist.
  PhysicalInputMonitorWin monitor_{log_};
};

TEST_F(PhysicalInputMonitorTest, PhysicalInputSignalsAndInjectedInputDoesNot) {
  monitor_.Start();
  monitor_.Start();  // running: nothing
  ASSERT_TRUE(monitor_.IsRunning());
  EXPECT_EQ(win32::sim::HookCount(win32::WH_MOUSE_LL), 1);
  EXPECT_EQ(win32::sim::HookCount(win32::WH_KEYBOARD_LL), 1);
  // Drops the start-up lines, so the exact comparisons below see only what input produced.
  capture_->Clear();

  using win32::sim::KeyInput;
  using win32::sim::MouseInput;
  EXPECT_EQ(win32::sim::PhysicalMouse(MouseInput{.injected = true}), 1);
  EXPECT_EQ(win32::sim::PhysicalMouse(MouseInput{.injected = true, .lowerIntegrity = true}), 1);
  EXPECT_EQ(win32::sim::PhysicalKey(KeyInput{.vk = 0x41, .injected = true}), 1);
  EXPECT_EQ(win32::sim::PhysicalKey(KeyInput{.vk = 0x41, .injected = true, .lowerIntegrity = true}),
            1);
  // Input sent through SendInput comes from software and must count as injected without the test
  // marking it so.
  win32::INPUT synthesised = {};
  synthesised.type = win32::INPUT_KEYBOARD;
  synthesised.ki.wVk = 0x41;
  EXPECT_EQ(win32::SendInput(1, &synthesised, sizeof synthesised), 1u);
  EXPECT_EQ(detected_.load(), 0);
  EXPECT_TRUE(Lines().empty());

  win32::sim::PhysicalMouse(MouseInput{.pt = {5, 5}});
  win32::sim::PhysicalMouse(MouseInput{.message = win32::WM_LBUTTONDOWN});
  win32::sim::PhysicalKey(KeyInput{.vk = 0x41, .up = true});
  EXPECT_EQ(detected_.load(), 3);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Physical mouse input detected",
                                               "Physical mouse input detected",
                                               "Physical keyboard input detected"}));
  // Every event went on to the next hook, from the hook thread.
  const auto passed = win32::sim::Calls("CallNextHookEx");
  // Two injected mouse events, two injected keys, one from SendInput and three physical events
  // make eight: injected input is ignored but still passed on.
  ASSERT_EQ(passed.size(), 8u);
  EXPECT_NE(passed[0].thread, std::this_thread::get_id());

  monitor_.Stop();
  monitor_.Stop();  // stopped: nothing
  EXPECT_FALSE(monitor_.IsRunning());
  EXPECT_EQ(win32::sim::HookCount(win32::WH_MOUSE_LL), 0);
  EXPECT_EQ(win32::sim::PhysicalMouse(MouseInput{}), 0);
  EXPECT_EQ(detected_.load(), 3);
  EXPECT_EQ(Lines().back(), "Physical input hooks removed");

  monitor_.Start();  // and again after a stop
  win32::sim::PhysicalKey(KeyInput{.vk = 0x41});
  EXPECT_EQ(detected_.load(), 4);
}

TEST_F(PhysicalInputMonitorTest, FailedKeyboardHookLeavesNothingBehind) {
  // Only the keyboard hook fails, so the mouse hook is already in place and the failed start has
  // to take it out again.
  win32::sim::FailNext("SetWindowsHookExW", 5, {.subject = "WH_KEYBOARD_LL"});
  monitor_.Start();
  EXPECT_FALSE(monitor_.IsRunning());
  EXPECT_EQ(win32::sim::HookCount(win32::WH_MOUSE_LL), 0);
  EXPECT_EQ(win32::sim::HookCount(win32::WH_KEYBOARD_LL), 0);
  EXPECT_TRUE(win32::sim::OpenHandles().empty());
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{
                "Starting physical input monitor", "SetWindowsHookExW(WH_KEYBOARD_LL) failed: 5",
                "Failed to start physical input monitor", "Physical input hooks removed"}));
  // The hook thread is gone: its message queue with it.
  const auto quits = win32::sim::Calls("PostThreadMessageW");
  ASSERT_FALSE(quits.empty());
  // A result of 1 means that the quit message was accepted, so the thread still had its queue when
  // it was told to end.
  EXPECT_EQ(quits.back().result, 1);

  monitor_.Start();  // a later start tries again
  EXPECT_TRUE(monitor_.IsRunning());
}

TEST_F(PhysicalInputMonitorTest, DestroyingARunningMonitorRemovesItsHooks) {
  {
    // The fixture's own monitor is not started here, as only one can watch at a time.
    PhysicalInputMonitorWin other(log_);
    other.Start();
    ASSERT_TRUE(other.IsRunning());
    EXPECT_EQ(win32::sim::HookCount(win32::WH_MOUSE_LL), 1);
  }
  EXPECT_EQ(win32::sim::HookCount(win32::WH_MOUSE_LL), 0);
  EXPECT_EQ(win32::sim::HookCount(win32::WH_KEYBOARD_LL), 0);
  EXPECT_EQ(win32::sim::PhysicalMouse(win32::sim::MouseInput{}), 0);
}

}  // namespace
}  // namespace zarn
