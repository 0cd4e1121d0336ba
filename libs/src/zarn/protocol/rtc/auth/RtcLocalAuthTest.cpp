/*
 * Exercises password logins against simulated Windows accounts: who is admitted and with what
 * rights, how each refusal is coded, reported and logged, and how the login limiter drains and
 * refills. Connect builds a hub, a record and an authenticator for each connection, while the
 * token bucket, events and log belong to the fixture and are shared. Tests that count entries
 * therefore clear events_ or the log before each case, and the limiter test uses the sharing to
 * spread its failures over several connections.
 */
#include "zarn/protocol/rtc/auth/RtcLocalAuth.h"

#include <gtest/gtest.h>

#include "zarn/protocol/rtc/auth/testing/RtcAuthTestFixture.h"

namespace zarn {
namespace {

using test::HubRecord;

class RtcLocalAuthTest : public test::AuthTest {
 protected:
  // The accounts cover the group check: alice is a plain user, boss also an administrator, loner
  // in no group, remo in a custom group besides Users. Each password is the name plus "-pw", which
  // the allowed list test builds on.
  RtcLocalAuthTest() {
    aliceSid_ = win32::sim::AddUser({.name = "alice", .password = "alice-pw", .groups = {"Users"}});
    bossSid_ = win32::sim::AddUser(
        {.name = "boss", .password = "boss-pw", .groups = {"Administrators", "Users"}});
    win32::sim::AddUser({.name = "loner", .password = "loner-pw"});
    win32::sim::AddUser({.name = "due",
                         .password = "due-pw",
                         .groups = {"Users"},
                         .flags = {.mustChangePassword = true}});
    win32::sim::AddGroup("Remoters");
    win32::sim::AddUser({.name = "remo", .password = "remo-pw", .groups = {"Users", "Remoters"}});
  }

  // Members are destroyed in reverse order, so the authenticator goes first and the hub reference
  // last. The pointers keep the objects at fixed addresses when a Connection is returned.
  struct Connection {
    std::shared_ptr<RtcControl> hub;
    std::unique_ptr<HubRecord> record;
    std::unique_ptr<RtcLocalAuth> auth;
  };
  Connection Connect(const std::string& id = "conn-1") {
    Connection c;
    c.hub = Hub();
    c.record = std::make_unique<HubRecord>(*c.hub);
    c.auth = std::make_unique<RtcLocalAuth>(Log(), bucket_, id, reporter_.get());
    // On by default here, so the administrator case can show the right to any session; the test
    // for the opposite turns it off again.
    c.auth->SetCheckAnySession(true);
    c.auth->SetControl(c.hub);
    return c;
  }

  // One bucket for all connections of a test, as the limiter is meant to count across them.
  std::shared_ptr<test::TestLoginBucket> bucket_ = std::make_shared<test::TestLoginBucket>();
  std::string aliceSid_, bossSid_;
};

TEST_F(RtcLocalAuthTest, GoodPasswordsGrantAllRights) {
  struct Case {
    std::string user, password;
    bool consoleOnly;
    std::string sid;
    bool anySession;
  };
  // Alice appears with and without console_only to show that the flag is passed through; boss
  // shows that any session comes from the Administrators group.
  for (const Case& c : {Case{"alice", "alice-pw", false, aliceSid_, false},
                        Case{"alice", "alice-pw", true, aliceSid_, false},
                        Case{"boss", "boss-pw", true, bossSid_, true}}) {
    SCOPED_TRACE(c.user);
    events_.clear();
    auto conn = Connect();
    auto auth = UserPass(c.user, c.password);
    if (c.consoleOnly) auth.set_console_only(true);
    Send(*conn.hub, auth);
    ASSERT_EQ(conn.record->successes.size(), 1u);
    const auto& info = conn.record->successes[0];
    EXPECT_EQ(info.kind, 1u);
    ASSERT_TRUE(info.user);
    EXPECT_EQ(info.user->GetSidString(), c.sid);
    EXPECT_EQ(info.rights.Get(), 0xFFFFFFFFu);
    EXPECT_EQ(info.canConnectToAnySession, c.anySession);
    EXPECT_EQ(info.consoleOnly, c.consoleOnly);
    EXPECT_TRUE(conn.record->errors.empty());
    EXPECT_EQ(conn.record->requests, 1);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].auth_succeeded().local_user(), c.user);
    EXPECT_EQ(events_[0].auth_succeeded().auth_type(), connect::ConnectClientMesgEvent::LocalAuth);
  }
  EXPECT_TRUE(
      Logged("Local auth succeeded for user: boss (boss), can connect to any session: "
             "true, console only: true"));
  // Three logins took a token each and gave it back, so the bucket is full again.
  EXPECT_EQ(bucket_->Tokens(), 10.0);
}

TEST_F(RtcLocalAuthTest, AnySessionNeedsTheCheckTurnedOn) {
  auto conn = Connect();
  // Works after attaching too, since the flag is read when a request is handled.
  conn.auth->SetCheckAnySession(false);
  Send(*conn.hub, UserPass("boss", "boss-pw"));
  ASSERT_EQ(conn.record->successes.size(), 1u);
  EXPECT_FALSE(conn.record->successes[0].canConnectToAnySession);
}

TEST_F(RtcLocalAuthTest, FailuresDisconnectWithCodeOneAndReportWhy) {
  struct Case {
    std::string name;
    rtcproto::AuthMesg auth;
    bool useLists;
    // An empty user means the event must carry no user name; an empty errorLine means no Error
    // line may be logged.
    std::string reason, user, errorLine;
  };
  rtcproto::AuthMesg noPassword;
  noPassword.mutable_user_pass()->set_username("alice");
  // Just the start of the line, because the system's error text follows it.
  const std::string logonFailed = "Local authentication failed: ";
  const std::vector<Case> cases = {
      {"bad password", UserPass("alice", "wrong"), false, "Local authentication failed for user",
       "alice", logonFailed},
      {"unknown user", UserPass("nobody", "x"), false, "Local authentication failed for user",
       "invalid_user", logonFailed},
      // A correct password the system wants replaced is no logon: the viewer cannot replace it.
      {"must change", UserPass("due", "due-pw"), false, "Local authentication failed for user",
       "due", logonFailed},
      {"no password", noPassword, false, "Username or password not specified", "",
       "Username or password not specified"},
      {"empty lists", UserPass("alice", "alice-pw"), true,
       "The user is not part of allowed users or groups", "alice",
       "The user is not part of allowed users or groups"},
      {"no group", UserPass("loner", "loner-pw"), false,
       "The user is not part of users or admin groups", "loner", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    // Both logs start empty for each case, so exactly one event and at most one Error line can be
    // demanded.
    log_->Clear();
    auto conn = Connect();
    conn.auth->SetUseAllowedLists(c.useLists);
    Send(*conn.hub, c.auth);
    EXPECT_TRUE(conn.record->successes.empty());
    ASSERT_EQ(conn.record->errors.size(), 1u);
    EXPECT_EQ(conn.record->errors[0].code(), rtcproto::ErrorMesg::LocalAuthFailed);
    // The reason stays on the host: the viewer gets code 1 and no text.
    EXPECT_EQ(conn.record->errors[0].text(), "");
    EXPECT_FALSE(conn.record->errors[0].has_interactive_result());
    ASSERT_EQ(events_.size(), 1u);
    const auto& failed = events_[0].auth_failed();
    EXPECT_EQ(failed.reason(), c.reason);
    EXPECT_EQ(failed.user_name(), c.user);
    EXPECT_EQ(failed.has_user_name(), !c.user.empty());
    EXPECT_TRUE(Logged("Forcing disconnect: Local auth failed - Error: 1"));
    const auto errors = Lines(Logger::Error);
    if (c.errorLine.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      // Searching backwards from position 0 can match only at the start, so this is a prefix test;
      // the full line is printed if it fails.
      EXPECT_EQ(errors[0].rfind(c.errorLine, 0), 0u) << errors[0];
      if (c.name == "must change") {
        EXPECT_NE(errors[0].find("passwordMustBeChanged:true"), std::string::npos) << errors[0];
      }
    }
    EXPECT_FALSE(Logged("allowing connection"));
  }
}

// With the lists on, membership in Users no longer helps: alice is refused when only boss or
// Remoters is listed. "ghost" resolves to no account and must not stop the search before it
// reaches alice.
TEST_F(RtcLocalAuthTest, AllowedListsAdmitNamedUsersAndGroupMembers) {
  struct Case {
    std::vector<std::string> users, groups;
    std::string account;
    bool admitted;
  };
  for (const Case& c :
       {Case{{"ghost", "alice"}, {}, "alice", true}, Case{{"boss"}, {}, "alice", false},
        Case{{}, {"Remoters"}, "remo", true}, Case{{}, {"Remoters"}, "alice", false}}) {
    SCOPED_TRACE(c.account);
    auto conn = Connect();
    conn.auth->SetUseAllowedLists(true);
    conn.auth->SetAllowedUsers(c.users);
    conn.auth->SetAllowedGroups(c.groups);
    Send(*conn.hub, UserPass(c.account, c.account + "-pw"));
    EXPECT_EQ(conn.record->successes.size(), c.admitted ? 1u : 0u);
  }
  EXPECT_TRUE(Logged("Could not lookup username in allowed user list: ghost"));
}

// The bucket starts with ten tokens, and the clock is the test's own, so the refill can be checked
// to the second without waiting.
TEST_F(RtcLocalAuthTest, TheLimiterBlocksAfterTenFailuresUntilATokenIsBack) {
  auto first = Connect("conn-1");
  Send(*first.hub, UserPass("alice", "alice-pw"));
  ASSERT_EQ(first.record->successes.size(), 1u);
  EXPECT_EQ(bucket_->Tokens(), 10.0);  // a success gives its token back

  // Ten wrong passwords from alternating connection ids use up the ten tokens, which shows that a
  // new connection gets no fresh allowance.
  for (int i = 0; i < 10; ++i) {
    auto conn = Connect(i % 2 ? "conn-2" : "conn-3");
    Send(*conn.hub, UserPass("alice", "wrong"));
    ASSERT_EQ(conn.record->errors.size(), 1u);
    EXPECT_EQ(conn.record->errors[0].code(), rtcproto::ErrorMesg::LocalAuthFailed);
  }
  auto blocked = Connect("conn-4");
  // The password is right, yet the limiter refuses before it is looked at, with a code of its own.
  Send(*blocked.hub, UserPass("alice", "alice-pw"));
  ASSERT_EQ(blocked.record->errors.size(), 1u);
  EXPECT_EQ(blocked.record->errors[0].code(), rtcproto::ErrorMesg::AuthFailedTooManyLogins);
  EXPECT_EQ(events_.back().auth_failed().reason(), "Too many login attempts - blocking login");

  // At 29 seconds there is not yet a whole token, so the attempt fails and takes nothing. One more
  // second completes the token.
  clock_.Advance(TimeVal::FromSeconds(29));
  auto early = Connect("conn-5");
  Send(*early.hub, UserPass("alice", "alice-pw"));
  ASSERT_EQ(early.record->errors.size(), 1u);
  EXPECT_EQ(early.record->errors[0].code(), rtcproto::ErrorMesg::AuthFailedTooManyLogins);

  clock_.Advance(TimeVal::FromSeconds(1));
  auto later = Connect("conn-6");
  Send(*later.hub, UserPass("alice", "alice-pw"));
  EXPECT_EQ(later.record->successes.size(), 1u);
  // No time has passed since the last login, so this one can succeed only on the token that login
  // returned.
  auto again = Connect("conn-7");
  Send(*again.hub, UserPass("alice", "alice-pw"));
  EXPECT_EQ(again.record->successes.size(), 1u);  // the success left its token in the bucket
}

// The second request is refused even though the first one succeeded with the same credentials.
TEST_F(RtcLocalAuthTest, OneRequestPerConnection) {
  auto conn = Connect();
  Send(*conn.hub, UserPass("alice", "alice-pw"));
  Send(*conn.hub, UserPass("alice", "alice-pw"));
  EXPECT_EQ(conn.record->successes.size(), 1u);
  ASSERT_EQ(conn.record->errors.size(), 1u);
  EXPECT_EQ(conn.record->errors[0].code(), rtcproto::ErrorMesg::LocalAuthFailed);
  EXPECT_EQ(events_.back().auth_failed().reason(), "Peer tried to re-login");
  EXPECT_EQ(bucket_->Tokens(), 10.0);  // the refused second request took no token
}

// Neither a token request nor an empty message may announce an attempt or report an event.
TEST_F(RtcLocalAuthTest, MessagesWithoutCredentialsAndDetachedHubsDoNothing) {
  auto conn = Connect();
  rtcproto::AuthMesg tokenOnly;
  tokenOnly.mutable_token_auth()->set_token("t");
  Send(*conn.hub, tokenOnly);
  Send(*conn.hub, rtcproto::AuthMesg());
  EXPECT_EQ(conn.record->requests, 0);
  EXPECT_TRUE(events_.empty());

  // Valid credentials sent after detaching have no effect, which shows the hub no longer calls the
  // authenticator.
  conn.auth->SetControl(nullptr);
  Send(*conn.hub, UserPass("alice", "alice-pw"));
  EXPECT_EQ(conn.record->requests, 0);
  EXPECT_TRUE(conn.record->successes.empty());
}

TEST_F(RtcLocalAuthTest, ThePasswordIsNeverLoggedNorReported) {
  const std::string secret = "s3cr3t-Pa55";
  win32::sim::AddUser({.name = "carol", .password = secret, .groups = {"Users"}});
  // The wrong password contains the right one, so a single search for the secret catches a leak
  // from either the successful or the failed login.
  for (const std::string& password : {secret, secret + "x"}) {
    auto conn = Connect();
    Send(*conn.hub, UserPass("carol", password));
  }
  for (const auto& line : log_->Lines()) EXPECT_EQ(line.message.find(secret), std::string::npos);
  // Searching the serialized event covers its text fields without naming them, including ones
  // added later.
  for (const auto& event : events_)
    EXPECT_EQ(event.SerializeAsString().find(secret), std::string::npos);
}

}  // namespace
}  // namespace zarn
