#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cricket/PortAllocator.h"
#include "rtc/RefCount.h"
#include "rtc/SocketAddress.h"

namespace rtc {
class Thread;
}

namespace webrtc {

// Makes the port allocator of each new connection from its STUN and TURN servers.
class PortAllocatorFactoryInterface : public rtc::RefCountInterface {
 public:
  struct StunConfiguration {
    explicit StunConfiguration(const rtc::SocketAddress& address) : server(address) {}
    rtc::SocketAddress server;
  };
  struct TurnConfiguration {
    TurnConfiguration(const rtc::SocketAddress& address, const std::string& user,
                      const std::string& pass, const std::string& transport, bool isSecure)
        : server(address),
          username(user),
          password(pass),
          transport_type(transport),
          secure(isSecure) {}
    rtc::SocketAddress server;
    std::string username;
    std::string password;
    std::string transport_type;  // "udp" or "tcp"
    bool secure;
  };

  // The caller owns the allocator.
  virtual cricket::PortAllocator* CreatePortAllocator(
      const std::vector<StunConfiguration>& stun, const std::vector<TurnConfiguration>& turn) = 0;

 protected:
  ~PortAllocatorFactoryInterface() override = default;
};

// Makes a plain allocator for connections whose network runs on `networkThread`.
class PortAllocatorFactory : public PortAllocatorFactoryInterface {
 public:
  explicit PortAllocatorFactory(rtc::Thread* networkThread) : thread_(networkThread) {}

  cricket::PortAllocator* CreatePortAllocator(const std::vector<StunConfiguration>&,
                                              const std::vector<TurnConfiguration>&) override {
    return new cricket::PortAllocator();
  }
  rtc::Thread* network_thread() const { return thread_; }

 protected:
  ~PortAllocatorFactory() override = default;

 private:
  rtc::Thread* const thread_;
};

}  // namespace webrtc
