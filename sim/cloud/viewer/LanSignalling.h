#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zarn/protocol/messages/lan.pb.h"

namespace cloud::viewer {

using Timeout = std::chrono::milliseconds;

struct LanSignallingOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  // "SHA256:" and the unpadded base64 digest of the host's certificate; empty: not pinned.
  std::string fingerprint;
  bool hello = true;         // send a hello first and the peer signals in field 4; else field 1
  Timeout pingEvery{20000};  // zero: no pings
  bool tls = true;           // false: plain TCP, for hostile tests only
  std::string source;        // the local address to connect from; empty: the system's choice
};

// The host address, port and fingerprint of a direct-connection link
// ("zarn://host:port/?...&SSLFingerprint=SHA256%3A...&..."); nullopt when it does not read.
std::optional<LanSignallingOptions> ParseLanLink(const std::string& link);

// The test viewer's transport over the LAN protocol: a TLS 1.2+ client to the host's LAN port
// with the certificate pinned by its fingerprint, varint32-framed ConnectLocalClientMesg out and
// ConnectLocalServerMesg in. Connects only where the loopback rule allows.
class LanSignalling {
 public:
  explicit LanSignalling(LanSignallingOptions options);
  ~LanSignalling();
  LanSignalling(const LanSignalling&) = delete;
  LanSignalling& operator=(const LanSignalling&) = delete;

  // TCP, TLS, then the hello when asked. False (with Error()) when it fails.
  bool Open(Timeout timeout = Timeout(10000));
  std::string Error() const;
  void Close();

  void Send(const zarn::connect::ConnectLocalClientMesg& message);
  void SendRaw(std::string bytes);
  void SendHello();
  void SendPing();
  // A peer signal in field 4 after a hello, else in field 1.
  void SendPeerSignal(const std::string& connectionId, const std::string& data,
                      const std::string& code = {});

  // Called on the I/O thread for each received peer signal.
  void OnPeerSignal(std::function<void(const zarn::connect::ConnectZarnMesgPeerSignal&)> handler);

  // Called on the I/O thread, with the error's text, when the host closes the connection or it
  // fails after Open (not when Close ends it).
  void OnEnded(std::function<void(const std::string&)> handler);

  std::vector<zarn::connect::ConnectLocalServerMesg> Received() const;
  size_t ServerHellos() const;
  bool Ended() const;  // the host closed the connection
  bool WaitFor(
      const std::function<bool(const std::vector<zarn::connect::ConnectLocalServerMesg>&)>& done,
      Timeout timeout) const;
  bool WaitForEnd(Timeout timeout) const;
  // The first received peer signal of `connectionId`, waiting for it.
  std::optional<zarn::connect::ConnectZarnMesgPeerSignal> WaitForPeerSignal(
      const std::string& connectionId, Timeout timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cloud::viewer
