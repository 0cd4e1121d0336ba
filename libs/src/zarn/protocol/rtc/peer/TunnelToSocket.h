#pragma once

// Tunnels: a data channel whose label names a configured tunnel is relayed to that tunnel's
// local TCP server. TunnelToSocket is the endpoint that holds the tunnel list and starts one
// TunnelRelay per tunnel; a relay waits until both streams are open and then hands them to a
// StreamRelay. Everything runs on one rtc thread; relays, pumps and streams are deleted through
// that thread's disposal messages, never inside one of their own event handlers.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtc/AsyncSocket.h"
#include "rtc/ScopedRefPtr.h"
#include "rtc/Stream.h"
#include "sigslot/Sigslot.h"
#include "zarn/base/Logger.h"
#include "zarn/base/TimeVal.h"
#include "zarn/connect/cloud/ConnectInterface.h"
#include "zarn/protocol/rtc/peer/ConnectStreamInterface.h"
#include "zarn/protocol/rtc/peer/StreamRelay.h"

namespace zarn {

// Lets the relay own, close and delete a reference-counted data-channel stream like any other
// stream: holds one reference from construction; destruction closes the stream and drops it.
class RefCountedStreamToDisposableStreamWrapper : public rtc::StreamAdapterInterface {
 public:
  explicit RefCountedStreamToDisposableStreamWrapper(
      rtc::scoped_refptr<ConnectStreamInterface> stream);
  ~RefCountedStreamToDisposableStreamWrapper() override;

 private:
  rtc::scoped_refptr<ConnectStreamInterface> stream_;
};

// One tunnel: the data-channel stream (A) and the socket stream (B), then the pump.
class TunnelRelay : public sigslot::has_slots<> {
 public:
  static constexpr size_t kBufferSize = 0x20000;
  // The message posted to the surviving stream when the tunnel ends before relaying.
  static constexpr uint32_t kMsgEnd = 0x7F000000;

  // Owns both streams and starts at once when both are open already.
  TunnelRelay(LogComponentPtr log, rtc::StreamInterface* streamA, rtc::StreamInterface* streamB);
  ~TunnelRelay() override;
  TunnelRelay(const TunnelRelay&) = delete;
  TunnelRelay& operator=(const TunnelRelay&) = delete;

  void TryStart();
  void OnStreamEvent(rtc::StreamInterface* stream, int events, int error);
  void OnPumpClosed(StreamRelay* pump, int error);

  // Replaces stream B after a half-open close; the old one is disposed of on the rtc thread.
  void ReplaceStreamB(rtc::StreamInterface* stream);

  rtc::StreamInterface* streamA() const { return streamA_; }
  rtc::StreamInterface* streamB() const { return streamB_; }
  StreamRelay* pump() const { return pump_.get(); }
  int32_t retries() const { return retries_; }
  ConnectServerInfo& entry() { return entry_; }
  void SetEntry(const ConnectServerInfo& entry) { entry_ = entry; }
  // Expires when the relay is destroyed: tasks posted for it are dropped then.
  std::weak_ptr<int> Token() const { return alive_; }

  // (this relay, error): stream B closed before relaying; a receiver may ReplaceStreamB.
  sigslot::signal2<TunnelRelay*, int> SignalHalfOpen;

 private:
  void Disconnect();

  LogComponentPtr log_;
  rtc::StreamInterface* streamA_;
  rtc::StreamInterface* streamB_;
  std::unique_ptr<StreamRelay> pump_;
  size_t bufferSize_ = kBufferSize;
  int32_t retries_ = 0;
  ConnectServerInfo entry_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The tunnel endpoint of a peer connections server.
class TunnelToSocket : public sigslot::has_slots<> {
 public:
  explicit TunnelToSocket(const LogComponentPtr& parent);
  ~TunnelToSocket() override;

  // The entry whose name equals `label` exactly (case-sensitive), or none. No other label
  // selects a tunnel: the session layer accepts a channel only under a configured name, so a
  // tunnel never starts for a label it then refuses.
  ConnectServerInfo* FindTunnel(const std::string& label);
  // The pause before a failed tunnel's socket connects again: the rtc thread serves everything
  // else meanwhile.
  static constexpr TimeVal kRetryDelay{1, 0};

  // A TCP socket of the current rtc thread, connecting to the entry's host and port (at once, or
  // not yet without `connect`); none when no socket could be made.
  rtc::AsyncSocket* CreateSocket(const ConnectServerInfo& entry, bool connect = true);
  // Starts one tunnel; the relay owns `streamA` and lives until it disposes of itself.
  void CreateTunnel(const std::string& sessionId, rtc::StreamInterface* streamA,
                    const ConnectServerInfo& entry);
  void OnRelayHalfOpen(TunnelRelay* relay, int error);

  std::vector<ConnectServerInfo>& tunnels() { return tunnels_; }
  static void ConnectSocket(Logger::LogComponent& log, rtc::AsyncSocket* socket,
                            const ConnectServerInfo& entry);
  void SetTunnels(std::vector<ConnectServerInfo> tunnels) { tunnels_ = std::move(tunnels); }

  // (entry, retries made, error code, retry flag starting false): a tunnel's socket closed
  // before relaying; a receiver sets the flag to connect again.
  sigslot::signal4<ConnectServerInfo&, int, int, bool&> SignalFailure;

 private:
  LogComponentPtr log_;
  std::vector<ConnectServerInfo> tunnels_;
};

}  // namespace zarn
