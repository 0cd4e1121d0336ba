#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/ipc/LocalEndpoint.h"

class QByteArray;
class QLocalSocket;

namespace zarn {

// An endpoint on Qt local sockets. Every socket and server lives on the Qt main thread (the
// thread of the application object); clients and servers may be used from any thread and
// deliver their notifications on the runner their owner gave them.
class LocalEndpointQt : public LocalEndpoint {
 public:
  LocalEndpointQt(std::string name, bool world_access)
      : name_(std::move(name)), world_access_(world_access) {}
  // An endpoint named by a fresh UUID, open to this account only.
  static std::unique_ptr<LocalEndpoint> CreateRandom();

  std::unique_ptr<LocalClient> CreateClient(std::shared_ptr<Logger::LogComponent> logger,
                                            ThreadRunner* runner) override;
  std::unique_ptr<LocalServer> CreateServer(std::shared_ptr<Logger::LogComponent> logger,
                                            ThreadRunner* runner) override;

  const std::string& Name() const { return name_; }
  bool WorldAccess() const { return world_access_; }

 private:
  std::string name_;
  bool world_access_;
};

class LocalClientQt : public LocalClient {
 public:
  LocalClientQt(std::shared_ptr<Logger::LogComponent> logger, ThreadRunner* runner);
  ~LocalClientQt() override;

  void Connect(LocalEndpoint* endpoint) override;

  // The main-thread half of one connect attempt.
  class PendingSocket;

 private:
  // Drops the slots of the running attempt and frees its socket on the main thread.
  void CancelAttempt();

  std::shared_ptr<Logger::LogComponent> logger_;
  PendingSocket* pending_ = nullptr;  // owned; freed on the main thread
  std::atomic<bool> connected_{false};
  // Outcomes of attempts other than the latest are ignored, also when already posted.
  std::atomic<uint64_t> attempt_{0};
  SignalConnections connections_;
};

class LocalServerQt : public LocalServer {
 public:
  LocalServerQt(std::shared_ptr<Logger::LogComponent> logger, ThreadRunner* runner);
  ~LocalServerQt() override;

  void Listen(LocalEndpoint* endpoint) override;
  void StartListening(bool world_access) override;
  void StopListening() override;

  // The main-thread half of a listening server.
  class ListeningSocket;

 private:
  std::shared_ptr<Logger::LogComponent> logger_;
  ListeningSocket* listening_ = nullptr;  // owned; freed on the main thread
  SignalConnections connections_;
};

}  // namespace zarn

// A connected pipe over one connected local socket, whose descriptor it owns. Qt's sockets
// connect and accept; the bytes then move between the descriptor and the owners' buffers
// directly: writes wait in a bounded queue of blocks (small writes merged into one block, a
// large one in its own) that leaves in as few writev calls as the socket allows, and reads go
// straight into the owner's buffer when it takes them (ReadyRead). Socket work runs on the Qt
// main thread; the pipe's tasks posted there are dropped once the pipe is gone.
class LocalPipeQt : public zarn::LocalPipe {
 public:
  // On the Qt main thread: takes the connected socket over (its descriptor; the QLocalSocket
  // itself is released).
  static std::shared_ptr<LocalPipeQt> Create(QLocalSocket* socket);
  // On the Qt main thread: takes the connected descriptor over.
  static std::shared_ptr<LocalPipeQt> Create(int descriptor);
  explicit LocalPipeQt(int descriptor);
  ~LocalPipeQt() override;

  void StartReading() override;
  void Write(const void* data, size_t length) override;
  void Write(zarn::PipeBuffer&& bytes) override;
  void WritePieces(const Piece* pieces, size_t count, size_t total) override;
  zarn::PipeBuffer TakeWriteBuffer(size_t size) override;
  size_t PendingWriteBytes() override;
  void SetWriteLimits(const WriteLimits& limits) override;
  void Close() override;
  std::optional<PeerUser> GetPeerUser() override;
  std::optional<zarn::ClientIdentity> GetPeerIdentity() override;

  // The descriptor, its notifiers and the send queue; released on the main thread.
  class Socket;

  // On the pipe's thread: sends what a write left queued for its flush.
  void FlushNow() { Flush(); }

 private:
  std::weak_ptr<LocalPipeQt> Weak();
  // Queues one write: the bytes of `pieces` (`length` in all), or the `owned` buffer taken over
  // as it is.
  void Queue(const Piece* pieces, size_t count, size_t length, zarn::PipeBuffer* owned);
  // Main thread only, from here on.
  void Flush();
  void ReadAvailable();
  // Reads everything waiting into the pipe's own buffer and hands it on as one chunk.
  void ReadIntoChunk();
  void FinishClose();
  void OnDisconnected();

  std::shared_ptr<Socket> socket_;
  zarn::ThreadRunner* runner_;     // the Qt main thread's
  std::vector<char> read_buffer_;  // reused from chunk to chunk
  bool reading_ = false;
  bool closing_ = false;  // Close ran: the queue drains, then the socket closes
  bool closed_ = false;   // the socket is closed (by the peer or here)
  bool emitted_closed_ = false;
};
