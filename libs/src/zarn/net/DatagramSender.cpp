/*
 * Keeps one UDP socket whose descriptor is read and set under a mutex, while the socket calls that
 * use it run outside the lock.
 */
#include "zarn/net/DatagramSender.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zarn {

UdpDatagramSender::~UdpDatagramSender() {
  if (socket_ >= 0) close(socket_);
}

int UdpDatagramSender::Socket() {
  std::lock_guard lock(mutex_);
  return socket_;
}

bool UdpDatagramSender::IsOpen() { return Socket() >= 0; }

int UdpDatagramSender::Open() {
  std::lock_guard lock(mutex_);
  // A repeated Open succeeds and keeps the first socket, so no descriptor is leaked.
  if (socket_ >= 0) return 0;
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (s < 0) return errno;
  socket_ = s;
  return 0;
}

int UdpDatagramSender::EnableBroadcast() {
  const int on = 1;
  // Before Open the descriptor is -1, and the call returns EBADF.
  return setsockopt(Socket(), SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) == 0 ? 0 : errno;
}

int UdpDatagramSender::SendTo(const void* data, size_t size, in_addr address, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr = address;
  const ssize_t sent =
      sendto(Socket(), data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  return sent < 0 ? errno : 0;
}

}  // namespace zarn
