/*
 * Reads the system host name, cuts it to a lower-case first label and serves it from a
 * mutex-guarded cache. The first Get reads under call_once; later ones return the stored name and,
 * once it is due, hand Refresh to the runner.
 */
#include "zarn/base/HostName.h"

#include <unistd.h>

#include <array>

#include "zarn/base/ThreadPool.h"

namespace zarn {

std::string GetComputerNetBiosName() {
  std::array<char, 256> buffer{};
  // One byte is held back so the zero-filled buffer stays terminated even if the name is cut
  // short.
  if (gethostname(buffer.data(), buffer.size() - 1) != 0 || buffer[0] == '\0') return "unknown";
  std::string name(buffer.data());
  // A NetBIOS name carries no domain: keep the first label only.
  name = name.substr(0, name.find('.'));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name.empty() ? "unknown" : name;
}

std::string GetHostNameNoBlockCached() {
  // Never destroyed: a refresh may still be running on the pool while the process exits.
  static CachedHostName* cache =
      new CachedHostName(GetComputerNetBiosName, ThreadPool::Get(ThreadPriority::Normal));
  return cache->Get();
}

CachedHostName::CachedHostName(std::function<std::string()> read, ThreadRunner* refresher)
    : read_(std::move(read)), refresher_(refresher) {}

std::string CachedHostName::Get() {
  std::call_once(once_, [this] {
    std::string name = read_();
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = std::move(name);
    nextRefresh_ = TimeVal::Now() + kRefreshInterval;
  });
  std::lock_guard<std::mutex> lock(mutex_);
  if (!refreshPending_ && TimeVal::Now() >= nextRefresh_) {
    // Set under the lock before posting, so concurrent callers post no second refresh; Refresh
    // clears it.
    refreshPending_ = true;
    refresher_->RunAsync([this] { Refresh(); });
  }
  return name_;
}

void CachedHostName::Refresh() {
  // Read before locking, so a slow lookup does not hold up Get.
  std::string name = read_();
  std::lock_guard<std::mutex> lock(mutex_);
  name_ = std::move(name);
  nextRefresh_ = TimeVal::Now() + kRefreshInterval;
  refreshPending_ = false;
}

}  // namespace zarn
