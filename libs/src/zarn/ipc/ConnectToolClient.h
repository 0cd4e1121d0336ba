#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/base/TrackedRunner.h"

namespace zarn {

// The tool's connection to the running service: a client of the service protocol on one pipe
// that connects, and reconnects, on its own.
class ToolServiceLink {
 public:
  virtual ~ToolServiceLink() = default;
  // Starts connecting; keeps retrying until destroyed.
  virtual void Connect() = 0;

  // Connected and holding the service's whole configuration; fires again after a reconnect.
  signals::signal<void()> Ready;
};

// The client of the short command-line tool modes: connects to the service, runs the mode's one
// job once the service's configuration has arrived, and ends the process 2 seconds later with
// exit code 0; a service that cannot be reached within 15 seconds ends it with exit code 1 and a
// hint on standard error. Lives on one runner (the main thread's); not thread-safe.
class ConnectToolClient {
 public:
  static constexpr int kReachTimeoutSeconds = 15;
  static constexpr int64_t kQuitDelayMs = 2000;
  static constexpr int kExitUnreachable = 1;

  // Ends the event loop with an exit code (QCoreApplication::exit in the tool modes).
  using ExitFunction = std::function<void(int)>;

  ConnectToolClient(const LogComponentPtr& log, ThreadRunner* runner,
                    std::unique_ptr<ToolServiceLink> link, ExitFunction exit);
  ~ConnectToolClient();
  ConnectToolClient(const ConnectToolClient&) = delete;
  ConnectToolClient& operator=(const ConnectToolClient&) = delete;

  // Connects and runs `job` once when the service is ready, then exits 2 s later; exits with 1
  // after 15 s without readiness. Call on the runner's thread.
  void RunWhenReady(std::function<void()> job);

  ToolServiceLink& Link() { return *link_; }

 private:
  void Quit();

  LogComponentPtr log_;
  ExitFunction exit_;
  SignalConnections connections_;
  // The quit and time-out timers; dropped with the client.
  TrackedRunner timers_;
  // Destroyed first: no notification reaches a half-destroyed client.
  std::unique_ptr<ToolServiceLink> link_;
};

// Splits one "serverconfig" text at its first "=" into key and value (the value may be empty
// and may hold further "="). Nothing for a text without "=" or starting with it.
std::optional<std::pair<std::string, std::string>> SplitConfigAssignment(const std::string& text);

}  // namespace zarn
