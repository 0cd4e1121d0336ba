/*
 * Exercises LocalUser against a simulated Windows: password logon, token and SID handling, name
 * lookups, administrator checks and group membership. Fixture tests start from a new simulated
 * root that holds alice and boss, and LoggedOn turns an account and its password into a LocalUser
 * with a token. Tests steer the simulation by making the next call of a named API fail, then read
 * the recorded calls, the captured log and the open handles to learn which path ran. Recorded
 * calls pile up within a test, so tests that log on first clear them before counting.
 */
#include "zarn/platform/win/LocalUser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "win32/AccountsSim.h"
#include "win32/LoaderSim.h"
#include "win32/SessionsSim.h"
#include "win32/SimCore.h"
#include "win32/Windows.h"
#include "zarn/base/testing/CapturingLogSink.h"

namespace {

using Types = LocalUser::WellKnownSidTypes;

class LocalUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    aliceSid_ = win32::sim::AddUser(
        {.name = "alice", .password = "alice-pw", .groups = {"Users"}, .displayName = "Alice A"});
    // No fullAdminToken here, so boss logs on with a filtered token and counts as an administrator
    // only through the linked one.
    bossSid_ = win32::sim::AddUser(
        {.name = "boss", .password = "boss-pw", .groups = {"Administrators", "Users"}});
  }

  // Until this runs daveSid_ is empty, which the logon table uses to tell whether dave has been
  // added yet.
  void JoinDomain() {
    win32::sim::SetDomain("CORP", "corp.example");
    daveSid_ = win32::sim::AddUser(
        {.name = "dave", .domain = "CORP", .password = "dave-pw", .groups = {"Users"}});
  }

  // A logon token of the account, handed to a LocalUser.
  LocalUser LoggedOn(const std::string& account, const std::string& password) {
    win32::HANDLE token = nullptr;
    std::string error;
    bool expired = false, mustChange = false;
    EXPECT_TRUE(LocalUser::LogonWithPassword(account, password, token, error, expired, mustChange))
        << account << ": " << error;
    // SetFromToken keeps a handle of its own: the one from the logon is closed right after, yet
    // the user's token stays usable.
    LocalUser user;
    EXPECT_TRUE(user.SetFromToken(token));
    win32::CloseHandle(token);
    // A copy would leave the token behind, so the caller gets it only because the local is moved
    // or built in place.
    return user;
  }

  static std::vector<std::string> LogonSubjects() {
    std::vector<std::string> subjects;
    for (const auto& call : win32::sim::Calls("LogonUserExExW")) subjects.push_back(call.subject);
    return subjects;
  }

  // Declared before the log capture, so the simulation is there first and goes last; SetUp then
  // adds its accounts to this root.
  win32::sim::ScopedSimRoot root_;
  zarn::test::ScopedLogCapture log_;
  std::string aliceSid_, bossSid_, daveSid_;
};

TEST_F(LocalUserTest, LogonPicksTheDomainAndRetriesOnlyWithoutOne) {
  struct Case {
    std::string account;
    std::string password;
    bool joined;
    bool ok;
    std::vector<std::string> attempts;  // domain\user of each logon call
  };
  const std::vector<Case> cases = {
      {"alice", "alice-pw", false, true, {".\\alice"}},
      {"ZARN-PC\\alice", "alice-pw", false, true, {"ZARN-PC\\alice"}},
      {"alice", "wrong", true, false, {".\\alice"}},
      {"CORP\\dave", "wrong", true, false, {"CORP\\dave"}},
      {"CORP\\dave", "dave-pw", true, true, {"CORP\\dave"}},
      {"dave@corp.example", "dave-pw", true, true, {"dave@corp.example"}},
      {"u@x", "pw", true, false, {"u@x", "corp.example\\u@x"}},
      {"\\dave", "wrong", true, false, {"dave", "corp.example\\dave"}},
      {"\\dave", "dave-pw", true, true, {"dave"}},
      {"u@x", "pw", false, false, {"u@x"}},
  };
  for (const Case& c : cases) {
    win32::sim::SetDomain(c.joined ? "CORP" : "", c.joined ? "corp.example" : "");
    // The third row is the first joined one and adds dave; later rows find daveSid_ set and do not
    // add him twice.
    if (c.joined && daveSid_.empty()) JoinDomain();
    win32::sim::ClearCalls();
    win32::HANDLE token = nullptr;
    std::string error;
    // Both start as true so that the checks below prove the call itself resets them, on success as
    // well as on failure.
    bool expired = true, mustChange = true;
    EXPECT_EQ(
        LocalUser::LogonWithPassword(c.account, c.password, token, error, expired, mustChange),
        c.ok)
        << c.account;
    EXPECT_EQ(LogonSubjects(), c.attempts) << c.account;
    EXPECT_FALSE(expired);
    EXPECT_FALSE(mustChange);
    if (c.ok) {
      EXPECT_NE(token, nullptr);
      win32::CloseHandle(token);
    } else {
      EXPECT_EQ(token, nullptr) << c.account;
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test. The error text begins with the code in hexadecimal: 1326 is 52E.
      EXPECT_EQ(error.rfind("52E: ", 0), 0u) << error;  // ERROR_LOGON_FAILURE
    }
  }
  EXPECT_TRUE(log_->Contains("LogonUser failed (with default domain): 52e", "localuser"));

  // A first attempt that fails for another reason can succeed with the machine's domain.
  win32::sim::SetDomain("CORP", "corp.example");
  win32::sim::ClearCalls();
  // Only one call fails, so the retry reaches the simulated account. The password is right, and
  // without this failure the first attempt would succeed, as in the table above. The log shows the
  // code 1355 as 54b.
  win32::sim::FailNext("LogonUserExExW", win32::ERROR_NO_SUCH_DOMAIN);
  win32::HANDLE token = nullptr;
  std::string error;
  bool expired = false, mustChange = false;
  EXPECT_TRUE(LocalUser::LogonWithPassword("\\dave", "dave-pw", token, error, expired, mustChange));
  EXPECT_EQ(LogonSubjects(), (std::vector<std::string>{"dave", "corp.example\\dave"}));
  EXPECT_TRUE(log_->Contains("LogonUser failed: 54b", "localuser"));
  EXPECT_TRUE(log_->Contains("Logon user succeeded with default domain", "localuser"));
  win32::CloseHandle(token);
  // The failed first attempt must not leave a handle behind either.
  EXPECT_TRUE(win32::sim::OpenHandles().empty());
}

TEST_F(LocalUserTest, LogonReportsExpiredAndMustChangePasswords) {
  struct Case {
    win32::sim::UserFlags flags;
    std::string prefix;
    bool expired;
    bool mustChange;
  };
  // The password is correct in each row, so the refusal comes from the account's flags alone. The
  // prefixes are hexadecimal: 532 is 1330 (password expired), 773 is 1907 (must change) and 533 is
  // 1331 (account disabled). A disabled account sets neither output.
  const std::vector<Case> cases = {
      {{.passwordExpired = true}, "532: ", true, false},
      {{.mustChangePassword = true}, "773: ", false, true},
      {{.disabled = true}, "533: ", false, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(win32::sim::SetUserFlags("alice", c.flags));
    win32::HANDLE token = nullptr;
    std::string error;
    bool expired = false, mustChange = false;
    EXPECT_FALSE(
        LocalUser::LogonWithPassword("alice", "alice-pw", token, error, expired, mustChange));
    EXPECT_EQ(error.rfind(c.prefix, 0), 0u) << error;
    EXPECT_GT(error.size(), c.prefix.size());  // the system's text follows
    EXPECT_EQ(expired, c.expired) << c.prefix;
    EXPECT_EQ(mustChange, c.mustChange) << c.prefix;
  }
}

// The refusal comes after the two flags are reset but before the token or the error is written, so
// a caller finds those two as they were and gets no error text.
TEST_F(LocalUserTest, EmptyPasswordIsRefusedWithoutALogonAttempt) {
  win32::HANDLE token = nullptr;
  // A real handle stands in the output beforehand, so that an overwritten or cleared token would
  // show.
  ASSERT_TRUE(win32::OpenProcessToken(win32::GetCurrentProcess(), win32::TOKEN_QUERY, &token));
  const win32::HANDLE held = token;
  std::string error = "untouched";
  bool expired = true, mustChange = true;
  EXPECT_FALSE(LocalUser::LogonWithPassword("alice", "", token, error, expired, mustChange));
  // A password that is not UTF-8 converts to nothing and counts as empty.
  EXPECT_FALSE(LocalUser::LogonWithPassword("alice", "\xC3", token, error, expired, mustChange));
  EXPECT_EQ(token, held);
  EXPECT_EQ(error, "untouched");
  EXPECT_FALSE(expired);
  EXPECT_FALSE(mustChange);
  EXPECT_TRUE(win32::sim::Calls("LogonUserExExW").empty());
  EXPECT_EQ(log_->Messages("localuser"), (std::vector<std::string>{"Empty password not accepted",
                                                                   "Empty password not accepted"}));
  win32::CloseHandle(token);
}

TEST_F(LocalUserTest, PasswordStaysOutOfLogsJournalAndAccountStore) {
  const std::string secret = "S3cr3t-passphrase";
  win32::sim::AddUser({.name = "carol", .password = secret});
  win32::HANDLE token = nullptr;
  std::string error;
  bool expired = false, mustChange = false;
  EXPECT_TRUE(LocalUser::LogonWithPassword("carol", secret, token, error, expired, mustChange));
  win32::CloseHandle(token);
  // The wrong password contains the right one, so the searches below would also find a rejected
  // password that leaked.
  EXPECT_FALSE(
      LocalUser::LogonWithPassword("carol", secret + "x", token, error, expired, mustChange));

  for (const auto& call : win32::sim::Calls()) {
    EXPECT_EQ(call.args.find(secret), std::string::npos) << call.api;
    EXPECT_EQ(call.subject.find(secret), std::string::npos) << call.api;
  }
  for (const auto& line : log_->Messages()) EXPECT_EQ(line.find(secret), std::string::npos);
  std::ifstream store(root_.path() / "accounts.json");
  std::stringstream content;
  content << store.rdbuf();
  // A store that could not be read would give empty text, and the search after this would then
  // pass without having checked anything.
  EXPECT_FALSE(content.str().empty());
  EXPECT_EQ(content.str().find(secret), std::string::npos);
}

// Logs on twice without the export; 0 when both failed as expected.
int LogonWithoutTheExport() {
  // Runs outside the fixture, so it sets up its own root and log. The export has to be hidden
  // before the first logon, because the outcome of the lookup is kept for the rest of the process.
  win32::sim::ScopedSimRoot root;
  zarn::test::ScopedLogCapture log;
  win32::sim::AddUser({.name = "alice", .password = "alice-pw"});
  win32::sim::HideExport("advapi32.dll", "LogonUserExExW");
  win32::HANDLE token = nullptr;
  std::string error;
  bool expired = false, mustChange = false;
  const bool first =
      LocalUser::LogonWithPassword("alice", "alice-pw", token, error, expired, mustChange);
  const bool second =
      LocalUser::LogonWithPassword("alice", "alice-pw", token, error, expired, mustChange);
  const auto lines = log->Messages("localuser");
  // Both logons fail with 78, hexadecimal for 120 (call not implemented), but the missing export
  // is logged just once, which shows that the second logon did not look it up again.
  const bool ok = !first && !second && error.rfind("78: ", 0) == 0 &&
                  std::count(lines.begin(), lines.end(), "LogonUserExExW is not available") == 1;
  return ok ? 0 : 1;
}

TEST(LocalUserLogonFunctionTest, MissingExportFailsEveryLogonWithCallNotImplemented) {
  // The export is looked up once per process: run in a fresh one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The verdict travels as the exit code, since the parent does not see expectations that fail in
  // the child.
  EXPECT_EXIT(std::exit(LogonWithoutTheExport()), ::testing::ExitedWithCode(0), "");
}

TEST_F(LocalUserTest, CopiesCarryTheSidButNeverTheToken) {
  LocalUser original = LoggedOn("alice", "alice-pw");
  ASSERT_NE(original.GetTokenHandle(), win32::INVALID_HANDLE_VALUE);
  EXPECT_EQ(original.GetSidString(), aliceSid_);
  {
    const LocalUser copy(original);
    EXPECT_EQ(copy, original);
    EXPECT_EQ(copy.GetTokenHandle(), win32::INVALID_HANDLE_VALUE);
  }
  LocalUser assigned = LoggedOn("boss", "boss-pw");
  // The original and the assigned user hold one token each, so the assignment takes the count from
  // two to one.
  const size_t open = win32::sim::OpenHandles().size();
  assigned = original;
  EXPECT_EQ(assigned.GetTokenHandle(), win32::INVALID_HANDLE_VALUE);
  EXPECT_EQ(win32::sim::OpenHandles().size(), open - 1);  // its own token was closed
  // The source's token is still open and usable.
  win32::DWORD size = 0;
  // A query without a buffer is a cheap probe: on a live token it fails for want of space, whereas
  // a closed handle would be reported as invalid.
  EXPECT_FALSE(
      win32::GetTokenInformation(original.GetTokenHandle(), win32::TokenUser, nullptr, 0, &size));
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_INSUFFICIENT_BUFFER);

  // An invalid handle changes nothing.
  EXPECT_FALSE(original.SetFromToken(nullptr));
  EXPECT_FALSE(original.SetFromToken(win32::INVALID_HANDLE_VALUE));
  EXPECT_EQ(original.GetSidString(), aliceSid_);
  EXPECT_NE(original.GetTokenHandle(), win32::INVALID_HANDLE_VALUE);
  EXPECT_TRUE(log_->Contains("SetFromToken: invalid token handle", "localuser"));
}

// One object goes through several lookups: a successful one replaces its SID, and a failed one
// leaves the previous SID in place.
TEST_F(LocalUserTest, LookupsAndAccountNames) {
  JoinDomain();
  LocalUser user;
  ASSERT_TRUE(user.FromAccountName("alice"));
  EXPECT_EQ(user.GetSidString(), aliceSid_);
  EXPECT_EQ(user.GetAccountName(), "alice");  // this computer's name is dropped
  ASSERT_TRUE(user.FromDomainAndUser("CORP", "dave"));
  EXPECT_EQ(user.GetSidString(), daveSid_);
  EXPECT_EQ(user.GetAccountName(), "CORP\\dave");
  ASSERT_TRUE(user.FromAccountName("Administrators"));
  EXPECT_EQ(user.GetSidString(), "S-1-5-32-544");
  EXPECT_EQ(user.GetAccountName(), "BUILTIN\\Administrators");
  // The domain part reads BUILTIN, yet the answer is false; the user of session 0 further down
  // gives true. The method therefore does not test for that domain name.
  EXPECT_FALSE(user.IsBuiltinDomain());

  EXPECT_FALSE(user.FromAccountName("nobody"));
  EXPECT_EQ(user.GetSidString(), "S-1-5-32-544");  // unchanged
  // This code is hexadecimal (1332, no mapping for the name), while the NetUserGetLocalGroups
  // messages print theirs in decimal.
  EXPECT_TRUE(log_->Contains("LookupAccountNameW failed: 534", "localuser"));
  EXPECT_TRUE(log_->Contains("FromAccountName failed", "localuser"));

  // The console session's user, and a session nobody is signed in to.
  EXPECT_EQ(LocalUser::CurrentUser().GetSidString(), "S-1-5-21-1000-2000-3000-1001");
  const auto console = LocalUser::FromSessionId(1);
  ASSERT_TRUE(console);
  EXPECT_EQ(console->GetSidString(), "S-1-5-21-1000-2000-3000-1001");
  EXPECT_EQ(console->GetTokenHandle(), win32::INVALID_HANDLE_VALUE);
  // Session 0 exists with nobody signed in and still gives a user, unlike the unknown session 42,
  // which gives none.
  const auto services = LocalUser::FromSessionId(0);
  ASSERT_TRUE(services);
  EXPECT_TRUE(services->IsBuiltinDomain());
  EXPECT_FALSE(LocalUser::FromSessionId(42));
  EXPECT_TRUE(log_->Contains("WTSQuerySessionInformation failed for session 42: 2", "localuser"));

  EXPECT_EQ(LocalUser::GetCurrentUserDisplayName(), "User");
  // Starts from the current identity so that only the three fields set here differ. Dave was added
  // without a display name, so domain and user name take its place.
  auto identity = win32::sim::CurrentIdentity();
  identity.sid = daveSid_;
  identity.user = "dave";
  identity.domain = "CORP";
  win32::sim::SetIdentity(identity);
  EXPECT_EQ(LocalUser::GetCurrentUserDisplayName(), "CORP\\dave");  // no display name
  EXPECT_TRUE(win32::sim::OpenHandles().empty());
}

TEST_F(LocalUserTest, SidConversionsRefuseBadText) {
  LocalUser::SidBuffer sid{};
  ASSERT_TRUE(LocalUser::StringToSid("S-1-5-32-545", sid));
  EXPECT_EQ(LocalUser::SidToString(sid.data()), "S-1-5-32-545");
  EXPECT_FALSE(LocalUser::StringToSid("S-1-x", sid));
  EXPECT_TRUE(log_->Contains("ConvertStringSidToSid failed: 539", "localuser"));
  // A user that was never filled has no SID text to convert, so its account name comes back empty
  // and the failure is logged.
  LocalUser broken;
  EXPECT_EQ(broken.GetAccountName(), "");
  EXPECT_TRUE(log_->Contains("Could not convert sid str to sid", "localuser"));
  EXPECT_TRUE(win32::sim::OpenHandles().empty());
}

TEST_F(LocalUserTest, AdministratorsCountThroughTheLinkedToken) {
  const LocalUser boss = LoggedOn("boss", "boss-pw");
  const LocalUser alice = LoggedOn("alice", "alice-pw");
  EXPECT_FALSE(LocalUser::IsTokenAdmin(boss.GetTokenHandle()));  // filtered
  EXPECT_TRUE(LocalUser::IsTokenAdminOrLinked(boss.GetTokenHandle()));
  EXPECT_FALSE(LocalUser::IsTokenAdminOrLinked(alice.GetTokenHandle()));
  // The code is hexadecimal for 1312. For an ordinary user the missing linked token is a normal
  // outcome and means "not an administrator".
  EXPECT_TRUE(log_->Contains("User does not have a linked token (GTI GLE: 520)", "localuser"));

  win32::sim::AddUser({.name = "root",
                       .password = "root-pw",
                       .groups = {"Administrators"},
                       .fullAdminToken = true});
  // The temporary user lives until the end of the full expression, so its token is still open
  // during the check.
  EXPECT_TRUE(LocalUser::IsTokenAdmin(LoggedOn("root", "root-pw").GetTokenHandle()));
}

TEST_F(LocalUserTest, LocalGroupsImpersonateAndRetryWithoutAnUnreachableDomain) {
  JoinDomain();
  const LocalUser dave = LoggedOn("CORP\\dave", "dave-pw");
  win32::sim::ClearCalls();
  // The query with the domain fails once, and the one without it then succeeds and supplies the
  // groups.
  win32::sim::FailNext("NetUserGetLocalGroups", win32::ERROR_NO_SUCH_DOMAIN);
  EXPECT_EQ(dave.GetLocalGroups(), std::vector<std::string>{"Users"});
  const auto calls = win32::sim::Calls("NetUserGetLocalGroups");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].subject, "CORP\\dave");
  EXPECT_EQ(calls[1].subject, "dave");
  EXPECT_TRUE(log_->Contains(
      "NetUserGetLocalGroups failed with domain for user: CORP\\dave, err: 1355", "localuser"));
  EXPECT_TRUE(log_->Contains("NetUserGetLocalGroups succeded without domain", "localuser"));
  // Both queries ran under a single impersonation, so there is one revert and not two.
  EXPECT_EQ(win32::sim::Calls("RevertToSelf").size(), 1u);
  EXPECT_EQ(LocalUser::CurrentUser().GetSidString(), "S-1-5-21-1000-2000-3000-1001");

  // Any other failure gives no groups and no retry; impersonation still ends.
  win32::sim::FailNext("NetUserGetLocalGroups", win32::ERROR_ACCESS_DENIED);
  EXPECT_TRUE(dave.GetLocalGroups().empty());
  // The counts carry on from above: two queries and one more make three, which shows that access
  // denied is not retried.
  EXPECT_EQ(win32::sim::Calls("NetUserGetLocalGroups").size(), 3u);
  EXPECT_EQ(win32::sim::Calls("RevertToSelf").size(), 2u);

  // Without a token there is no one to impersonate.
  LocalUser noToken(dave);
  // The copy has dave's SID but no token, so impersonation fails with 6 (invalid handle) and the
  // result is empty.
  EXPECT_TRUE(noToken.GetLocalGroups().empty());
  EXPECT_TRUE(log_->Contains("ImpersonateLoggedOnUser failed: 6", "localuser"));
  EXPECT_TRUE(win32::sim::OpenHandles().size() == 1u);  // dave's own token
}

TEST_F(LocalUserTest, WellKnownMembershipPrefersLocalGroupsThenTheToken) {
  const Types wanted = {win32::WinBuiltinAdministratorsSid, win32::WinBuiltinUsersSid};
  win32::sim::AddUser({.name = "chief", .password = "chief-pw", .groups = {"Administrators"}});
  const LocalUser chief = LoggedOn("chief", "chief-pw");
  win32::sim::ClearCalls();
  // Chief's local groups name Administrators and not Users, and that settles the answer without
  // asking the token.
  EXPECT_EQ(chief.GetWellKnownGroupMembership(wanted), Types{win32::WinBuiltinAdministratorsSid});
  EXPECT_TRUE(win32::sim::Calls("CheckTokenMembership").empty());

  // No local group to go by: the token decides, the linked one for Administrators.
  const LocalUser boss = LoggedOn("boss", "boss-pw");
  win32::sim::FailNext("NetUserGetLocalGroups", win32::ERROR_ACCESS_DENIED);
  // With the group query refused, the token supplies Users. Administrators has to come from the
  // linked token, as boss's own is filtered.
  EXPECT_EQ(boss.GetWellKnownGroupMembership(wanted), wanted);
  const LocalUser alice = LoggedOn("alice", "alice-pw");
  EXPECT_EQ(alice.GetWellKnownGroupMembership({win32::WinBuiltinAdministratorsSid}), Types{});
  EXPECT_EQ(alice.TokenMemberOfWellKnownSids(wanted), Types{win32::WinBuiltinUsersSid});
}

TEST_F(LocalUserTest, MemberGroupsByNameKeepTheNamesAsGiven) {
  win32::sim::AddGroup("Operators");
  win32::sim::AddUser(
      {.name = "olga", .password = "olga-pw", .groups = {"Operators", "Administrators"}});
  const LocalUser olga = LoggedOn("olga", "olga-pw");
  // Names are resolved to SIDs, so "operators" finds the group Operators and is returned in the
  // caller's spelling. "Nope" does not resolve and is skipped with a log line, "Users" resolves
  // but olga is not in it, and "Administrators" matches.
  EXPECT_EQ(olga.GetMemberGroupsByName({"operators", "Nope", "Users", "Administrators"}),
            (std::vector<std::string>{"operators", "Administrators"}));
  EXPECT_TRUE(log_->Contains("Could not resolve group name to SID: Nope", "localuser"));
  EXPECT_TRUE(LoggedOn("alice", "alice-pw").GetMemberGroupsByName({"Operators"}).empty());
}

}  // namespace
