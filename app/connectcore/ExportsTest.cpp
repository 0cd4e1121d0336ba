/*
 * Tests the exported C functions against the simulated Windows layer. The power, event and
 * no-application cases run in the test process itself. The full start and stop runs in a
 * death-test child, which checks its own result and logs, prints them and exits with 0 or 1.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "ZarnConnectCore.h"
#include "win32/SimCore.h"
#include "zarn/base/qt/ThreadRunnerQt.h"
#include "zarn/base/testing/ScopedTempDir.h"
#include "zarn/config/testing/FileScan.h"
#include "zarn/connect/app/ConnectApp.h"
#include "zarn/platform/win/PowerNotifications.h"

namespace {

class ExportsTest : public ::testing::Test {
  win32::sim::ScopedSimRoot root_;
};

TEST_F(ExportsTest, ServiceControlCallbackPassesOnSuspendAndResumeOnly) {
  struct Case {
    uint32_t control;
    uint32_t type;
    int suspended;
    int resumed;
  };
  // Each row is control, type, expected suspends, expected resumes. {13, 7, 0, 0} has the right
  // control with another type, and {14, 18, 0, 0} the right type with another control.
  const Case cases[] = {
      {13, 4, 1, 0}, {13, 18, 0, 1}, {13, 7, 0, 0}, {14, 18, 0, 0},
      {14, 4, 0, 0}, {13, 10, 0, 0}, {1, 4, 0, 0},
  };
  auto& power = zarn::PowerNotifications::Instance();
  for (const Case& c : cases) {
    int suspended = 0, resumed = 0;
    // The signals belong to a shared instance, so the connections must end with each case.
    // Declared after the counters, the holder goes before the variables its handlers write to.
    zarn::SignalConnections holder;
    holder.Add(power.SystemSuspending.connect([&] { ++suspended; }));
    holder.Add(power.SystemResumed.connect([&] { ++resumed; }));
    int data = 0;
    ServiceControlCallback(c.control, c.type, &data, nullptr);
    EXPECT_EQ(suspended, c.suspended) << c.control << "/" << c.type;
    EXPECT_EQ(resumed, c.resumed) << c.control << "/" << c.type;
  }
}

TEST_F(ExportsTest, ServiceInitCompleteEventIsStored) {
  int marker = 0;
  SetServiceInitCompleteEvent(&marker);
  EXPECT_EQ(zarn::GetServiceInitCompleteEvent(), reinterpret_cast<win32::HANDLE>(&marker));
  // Clears the stored pointer before marker goes out of scope.
  SetServiceInitCompleteEvent(nullptr);
}

TEST_F(ExportsTest, StopWithoutApplicationDoesNothing) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  StopConnectApp();
}

std::string ReadLogs(const std::string& dir) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    text += zarn::test::ReadWholeFile(entry.path().string());
  return text;
}

// In a child process (the application object is one per process): the whole start-up with a
// service role that runs the event loop; StopConnectApp from another thread ends the loop and
// the process leaves through the normal exit path. The child reports on standard error.
void RunServiceUntilStopped(const std::string& logDir) {
  setenv("ZARN_LOG_DIR", logDir.c_str(), 1);
  std::string program = "ZarnConnect", service = "--service";
  char* argv[] = {program.data(), service.data(), nullptr};
  std::thread stopper;
  int result = -1;
  {
    ConnectApp app(2, argv, true);
    app.ReplaceRole("service", [&] {
      // Once the loop runs, another thread asks it to stop.
      zarn::ThreadRunnerQt::Current()->RunAsync([&] { stopper = std::thread(StopConnectApp); });
      // A normal quit gives 0 + 40 = 40, which cannot be mistaken for the initial -1 or a plain 0
      // from a role that never ran.
      return QCoreApplication::exec() + 40;
    });
    result = app.Main();
  }
  stopper.join();
  const std::string logs = ReadLogs(logDir);
  const bool version = logs.find("Connect Version: ") != std::string::npos;
  const bool exiting = logs.find("Exiting process") != std::string::npos;
  std::fprintf(stderr, "result %d version %d exiting %d\n", result, version, exiting);
  std::exit(result == 40 && version && exiting ? 0 : 1);
}

TEST(ExportsDeathTest, StopEndsTheRunningRoleThroughTheExitPath) {
  // The threadsafe style runs the test program anew for the child, so it does not inherit a forked
  // copy of this process's state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  win32::sim::ScopedSimRoot root;
  zarn::test::ScopedTempDir dir;
  EXPECT_EXIT(RunServiceUntilStopped(dir.Join("logs")), ::testing::ExitedWithCode(0),
              "result 40 version 1 exiting 1");
}

}  // namespace
