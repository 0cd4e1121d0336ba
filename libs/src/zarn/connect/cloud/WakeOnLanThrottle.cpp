/*
 * Stores an expiry time for each wake; Throttled counts what the last Expire left, so Expire has
 * to run first.
 */
#include "zarn/connect/cloud/WakeOnLanThrottle.h"

#include <iterator>

namespace zarn {

void WakeOnLanThrottle::Expire(const TimeVal& now) {
  for (auto it = expiries_.begin(); it != expiries_.end();) {
    // A wake recorded at 0 s expires at 60 s and still counts at exactly 60 s.
    std::erase_if(it->second, [&](const TimeVal& expiry) { return expiry < now; });
    it = it->second.empty() ? expiries_.erase(it) : std::next(it);
  }
}

bool WakeOnLanThrottle::Throttled(const MacAddress& address) const {
  const auto it = expiries_.find(address);
  return it != expiries_.end() && it->second.size() >= kPerWindow;
}

void WakeOnLanThrottle::Record(const MacAddress& address, const TimeVal& now) {
  expiries_[address].push_back(now + kWindow);
}

}  // namespace zarn
