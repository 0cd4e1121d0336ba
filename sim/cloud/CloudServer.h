#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/CloudOptions.h"
#include "cloud/Directory.h"
#include "cloud/Faults.h"
#include "cloud/Recorder.h"
#include "cloud/RestApi.h"
#include "cloud/SignallingSession.h"
#include "zarn/protocol/messages/cloud_server.pb.h"
#include "zarn/protocol/messages/device_config.pb.h"
#include "zarn/protocol/messages/relay.pb.h"

namespace cloud::sim {

using Timeout = std::chrono::milliseconds;

struct ForceDisconnect {
  std::string connectionId;
  std::string email;
  bool all = false;
};

// The cloud stand-in: signalling service and REST API on the cloud port, web application on the
// web port, all on loopback. Control calls are thread-safe: they run on the I/O thread
// ("sim.cloud.io") and wait for it, except when made on it.
class CloudServer {
 public:
  explicit CloudServer(CloudOptions options);
  ~CloudServer();
  CloudServer(const CloudServer&) = delete;
  CloudServer& operator=(const CloudServer&) = delete;

  // Throws std::runtime_error when a port cannot be had or the bind address is not allowed.
  Endpoints Start();
  void Stop();  // closes every socket
  Endpoints GetEndpoints() const;

  RestApi& Rest();
  cloud::sim::Faults& Faults();
  Recorder& Rec();
  Directory& Dir();

  AccountId AddAccount(Profile profile);
  std::string IssueAccountToken(const std::string& email, MintOptions options = {});
  DeviceId EnrolDevice(std::optional<std::string> id = {});
  std::string DeviceToken(const DeviceId& id);
  void CreateInvite(const std::string& code, const std::string& email,
                    InviteFlow flow = InviteFlow::Direct);
  // The id the next viewer connection gets (default "v-" and 12 hex digits).
  void SetNextViewerId(std::string id);

  std::optional<DeviceView> Device(const DeviceId& id);
  bool WaitForSignOn(const DeviceId& id, Timeout timeout, int signOns = 1);
  bool WaitForConnections(int n, Timeout timeout);
  std::vector<Violation> Violations();
  std::string Transcript();

  // Pushes: sent at once to an online client, otherwise kept for the device's next sign-on.
  void SetIceServers(const zarn::connect::ConnectServerMesgIceServers& list);
  void SetDeviceConfig(const DeviceId& device, const zarn::connect::ConnectDeviceConfig& config);
  void RemoveDeviceConfig(const DeviceId& device);
  void SetDeviceName(const DeviceId& device, const std::string& name);
  void ForceDisconnect(const DeviceId& device, const cloud::sim::ForceDisconnect& which);
  void RequestDiagnostics(const DeviceId& device, const std::string& nonce);
  void RequestRedeem(const DeviceId& device, const std::string& code,
                     const std::string& replaceTokenId = {});
  void RequireIdToken(const DeviceId& device, const std::string& state, const std::string& code);
  // AuthCompleted with a new account token for `email` and its profile; returns the token.
  std::string CompleteAuth(const DeviceId& device, const std::string& state,
                           const std::string& email);
  void UpdateTokens(const DeviceId& device, const std::vector<std::string>& tokens);
  // The device's held tokens again, same jti, new texts.
  void RotateTokens(const DeviceId& device);
  void RevokeToken(const std::string& jti);
  void PresenceAllOffline(const std::string& client);
  // An Incomming from a virtual viewer that has no socket.
  void Inject(const DeviceId& device, const std::string& fromPeer,
              const zarn::connect::ConnectZarnMesg& message,
              std::optional<zarn::connect::ConnectServerMesgPeerInfo> profile, bool unauthorized);
  void SendRaw(const std::string& client, const std::string& bytes);
  // Close(code 1-5, text) on a client's connection, then the end of the stream.
  void CloseClient(const std::string& client, int code, const std::string& text);
  bool IsOnline(const std::string& client);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cloud::sim
