#pragma once

namespace rtc {

class AsyncSocket;

// What a thread waits on between messages: its I/O and the wake-ups of other threads.
class SocketServer {
 public:
  static constexpr int kForever = -1;

  virtual ~SocketServer() = default;
  // Waits up to `cms` milliseconds (kForever: no limit) for a wake-up or, with `process_io`,
  // I/O to handle. False when waiting failed.
  virtual bool Wait(int cms, bool process_io) = 0;
  // Ends a current or the next Wait early. Thread-safe.
  virtual void WakeUp() = 0;

  // A new non-blocking socket whose events this server raises on its thread, or null (a server
  // that serves no sockets, or no descriptor left). `type` is SOCK_STREAM or SOCK_DGRAM; the
  // family follows the first Connect when not given. Provided by the network layer.
  AsyncSocket* CreateAsyncSocket(int type);
  AsyncSocket* CreateAsyncSocket(int family, int type);
};

}  // namespace rtc
