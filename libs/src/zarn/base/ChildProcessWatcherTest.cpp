#include "zarn/base/ChildProcessWatcher.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "win32/ProcessesSim.h"
#include "win32/Windows.h"
#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/testing/CapturingLogSink.h"

namespace zarn {
namespace {

TEST(DescribeProcessExitTest, ExitCodesSignalsAndStatusCodes) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "exit code 0"},
      {1, "exit code 1"},
      {128, "exit code 128"},
      {128 + SIGKILL, "signal 9 (SIGKILL)"},
      {128 + SIGSEGV, "signal 11 (SIGSEGV)"},
      {128 + SIGABRT, "signal 6 (SIGABRT)"},
      {128 + SIGHUP, "signal 1 (SIGHUP)"},
      {128 + NSIG, "exit code 193"},
      {255, "exit code 255"},
      {0xC0000005u, "exit code 0xc0000005"},
      {0xFFFFFFFFu, "exit code 0xffffffff"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(DescribeProcessExit(code), text) << code;
  // A real-time signal has a number but no short name.
  EXPECT_EQ(DescribeProcessExit(128 + SIGRTMIN + 1).rfind("signal ", 0), 0u);
}

class ChildProcessWatcherTest : public ::testing::Test {
 protected:
  // Starts the stand-in's test child with `arguments` and watches it as "Test child".
  uint32_t Start(ChildProcessWatcher& watcher, std::vector<std::string> arguments) {
    uint32_t pid = 0;
    win32::HANDLE process = nullptr;
    EXPECT_TRUE(RunProcess(child_, arguments, false, nullptr, false, &pid, &process));
    watcher.Watch(process, pid, "Test child");
    return pid;
  }
  // Whether the line came at `level` within 30 s (the children end on their own time).
  bool AwaitLine(const std::string& text, int32_t level) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      for (const auto& line : capture_->Lines())
        if (line.message == text) return line.level == level;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture capture_;
  const std::string child_ = ZARN_SIM_WIN32_CHILD;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("children", {});
};

// A clean exit is told at INFO; an exit code, or a real signal that killed the child, at WARN
// with the code or the signal's name; an end this process asked for at INFO. Every ended child
// is reaped (no zombie stays behind).
TEST_F(ChildProcessWatcherTest, EachEndIsToldWithItsCodeOrSignal) {
  ChildProcessWatcher watcher(log_);
  const uint32_t clean = Start(watcher, {"exit", "0"});
  const uint32_t failed = Start(watcher, {"exit", "3"});
  const uint32_t killed = Start(watcher, {"wait"});
  const uint32_t crashed = Start(watcher, {"wait"});
  const uint32_t ended = Start(watcher, {"wait"});
  const uint32_t running = Start(watcher, {"wait"});
  ASSERT_EQ(::kill(static_cast<pid_t>(killed), SIGKILL), 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(crashed), SIGSEGV), 0);
  watcher.ExpectEnd(ended);
  ASSERT_EQ(::kill(static_cast<pid_t>(ended), SIGKILL), 0);

  const auto line = [](uint32_t pid, const std::string& how) {
    return "Test child process " + std::to_string(pid) + " ended with " + how;
  };
  EXPECT_TRUE(AwaitLine(line(clean, "exit code 0"), Logger::Info));
  EXPECT_TRUE(AwaitLine(line(failed, "exit code 3"), Logger::Warn));
  EXPECT_TRUE(AwaitLine(line(killed, "signal 9 (SIGKILL)"), Logger::Warn));
  EXPECT_TRUE(AwaitLine(line(crashed, "signal 11 (SIGSEGV)"), Logger::Warn));
  EXPECT_TRUE(AwaitLine(line(ended, "signal 9 (SIGKILL)"), Logger::Info));
  for (const uint32_t pid : {clean, failed, killed, crashed, ended}) {
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << pid;
    EXPECT_EQ(errno, ESRCH) << pid;
  }
  // A child still running is not told of.
  for (const auto& entry : capture_->Lines())
    EXPECT_EQ(entry.message.find(std::to_string(running) + " ended"), std::string::npos);
  ::kill(static_cast<pid_t>(running), SIGKILL);
}

// More children than one wait takes: every one's end is still told.
TEST_F(ChildProcessWatcherTest, MoreChildrenThanOneWaitTakes) {
  ChildProcessWatcher watcher(log_);
  std::vector<uint32_t> pids;
  for (int i = 0; i < 70; ++i) pids.push_back(Start(watcher, {"wait"}));
  for (const uint32_t pid : pids) ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
  for (const uint32_t pid : pids) {
    EXPECT_TRUE(AwaitLine("Test child process " + std::to_string(pid) +
                              " ended with signal 15 (SIGTERM)",
                          Logger::Warn));
  }
}

}  // namespace
}  // namespace zarn
