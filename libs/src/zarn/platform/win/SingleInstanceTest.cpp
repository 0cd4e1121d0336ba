/*
 * Tests the named-event lock against the simulated win32 layer. Several lock objects in one
 * process stand in for competing instances, the simulated identity is switched to act as a second
 * session, and the last test races two child processes. Wake-ups reach a lock's signal only while
 * a Qt event loop runs, so the tests that expect one spin a local loop with a time limit.
 */
#include "zarn/platform/win/SingleInstance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>

#include "win32/SyncSim.h"
#include "win32/Windows.h"
#include "zarn/base/StringUtils.h"

namespace {

// Created on first use and never deleted. QCoreApplication keeps references to argc and argv, so
// both are static as well.
QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "zarn_platform_win_tests";
  static char* argv[] = {name, nullptr};
  static auto* app = new QCoreApplication(argc, argv);
  return *app;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { App(); }

  // Runs the event loop until the lock reports another instance or ten seconds passed.
  static int WaitForOtherInstance(SingleInstance& lock) {
    int started = 0;
    QEventLoop loop;
    // The slot captures locals by reference, so it has to be disconnected before this function
    // returns.
    lock.OtherInstanceStarted.connect([&] {
      ++started;
      loop.quit();
    });
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    lock.OtherInstanceStarted.disconnect_all();
    return started;
  }

  win32::sim::ScopedSimRoot root_;
};

TEST_F(SingleInstanceTest, FirstHolderKeepsTheLockUntilDestroyed) {
  auto first = std::make_unique<SingleInstance>("com_tevlo_zarn_agent");
  EXPECT_TRUE(first->TryLock());
  EXPECT_TRUE(first->TryLock());
  // The second TryLock was answered from the event already held, without creating another.
  EXPECT_EQ(win32::sim::Calls("CreateEventW").size(), 1u);
  const auto objects = win32::sim::NamedObjects();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].space, "Session1");
  EXPECT_EQ(objects[0].name, "com_tevlo_zarn_agent");

  SingleInstance second("com_tevlo_zarn_agent");
  EXPECT_FALSE(second.TryLock());

  // Another session has a lock of its own under the same name.
  auto identity = win32::sim::CurrentIdentity();
  identity.session = 2;
  win32::sim::SetIdentity(identity);
  SingleInstance elsewhere("com_tevlo_zarn_agent");
  EXPECT_TRUE(elsewhere.TryLock());
  identity.session = 1;
  // Back to session 1: in session 2 the lock is still held by elsewhere, and third would be
  // refused.
  win32::sim::SetIdentity(identity);

  first.reset();
  // The refused second is still alive, so this succeeds only if a failed TryLock leaves no handle
  // open on the event.
  SingleInstance third("com_tevlo_zarn_agent");
  EXPECT_TRUE(third.TryLock());
}

TEST_F(SingleInstanceTest, EachSignalFromAnotherInstanceIsReportedOnce) {
  SingleInstance lock("com_tevlo_zarn_agent");
  ASSERT_TRUE(lock.TryLock());
  // The second round shows that the lock keeps listening after its first report.
  for (int round = 0; round < 2; ++round) {
    // What a second instance does: open or create the event, set it, close it.
    const win32::HANDLE event =
        win32::CreateEventW(nullptr, win32::FALSE, win32::FALSE, u"Local\\com_tevlo_zarn_agent");
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(win32::SetEvent(event));
    win32::CloseHandle(event);
    // The event was set before the loop starts, so the signal has to last until then; a timeout
    // returns 0.
    EXPECT_EQ(WaitForOtherInstance(lock), 1) << round;
  }
}

TEST_F(SingleInstanceTest, TwoProcessesRaceAndTheLoserWakesTheWinner) {
  auto start = [] {
    std::u16string line =
        u"\"" + zarn::Utf8ToWide(ZARN_PLATFORM_WIN_CHILD) + u"\" single-instance race_lock 30000";
    win32::STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    win32::PROCESS_INFORMATION info{};
    // CreateProcessW may write to the command line, hence the mutable string.
    EXPECT_TRUE(win32::CreateProcessW(nullptr, line.data(), nullptr, nullptr, win32::FALSE,
                                      win32::CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info));
    win32::CloseHandle(info.hThread);
    return info.hProcess;
  };
  const win32::HANDLE a = start();
  const win32::HANDLE b = start();
  std::vector<win32::DWORD> codes;
  for (const win32::HANDLE process : {a, b}) {
    EXPECT_EQ(win32::WaitForSingleObject(process, 60000), win32::WAIT_OBJECT_0);
    // Neither expected exit code, so a failed query cannot pass for a result.
    win32::DWORD code = 99;
    win32::GetExitCodeProcess(process, &code);
    codes.push_back(code);
    win32::CloseHandle(process);
  }
  // Either child may win, so only the sorted pair of codes is fixed.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<win32::DWORD>{0, 1}));  // one won and was woken, one lost
  EXPECT_TRUE(win32::sim::NamedObjects().empty());
}

}  // namespace
