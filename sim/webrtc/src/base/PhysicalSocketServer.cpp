#include "rtc/PhysicalSocketServer.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace rtc {

PhysicalSocketServer::PhysicalSocketServer() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_fd_ >= 0 && wake_fd_ >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_fd_;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) == 0) return;
  }
  // Without both descriptors the server cannot wait; Wait reports the failure.
  if (epoll_fd_ >= 0) close(epoll_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  epoll_fd_ = wake_fd_ = -1;
}

PhysicalSocketServer::~PhysicalSocketServer() {
  if (epoll_fd_ >= 0) close(epoll_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

bool PhysicalSocketServer::Wait(int cms, bool /*process_io*/) {
  if (epoll_fd_ < 0) return false;
  epoll_event events[8];
  const int n = epoll_wait(epoll_fd_, events, 8, cms < 0 ? -1 : cms);
  if (n < 0) return errno == EINTR;
  for (int i = 0; i < n; ++i) {
    if (events[i].data.fd == wake_fd_) {
      uint64_t count = 0;
      // Drains every wake-up sent so far; the next Wait sleeps again.
      while (read(wake_fd_, &count, sizeof(count)) > 0) {
      }
    }
  }
  return true;
}

void PhysicalSocketServer::WakeUp() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  // Only fails when the counter would overflow, and then a wake-up is pending anyway.
  [[maybe_unused]] ssize_t written = write(wake_fd_, &one, sizeof(one));
}

}  // namespace rtc
