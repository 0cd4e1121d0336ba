#pragma once

// Owns every peer connection of one RTC session proxy process: routes each peer signal to the
// connection of its connection id, creates a connection when a signal for an unknown id is an
// offer (over the zrtc library when the offer asks for it, else over the older stack), forwards
// what the connections send and raise through its own signals, hands the first data channel to
// the tunnels, closes a connection whose first data channel closes, and drops a connection once
// it has closed. Everything runs on the process's rtc thread; the server has no thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "rtc/ProxyInfo.h"
#include "rtc/ScopedRefPtr.h"
#include "sigslot/Sigslot.h"
#include "webrtc/PeerConnectionInterface.h"
#include "zarn/base/Logger.h"
#include "zarn/base/RtcThreadRunner.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/connect/cloud/ConnectInterface.h"
#include "zarn/protocol/rtc/peer/ConnectStreamInterface.h"
#include "zarn/protocol/rtc/peer/ProxyEnabledPortAllocatorFactory.h"
#include "zarn/protocol/rtc/peer/RtcIceServer.h"
#include "zarn/protocol/rtc/peer/RtcPeerInterface.h"
#include "zarn/protocol/rtc/peer/RtcStatsPublisherHttp.h"
#include "zarn/protocol/rtc/peer/TunnelToSocket.h"
#include "zarn/protocol/rtc/peer/ZrtcObjects.h"
#include "zarn/protocol/rtc/peer/ZrtcPlugins.h"

namespace zarn {

class PeerConnectionsServer : public sigslot::has_slots<> {
 public:
  using IceTransportsType = webrtc::PeerConnectionInterface::IceTransportsType;

  struct TunnelFailureInfo {
    std::string name;  // the tunnel entry's name
    int32_t retries = 0;
  };

  // Everything a new connection is made with. The zrtc connection gets the factories (the
  // video ones as the factory-request signal's receivers filled them); the older stack's
  // connection gets the port allocator factory.
  struct PeerCreation {
    LogComponentPtr log;
    std::string connectionId;
    std::string secondId;
    bool useZrtc = false;
    IceTransportsType iceTransportsType = webrtc::PeerConnectionInterface::kAll;
    std::string certificate;
    std::string privateKey;
    std::vector<RtcIceServer> iceServers;
    int32_t minPort = -1;
    int32_t maxPort = -1;
    rtc::ProxyInfo proxy;
    std::unique_ptr<zrtc::ZarnVideoEncoderFactory> encoderFactory;
    std::unique_ptr<zrtc::ZarnVideoDecoderFactory> decoderFactory;
    zrtc::ZarnAudioDecoderFactory audioDecoderFactory;
    rtc::scoped_refptr<ProxyEnabledPortAllocatorFactory> portAllocatorFactory;
  };
  // Makes and initialises one connection of the kind asked for; none when it cannot.
  using PeerFactory = std::function<std::shared_ptr<RtcPeerInterface>(PeerCreation&)>;

  explicit PeerConnectionsServer(const LogComponentPtr& parent);
  ~PeerConnectionsServer() override;
  PeerConnectionsServer(const PeerConnectionsServer&) = delete;
  PeerConnectionsServer& operator=(const PeerConnectionsServer&) = delete;

  // How connections are made; without one, `CreateDefaultPeer` makes them.
  void SetPeerFactory(PeerFactory factory) { peerFactory_ = std::move(factory); }
  // Makes a zrtc connection for a record that asks for zrtc, else one over the older stack, and
  // initialises it on the current rtc thread with what the record carries (its factories moved
  // in). No event log is written.
  static std::shared_ptr<RtcPeerInterface> CreateDefaultPeer(PeerCreation& creation);

  void SetIdentity(const std::string& certificateDer, const std::string& privateKeyDer);
  // (URI, user name, password) per server, in order.
  void SetIceServers(const std::vector<std::tuple<std::string, std::string, std::string>>& servers);
  // Creates the tunnel endpoint on the first call; every call replaces its list.
  void SetTunnels(std::vector<ConnectServerInfo> tunnels);

  void OnPeerSignal(const std::string& peerId, const std::string& connectionId,
                    const std::string& message);
  // In connection-id order; not owned.
  std::vector<RtcPeerInterface*> GetPeerConnections();
  TunnelToSocket* tunnels() { return tunnels_.get(); }
  RtcStatsPublisherHttp* statsPublisher() { return statsPublisher_.get(); }

  // The host's DTLS identity: RSA 2048 and a self-signed certificate for "zarn", both as DER.
  // False, with the outputs untouched, when either cannot be made.
  static bool GenerateIdentity(std::string* certificateDer, std::string* privateKeyDer);

 private:
  LogComponentPtr log_;

 public:
  // Settings that the RTC session proxy writes directly. -1 in either port: no range.
  rtc::ProxyInfo proxy;
  int32_t iceMinPort = 35385;
  int32_t iceMaxPort = 45385;

 private:
  std::string certificate_;
  std::string privateKey_;

 public:
  // Its owner binds it to the rtc thread before the first signal; deferred work goes through it.
  RtcThreadRunner messageRunner;

 private:
  std::unique_ptr<TunnelToSocket> tunnels_;

 public:
  IceTransportsType iceTransportsType = webrtc::PeerConnectionInterface::kAll;

 private:
  std::unique_ptr<RtcStatsPublisherHttp> statsPublisher_;
  std::mutex mapMutex_;
  std::map<std::string, std::shared_ptr<RtcPeerInterface>> connections_;  // under mapMutex_
  std::vector<RtcIceServer> iceServers_;
  PeerFactory peerFactory_;
  SignalConnections connectionSignals_;
  SignalConnections streamSignals_;  // the new-stream subscriptions only

 public:
  // (type, peer id, connection id, encoded message, second id).
  signals::signal<void(RtcPeerInterface::PeerSignalType, const std::string&, const std::string&,
                       const std::string&, const std::string&)>
      peerSignal;
  signals::signal<void(const RtcIceCandidate&, bool, bool&)> candidatePolicy;
  // After every insertion and every erasure.
  sigslot::signal0<> SignalConnectionsChanged;
  // A receiver sets the flag to reconnect the tunnel.
  sigslot::signal3<PeerConnectionsServer*, const TunnelFailureInfo&, bool&> SignalTunnelFailure;
  // The first data channel opened: the connection, the stream and its label.
  signals::signal<void(std::shared_ptr<RtcPeerInterface>,
                       rtc::scoped_refptr<ConnectStreamInterface>, const std::string&)>
      newStream;
  // Raised before a zrtc connection is made; a receiver fills the factories.
  signals::signal<void(std::unique_ptr<zrtc::ZarnVideoEncoderFactory>&,
                       std::unique_ptr<zrtc::ZarnVideoDecoderFactory>&)>
      factoryRequest;

 protected:
  std::shared_ptr<RtcPeerInterface> InitNewPeerConnection(const LogComponentPtr& log,
                                                          const std::string& connectionId,
                                                          const std::string& secondId, bool useZrtc,
                                                          IceTransportsType iceTransportsType);
  void OnPeerConnectionClosing(const std::shared_ptr<RtcPeerInterface>& connection,
                               connect::PeerConnectionCloseMesg_CloseReason reason);
  void OnPeerConnectionDataChannelTunnelEvent(rtc::StreamInterface* stream, int events, int error);
  void OnPeerConnectionDataChannel(const std::shared_ptr<RtcPeerInterface>& connection,
                                   rtc::scoped_refptr<ConnectStreamInterface> stream,
                                   const std::string& label);
  std::shared_ptr<RtcPeerInterface> FindPeerConnectionByStream(const rtc::StreamInterface* stream);
  void OnTunnelFailure(ConnectServerInfo& entry, int retries, int error, bool& retry);
};

}  // namespace zarn
