/*
 * Checks the session table through the calls a program would use. A test sets the table with
 * SetSessions, or takes the default one, and reads it back through the WTS calls and
 * ProcessIdToSessionId. The table lives under the root, which the fixture makes anew for each
 * test, so a forked child sees the parent's table and no test sees another's. The process identity
 * is the other input: it decides which session the process is in and whether it may take a user's
 * token.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "win32/SessionsSim.h"
#include "win32/Windows.h"

namespace win32 {
namespace {

class SessionsTest : public ::testing::Test {
 protected:
  sim::ScopedSimRoot root_;
};

// Each session's index equals its id, which the tests use when they edit or read an entry. Session
// 0 has no user, 1 holds the console, and 2 is locked.
std::vector<sim::Session> TwoUsers() {
  sim::Session services{.id = 0, .station = "Services", .state = WTSDisconnected};
  sim::Session console{
      .id = 1, .user = "alice", .domain = "PC", .sid = "S-1-5-21-1-2-3-1001", .console = true};
  sim::Session remote{.id = 2,
                      .station = "RDP-Tcp#0",
                      .user = "bob",
                      .domain = "PC",
                      .sid = "S-1-5-21-1-2-3-1002",
                      .locked = true};
  return {services, console, remote};
}

TEST_F(SessionsTest, TableIsSharedWithOtherProcesses) {
  EXPECT_EQ(sim::Sessions().size(), 2u);  // services and console by default
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 1u);
  sim::SetSessions(TwoUsers());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child reports through its exit status, since a failed expectation here would not reach the
  // parent. _exit skips the fixture's teardown, which would remove the root the parent still uses.
  if (pid == 0) {
    LPWSTR name = nullptr;
    DWORD bytes = 0;
    // The byte count includes the terminator: "bob" is 3 + 1 UTF-16 units of 2 bytes, so 8.
    const bool ok =
        WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 2, WTSUserName, &name, &bytes) &&
        std::u16string(name) == u"bob" && bytes == 8;
    WTSFreeMemory(name);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(SessionsTest, EnumerationAndLockState) {
  sim::SetSessions(TwoUsers());
  WTS_SESSION_INFOW* sessions = nullptr;
  DWORD count = 0;
  ASSERT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count));
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(std::u16string(sessions[2].pWinStationName), u"RDP-Tcp#0");
  EXPECT_EQ(sessions[0].State, WTSDisconnected);
  WTSFreeMemory(sessions);

  LPWSTR buffer = nullptr;
  DWORD bytes = 0;
  ASSERT_TRUE(
      WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 2, WTSSessionInfoEx, &buffer, &bytes));
  const auto* info = reinterpret_cast<const WTSINFOEXW*>(buffer);
  EXPECT_EQ(info->Data.SessionFlags, WTS_SESSIONSTATE_LOCK);
  EXPECT_EQ(std::u16string(info->Data.UserName), u"bob");
  WTSFreeMemory(buffer);
  // No session has the id 9.
  EXPECT_FALSE(
      WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 9, WTSUserName, &buffer, &bytes));
  // Unreturned WTS buffers count as open handles, so this also shows that the failed query left
  // none behind.
  EXPECT_TRUE(sim::OpenHandles().empty());
}

TEST_F(SessionsTest, OwnSessionIsTheIdentitysOrTheConsoleSessionsNow) {
  auto mine = [] {
    // Starts at an id no session has, so a call that leaves it unwritten shows.
    DWORD session = 99;
    EXPECT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    return session;
  };
  EXPECT_EQ(mine(), 1u);  // the default console
  auto sessions = TwoUsers();
  sessions[1].console = false;
  sessions[2].console = true;
  sim::SetSessions(sessions);
  EXPECT_EQ(mine(), 2u);  // follows the table as it changes
  sessions[2].console = false;
  sim::SetSessions(sessions);
  EXPECT_EQ(mine(), sim::CurrentIdentity().session);  // no console: the anonymous user's
  sim::SetIdentity(sim::LocalSystem());
  EXPECT_EQ(mine(), 0u);
}

TEST_F(SessionsTest, UserTokensNeedTcbAndASignedInUser) {
  sim::SetSessions(TwoUsers());
  HANDLE token = nullptr;
  // Session 2 has a user, so only the missing privilege can fail this.
  EXPECT_FALSE(WTSQueryUserToken(2, &token));
  EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
  sim::SetIdentity(sim::LocalSystem());
  EXPECT_FALSE(WTSQueryUserToken(0, &token));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
  ASSERT_TRUE(WTSQueryUserToken(2, &token));
  DWORD session = 0, size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenSessionId, &session, sizeof session, &size));
  EXPECT_EQ(session, 2u);
  CloseHandle(token);
  // Taking bob's token leaves the caller in its own session 0.
  DWORD mine = 9;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &mine));
  EXPECT_EQ(mine, 0u);
}

}  // namespace
}  // namespace win32
