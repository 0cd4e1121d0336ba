/*
 * Tests the process helpers against a simulated Win32 layer instead of a real Windows system. A
 * test usually sets the identity or sessions the simulation reports, calls a helper, and then
 * compares the recorded launches and the captured log with what it expects. FailNext makes a named
 * system call fail with a chosen error, which reaches the failure branches. Many tests end by
 * checking that no simulated handle is left open, so a missing close in a helper fails them. The
 * two command-line tests work on text alone and need no fixture.
 */
#include "zarn/base/ProcessHelpers.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "win32/FilesSim.h"
#include "win32/LoaderSim.h"
#include "win32/ProcessesSim.h"
#include "win32/SessionsSim.h"
#include "win32/TimeSim.h"
#include "win32/Windows.h"
#include "zarn/base/StringUtils.h"
#include "zarn/base/testing/CapturingLogSink.h"

namespace zarn {
namespace {

// GoogleTest builds a new fixture object for each test, so the simulation root and the log capture
// start anew every time.
class ProcessHelpersTest : public ::testing::Test {
 protected:
  // Makes the caller the system account in session 0, which starting processes in other sessions
  // requires.
  void AsService() { win32::sim::SetIdentity(win32::sim::LocalSystem(0)); }
  bool Logged(const std::string& text) { return capture_->Contains(text); }

  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture capture_;
  // The program that the tests start. Its first argument chooses what it does: exit with a given
  // code, wait until it is ended, or write its remaining arguments to a report file.
  const std::string child_ = ZARN_SIM_WIN32_CHILD;
};

TEST(CommandLineTest, QuotingRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "abc"},           {"", "\"\""},
      {"a b", "\"a b\""},       {"a b\\", "\"a b\\\\\""},
      {"a\"b", "\"a\\\"b\""},   {"a\\\"b", "\"a\\\\\\\"b\""},
      {"a\\b c", "\"a\\b c\""}, {"tab\there", "\"tab\there\""},
  };
  for (const auto& [argument, quoted] : cases) {
    EXPECT_EQ(QuoteCommandLineArgument(argument), quoted) << argument;
    // What the platform's splitting gives back.
    EXPECT_EQ(win32::sim::SplitCommandLine(u"p " + Utf8ToWide(quoted)).at(1), argument);
  }
}

TEST(CommandLineTest, BuildCommandLine) {
  // The separator is given explicitly, so the Windows form is tested whatever the default is.
  const auto windows = BuildCommandLine("C:/x/y.exe", {"--rtcproxy", "a b"}, u'\\');
  EXPECT_EQ(windows.applicationName, u"C:\\x\\y.exe");
  EXPECT_EQ(windows.commandLine, u"\"C:\\x\\y.exe\" --rtcproxy \"a b\"");
  // The default separator leaves the slashes alone, and without arguments no space follows the
  // closing quote.
  const auto native = BuildCommandLine("/opt/zarn/ZarnConnect", {});
  EXPECT_EQ(native.applicationName, u"/opt/zarn/ZarnConnect");
  EXPECT_EQ(native.commandLine, u"\"/opt/zarn/ZarnConnect\"");
}

TEST_F(ProcessHelpersTest, RunProcessWaitsForTheExitCodeOrReturnsAtOnce) {
  uint32_t code = 0;
  ASSERT_TRUE(RunProcess(child_, {"exit", "3"}, true, &code));
  EXPECT_EQ(code, 3u);
  uint32_t pid = 0;
  ASSERT_TRUE(RunProcess(child_, {"wait"}, false, nullptr, false, &pid));
  const auto launches = win32::sim::LaunchedProcesses();
  ASSERT_EQ(launches.size(), 2u);
  // RunProcess was called with showWindow false, which has to arrive as this flag.
  EXPECT_EQ(launches[1].flags, win32::CREATE_NO_WINDOW);
  EXPECT_EQ(pid, launches[1].pid);
  // The second child is still waiting, and RunProcess has closed its own handle, so a new one is
  // opened by process id to end it.
  win32::HANDLE process =
      win32::OpenProcess(win32::PROCESS_TERMINATE, win32::FALSE, launches[1].pid);
  ASSERT_NE(process, nullptr);
  EXPECT_TRUE(win32::TerminateProcess(process, 1));
  win32::CloseHandle(process);
  EXPECT_FALSE(RunProcess("/nonexistent", {}, true, &code));
  // Covers the waited, the unwaited and the failed start together: none may leave a thread or
  // process handle behind.
  EXPECT_TRUE(win32::sim::OpenHandles().empty());
}

// The system programs the host starts are recorded with their arguments and never run, also
// when named without a folder, as the service names the service control tool.
TEST_F(ProcessHelpersTest, SystemProgramsAreRecordedNotRun) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"sc.exe", {"start", "tvnserver"}},
      {"C:/Windows/System32/msiexec.exe", {"/x", "{0}", "/q"}},
      {"taskkill.exe", {"/F", "/IM", "x.exe"}},
  };
  for (const auto& [program, arguments] : cases) {
    SCOPED_TRACE(program);
    // Starts at 1, so the 0 expected below must have been written by RunProcess.
    uint32_t code = 1;
    ASSERT_TRUE(RunProcess(program, arguments, true, &code, true));
    EXPECT_EQ(code, 0u);
    const auto launch = win32::sim::LaunchedProcesses().back();
    // Compares the part after the last slash. For a bare name such as sc.exe rfind returns npos,
    // and npos + 1 wraps to 0, so the whole name is taken.
    EXPECT_TRUE(launch.program.ends_with(program.substr(program.rfind('/') + 1))) << launch.program;
    // Element 0 is the program name, hence the start at begin() + 1.
    EXPECT_EQ(std::vector<std::string>(launch.arguments.begin() + 1, launch.arguments.end()),
              arguments);
  }
  EXPECT_TRUE(win32::sim::OpenHandles().empty());
}

TEST_F(ProcessHelpersTest, ArgumentsReachTheChildUnchanged) {
  // The hard cases for quoting: a backslash at the end, a quote inside, empty text, a spaced path
  // ending in a backslash, and a backslash right before a quote.
  const std::vector<std::string> arguments = {"trailing\\", "a\"b", "", "c:\\x y\\", "\\\""};
  const std::string report = (win32::sim::Root() / "report.json").string();
  std::vector<std::string> all = {"report", report};
  all.insert(all.end(), arguments.begin(), arguments.end());
  uint32_t code = 1;
  ASSERT_TRUE(RunProcess(child_, all, true, &code));
  ASSERT_EQ(code, 0u);
  std::ifstream in(report);
  const auto j = nlohmann::json::parse(in);
  // Here the child itself reports what it received, so quoting and splitting are tested from end
  // to end.
  EXPECT_EQ(j["args"].get<std::vector<std::string>>(), arguments);

  AsService();
  // The same arguments once more through CreateProcessAsUserW, this time read from the recorded
  // launch instead of a report.
  ASSERT_TRUE(CreateProcessAsUserInSession(1, child_, arguments, kIntegrityKeep, false));
  const auto launch = win32::sim::LaunchedProcesses().back();
  EXPECT_EQ(std::vector<std::string>(launch.arguments.begin() + 1, launch.arguments.end()),
            arguments);
}

TEST_F(ProcessHelpersTest, TempFilesAreEmptyOwnerOnlyAndUniquelyNamed) {
  std::string a, b;
  ASSERT_TRUE(CreateTempFile(a));
  ASSERT_TRUE(CreateTempFile(b));
  EXPECT_NE(a, b);
  const std::filesystem::path path(a);
  EXPECT_EQ(path.parent_path().string() + "/", GetTempDirectory());
  EXPECT_TRUE(std::regex_match(path.filename().string(),
                               std::regex("zarn-[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}\\.tmp")));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  struct stat info {};
  ASSERT_EQ(::stat(a.c_str(), &info), 0);
  // The mask removes the file type bits; 0600 leaves reading and writing to the owner and nothing
  // to others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  win32::sim::FailNext("CreateFileW", win32::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(CreateTempFile(a));
  EXPECT_TRUE(Logged("CreateFile failed for temp file: path:"));
  // Over 300 characters is more than MAX_PATH but still fits the 1040-unit buffer, so it is the
  // length check in GetTempDirectory that refuses it.
  win32::sim::SetTempPath("/" + std::string(300, 'x'));
  EXPECT_EQ(GetTempDirectory(), "");
  EXPECT_FALSE(CreateTempFile(a));
  EXPECT_TRUE(Logged("GetTempPath failed: "));
}

TEST_F(ProcessHelpersTest, IsRunningAsServiceFollowsTheFirstMatchingGroup) {
  struct Case {
    std::vector<std::string> groups;
    bool service;
  };
  // S-1-5-6 is the service group and S-1-5-4 the interactive one. The first two cases hold both in
  // opposite order, which shows that the first match decides.
  const Case cases[] = {
      {{"S-1-1-0", "S-1-5-6", "S-1-5-4"}, true},
      {{"S-1-5-4", "S-1-5-6"}, false},
      {{"S-1-1-0", "S-1-5-11", "S-1-5-32-544"}, true},  // neither
  };
  for (const auto& c : cases) {
    auto id = win32::sim::CurrentIdentity();
    id.groups = c.groups;
    win32::sim::SetIdentity(id);
    EXPECT_EQ(IsRunningAsService(), c.service) << c.groups[0];
  }
  win32::sim::FailNext("OpenProcessToken", win32::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(IsRunningAsService());
  // Access denied is not the too-small-buffer error, so the helper must give up without a second
  // try.
  win32::sim::FailNext("GetTokenInformation", win32::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(IsRunningAsService());
  AsService();
  EXPECT_TRUE(IsRunningAsService());
  EXPECT_TRUE(win32::sim::OpenHandles().empty());
}

TEST_F(ProcessHelpersTest, InputDesktopLogon) {
  auto log = Logger::Instance()->CreateComponent("desk", {});
  EXPECT_FALSE(IsInputDesktopLogon(*log));
  AsService();
  // The mixed case shows that capitals do not matter; the next name has one character too many and
  // must not match by its beginning.
  win32::sim::SetInputDesktop(0, "WinLogon");
  EXPECT_TRUE(IsInputDesktopLogon(*log));
  win32::sim::SetInputDesktop(0, "winlogon2");
  EXPECT_FALSE(IsInputDesktopLogon(*log));
  // An ordinary user is refused the logon desktop, so the true below comes from the access-denied
  // branch, as the log line confirms.
  win32::sim::SetIdentity(win32::sim::SessionUser(win32::sim::Sessions()[1]));
  win32::sim::SetInputDesktop(1, "Winlogon");
  EXPECT_TRUE(IsInputDesktopLogon(*log));
  EXPECT_TRUE(Logged("Could not open current input desktop - access denied, assuming it's logon"));
  // Any error but access denied has to answer false; ERROR_INVALID_HANDLE is the 6 in the log
  // text.
  win32::sim::FailNext("OpenInputDesktop", win32::ERROR_INVALID_HANDLE);
  EXPECT_FALSE(IsInputDesktopLogon(*log));
  EXPECT_TRUE(Logged("GetUserObjectInformation failed: 6"));
  EXPECT_TRUE(win32::sim::OpenHandles().empty());
}

TEST_F(ProcessHelpersTest, SessionUserLaunch) {
  AsService();
  // Session 0 has no user and session 2 has one, which gives one launch that works and one that
  // cannot get a user token.
  win32::sim::SetSessions(
      {{.id = 0, .station = "Services", .state = win32::WTSDisconnected},
       {.id = 2, .user = "bob", .sid = "S-1-5-21-7-7-7-1002", .console = true}});
  ASSERT_TRUE(RunProcessAsSessionUser(child_, {"exit", "0"}, 2));
  auto launch = win32::sim::LaunchedProcesses().at(0);
  EXPECT_EQ(launch.session, 2u);
  EXPECT_EQ(launch.user, "S-1-5-21-7-7-7-1002");
  // 0x2000 is 8192, the medium level, taken over from the user's token because
  // RunProcessAsSessionUser passes kIntegrityKeep.
  EXPECT_EQ(launch.integrity, 0x2000u);  // kept
  EXPECT_EQ(launch.desktop, "winsta0\\default");
  EXPECT_EQ(launch.token, "session:2");

  EXPECT_FALSE(RunProcessAsSessionUser(child_, {}, 0));
  // 0x3f0 is 1008, ERROR_NO_TOKEN.
  EXPECT_TRUE(Logged("WTSQueryUserToken failed: id:0 0x3f0"));

  ASSERT_TRUE(CreateProcessAsUserInSession(2, child_, {"exit", "0"}, kIntegritySystem, true));
  launch = win32::sim::LaunchedProcesses().at(1);
  EXPECT_EQ(launch.session, 2u);
  // The account is still the system's own although the session is the user's. The level 0x4000 is
  // 16384, the number at the end of the first table entry.
  EXPECT_EQ(launch.user, "S-1-5-18");
  EXPECT_EQ(launch.integrity, 0x4000u);
  EXPECT_TRUE(launch.uiAccess);
  EXPECT_EQ(launch.flags, win32::CREATE_UNICODE_ENVIRONMENT | win32::NORMAL_PRIORITY_CLASS);
  EXPECT_TRUE(win32::sim::OpenHandles().empty());
}

TEST_F(ProcessHelpersTest, EveryFailureInASessionLaunchIsLoggedAndReleasesEverything) {
  AsService();
  // One entry for each system call of the launch, in the order the code makes them; 0x5 is
  // ERROR_ACCESS_DENIED.
  const std::pair<const char*, const char*> steps[] = {
      {"DuplicateTokenEx", "DuplicateTokenEx failed: 0x5"},
      {"CreateEnvironmentBlock", "CreateEnvironmentBlock failed: 0x5"},
      {"SetTokenInformation", "SetTokenInformation failed: 0x5"},
      {"ConvertStringSidToSidW", "ConvertStringSidToSid failed: 0x5"},
      {"CreateProcessAsUserW", "CreateProcessAsUser failed: 0x5"},
  };
  for (const auto& [api, text] : steps) {
    win32::sim::FailNext(api, win32::ERROR_ACCESS_DENIED);
    // kIntegrityLow is needed here: with kIntegrityKeep the launch would never reach
    // ConvertStringSidToSidW, and the failure set for it would not occur.
    EXPECT_FALSE(CreateProcessAsUserInSession(1, child_, {}, kIntegrityLow, false)) << api;
    EXPECT_TRUE(Logged(text)) << api;
    EXPECT_TRUE(win32::sim::OpenHandles().empty()) << api;
  }
  // A user cannot start processes in other sessions.
  win32::sim::SetIdentity(win32::sim::SessionUser(win32::sim::Sessions()[1]));
  EXPECT_FALSE(CreateProcessAsUserInSession(0, child_, {}, kIntegrityKeep, false));
  // 0x522 is 1314, a privilege not held. The helper and its caller each log it.
  EXPECT_TRUE(Logged("SetTokenInformation failed: 0x522"));
  EXPECT_TRUE(Logged("CPAUIS failed: 0x522"));
  // 9 lies outside the valid 0 to 4. The empty launch list after it covers every attempt in this
  // test.
  EXPECT_FALSE(CreateProcessAsUserInSession(1, child_, {}, 9, false));
  EXPECT_TRUE(win32::sim::LaunchedProcesses().empty());
  EXPECT_TRUE(win32::sim::OpenHandles().empty());
}

TEST_F(ProcessHelpersTest, ShellUserLaunchUsesTheShellTokenAndNeverFallsBack) {
  // The shell: a process of the console user; the caller: that user, elevated.
  auto user = win32::sim::SessionUser(win32::sim::Sessions()[1]);
  // The same user with more rights: the account alone cannot show which token was used.
  auto elevated = user;
  elevated.elevated = true;
  elevated.integrity = win32::sim::kIntegrityHigh;
  win32::sim::SetIdentity(elevated);
  EXPECT_FALSE(RunProcessAsShellUser(child_, {}));
  EXPECT_TRUE(Logged("Could not get shell hwnd"));

  win32::sim::SetIdentity(user);
  ASSERT_TRUE(RunProcess(child_, {"wait"}, false));
  const uint32_t shellPid = win32::sim::LaunchedProcesses().at(0).pid;
  win32::sim::SetShell(1, shellPid);
  win32::sim::SetIdentity(elevated);
  ASSERT_TRUE(RunProcessAsShellUser(child_, {"exit", "0"}));
  const auto launch = win32::sim::LaunchedProcesses().at(1);
  EXPECT_EQ(launch.api, "CreateProcessWithTokenW");
  EXPECT_EQ(launch.user, user.sid);
  // The proof that the shell's token was used, since the user's SID is the same for both
  // identities.
  EXPECT_EQ(launch.token, "process:" + std::to_string(shellPid));

  // Without CreateProcessWithTokenW nothing starts, rather than with the service's rights.
  win32::sim::HideExport("advapi32.dll", "CreateProcessWithTokenW");
  EXPECT_FALSE(RunProcessAsShellUser(child_, {"exit", "0"}));
  EXPECT_TRUE(Logged("CreateProcessWithTokenW not available: 0x7f"));
  // Still the shell and the one earlier launch, so the failed call started nothing.
  EXPECT_EQ(win32::sim::LaunchedProcesses().size(), 2u);

  // The shell child would go on waiting, so the test ends it before it counts the open handles.
  win32::HANDLE shell = win32::OpenProcess(win32::PROCESS_TERMINATE, win32::FALSE, shellPid);
  win32::TerminateProcess(shell, 0);
  win32::CloseHandle(shell);
  EXPECT_TRUE(win32::sim::OpenHandles().empty());
}

TEST_F(ProcessHelpersTest, SystemLibrariesModulePathAndPriority) {
  EXPECT_EQ(LoadSystemLibraryProc("WTSQueryUserToken", u"wtsapi32.dll"),
            reinterpret_cast<win32::FARPROC>(&win32::WTSQueryUserToken));
  // The name is appended to the system directory as it stands, so this points one folder up, where
  // the library is not found.
  EXPECT_EQ(LoadSystemLibraryProc("WTSQueryUserToken", u"../wtsapi32.dll"), nullptr);
  EXPECT_EQ(LoadSystemLibraryProc("Missing", u"wtsapi32.dll"), nullptr);
  // On Linux this link names the running executable, which gives a path to compare with that does
  // not come from the helper.
  EXPECT_EQ(std::filesystem::path(GetModuleFilePath()),
            std::filesystem::read_symlink("/proc/self/exe"));
  // This code is linked into the test program here, so the core's folder is the program's.
  EXPECT_EQ(std::filesystem::path(WideToUtf8(GetCoreFolder())),
            std::filesystem::read_symlink("/proc/self/exe").parent_path());
  // When the module cannot be found the folder is empty text, not a guess.
  win32::sim::FailNext("GetModuleHandleExW", win32::ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(GetCoreFolder(), u"");
  ASSERT_TRUE(RaiseProcessPriority());
  EXPECT_EQ(win32::sim::AppliedPriorities().at(0).value, win32::ABOVE_NORMAL_PRIORITY_CLASS);
  win32::sim::FailNext("SetPriorityClass", win32::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(RaiseProcessPriority());
  EXPECT_TRUE(Logged("SetPriorityClass failed: 0x5"));
}

}  // namespace
}  // namespace zarn
