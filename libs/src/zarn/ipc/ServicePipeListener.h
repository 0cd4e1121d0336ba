#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/base/TimeVal.h"
#include "zarn/ipc/ClientIdentity.h"
#include "zarn/ipc/LocalEndpoint.h"
#include "zarn/ipc/LocalPipeWithBuffer.h"

namespace zarn {

// How much one local account can make the service hold through one of its world-open endpoints.
struct ServicePipeLimits {
  // The largest request a service client sends is a settings change carrying one value, which
  // is never larger than the configuration push the service sends it; a push stays far below
  // one MiB.
  static constexpr uint64_t kMaxFrameLength = 1024 * 1024;

  uint64_t max_frame_length = kMaxFrameLength;
  // Clients on the endpoint at once, and of one account other than root and the service's own.
  size_t max_clients = 64;
  size_t max_clients_per_account = 8;
  // A client that holds an incomplete frame this long is closed.
  TimeVal incomplete_frame_timeout = TimeVal::FromSeconds(30);
};

// Listens on one service endpoint and hands each client it admits to its owner as a buffered
// pipe with the endpoint's frame cap and incomplete-frame time-out, together with who the
// client is. A client over the count limits is closed at once. Every refusal is one log line
// for that client.
class ServicePipeListener {
 public:
  // Accepted clients are delivered on `runner`; `timers` runs the incomplete-frame checks.
  ServicePipeListener(LocalEndpoint* endpoint, const ServicePipeLimits& limits,
                      const LogComponentPtr& log, ThreadRunner* runner, ThreadRunner* timers);
  ~ServicePipeListener();
  ServicePipeListener(const ServicePipeListener&) = delete;
  ServicePipeListener& operator=(const ServicePipeListener&) = delete;

  void Start();
  void Stop();
  // Admitted clients whose pipes are still open.
  size_t ClientCount();

  signals::signal<void(std::shared_ptr<LocalPipeWithBuffer>, const ClientIdentity&)> Accepted;

 private:
  struct Client {
    std::weak_ptr<LocalPipe> pipe;
    std::shared_ptr<std::atomic<bool>> closed;
    uid_t uid;
    bool administrator;
  };

  void OnNewConnection(const std::shared_ptr<LocalPipe>& pipe);
  // Under the mutex: drops clients that are gone.
  void Prune();

  LocalEndpoint* endpoint_;
  const ServicePipeLimits limits_;
  LogComponentPtr log_;
  ThreadRunner* timers_;
  std::unique_ptr<LocalServer> server_;
  std::mutex mutex_;
  std::vector<Client> clients_;
  SignalConnections connections_;
};

}  // namespace zarn
