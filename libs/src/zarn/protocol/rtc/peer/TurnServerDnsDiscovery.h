#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/Promise.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/protocol/rtc/peer/RtcIceServer.h"

namespace zarn {

// Replaces every "turn:"/"turns:" entry that names its server by host name with one entry per
// IPv4 address of that name (the address in the url, the name in `hostname`, user name and
// password copied); everything else passes through unchanged and in order. A name that fails to
// resolve logs "Could not resolve: <name> (<error>)" and keeps its entries as they were; a name
// without IPv4 addresses drops them. Expansions that render to a url already emitted are left
// out. Nothing is cached: every call resolves its names again, each distinct name once.
class TurnServerDnsDiscovery {
 public:
  // `pool` runs the resolutions (null: the normal-priority thread pool); it must outlive every
  // call.
  explicit TurnServerDnsDiscovery(LogComponentPtr log, ThreadRunner* pool = nullptr);

  using ServersPromise = Promise<std::vector<RtcIceServer>>;
  // Returns at once; the promise is resolved on a thread of `pool` (null: the normal-priority
  // thread pool), whose continuations run there. The task keeps what it needs alive; a caller
  // may drop the promise early.
  static std::shared_ptr<ServersPromise> Discover(LogComponentPtr log,
                                                  const std::vector<RtcIceServer>& servers,
                                                  ThreadRunner* pool = nullptr);

  // Blocks until every name has been resolved, with no time limit of its own. One name is
  // resolved on the calling thread; more are resolved side by side (at most 16 at once), the
  // calling thread taking names too, so the call completes even on a pool with no thread to
  // spare.
  std::vector<RtcIceServer> DiscoverBlocking(const std::vector<RtcIceServer>& servers);

  // The url texts as parsed and as handed out: "turn:host" <-> "turn://host", likewise "turns:"
  // and "stun:"; the way back also drops every "/".
  static std::string ForwardRewrite(std::string text);
  static std::string BackRewrite(std::string text);

 private:
  LogComponentPtr log_;
  ThreadRunner* pool_;
};

}  // namespace zarn
