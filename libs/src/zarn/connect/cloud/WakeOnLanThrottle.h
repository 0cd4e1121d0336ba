#pragma once

#include <cstddef>
#include <map>
#include <vector>

#include "zarn/base/TimeVal.h"
#include "zarn/net/MacAddress.h"

namespace zarn {

// How often one hardware address may be woken: at most kPerWindow times within kWindow. The
// sender of Wake-on-LAN broadcasts and their receiver keep one each.
class WakeOnLanThrottle {
 public:
  static constexpr size_t kPerWindow = 2;
  static constexpr TimeVal kWindow = TimeVal::FromSeconds(60);

  // Drops the wakes older than the window, so the history holds only addresses of the last
  // kWindow.
  void Expire(const TimeVal& now);
  // The address was woken kPerWindow times within the window (as of the last Expire).
  bool Throttled(const MacAddress& address) const;
  // Counts a wake of the address at `now`.
  void Record(const MacAddress& address, const TimeVal& now);

 private:
  std::map<MacAddress, std::vector<TimeVal>> expiries_;
};

}  // namespace zarn
