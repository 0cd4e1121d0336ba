/*
 * Checks interactive approval from the viewer's request to the decision, and how it shares a hub
 * with the anonymous and password authenticators. The fixture attaches all three to hub_; the
 * tests send messages into it, play the person by calling SetInteractiveAuthResult, and read the
 * outcome from HubRecord, events_ and the log. Tests that loop over cases build a fresh hub and
 * authenticators for each, since one connection allows a single attempt, but still share the
 * fixture's events and log.
 */
#include "zarn/protocol/rtc/auth/RtcAuthInteractive.h"

#include <gtest/gtest.h>

#include "zarn/protocol/rtc/auth/RtcAuthAnonymous.h"
#include "zarn/protocol/rtc/auth/RtcLocalAuth.h"
#include "zarn/protocol/rtc/auth/testing/RtcAuthTestFixture.h"

namespace zarn {
namespace {

using test::HubRecord;

// A connection with all three kinds attached in the creator's order.
class RtcAuthInteractiveTest : public test::AuthTest {
 protected:
  // The members below are already built when this body runs, so it can attach them. The order of
  // the SetControl calls is the order in which they see a message, which the test with two
  // requests in one message relies on.
  RtcAuthInteractiveTest() {
    aliceSid_ = win32::sim::AddUser({.name = "alice", .password = "alice-pw", .groups = {"Users"}});
    anonymous_.SetControl(hub_);
    interactive_.SetControl(hub_);
    local_.SetControl(hub_);
    prompts_.Add(interactive_.InteractiveAuthRequested.connect([this] { ++prompts; }));
  }

  std::shared_ptr<RtcControl> hub_ = Hub();
  HubRecord record_{*hub_};
  std::shared_ptr<test::TestLoginBucket> bucket_ = std::make_shared<test::TestLoginBucket>();
  RtcAuthAnonymous anonymous_{Log(), "conn-1", reporter_.get()};
  RtcAuthInteractive interactive_{Log(), "conn-1", reporter_.get()};
  RtcLocalAuth local_{Log(), bucket_, "conn-1", reporter_.get()};
  // Declared after interactive_, so the prompt subscription goes away before the signal it listens
  // to.
  SignalConnections prompts_;
  int prompts = 0;
  std::string aliceSid_;
};

TEST_F(RtcAuthInteractiveTest, AcceptGrantsTheChosenMaskOnly) {
  Send(*hub_, Interactive());
  EXPECT_EQ(prompts, 1);
  EXPECT_EQ(record_.requests, 1);
  // Asking alone grants nothing; the viewer waits for the decision.
  EXPECT_TRUE(record_.successes.empty());

  // The mask is passed on as given: 1 comes out as 1, unlike the password and anonymous kinds,
  // which grant 0xFFFFFFFF.
  interactive_.SetInteractiveAuthResult(rtcproto::ErrorMesg::Accept, LocalUser(aliceSid_),
                                        AccessMask(1));
  ASSERT_EQ(record_.successes.size(), 1u);
  const auto& info = record_.successes[0];
  EXPECT_EQ(info.kind, 2u);
  EXPECT_EQ(info.rights.Get(), 1u);
  ASSERT_TRUE(info.user);
  EXPECT_EQ(info.user->GetSidString(), aliceSid_);
  EXPECT_FALSE(info.canConnectToAnySession);
  EXPECT_FALSE(info.consoleOnly);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].auth_succeeded().auth_type(),
            connect::ConnectClientMesgEvent::InteractiveAuth);
  EXPECT_EQ(events_[0].auth_succeeded().local_user(), "alice");

  // The decision is taken once: a repeat neither grants again nor disconnects.
  interactive_.SetInteractiveAuthResult(rtcproto::ErrorMesg::Reject, LocalUser(), AccessMask());
  EXPECT_EQ(record_.successes.size(), 1u);
  EXPECT_TRUE(record_.errors.empty());
}

TEST_F(RtcAuthInteractiveTest, TheGrantedMaskReachesTheSessionsHub) {
  // The service's hub relays the grant to the session's hub, where the session applies it.
  auto rtc = std::make_shared<RtcControl>(Log(), "rtc");
  // Declared after the hub and before the handlers, which capture locals by reference and must not
  // run once the test has returned.
  SignalConnections relay;
  std::vector<uint32_t> granted;
  relay.Add(rtc->OnAuthSucceeded.connect([&](const RtcControl::AuthInfo& info) {
    granted.push_back(info.rights.Get());
    rtc->GetAccessMask() = info.rights;
  }));
  relay.Add(hub_->OnControlPeerAndEvent.connect([&](const rtcproto::ControlPeerAndEvent& r) {
    rtc->ProcessControlPeerAndEvent(r, RelaySource::Service);
  }));
  Send(*hub_, Interactive());
  interactive_.SetInteractiveAuthResult(rtcproto::ErrorMesg::Accept, LocalUser(aliceSid_),
                                        AccessMask(1));
  // One entry with the value 1 shows that the grant crossed the relay once and unchanged.
  EXPECT_EQ(granted, std::vector<uint32_t>{1u});
  // Clears the lines of the login, so the match below can come only from the input message.
  log_->Clear();
  rtcproto::ControlPeer input;
  input.mutable_desktop_client()->mutable_input();
  rtc->HandlePeerMessage(input);
  EXPECT_TRUE(Logged("Dropping input inject because client does not have control access"));
}

TEST_F(RtcAuthInteractiveTest, OtherDecisionsRefuseWithTheAnswer) {
  struct Case {
    int result;
    std::string text;
  };
  // The first three answers are known enum values; 9 stands for one outside them, which must
  // refuse just the same and is reported as "Unknown".
  for (const Case& c :
       {Case{rtcproto::ErrorMesg::Reject, "Rejected"},
        Case{rtcproto::ErrorMesg::Timeout, "Timedout"},
        Case{rtcproto::ErrorMesg::NoPeerInfo, "No Peer Information sent"}, Case{9, "Unknown"}}) {
    SCOPED_TRACE(c.text);
    auto hub = Hub();
    HubRecord record(*hub);
    RtcAuthInteractive auth(Log(), "conn-2", reporter_.get());
    auth.SetControl(hub);
    // The hub is new for each case but events_ belongs to the fixture, so it is emptied to make
    // the count of 1 below hold.
    events_.clear();
    Send(*hub, Interactive());
    auth.SetInteractiveAuthResult(c.result, LocalUser(), AccessMask());
    EXPECT_TRUE(record.successes.empty());
    ASSERT_EQ(record.errors.size(), 1u);
    EXPECT_EQ(record.errors[0].code(), rtcproto::ErrorMesg::AuthFailedInteractiveAuthFailed);
    // Field 3 carries the answer as it came, on the wire too.
    rtcproto::ErrorMesg wire;
    // A round trip through the bytes shows what the viewer would decode, not just what the object
    // in memory holds.
    ASSERT_TRUE(wire.ParseFromString(record.errors[0].SerializeAsString()));
    if (c.result == 9) {
      EXPECT_FALSE(wire.has_interactive_result());
      // The parser keeps an enum value it does not know among the unknown fields: 0x18 is the tag
      // of field 3 as a varint, 0x09 the answer.
      EXPECT_EQ(wire.unknown_fields(), std::string("\x18\x09"));
    } else {
      EXPECT_EQ(wire.interactive_result(), c.result);
    }
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].auth_failed().reason(), c.text);
    EXPECT_EQ(events_[0].auth_failed().auth_type(),
              connect::ConnectClientMesgEvent::InteractiveAuth);
  }
  // The log is not cleared between cases, so this finds the trace line of the one whose answer has
  // the value 3. An empty mask prints as 0.
  EXPECT_TRUE(Logged("Got auth log result: 3, accessMask: 0"));
}

// Nobody has asked yet, so neither an Accept nor a Reject may have an effect; each leaves one
// Error line and no event.
TEST_F(RtcAuthInteractiveTest, ADecisionWithoutARequestSendsNothing) {
  interactive_.SetInteractiveAuthResult(rtcproto::ErrorMesg::Accept, LocalUser(aliceSid_),
                                        AccessMask(-1));
  interactive_.SetInteractiveAuthResult(rtcproto::ErrorMesg::Reject, LocalUser(), AccessMask());
  EXPECT_TRUE(record_.successes.empty());
  EXPECT_TRUE(record_.errors.empty());
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(Lines(Logger::Error).size(), 2u);
}

// The kind of the second message picks the authenticator that refuses it, and with it the error
// code. Only the interactive refusal carries an answer in field 3.
TEST_F(RtcAuthInteractiveTest, SecondRequestsAreRefusedByKind) {
  struct Case {
    std::string name;
    rtcproto::AuthMesg second;
    rtcproto::ErrorMesg::ErrorCode code;
    bool hasResult;
  };
  for (const Case& c :
       {Case{"user/password", UserPass("alice", "alice-pw"), rtcproto::ErrorMesg::LocalAuthFailed,
             false},
        Case{"interactive", Interactive(), rtcproto::ErrorMesg::AuthFailedTriedToReauth, true},
        Case{"anonymous", Anonymous(), rtcproto::ErrorMesg::AuthFailedTriedToReauth, false}}) {
    SCOPED_TRACE(c.name);
    auto hub = Hub();
    HubRecord record(*hub);
    RtcAuthAnonymous anonymous(Log(), "conn-3", reporter_.get());
    RtcAuthInteractive interactive(Log(), "conn-3", reporter_.get());
    RtcLocalAuth local(Log(), bucket_, "conn-3", reporter_.get());
    anonymous.SetControl(hub);
    interactive.SetControl(hub);
    local.SetControl(hub);
    Send(*hub, Interactive());  // pending
    Send(*hub, c.second);
    ASSERT_EQ(record.errors.size(), 1u);
    EXPECT_EQ(record.errors[0].code(), c.code);
    EXPECT_EQ(record.errors[0].has_interactive_result(), c.hasResult);
    if (c.hasResult) {
      EXPECT_EQ(record.errors[0].interactive_result(), rtcproto::ErrorMesg::Reject);
    }
    // Still 1, because the refusal comes before a second attempt would be announced.
    EXPECT_EQ(record.requests, 1);
    EXPECT_TRUE(record.successes.empty());
  }
  // The two spellings tell the sources apart: "re-login" is logged by the password authenticator,
  // "relogin" by the interactive one.
  EXPECT_TRUE(Logged("Peer tried to re-login"));
  EXPECT_TRUE(Logged("Peer tried to relogin"));
}

// Both handlers see the same message. The interactive one runs first, announces the attempt and
// prompts; that raises requestSeen_ in the password one, which then refuses although the password
// is right.
TEST_F(RtcAuthInteractiveTest, InteractiveAndPasswordInOneMessagePromptsThenRefuses) {
  auto both = Interactive();
  both.mutable_user_pass()->set_username("alice");
  both.mutable_user_pass()->set_password("alice-pw");
  Send(*hub_, both);
  EXPECT_EQ(prompts, 1);
  ASSERT_EQ(record_.errors.size(), 1u);
  EXPECT_EQ(record_.errors[0].code(), rtcproto::ErrorMesg::LocalAuthFailed);
  EXPECT_EQ(events_.back().auth_failed().reason(), "Peer tried to re-login");
  EXPECT_TRUE(record_.successes.empty());
}

}  // namespace
}  // namespace zarn
