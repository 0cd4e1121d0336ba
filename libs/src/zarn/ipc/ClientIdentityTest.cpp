#include "zarn/ipc/ClientIdentity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "win32/SessionsSim.h"
#include "win32/SimCore.h"

namespace zarn {
namespace {

TEST(ClientIdentityTest, PeerSessionAndUserFromTheTablesRightsFromTheAccount) {
  win32::sim::ScopedSimRoot root;
  win32::sim::JoinOnlySession(3, "alice");

  const ClientIdentity own = IdentifyPeer(geteuid(), getpid());
  EXPECT_TRUE(own.administrator);
  EXPECT_EQ(own.sessionId, 3u);
  EXPECT_EQ(own.user, "alice");

  const uid_t other = geteuid() == 0 ? 4242 : geteuid() + 1;
  const ClientIdentity stranger = IdentifyPeer(other, 0);
  EXPECT_FALSE(stranger.administrator);
  EXPECT_EQ(stranger.sessionId, ClientIdentity::kNoSession);
  EXPECT_TRUE(stranger.user.empty());
}

}  // namespace
}  // namespace zarn
