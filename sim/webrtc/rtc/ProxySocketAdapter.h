#pragma once

#include <string>

#include "rtc/AsyncSocket.h"

namespace rtc {

// The common part of the proxy adapters: Connect reaches the proxy, the handshake runs on the
// socket's events, and the tunnel opens with the connect event. Bytes the proxy sent after its
// answer are kept for the reader.
class ProxySocketAdapter : public AsyncSocketAdapter {
 public:
  ProxySocketAdapter(AsyncSocket* socket, const SocketAddress& proxy);

  int Connect(const SocketAddress& addr) override;
  int Send(const void* data, size_t size) override;
  int Recv(void* data, size_t size) override;
  int Close() override;
  ConnState GetState() const override;
  SocketAddress GetRemoteAddress() const override { return dest_; }

 protected:
  // Sends the first request; false when the socket did not take it all.
  virtual bool SendRequest() = 0;
  // Handles the answer bytes in input_; calls Open, Fail or waits for more.
  virtual void ProcessInput() = 0;

  bool SendAll(const std::string& bytes);
  // The tunnel is open: `used` bytes of input_ were the answer, the rest is the peer's.
  void Open(size_t used);
  void Fail(int error);

  const SocketAddress& dest() const { return dest_; }
  std::string input_;

 private:
  enum Phase { kIdle, kHandshake, kTunnel };
  void OnConnectEvent(AsyncSocket* socket) override;
  void OnReadEvent(AsyncSocket* socket) override;
  void OnWriteEvent(AsyncSocket* socket) override;
  void OnCloseEvent(AsyncSocket* socket, int err) override;

  SocketAddress proxy_;
  SocketAddress dest_;
  Phase phase_ = kIdle;
};

}  // namespace rtc
