#pragma once

#include <memory>

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/ipc/ConnectToolClient.h"
#include "zarn/ipc/LocalClientIOAdapter.h"
#include "zarn/ipc/RemoteConnectServer_Client.h"

namespace zarn {

// The connection of a process to the service: the pipe client, kept connected by an adapter,
// and word of when it is usable (connected and holding the service's configuration) and when
// it was lost. Lives on one runner.
class RemoteConnectServer_AutoClient {
 public:
  using Adapter = LocalClientIOAdapter<RemoteConnectServer_Client>;

  RemoteConnectServer_AutoClient(const LogComponentPtr& log, ThreadRunner* runner,
                                 std::unique_ptr<LocalEndpoint> endpoint);
  ~RemoteConnectServer_AutoClient();

  RemoteConnectServer_Client* client() { return client_.get(); }
  Adapter* adapter() { return adapter_.get(); }

  // Connected and the service's configuration arrived; once after every (re)connection.
  signals::signal<void()> Ready;
  // The connection went down or an attempt failed; the number of such events since Ready.
  signals::signal<void(int)> ConnectionLost;

 private:
  void OnAdapterState(int oldState, int newState);
  void OnConfigChanged();

  LogComponentPtr log_;
  ThreadRunner* runner_;
  std::unique_ptr<RemoteConnectServer_Client> client_;
  std::unique_ptr<Adapter> adapter_;
  SignalConnections connections_;
  bool ready_ = false;
  int consecutiveLosses_ = 0;
};

// The tool modes' link to the service over an auto-reconnecting client.
class AutoClientToolLink : public ToolServiceLink {
 public:
  explicit AutoClientToolLink(RemoteConnectServer_AutoClient& autoClient);
  // Owns the auto client.
  explicit AutoClientToolLink(std::unique_ptr<RemoteConnectServer_AutoClient> autoClient);
  void Connect() override { autoClient_.adapter()->Connect(); }
  ConnectConfig& Config() override { return *config_; }
  void ResetAllSettings() override { autoClient_.client()->ResetAllSettings(); }
  IConnectServer& Server() override { return *autoClient_.client(); }

 private:
  std::unique_ptr<RemoteConnectServer_AutoClient> owned_;
  RemoteConnectServer_AutoClient& autoClient_;
  std::shared_ptr<ConnectConfig> config_;
  SignalConnections connections_;
};

// The client of the tool modes: talks to the running service over its tools endpoint and ends
// the process through the Qt event loop (QCoreApplication::exit) unless told otherwise.
std::unique_ptr<ConnectToolClient> CreateServiceToolClient(
    const LogComponentPtr& log, ThreadRunner* runner, ConnectToolClient::ExitFunction exit = {});

}  // namespace zarn
