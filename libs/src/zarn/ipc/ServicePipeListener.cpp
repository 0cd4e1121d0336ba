/*
 * Decides which clients of one service endpoint get through. A new pipe must have a readable
 * identity, then fit the total count and the count for its account; a pipe that fails is logged
 * and closed, and one that passes is listed, wrapped in a buffered pipe and emitted through
 * Accepted. The mutex guards the list, which holds pipes only weakly and so keeps no client alive.
 */
#include "zarn/ipc/ServicePipeListener.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace zarn {

ServicePipeListener::ServicePipeListener(LocalEndpoint* endpoint, const ServicePipeLimits& limits,
                                         const LogComponentPtr& log, ThreadRunner* runner,
                                         ThreadRunner* timers)
    : endpoint_(endpoint),
      limits_(limits),
      log_((log ? log : LocalEndpointLogger())->CreateChild("servicepipe")),
      timers_(timers),
      connections_(runner, "spl") {
  // Listening waits for Start, so the owner can connect to Accepted first and miss no client.
  server_ = endpoint_->CreateServer(log_, runner);
  connections_.Add(server_->NewConnection.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_, [this](const std::shared_ptr<LocalPipe>& pipe) { OnNewConnection(pipe); })));
}

ServicePipeListener::~ServicePipeListener() {
  connections_.DisconnectAll(true);
  server_.reset();
}

void ServicePipeListener::Start() { server_->Listen(endpoint_); }

void ServicePipeListener::Stop() { server_->StopListening(); }

size_t ServicePipeListener::ClientCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  Prune();
  return clients_.size();
}

void ServicePipeListener::Prune() {
  // The flag catches a pipe that has closed while its owner still holds it; the weak pointer
  // catches one that was destroyed.
  clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                [](const Client& client) {
                                  return client.pipe.expired() || client.closed->load();
                                }),
                 clients_.end());
}

void ServicePipeListener::OnNewConnection(const std::shared_ptr<LocalPipe>& pipe) {
  const std::string& name = server_->Name();
  const std::optional<ClientIdentity> who = pipe->GetPeerIdentity();
  if (!who) {
    log_->Log(Logger::Error, "Refusing a client of {}: its credentials cannot be read", name);
    pipe->Close();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Prune();
    if (clients_.size() >= limits_.max_clients) {
      log_->Log(Logger::Error, "Refusing a client of {} (pid {}, uid {}): {} clients are connected",
                name, who->pid, who->uid, clients_.size());
      pipe->Close();
      return;
    }
    // Administrators skip this count but still use up the total. By default an ordinary uid with
    // eight open pipes has its ninth refused.
    if (!who->administrator) {
      const size_t of_account = static_cast<size_t>(
          std::count_if(clients_.begin(), clients_.end(),
                        [&](const Client& client) { return client.uid == who->uid; }));
      if (of_account >= limits_.max_clients_per_account) {
        log_->Log(Logger::Error,
                  "Refusing a client of {} (pid {}, uid {}): {} clients of its account are "
                  "connected",
                  name, who->pid, who->uid, of_account);
        pipe->Close();
        return;
      }
    }
    auto closed = std::make_shared<std::atomic<bool>>(false);
    // The slot captures only the shared flag, so it needs neither the mutex nor a living listener.
    pipe->Closed.connect([closed] { closed->store(true); });
    clients_.push_back(Client{pipe, closed, who->uid, who->administrator});
  }
  // The mutex is released by now, so a handler of Accepted may call ClientCount, which locks it
  // again.
  auto buffered = std::make_shared<LocalPipeWithBuffer>(pipe, limits_.max_frame_length);
  if (timers_) buffered->SetIncompleteFrameTimeout(timers_, limits_.incomplete_frame_timeout);
  Accepted(buffered, *who);
}

}  // namespace zarn
