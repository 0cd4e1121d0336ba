#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "buzz/AsyncSocket.h"
#include "rtc/AsyncSocket.h"
#include "rtc/ProxyInfo.h"
#include "rtc/SSLAdapter.h"
#include "rtc/SocketAddress.h"
#include "sigslot/Sigslot.h"
#include "zarn/base/ByteStream.h"
#include "zarn/base/Logger.h"

namespace zarn {

// The transport of the cloud signalling connection: a stream socket of the current rtc thread,
// optionally through an HTTPS (CONNECT) or SOCKS5 proxy and optionally TLS, with an output
// buffer that takes every write at once and an input buffer the frame reader decodes from.
// Lives on one rtc thread; the socket underneath is replaced at every Create.
class ConnectSocket : public buzz::AsyncSocket,
                      public ByteInputStream,
                      public ByteOutputStream,
                      public sigslot::has_slots<> {
 public:
  // Queued output beyond this closes the connection: a peer that stops reading cannot make the
  // host buffer without end.
  static constexpr size_t kMaxOutputBytes = 8 * 1024 * 1024;

  // Logs on the sub-component "connectsocket" of `parent`.
  explicit ConnectSocket(Logger::LogComponent& parent);
  // Closes a connection that is not closed (raising the closed event).
  ~ConnectSocket() override;

  // Closes and replaces the socket underneath: a new stream socket of the current thread's
  // socket server, behind the proxy (type 2: SOCKS5, other non-zero: HTTPS) and TLS when `tls`.
  // Empties both buffers. False, leaving no socket, when the server gives none.
  bool Create(bool tls, const rtc::ProxyInfo& proxy);
  // Handed to the TLS adapter as its ignore-bad-certificate setting at the next StartTls.
  void SetAcceptAnyCertificate(bool accept) { accept_any_certificate_ = accept; }

  // buzz::AsyncSocket
  State state() override { return static_cast<State>(state_); }
  Error error() override { return ERROR_NONE; }
  // The error of the last close event; kept across Create.
  int GetError() override { return last_error_; }
  // True when the connect is under way; false without a socket or on an immediate failure.
  bool Connect(const rtc::SocketAddress& address) override;
  // Up to `len` bytes from the socket; false when none came.
  bool Read(char* data, size_t len, size_t* len_read) override;
  // Queues the bytes and sends what the network takes. True unless the output limit is passed.
  bool Write(const char* data, size_t len) override;
  bool Close() override;
  bool StartTls(const std::string& domainname) override;

  // ByteInputStream over the received bytes not yet consumed.
  const uint8_t* Data() override { return input_.data() + input_pos_; }
  uint64_t Available() override { return input_.size() - input_pos_; }
  void Skip(uint64_t count) override;
  // ByteOutputStream: the same as Write.
  bool Write(const void* bytes, uint64_t count) override;

  // Appends received bytes for the reader.
  void AppendInput(const void* bytes, size_t count);
  // Bytes queued and not yet taken by the network.
  size_t OutputPending() const { return output_.size() - output_pos_; }
  const rtc::SocketAddress& remote_address() const { return remote_; }

 private:
  void Flush();
  void OnConnectEvent(rtc::AsyncSocket* socket);
  void OnReadEvent(rtc::AsyncSocket* socket);
  void OnWriteEvent(rtc::AsyncSocket* socket);
  void OnCloseEvent(rtc::AsyncSocket* socket, int error);
  void HandleClose(int error);

  std::shared_ptr<Logger::LogComponent> log_;
  std::unique_ptr<rtc::AsyncSocket> socket_;
  rtc::SSLAdapter* tls_adapter_ = nullptr;  // inside socket_, when TLS
  int state_ = STATE_CLOSED;
  std::vector<uint8_t> output_;
  size_t output_pos_ = 0;
  std::vector<uint8_t> input_;
  size_t input_pos_ = 0;
  rtc::SocketAddress remote_;
  bool tls_ = true;
  bool accept_any_certificate_ = false;
  int last_error_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zarn
