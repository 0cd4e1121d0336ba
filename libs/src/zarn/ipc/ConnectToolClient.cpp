#include "zarn/ipc/ConnectToolClient.h"

#include <iostream>

namespace zarn {

ConnectToolClient::ConnectToolClient(const LogComponentPtr& log, ThreadRunner* runner,
                                     std::unique_ptr<ToolServiceLink> link, ExitFunction exit)
    : log_(log->CreateChild("tool")),
      exit_(std::move(exit)),
      connections_(runner, "tool"),
      timers_(runner),
      link_(std::move(link)) {}

ConnectToolClient::~ConnectToolClient() { link_.reset(); }

void ConnectToolClient::RunWhenReady(std::function<void()> job) {
  // Shared by this call's ready and time-out slots: whichever runs first wins.
  auto done = std::make_shared<bool>(false);

  connections_.Add(link_->Ready.connect(
      SignalConnections::AsyncWithLifetimeCheck(connections_, [this, done, job = std::move(job)] {
        if (*done) return;
        *done = true;
        job();
        timers_.RunAsync([this] { Quit(); }, TimeVal::FromMilliseconds(kQuitDelayMs));
      })));

  link_->Connect();

  timers_.RunAsync(
      [this, done] {
        if (*done) return;
        *done = true;
        std::cerr << "Could not reach the running Connect service within " << kReachTimeoutSeconds
                  << "s. The service may not be running or may be too old; try restarting or "
                     "updating the service. If you explicitly want to run without contacting the "
                     "system service, retry with --localonly."
                  << std::endl;
        exit_(kExitUnreachable);
      },
      TimeVal(kReachTimeoutSeconds, 0));
}

void ConnectToolClient::Quit() { exit_(0); }

std::optional<std::pair<std::string, std::string>> SplitConfigAssignment(const std::string& text) {
  const size_t equals = text.find('=');
  if (equals == std::string::npos || equals == 0) return std::nullopt;
  return std::make_pair(text.substr(0, equals), text.substr(equals + 1));
}

}  // namespace zarn
