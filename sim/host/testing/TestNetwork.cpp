/*
 * Builds a pair of linked network interfaces by talking to the kernel, and probes TCP ports. A
 * request is written into a zeroed buffer whose header length doubles as the write position:
 * AddAttribute appends there, EndNest closes a nested attribute, and Talk sends the result and
 * waits for the acknowledgement, so each step has taken effect before the next relies on it. The
 * first failure skips the remaining steps and yields false, but what was already made stays.
 */
#include "testing/TestNetwork.h"

#include <arpa/inet.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace zarn::host_test {
namespace {

struct NetlinkRequest {
  nlmsghdr header;
  char body[1024];
};

// Appends at the aligned end of the message and moves nlmsg_len past it; the total must fit the
// request's body. Six bytes of data give rta_len 10 but advance the message by 12. Size 0 opens a
// nest, to be closed with EndNest.
rtattr* AddAttribute(nlmsghdr* header, unsigned short type, const void* data, size_t size) {
  auto* attribute =
      reinterpret_cast<rtattr*>(reinterpret_cast<char*>(header) + NLMSG_ALIGN(header->nlmsg_len));
  attribute->rta_type = type;
  attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  if (size) std::memcpy(RTA_DATA(attribute), data, size);
  header->nlmsg_len = NLMSG_ALIGN(header->nlmsg_len) + RTA_ALIGN(attribute->rta_len);
  return attribute;
}
// Stretches the nest to the message's present end, so it must follow the last inner attribute. In
// the link request, which ends at 92, the peer nest at 60 gets 32 and the info nest at 44 gets 48.
void EndNest(nlmsghdr* header, rtattr* nest) {
  nest->rta_len = static_cast<unsigned short>(reinterpret_cast<char*>(header) + header->nlmsg_len -
                                              reinterpret_cast<char*>(nest));
}

// Sends one request and reads its acknowledgement; false with the kernel's error.
bool Talk(int fd, nlmsghdr* header) {
  header->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  if (send(fd, header, header->nlmsg_len, 0) < 0) return false;
  char reply[4096];
  const ssize_t n = recv(fd, reply, sizeof reply, 0);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return false;
  auto* answer = reinterpret_cast<nlmsghdr*>(reply);
  // An acknowledgement also arrives as the error type; code 0 in it means success.
  if (answer->nlmsg_type != NLMSG_ERROR) return false;
  return static_cast<nlmsgerr*>(NLMSG_DATA(answer))->error == 0;
}

bool SetUp(const char* name) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  // Reads the present flags first, since setting them replaces the whole set.
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ok = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  close(fd);
  return ok;
}

}  // namespace

bool MakeTestNetwork() {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return false;
  bool ok = true;
  {
    NetlinkRequest link{};
    link.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    link.header.nlmsg_type = RTM_NEWLINK;
    link.header.nlmsg_flags = NLM_F_CREATE | NLM_F_EXCL;
    AddAttribute(&link.header, IFLA_IFNAME, "zarn0", 6);
    rtattr* info = AddAttribute(&link.header, IFLA_LINKINFO, nullptr, 0);
    AddAttribute(&link.header, IFLA_INFO_KIND, "veth", 4);
    rtattr* data = AddAttribute(&link.header, IFLA_INFO_DATA, nullptr, 0);
    rtattr* peer = AddAttribute(&link.header, VETH_INFO_PEER, nullptr, 0);
    // The peer's attributes must follow an ifinfomsg of its own; this leaves room for one, already
    // zeroed.
    link.header.nlmsg_len += sizeof(ifinfomsg);
    AddAttribute(&link.header, IFLA_IFNAME, "zarn1", 6);
    EndNest(&link.header, peer);
    EndNest(&link.header, data);
    EndNest(&link.header, info);
    ok = Talk(fd, &link.header);
  }
  for (const auto& [name, address] :
       {std::pair{"zarn0", kHostAddress}, {"zarn1", kViewerAddress}}) {
    if (!ok) break;
    NetlinkRequest add{};
    add.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    add.header.nlmsg_type = RTM_NEWADDR;
    add.header.nlmsg_flags = NLM_F_CREATE | NLM_F_EXCL;
    auto* message = static_cast<ifaddrmsg*>(NLMSG_DATA(&add.header));
    message->ifa_family = AF_INET;
    message->ifa_prefixlen = 24;
    message->ifa_index = if_nametoindex(name);
    in_addr value{};
    inet_pton(AF_INET, address, &value);
    AddAttribute(&add.header, IFA_LOCAL, &value, sizeof value);
    AddAttribute(&add.header, IFA_ADDRESS, &value, sizeof value);
    ok = message->ifa_index != 0 && Talk(fd, &add.header) && SetUp(name);
  }
  close(fd);
  return ok;
}

bool Accepts(const char* address, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, address, &to.sin_addr);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  close(fd);
  return ok;
}

}  // namespace zarn::host_test
