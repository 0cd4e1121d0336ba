#pragma once

#include <cstdint>
#include <string>

#include "rtc/ProxyInfo.h"

namespace cricket {

// How a connection gathers its candidates: the proxy its TCP candidates go through (with the
// user agent shown to it), the local port range (0, 0: any) and the candidate filter.
class PortAllocator {
 public:
  PortAllocator() = default;
  virtual ~PortAllocator() = default;

  void set_proxy(const std::string& agent, const rtc::ProxyInfo& proxy) {
    agent_ = agent;
    proxy_ = proxy;
  }
  const std::string& user_agent() const { return agent_; }
  const rtc::ProxyInfo& proxy() const { return proxy_; }

  bool SetPortRange(int minPort, int maxPort) {
    if (minPort > maxPort) return false;
    minPort_ = minPort;
    maxPort_ = maxPort;
    return true;
  }
  int min_port() const { return minPort_; }
  int max_port() const { return maxPort_; }

  uint32_t candidate_filter() const { return candidateFilter_; }
  void set_candidate_filter(uint32_t filter) { candidateFilter_ = filter; }

 private:
  std::string agent_;
  rtc::ProxyInfo proxy_;
  int minPort_ = 0;
  int maxPort_ = 0;
  uint32_t candidateFilter_ = 7;  // host, reflexive and relay
};

}  // namespace cricket
