/*
 * Sends one datagram through a real UdpDatagramSender to a receiver on the loopback interface and
 * checks the sender's state before and after opening.
 */
#include "zarn/net/DatagramSender.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace zarn {
namespace {

TEST(UdpDatagramSenderTest, SendsToTheAddressAndPortGivenOverLoopback) {
  const int receiver = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_GE(receiver, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)), 0);
  socklen_t length = sizeof(bound);
  // Binding to port 0 lets the kernel pick a free port, which is read back here for the sender.
  ASSERT_EQ(getsockname(receiver, reinterpret_cast<sockaddr*>(&bound), &length), 0);

  UdpDatagramSender sender;
  EXPECT_FALSE(sender.IsOpen());
  // Not opened yet, so the send fails with EBADF.
  EXPECT_EQ(sender.SendTo("x", 1, bound.sin_addr, ntohs(bound.sin_port)), EBADF);
  ASSERT_EQ(sender.Open(), 0);
  EXPECT_TRUE(sender.IsOpen());
  EXPECT_EQ(sender.EnableBroadcast(), 0);
  ASSERT_EQ(sender.SendTo("magic", 5, bound.sin_addr, ntohs(bound.sin_port)), 0);

  pollfd ready{receiver, POLLIN, 0};
  // Bounds the wait to 30 s, so a lost datagram fails the test instead of hanging in recv.
  ASSERT_EQ(poll(&ready, 1, 30000), 1);
  char buffer[16] = {};
  EXPECT_EQ(recv(receiver, buffer, sizeof(buffer), 0), 5);
  EXPECT_EQ(std::string(buffer, 5), "magic");
  close(receiver);
}

}  // namespace
}  // namespace zarn
