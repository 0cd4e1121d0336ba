/*
 * Checks waits on several handles and the passing of signals between threads. The first test
 * covers which handle is answered and the failing inputs; the second bounces a signal between two
 * threads 3000 times to catch a lost wake-up.
 */
#include <gtest/gtest.h>

#include <thread>

#include "win32/Errors.h"
#include "win32/Handles.h"
#include "win32/SimCore.h"
#include "win32/Sync.h"

namespace win32 {
namespace {

TEST(SyncWaitsTest, WaitForMultipleObjectsAnswersTheLowestSignalledAndTakesOnlyItsSignal) {
  sim::ScopedSimRoot root;
  HANDLE a = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE b = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  const HANDLE both[] = {a, b};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), DWORD{WAIT_TIMEOUT});

  SetEvent(a);
  SetEvent(b);
  // With both set, index 0 is answered and only `a` is reset, so the next wait finds `b` at index
  // 1.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), DWORD{WAIT_TIMEOUT});

  std::thread setter([b] { SetEvent(b); });
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
  setter.join();

  // One bad handle fails the whole call, even next to a good one.
  const HANDLE bad[] = {a, reinterpret_cast<HANDLE>(0x12340)};
  EXPECT_EQ(WaitForMultipleObjects(2, bad, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForMultipleObjects(0, both, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(a);
  CloseHandle(b);
}

// A waiter on a named event that another thread of the process sets: a wake-up that comes while
// the waiter looks at the state is never lost.
TEST(SyncWaitsTest, ANamedEventPassedBetweenThreadsWakesItsWaiterEveryTime) {
  sim::ScopedSimRoot root;
  HANDLE named = CreateEventW(nullptr, TRUE, FALSE, u"Global\\ZarnRelayTest");
  HANDLE back = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread relay([&] {
    const HANDLE events[] = {named, stop};
    while (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) {
      // The reset must come before the answer: once `back` is set the main thread may set `named`
      // again, and a later reset would wipe out that signal.
      ResetEvent(named);
      SetEvent(back);
    }
  });
  int round = 0;
  for (; round < 3000; ++round) {
    SetEvent(named);
    if (WaitForSingleObject(back, 10000) != WAIT_OBJECT_0) break;
  }
  EXPECT_EQ(round, 3000);
  // Index 1 ends the relay's loop, also after an early break, so the join returns.
  SetEvent(stop);
  relay.join();
  for (HANDLE h : {named, back, stop}) CloseHandle(h);
}

}  // namespace
}  // namespace win32
