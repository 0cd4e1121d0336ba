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
    ev.data.u64 = 0;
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

bool PhysicalSocketServer::Wait(int cms, bool process_io) {
  if (epoll_fd_ < 0) return false;
  epoll_event events[16];
  const int n = epoll_wait(epoll_fd_, events, 16, cms < 0 ? -1 : cms);
  if (n < 0) return errno == EINTR;
  for (int i = 0; i < n; ++i) {
    const uint64_t key = events[i].data.u64;
    if (key == 0) {
      uint64_t count = 0;
      // Drains every wake-up sent so far; the next Wait sleeps again.
      while (read(wake_fd_, &count, sizeof(count)) > 0) {
      }
      continue;
    }
    if (!process_io) continue;  // level-triggered: reported again by the next wait that serves I/O
    // Looked up per event: an earlier handler may have removed this dispatcher.
    auto it = entries_.find(key);
    if (it == entries_.end()) continue;
    it->second.dispatcher->OnEvent(events[i].events);
  }
  return true;
}

void PhysicalSocketServer::WakeUp() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  // Only fails when the counter would overflow, and then a wake-up is pending anyway.
  [[maybe_unused]] ssize_t written = write(wake_fd_, &one, sizeof(one));
}

void PhysicalSocketServer::Add(Dispatcher* dispatcher) {
  if (keys_.count(dispatcher)) return;
  const uint64_t key = next_key_++;
  keys_[dispatcher] = key;
  entries_[key] = Entry{dispatcher};
  Update(dispatcher);
}

void PhysicalSocketServer::Remove(Dispatcher* dispatcher) {
  auto k = keys_.find(dispatcher);
  if (k == keys_.end()) return;
  Entry& entry = entries_[k->second];
  if (entry.fd >= 0 && epoll_fd_ >= 0) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, entry.fd, nullptr);
  entries_.erase(k->second);
  keys_.erase(k);
}

void PhysicalSocketServer::Update(Dispatcher* dispatcher) {
  auto k = keys_.find(dispatcher);
  if (k == keys_.end() || epoll_fd_ < 0) return;
  Entry& entry = entries_[k->second];
  const int fd = dispatcher->GetDescriptor();
  const uint32_t wanted = fd >= 0 ? dispatcher->GetRequestedEvents() : 0;
  if (entry.fd >= 0 && (entry.fd != fd || wanted == 0)) {
    // A closed descriptor has already left epoll; the error is expected then.
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, entry.fd, nullptr);
    entry.fd = -1;
    entry.events = 0;
  }
  if (wanted == 0) return;
  epoll_event ev{};
  ev.events = wanted;
  ev.data.u64 = k->second;
  if (entry.fd < 0) {
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0) entry.fd = fd;
  } else if (entry.events != wanted) {
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
  }
  entry.events = wanted;
}

}  // namespace rtc
