#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace zarn {

// An IPv4 datagram socket that sends to broadcast addresses; what Wake-on-LAN needs of the
// socket layer, so that tests can stand in for it. Results are 0 or the socket layer's error
// number (errno).
class DatagramSender {
 public:
  virtual ~DatagramSender() = default;

  virtual bool IsOpen() = 0;
  // Opens the socket (IPv4, datagram, UDP).
  virtual int Open() = 0;
  // Sets SO_BROADCAST on the open socket.
  virtual int EnableBroadcast() = 0;
  // One datagram to `address` (network byte order) and `port` (host byte order).
  virtual int SendTo(const void* data, size_t size, in_addr address, uint16_t port) = 0;
};

// The real socket. Open is meant to be called once; the socket stays open until the object
// goes. Thread-safe.
class UdpDatagramSender : public DatagramSender {
 public:
  UdpDatagramSender() = default;
  ~UdpDatagramSender() override;
  UdpDatagramSender(const UdpDatagramSender&) = delete;
  UdpDatagramSender& operator=(const UdpDatagramSender&) = delete;

  bool IsOpen() override;
  int Open() override;
  int EnableBroadcast() override;
  int SendTo(const void* data, size_t size, in_addr address, uint16_t port) override;

 private:
  int Socket();

  std::mutex mutex_;
  int socket_ = -1;  // guarded by mutex_
};

}  // namespace zarn
