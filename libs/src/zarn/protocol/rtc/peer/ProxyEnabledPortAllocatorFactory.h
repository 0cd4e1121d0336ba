#pragma once

// The port allocator factory of the older stack's connections: each allocator reaches its TCP
// candidates through the configured proxy (user agent "zarn") and, when a valid range is set,
// takes its local ports from it.

#include <cstdint>
#include <vector>

#include "rtc/ProxyInfo.h"
#include "webrtc/PortAllocatorFactory.h"

namespace zarn {

class ProxyEnabledPortAllocatorFactory : public webrtc::PortAllocatorFactory {
 public:
  static constexpr char kUserAgent[] = "zarn";

  ProxyEnabledPortAllocatorFactory(rtc::Thread* thread, const rtc::ProxyInfo& proxy)
      : webrtc::PortAllocatorFactory(thread), proxy_(proxy) {}

  void SetPortRange(int32_t minPort, int32_t maxPort) {
    minPort_ = minPort;
    maxPort_ = maxPort;
  }
  int32_t min_port() const { return minPort_; }
  int32_t max_port() const { return maxPort_; }
  const rtc::ProxyInfo& proxy() const { return proxy_; }

  // The base factory's allocator with the proxy and, when both bounds are set (not -1) and
  // ordered, the port range; otherwise the allocator keeps its own range.
  cricket::PortAllocator* CreatePortAllocator(const std::vector<StunConfiguration>& stun,
                                              const std::vector<TurnConfiguration>& turn) override;

 protected:
  ~ProxyEnabledPortAllocatorFactory() override = default;

 private:
  rtc::ProxyInfo proxy_;
  int32_t minPort_ = -1;
  int32_t maxPort_ = -1;
};

}  // namespace zarn
