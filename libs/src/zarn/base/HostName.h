#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "zarn/base/ThreadRunner.h"
#include "zarn/base/TimeVal.h"

namespace zarn {

// The computer's short name (the host name up to its first dot) in lower case, or "unknown"
// when the system does not give one.
std::string GetComputerNetBiosName();

// The computer's short name, read once and then refreshed in the background every 600 s, so
// callers on any thread never wait for the lookup.
std::string GetHostNameNoBlockCached();

// The cache behind GetHostNameNoBlockCached: the first Get reads the name synchronously; a Get
// at or after the next refresh time posts one refresh to `refresher` and returns the current
// name meanwhile.
class CachedHostName {
 public:
  static constexpr TimeVal kRefreshInterval = TimeVal::FromSeconds(600);

  CachedHostName(std::function<std::string()> read, ThreadRunner* refresher);
  CachedHostName(const CachedHostName&) = delete;
  CachedHostName& operator=(const CachedHostName&) = delete;

  std::string Get();

 private:
  void Refresh();

  const std::function<std::string()> read_;
  ThreadRunner* const refresher_;
  std::once_flag once_;
  std::mutex mutex_;
  std::string name_;
  TimeVal nextRefresh_;
  bool refreshPending_ = false;
};

}  // namespace zarn
