#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zarn/protocol/messages/cloud_client.pb.h"
#include "zarn/protocol/messages/cloud_server.pb.h"
#include "zarn/protocol/messages/relay.pb.h"

namespace cloud::viewer {

using Timeout = std::chrono::milliseconds;

struct CloudSignallingOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  bool tls = false;
  std::filesystem::path caFile;  // TLS: the only trusted root
  std::vector<std::string> tokens;
  // 1 Viewer; 2 Connect signs on as a device (for tests that play the host's part).
  int clientType = 1;
  std::string presence;  // length-prefixed, sent with Connect when not empty
  bool allowUnauthorized = false;
  bool sendConnect = true;  // false: the test sends its own first frame
};

// The test viewer's transport through the cloud stand-in: signs on (plain or TLS against a CA
// file), records every server message, tracks presence, and sends peer signals, revoke-my-access
// notices and Wake-on-LAN broadcasts. Connects only where the loopback rule allows.
class CloudSignalling {
 public:
  explicit CloudSignalling(CloudSignallingOptions options);
  ~CloudSignalling();
  CloudSignalling(const CloudSignalling&) = delete;
  CloudSignalling& operator=(const CloudSignalling&) = delete;

  // TCP, TLS when asked, then the Connect message. False (with Error()) when it fails.
  bool Open(Timeout timeout = Timeout(10000));
  std::string Error() const;
  void Close();

  void Send(const zarn::connect::ConnectClientMesg& message);
  void SendRaw(std::string bytes);
  // A peer signal to a device: connection id, data (a length-prefixed PeerConnectionMesg) and
  // the share link's code when not empty.
  void SendPeerSignal(const std::string& deviceId, const std::string& connectionId,
                      const std::string& data, const std::string& code = {});
  void SendRevokeMyAccess(const std::string& deviceId);
  void BroadcastWol(const std::vector<std::string>& macAddresses);

  // Called on the I/O thread for each received peer signal (sender id, signal).
  void OnPeerSignal(
      std::function<void(const std::string&, const zarn::connect::ConnectZarnMesgPeerSignal&)>
          handler);

  std::vector<zarn::connect::ConnectServerMesg> Received() const;
  // Presence as last told, by client id.
  std::map<std::string, bool> Presence() const;
  bool Ended() const;  // the server ended the stream
  bool WaitFor(
      const std::function<bool(const std::vector<zarn::connect::ConnectServerMesg>&)>& done,
      Timeout timeout) const;
  bool WaitForEnd(Timeout timeout) const;
  // The first received message that `match` accepts, waiting for it.
  std::optional<zarn::connect::ConnectServerMesg> WaitForMessage(
      const std::function<bool(const zarn::connect::ConnectServerMesg&)>& match,
      Timeout timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cloud::viewer
