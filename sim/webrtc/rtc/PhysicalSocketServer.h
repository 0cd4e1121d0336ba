#pragma once

#include <cstdint>
#include <unordered_map>

#include "rtc/SocketServer.h"

namespace rtc {

// The socket server of a real thread: an epoll descriptor, with an eventfd for wake-ups.
class PhysicalSocketServer : public SocketServer {
 public:
  // A descriptor whose readiness the server reports while it is added.
  class Dispatcher {
   public:
    virtual int GetDescriptor() = 0;
    // The epoll events wanted now; 0 takes the descriptor out of the wait.
    virtual uint32_t GetRequestedEvents() = 0;
    virtual void OnEvent(uint32_t epoll_events) = 0;

   protected:
    ~Dispatcher() = default;
  };

  PhysicalSocketServer();
  ~PhysicalSocketServer() override;
  PhysicalSocketServer(const PhysicalSocketServer&) = delete;
  PhysicalSocketServer& operator=(const PhysicalSocketServer&) = delete;

  bool Wait(int cms, bool process_io) override;
  void WakeUp() override;

  // On the server's thread only. A dispatcher removed while events are being handled gets no
  // further call, even from the same wait.
  void Add(Dispatcher* dispatcher);
  void Remove(Dispatcher* dispatcher);
  // Applies the dispatcher's requested events (after its descriptor or its wishes changed).
  void Update(Dispatcher* dispatcher);

 private:
  struct Entry {
    Dispatcher* dispatcher;
    int fd = -1;          // the descriptor registered with epoll, -1 when none
    uint32_t events = 0;  // the events registered
  };

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  uint64_t next_key_ = 1;  // 0 is the wake-up descriptor
  std::unordered_map<uint64_t, Entry> entries_;
  std::unordered_map<Dispatcher*, uint64_t> keys_;
};

}  // namespace rtc
