/*
 * Checks that power broadcasts reaching the process's window become suspend and resume signals,
 * that a process running as a service ignores them, and that battery state is read correctly. The
 * first test uses the shared instance, while the others that need an object make their own, so
 * that its identity and lifetime can be controlled. Counters attached to both signals show what
 * was emitted.
 */
#include "zarn/platform/win/PowerNotifications.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "win32/MessagesSim.h"
#include "win32/PowerSim.h"
#include "win32/Windows.h"
#include "zarn/base/testing/CapturingLogSink.h"

namespace zarn {

// Stands outside the unnamed namespace because PowerNotifications names this class as a friend.
// Friendship does not extend to the classes TEST_F derives from it, so they reach the private
// constructor through Make.
class PowerNotificationsTest : public ::testing::Test {
 protected:
  // A further object made the way Instance() makes its own, for the identity set now.
  static std::unique_ptr<PowerNotifications> Make() {
    // std::make_unique could not call the private constructor, hence the plain new.
    return std::unique_ptr<PowerNotifications>(new PowerNotifications());
  }

  struct Counts {
    std::atomic<int> suspended{0};
    std::atomic<int> resumed{0};
  };
  // The slots keep a reference to the counters, so those must outlive the connections; the tests
  // declare the holder after them.
  static void Count(PowerNotifications& power, Counts& counts, SignalConnections& holder) {
    holder.Add(power.SystemSuspending.connect([&counts] { ++counts.suspended; }));
    holder.Add(power.SystemResumed.connect([&counts] { ++counts.resumed; }));
  }

  static void Broadcast(win32::UINT message, win32::WPARAM wParam) {
    // A broadcast that reached no window would let the "nothing happened" checks pass without
    // testing anything.
    ASSERT_GE(win32::sim::Broadcast(message, wParam, 0), 1);
  }

  win32::sim::ScopedSimRoot root_;
};

namespace {

TEST_F(PowerNotificationsTest, InteractiveProcessListensToPowerBroadcasts) {
  // Threads asking first at the same time get one object with one subscription.
  std::atomic<PowerNotifications*> a{nullptr}, b{nullptr};
  std::thread first([&] { a = &PowerNotifications::Instance(); });
  std::thread second([&] { b = &PowerNotifications::Instance(); });
  first.join();
  second.join();
  ASSERT_EQ(a.load(), b.load());

  Counts counts;
  SignalConnections holder;
  Count(*a, counts, holder);
  Broadcast(win32::WM_POWERBROADCAST, 4);
  EXPECT_EQ(counts.suspended, 1);
  EXPECT_EQ(counts.resumed, 0);
  Broadcast(win32::WM_POWERBROADCAST, 18);
  EXPECT_EQ(counts.resumed, 1);
  // Power status changes, resume from suspend with the user present, other messages: nothing.
  Broadcast(win32::WM_POWERBROADCAST, 10);
  Broadcast(win32::WM_POWERBROADCAST, 7);
  // The value 4 means suspend only in a power broadcast, so this proves that the message itself is
  // checked too.
  Broadcast(win32::WM_DISPLAYCHANGE, 4);
  EXPECT_EQ(counts.suspended, 1);
  EXPECT_EQ(counts.resumed, 1);
}

TEST_F(PowerNotificationsTest, ServiceProcessIgnoresWindowMessages) {
  // Also a child that holds the service's token but gets no service control calls.
  win32::sim::SetIdentity(win32::sim::LocalSystem(0));
  // The source of events is chosen in the constructor, so the identity has to be set before this.
  auto power = Make();
  Counts counts;
  SignalConnections holder;
  Count(*power, counts, holder);
  Broadcast(win32::WM_POWERBROADCAST, 4);
  Broadcast(win32::WM_POWERBROADCAST, 18);
  EXPECT_EQ(counts.suspended, 0);
  EXPECT_EQ(counts.resumed, 0);
  // Emitting the signal directly still reaches the slots: a service lacks only the window as a
  // source.
  power->SystemSuspending();
  EXPECT_EQ(counts.suspended, 1);
}

TEST_F(PowerNotificationsTest, DestroyedObjectNoLongerListens) {
  auto power = Make();
  Counts counts;
  SignalConnections holder;
  Count(*power, counts, holder);
  Broadcast(win32::WM_POWERBROADCAST, 4);
  EXPECT_EQ(counts.suspended, 1);
  holder.DisconnectAll(true);
  power.reset();
  Broadcast(win32::WM_POWERBROADCAST, 4);  // must not reach the destroyed signals
  EXPECT_EQ(counts.suspended, 1);
}

TEST_F(PowerNotificationsTest, BatteryPower) {
  struct Case {
    win32::BYTE acLine;
    bool onBattery;
  };
  for (const Case c : {Case{win32::AC_LINE_OFFLINE, true}, Case{win32::AC_LINE_ONLINE, false},
                       Case{win32::AC_LINE_UNKNOWN, false}}) {
    win32::sim::SetPowerStatus({c.acLine, 128, 255, 0, 0, 0});
    EXPECT_EQ(IsOnBatteryPower(), c.onBattery) << int(c.acLine);
  }
  // The AC line is offline, which would give true, so the false below can come only from the
  // failed call.
  win32::sim::SetPowerStatus({win32::AC_LINE_OFFLINE, 1, 50, 0, 0, 0});
  test::ScopedLogCapture log;
  win32::sim::FailNext("GetSystemPowerStatus", win32::ERROR_GEN_FAILURE);
  EXPECT_FALSE(IsOnBatteryPower());
  EXPECT_EQ(log->Messages("power"), (std::vector<std::string>{"GetSystemPowerStatus failed: 31"}));
}

}  // namespace
}  // namespace zarn
