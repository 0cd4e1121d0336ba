/*
 * Checks crash reporting from start-up to the finished report file. The fixture gives each test
 * its own log directory through ZARN_LOG_DIR, and the crash database is expected below it. Tests
 * that do not crash run in the test process and look at handlers, permissions and log lines. The
 * crashing ones fork, since the signal has to end the process: the child starts reporting and
 * crashes, and the parent waits for it before reading the database.
 */
#include "zarn/base/CrashReporter.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ScopedTempDir.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> Reports(const std::string& database) {
  std::vector<fs::path> reports;
  std::error_code ignored;
  // With the error code a missing directory yields an empty list instead of an exception.
  for (const auto& entry : fs::directory_iterator(database, ignored)) reports.push_back(entry);
  return reports;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Points the log directory (and so the crash database) into a fresh temporary folder.
class CrashReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("ZARN_LOG_DIR")) oldLogDirectory_ = old;
    setenv("ZARN_LOG_DIR", logs.c_str(), 1);
  }
  void TearDown() override {
    if (oldLogDirectory_.empty()) {
      unsetenv("ZARN_LOG_DIR");
    } else {
      setenv("ZARN_LOG_DIR", oldLogDirectory_.c_str(), 1);
    }
  }

  // The order of these three matters: logs is built from temp and database from logs, and members
  // are initialized in the order they are declared.
  test::ScopedTempDir temp;
  const std::string logs = temp.Join("Logs");
  const std::string database = logs + "/crashdumps";

 private:
  std::string oldLogDirectory_;
};

TEST_F(CrashReporterTest, WithoutSendFeedbackNothingIsCreated) {
  struct sigaction before {};
  sigaction(SIGSEGV, nullptr, &before);
  EXPECT_FALSE(StartCrashReporting(false, "1.2.3.4"));
  // The fixture only names this directory, so its absence shows that the refusal comes before any
  // directory is created.
  EXPECT_FALSE(fs::exists(logs));
  struct sigaction after {};
  sigaction(SIGSEGV, nullptr, &after);
  EXPECT_EQ(after.sa_sigaction, before.sa_sigaction);
}

TEST_F(CrashReporterTest, DatabaseIsCreatedOwnerOnly) {
  ASSERT_TRUE(StartCrashReporting(true, "1.2.3.4"));
  // Puts the earlier signal handlers back, as they are shared by the whole test process and would
  // otherwise stay installed for later tests.
  CrashReporter::Instance().Close();
  struct stat status {};
  ASSERT_EQ(stat(database.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_TRUE(Reports(database).empty());
  EXPECT_TRUE(CrashReporter::Instance().Flush(TimeVal::FromMilliseconds(10000)));
}

TEST_F(CrashReporterTest, UnusableDatabaseIsLoggedOnce) {
  std::ofstream(logs) << "x";  // the log directory is a file: no database below it
  test::ScopedLogCapture capture;
  // Opening the database fails, so Init logs and returns before it installs a handler, and the
  // start reports false.
  EXPECT_FALSE(StartCrashReporting(true, "1.2.3.4"));
  const auto lines = capture->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Logger::Error);
  EXPECT_EQ(lines[0].component, "cr_sentry");
  EXPECT_EQ(lines[0].message, "Could not initialize crash reporting");
  CrashReporter::Instance().Close();
}

// The kinds take different ways out of the handler. A signal sent by raise or abort has a si_code
// of 0 or less, so the handler raises it again once the earlier handlers are back. A fault has a
// positive one and recurs when the handler returns to the faulting instruction.
enum class Crash { RaisedSegv, Abort, Fault };

class CrashReporterChildTest : public CrashReporterTest,
                               public ::testing::WithParamInterface<Crash> {};

[[noreturn]] void CrashNow(Crash crash) {
  switch (crash) {
    case Crash::RaisedSegv:
      raise(SIGSEGV);
      break;
    case Crash::Abort:
      abort();
    case Crash::Fault: {
      // An address in the unmapped first page; 16 is the 0x10 looked for in the report. The
      // volatile accesses keep the compiler from dropping the write.
      volatile uintptr_t address = 16;
      *reinterpret_cast<volatile int*>(address) = 1;
      break;
    }
  }
  // Reached only if the crash did not end the process; the parent then sees a normal exit and
  // fails.
  _exit(0);
}

TEST_P(CrashReporterChildTest, CrashLeavesOneReport) {
  const Crash crash = GetParam();
  const int expectedSignal = crash == Crash::Abort ? SIGABRT : SIGSEGV;

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child dies from its signal as it would without crash reporting (and without the
    // sanitizers' handlers), and leaves no core file.
    const struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    // Has to come before StartCrashReporting, which saves the handlers in force and restores them
    // after the report: with the defaults saved, the signal then kills the child.
    signal(SIGSEGV, SIG_DFL);
    signal(SIGABRT, SIG_DFL);
    // A status of its own, shown in the parent's failure message, tells a failed start from a
    // crash that did not happen (0).
    if (!StartCrashReporting(true, "1.2.3.4")) _exit(3);
    CrashNow(crash);
  }
  int status = 0;
  // The report is complete once the child is gone, as the handler writes it before letting the
  // signal through.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), expectedSignal);

  const auto reports = Reports(database);
  ASSERT_EQ(reports.size(), 1u);
  struct stat fileStatus {};
  stat(reports[0].c_str(), &fileStatus);
  EXPECT_EQ(fileStatus.st_mode & 0777, 0600u);
  const std::string report = ReadFile(reports[0]);
  EXPECT_NE(report.find("release: connect@1.2.3.4\n"), std::string::npos) << report;
  EXPECT_NE(report.find("signal: " + std::to_string(expectedSignal) +
                        (crash == Crash::Abort ? " SIGABRT\n" : " SIGSEGV\n")),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("pid: " + std::to_string(child) + "\n"), std::string::npos) << report;
  // The address line is written only for a positive si_code, so the raised signals have none to
  // check.
  if (crash == Crash::Fault) {
    EXPECT_NE(report.find("address: 0x10\n"), std::string::npos) << report;
  }
  const size_t backtrace = report.find("backtrace:\n");
  ASSERT_NE(backtrace, std::string::npos) << report;
  // "backtrace:\n" is 11 characters long, so anything beyond them is at least the start of a
  // frame.
  EXPECT_GT(report.size(), backtrace + 11) << "no frames";
}

INSTANTIATE_TEST_SUITE_P(Crashes, CrashReporterChildTest,
                         ::testing::Values(Crash::RaisedSegv, Crash::Abort, Crash::Fault));

}  // namespace
}  // namespace zarn
