#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zarn/base/ByteStream.h"
#include "zarn/base/Logger.h"
#include "zarn/config/ConnectConfig.h"
#include "zarn/protocol/messages/local_service.pb.h"

namespace zarn {

// The service's settings as a process on a service pipe sees them: reads give the service's last
// push, writes and resets go to the service while the pipe is up and are dropped while it is
// down. Used on the pipe client's runner.
class RemoteConnectServer_ClientConfig : public ConnectConfig {
 public:
  RemoteConnectServer_ClientConfig() = default;
  ~RemoteConnectServer_ClientConfig() override;

  void ReadValue(ConfigEntry& entry) override;
  bool WriteValue(const ConfigEntry& entry) override;
  void RemoveValue(const ConfigEntry& entry) override;
  void SetSecureValueSuffix(const std::string&) override {}

  void SetOutput(ByteOutputStream* output) { output_ = output; }
  // Replaces the mirror with the service's whole configuration and announces it with the empty
  // key, which stands for every key.
  void ReplaceAll(const connect::ServerConfigMesg& message);

 private:
  ByteOutputStream* output_ = nullptr;
  std::vector<ConfigEntry> entries_;
};

// A snapshot of the service's settings for a child process of a connection; writes do nothing.
class RemoteReadonlyConfig : public ConnectConfig {
 public:
  RemoteReadonlyConfig() = default;
  ~RemoteReadonlyConfig() override;

  void ReadValue(ConfigEntry& entry) override;
  bool WriteValue(const ConfigEntry&) override { return true; }
  void RemoveValue(const ConfigEntry&) override {}
  void SetSecureValueSuffix(const std::string&) override {}

  // Reads one framed configuration; false, keeping the old entries, when none could be read.
  bool LoadFromBytes(Logger::LogComponent& log, const std::string& bytes);

 private:
  std::vector<ConfigEntry> entries_;
};

// The framed snapshot a child process loads: every setting except the secure ones and
// "CloudDeviceConfig". Empty when it does not fit in 2 MiB.
std::optional<std::string> SerializeConfigForProxy(ConnectConfig& config);

// The whole configuration as the service pushes it to its pipe clients: every secure setting
// blanked, except that the tokens keep their claims without their signatures so that a client
// can list and remove users.
connect::ServerConfigMesg ConfigForClients(ConnectConfig& config);

}  // namespace zarn
