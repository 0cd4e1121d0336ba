/*
 * Takes one anonymous authenticator through a fixed sequence on a single hub: an unrelated
 * message, a grant, a refused second request and a detached hub. The steps depend on their order,
 * since the record and the events pile up and each step counts on what the one before it left.
 */
#include "zarn/protocol/rtc/auth/RtcAuthAnonymous.h"

#include <gtest/gtest.h>

#include "zarn/protocol/rtc/auth/testing/RtcAuthTestFixture.h"

namespace zarn {
namespace {

using test::HubRecord;

class RtcAuthAnonymousTest : public test::AuthTest {};

TEST_F(RtcAuthAnonymousTest, AdmitsOnceWithAllRightsThenRefuses) {
  auto hub = Hub();
  HubRecord record(*hub);
  RtcAuthAnonymous auth(Log(), "conn-1", reporter_.get());
  IncommingPeerConnectionInfo details;
  details.peerId = "peer-9";
  details.connectionId = "conn-1";
  auth.SetPeerDetails(details);
  EXPECT_EQ(auth.GetKind(), 3);
  auth.SetControl(hub);

  // A message of another kind must not use up the connection's one attempt: requests stays 0 and
  // the anonymous request below is still admitted.
  rtcproto::AuthMesg tokenOnly;
  tokenOnly.mutable_token_auth()->set_token("t");
  Send(*hub, tokenOnly);
  EXPECT_EQ(record.requests, 0);

  Send(*hub, Anonymous());
  ASSERT_EQ(record.successes.size(), 1u);
  const auto& info = record.successes[0];
  EXPECT_EQ(info.kind, 3u);
  EXPECT_FALSE(info.user);
  EXPECT_EQ(info.rights.Get(), 0xFFFFFFFFu);
  EXPECT_TRUE(info.canConnectToAnySession);
  EXPECT_TRUE(info.consoleOnly);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].auth_succeeded().auth_type(), connect::ConnectClientMesgEvent::Anonymous);
  EXPECT_TRUE(Logged("Anonymous auth succeeded"));

  // The same message now ends in an error, while the count of successes stays at 1.
  Send(*hub, Anonymous());
  EXPECT_EQ(record.successes.size(), 1u);
  ASSERT_EQ(record.errors.size(), 1u);
  EXPECT_EQ(record.errors[0].code(), rtcproto::ErrorMesg::AuthFailedTriedToReauth);
  ASSERT_EQ(events_.size(), 2u);
  const auto& failed = events_[1].auth_failed();
  EXPECT_EQ(failed.connection_id(), "conn-1");
  EXPECT_EQ(failed.auth_type(), connect::ConnectClientMesgEvent::Anonymous);
  EXPECT_FALSE(failed.has_reason());
  EXPECT_EQ(failed.connection().peer_id(), "peer-9");
  EXPECT_TRUE(Logged("Forcing disconnect: Anon auth failed - Error: 8"));

  // Once detached, a request no longer reaches the authenticator, so errors stays at 1.
  auth.SetControl(nullptr);
  Send(*hub, Anonymous());
  EXPECT_EQ(record.errors.size(), 1u);
}

}  // namespace
}  // namespace zarn
