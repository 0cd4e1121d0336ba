#pragma once

#include "rtc/SocketServer.h"

namespace rtc {

// The socket server of a real thread: an epoll descriptor, with an eventfd for wake-ups.
class PhysicalSocketServer : public SocketServer {
 public:
  PhysicalSocketServer();
  ~PhysicalSocketServer() override;
  PhysicalSocketServer(const PhysicalSocketServer&) = delete;
  PhysicalSocketServer& operator=(const PhysicalSocketServer&) = delete;

  bool Wait(int cms, bool process_io) override;
  void WakeUp() override;

 private:
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
};

}  // namespace rtc
