/*
 * Checks WinEventNotifier against auto-reset events under a real Qt event loop. Each test signals
 * an event, runs the loop until the notifier emits or time runs out, and compares the handles
 * received. Zero-timeout waits then show whether the notifier consumed the signal.
 */
#include "win32/WinEventNotifier.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "win32/SimCore.h"
#include "win32/Windows.h"

namespace win32 {
namespace {

QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "zarn_sim_win32_qt_tests";
  static char* argv[] = {name, nullptr};
  // Qt keeps references to argc and argv, so they are static too. The application is created once
  // and shared by the tests.
  static auto* app = new QCoreApplication(argc, argv);
  return *app;
}

// Runs the event loop until the notifier fires or ten seconds passed; the handles it fired with.
std::vector<HANDLE> RunUntilActivated(WinEventNotifier& notifier) {
  std::vector<HANDLE> fired;
  QEventLoop loop;
  // With the loop as context, the connection ends when the loop is destroyed, so a later
  // activation cannot reach these dead locals.
  QObject::connect(&notifier, &WinEventNotifier::activated, &loop, [&](HANDLE h) {
    fired.push_back(h);
    loop.quit();
  });
  // On a timeout the loop quits with `fired` still empty, and the caller's comparison fails
  // instead of hanging.
  QTimer::singleShot(10000, &loop, &QEventLoop::quit);
  loop.exec();
  return fired;
}

class WinEventNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override { App(); }
  sim::ScopedSimRoot root_;
};

TEST_F(WinEventNotifierTest, FiresOncePerSetAndTakesTheSignal) {
  // Covers an unnamed event first, then a named one.
  for (const char16_t* name : {static_cast<const char16_t*>(nullptr), u"Local\\notify"}) {
    const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, name);
    ASSERT_TRUE(event);
    WinEventNotifier notifier(event);
    EXPECT_FALSE(notifier.isEnabled());
    notifier.setEnabled(true);
    EXPECT_TRUE(notifier.isEnabled());
    // The second round shows that the notifier keeps watching after it has fired.
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(SetEvent(event));
      EXPECT_EQ(RunUntilActivated(notifier), std::vector<HANDLE>{event});
      EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);  // the notifier took it
    }
    // A disabled notifier leaves the signal to others.
    notifier.setEnabled(false);
    int fired = 0;
    QObject::connect(&notifier, &WinEventNotifier::activated, [&] { ++fired; });
    ASSERT_TRUE(SetEvent(event));
    // Gives a pending activation its chance to arrive before the count is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    CloseHandle(event);
  }
}

TEST_F(WinEventNotifierTest, AnEventSignalledBeforeEnablingFiresOnEnable) {
  // The TRUE makes the event start signalled, so no SetEvent is needed.
  const HANDLE event = CreateEventW(nullptr, FALSE, TRUE, u"Local\\early");
  WinEventNotifier notifier;
  notifier.setHandle(event);
  notifier.setEnabled(true);
  EXPECT_EQ(RunUntilActivated(notifier), std::vector<HANDLE>{event});
  CloseHandle(event);
}

}  // namespace
}  // namespace win32
