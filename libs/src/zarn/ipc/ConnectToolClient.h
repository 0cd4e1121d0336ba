#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/base/TrackedRunner.h"
#include "zarn/config/ConfigEntry.h"
#include "zarn/config/ConnectConfig.h"
#include "zarn/ipc/IConnectServer.h"

namespace zarn {

// The tool's connection to the running service: a client of the service protocol on one pipe
// that connects, and reconnects, on its own.
class ToolServiceLink {
 public:
  virtual ~ToolServiceLink() = default;
  // Starts connecting; keeps retrying until destroyed.
  virtual void Connect() = 0;
  // The service's settings as this client mirrors them: reads see the service's last push,
  // writes and resets are sent to the service. Each push of the whole configuration emits
  // ValueChanged with the empty key. Lives as long as the link.
  virtual ConnectConfig& Config() = 0;
  // Asks the service to reset every setting to its default.
  virtual void ResetAllSettings() = 0;
  // The service as this client sees it: its sign-in state, the requests a tool may make
  // (sign-in, connect-code redemption) and its auth completions. Lives as long as the link.
  virtual IConnectServer& Server() = 0;
  // The settings of the in-process service a "--localonly" tool runs; null otherwise.
  virtual ConnectConfig* InProcessServiceConfig() { return nullptr; }

  // Connected and holding the service's whole configuration; fires again after a reconnect.
  signals::signal<void()> Ready;
  // The service refused a request it gives no other answer to, by name ("ResetAllSettings").
  signals::signal<void(const std::string&)> Refused;
  // The service did not put a setting change into force: the setting and why.
  signals::signal<void(const std::string&, const std::string&)> SettingRefused;
};

// The client of the short command-line tool modes: connects to the service, runs the mode's one
// job once the service's configuration has arrived, and ends the process 2 seconds later with
// exit code 0; a service that cannot be reached within 15 seconds ends it with exit code 1 and a
// hint on standard error. Settings changes that the service did not take end it with exit code 2
// and a line per setting on standard error; a direct-connection link that cannot be made ends
// it with exit code 4. Lives on one runner (the main thread's); not
// thread-safe.
class ConnectToolClient {
 public:
  static constexpr int kReachTimeoutSeconds = 15;
  static constexpr int64_t kQuitDelayMs = 2000;
  static constexpr int kExitUnreachable = 1;
  static constexpr int kExitNotApplied = 2;
  static constexpr int kExitNoLink = 4;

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
  ConnectConfig* GetConfig() { return &link_->Config(); }

  // Sets "key=value" texts on the service, in order. Texts without a key are skipped. A key that
  // is no setting or a value it cannot take is reported on standard error; every change sent
  // must show up in a configuration push from the service before the process ends, else it is
  // reported as not applied.
  void SetConfigValues(const std::vector<std::string>& texts);
  // Asks the service to reset every setting to its default; a refusal is reported on standard
  // error and makes the exit code 2.
  void ResetAllSettings();
  // Asks the service to reset every registered setting.
  void RemoveAllConfig();
  // The installation-info document on standard output.
  void PrintInstallationInfo();
  // The direct-connection link on standard output. Without one (an unreadable host certificate,
  // a port out of range) it is logged on `log`, said on standard error, and the process ends
  // with exit code 4.
  void PrintCloudlessUrl(Logger::LogComponent& log);

 private:
  void OnConfigPushed();
  void OnSettingRefused(const std::string& setting, const std::string& reason);
  void Quit();

  LogComponentPtr log_;
  ExitFunction exit_;
  SignalConnections connections_;
  // The quit and time-out timers; dropped with the client.
  TrackedRunner timers_;
  // Changes sent to the service and not yet seen in one of its pushes.
  std::vector<ConfigEntry> unconfirmed_;
  bool push_watched_ = false;
  bool settings_failed_ = false;
  bool no_link_ = false;
  // Destroyed first: no notification reaches a half-destroyed client.
  std::unique_ptr<ToolServiceLink> link_;
};

// Splits one "serverconfig" text at its first "=" into key and value (the value may be empty
// and may hold further "="). Nothing for a text without "=" or starting with it.
std::optional<std::pair<std::string, std::string>> SplitConfigAssignment(const std::string& text);

// The installation-info document: "deviceId" and "users" from the stored tokens of `view`, and
// "connectSettings" with the cloud configuration's name when an in-process service's own
// settings are given and hold one. Keys in ascending order.
nlohmann::json BuildInstallationInfo(ConnectConfig& view, ConnectConfig* inProcessService);

}  // namespace zarn
