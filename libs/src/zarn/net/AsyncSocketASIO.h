#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/streambuf.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "zarn/base/Signal.h"

namespace zarn {

// The server side of one TLS connection over an accepted TCP socket: a receive buffer handed to
// OnData after every read, and a queue of outgoing byte strings written in send order. The queue
// holds at most kMaxQueuedBytes (the write in flight included): a peer that stops reading
// cannot make it grow without end; a Send beyond it fails the connection with
// std::errc::no_buffer_space.
//
// Every operation and every completion runs on the thread that runs the socket's I/O context,
// and Error is emitted there. Create it with std::make_shared: each pending operation holds a
// shared reference, so the object outlives whatever it started; Close (or the owner dropping
// the last reference after a failure) ends it.
class AsyncSocketASIO : public std::enable_shared_from_this<AsyncSocketASIO> {
 public:
  static constexpr size_t kReadChunk = 65536;
  static constexpr size_t kMaxQueuedBytes = 1024 * 1024;

  AsyncSocketASIO(asio::ip::tcp::socket socket, asio::ssl::context& context);
  virtual ~AsyncSocketASIO();
  AsyncSocketASIO(const AsyncSocketASIO&) = delete;
  AsyncSocketASIO& operator=(const AsyncSocketASIO&) = delete;

  // Starts the TLS server handshake; called once, right after construction. Reads and writes
  // begin when it completes.
  void StartServerHandshake();
  // Queues the bytes. Queued data waits for the handshake and for the write in flight; it goes
  // out in send order, everything queued meanwhile in the next write. Beyond kMaxQueuedBytes
  // the bytes are dropped and the connection fails.
  void Send(std::string bytes);
  // Closes the connection at the owner's request: pending operations end, and Error is not
  // emitted for them.
  void Close();
  // Runs `task` on the I/O thread behind every completion queued so far, the ends of the
  // operations a Close cancelled among them.
  void RunBehindCompletions(std::function<void()> task);

  bool Connected() const { return connected_; }

  // Reads on after HoldReads, on the socket's I/O thread; callable from any thread. Does nothing
  // while reads are not held.
  void ResumeReads();

  // Emitted once, for the first failure of the handshake, a read or a write (the peer's end of
  // stream included), or one that a derived class reports. Reads stop; writes are not retried.
  signals::signal<void(std::error_code)> Error;

 protected:
  // Consumes what it can of the receive buffer; the rest stays for the next read.
  virtual void OnData(asio::streambuf& buffer);
  // Reports a failure found in the received data and closes the connection.
  void Fail(std::error_code error);
  // Error was emitted or Close was called.
  bool Failed() const { return failed_; }
  // From OnData: no read follows this one until ResumeReads. What the peer sends meanwhile
  // waits in the kernel's buffers, so TCP slows the peer down instead of the receiver buffering
  // without bound.
  void HoldReads() { held_ = true; }

 private:
  void Read();
  void Write();

  asio::streambuf buffer_;
  std::deque<std::string> queue_;
  size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool connected_ = false;
  bool failed_ = false;  // Error was emitted or Close was called: nothing more is reported
  bool held_ = false;    // HoldReads: no read is pending until ResumeReads
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
};

}  // namespace zarn
