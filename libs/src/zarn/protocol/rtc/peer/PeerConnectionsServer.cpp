/*
 * Keeps a map from connection id to peer connection and wires each new connection's signals back
 * into the server. An offer for an unknown id leads to `InitNewPeerConnection`, which copies the
 * stored settings into one record, makes the peer, subscribes to it and inserts it; only then is
 * the offer delivered. Settings therefore have to be in place before the offer they are meant for.
 * Teardown is deferred: a close event on the data channel posts a `Close`, and the connection's
 * closed signal posts the erasure. `mapMutex_` guards the map alone and is released before signals
 * are raised.
 */
#include "zarn/protocol/rtc/peer/PeerConnectionsServer.h"

#include "rtc/RefCountedObject.h"
#include "rtc/Thread.h"
#include "zarn/base/ThreadRunnerRtc.h"
#include "zarn/connect/cloud/CloudProtocol.h"
#include "zarn/net/SelfSignedCertificate.h"
#include "zarn/protocol/rtc/peer/PeerConnection.h"
#include "zarn/protocol/rtc/peer/PeerConnection2.h"

namespace zarn {

namespace {

constexpr int32_t kStatsThreshold = Logger::Debug;

}  // namespace

PeerConnectionsServer::PeerConnectionsServer(const LogComponentPtr& parent)
    : log_(parent->CreateChild("pc_server")) {
  // The publisher exists only if the `pc_stats` child log lets Debug through; otherwise the
  // pointer stays null, which is why the uses below test it.
  if (log_->CreateChild("pc_stats")->Threshold() <= kStatsThreshold) {
    statsPublisher_ = std::make_unique<RtcStatsPublisherHttp>(log_);
    statsPublisher_->Start();
  }
}

PeerConnectionsServer::~PeerConnectionsServer() {
  // Cut every subscription before the connections go, so none of them reaches a half-destroyed
  // server from its destructor.
  connectionSignals_.DisconnectAll(false);
  streamSignals_.DisconnectAll(false);
}

void PeerConnectionsServer::SetIdentity(const std::string& certificateDer,
                                        const std::string& privateKeyDer) {
  certificate_ = certificateDer;
  privateKey_ = privateKeyDer;
}

void PeerConnectionsServer::SetIceServers(
    const std::vector<std::tuple<std::string, std::string, std::string>>& servers) {
  // Replaces the whole list. Connections already made keep the copy they were created with.
  iceServers_.clear();
  for (const auto& [url, username, password] : servers) {
    iceServers_.push_back(RtcIceServer{url, username, password, {}});
  }
}

void PeerConnectionsServer::SetTunnels(std::vector<ConnectServerInfo> tunnels) {
  if (!tunnels_) {
    tunnels_ = std::make_unique<TunnelToSocket>(log_);
    // Connected only in the creating branch: a second connect on a later call would report each
    // failure twice.
    tunnels_->SignalFailure.connect(this, &PeerConnectionsServer::OnTunnelFailure);
  }
  tunnels_->SetTunnels(std::move(tunnels));
}

void PeerConnectionsServer::OnPeerSignal(const std::string& peerId, const std::string& connectionId,
                                         const std::string& message) {
  // The shared pointer is copied under the lock and used after it. That keeps the connection alive
  // during delivery, and lets code reached from there take the non-recursive `mapMutex_` again
  // without deadlock.
  std::shared_ptr<RtcPeerInterface> connection;
  {
    std::lock_guard lock(mapMutex_);
    if (auto it = connections_.find(connectionId); it != connections_.end()) {
      connection = it->second;
    }
  }
  if (connection) {
    // A matching connection id is not enough: a message from a different peer is logged and
    // dropped, and the connection carries on.
    if (connection->GetPeerId() == peerId) {
      connection->OnReceivedSignalFromPeer(peerId, message);
    } else {
      log_->Log(Logger::Error, "Dropping message because peer id isn't exepected: {}, actual: {}",
                connection->GetPeerId(), peerId);
    }
    return;
  }
  bool useZrtc = false;
  if (IsPeerConnectionOfferMesg(*log_, message, useZrtc)) {
    connection = InitNewPeerConnection(log_, connectionId, {}, useZrtc, iceTransportsType);
    // Delivered after the subscriptions and the map entry exist, so whatever the connection emits
    // while handling the offer is already forwarded.
    if (connection) connection->OnReceivedSignalFromPeer(peerId, message);
    return;
  }
  if (IsPeerConnectionCloseMesg(*log_, message)) {
    log_->Log(Logger::Warn, "Ignoring close message from peer: {}", connectionId);
  } else {
    log_->Log(Logger::Warn,
              "Dropping peer signal: Could not find the connection id({}) and msg is not an offer",
              connectionId);
  }
}

// The lock ends on return, so the raw pointers hold only while something still shares the
// connections; a queued erasure may release them.
std::vector<RtcPeerInterface*> PeerConnectionsServer::GetPeerConnections() {
  std::lock_guard lock(mapMutex_);
  std::vector<RtcPeerInterface*> result;
  result.reserve(connections_.size());
  for (const auto& [id, connection] : connections_) result.push_back(connection.get());
  return result;
}

bool PeerConnectionsServer::GenerateIdentity(std::string* certificateDer,
                                             std::string* privateKeyDer) {
  // A static method has no `log_`, so it makes its own component once, on the first call.
  static const LogComponentPtr log = Logger::Instance()->CreateComponent("pc.server", {});
  if (!certificateDer || !privateKeyDer) return false;
  return GenerateHostIdentity(*log, *certificateDer, *privateKeyDer);
}

std::shared_ptr<RtcPeerInterface> PeerConnectionsServer::InitNewPeerConnection(
    const LogComponentPtr& log, const std::string& connectionId, const std::string& secondId,
    bool useZrtc, IceTransportsType iceTransports) {
  PeerCreation creation;
  creation.log = log;
  creation.connectionId = connectionId;
  creation.secondId = secondId;
  creation.useZrtc = useZrtc;
  creation.iceTransportsType = iceTransports;
  creation.certificate = certificate_;
  creation.privateKey = privateKey_;
  creation.iceServers = iceServers_;
  creation.minPort = iceMinPort;
  creation.maxPort = iceMaxPort;
  creation.proxy = proxy;
  if (useZrtc) {
    // Raised synchronously before the peer is made. With no receiver, both video factories stay
    // null in the record.
    factoryRequest(creation.encoderFactory, creation.decoderFactory);
    creation.audioDecoderFactory = zrtc::ZarnAudioDecoderFactory::Create();
  } else {
    creation.portAllocatorFactory = rtc::scoped_refptr<ProxyEnabledPortAllocatorFactory>(
        new rtc::RefCountedObject<ProxyEnabledPortAllocatorFactory>(rtc::Thread::Current(), proxy));
    // Both ends are needed: 35385 and 45385 set a range, while -1 with 45385 leaves the allocator
    // factory without one.
    if (iceMinPort != -1 && iceMaxPort != -1) {
      creation.portAllocatorFactory->SetPortRange(iceMinPort, iceMaxPort);
    }
  }
  std::shared_ptr<RtcPeerInterface> connection =
      peerFactory_ ? peerFactory_(creation) : CreateDefaultPeer(creation);
  // Nothing has been subscribed or inserted yet, so a failure leaves the server as it was.
  if (!connection) {
    log_->Log(Logger::Error, "Could not create peer connection: {}", connectionId);
    return nullptr;
  }

  // The slots hold a weak pointer because the connection owns the signals that own the slots; a
  // shared one would form a cycle and keep the connection alive.
  std::weak_ptr<RtcPeerInterface> weak = connection;
  connectionSignals_.Add(
      connection->outgoingSignal.connect(SignalConnections::SameThreadWithLifetimeCheck(
          connectionSignals_, [this, weak](RtcPeerInterface::PeerSignalType type,
                                           const std::string& peerId, const std::string& message) {
            if (auto c = weak.lock()) {
              peerSignal(type, peerId, c->GetConnectionId(), message, c->GetSecondId());
            }
          })));
  connectionSignals_.Add(connection->closed.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connectionSignals_, [this, weak](RtcPeerInterface::CloseReason reason) {
        if (auto c = weak.lock()) OnPeerConnectionClosing(c, reason);
      })));
  // Kept in a separate list so that cutting the stream subscriptions leaves those for signalling,
  // closing and stats in place.
  streamSignals_.Add(connection->newStream.connect(SignalConnections::SameThreadWithLifetimeCheck(
      streamSignals_,
      [this, weak](rtc::scoped_refptr<ConnectStreamInterface> stream, const std::string& label) {
        if (auto c = weak.lock()) OnPeerConnectionDataChannel(c, std::move(stream), label);
      })));
  {
    std::lock_guard lock(mapMutex_);
    connections_[connectionId] = connection;
  }
  connectionSignals_.Add(
      connection->candidatePolicy.connect(SignalConnections::SameThreadWithLifetimeCheck(
          connectionSignals_,
          [this, weak](const RtcIceCandidate& candidate, bool remote, bool& allow) {
            // `allow` is passed on by reference, so a receiver's verdict reaches the connection;
            // if nobody writes it, the connection's own value stands.
            if (weak.lock()) candidatePolicy(candidate, remote, allow);
          })));
  connectionSignals_.Add(
      connection->zrtcStats.connect(SignalConnections::SameThreadWithLifetimeCheck(
          connectionSignals_, [this, weak](const zrtc::PeerConnectionStats& report) {
            auto c = weak.lock();
            if (c && statsPublisher_) statsPublisher_->SetStats(c->GetConnectionId(), report);
          })));
  // Raised with the lock released, since a receiver may well call `GetPeerConnections`, which
  // takes it.
  SignalConnectionsChanged();
  return connection;
}

std::shared_ptr<RtcPeerInterface> PeerConnectionsServer::CreateDefaultPeer(PeerCreation& creation) {
  // Neither branch returns null, so the null check in `InitNewPeerConnection` serves factories
  // installed through `SetPeerFactory`.
  if (creation.useZrtc) {
    auto connection = std::make_shared<PeerConnection2>(creation.log);
    connection->Init(ThreadRunnerRtc::Current(), creation.certificate, creation.privateKey,
                     creation.iceServers, nullptr, creation.connectionId, creation.secondId,
                     creation.iceTransportsType, creation.minPort, creation.maxPort, creation.proxy,
                     std::move(creation.encoderFactory), std::move(creation.decoderFactory),
                     creation.audioDecoderFactory, {});
    return connection;
  }
  auto connection = std::make_shared<PeerConnection>();
  connection->Init(creation.log, rtc::Thread::Current(), creation.certificate, creation.privateKey,
                   creation.iceServers, creation.portAllocatorFactory.get(), creation.connectionId,
                   creation.secondId, creation.iceTransportsType);
  return connection;
}

void PeerConnectionsServer::OnPeerConnectionClosing(
    const std::shared_ptr<RtcPeerInterface>& connection,
    connect::PeerConnectionCloseMesg_CloseReason /*reason*/) {
  // Posted because this runs inside the connection's own closed signal, where erasing could
  // destroy the object still emitting. The captured shared pointer keeps the connection, and so
  // `id`, valid past the erasure.
  messageRunner.RunAsync([this, connection] {
    const std::string& id = connection->GetConnectionId();
    {
      std::lock_guard lock(mapMutex_);
      connections_.erase(id);
    }
    if (statsPublisher_) statsPublisher_->RemoveStats(id);
    SignalConnectionsChanged();
  });
}

void PeerConnectionsServer::OnPeerConnectionDataChannel(
    const std::shared_ptr<RtcPeerInterface>& connection,
    rtc::scoped_refptr<ConnectStreamInterface> stream, const std::string& label) {
  // Connected before `newStream` is raised, so a close caused by a receiver is noticed too.
  stream->SignalEvent.connect(this, &PeerConnectionsServer::OnPeerConnectionDataChannelTunnelEvent);
  newStream(connection, stream, label);
  // Without a tunnel list yet, the channel has no tunnel entry and belongs to the session layer.
  ConnectServerInfo* entry = tunnels_ ? tunnels_->FindTunnel(label) : nullptr;
  // An entry with port 0 or an empty address makes no tunnel; the channel is then left to the
  // `newStream` receivers.
  if (entry && entry->port != 0 && !entry->address.empty()) {
    tunnels_->CreateTunnel(connection->GetConnectionId(),
                           new RefCountedStreamToDisposableStreamWrapper(stream), *entry);
  }
  // Only the first data channel is handled: later ones are the session layer's own business.
  streamSignals_.DisconnectAll(false);
}

void PeerConnectionsServer::OnPeerConnectionDataChannelTunnelEvent(rtc::StreamInterface* stream,
                                                                   int events, int /*error*/) {
  // `events` is a bit mask: `SE_READ | SE_CLOSE` passes, `SE_READ` alone returns here.
  if (!(events & rtc::SE_CLOSE)) return;
  // Deferred so that `Close` does not run inside the stream's own event. By then the connection
  // may have been erased; the lookup gives null and nothing happens.
  messageRunner.RunAsync([this, stream] {
    if (auto connection = FindPeerConnectionByStream(stream)) {
      connection->Close(connect::PeerConnectionCloseMesg_CloseReason_MainDataChannelClosed);
    }
  });
}

std::shared_ptr<RtcPeerInterface> PeerConnectionsServer::FindPeerConnectionByStream(
    const rtc::StreamInterface* stream) {
  std::lock_guard lock(mapMutex_);
  for (const auto& [id, connection] : connections_) {
    // Called with `mapMutex_` held, so `OwnsStream` must not call back into anything that locks
    // the map. The returned copy keeps the connection alive after the lock is gone.
    if (connection->OwnsStream(stream)) return connection;
  }
  return nullptr;
}

void PeerConnectionsServer::OnTunnelFailure(ConnectServerInfo& entry, int retries, int /*error*/,
                                            bool& retry) {
  // `retry` goes through by reference, so the receiver's choice gets back to the tunnel. The info
  // record is a temporary: a receiver that needs it later must copy it.
  SignalTunnelFailure(this, TunnelFailureInfo{entry.protocol, retries}, retry);
}

}  // namespace zarn
