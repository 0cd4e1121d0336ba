#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "cloud/CloudOptions.h"
#include "cloud/Directory.h"
#include "zarn/protocol/messages/cloud_client.pb.h"
#include "zarn/protocol/messages/cloud_server.pb.h"

namespace cloud::sim {

class Channel;
class Faults;
class Recorder;
struct FaultRule;
class SignallingSession;

// What one message a device sent to another client looked like.
struct SentMessage {
  std::string to;
  std::string data;
  bool allowUnauthorized = false;
  bool delivered = false;
};

// What the service knows about a device, kept across its connections.
struct DeviceView {
  DeviceId id;
  bool online = false;
  int signOns = 0;
  zarn::connect::ClientInfo clientInfo;
  std::vector<std::string> tokens;  // as last presented (Connect or UpdateTokens)
  bool allowUnauthorized = false;
  std::string presence;     // the length-prefixed presence as last received
  int presenceUpdates = 0;  // presence_info messages received after signing on
  std::vector<SentMessage> sends;
  int pings = 0;
};

// The signalling side the sessions share: clients, their views, pending pushes. I/O thread only.
class SignallingHub {
 public:
  virtual ~SignallingHub() = default;
  virtual asio::io_context& Io() = 0;
  virtual const CloudOptions& Options() const = 0;
  virtual Directory& Dir() = 0;
  virtual Recorder& Rec() = 0;
  virtual Faults& Fault() = 0;
  virtual std::string NextViewerId() = 0;
  virtual std::string WebUrl() const = 0;
  virtual zarn::connect::ConnectServerMesgIceServers IceServers() const = 0;
  virtual DeviceView& View(const DeviceId& id) = 0;
  // A client signed on (Connected sent); pending pushes for it are sent by the hub.
  virtual void SignedOn(const std::shared_ptr<SignallingSession>& session) = 0;
  virtual void Closed(SignallingSession* session) = 0;
  virtual std::shared_ptr<SignallingSession> Find(const std::string& clientId) = 0;
  virtual std::vector<std::shared_ptr<SignallingSession>> Online() = 0;
};

// One signalling connection, of a device or a viewer. I/O thread only.
class SignallingSession : public std::enable_shared_from_this<SignallingSession> {
 public:
  SignallingSession(SignallingHub& hub, std::shared_ptr<Channel> channel, int connection);

  void Start(std::string firstBytes);
  void Send(const zarn::connect::ConnectServerMesg& message);
  void SendRaw(std::string bytes);
  // Close(code, text), then the end of the stream.
  void CloseWith(int code, const std::string& text);
  void Drop();

  const std::string& Id() const { return id_; }
  bool IsDevice() const { return device_; }
  bool IsSignedOn() const { return signedOn_; }
  const std::string& Remote() const { return remote_; }
  // Device: the accounts its valid tokens authorise. Viewer: the accounts it signed on with.
  const std::set<std::string>& Accounts() const { return accounts_; }
  bool SharesAccountWith(const SignallingSession& other) const;
  const std::string& PresenceBytes() const { return presence_; }
  // The viewer's profile as relayed with its messages; nullopt without an account.
  std::optional<zarn::connect::ConnectServerMesgPeerInfo> Profile() const;

 private:
  void ReadMore();
  void Process();
  void Handle(const zarn::connect::ConnectClientMesg& message);
  void OnConnect(const zarn::connect::ConnectClientMesgConnect& connect);
  void FinishConnect(const zarn::connect::ConnectClientMesgConnect& connect);
  void OnSend(const zarn::connect::ConnectClientMesgSend& send);
  void OnPresence(const std::string& presence);
  void OnUpdateTokens(const zarn::connect::ConnectClientMesgUpdateTokens& update);
  void OnBroadcast(const zarn::connect::ConnectClientMesgBroadcastSend& broadcast);
  void OnRevoke(const zarn::connect::ConnectClientMesgRevokeTokens& revoke);
  // Honoured tokens of a list (accounts they name), with violations for the others in Strict.
  std::vector<std::string> Honoured(const std::vector<std::string>& tokens);
  bool CheckPresence(const std::string& presence, const char* where);
  void Violate(const std::string& what);
  void Note(const std::string& what);
  // Applies a fault rule; true when the caller goes on as usual. `resume` runs the held step.
  bool Apply(const std::optional<FaultRule>& rule, std::function<void()> resume);
  // Writes `bytes` one byte per opening of `gate`; what is sent meanwhile waits behind them.
  void SendByteByByte(std::string bytes, const std::string& gate);
  // What runs when the gate opens for the byte at `index`; on the thread that opened it.
  static std::function<void()> ByteStep(std::weak_ptr<SignallingSession> weak,
                                        std::shared_ptr<const std::string> bytes, std::string gate,
                                        size_t index);
  void WriteStep(const std::string& bytes, size_t index);
  // Ends the stream once everything queued, held-back output included, is out.
  void EndAfterWrites();

 public:
  // Presence of this client to the online clients sharing an account.
  void PresenceToSharing(bool online);

 private:
  SignallingHub& hub_;
  std::shared_ptr<Channel> channel_;
  const int connection_;
  std::string remote_;
  std::string buffer_;
  bool paused_ = false;
  bool closed_ = false;
  bool gotConnect_ = false;
  bool signedOn_ = false;
  bool device_ = false;
  bool ignorePings_ = false;
  bool withholdConnected_ = false;
  bool byteByByte_ = false;  // a byte-by-byte write runs: output goes to `deferred_`
  std::string deferred_;
  bool endAfterDeferred_ = false;
  std::string id_;
  std::set<std::string> accounts_;
  std::string presence_;
};

}  // namespace cloud::sim
