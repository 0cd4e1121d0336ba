#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "zarn/protocol/messages/lan.pb.h"
#include "zarn/protocol/messages/peer_connection.pb.h"

namespace zarn {

// ---- Peer signals ----

// A peer signal for one connection; the pre-connect code is written only when not empty.
connect::ConnectZarnMesgPeerSignal MakePeerSignal(std::string connectionId, std::string data,
                                                  std::string_view preConnectAuthCode);

// ---- LAN connection ----

// The peer identifier under which a LAN viewer's signals are delivered: it has no cloud identity.
inline constexpr std::string_view kLanPeerId = "Unknown";

// What the host keeps per LAN connection.
struct LanConnectionState {
  bool helloReceived = false;                      // set by the first hello, never cleared
  std::string connectionId;                        // from the first peer signal
  std::string peerId;                              // kLanPeerId once the first peer signal arrived
  connect::ConnectLocalClientHelloMesg lastHello;  // the latest hello, unknown fields included
};

// What the host does with one ConnectLocalClientMesg: answer the hello first (every hello is
// answered), then deliver the signal, if any, with kLanPeerId. `signal` points into `message`.
struct LanClientMesgAction {
  bool answerHello = false;
  const connect::ConnectZarnMesgPeerSignal* signal = nullptr;
};

// Applies one message to the connection's state. After a hello only peer_signal_after_hello
// delivers; before it peer_signal_after_hello wins over peer_signal. A ping changes nothing.
LanClientMesgAction HandleLanClientMesg(LanConnectionState& state,
                                        const connect::ConnectLocalClientMesg& message);

// The host's answer to a client hello.
connect::ConnectLocalServerMesg MakeLanServerHello(bool serverFlag);

// ---- Peer-connection signalling ----

// An existing connection handles a PeerConnectionMesg in this order, not by field number:
// sdp, close, ice_candidate.
inline constexpr std::array<int, 3> kPeerConnectionMesgHandlingOrder{
    connect::PeerConnectionMesg::kSdpFieldNumber,
    connect::PeerConnectionMesg::kCloseFieldNumber,
    connect::PeerConnectionMesg::kIceCandidateFieldNumber,
};

enum class RtcStack { V1, V2 };

// A local session description; rtcv2 is written (true) only by the second real-time stack.
connect::PeerConnectionMesg MakeSdpMesg(std::string type, std::string sdp, RtcStack stack);

// The data of a peer signal that closes the viewer's connection: the close message with
// `reason`, preceded by its varint32 length.
std::string MakeCloseSignalData(connect::PeerConnectionCloseMesg::CloseReason reason);

// The stack an offer asks for, or nothing when the message is not an offer (sdp with type
// exactly "offer").
std::optional<RtcStack> OfferedStack(const connect::PeerConnectionMesg& message);

// What the peer-connection server does with a message for a connection it does not know.
enum class UnknownConnectionAction {
  OpenConnection,  // an offer, while offers are accepted
  IgnoreClose,     // "Ignoring close message from peer: {}"
  Drop,  // "Dropping peer signal: Could not find the connection id({}) and msg is not an offer"
};
UnknownConnectionAction ClassifyForUnknownConnection(const connect::PeerConnectionMesg& message,
                                                     bool acceptOffers);

}  // namespace zarn
