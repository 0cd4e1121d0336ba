/*
 * Joins a data-channel stream to a TCP socket for a configured tunnel entry. CreateTunnel makes
 * the socket and a TunnelRelay, which waits until both streams are open and then gives them to a
 * StreamRelay that owns them from there on. If the socket closes before that, the relay asks
 * through SignalHalfOpen, and OnRelayHalfOpen may swap in a new socket that connects after a
 * pause. Otherwise the relay queues both streams and itself for disposal on the current rtc
 * thread, since it is still inside a stream's event at that point.
 */
#include "zarn/protocol/rtc/peer/TunnelToSocket.h"

#include <sys/socket.h>

#include "rtc/SocketAddress.h"
#include "rtc/SocketServer.h"
#include "rtc/Thread.h"
#include "zarn/base/ThreadRunnerRtc.h"

namespace zarn {

RefCountedStreamToDisposableStreamWrapper::RefCountedStreamToDisposableStreamWrapper(
    rtc::scoped_refptr<ConnectStreamInterface> stream)
    : rtc::StreamAdapterInterface(stream.get(), false), stream_(std::move(stream)) {}

RefCountedStreamToDisposableStreamWrapper::~RefCountedStreamToDisposableStreamWrapper() {
  // Detaching first keeps the event handling of this half-destroyed wrapper out of the Close
  // below.
  Detach();
  if (stream_) stream_->Close();
}

TunnelRelay::TunnelRelay(LogComponentPtr log, rtc::StreamInterface* streamA,
                         rtc::StreamInterface* streamB)
    : log_(std::move(log)), streamA_(streamA), streamB_(streamB) {
  streamA_->SignalEvent.connect(this, &TunnelRelay::OnStreamEvent);
  streamB_->SignalEvent.connect(this, &TunnelRelay::OnStreamEvent);
  // Streams that are already open may send no further open event, so their state is checked once
  // here.
  TryStart();
}

TunnelRelay::~TunnelRelay() {
  if (pump_) {
    // streamA_ and streamB_ still point at the streams the pump deletes, so falling through would
    // delete them twice.
    pump_.reset();  // the pump owns the streams
    return;
  }
  Disconnect();
  delete streamA_;
  delete streamB_;
}

void TunnelRelay::Disconnect() {
  if (streamA_) streamA_->SignalEvent.disconnect(this);
  if (streamB_) streamB_->SignalEvent.disconnect(this);
}

void TunnelRelay::TryStart() {
  if (pump_ || streamA_->GetState() != rtc::SS_OPEN || streamB_->GetState() != rtc::SS_OPEN) {
    return;
  }
  log_->Log(Logger::Info, "Both streams open, starting circulate");
  // The pump connects its own handlers, so these must go first or each event would reach both
  // objects.
  Disconnect();
  pump_ = std::make_unique<StreamRelay>(log_, streamA_, streamB_, bufferSize_);
  pump_->SignalClosed.connect(this, &TunnelRelay::OnPumpClosed);
  int error = 0;
  // Bytes that arrived before the pump was listening may raise no new event, so both directions
  // are pumped once by hand. Pump only reports an error, so the closing and signalling that the
  // pump's event handler does are done here.
  if (!pump_->Pump(0, &error) || !pump_->Pump(1, &error)) {
    pump_->CloseStreams();
    pump_->SignalClosed(pump_.get(), error);
  }
}

void TunnelRelay::OnStreamEvent(rtc::StreamInterface* stream, int events, int error) {
  if (events & rtc::SE_OPEN) {
    TryStart();
    if (pump_) return;  // the pump has taken the streams over
  }
  if (!(events & rtc::SE_CLOSE)) return;
  log_->Log(Logger::Error, "Got close: error={}", error);
  if (stream == streamB_ && !pump_) {
    SignalHalfOpen(this, error);
    // The receiver runs inside the signal, so a changed pointer means it replaced the stream. The
    // old stream's disposal is only queued, so the new one cannot have the same address.
    if (streamB_ != stream) {
      log_->Log(Logger::Error, "Retrying half open stream");
      // Counted after the signal, so the receiver sees 0 at the first failure and 1 at the second.
      ++retries_;
      return;
    }
  }
  Disconnect();
  rtc::StreamInterface* survivor = stream == streamA_ ? streamB_ : streamA_;
  rtc::Thread* thread = rtc::Thread::Current();
  // Queued ahead of the disposals below, so the survivor still exists when the message reaches it.
  thread->Post(survivor, kMsgEnd);
  survivor->Close();
  thread->Dispose(streamA_);
  thread->Dispose(streamB_);
  // Null pointers keep the destructor from deleting the streams again, and make a pending
  // reconnect task see that its stream is gone.
  streamA_ = nullptr;
  streamB_ = nullptr;
  thread->Dispose(this);
}

void TunnelRelay::OnPumpClosed(StreamRelay* /*pump*/, int /*error*/) {
  log_->Log(Logger::Info, "Cleaning up");
  // The pump is still raising its signal here, so deleting the relay, and the pump with it, has to
  // wait for the queue.
  rtc::Thread::Current()->Dispose(this);
}

void TunnelRelay::ReplaceStreamB(rtc::StreamInterface* stream) {
  streamB_->SignalEvent.disconnect(this);
  rtc::Thread::Current()->Dispose(streamB_);
  streamB_ = stream;
  streamB_->SignalEvent.connect(this, &TunnelRelay::OnStreamEvent);
}

TunnelToSocket::TunnelToSocket(const LogComponentPtr& parent)
    : log_(parent->CreateChild("rtc_tun")) {}

TunnelToSocket::~TunnelToSocket() = default;

ConnectServerInfo* TunnelToSocket::FindTunnel(const std::string& label) {
  for (ConnectServerInfo& entry : tunnels_) {
    // The first match wins when names repeat. The pointer refers into tunnels_, so replacing the
    // list invalidates it.
    if (entry.protocol == label) return &entry;
  }
  return nullptr;
}

rtc::AsyncSocket* TunnelToSocket::CreateSocket(const ConnectServerInfo& entry, bool connect) {
  const rtc::SocketAddress address(entry.address, entry.port);
  log_->Log(Logger::Info, "Creating tunnel socket to {}", address.ToString());
  rtc::Thread* thread = rtc::Thread::Current();
  rtc::AsyncSocket* socket =
      thread ? thread->socketserver()->CreateAsyncSocket(
                   address.family() == AF_INET6 ? AF_INET6 : AF_INET, SOCK_STREAM)
             : nullptr;
  if (!socket) {
    log_->Log(Logger::Error, "Could not create tunnel socket");
    return nullptr;
  }
  // A refused option is only logged; the socket is used anyway.
  if (socket->SetOption(rtc::AsyncSocket::OPT_NODELAY, 1) != 0) {
    log_->Log(Logger::Error, "Could not set no delay");
  }
  if (socket->SetOption(rtc::AsyncSocket::OPT_SNDBUF, TunnelRelay::kBufferSize) != 0) {
    log_->Log(Logger::Error, "Could not set send buffer size");
  }
  if (socket->SetOption(rtc::AsyncSocket::OPT_RCVBUF, TunnelRelay::kBufferSize) != 0) {
    log_->Log(Logger::Error, "Could not set recv buffer size");
  }
  if (connect) ConnectSocket(*log_, socket, entry);
  return socket;
}

void TunnelToSocket::ConnectSocket(Logger::LogComponent& log, rtc::AsyncSocket* socket,
                                   const ConnectServerInfo& entry) {
  const rtc::SocketAddress address(entry.address, entry.port);
  if (const int result = socket->Connect(address); result != 0) {
    log.Log(Logger::Error, "Connect failed with: {}", result);
  }
}

void TunnelToSocket::CreateTunnel(const std::string& sessionId, rtc::StreamInterface* streamA,
                                  const ConnectServerInfo& entry) {
  rtc::AsyncSocket* socket = CreateSocket(entry);
  if (!socket) {
    // Nothing to relay to: ending the data channel tells the viewer.
    rtc::Thread::Current()->Dispose(streamA);
    return;
  }
  auto log = log_->CreateChild("rtc.tun.relay", {{"sessid", sessionId}});
  auto* relay = new TunnelRelay(std::move(log), streamA, new rtc::SocketStream(socket));
  relay->SetEntry(entry);
  // The constructor may start the pump but does not raise SignalHalfOpen, so connecting this late
  // misses nothing.
  relay->SignalHalfOpen.connect(this, &TunnelToSocket::OnRelayHalfOpen);
}

void TunnelToSocket::OnRelayHalfOpen(TunnelRelay* relay, int error) {
  bool retry = false;
  SignalFailure(relay->entry(), relay->retries(), error, retry);
  if (!retry) return;
  rtc::AsyncSocket* socket = CreateSocket(relay->entry(), false);
  // Leaving stream B in place tells the relay that there is no retry, and it ends the tunnel.
  if (!socket) return;
  auto* stream = new rtc::SocketStream(socket);
  relay->ReplaceStreamB(stream);
  // The new socket connects after the pause, unless the relay has ended or replaced it by then.
  ThreadRunnerRtc::Current()->RunAsyncTracked(
      [log = log_, relay, stream, socket] {
        // The token drops this task once the relay is destroyed, so the raw pointer can be used; a
        // matching stream B means the stream that holds the socket is still in place.
        if (relay->streamB() == stream) ConnectSocket(*log, socket, relay->entry());
      },
      relay->Token(), kRetryDelay);
}

}  // namespace zarn
