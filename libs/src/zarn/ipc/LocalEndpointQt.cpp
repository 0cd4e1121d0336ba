#include "zarn/ipc/LocalEndpointQt.h"

#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <chrono>
#include <future>
#include <limits>
#include <utility>

#include "zarn/base/qt/ThreadRunnerQt.h"
#include "zarn/ipc/LocalSocketPath.h"
#include "zarn/ipc/PipePeer.h"

// Qt's "signals" keyword would hide the signals namespace of the code below.
#undef signals

namespace zarn {

namespace {

// Runs the task later on the Qt main thread's event loop, also when called there.
void PostToQtMainThread(Task task) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
}

bool IsQtMainThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

QThread* QtMainThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app ? app->thread() : nullptr;
}

std::shared_ptr<Logger::LogComponent> ChildOf(const std::shared_ptr<Logger::LogComponent>& logger,
                                              const char* name) {
  return (logger ? logger : LocalEndpointLogger())->CreateChild(name);
}

}  // namespace

// ---- endpoint

std::unique_ptr<LocalEndpoint> LocalEndpointQt::CreateRandom() {
  return std::make_unique<LocalEndpointQt>(CreateUuidString(), false);
}

std::unique_ptr<LocalClient> LocalEndpointQt::CreateClient(
    std::shared_ptr<Logger::LogComponent> logger, ThreadRunner* runner) {
  return std::make_unique<LocalClientQt>(std::move(logger), runner);
}

std::unique_ptr<LocalServer> LocalEndpointQt::CreateServer(
    std::shared_ptr<Logger::LogComponent> logger, ThreadRunner* runner) {
  return std::make_unique<LocalServerQt>(std::move(logger), runner);
}

// ---- client

class LocalClientQt::PendingSocket {
 public:
  PendingSocket() : socket(new QLocalSocket()) {}
  ~PendingSocket() {
    // A socket handed to a pipe may outlive this attempt: it must not report here any more.
    QObject::disconnect(error_relay);
    QObject::disconnect(connected_relay);
    delete socket;
  }
  PendingSocket(const PendingSocket&) = delete;
  PendingSocket& operator=(const PendingSocket&) = delete;

  signals::signal<void(std::shared_ptr<LocalPipe>)> connected;
  signals::signal<void(QLocalSocket::LocalSocketError)> error;
  QLocalSocket* socket;  // owned until it is handed to a pipe
  QMetaObject::Connection error_relay;
  QMetaObject::Connection connected_relay;
};

LocalClientQt::LocalClientQt(std::shared_ptr<Logger::LogComponent> logger, ThreadRunner* runner)
    : logger_(ChildOf(logger, "localclient_qt")), connections_(runner, "lcqt") {}

LocalClientQt::~LocalClientQt() {
  logger_->Log(Logger::Debug, "Closing local client");
  CancelAttempt();
}

void LocalClientQt::CancelAttempt() {
  connections_.DisconnectAll(false);
  if (PendingSocket* previous = std::exchange(pending_, nullptr)) {
    PostToQtMainThread([previous] { delete previous; });
  }
}

void LocalClientQt::Connect(LocalEndpoint* endpoint) {
  auto* qt_endpoint = dynamic_cast<LocalEndpointQt*>(endpoint);
  const std::string name = qt_endpoint ? qt_endpoint->Name() : std::string();
  const uint64_t attempt = ++attempt_;
  CancelAttempt();

  auto* pending = new PendingSocket();
  pending->error_relay =
      QObject::connect(pending->socket, &QLocalSocket::errorOccurred,
                       [pending](QLocalSocket::LocalSocketError error) { pending->error(error); });
  pending->connected_relay = QObject::connect(pending->socket, &QLocalSocket::connected, [pending] {
    QObject::disconnect(pending->connected_relay);
    QLocalSocket* socket = std::exchange(pending->socket, nullptr);
    pending->connected(LocalPipeQt::Create(socket));
  });
  pending_ = pending;

  connections_.Add(pending->connected.connect(SignalConnections::AsyncWithLifetimeCheck(
      connections_, [this, attempt](const std::shared_ptr<LocalPipe>& pipe) {
        if (attempt != attempt_) return;
        logger_->Log(Logger::Debug, "Client connected!");
        connected_ = true;
        Connected(pipe);
      })));
  connections_.Add(pending->error.connect(SignalConnections::AsyncWithLifetimeCheck(
      connections_, [this, attempt](QLocalSocket::LocalSocketError error) {
        if (attempt != attempt_ || connected_) return;
        logger_->Log(Logger::Error, "Error connecting: {}", static_cast<int>(error));
        ConnectFailed();
      })));

  if (QThread* main = QtMainThread()) pending->socket->moveToThread(main);

  std::string reason;
  std::string path = LocalPipeClientPath(name, reason);
  if (path.empty()) logger_->Log(Logger::Error, "Cannot connect to pipe: {}", reason);
  PostToQtMainThread([logger = logger_, pending, path = std::move(path)] {
    logger->Log(Logger::Info, "Connecting to server now...");
    // An empty name makes the socket report "server not found" like any other failed attempt.
    pending->socket->connectToServer(QString::fromStdString(path), QIODevice::ReadWrite);
  });
}

// ---- server

class LocalServerQt::ListeningSocket {
 public:
  ListeningSocket() : server(new QLocalServer()) {}
  ~ListeningSocket() { delete server; }
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;

  // On the main thread.
  void Listen(const std::string& name, bool world_access,
              const std::shared_ptr<Logger::LogComponent>& logger) {
    std::string error;
    const bool listening = ListenOnLocalPipe(
        name, world_access,
        [this](const std::string& path) { return server->listen(QString::fromStdString(path)); },
        error);
    if (listening) return;
    logger->Log(Logger::Error, "Cannot listen on pipe: {}", error);
    logger->Log(Logger::Error, "Listen failed for: {}", name);
  }

  signals::signal<void(std::shared_ptr<LocalPipe>)> new_connection;
  QLocalServer* server;
};

LocalServerQt::LocalServerQt(std::shared_ptr<Logger::LogComponent> logger, ThreadRunner* runner)
    : logger_(ChildOf(logger, "localserver_qt")), connections_(runner, "lsqt") {}

LocalServerQt::~LocalServerQt() {
  logger_->Log(Logger::Debug, "Closing local server");
  StopListening();
}

void LocalServerQt::Listen(LocalEndpoint* endpoint) {
  auto* qt_endpoint = dynamic_cast<LocalEndpointQt*>(endpoint);
  SetName(qt_endpoint ? qt_endpoint->Name() : std::string());
  StartListening(qt_endpoint && qt_endpoint->WorldAccess());
}

void LocalServerQt::StartListening(bool world_access) {
  StopListening();
  logger_->Log(Logger::Debug, "Starting listen on: {}", name_);

  auto* listening = new ListeningSocket();
  QObject::connect(listening->server, &QLocalServer::newConnection, [listening] {
    QLocalSocket* socket = listening->server->nextPendingConnection();
    if (socket) listening->new_connection(LocalPipeQt::Create(socket));
  });
  listening_ = listening;
  connections_.Add(listening->new_connection.connect(SignalConnections::AsyncWithLifetimeCheck(
      connections_, [this](const std::shared_ptr<LocalPipe>& pipe) {
        logger_->Log(Logger::Debug, "New incomming connection");
        NewConnection(pipe);
      })));
  // Pipes without world access are owner-only sockets, whatever the process's umask.
  listening->server->setSocketOptions(world_access ? QLocalServer::WorldAccessOption
                                                   : QLocalServer::UserAccessOption);

  if (IsQtMainThread()) {
    listening->Listen(name_, world_access, logger_);
    return;
  }
  if (QThread* main = QtMainThread()) listening->server->moveToThread(main);
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> listened = done->get_future();
  PostToQtMainThread([listening, name = name_, world_access, logger = logger_, done] {
    listening->Listen(name, world_access, logger);
    done->set_value();
  });
  if (listened.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
    logger_->Log(Logger::Warn, "Timed out waiting for server listen on main thread");
  }
}

void LocalServerQt::StopListening() {
  connections_.DisconnectAll(false);
  ListeningSocket* listening = std::exchange(listening_, nullptr);
  if (!listening) return;
  // The socket file goes now, so that a listen that follows on this thread finds the name free.
  if (IsQtMainThread()) listening->server->close();
  PostToQtMainThread([listening] { delete listening; });
}

}  // namespace zarn

// ---- pipe

namespace {

// The most bytes one posted socket write carries.
constexpr int kMaxBatchBytes = std::numeric_limits<int>::max();
// A read buffer that grew past this for one large chunk is given back afterwards.
constexpr size_t kKeptReadBufferBytes = 4 * 1024 * 1024;

}  // namespace

std::shared_ptr<LocalPipeQt> LocalPipeQt::Create(QLocalSocket* socket) {
  auto pipe = std::make_shared<LocalPipeQt>(socket);
  std::weak_ptr<LocalPipeQt> weak = pipe;
  QObject::connect(socket, &QLocalSocket::readyRead, socket, [weak] {
    if (auto self = weak.lock()) self->ReadAvailable();
  });
  QObject::connect(socket, &QLocalSocket::disconnected, socket, [weak] {
    if (auto self = weak.lock()) self->OnDisconnected();
  });
  return pipe;
}

LocalPipeQt::LocalPipeQt(QLocalSocket* socket)
    : socket_(socket), runner_(zarn::ThreadRunnerQt::Current()) {
  socket_->setParent(nullptr);
}

LocalPipeQt::~LocalPipeQt() {
  if (!socket_) return;
  QLocalSocket* socket = std::exchange(socket_, nullptr);
  socket->disconnect();
  runner_->RunAsync([socket] {
    // Bytes the socket already took are sent before it goes.
    socket->flush();
    socket->deleteLater();
  });
}

std::weak_ptr<LocalPipeQt> LocalPipeQt::Weak() {
  return std::static_pointer_cast<LocalPipeQt>(shared_from_this());
}

void LocalPipeQt::StartReading() {
  runner_->RunAsyncTracked(
      [this] {
        if (reading_) return;
        reading_ = true;
        ReadAvailable();
        // A close that came before reading started is reported after the bytes before it.
        if (closed_) OnDisconnected();
      },
      Weak());
}

void LocalPipeQt::Write(const void* data, size_t length) {
  // One socket write carries at most what a QByteArray holds; callers write one framed message
  // per call and stay far below.
  if (length > static_cast<size_t>(kMaxBatchBytes)) {
    zarn::LocalEndpointLogger()->Log(zarn::Logger::Error, "Pipe write of {} bytes is too large",
                                     length);
    return;
  }
  const auto* bytes = static_cast<const char*>(data);
  const int size = static_cast<int>(length);
  std::lock_guard<std::mutex> lock(batch_mutex_);
  if (open_batch_ && open_batch_->size() <= kMaxBatchBytes - size) {
    open_batch_->append(bytes, size);
    return;
  }
  auto batch = std::make_shared<QByteArray>(bytes, size);
  open_batch_ = batch;
  runner_->RunAsyncTracked(
      [this, batch] {
        {
          std::lock_guard<std::mutex> lock(batch_mutex_);
          if (open_batch_ == batch) open_batch_.reset();
        }
        socket_->write(*batch);
      },
      Weak());
}

void LocalPipeQt::Close() {
  std::lock_guard<std::mutex> lock(batch_mutex_);
  open_batch_.reset();
  runner_->RunAsyncTracked([this] { socket_->close(); }, Weak());
}

void LocalPipeQt::ReadAvailable() {
  if (!reading_) return;
  // Everything the socket holds, as one chunk, into a buffer kept for the next one (a fresh block
  // per chunk costs more than the copy).
  const qint64 available = socket_->bytesAvailable();
  if (available <= 0) return;
  read_buffer_.resize(static_cast<size_t>(available));
  const qint64 read = socket_->read(read_buffer_.data(), available);
  if (read > 0) DataReceived(read_buffer_.data(), static_cast<size_t>(read));
  if (read_buffer_.capacity() > kKeptReadBufferBytes) std::vector<char>().swap(read_buffer_);
}

void LocalPipeQt::OnDisconnected() {
  closed_ = true;
  if (!reading_ || emitted_closed_) return;
  emitted_closed_ = true;
  Closed();
}

std::optional<zarn::LocalPipe::PeerUser> LocalPipeQt::GetPeerUser() {
  if (!socket_) return std::nullopt;
  const qintptr descriptor = socket_->socketDescriptor();
  if (descriptor == -1) return std::nullopt;
  uint32_t session_id = 0;
  uint32_t error = 0;
  if (!zarn::GetPipeClientSessionId(descriptor, session_id, error)) {
    zarn::LocalEndpointLogger()->Log(zarn::Logger::Error,
                                     "GetNamedPipeClientSessionId failed: {:x}", error);
    return std::nullopt;
  }
  std::optional<std::string> user = zarn::LookupSessionUser(session_id);
  if (!user) {
    zarn::LocalEndpointLogger()->Log(zarn::Logger::Error,
                                     "LocalUser::FromSessionId failed for session {}", session_id);
    return std::nullopt;
  }
  return PeerUser{std::move(*user), session_id};
}

std::optional<zarn::ClientIdentity> LocalPipeQt::GetPeerIdentity() {
  if (!socket_) return std::nullopt;
  return zarn::IdentifyPipeClient(socket_->socketDescriptor());
}
