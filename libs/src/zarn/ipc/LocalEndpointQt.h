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

// A connected pipe over one QLocalSocket, which it owns and which lives on the Qt main thread.
// Its operations post to that thread and are dropped once the pipe is gone.
class LocalPipeQt : public zarn::LocalPipe {
 public:
  // On the Qt main thread: takes the socket over (clearing its parent).
  static std::shared_ptr<LocalPipeQt> Create(QLocalSocket* socket);
  explicit LocalPipeQt(QLocalSocket* socket);
  ~LocalPipeQt() override;

  void StartReading() override;
  void Write(const void* data, size_t length) override;
  void Close() override;
  std::optional<PeerUser> GetPeerUser() override;
  std::optional<zarn::ClientIdentity> GetPeerIdentity() override;

 private:
  std::weak_ptr<LocalPipeQt> Weak();
  void ReadAvailable();
  void OnDisconnected();

  QLocalSocket* socket_;
  zarn::ThreadRunner* runner_;  // the Qt main thread's
  // Writes that follow each other before the main thread got to them share one posted socket
  // write; Close ends the open batch, so that writes after it are posted after the close.
  std::mutex batch_mutex_;
  std::shared_ptr<QByteArray> open_batch_;
  // Main thread only.
  std::vector<char> read_buffer_;  // reused from chunk to chunk
  bool reading_ = false;
  bool closed_ = false;  // the socket disconnected
  bool emitted_closed_ = false;
};
