#include "zarn/connect/cloud/ConnectLocalServer.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/StaticMemoryStream.h"
#include "zarn/connect/cloud/ByteInputStreamStreamBuff.h"

namespace zarn {

namespace {

const char* RefusalText(int refusal) {
  static const char* const kTexts[] = {
      "Closing session: inbound frame too large",
      "Closing session: malformed frame length",
      "Closing session: no valid message within the handshake limit",
      "Refusing connection: session limit reached",
      "Refusing connection: session limit of the address reached",
      "Closing session: no peer signal within the signal limit",
      "Closing session: idle",
  };
  return kTexts[refusal];
}

}  // namespace

// ---- Server ----

ConnectLocalServer::ConnectLocalServer(const std::shared_ptr<Logger::LogComponent>& log,
                                       ThreadRunner* ownerRunner)
    : log_(log->CreateChild("connect_local")),
      ownerRunner_(ownerRunner),
      tls_(asio::ssl::context::tls),
      connections_(ownerRunner, "cl") {
  // Viewers speak TLS 1.2 or later; older versions and TLS compression are refused.
  SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
  tls_.set_options(asio::ssl::context::no_compression);
}

ConnectLocalServer::~ConnectLocalServer() {
  connections_.DisconnectAll(false);
  Stop();
  sessions_.clear();
  // Closes of the sessions' sockets are queued on the I/O thread behind their last sends (a
  // close for a viewer whose host stops among them): run those first. Stopping the thread then
  // destroys the sockets, which no completion refers to any more.
  if (ioRunner_) ioRunner_->RunSync([] {});
  ioRunner_.reset();
}

void ConnectLocalServer::SetCertificate(const std::string& certificateDer,
                                        const std::string& privateKeyDer) {
  std::error_code error;
  tls_.use_certificate(asio::buffer(certificateDer), asio::ssl::context::asn1, error);
  if (error) {
    log_->Log(Logger::Error, "Could not use certificate: {}", error.message());
    return;
  }
  tls_.use_private_key(asio::buffer(privateKeyDer), asio::ssl::context::asn1, error);
  if (error) log_->Log(Logger::Error, "Could not set pk: {}", error.message());
}

void ConnectLocalServer::Start(uint16_t port) {
  if (!ioRunner_) ioRunner_ = ThreadRunnerASIO::Create("com.tevlo.localserver");
  if (acceptor_) return;
  using SC = SignalConnections;
  acceptor_ = std::make_unique<ServerASIO>(log_, *ioRunner_, port);
  connections_.Add(acceptor_->NewConnection.connect(SC::AsyncWithLifetimeCheck(
      connections_,
      [this](std::shared_ptr<asio::ip::tcp::socket> socket) { OnNewClient(std::move(socket)); })));
  connections_.Add(acceptor_->Error.connect(
      SC::AsyncWithLifetimeCheck(connections_, [this](const std::error_code& error) {
        log_->Log(Logger::Error, "Accept error: {}", error.message());
      })));
  if (acceptor_->Listen()) {
    log_->Log(Logger::Info, "Started listening: {}:{}", acceptor_->Endpoint().address().to_string(),
              acceptor_->LocalPort());
  } else {
    log_->Log(Logger::Info, "Could not start listening");
  }
}

void ConnectLocalServer::Stop() {
  if (!acceptor_) return;
  log_->Log(Logger::Info, "Stopping RTC local");
  // The acceptor is closed where its accepts complete.
  ioRunner_->RunSync([this] { acceptor_.reset(); });
}

void ConnectLocalServer::OnNewClient(std::shared_ptr<asio::ip::tcp::socket> socket) {
  std::error_code error;
  const asio::ip::tcp::endpoint remote = socket->remote_endpoint(error);
  if (error) {
    log_->Log(Logger::Error, "Could not get endpoint information: " + error.message());
    return;
  }
  if (sessions_.size() >= kMaxSessions) {
    LogRefusal(Refusal::kSessionLimit, remote.address().to_string());
    return;  // releasing the socket closes it
  }
  const std::string address = remote.address().to_string();
  size_t admitted = 0;
  size_t refused = 0;
  for (const auto& session : sessions_) {
    if (session->GetPeerInfo({}, {}).address == address)
      ++(session->Refused() ? refused : admitted);
  }
  const bool refuse = admitted >= kMaxSessionsPerAddress;
  if (refuse) {
    LogRefusal(Refusal::kAddressLimit, address);
    if (refused >= kRefusedPerAddress) return;
  }
  log_->Log(Logger::Info, "Got new client: {}:{}", address, remote.port());

  BridgeInfo info;
  info.kind = BridgeInfo::kLan;
  info.address = address;
  // Sessions emit their peer messages through PeerMesgReceived themselves, on the owner runner
  // and in order: the server outlives them.
  auto session =
      std::make_shared<Session>(log_, ownerRunner_, ioRunner_.get(), v2Enabled_,
                                std::string(kPeerIdPrefix) + std::to_string(nextPeerNumber_++),
                                std::move(socket), tls_, info, PeerMesgReceived);

  using SC = SignalConnections;
  std::weak_ptr<Session> weak = session;
  connections_.Add(session->Closed.connect(
      SC::AsyncWithLifetimeCheck(connections_, [this, weak](const std::error_code& error) {
        if (auto closed = weak.lock()) RemoveSession(error, closed);
      })));
  if (refuse) session->Refuse();
  sessions_.push_back(session);
  ownerRunner_->RunAsyncTracked([this, weak] { OnHandshakeLimit(weak); }, connections_.GetToken(),
                                kHandshakeLimit);
  session->Start();
}

void ConnectLocalServer::RemoveSession(const std::error_code& error,
                                       const std::shared_ptr<Session>& session) {
  if (error.category() == InboundFrameCategory()) {
    LogRefusal(static_cast<InboundFrameError>(error.value()) == InboundFrameError::kFrameTooLarge
                   ? Refusal::kFrameTooLarge
                   : Refusal::kMalformedPrefix,
               session->GetPeerInfo({}, {}).address);
  }
  log_->Log(Logger::Info, "Removing session: {}", session->ConnectionId());
  EraseSession(session);
}

void ConnectLocalServer::OnHandshakeLimit(const std::weak_ptr<Session>& weak) {
  auto session = weak.lock();
  if (!session) return;
  if (session->Refused()) {  // its refusal was logged at accept
    EraseSession(session);
    return;
  }
  if (session->GotValidMessage()) {
    CheckActivity(weak);
    return;
  }
  LogRefusal(Refusal::kHandshakeTimeout, session->GetPeerInfo({}, {}).address);
  EraseSession(session);
}

void ConnectLocalServer::CheckActivity(const std::weak_ptr<Session>& weak) {
  auto session = weak.lock();
  if (!session) return;
  const TimeVal now = TimeVal::Now();
  const TimeVal due = session->GotSignal() ? session->LastActive() + kIdleLimit
                                           : session->ValidSince() + kSignalLimit;
  if (now < due) {
    ownerRunner_->RunAsyncTracked([this, weak] { CheckActivity(weak); }, connections_.GetToken(),
                                  TimeVal::Until(due, now));
    return;
  }
  LogRefusal(session->GotSignal() ? Refusal::kIdle : Refusal::kNoSignal,
             session->GetPeerInfo({}, {}).address);
  EraseSession(session);
}

void ConnectLocalServer::EraseSession(const std::shared_ptr<Session>& session) {
  auto found = std::find(sessions_.begin(), sessions_.end(), session);
  if (found != sessions_.end()) sessions_.erase(found);
}

void ConnectLocalServer::LogRefusal(Refusal refusal, const std::string& detail) {
  BurstLog& burst = refusals_[static_cast<size_t>(refusal)];
  const TimeVal now = TimeVal::Now();
  const bool first = !burst.any || now >= burst.last + kBurstGap;
  burst.any = true;
  burst.last = now;
  if (!first) {
    ++burst.suppressed;
    return;
  }
  const int index = static_cast<int>(refusal);
  if (burst.suppressed > 0) {
    log_->Log(Logger::Warn, "{} ({}; {} more in the previous burst)", RefusalText(index), detail,
              burst.suppressed);
  } else {
    log_->Log(Logger::Warn, "{} ({})", RefusalText(index), detail);
  }
  burst.suppressed = 0;
}

std::shared_ptr<ConnectLocalServer::Session> ConnectLocalServer::FindSession(
    const std::string& peerId, const std::string& connectionId) const {
  for (const auto& session : sessions_) {
    if (session->PeerId() == peerId && session->ConnectionId() == connectionId) return session;
  }
  return nullptr;
}

void ConnectLocalServer::SendMessageToPeer(const std::string& peerId,
                                           const std::string& connectionId, const std::string& data,
                                           const std::string& preConnectAuthCode, bool flag) {
  if (auto session = FindSession(peerId, connectionId)) {
    session->SendMessageToPeer(peerId, connectionId, data, preConnectAuthCode, flag);
    return;
  }
  log_->Log(Logger::Error,
            "Dropping send message request. Could not find session with peerid: {}, connid:{}",
            peerId, connectionId);
}

ConnectPeerBridge::BridgeInfo ConnectLocalServer::GetPeerInfo(const std::string& peerId,
                                                              const std::string& connectionId) {
  if (auto session = FindSession(peerId, connectionId))
    return session->GetPeerInfo(peerId, connectionId);
  return {};
}

void ConnectLocalServer::EndPeerConnection(const std::string& peerId,
                                           const std::string& connectionId) {
  auto session = FindSession(peerId, connectionId);
  if (!session) return;
  log_->Log(Logger::Info, "Removing session: {}", connectionId);
  // The session's end posts the socket's close behind its sends.
  EraseSession(session);
}

// ---- Session ----

// The session's message socket: it checks the length of each frame read, and hands the
// complete frames of a read to the inbox with one lock and at most one task posted to the owner
// runner, which takes all that arrived until it runs. A frame length that must close the
// connection closes it after the frames before it were handed over.
class ConnectLocalServer::Session::InboxSocket : public Socket {
 public:
  InboxSocket(std::shared_ptr<Logger::LogComponent> log, asio::ip::tcp::socket socket,
              asio::ssl::context& tls, std::shared_ptr<Inbox> inbox, ThreadRunner* ownerRunner,
              std::function<void()> drain, SignalConnections::Token token)
      : Socket(std::move(log), std::move(socket), tls),
        inbox_(std::move(inbox)),
        ownerRunner_(ownerRunner),
        drain_(std::move(drain)),
        token_(std::move(token)) {}

 protected:
  void OnData(asio::streambuf& buffer) override {
    ByteInputStreamStreamBuff view(buffer);
    const uint8_t* data = view.Data();
    const uint64_t available = view.Available();
    uint64_t complete = 0;
    size_t largest = 0;
    InboundFramePeek frame;
    for (;;) {
      frame = PeekInboundFrame(data + complete, available - complete, kDefaultMaxInboundFrame);
      if (frame.bytes == 0) break;
      complete += frame.bytes;
      largest = std::max(largest, static_cast<size_t>(frame.bytes));
    }
    if (complete > 0) {
      bool post = false;
      bool hold = false;
      {
        std::lock_guard lock(inbox_->mutex);
        auto& chunks = inbox_->chunks;
        if (chunks.empty() || chunks.back().capacity() - chunks.back().size() < complete) {
          std::string chunk;
          if (!inbox_->spare.empty()) {
            chunk = std::move(inbox_->spare.back());
            inbox_->spare.pop_back();
          }
          chunk.reserve(std::max<size_t>(Inbox::kChunkBytes, complete));
          chunks.push_back(std::move(chunk));
        }
        chunks.back().append(reinterpret_cast<const char*>(data), complete);
        inbox_->bytes += complete;
        inbox_->largestFrame = std::max(inbox_->largestFrame, largest);
        post = !std::exchange(inbox_->scheduled, true);
        hold = inbox_->bytes >= Inbox::kHoldBytes;
        inbox_->held = inbox_->held || hold;
      }
      view.Skip(complete);
      // Held before this read's completion ends, so the drain's resume, which runs on this
      // thread after it, always finds the hold.
      if (hold) HoldReads();
      if (post) ownerRunner_->RunAsyncTracked(drain_, token_);
    }
    if (frame.error) Fail(frame.error);
  }

 private:
  const std::shared_ptr<Inbox> inbox_;
  ThreadRunner* const ownerRunner_;
  const std::function<void()> drain_;
  const SignalConnections::Token token_;
};

ConnectLocalServer::Session::Session(const std::shared_ptr<Logger::LogComponent>& log,
                                     ThreadRunner* ownerRunner, ThreadRunner* ioRunner,
                                     bool v2Enabled, std::string peerId,
                                     std::shared_ptr<asio::ip::tcp::socket> socket,
                                     asio::ssl::context& tls, const BridgeInfo& bridgeInfo,
                                     const PeerMesgSignal& peerMesgOut)
    : log_(log->CreateChild("cses")),
      ioRunner_(ioRunner),
      peerMesgOut_(peerMesgOut),
      bridgeInfo_(bridgeInfo),
      assignedPeerId_(std::move(peerId)),
      v2Enabled_(v2Enabled),
      connections_(ownerRunner, "cses") {
  using SC = SignalConnections;
  // The drain runs only while the session lives (the token), on the owner runner.
  socket_ = std::make_shared<InboxSocket>(
      log_, std::move(*socket), tls, inbox_, ownerRunner, [this] { DrainInbox(); },
      connections_.GetToken());
  connections_.Add(socket_->Error.connect(SC::AsyncWithLifetimeCheck(
      connections_, [this](const std::error_code& error) { Close(error); })));
  // Marked at once on the I/O thread: the close above waits behind the drain that is running,
  // and a flooding viewer's backlog (a megabyte of 3-byte hellos) took seconds to answer into
  // the closed socket before it ran.
  connections_.Add(socket_->Error.connect([inbox = inbox_](const std::error_code& error) {
    if (error == std::errc::no_buffer_space) inbox->overrun = true;
  }));
}

void ConnectLocalServer::Session::Close(const std::error_code& error) {
  if (std::exchange(closed_, true)) return;
  // A refused frame is logged by the server, once per burst.
  if (error == std::errc::no_buffer_space) {
    log_->Log(Logger::Error, "Closing session: more than {} bytes queued for the viewer ({})",
              Socket::kMaxQueuedBytes, bridgeInfo_.address);
  } else if (error.category() != InboundFrameCategory()) {
    log_->Log(Logger::Error, "Socket error: {}", error.message());
  }
  Closed(error);
}

ConnectLocalServer::Session::~Session() {
  log_->Log(Logger::Info, "Tearing down session");
  connections_.DisconnectAll(false);
  ioRunner_->RunAsync([socket = std::move(socket_)] {
    socket->Close();
    // The close queues the ends of the socket's pending operations, whose release frees what
    // it held (its queue, its buffers). The allocator would keep those pages, and a flood would
    // leave the process as large as it made it: run behind them, this hands them back.
    socket->RunBehindCompletions([] { ReleaseFreedMemory(); });
  });
}

void ConnectLocalServer::Session::Start() {
  ioRunner_->RunAsync([socket = socket_] { socket->StartServerHandshake(); });
}

void ConnectLocalServer::Session::SendMessageToPeer(const std::string&,
                                                    const std::string& connectionId,
                                                    const std::string& data,
                                                    const std::string& preConnectAuthCode, bool) {
  log_->Log(Logger::Debug, "Sending message to peer");
  connect::ConnectLocalServerMesg message;
  *message.mutable_peer_signal() = MakePeerSignal(connectionId, data, preConnectAuthCode);
  Post(message);
}

ConnectPeerBridge::BridgeInfo ConnectLocalServer::Session::GetPeerInfo(const std::string&,
                                                                       const std::string&) {
  return bridgeInfo_;
}

void ConnectLocalServer::Session::OnMesg(connect::ConnectLocalClientMesg& message, TimeVal now) {
  if (message.has_peer_signal() || message.has_ping() || message.has_client_hello() ||
      message.has_peer_signal_after_hello()) {
    if (!gotValidMessage_) validSince_ = now;
    gotValidMessage_ = true;
  }
  if (message.has_ping()) lastActive_ = now;
  const bool first = state_.peerId.empty();
  const LanClientMesgAction action = HandleLanClientMesg(state_, message);
  if (action.answerHello) Post(MakeLanServerHello(v2Enabled_));
  if (!action.signal) return;
  if (first) {
    peerId_ = assignedPeerId_;
  } else if (action.signal->connection_id() != state_.connectionId) {
    // One session carries one connection: a viewer cannot reach another one's connection.
    if (!otherConnectionLogged_) {
      otherConnectionLogged_ = true;
      log_->Log(Logger::Warn, "Dropping signal for another connection id: {}",
                action.signal->connection_id());
    }
    return;
  }
  if (refused_) {
    // Refused for its address's limit: the viewer hears why, and the session ends.
    if (std::exchange(answered_, true)) return;
    connect::ConnectLocalServerMesg close;
    *close.mutable_peer_signal() = MakePeerSignal(
        action.signal->connection_id(),
        MakeCloseSignalData(connect::PeerConnectionCloseMesg::ServiceNotAvailable), {});
    Post(std::move(close));
    Closed(std::error_code());
    return;
  }
  log_->Log(Logger::Debug, "Got signal message from peer");
  gotSignal_ = true;
  lastActive_ = now;
  // The data and the code are lent to the emitted message rather than copied, and go back
  // afterwards, so that the message is cleared and parsed into again as it came.
  auto* signal = action.signal == &message.peer_signal_after_hello()
                     ? message.mutable_peer_signal_after_hello()
                     : message.mutable_peer_signal();
  std::string* data = signal->has_data() ? signal->mutable_data() : nullptr;
  std::string* code =
      signal->has_pre_connect_auth_code() ? signal->mutable_pre_connect_auth_code() : nullptr;
  peer_.peerId = peerId_;
  peer_.connectionId = signal->connection_id();
  peer_.data.clear();
  peer_.preConnectAuthCode.clear();
  peer_.unauthorized = true;
  struct Lend {
    std::string& mine;
    std::string* theirs;
    Lend(std::string& m, std::string* t) : mine(m), theirs(t) {
      if (theirs) mine.swap(*theirs);
    }
    ~Lend() {
      if (theirs) mine.swap(*theirs);
    }
  };
  const Lend lendData(peer_.data, data);
  const Lend lendCode(peer_.preConnectAuthCode, code);
  peerMesgOut_(peer_);
}

void ConnectLocalServer::Session::DrainInbox() {
  size_t largestFrame = 0;
  bool resume = false;
  {
    std::lock_guard lock(inbox_->mutex);
    draining_.swap(inbox_->chunks);
    inbox_->bytes = 0;
    largestFrame = std::exchange(inbox_->largestFrame, 0);
    inbox_->scheduled = false;
    resume = std::exchange(inbox_->held, false);
  }
  if (resume) socket_->ResumeReads();
  // One clock read for the batch: its messages arrived together.
  const TimeVal now = TimeVal::Now();
  for (const std::string& chunk : draining_) {
    StaticMemoryStream frames(static_cast<const void*>(chunk.data()), chunk.size());
    while (!closed_ && !inbox_->overrun.load(std::memory_order_relaxed) &&
           ReadDelimitedMessage(*log_, frames, message_))
      OnMesg(message_, now);
  }
  if (largestFrame > Inbox::kReuseBytes) message_ = connect::ConnectLocalClientMesg();
  for (std::string& chunk : draining_) chunk.clear();
  {
    std::lock_guard lock(inbox_->mutex);
    for (std::string& chunk : draining_) {
      if (inbox_->spare.size() == Inbox::kKeepChunks) break;
      if (chunk.capacity() <= Inbox::kChunkBytes) inbox_->spare.push_back(std::move(chunk));
    }
  }
  draining_.clear();  // frees the rest
}

void ConnectLocalServer::Session::Post(const connect::ConnectLocalServerMesg& message) {
  if (closed_) return;
  bool post = false;
  bool over = false;
  {
    std::lock_guard lock(outbox_->mutex);
    if (!Socket::AppendFrame(*log_, message, outbox_->bytes)) return;
    over = outbox_->bytes.size() > Socket::kMaxQueuedBytes;
    if (over) {
      std::string().swap(outbox_->bytes);
    } else {
      post = !std::exchange(outbox_->scheduled, true);
    }
  }
  if (over) {
    Close(std::make_error_code(std::errc::no_buffer_space));
    return;
  }
  if (!post) return;
  ioRunner_->RunAsync([socket = socket_, outbox = outbox_] {
    std::string bytes;
    {
      std::lock_guard lock(outbox->mutex);
      bytes.swap(outbox->bytes);
      outbox->scheduled = false;
    }
    socket->Send(std::move(bytes));
  });
}

}  // namespace zarn
