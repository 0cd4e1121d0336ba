/*
 * Checks the cloud message builders and the decisions taken on received messages. Much of it tests
 * field presence through the has_ accessors, not just values, because an absent field and an empty
 * one read the same through the plain getter. The tests share no state; each builds its own
 * messages.
 */
#include "zarn/protocol/messages/CloudMessages.h"

#include <gtest/gtest.h>

namespace zarn {
namespace {

using connect::ConnectClientMesgEvent;

TEST(CloudMessagesTest, ProgramDescription) {
  // The two product version halves decode to 10, 0 and 0x4A65, which is 19045 in decimal.
  auto info = MakeClientInfo(std::array<uint32_t, 4>{2, 5, 0, 117},
                             OsVersionFromProductVersion(0x000A0000, 0x4A650000), "HOST", true);
  EXPECT_EQ(info.client_type(), connect::ClientInfo::Connect);
  EXPECT_EQ(info.version(), "2.5.0.117");
  EXPECT_EQ(info.channel(), connect::ClientInfo::Web);
  EXPECT_EQ(info.os_info().platform(), connect::OSInfo::Win);
  EXPECT_EQ(info.os_info().version(), "10.0.19045");
  // Presence and value are checked apart: the getter would return the same empty text if the field
  // had never been set.
  EXPECT_TRUE(info.os_info().has_version_text());
  EXPECT_EQ(info.os_info().version_text(), "");
  EXPECT_EQ(info.os_info().computer_name(), "HOST");
  EXPECT_TRUE(info.os_info().is_server());
  EXPECT_FALSE(info.os_info().has_value());

  // Covers the fallbacks: no file version and no computer name give fixed words, while a zero
  // system version is formatted like any other.
  auto unknown = MakeClientInfo(std::nullopt, {0, 0, 0}, std::nullopt, false);
  EXPECT_EQ(unknown.version(), "Unknown");
  EXPECT_EQ(unknown.os_info().version(), "0.0.0");
  EXPECT_EQ(unknown.os_info().computer_name(), "unknown");
  // False is written explicitly, so the field is present even though its value equals the default.
  EXPECT_TRUE(unknown.os_info().has_is_server());

  // A peer's ClientInfo without client_type reads Viewer, not 0.
  EXPECT_EQ(connect::ClientInfo().client_type(), connect::ClientInfo::Viewer);
  EXPECT_EQ(EventIdText(0x00ab01ff), "00ab01ff");
}

TEST(CloudMessagesTest, ConnectionEvents) {
  connect::ConnectServerMesgPeerInfo profile;
  profile.set_email("a@b.c");
  profile.set_avatar_url("https://pic");
  // The source holds only a pointer to the profile, so the profile has to stay alive while events
  // are built from it.
  ConnectionEventSource cloud{"c1", "t1", "p1", ViewerConnectionKind::Cloud, &profile, ""};

  auto request = MakeConnectionRequestEvent(cloud);
  const auto& connection = request.connection_request();
  EXPECT_EQ(connection.connection_type(),
            connect::ConnectClientMesgEvent_IncommingConnectionEvent::Cloud);
  EXPECT_EQ(connection.peer_info().email(), "a@b.c");
  EXPECT_FALSE(connection.peer_info().has_avatar_url());
  EXPECT_FALSE(connection.has_direct_connection_info());
  // The builders leave the header unset; it has to be filled in before the event is complete.
  EXPECT_FALSE(request.has_header());

  ConnectionEventSource direct{"c2", "", "", ViewerConnectionKind::Direct, nullptr, "10.0.0.2"};
  auto established = MakeConnectionEstablishedEvent(direct);
  // The tunnel id was given as an empty string and still counts as present, since the ids are set
  // unconditionally.
  EXPECT_TRUE(established.connection_established().has_tunnel_id());
  EXPECT_EQ(established.connection_established().direct_connection_info().ip_address(), "10.0.0.2");
  EXPECT_FALSE(established.connection_established().has_peer_info());
  ConnectionEventSource other{"c3", "", "", ViewerConnectionKind::Other, nullptr, ""};
  EXPECT_FALSE(
      MakeConnectionEstablishedEvent(other).connection_established().has_connection_type());

  // The name "ignored" must not reach the event, because an anonymous login has no local user.
  auto anonymous = MakeAuthSucceededEvent(cloud, ConnectClientMesgEvent::Anonymous, "ignored");
  EXPECT_FALSE(anonymous.auth_succeeded().has_local_user());
  EXPECT_EQ(anonymous.auth_succeeded().auth_type(), ConnectClientMesgEvent::Anonymous);
  auto local = MakeAuthSucceededEvent(cloud, ConnectClientMesgEvent::LocalAuth, "bob");
  EXPECT_EQ(local.auth_succeeded().local_user(), "bob");
  EXPECT_EQ(local.auth_succeeded().connection().connection_id(), "c1");

  // Detail and user name are both supplied here, yet neither may appear, as the login type is not
  // LocalAuth.
  auto refused = MakeAuthFailedEvent(cloud, ConnectClientMesgEvent::InteractiveAuth, "Rejected",
                                     "detail", "user");
  EXPECT_FALSE(refused.auth_failed().has_detail());
  EXPECT_FALSE(refused.auth_failed().has_user_name());
  EXPECT_TRUE(refused.auth_failed().has_auth_type());
  // With LocalAuth the two texts are judged separately: the empty detail is left out while the
  // user name is kept.
  auto badLogon = MakeAuthFailedEvent(cloud, ConnectClientMesgEvent::LocalAuth,
                                      "Local authentication failed for user", "", "invalid_user");
  EXPECT_FALSE(badLogon.auth_failed().has_detail());
  EXPECT_EQ(badLogon.auth_failed().user_name(), "invalid_user");

  auto closed = MakeConnectionClosedEvent(cloud);
  EXPECT_EQ(closed.connection_closed().peer_id(), "p1");
  EXPECT_EQ(closed.connection_closed().connection().tunnel_id(), "t1");
}

TEST(CloudMessagesTest, RelayedMessageChecks) {
  connect::ConnectServerMesgIncomming incomming;
  EXPECT_EQ(CheckIncomming(incomming), IncommingCheck::NoClientId);
  incomming.set_data("x");
  // Data alone does not help: the missing client id is still reported, which fixes the order of
  // the two checks.
  EXPECT_EQ(CheckIncomming(incomming), IncommingCheck::NoClientId);
  incomming.set_client_id("v");
  incomming.clear_data();
  EXPECT_EQ(CheckIncomming(incomming), IncommingCheck::NoData);
  incomming.set_data("x");
  EXPECT_EQ(CheckIncomming(incomming), IncommingCheck::Ok);

  EXPECT_EQ(IncommingProfile(incomming), nullptr);
  incomming.mutable_peer_info()->set_first_name("Ann");
  EXPECT_EQ(IncommingProfile(incomming), nullptr);  // no e-mail: not a profile
  incomming.mutable_peer_info()->set_email("a@b.c");
  // Compares addresses, so it also proves that the profile is returned in place and not as a copy.
  EXPECT_EQ(IncommingProfile(incomming), &incomming.peer_info());

  EXPECT_EQ(connect::ConnectServerMesgClose().reason(), connect::ConnectServerMesgClose::Ok);
}

TEST(CloudMessagesTest, ForcedDisconnectSelection) {
  // The first and third sessions share an e-mail, so one address must select both; the second has
  // no profile.
  const std::vector<ActiveSessionRef> sessions{{"c1", "a@b.c"}, {"c2", ""}, {"c3", "a@b.c"}};
  struct Case {
    const char* name;
    const char* connectionId;
    const char* email;
    bool all;
    std::vector<size_t> expected;
  };
  // A null pointer leaves the field unset, whereas "" sets it to an empty string. In the "either"
  // row, the id selects index 1 and the e-mail 0 and 2, which together give all three in ascending
  // order.
  const Case cases[] = {
      {"nothing named", nullptr, nullptr, false, {}},
      {"by connection", "c2", nullptr, false, {1}},
      {"by e-mail", nullptr, "a@b.c", false, {0, 2}},
      {"either", "c2", "a@b.c", false, {0, 1, 2}},
      {"empty e-mail is no profile", nullptr, "", false, {}},
      {"all ignores the rest", "zz", "x", true, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    connect::ConnectServerMesgForceSessionDisconnect message;
    if (c.connectionId) message.set_connection_id(c.connectionId);
    if (c.email) message.set_email(c.email);
    // Set in every row, even to false, so the selection has to follow the value of all_sessions
    // and not its presence.
    message.set_all_sessions(c.all);
    EXPECT_EQ(SessionsToForceClose(message, sessions), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace zarn
