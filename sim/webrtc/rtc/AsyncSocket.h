#pragma once

#include <cstddef>

#include "rtc/SocketAddress.h"
#include "sigslot/Sigslot.h"

namespace rtc {

// Would-block is 11 on every socket of this layer; a failed name lookup closes with 8.
constexpr int kWouldBlockError = 11;
constexpr int kResolveFailedError = 8;
inline bool IsBlockingError(int e) { return e == kWouldBlockError; }

// A non-blocking stream socket whose events arrive on the thread of the socket server that made
// it. Errors are POSIX errno values.
class AsyncSocket {
 public:
  enum ConnState { CS_CLOSED = 0, CS_CONNECTING = 1, CS_CONNECTED = 2 };
  enum Option { OPT_DONTFRAGMENT, OPT_RCVBUF, OPT_SNDBUF, OPT_NODELAY };

  AsyncSocket() = default;
  AsyncSocket(const AsyncSocket&) = delete;
  AsyncSocket& operator=(const AsyncSocket&) = delete;
  virtual ~AsyncSocket() = default;

  virtual SocketAddress GetLocalAddress() const = 0;
  virtual SocketAddress GetRemoteAddress() const = 0;
  // 0 when connected or in progress (CS_CONNECTING), -1 on an immediate failure (GetError).
  virtual int Connect(const SocketAddress& addr) = 0;
  // Never block. -1 with error 11 when the call would block; -1 with ENOTCONN outside
  // CS_CONNECTED. Recv returning 0 means the peer closed.
  virtual int Send(const void* data, size_t size) = 0;
  virtual int Recv(void* data, size_t size) = 0;
  virtual int Close() = 0;
  virtual ConnState GetState() const = 0;
  virtual int GetError() const = 0;
  virtual void SetError(int error) = 0;
  // 0 or -1.
  virtual int GetOption(Option opt, int* value) = 0;
  virtual int SetOption(Option opt, int value) = 0;

  // Raised when the connection opens.
  sigslot::signal1<AsyncSocket*, sigslot::multi_threaded_local> SignalConnectEvent;
  // Once after connect, then after each send that would block, once writable again.
  sigslot::signal1<AsyncSocket*, sigslot::multi_threaded_local> SignalWriteEvent;
  // Data or end of stream pending; not raised again until Recv is called.
  sigslot::signal1<AsyncSocket*, sigslot::multi_threaded_local> SignalReadEvent;
  // Exactly once per connection: 0 for end of stream, otherwise the errno (or 8).
  sigslot::signal2<AsyncSocket*, int, sigslot::multi_threaded_local> SignalCloseEvent;
};

// Wraps one socket (owned), forwarding calls and re-raising its events as its own.
class AsyncSocketAdapter : public AsyncSocket, public sigslot::has_slots<> {
 public:
  explicit AsyncSocketAdapter(AsyncSocket* socket);
  ~AsyncSocketAdapter() override;

  SocketAddress GetLocalAddress() const override { return socket_->GetLocalAddress(); }
  SocketAddress GetRemoteAddress() const override { return socket_->GetRemoteAddress(); }
  int Connect(const SocketAddress& addr) override { return socket_->Connect(addr); }
  int Send(const void* data, size_t size) override { return socket_->Send(data, size); }
  int Recv(void* data, size_t size) override { return socket_->Recv(data, size); }
  int Close() override { return socket_->Close(); }
  ConnState GetState() const override { return socket_->GetState(); }
  int GetError() const override { return socket_->GetError(); }
  void SetError(int error) override { socket_->SetError(error); }
  int GetOption(Option opt, int* value) override { return socket_->GetOption(opt, value); }
  int SetOption(Option opt, int value) override { return socket_->SetOption(opt, value); }

  // The wrapped socket (tests reach the physical socket through it).
  AsyncSocket* wrapped() const { return socket_; }

 protected:
  virtual void OnConnectEvent(AsyncSocket*) { SignalConnectEvent(this); }
  virtual void OnReadEvent(AsyncSocket*) { SignalReadEvent(this); }
  virtual void OnWriteEvent(AsyncSocket*) { SignalWriteEvent(this); }
  virtual void OnCloseEvent(AsyncSocket*, int err) { SignalCloseEvent(this, err); }

  AsyncSocket* socket_;
};

}  // namespace rtc
