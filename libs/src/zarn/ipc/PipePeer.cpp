#include "zarn/ipc/PipePeer.h"

#include <mutex>
#include <utility>

namespace zarn {

namespace {

constexpr uint32_t kErrorCallNotImplemented = 120;

std::mutex& LookupMutex() {
  static std::mutex mutex;
  return mutex;
}

SessionUserLookup& Lookup() {
  static SessionUserLookup lookup;
  return lookup;
}

}  // namespace

bool GetPipeClientSessionId(intptr_t, uint32_t&, uint32_t& error) {
  error = kErrorCallNotImplemented;
  return false;
}

void SetSessionUserLookup(SessionUserLookup lookup) {
  std::lock_guard<std::mutex> lock(LookupMutex());
  Lookup() = std::move(lookup);
}

std::optional<std::string> LookupSessionUser(uint32_t session_id) {
  SessionUserLookup lookup;
  {
    std::lock_guard<std::mutex> lock(LookupMutex());
    lookup = Lookup();
  }
  if (!lookup) return std::nullopt;
  return lookup(session_id);
}

}  // namespace zarn
