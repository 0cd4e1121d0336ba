#pragma once

#include <memory>

#include "zarn/base/Logger.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/ipc/ConnectToolClient.h"

namespace zarn {

// The client of the command-line tool modes. Without `localOnly` it talks to the running
// service on its tools pipe. With it, it first starts a service of its own in this process
// ("Starting local server"), on pipes of fresh random names open to this account only, and talks
// to that one over its tools pipe; the in-process service stops with the client. `exit` ends the
// event loop with a code (default: QCoreApplication::exit). Call on the Qt main thread.
std::unique_ptr<ConnectToolClient> CreateToolClient(const LogComponentPtr& log,
                                                    ThreadRunner* runner, bool localOnly,
                                                    ConnectToolClient::ExitFunction exit = {});

}  // namespace zarn
