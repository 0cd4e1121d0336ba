/*
 * Runs one job of a command-line tool against the service and turns the outcome into an exit code.
 * RunWhenReady waits for the link, runs the job and schedules Quit; the other public methods are
 * the work such a job does through the link's configuration. Setting changes are remembered in
 * `unconfirmed_` until a push from the service shows them or a refusal names them. Quit reads what
 * is left there, together with the failure flags, so answers count only if they arrive before it
 * runs. There is no locking, as all of this belongs on the runner's thread.
 */
#include "zarn/ipc/ConnectToolClient.h"

#include <iostream>

#include "zarn/base/HostName.h"
#include "zarn/config/ConfigKeys.h"
#include "zarn/net/core/ConnectTokens.h"
#include "zarn/net/core/Url.h"
#include "zarn/protocol/messages/device_config.pb.h"

namespace zarn {

namespace {

// The current value of a registered setting; nothing for a name that is no setting.
std::optional<ConfigEntry> CurrentValue(ConnectConfig& config, const std::string& name) {
  const ConfigEntry* key = FindConfigKey(name);
  if (!key) return std::nullopt;
  // Works on a copy, so the registered entry stays as it is and the caller can keep the result as
  // a snapshot.
  ConfigEntry entry = *key;
  config.GetValue(entry);
  return entry;
}

}  // namespace

ConnectToolClient::ConnectToolClient(const LogComponentPtr& log, ThreadRunner* runner,
                                     std::unique_ptr<ToolServiceLink> link, ExitFunction exit)
    : log_(log->CreateChild("tool")),
      exit_(std::move(exit)),
      connections_(runner, "tool"),
      timers_(runner),
      link_(std::move(link)) {}

// `link_` is the last member and would go first anyway; the explicit reset keeps that order
// independent of how the members are arranged.
ConnectToolClient::~ConnectToolClient() { link_.reset(); }

void ConnectToolClient::RunWhenReady(std::function<void()> job) {
  // Shared by this call's ready and time-out slots: whichever runs first wins.
  auto done = std::make_shared<bool>(false);

  // Connected before `Connect()` is called, so that an early Ready cannot be missed.
  connections_.Add(link_->Ready.connect(
      SignalConnections::AsyncWithLifetimeCheck(connections_, [this, done, job = std::move(job)] {
        // Ready fires again after a reconnect, and it may also come after the time-out; in both
        // cases the job must not run.
        if (*done) return;
        *done = true;
        job();
        // The delay starts once the job has returned and gives the service time to answer with
        // pushes or refusals.
        timers_.RunAsync([this] { Quit(); }, TimeVal::FromMilliseconds(kQuitDelayMs));
      })));

  link_->Connect();

  timers_.RunAsync(
      [this, done] {
        // The timer is not cancelled on success. With readiness at 14 s the quit is due at 16 s,
        // and this slot, running at 15 s, must do nothing.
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

void ConnectToolClient::SetConfigValues(const std::vector<std::string>& texts) {
  ConnectConfig& config = link_->Config();
  for (const std::string& text : texts) {
    const auto assignment = SplitConfigAssignment(text);
    if (!assignment) continue;
    const auto& [key, value] = *assignment;
    // Has to be read before the write below, as it is the only way to tell a real change from an
    // equal value.
    const std::optional<ConfigEntry> before = CurrentValue(config, key);
    if (!before) {
      std::cerr << "Unknown setting \"" << key << "\": nothing was changed." << std::endl;
      settings_failed_ = true;
      continue;
    }
    if (!config.SetValueFromString(key, value)) {
      std::cerr << "Could not set \"" << key << "\" to \"" << value
                << "\": not a valid value for this setting." << std::endl;
      settings_failed_ = true;
      continue;
    }
    // An equal value is not sent: the service already holds it.
    const std::optional<ConfigEntry> after = CurrentValue(config, key);
    // Stores the value as the configuration took it, not the text, so it can be compared with a
    // pushed entry. Setting one key twice to different values leaves two entries, each waiting for
    // its own value.
    if (after && !SameConfigValue(*before, *after)) unconfirmed_.push_back(*after);
  }
  // The service sends no reply to a change; it pushes its whole configuration after every change
  // it made. A change it refused never shows up there.
  if (!unconfirmed_.empty() && !push_watched_) {
    // A second call adds to the same list, so the signals are connected only once.
    push_watched_ = true;
    connections_.Add(config.ValueChanged.connect(SignalConnections::SameThreadWithLifetimeCheck(
        connections_, [this](const std::string& key) {
          // The empty key stands for a push of the whole configuration; a change signalled under a
          // setting's own name confirms nothing.
          if (key.empty()) OnConfigPushed();
        })));
    // A change the service refuses (or keeps out of force) comes with its reason.
    connections_.Add(link_->SettingRefused.connect(SignalConnections::SameThreadWithLifetimeCheck(
        connections_, [this](const std::string& setting, const std::string& reason) {
          OnSettingRefused(setting, reason);
        })));
  }
}

void ConnectToolClient::OnSettingRefused(const std::string& setting, const std::string& reason) {
  const size_t erased = std::erase_if(
      unconfirmed_, [&setting](const ConfigEntry& expected) { return expected.name == setting; });
  // Nothing was waiting under this name, so the refusal does not concern a pending change of this
  // tool and leaves the exit code alone.
  if (erased == 0) return;
  std::cerr << "The service did not apply the change of \"" << setting << "\": " << reason << "."
            << std::endl;
  // The entry is already erased, so this flag is what still carries the failure to Quit.
  settings_failed_ = true;
}

void ConnectToolClient::OnConfigPushed() {
  ConnectConfig& config = link_->Config();
  std::erase_if(unconfirmed_, [&config](const ConfigEntry& expected) {
    // Pushes leave secret values out, so for those the push itself is all there is to see.
    if (expected.secure) return true;
    // A push that shows another value leaves the entry waiting, since a later one may still bring
    // the change.
    const std::optional<ConfigEntry> pushed = CurrentValue(config, expected.name);
    return pushed && SameConfigValue(*pushed, expected);
  });
}

void ConnectToolClient::ResetAllSettings() {
  // Connected before the request goes out. No entry is added to `unconfirmed_`, so a reset without
  // a refusal counts as done.
  connections_.Add(link_->Refused.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_, [this](const std::string& request) {
        if (request != "ResetAllSettings") return;
        std::cerr << "The service refused to reset the configuration." << std::endl;
        settings_failed_ = true;
      })));
  link_->ResetAllSettings();
}

void ConnectToolClient::RemoveAllConfig() {
  ConnectConfig& config = link_->Config();
  // Sends one reset per setting instead of a single request, and adds nothing to `unconfirmed_`.
  for (const ConfigEntry& entry : config.GetAllValues()) config.ResetValue(entry.name);
}

void ConnectToolClient::PrintInstallationInfo() {
  std::cout << BuildInstallationInfo(link_->Config(), link_->InProcessServiceConfig()).dump(2)
            << std::endl;
}

void ConnectToolClient::PrintCloudlessUrl(Logger::LogComponent& log) {
  ConnectConfig& config = link_->Config();
  std::string host = GetComputerNetBiosName();
  // A placeholder still yields a complete link in which the reader can fill in the name.
  if (host.empty()) host = "HOSTNAME";
  // A link with a port cut to 16 bits would point somewhere else.
  const int32_t port = config.GetRtcLocalServerPort();
  // Checked on the 32-bit value, before the cast: 70000 would otherwise turn into port 4464.
  if (port < 0 || port > 65535) {
    log.Log(Logger::Error, "RtcLocalServerPort {} is not a valid port", port);
    std::cerr << "No direct-connection link: the local server port " << port
              << " is not a valid port." << std::endl;
    // Only marks the failure; the process still ends through Quit after the usual delay.
    no_link_ = true;
    return;
  }
  const std::optional<std::string> link =
      BuildConnectionUrl(host, static_cast<uint16_t>(port), config.GetServerSelfSignedCertDer());
  if (!link) {
    log.Log(Logger::Error, "Unable to parse host self-signed cert");
    std::cerr << "No direct-connection link: the service holds no readable host certificate."
              << std::endl;
    no_link_ = true;
    return;
  }
  std::cout << *link << std::endl;
}

void ConnectToolClient::Quit() {
  for (const ConfigEntry& entry : unconfirmed_) {
    std::cerr << "The service did not apply the change of \"" << entry.name
              << "\": it refused it or never received it." << std::endl;
  }
  // A missing link takes precedence over failed settings, so the exit code is 4 even if both
  // happened.
  if (no_link_) return exit_(kExitNoLink);
  exit_(settings_failed_ || !unconfirmed_.empty() ? kExitNotApplied : 0);
}

std::optional<std::pair<std::string, std::string>> SplitConfigAssignment(const std::string& text) {
  const size_t equals = text.find('=');
  if (equals == std::string::npos || equals == 0) return std::nullopt;
  // For "key=" the second substr starts at 4, the length of the text, which is allowed and gives
  // an empty value.
  return std::make_pair(text.substr(0, equals), text.substr(equals + 1));
}

nlohmann::json BuildInstallationInfo(ConnectConfig& view, ConnectConfig* inProcessService) {
  const ConnectTokens tokens = view.GetServerAuthTokensEncoded();
  nlohmann::json users = nlohmann::json::array();
  for (const ConnectToken& token : tokens.tokens) {
    // Tokens without an email are left out; with none remaining, "users" is still present as an
    // empty array.
    if (!token.email.empty()) users.push_back(token.email);
  }
  nlohmann::json info = nlohmann::json::object();
  info["deviceId"] = tokens.GetDeviceId();
  info["users"] = std::move(users);
  if (inProcessService) {
    const auto device = inProcessService->GetCloudDeviceConfig();
    if (device && !device->config_name().empty()) {
      // Builds an array holding one object with the single key "configName". Without a named cloud
      // configuration the "connectSettings" key is absent rather than empty.
      info["connectSettings"] = nlohmann::json::array({{{"configName", device->config_name()}}});
    }
  }
  return info;
}

}  // namespace zarn
