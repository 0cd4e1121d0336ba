#pragma once

#include <string>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/connect/app/SessionDisplayServer.h"
#include "zarn/ipc/IConnectServer.h"

namespace zarn {

// The session's display server in a build without virtual displays: it keeps a list of
// persistent displays (empty unless given) and applies the clearing rule to it. Remote sessions
// count as active while the service lists active connections to `server`, which must outlive
// this object. Used on one runner.
class InterimVirtualDisplayServer : public SessionDisplayServer {
 public:
  InterimVirtualDisplayServer(const LogComponentPtr& log, IConnectServer& server,
                              std::vector<std::string> persistentDisplays = {});

  void ClearPersistentDisplays(const std::string& reason) override;

  const std::vector<std::string>& PersistentDisplays() const { return persistent_; }

 private:
  LogComponentPtr log_;
  IConnectServer& server_;
  std::vector<std::string> persistent_;
};

}  // namespace zarn
