#pragma once

#include <cstddef>

#include "rtc/SocketAddress.h"
#include "sigslot/Sigslot.h"

namespace buzz {

// A stream connection as the signalling code sees it: connect, read, write, close and a TLS
// upgrade, with events for each change.
class AsyncSocket {
 public:
  enum State { STATE_CLOSED = 0, STATE_OPEN = 3, STATE_TLS_CONNECTING = 4, STATE_TLS_OPEN = 5 };
  enum Error { ERROR_NONE = 0 };

  virtual ~AsyncSocket() = default;
  virtual State state() = 0;
  virtual Error error() = 0;
  virtual int GetError() = 0;
  virtual bool Connect(const rtc::SocketAddress& address) = 0;
  virtual bool Read(char* data, size_t len, size_t* len_read) = 0;
  virtual bool Write(const char* data, size_t len) = 0;
  virtual bool Close() = 0;
  virtual bool StartTls(const std::string& domainname) = 0;

  sigslot::signal0<> SignalConnected;
  sigslot::signal0<> SignalSSLConnected;
  sigslot::signal0<> SignalClosed;
  sigslot::signal0<> SignalRead;
  sigslot::signal0<> SignalError;
};

}  // namespace buzz
