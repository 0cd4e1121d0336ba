#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/base/ThreadRunnerASIO.h"
#include "zarn/base/TimeVal.h"
#include "zarn/connect/cloud/AsyncSocketASIOProtobuff.h"
#include "zarn/connect/cloud/ConnectPeerBridge.h"
#include "zarn/net/ServerASIO.h"
#include "zarn/protocol/messages/PeerSignalling.h"
#include "zarn/protocol/messages/lan.pb.h"

namespace zarn {

// The LAN connection server: viewers on the local network reach the host without the cloud.
// It listens on a TCP port of every IPv4 interface, wraps each connection in TLS with the host's
// certificate and carries the viewer's peer signals as a Session. Sessions hand their messages
// on through PeerMesgReceived like the cloud client does, and answers come back through
// SendMessageToPeer.
//
// Threads: everything but the socket work runs on the owner runner given at construction: the
// owner calls Start, Stop, SetCertificate, SetV2Enabled and the bridge operations there, and
// PeerMesgReceived is emitted there. Socket work runs on the server's own I/O thread
// ("com.tevlo.localserver"). The owner runner must outlive this object.
//
// Each session gets a peer id of its own ("lan-" and a counter), so an answer reaches only the
// viewer whose connection it belongs to, and it keeps the connection id of its first signal:
// signals for another connection id are dropped. A session that has not completed the TLS
// handshake and sent a valid message within kHandshakeLimit is closed, and so is one that sends
// no peer signal within kSignalLimit of its first valid message or stays silent (no peer signal
// or ping) for kIdleLimit after that: a connection must not hold a slot it does not use. Beyond
// kMaxSessions new connections are closed at accept. Beyond kMaxSessionsPerAddress from one
// remote address, up to kRefusedPerAddress more are let through the TLS handshake only to learn
// why they are refused: their first peer signal is answered with a close (ServiceNotAvailable)
// and the connection ends, at the latest after kHandshakeLimit; the rest are closed at accept.
class ConnectLocalServer : public ConnectPeerBridge {
 public:
  static constexpr size_t kMaxSessions = 64;
  static constexpr size_t kMaxSessionsPerAddress = 8;
  static constexpr size_t kRefusedPerAddress = 2;
  static constexpr TimeVal kHandshakeLimit = TimeVal::FromSeconds(10);
  static constexpr TimeVal kSignalLimit = TimeVal::FromSeconds(60);
  static constexpr TimeVal kIdleLimit = TimeVal::FromSeconds(600);
  static constexpr std::string_view kPeerIdPrefix = "lan-";

  using Socket =
      AsyncSocketASIOProtobuff<connect::ConnectLocalClientMesg, connect::ConnectLocalServerMesg>;
  class Session;

  // Builds the "connect_local" log component and the TLS context (TLS 1.2 at least,
  // compression off); starts no thread.
  ConnectLocalServer(const std::shared_ptr<Logger::LogComponent>& log, ThreadRunner* ownerRunner);
  // Drops the acceptor, then the sessions, then stops the I/O thread.
  ~ConnectLocalServer() override;
  ConnectLocalServer(const ConnectLocalServer&) = delete;
  ConnectLocalServer& operator=(const ConnectLocalServer&) = delete;

  // Installs the host's certificate and private key (both DER) for connections accepted from
  // now on. Failures are logged.
  void SetCertificate(const std::string& certificateDer, const std::string& privateKeyDer);
  // Starts the I/O thread on first use and listens on `port`; nothing while an acceptor exists,
  // even one whose Listen failed, until Stop.
  void Start(uint16_t port);
  // Closes the listening socket; open sessions stay.
  void Stop();
  // The acceptor while started (listening or not), else null: the owner reads its port.
  const ServerASIO* Acceptor() const { return acceptor_.get(); }

  // Copied into each new session and reported to its viewer in the server hello.
  void SetV2Enabled(bool enabled) { v2Enabled_ = enabled; }
  bool V2Enabled() const { return v2Enabled_; }

  size_t SessionCount() const { return sessions_.size(); }

  // Bridge operations: the session whose peer id and connection id match, the first accepted
  // when several do.
  void SendMessageToPeer(const std::string& peerId, const std::string& connectionId,
                         const std::string& data, const std::string& preConnectAuthCode,
                         bool flag) override;
  BridgeInfo GetPeerInfo(const std::string& peerId, const std::string& connectionId) override;
  // Closes the session that carries the connection, behind the messages sent to it before.
  void EndPeerConnection(const std::string& peerId, const std::string& connectionId) override;

 private:
  // Logs the first refusal of each kind in a burst (refusals less than kBurstGap apart).
  enum class Refusal {
    kFrameTooLarge,
    kMalformedPrefix,
    kHandshakeTimeout,
    kSessionLimit,
    kAddressLimit,
    kNoSignal,
    kIdle,
    kCount
  };
  struct BurstLog {
    bool any = false;
    TimeVal last;
    uint64_t suppressed = 0;
  };
  static constexpr TimeVal kBurstGap = TimeVal::FromSeconds(10);

  void OnNewClient(std::shared_ptr<asio::ip::tcp::socket> socket);
  void RemoveSession(const std::error_code& error, const std::shared_ptr<Session>& session);
  void OnHandshakeLimit(const std::weak_ptr<Session>& session);
  // Closes a session past its signal or idle limit, else checks again when the next one is due.
  void CheckActivity(const std::weak_ptr<Session>& session);
  std::shared_ptr<Session> FindSession(const std::string& peerId,
                                       const std::string& connectionId) const;
  void EraseSession(const std::shared_ptr<Session>& session);
  void LogRefusal(Refusal refusal, const std::string& detail);

  std::shared_ptr<Logger::LogComponent> log_;
  ThreadRunner* ownerRunner_;
  asio::ssl::context tls_;
  std::unique_ptr<ThreadRunnerASIO> ioRunner_;
  std::vector<std::shared_ptr<Session>> sessions_;
  std::unique_ptr<ServerASIO> acceptor_;
  bool v2Enabled_ = true;
  uint64_t nextPeerNumber_ = 1;
  BurstLog refusals_[static_cast<size_t>(Refusal::kCount)];
  SignalConnections connections_;
};

// One LAN connection: its TLS message socket and the LAN protocol state. Lives on the owner
// runner; its socket lives on the I/O runner and is shared with the sends in flight, so a
// removed session never leaves a completion without its socket.
class ConnectLocalServer::Session : public ConnectPeerBridge {
 public:
  using PeerMesgSignal = signals::signal<void(const ConnectInterface::PeerMesg&)>;

  // `peerId` is the id its peer messages carry once the first signal has arrived. Its peer
  // messages are emitted through `peerMesgOut` (the server's PeerMesgReceived), which must
  // outlive the session.
  Session(const std::shared_ptr<Logger::LogComponent>& log, ThreadRunner* ownerRunner,
          ThreadRunner* ioRunner, bool v2Enabled, std::string peerId,
          std::shared_ptr<asio::ip::tcp::socket> socket, asio::ssl::context& tls,
          const BridgeInfo& bridgeInfo, const PeerMesgSignal& peerMesgOut);
  // Closes the connection.
  ~Session() override;

  // Sends a peer signal to the viewer; the peer id and the flag are not used.
  void SendMessageToPeer(const std::string& peerId, const std::string& connectionId,
                         const std::string& data, const std::string& preConnectAuthCode,
                         bool flag) override;
  BridgeInfo GetPeerInfo(const std::string& peerId, const std::string& connectionId) override;

  // Applies one client message, read at `now`. A peer signal's data and code are lent to the
  // emitted PeerMesg and are back in `message` on return.
  void OnMesg(connect::ConnectLocalClientMesg& message, TimeVal now);
  // Starts the TLS handshake on the I/O runner.
  void Start();
  // Marks the session as refused (before Start): its first peer signal is answered with a close
  // and ends it instead of being passed on.
  void Refuse() { refused_ = true; }
  bool Refused() const { return refused_; }

  // Both empty until the first accepted peer signal, then fixed.
  const std::string& PeerId() const { return peerId_; }
  const std::string& ConnectionId() const { return state_.connectionId; }
  // The TLS handshake completed and a message with a known field was read.
  bool GotValidMessage() const { return gotValidMessage_; }
  // When the first valid message was applied.
  TimeVal ValidSince() const { return validSince_; }
  // A peer signal was passed on.
  bool GotSignal() const { return gotSignal_; }
  // When the last peer signal or ping was applied.
  TimeVal LastActive() const { return lastActive_; }

  // Emitted once, on the owner runner, when the socket fails, the peer closes, more than
  // kMaxQueuedBytes of answers wait for the viewer, or a refused session has answered its first
  // peer signal.
  signals::signal<void(const std::error_code&)> Closed;

 private:
  // Frames read on the I/O thread and not yet applied on the owner runner. The socket checks
  // each frame's length there and hands over the complete frames of a read at once, as bytes;
  // the owner parses and applies them in order. Parsing where they are applied keeps the
  // messages in the owner's cache instead of moving each one across cores.
  struct Inbox {
    // Frames are copied into chunks of at least kChunkBytes, so that a backlog grows by chunks
    // instead of by copying what is queued. Memory a session keeps between reads: up to
    // kKeepChunks emptied chunks, none over kChunkBytes, and a message that held more than
    // kReuseBytes is dropped after use, so that a burst of large frames is not held for the
    // session's life.
    static constexpr size_t kChunkBytes = 64 * 1024;
    static constexpr size_t kKeepChunks = 4;
    static constexpr size_t kReuseBytes = 256;
    // Frames waiting for the owner beyond which the socket stops reading until the next drain:
    // a viewer sending faster than the owner applies is slowed down by TCP, and what waits here
    // stays bounded.
    static constexpr size_t kHoldBytes = 1024 * 1024;

    std::mutex mutex;
    std::vector<std::string> chunks;  // complete frames, in order; guarded by mutex
    std::vector<std::string> spare;   // emptied chunks to fill again; guarded by mutex
    size_t bytes = 0;                 // bytes in chunks; guarded by mutex
    size_t largestFrame = 0;          // bytes of the largest frame in chunks; guarded by mutex
    bool scheduled = false;           // a drain task is posted; guarded by mutex
    bool held = false;                // the socket holds its reads until a drain; guarded by mutex
    // The socket failed at its output bound (set on the I/O thread): what waits here is not
    // applied, as the session's close would not apply it either once it ran.
    std::atomic<bool> overrun{false};
  };

  // Answers framed on the owner runner and not yet handed to the socket. One task on the I/O
  // runner takes all that were framed until it runs, as one string: a burst of answers (a hello
  // for every 3 bytes a viewer sends) costs bytes here, not a posted task and a message each.
  // At most kMaxQueuedBytes wait here and as many in the socket's queue; past either bound the
  // session closes.
  struct Outbox {
    std::mutex mutex;
    std::string bytes;       // guarded by mutex
    bool scheduled = false;  // a flush task is posted; guarded by mutex
  };

  class InboxSocket;

  void DrainInbox();
  void Post(const connect::ConnectLocalServerMesg& message);
  // Logs why (once) and emits Closed; nothing more is applied or sent afterwards.
  void Close(const std::error_code& error);

  std::shared_ptr<Logger::LogComponent> log_;
  ThreadRunner* ioRunner_;
  const PeerMesgSignal& peerMesgOut_;
  BridgeInfo bridgeInfo_;
  const std::string assignedPeerId_;
  std::string peerId_;
  bool v2Enabled_;
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  std::shared_ptr<Outbox> outbox_ = std::make_shared<Outbox>();
  bool closed_ = false;                      // Close ran
  std::vector<std::string> draining_;        // the chunks being applied
  connect::ConnectLocalClientMesg message_;  // parsed into for each frame
  std::shared_ptr<Socket> socket_;
  LanConnectionState state_;
  bool gotValidMessage_ = false;
  TimeVal validSince_;
  bool gotSignal_ = false;
  TimeVal lastActive_;
  bool otherConnectionLogged_ = false;
  bool refused_ = false;   // see Refuse
  bool answered_ = false;  // a refused session's close went out: it ignores the rest
  // Filled for each emitted signal; kept so that its strings keep their memory.
  ConnectInterface::PeerMesg peer_;
  SignalConnections connections_;
};

}  // namespace zarn
