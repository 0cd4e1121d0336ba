/*
 * Exercises the process emulation end to end: most tests start a real helper program, wait on its
 * handle, then check its exit code, the JSON report it wrote, or the launch records kept in this
 * process. The fixture builds the command lines and gives each test a root of its own, which also
 * holds the report file. A report can be read only after the wait, since the child writes it while
 * it runs. Splitting of command lines, failed starts, shell starts and module paths are checked
 * without a running child.
 */
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "win32/ProcessesSim.h"
#include "win32/SessionsSim.h"
#include "win32/Windows.h"
#include "win32/internal/Text.h"

namespace win32 {
namespace {

class ProcessesTest : public ::testing::Test {
 protected:
  // Starts the child program with `arguments` appended to its quoted path.
  BOOL Start(const std::string& arguments, PROCESS_INFORMATION& info, HANDLE token = nullptr) {
    // The path is quoted so that a folder with spaces stays one argument. The line is a local,
    // non-const string because both start functions take a writable LPWSTR.
    std::u16string line =
        u"\"" + detail::ToUtf16(ZARN_SIM_WIN32_CHILD) + u"\" " + detail::ToUtf16(arguments);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // A token selects the CreateProcessAsUserW path with flags 0; without one the start goes
    // through CreateProcessW with CREATE_NO_WINDOW, the flag a later test looks for in the launch
    // record.
    if (token)
      return CreateProcessAsUserW(token, nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                  nullptr, &startup, &info);
    return CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                          nullptr, &startup, &info);
  }
  // Parses with exceptions turned off, so a missing or half-written report gives a discarded JSON
  // value and the test fails on its expectations instead of on a throw. Call it only after waiting
  // for the child.
  nlohmann::json Report() {
    std::ifstream in(report_);
    return nlohmann::json::parse(in, nullptr, false);
  }
  // A successful start hands the caller two handles, and both must be closed; leaving either open
  // would show up in the check of open handles.
  void Close(PROCESS_INFORMATION& info) {
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }

  // Must stay declared before report_, whose initializer calls root_.path(): members are
  // initialized in declaration order.
  sim::ScopedSimRoot root_;
  std::string report_ = (root_.path() / "report.json").string();
};

TEST(SplitCommandLineTest, PlatformRules) {
  struct Case {
    std::u16string line;
    std::vector<std::string> args;
  };
  // Backslashes are special only in front of a quote. There, each pair gives one backslash and an
  // odd one left over makes the quote literal: three and a quote become \" inside the argument,
  // while two and a quote become one backslash and the quote closes the argument. Elsewhere they
  // stay as written, so a\\b keeps both. A doubled quote inside quotes gives one quote, and an
  // empty pair still yields an empty argument.
  const Case cases[] = {
      {u"\"C:/a b/p.exe\" x", {"C:/a b/p.exe", "x"}},
      {u"p a\\\\b  \"c d\"", {"p", "a\\\\b", "c d"}},
      {u"p \"a\\\"b\"", {"p", "a\"b"}},
      {u"p \"a\\\\\" b", {"p", "a\\", "b"}},
      {u"p \"\"", {"p", ""}},
      {u"p a\\\\\\\"b", {"p", "a\\\"b"}},
      {u"p \"a\"\"b\"", {"p", "a\"b"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sim::SplitCommandLine(c.line), c.args) << detail::ToUtf8(c.line);
}

TEST_F(ProcessesTest, ChildRunsWithArgumentsAndReportsItsExitCode) {
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(Start("exit 7", info));
  EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, 7u);
  Close(info);

  ASSERT_TRUE(Start("report " + report_ + " \"a b\" c\\\\ \"d\\\"e\"", info));
  WaitForSingleObject(info.hProcess, INFINITE);
  Close(info);
  const auto report = Report();
  EXPECT_EQ(report["args"], nlohmann::json({"a b", "c\\\\", "d\"e"}));
  EXPECT_EQ(report["session"], 1);  // the caller's
  const auto launches = sim::LaunchedProcesses();
  // Both starts of this test are counted: the one that exited with 7 and the one that reported.
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_EQ(launches[0].flags, CREATE_NO_WINDOW);
  EXPECT_EQ(launches[0].program, ZARN_SIM_WIN32_CHILD);
  EXPECT_TRUE(sim::OpenHandles().empty());
}

// A host starts processes for as long as it runs: only the latest starts are kept, in order.
TEST_F(ProcessesTest, OnlyTheLatestStartsAreKept) {
  // The bound is inclusive, so this makes one start more than is kept. With 64 kept, the exit
  // arguments run from 0 to 64, the record for 0 is dropped, and the list runs from 1 to 64.
  for (size_t i = 0; i <= sim::kKeptLaunches; ++i) {
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(Start("exit " + std::to_string(i), info));
    WaitForSingleObject(info.hProcess, INFINITE);
    Close(info);
  }
  const auto launches = sim::LaunchedProcesses();
  ASSERT_EQ(launches.size(), sim::kKeptLaunches);
  EXPECT_EQ(launches.front().arguments.back(), "1");
  EXPECT_EQ(launches.back().arguments.back(), std::to_string(sim::kKeptLaunches));
}

TEST_F(ProcessesTest, RunningChildIsStillActiveUntilTerminated) {
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(Start("wait", info));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  // A zero timeout polls: it returns at once, and WAIT_TIMEOUT confirms that the process has not
  // ended. The exit code alone could not, since a process may itself end with 259.
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(TerminateProcess(info.hProcess, 42));
  EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, 42u);
  Close(info);
}

// A child whose last handle was closed while it ran goes away once it ends: no zombie stays
// behind for the parent's lifetime.
TEST_F(ProcessesTest, ChildWithoutHandlesIsGoneOnceItEnds) {
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(Start("wait", info));
  const pid_t pid = pid_t(info.dwProcessId);
  Close(info);
  // No handle is left to terminate the child through, so it is killed by the pid saved before
  // Close.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Signal 0 sends nothing and only asks whether the pid exists. It still succeeds for a zombie,
  // so the loop ends early only once the child has been reaped; the deadline keeps a failure from
  // hanging the test.
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ProcessesTest, CommandLineOfAStartedProcessComesFromTheProcessTable) {
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(Start("wait \"a b\"", info));
  HANDLE opened = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, info.dwProcessId);
  ASSERT_NE(opened, nullptr);
  ULONG needed = 0;
  // The first call passes no buffer just to learn the size; the second uses a buffer of exactly
  // that many bytes.
  EXPECT_EQ(NtQueryInformationProcess(opened, ProcessCommandLineInformation, nullptr, 0, &needed),
            STATUS_INFO_LENGTH_MISMATCH);
  std::vector<uint8_t> buffer(needed);
  ASSERT_EQ(NtQueryInformationProcess(opened, ProcessCommandLineInformation, buffer.data(),
                                      ULONG(buffer.size()), &needed),
            STATUS_SUCCESS);
  const auto* line = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
  // Length counts bytes, so it is halved to get UTF-16 units: a length of 8 means 4 characters.
  // Buffer points into the vector, which must outlive this read.
  EXPECT_EQ(std::u16string(line->Buffer, line->Length / sizeof(WCHAR)),
            u"\"" + detail::ToUtf16(ZARN_SIM_WIN32_CHILD) + u"\" wait \"a b\"");
  EXPECT_EQ(NtQueryInformationProcess(opened, 0, buffer.data(), ULONG(buffer.size()), &needed),
            STATUS_INVALID_INFO_CLASS);
  CloseHandle(opened);
  ASSERT_TRUE(TerminateProcess(info.hProcess, 1));
  WaitForSingleObject(info.hProcess, INFINITE);
  Close(info);

  // A process the stand-in did not start (this one) has no recorded command line.
  EXPECT_EQ(NtQueryInformationProcess(GetCurrentProcess(), ProcessCommandLineInformation,
                                      buffer.data(), ULONG(buffer.size()), &needed),
            STATUS_ACCESS_DENIED);
}

TEST_F(ProcessesTest, ChildStartedInAnotherSessionKnowsItsSessionAndUser) {
  sim::SetSessions({{.id = 0, .station = "Services", .state = WTSDisconnected},
                    {.id = 3, .user = "bob", .sid = "S-1-5-21-9-9-9-1002", .console = true}});
  // Taking another session's user token and starting a process with it both need LocalSystem's
  // privileges, so the identity is switched first.
  sim::SetIdentity(sim::LocalSystem());
  HANDLE token = nullptr;
  ASSERT_TRUE(WTSQueryUserToken(3, &token));
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(Start("report " + report_, info, token));
  WaitForSingleObject(info.hProcess, INFINITE);
  const auto report = Report();
  EXPECT_EQ(report["session"], 3);
  EXPECT_EQ(report["sid"], "S-1-5-21-9-9-9-1002");
  EXPECT_EQ(report["user"], "bob");
  const auto launch = sim::LaunchedProcesses().at(0);
  EXPECT_EQ(launch.api, "CreateProcessAsUserW");
  EXPECT_EQ(launch.token, "session:3");
  Close(info);
  CloseHandle(token);
}

TEST_F(ProcessesTest, TheDisplayAndGpuVariablesFollowEveryChildEvenThroughAnOwnBlock) {
  const char* names[] = {"ZARN_SIM_DISPLAY", "DISPLAY", "XAUTHORITY", "ZARN_SIM_GPU"};
  // An optional keeps an unset variable apart from one set to an empty string, so the restore can
  // unset the former and put back the latter.
  std::optional<std::string> old[4];
  for (int i = 0; i < 4; ++i)
    if (const char* v = std::getenv(names[i])) old[i] = v;
  ::setenv("ZARN_SIM_DISPLAY", "x11", 1);
  ::setenv("DISPLAY", ":77", 1);
  ::setenv("XAUTHORITY", "/tmp/zarn-test-auth", 1);
  ::setenv("ZARN_SIM_GPU", "amd", 1);
  std::u16string line =
      u"\"" + detail::ToUtf16(ZARN_SIM_WIN32_CHILD) + u"\" report " + detail::ToUtf16(report_);
  // The explicit length of 11 covers the 9 characters and both terminating nulls. Without it the
  // string would stop at the first null and the block would lack its explicit double terminator.
  const std::u16string block(u"ONLY=this\0\0", 11);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // The result is stored, not asserted here, because a failing ASSERT returns from the test and
  // would leave the changed variables set for the tests that follow.
  const BOOL started =
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                     const_cast<char16_t*>(block.data()), nullptr, &startup, &info);
  for (int i = 0; i < 4; ++i)
    old[i] ? (void)::setenv(names[i], old[i]->c_str(), 1) : (void)::unsetenv(names[i]);
  ASSERT_TRUE(started);
  WaitForSingleObject(info.hProcess, INFINITE);
  const auto report = Report();
  EXPECT_EQ(report["env"]["ZARN_SIM_DISPLAY"], "x11");
  EXPECT_EQ(report["env"]["DISPLAY"], ":77");
  EXPECT_EQ(report["env"]["XAUTHORITY"], "/tmp/zarn-test-auth");
  EXPECT_EQ(report["env"]["ZARN_SIM_GPU"], "amd");
  Close(info);
}

TEST_F(ProcessesTest, StartFailures) {
  PROCESS_INFORMATION info{};
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  std::u16string missing = u"/nonexistent/program";
  EXPECT_FALSE(CreateProcessW(missing.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr,
                              nullptr, &startup, &info));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A drive path with backslashes is rejected as a name, with a different error from the
  // well-formed path above, which merely does not exist.
  std::u16string windowsPath = u"C:\\x\\y.exe";
  EXPECT_FALSE(CreateProcessW(windowsPath.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr,
                              nullptr, &startup, &info));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);

  // A user may not start a process for another session's user.
  sim::SetIdentity(sim::LocalSystem());
  // The token is fetched while still LocalSystem; the identity is lowered only afterwards, so it
  // is the start that gets refused and not the token query.
  HANDLE token = nullptr;
  ASSERT_TRUE(WTSQueryUserToken(1, &token));
  auto user = sim::CurrentIdentity();
  user = sim::SessionUser(sim::Sessions()[0]);
  sim::SetIdentity(user);
  EXPECT_FALSE(Start("exit 0", info, token));
  EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
  CloseHandle(token);
  EXPECT_TRUE(sim::LaunchedProcesses().empty());
}

TEST_F(ProcessesTest, ShellExecuteStartsAProgramGivenWithEitherSeparator) {
  std::vector<std::string> seen;
  // The handler runs in this process before ShellExecuteExW returns, so capturing seen by
  // reference works and its contents can be checked without a wait.
  sim::SetSystemProgram("wizard.exe", [&](const std::vector<std::string>& arguments) -> DWORD {
    seen = arguments;
    return 0;
  });
  const std::u16string file = u"\\opt\\app/wizard.exe";
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.lpVerb = u"open";
  info.lpFile = file.c_str();
  info.lpParameters = u"/quiet";
  info.nShow = SW_SHOW;
  ASSERT_TRUE(ShellExecuteExW(&info));
  // By shell convention, a value above 32 in hInstApp means success. hProcess stays null because
  // fMask does not ask for it with SEE_MASK_NOCLOSEPROCESS.
  EXPECT_GT(reinterpret_cast<uintptr_t>(info.hInstApp), 32u);
  EXPECT_EQ(info.hProcess, nullptr);
  EXPECT_EQ(seen, std::vector<std::string>{"/quiet"});
  const auto launches = sim::LaunchedProcesses();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].api, "ShellExecuteExW");
  // The recorded program has its separators normalized, while the command line keeps the file as
  // it was given, in quotes.
  EXPECT_EQ(launches[0].program, "/opt/app/wizard.exe");
  EXPECT_EQ(launches[0].commandLine, "\"\\opt\\app/wizard.exe\" /quiet");

  // A missing program fails as CreateProcessW does; a wrong record size is refused.
  const std::u16string missing = u"\\nonexistent\\configurationwizard.exe";
  info.lpFile = missing.c_str();
  EXPECT_FALSE(ShellExecuteExW(&info));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // lpFile still names the missing program, so getting ERROR_INVALID_PARAMETER shows that the size
  // is checked before the file is looked up.
  info.cbSize = 0;
  EXPECT_FALSE(ShellExecuteExW(&info));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(sim::LaunchedProcesses().size(), 1u);
}

TEST_F(ProcessesTest, ModuleFileNameIsTheExecutable) {
  WCHAR buffer[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(std::filesystem::path(detail::ToUtf8({buffer, n})),
            std::filesystem::read_symlink("/proc/self/exe"));
  WCHAR small[4];
  // Four units hold three characters of the path and the terminator. The return value equals the
  // buffer size, which is how a caller tells truncation from a path that fitted.
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 4), 4u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(small[3], 0);
}

}  // namespace
}  // namespace win32
