/*
 * Checks the simulated SID and token calls: text conversion, group lists, the access a handle was
 * opened with and the privileges the caller holds. The tests begin as the default identity, an
 * interactive user, and several switch to LocalSystem part-way through sim::SetIdentity to compare
 * the two. A token copied before the switch is used again after it, which separates what depends
 * on the token from what depends on the caller. The fixture holds a simulated root for the length
 * of each test.
 */
#include <gtest/gtest.h>

#include "win32/SimCore.h"
#include "win32/Windows.h"
#include "win32/internal/Tokens.h"

namespace win32 {
namespace {

class SecurityTest : public ::testing::Test {
 protected:
  sim::ScopedSimRoot root_;
};

// Asks twice, first without a buffer to learn the size and then for the data, so the token must
// have been opened with TOKEN_QUERY.
std::vector<std::string> GroupsOf(HANDLE token) {
  DWORD needed = 0;
  EXPECT_FALSE(GetTokenInformation(token, TokenGroups, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Whole uint64_t elements keep the buffer aligned for the pointers inside TOKEN_GROUPS. The
  // count rounds up: 60 bytes need (60 + 7) / 8 = 8 elements.
  std::vector<uint64_t> buffer((needed + 7) / 8);
  EXPECT_TRUE(GetTokenInformation(token, TokenGroups, buffer.data(), needed, &needed));
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
  std::vector<std::string> out;
  for (DWORD k = 0; k < groups->GroupCount; ++k)
    out.push_back(detail::SidToString(groups->Groups[k].Sid));
  return out;
}

TEST_F(SecurityTest, SidTextRoundTripsAndBadTextFails) {
  for (const char* text :
       {"S-1-5-18", "S-1-16-8192", "S-1-5-21-1000-2000-3000-1001", "S-1-5-32-544"}) {
    const auto raw = detail::SidFromString(text);
    ASSERT_FALSE(raw.empty()) << text;
    EXPECT_EQ(detail::SidToString(raw.data()), text);
  }
  // The last text fails on range alone: 99999999999 does not fit the 32 bits of a sub-authority.
  for (const char* bad : {"", "S-1", "S-1-", "S-1-5-", "S-1-5-x", "X-1-5", "S-1-5-99999999999"})
    EXPECT_TRUE(detail::SidFromString(bad).empty()) << bad;

  PSID a = nullptr, b = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(u"S-1-5-6", &a));
  ASSERT_TRUE(AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 1, SECURITY_SERVICE_RID, 0, 0, 0, 0,
                                       0, 0, 0, &b));
  EXPECT_TRUE(EqualSid(a, b));
  // One byte of revision, one of count, six of authority and four for the single sub-authority
  // make 12.
  EXPECT_EQ(GetLengthSid(a), 12u);
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(b, &text));
  EXPECT_EQ(std::u16string(text), u"S-1-5-6");
  // The failed call must leave `a` as it was: the block it points to is still released below, and
  // the final check expects nothing left open.
  EXPECT_FALSE(ConvertStringSidToSidW(u"S-1-x", &a));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
  EXPECT_EQ(sim::OpenHandles().size(), 3u);  // two blocks from LocalAlloc, one SID
  LocalFree(reinterpret_cast<HLOCAL>(text));
  LocalFree(reinterpret_cast<HLOCAL>(a));
  FreeSid(b);
  EXPECT_TRUE(sim::OpenHandles().empty());
}

TEST_F(SecurityTest, TokenGroupsFollowTheIdentity) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  EXPECT_EQ(GroupsOf(token),
            (std::vector<std::string>{"S-1-5-4", "S-1-1-0", "S-1-5-11", "S-1-16-8192"}));
  CloseHandle(token);

  sim::SetIdentity(sim::LocalSystem());
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  EXPECT_EQ(GroupsOf(token)[0], "S-1-5-6");
  // Starts at 7 so that the 0 expected below can only come from the call.
  DWORD session = 7, size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenSessionId, &session, sizeof session, &size));
  EXPECT_EQ(session, 0u);
  CloseHandle(token);

  // TOKEN_DUPLICATE does not include the right to query, not even for LocalSystem.
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE, &token));
  EXPECT_FALSE(GetTokenInformation(token, TokenSessionId, &session, sizeof session, &size));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(token);
}

TEST_F(SecurityTest, SessionAndUiAccessNeedTcbAndLevelsCanBeLowered) {
  HANDLE token = nullptr, copy = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE, &token));
  // MAXIMUM_ALLOWED lets the copy be set and queried although the source handle has
  // TOKEN_DUPLICATE alone.
  ASSERT_TRUE(DuplicateTokenEx(token, MAXIMUM_ALLOWED, nullptr, SecurityIdentification,
                               TokenPrimary, &copy));
  DWORD value = 3;
  EXPECT_FALSE(SetTokenInformation(copy, TokenSessionId, &value, sizeof value));
  EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
  EXPECT_FALSE(SetTokenInformation(copy, TokenUIAccess, &value, sizeof value));
  EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);

  PSID low = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(u"S-1-16-4096", &low));
  TOKEN_MANDATORY_LABEL label{{low, SE_GROUP_INTEGRITY}};
  // The size must cover the label and the SID it points to; the bare structure size is refused
  // below.
  EXPECT_TRUE(
      SetTokenInformation(copy, TokenIntegrityLevel, &label, sizeof label + GetLengthSid(low)));
  EXPECT_FALSE(SetTokenInformation(copy, TokenIntegrityLevel, &label, sizeof label));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  LocalFree(reinterpret_cast<HLOCAL>(low));

  sim::SetIdentity(sim::LocalSystem());
  // The same copy and value now succeed because the caller's identity changed, not the token.
  EXPECT_TRUE(SetTokenInformation(copy, TokenSessionId, &value, sizeof value));
  DWORD read = 0, size = 0;
  ASSERT_TRUE(GetTokenInformation(copy, TokenSessionId, &read, sizeof read, &size));
  EXPECT_EQ(read, 3u);
  CloseHandle(copy);
  CloseHandle(token);
}

TEST_F(SecurityTest, AdjustingAPrivilegeTheTokenLacksReportsNotAllAssigned) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
  TOKEN_PRIVILEGES privileges{1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, SE_TCB_NAME, &privileges.Privileges[0].Luid));
  EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr));
  // The call returns TRUE even when the privilege was not assigned, so the last error is the only
  // sign.
  EXPECT_EQ(GetLastError(), ERROR_NOT_ALL_ASSIGNED);
  CloseHandle(token);
  sim::SetIdentity(sim::LocalSystem());
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
  EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(token);
}

}  // namespace
}  // namespace win32
