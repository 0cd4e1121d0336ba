/*
 * Exercises the simulated account, logon, impersonation, local group and computer name calls
 * through the Win32 functions, after the sim control functions have set up users, groups and a
 * domain. GoogleTest builds a new fixture for each test, so each one runs under its own root_
 * object. Two helpers turn a token into something comparable: the text of its user SID, or a yes
 * or no for one group. Several tests end by counting open handles, so a helper that left a handle
 * open would make them fail.
 */
#include <gtest/gtest.h>

#include <thread>

#include "win32/AccountsSim.h"
#include "win32/SimCore.h"
#include "win32/SystemInfoSim.h"
#include "win32/Windows.h"
#include "win32/internal/Text.h"
#include "win32/internal/Tokens.h"

namespace win32 {
namespace {

class AccountsTest : public ::testing::Test {
 protected:
  sim::ScopedSimRoot root_;
};

// The uint64_t array gives 128 bytes aligned for the pointer inside TOKEN_USER. The SID lies in
// the same buffer behind the structure, so it has to become text before the buffer goes out of
// scope.
std::string TokenUserSid(HANDLE token) {
  uint64_t buffer[16];
  DWORD size = 0;
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
  return detail::SidToString(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
}

// CheckTokenMembership wants an impersonation token while a logon gives a primary one, hence the
// duplicate. It is closed again so that the handle counts in the tests see just the tokens the
// tests hold themselves.
bool Member(HANDLE token, const char* sidText) {
  const auto sid = detail::SidFromString(sidText);
  HANDLE impersonation = nullptr;
  EXPECT_TRUE(DuplicateToken(token, SecurityImpersonation, &impersonation));
  BOOL member = FALSE;
  EXPECT_TRUE(CheckTokenMembership(impersonation, const_cast<uint8_t*>(sid.data()), &member));
  CloseHandle(impersonation);
  return member;
}

TEST_F(AccountsTest, LookupsAnswerSizesAndBothDirections) {
  const std::string sid = sim::AddUser({.name = "alice", .password = "pw"});
  // The default account "User" already holds relative id 1001, as the table below shows, so the
  // first added account gets 1002.
  EXPECT_EQ(sid, "S-1-5-21-1000-2000-3000-1002");

  DWORD sidSize = 0, domainSize = 0;
  SID_NAME_USE use{};
  // Null buffers ask for the sizes alone, and the upper-case name shows that the lookup ignores
  // case. The SID has five sub-authorities (21, 1000, 2000, 3000, 1002), so it takes 8 + 5 * 4 =
  // 28 bytes.
  EXPECT_FALSE(
      LookupAccountNameW(nullptr, u"ALICE", nullptr, &sidSize, nullptr, &domainSize, &use));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(sidSize, 28u);
  EXPECT_EQ(domainSize, 8u);  // "ZARN-PC" and its terminator
  // 68 bytes is the largest possible SID: 8 + 15 * 4.
  uint8_t raw[68];
  WCHAR domain[8];
  // The sizes reported by the failed call go in as the capacities, so this also proves that they
  // are exactly enough.
  ASSERT_TRUE(
      LookupAccountNameW(nullptr, u"ZARN-PC\\alice", raw, &sidSize, domain, &domainSize, &use));
  EXPECT_EQ(detail::SidToString(raw), sid);
  EXPECT_EQ(std::u16string(domain), u"ZARN-PC");
  EXPECT_EQ(use, SidTypeUser);

  struct Case {
    const char16_t* name;
    const char* sid;
    const char16_t* domain;
  };
  // The empty name resolves to the BUILTIN domain, and the bare computer name to the machine's SID
  // without a relative id.
  for (const Case& c :
       {Case{u"", "S-1-5-32", u"BUILTIN"}, Case{u"Administrators", "S-1-5-32-544", u"BUILTIN"},
        Case{u"NT AUTHORITY\\SYSTEM", "S-1-5-18", u"NT AUTHORITY"},
        Case{u"ZARN-PC", "S-1-5-21-1000-2000-3000", u"ZARN-PC"},
        Case{u"User", "S-1-5-21-1000-2000-3000-1001", u"ZARN-PC"}}) {
    // The lookup writes the used sizes back, so the capacities are set anew in each round.
    sidSize = sizeof raw;
    WCHAR found[64];
    domainSize = 64;
    ASSERT_TRUE(LookupAccountNameW(nullptr, c.name, raw, &sidSize, found, &domainSize, &use))
        << detail::ToUtf8(c.name);
    EXPECT_EQ(detail::SidToString(raw), c.sid);
    EXPECT_EQ(std::u16string(found), c.domain);

    WCHAR name[64], back[64];
    DWORD nameSize = 64, backSize = 64;
    ASSERT_TRUE(LookupAccountSidW(nullptr, raw, name, &nameSize, back, &backSize, &use));
    EXPECT_EQ(std::u16string(back), c.domain);
  }
  // Full capacities again, so that the failure can come from the unknown name alone and not from a
  // short buffer.
  sidSize = sizeof raw;
  domainSize = 8;
  EXPECT_FALSE(LookupAccountNameW(nullptr, u"nobody", raw, &sidSize, domain, &domainSize, &use));
  EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
}

TEST_F(AccountsTest, LogonChecksHashThenFlagsAndFiltersAdministrators) {
  sim::AddUser({.name = "boss", .password = "right", .groups = {"Administrators", "Users"}});
  HANDLE token = nullptr;
  EXPECT_FALSE(LogonUserW(u"boss", u".", u"wrong", LOGON32_LOGON_INTERACTIVE,
                          LOGON32_PROVIDER_DEFAULT, &token));
  EXPECT_EQ(GetLastError(), ERROR_LOGON_FAILURE);
  ASSERT_TRUE(LogonUserW(u"boss", u".", u"right", LOGON32_LOGON_INTERACTIVE,
                         LOGON32_PROVIDER_DEFAULT, &token));
  // The account has no fullAdminToken, so its logon token is filtered: Administrators no longer
  // counts as a membership while Users still does.
  EXPECT_FALSE(Member(token, "S-1-5-32-544"));
  EXPECT_TRUE(Member(token, "S-1-5-32-545"));

  TOKEN_LINKED_TOKEN linked{};
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenLinkedToken, &linked, sizeof linked, &size));
  EXPECT_TRUE(Member(linked.LinkedToken, "S-1-5-32-544"));
  EXPECT_EQ(TokenUserSid(linked.LinkedToken), TokenUserSid(token));
  SECURITY_IMPERSONATION_LEVEL level{};
  ASSERT_TRUE(GetTokenInformation(linked.LinkedToken, TokenImpersonationLevel, &level, sizeof level,
                                  &size));
  EXPECT_EQ(level, SecurityIdentification);
  // The logon token is a primary token, and a primary token has no impersonation level to report.
  EXPECT_FALSE(GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof level, &size));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(linked.LinkedToken);

  // A locked-out account says so whatever the password; the others only after a right one.
  sim::SetUserFlags("boss", {.lockedOut = true});
  EXPECT_FALSE(LogonUserW(u"boss", u".", u"wrong", LOGON32_LOGON_INTERACTIVE,
                          LOGON32_PROVIDER_DEFAULT, &token));
  EXPECT_EQ(GetLastError(), ERROR_ACCOUNT_LOCKED_OUT);
  // The new flags replace the old set: lockedOut falls back to false, so a wrong password gives
  // the plain logon failure again and does not reveal that the account is disabled.
  sim::SetUserFlags("ZARN-PC\\boss", {.disabled = true});
  EXPECT_FALSE(LogonUserW(u"boss", u".", u"wrong", LOGON32_LOGON_INTERACTIVE,
                          LOGON32_PROVIDER_DEFAULT, &token));
  EXPECT_EQ(GetLastError(), ERROR_LOGON_FAILURE);
  // The one handle left is the token of the successful logon; the refused logons must not have
  // opened any.
  EXPECT_EQ(sim::OpenHandles().size(), 1u);
}

TEST_F(AccountsTest, ImpersonationIsPerThreadUntilReverted) {
  sim::AddUser({.name = "alice", .password = "pw", .groups = {"Users"}, .displayName = "Alice"});
  HANDLE token = nullptr;
  ASSERT_TRUE(LogonUserW(u"alice", nullptr, u"pw", LOGON32_LOGON_INTERACTIVE,
                         LOGON32_PROVIDER_DEFAULT, &token));
  auto userName = [] {
    WCHAR name[64];
    DWORD size = 64;
    EXPECT_TRUE(GetUserNameW(name, &size));
    // GetUserNameW counts the terminator in the size it returns, unlike GetUserNameExW below,
    // whose size is used as it is.
    return std::u16string(name, size - 1);
  };
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  EXPECT_EQ(userName(), u"alice");
  WCHAR display[64];
  ULONG displaySize = 64;
  ASSERT_TRUE(GetUserNameExW(NameDisplay, display, &displaySize));
  EXPECT_EQ(std::u16string(display, displaySize), u"Alice");
  // The thread is joined before RevertToSelf, so it runs while this thread still impersonates
  // alice, yet it sees the process user.
  std::thread([&] { EXPECT_EQ(userName(), u"User"); }).join();
  ASSERT_TRUE(RevertToSelf());
  EXPECT_EQ(userName(), u"User");
  CloseHandle(token);
}

TEST_F(AccountsTest, LocalGroupsOfKnownDomainsOnly) {
  sim::SetDomain("CORP", "corp.example");
  sim::AddGroup("Operators");
  // "Missing" was never added as a group, so two of the three names come back.
  sim::AddUser({.name = "dave", .domain = "CORP", .groups = {"Operators", "Users", "Missing"}});
  LPBYTE buffer = nullptr;
  DWORD read = 0, total = 0;
  ASSERT_EQ(NetUserGetLocalGroups(nullptr, u"corp.example\\dave", 0, LG_INCLUDE_INDIRECT, &buffer,
                                  MAX_PREFERRED_LENGTH, &read, &total),
            NERR_Success);
  ASSERT_EQ(read, 2u);
  const auto* groups = reinterpret_cast<LOCALGROUP_USERS_INFO_0*>(buffer);
  EXPECT_EQ(std::u16string(groups[0].lgrui0_name), u"Operators");
  EXPECT_EQ(std::u16string(groups[1].lgrui0_name), u"Users");
  EXPECT_EQ(NetApiBufferFree(buffer), NERR_Success);
  // The buffer still holds the freed pointer here; the failing call has to set it to null.
  EXPECT_EQ(NetUserGetLocalGroups(nullptr, u"OTHER\\dave", 0, 0, &buffer, MAX_PREFERRED_LENGTH,
                                  &read, &total),
            ERROR_NO_SUCH_DOMAIN);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(
      NetUserGetLocalGroups(nullptr, u"nobody", 0, 0, &buffer, MAX_PREFERRED_LENGTH, &read, &total),
      NERR_UserNotFound);
  EXPECT_TRUE(sim::OpenHandles().empty());
}

TEST_F(AccountsTest, ComputerNamesFollowTheMachineFile) {
  WCHAR name[32];
  // Without a domain the full name is "ZARN-PC", which needs 7 + 1 = 8 characters. A failure
  // reports the size with the terminator, a success without it, hence 0 for the empty domain.
  DWORD size = 3;
  EXPECT_FALSE(GetComputerNameExW(ComputerNameDnsFullyQualified, name, &size));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(size, 8u);
  size = 32;
  ASSERT_TRUE(GetComputerNameExW(ComputerNameDnsDomain, name, &size));
  EXPECT_EQ(size, 0u);
  sim::SetComputerName("HOST7");
  sim::SetDomain("CORP", "corp.example");
  size = 32;
  ASSERT_TRUE(GetComputerNameExW(ComputerNameDnsFullyQualified, name, &size));
  EXPECT_EQ(std::u16string(name, size), u"HOST7.corp.example");
  size = 32;
  ASSERT_TRUE(GetComputerNameW(name, &size));
  EXPECT_EQ(std::u16string(name, size), u"HOST7");
}

}  // namespace
}  // namespace win32
