#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zarn/base/ByteStream.h"
#include "zarn/base/Logger.h"
#include "zarn/protocol/messages/cloud_client.pb.h"
#include "zarn/protocol/messages/cloud_server.pb.h"
#include "zarn/protocol/messages/relay.pb.h"

namespace zarn {

class ConnectSocket;

// ---- Timers of a signalling connection (message ids on the signalling thread's queue) ----

inline constexpr uint32_t kSignOnTimerId = 65537;
inline constexpr uint32_t kPingTimerId = 65535;
inline constexpr uint32_t kReconnectTimerId = 65536;
inline constexpr int kSignOnTimeoutMs = 120000;
inline constexpr int kPingIntervalMs = 59000;
// A server not heard (Connected or Ping) for longer than this is given up.
inline constexpr int kServerSilenceLimitMs = 300000;

// ---- Framing ----

// The reader takes this much from the socket per read.
inline constexpr size_t kReadChunkBytes = 4096;
// A frame body over this closes the connection, like a length prefix of six or more bytes.
inline constexpr uint32_t kMaxInboundFrameBytes = 4 * 1024 * 1024;
// What one read event handles at most before the reader gives the thread back: the signalling
// thread also serves the LAN server and the session proxies.
inline constexpr size_t kReadBatchFrames = 1000;
inline constexpr uint64_t kReadBatchBytes = 4 * 1024 * 1024;
// A presence payload, prefix included, is at most this long.
inline constexpr size_t kMaxPresenceBytes = 2097152;

// The size, length prefix included, of the frame that starts at `data`: nothing while its prefix
// is incomplete, or when the prefix is malformed or announces more than kMaxInboundFrameBytes.
std::optional<size_t> InboundFrameSize(const uint8_t* data, size_t available);

using ServerMesgHandler = std::function<void(const connect::ConnectServerMesg&)>;

enum class FrameReadResult {
  NeedMore,  // every complete frame was handled; the rest waits for more bytes
  Stopped,   // `keepGoing` said stop after a frame
  TooLarge,  // a frame over kMaxInboundFrameBytes or a prefix of six or more bytes
};

// Handles every complete ConnectServerMesg frame of `in`, in order. A frame whose body does not
// parse is logged ("Unable to parse message from stream - skipping") and skipped, and the frames
// behind it are still handled in this pass. `keepGoing` (optional) is asked after each frame,
// handled or skipped.
FrameReadResult HandleServerFrames(Logger::LogComponent& log, ByteInputStream& in,
                                   const ServerMesgHandler& handle,
                                   const std::function<bool()>& keepGoing = {});

// On a read event: reads from the socket in kReadChunkBytes pieces until it has nothing more,
// then handles every complete frame. An over-large frame closes the socket with one ERROR line.
// Stops after kReadBatchFrames frames (skipped ones included) or kReadBatchBytes bytes read and
// returns true: the caller posts the next call, so that a peer that keeps sending cannot hold
// the thread.
bool ReadServerMessages(Logger::LogComponent& log, ConnectSocket& socket,
                        const ServerMesgHandler& handle);

// Writes one framed ConnectClientMesg in one write; a refused write is logged at INFO ("Error
// writing to stream") and the message is lost.
bool WriteClientMessage(Logger::LogComponent& log, ByteOutputStream& out,
                        const connect::ConnectClientMesg& message);

// The presence payload: the message length-prefixed, at most kMaxPresenceBytes in all; nothing
// when it does not fit.
std::optional<std::string> EncodePresence(const connect::ConnectZarnMesg& presence);
// Reads a presence payload back; false when it is not one complete frame that parses.
bool DecodePresence(Logger::LogComponent& log, const std::string& payload,
                    connect::ConnectZarnMesg& presence);

// ---- Dispatch ----

// One handler per kind of ConnectServerMesg; the defaults ignore the kind.
class ConnectServerMesgHandler {
 public:
  virtual ~ConnectServerMesgHandler() = default;
  // Only messages with a sender and data reach here; the others are logged and dropped.
  virtual void OnIncomming(const connect::ConnectServerMesgIncomming&) {}
  virtual void OnPresence(const connect::ConnectServerMesgPresence&) {}
  virtual void OnConnected(const connect::ConnectServerMesgConnected&) {}
  virtual void OnClose(const connect::ConnectServerMesgClose&) {}
  virtual void OnPing(const connect::ConnectServerMesgPing&) {}
  virtual void OnUpdateTokens(const connect::ConnectServerMesgUpdateTokens&) {}
  virtual void OnIceServers(const connect::ConnectServerMesgIceServers&) {}
  virtual void OnAuthCompleted(const connect::ConnectServerMesgAuthCompleted&) {}
  virtual void OnBroadcastSend(const connect::ConnectServerMesgBroadcastSend&) {}
  virtual void OnPresenceAllOffline(const connect::ConnectServerMesgPresenceAllOffline&) {}
  virtual void OnRedeemAuthCodeIdTokenRequired(
      const connect::ConnectServerMesgRedeemAuthCodeIDTokenRequired&) {}
  virtual void OnRequestRedeemAuthCode(const connect::ConnectServerMesgRequestRedeemAuthCode&) {}
  virtual void OnTokenRevoked(const connect::ConnectServerMesgTokenRevoked&) {}
  virtual void OnDeviceConfig(const connect::ConnectServerMesgDeviceConfig&) {}
  virtual void OnForceSessionDisconnect(const connect::ConnectServerMesgForceSessionDisconnect&) {}
  virtual void OnSetDeviceName(const connect::ConnectServerMesgSetDeviceName&) {}
  virtual void OnRequestDiagnostics(const connect::ConnectServerMesgRequestDiagnostics&) {}
};

// Calls the handler once per sub-message present, in kConnectServerMesgHandlingOrder. An
// Incomming without sender or data is logged at ERROR and not handed on. Returns how many
// sub-messages were handed on.
size_t DispatchServerMesg(Logger::LogComponent& log, const connect::ConnectServerMesg& message,
                          ConnectServerMesgHandler& handler);

// ---- Peer payloads ----

// True when the bytes hold one length-prefixed PeerConnectionMesg that is an offer (SDP type
// exactly "offer"); `rtcv2` then tells whether it asks for the second real-time stack. A read
// that fails logs "Could not parse peer message" on the component "rp".
bool IsPeerConnectionOfferMesg(Logger::LogComponent& log, std::string_view bytes, bool& rtcv2);
// True when the bytes hold one length-prefixed PeerConnectionMesg with a close.
bool IsPeerConnectionCloseMesg(Logger::LogComponent& log, std::string_view bytes);

}  // namespace zarn
