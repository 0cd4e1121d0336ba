/*
 * Checks the identity reported for a connected socket pair, with a simulated session table
 * supplying session 3 and its user.
 */
#include "zarn/ipc/ClientIdentity.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "win32/SessionsSim.h"
#include "win32/SimCore.h"

namespace zarn {
namespace {

TEST(ClientIdentityTest, PeerSessionAndUserFromTheTablesRightsFromTheAccount) {
  win32::sim::ScopedSimRoot root;
  win32::sim::JoinOnlySession(3, "alice");
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);

  // This process created both ends of the pair, so the peer's credentials are its own.
  const auto own = IdentifyPipeClient(fds[0]);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->uid, geteuid());
  EXPECT_EQ(own->pid, getpid());
  EXPECT_TRUE(own->administrator);
  EXPECT_EQ(own->sessionId, 3u);
  EXPECT_EQ(own->user, "alice");

  EXPECT_FALSE(IdentifyPipeClient(-1));
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace zarn
