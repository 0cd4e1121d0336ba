/*
 * Tests the notifications, the state queries and the verified lock against simulated sessions,
 * messages and time. Changes are sent in two ways: EmitSessionChange depends on the registration,
 * while Broadcast reaches the window without one, so the registration and the slot can be checked
 * apart. Faults are injected to follow the failure paths, whose log lines are captured by
 * component name.
 */
#include "zarn/platform/win/SessionChangeNotify.h"

#include <gtest/gtest.h>

#include <atomic>

#include "win32/InputSim.h"
#include "win32/MessagesSim.h"
#include "win32/SessionsSim.h"
#include "win32/TimeSim.h"
#include "win32/Windows.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/platform/win/SessionInfo.h"

namespace zarn {
namespace {

class SessionChangeNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // OnSessionChange logs at Debug level, so the component's level is set for its lines to be
    // captured. The logger is shared by the whole process, so TearDown clears the rule again.
    Logger::Instance()->ApplyRegexRules({{std::regex("sesschange"), Logger::Debug}});
  }
  void TearDown() override { Logger::Instance()->ApplyRegexRules({}); }

  // Changes session 1 in a copy of the simulated sessions and writes the whole list back; the
  // other sessions keep their state.
  void SetConsoleSession(const std::function<void(win32::sim::Session&)>& change) {
    auto sessions = win32::sim::Sessions();
    for (auto& s : sessions)
      if (s.id == 1) change(s);
    win32::sim::SetSessions(sessions);
  }

  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture log_;
  LogComponentPtr parent_ = Logger::Instance()->CreateComponent("dproxy", {});
};

TEST_F(SessionChangeNotifyTest, EveryChangeOfTheOwnSessionIsSignalled) {
  SessionChangeNotify notify(parent_);
  // Atomic because the signal is emitted on the broadcast window's thread while the test reads the
  // count on its own.
  std::atomic<int> changes{0};
  notify.SessionChanged.connect([&] { ++changes; });
  notify.StopNotifications();  // not started: nothing to undo
  EXPECT_TRUE(win32::sim::Calls("WTSUnRegisterSessionNotification").empty());
  notify.StartNotifications();
  // The second start must neither register again nor connect a second slot, which would count each
  // change twice.
  notify.StartNotifications();
  EXPECT_EQ(win32::sim::Calls("WTSRegisterSessionNotification").size(), 1u);

  EXPECT_EQ(win32::sim::EmitSessionChange(1, win32::WTS_SESSION_LOGON), 1);
  EXPECT_EQ(win32::sim::EmitSessionChange(1, win32::WTS_SESSION_LOCK), 1);
  EXPECT_EQ(win32::sim::EmitSessionChange(2, win32::WTS_SESSION_LOCK), 0);  // another session
  EXPECT_EQ(changes.load(), 2);
  // The logon gives one line and the lock two, since only lock and unlock have a line of their
  // own. The change in session 2 leaves no trace.
  EXPECT_EQ(log_->Messages("sesschange"),
            (std::vector<std::string>{"Session id: 1 state changed to: 5",
                                      "Session id: 1 state changed to: 7", "Session was locked"}));

  notify.StopNotifications();
  EXPECT_EQ(win32::sim::Calls("WTSUnRegisterSessionNotification").size(), 1u);
  EXPECT_EQ(win32::sim::EmitSessionChange(1, win32::WTS_SESSION_UNLOCK), 0);
  // Goes past the registration, so the unchanged count shows that the slot itself was
  // disconnected.
  win32::sim::Broadcast(win32::WM_WTSSESSION_CHANGE, win32::WTS_SESSION_UNLOCK, 1);
  EXPECT_EQ(changes.load(), 2);
}

TEST_F(SessionChangeNotifyTest, FailedRegistrationStaysStartedWithItsSlot) {
  std::atomic<int> changes{0};
  {
    SessionChangeNotify notify(parent_);
    notify.SessionChanged.connect([&] { ++changes; });
    // Only the first registration fails. The second start returns early because started_ is
    // already set, so the call count stays at one.
    win32::sim::FailNext("WTSRegisterSessionNotification", win32::ERROR_ACCESS_DENIED);
    notify.StartNotifications();
    EXPECT_TRUE(log_->Contains("WTSRegisterSessionNotification failed: 5", "sesschange"));
    notify.StartNotifications();
    EXPECT_EQ(win32::sim::Calls("WTSRegisterSessionNotification").size(), 1u);
    // Not registered, yet a session-change broadcast still reaches the slot.
    EXPECT_EQ(win32::sim::EmitSessionChange(1, win32::WTS_SESSION_UNLOCK), 0);
    win32::sim::Broadcast(win32::WM_WTSSESSION_CHANGE, win32::WTS_SESSION_UNLOCK, 1);
    EXPECT_EQ(changes.load(), 1);
    EXPECT_TRUE(log_->Contains("Session was unlocked", "sesschange"));
  }
  // Destroyed: nothing reaches it any more.
  win32::sim::Broadcast(win32::WM_WTSSESSION_CHANGE, win32::WTS_SESSION_UNLOCK, 1);
  EXPECT_EQ(changes.load(), 1);
}

TEST_F(SessionChangeNotifyTest, ActiveUnlessDisconnectedOrUnknown) {
  SessionChangeNotify notify(parent_);
  EXPECT_TRUE(notify.IsCurrentSessionActive());
  SetConsoleSession([](auto& s) { s.state = win32::WTSConnected; });
  EXPECT_TRUE(notify.IsCurrentSessionActive());
  SetConsoleSession([](auto& s) { s.state = win32::WTSDisconnected; });
  EXPECT_FALSE(notify.IsCurrentSessionActive());
  // The session is still disconnected here, so the true result can only come from the failure
  // path.
  win32::sim::FailNext("WTSQuerySessionInformationW", win32::ERROR_ACCESS_DENIED);
  EXPECT_TRUE(notify.IsCurrentSessionActive());
  EXPECT_TRUE(log_->Contains("WTSQuerySessionInformation failed: 5", "sesschange"));
  win32::sim::FailNext("ProcessIdToSessionId", win32::ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(notify.IsCurrentSessionActive());
  // This message prints the code in hexadecimal: 87 becomes 0x57. The query failure above prints
  // its code in decimal.
  EXPECT_TRUE(log_->Contains("ProcessIdToSessionId failed: 0x57", "sesschange"));
  EXPECT_TRUE(win32::sim::OpenHandles().empty());
}

TEST_F(SessionChangeNotifyTest, LockedOnTheLogonDesktopOrByTheSessionFlag) {
  EXPECT_FALSE(IsCurrentSessionLocked());
  SetConsoleSession([](auto& s) { s.locked = true; });
  EXPECT_TRUE(IsCurrentSessionLocked());
  // The flag is cleared, so only the name of the input desktop can make the session count as
  // locked.
  SetConsoleSession([](auto& s) {
    s.locked = false;
    s.inputDesktop = "Winlogon";
  });
  EXPECT_TRUE(IsCurrentSessionLocked());
  // The reverse case: the flag says locked, but the desktop is an ordinary one and the query
  // fails, so the answer falls back to not locked.
  SetConsoleSession([](auto& s) {
    s.locked = true;
    s.inputDesktop = "Default";
  });
  win32::sim::FailNext("WTSQuerySessionInformationW", win32::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(IsCurrentSessionLocked());
  EXPECT_TRUE(log_->Contains("WtsQuerrySessionInformation failed: 5", "sessnot"));

  // The injected fault was used up by the call before, so this query succeeds and sees the locked
  // flag still set.
  const auto info = GetCurrentSessionInfo(*parent_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->id, 1u);
  EXPECT_TRUE(info->console && info->active && info->locked);
  EXPECT_EQ(info->user.GetSidString(), "S-1-5-21-1000-2000-3000-1001");
  const auto services = GetSessionInfo(*parent_, 0);
  ASSERT_TRUE(services);
  EXPECT_TRUE(services->user.IsBuiltinDomain());
  EXPECT_FALSE(services->console || services->active);
}

TEST_F(SessionChangeNotifyTest, LockIsRetriedOnTheClockUntilItShows) {
  struct Case {
    // Which LockWorkStation call makes the lock show; 0 means it never does.
    int showsOnCall;
    bool locked;
    size_t calls;
    uint64_t elapsedMs;
  };
  test::ManualClock clock;
  // One attempt takes 2000 + 30 + 30 = 2060 ms. Three take 6180 ms, and the limit of four gives
  // 8240 ms.
  for (const Case& c : {Case{1, true, 1, 2060}, Case{3, true, 3, 6180}, Case{0, false, 4, 8240}}) {
    // Clears the calls and inputs recorded by the previous case, so that the counts below belong
    // to this one alone.
    win32::sim::Reset();
    SetConsoleSession([](auto& s) {
      s.locked = false;
      s.inputDesktop = "Default";
    });
    win32::sim::SetSleepHook([&](win32::DWORD ms) { clock.AdvanceMs(ms); });
    win32::sim::SetLockBehaviour({.showsOnCall = c.showsOnCall});
    const TimeVal start = TimeVal::Now();
    EXPECT_EQ(LockWorkStationAndVerify(*parent_), c.locked) << c.showsOnCall;
    EXPECT_EQ(win32::sim::Calls("LockWorkStation").size(), c.calls);
    EXPECT_EQ((TimeVal::Now().TotalMicroseconds() - start.TotalMicroseconds()) / 1000, c.elapsedMs);
    const auto inputs = win32::sim::InjectedInputs();
    // Each attempt injects two inputs, the press at an even index and the release at the odd one
    // after it.
    ASSERT_EQ(inputs.size(), 2 * c.calls);
    for (size_t k = 0; k < inputs.size(); ++k) {
      EXPECT_EQ(inputs[k].type, win32::INPUT_KEYBOARD);
      EXPECT_EQ(inputs[k].ki.wVk, win32::VK_ESCAPE);
      EXPECT_EQ(inputs[k].ki.dwFlags, k % 2 ? win32::KEYEVENTF_KEYUP : 0u);
    }
  }
  // The hook refers to the local clock, so it must be removed before the clock goes out of scope.
  win32::sim::SetSleepHook(nullptr);

  win32::sim::FailNext("LockWorkStation", win32::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(LockWorkStationAndVerify(*parent_));
  EXPECT_TRUE(log_->Contains("Unable to lock workstation: 5", "dproxy"));
}

}  // namespace
}  // namespace zarn
