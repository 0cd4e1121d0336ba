/*
 * Connects to the cloud server over plain TCP or TLS and exchanges framed protobuf messages with
 * it. Open does the connecting and the handshake on the caller's thread, then starts one I/O
 * thread that runs the reads. That thread cuts the incoming bytes into frames, calls the
 * peer-signal handler and records each message under a mutex. The query and wait methods look at
 * those records from other threads, woken by a condition variable. Close stops the I/O thread and
 * joins it.
 */
#include "viewer/CloudSignalling.h"

#include <deque>
#include <map>
#include <thread>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "cloud/FrameCodec.h"
#include "cloud/Loopback.h"
#include "viewer/QueuedWrites.h"

namespace cloud::viewer {

using asio::ip::tcp;
using cloud::sim::FrameCodec;

struct CloudSignalling::Impl {
  explicit Impl(CloudSignallingOptions o) : options(std::move(o)) {}

  CloudSignallingOptions options;
  asio::io_context io;
  // Keeps io.run() from returning while no operation is pending; Close drops it so that the thread
  // can end.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::unique_ptr<asio::ssl::context> tlsContext;
  // Open fills `plain` first and, for TLS, moves the socket into `ssl` and clears `plain`, so one
  // of the two holds the connection.
  std::unique_ptr<tcp::socket> plain;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> ssl;
  std::array<char, 16384> readBuffer;
  // Bytes received but not yet taken as whole frames. Once the thread runs, only the read handler
  // touches it, so it needs no lock.
  std::string input;
  std::deque<std::string> queue;
  bool writing = false;

  // Guards received, presence, ended and error, which the I/O thread writes and callers read.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<zarn::connect::ConnectServerMesg> received;
  std::map<std::string, bool> presence;
  bool ended = false;
  std::string error;
  std::function<void(const std::string&, const zarn::connect::ConnectZarnMesgPeerSignal&)>
      onPeerSignal;

  // Takes a generic callable because the two stream types share no base class. One of them must
  // already exist, so this is of use only after the connect in Open.
  template <class F>
  void WithStream(F f) {
    if (ssl) {
      f(*ssl);
    } else {
      f(*plain);
    }
  }

  // Keeps the first error, since later ones tend to follow from it, and marks the stream as ended
  // so that WaitForEnd wakes.
  void Fail(const std::string& what) {
    std::lock_guard lock(mutex);
    if (error.empty()) error = what;
    ended = true;
    changed.notify_all();
  }

  void Read() {
    WithStream([this](auto& stream) {
      stream.async_read_some(asio::buffer(readBuffer), [this](asio::error_code ec, size_t n) {
        input.append(readBuffer.data(), n);
        // Parsed before the error is looked at, so that complete messages already received are
        // recorded before `ended` is set.
        Parse();
        if (ec) {
          std::lock_guard lock(mutex);
          ended = true;
          changed.notify_all();
          return;
        }
        // The next read starts only when this one is dealt with, so a single read at a time uses
        // readBuffer.
        Read();
      });
    });
  }

  // Takes every complete frame out of `input`, as one read may bring several frames or part of
  // one. With two and a half frames buffered, two messages are handled and the half stays until
  // more bytes arrive.
  void Parse() {
    for (;;) {
      const FrameCodec::Read frame = FrameCodec::Next(input);
      if (frame.status != FrameCodec::Status::Complete) return;
      zarn::connect::ConnectServerMesg message;
      const bool ok = message.ParseFromArray(frame.body.data(), int(frame.body.size()));
      input.erase(0, frame.consumed);
      // The frame is already erased, so a body that does not parse is skipped and the loop goes on
      // with the next one.
      if (!ok) continue;
      if (message.has_incomming() && onPeerSignal) {
        zarn::connect::ConnectZarnMesg relayed;
        if (relayed.ParseFromString(message.incomming().data()) && relayed.has_peer_signal()) {
          onPeerSignal(message.incomming().client_id(), relayed.peer_signal());
        }
      }
      // Locked only after the handler has returned, so the handler may itself call Received or
      // Presence. It also means that whoever sees a message recorded knows its handler has run.
      std::lock_guard lock(mutex);
      if (message.has_presence()) {
        presence[message.presence().client_id()] = message.presence().online();
      }
      if (message.has_presence_all_offline()) {
        // Sets the known clients to offline instead of clearing the map, so their ids stay listed.
        for (auto& [id, online] : presence) online = false;
      }
      received.push_back(std::move(message));
      changed.notify_all();
    }
  }

  void Write(std::string bytes) { PostQueuedWrite(this, std::move(bytes)); }
};

CloudSignalling::CloudSignalling(CloudSignallingOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

// The handlers on the I/O thread hold a bare pointer to Impl, so the thread must be joined before
// Impl goes.
CloudSignalling::~CloudSignalling() { Close(); }

bool CloudSignalling::Open(Timeout timeout) {
  Impl& d = *impl_;
  const std::optional<tcp::endpoint> endpoint =
      cloud::sim::AllowedEndpoint(d.options.host, d.options.port);
  if (!endpoint) {
    d.Fail("address refused: only loopback outside a test network namespace");
    return false;
  }
  d.plain = std::make_unique<tcp::socket>(d.io);
  asio::error_code ec;
  d.plain->connect(*endpoint, ec);
  if (ec) {
    d.Fail("connect: " + ec.message());
    return false;
  }
  if (d.options.tls) {
    d.tlsContext = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    d.tlsContext->set_options(asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    d.tlsContext->load_verify_file(d.options.caFile.string(), ec);
    if (ec) {
      d.Fail("CA file: " + ec.message());
      return false;
    }
    // Takes over the connected socket; from here on WithStream picks the TLS stream.
    d.ssl = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(*d.plain), *d.tlsContext);
    d.plain.reset();
    d.ssl->set_verify_mode(asio::ssl::verify_peer);
    // Besides the chain up to caFile, the certificate must name the host that was asked for.
    d.ssl->set_verify_callback(asio::ssl::host_name_verification(d.options.host));
    if (!SSL_set_tlsext_host_name(d.ssl->native_handle(), d.options.host.c_str())) {
      d.Fail("SNI");
      return false;
    }
    // A bounded handshake: a stalled server must not hang the test.
    timeval tv{};
    tv.tv_sec = time_t(timeout.count() / 1000);
    // The remainder in microseconds: 1500 ms becomes 1 s and 500000 us.
    tv.tv_usec = suseconds_t((timeout.count() % 1000) * 1000);
    ::setsockopt(d.ssl->next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    d.ssl->handshake(asio::ssl::stream_base::client, ec);
    // A zero timeval means no limit, so the handshake's bound does not outlast it.
    timeval none{};
    ::setsockopt(d.ssl->next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    if (ec) {
      d.Fail("TLS handshake: " + ec.message());
      return false;
    }
  }
  // The guard and the first read are in place before the thread starts, so run() has work from the
  // beginning and this thread no longer touches the stream directly.
  d.work.emplace(d.io.get_executor());
  d.Read();
  d.thread = std::thread([&d] { d.io.run(); });
  if (d.options.sendConnect) {
    zarn::connect::ConnectClientMesg message;
    auto* connect = message.mutable_connect();
    for (const std::string& token : d.options.tokens) connect->add_tokens(token);
    if (!d.options.presence.empty()) connect->set_presence(d.options.presence);
    if (d.options.allowUnauthorized) connect->set_allow_unauthorized_messages(true);
    auto* info = connect->mutable_client_info();
    info->set_client_type(zarn::connect::ClientInfo_ClientType(d.options.clientType));
    info->set_version("0.1.0.0");
    info->set_channel(zarn::connect::ClientInfo::Web);
    info->mutable_os_info()->set_platform(zarn::connect::OSInfo::Win);
    Send(message);
  }
  return true;
}

std::string CloudSignalling::Error() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->error;
}

// Closes the socket on the I/O thread, where the reads run. The pending read then fails and sets
// `ended`, so Ended is also true after a local Close. With the guard gone, run() returns and the
// join completes. A second call, or one after a failed Open, finds no thread and does nothing. It
// must not be called from a handler, as the I/O thread cannot join itself.
void CloudSignalling::Close() {
  Impl& d = *impl_;
  if (d.thread.joinable()) {
    asio::post(d.io, [&d] {
      asio::error_code ignored;
      if (d.ssl) d.ssl->next_layer().close(ignored);
      if (d.plain) d.plain->close(ignored);
      d.work.reset();
    });
    d.thread.join();
  }
}

void CloudSignalling::Send(const zarn::connect::ConnectClientMesg& message) {
  impl_->Write(FrameCodec::Frame(message));
}

void CloudSignalling::SendRaw(std::string bytes) { impl_->Write(std::move(bytes)); }

// Wraps twice: the peer signal is serialized to bytes, which become the data of a send message
// addressed to the device. Parse undoes the same nesting for incoming signals.
void CloudSignalling::SendPeerSignal(const std::string& deviceId, const std::string& connectionId,
                                     const std::string& data, const std::string& code) {
  zarn::connect::ConnectZarnMesg relayed;
  relayed.mutable_peer_signal()->set_connection_id(connectionId);
  relayed.mutable_peer_signal()->set_data(data);
  if (!code.empty()) relayed.mutable_peer_signal()->set_pre_connect_auth_code(code);
  zarn::connect::ConnectClientMesg message;
  message.mutable_send()->set_client_id(deviceId);
  message.mutable_send()->set_data(relayed.SerializeAsString());
  Send(message);
}

void CloudSignalling::SendRevokeMyAccess(const std::string& deviceId) {
  zarn::connect::ConnectZarnMesg relayed;
  // The message has no fields to fill; the mutable call alone marks it as present.
  relayed.mutable_revoke_my_access();
  zarn::connect::ConnectClientMesg message;
  message.mutable_send()->set_client_id(deviceId);
  message.mutable_send()->set_data(relayed.SerializeAsString());
  message.mutable_send()->set_allow_unauthorized(true);
  Send(message);
}

void CloudSignalling::BroadcastWol(const std::vector<std::string>& macAddresses) {
  zarn::connect::ConnectZarnMesg relayed;
  // All addresses go into one message. With an empty list send_wol is never set.
  for (const std::string& mac : macAddresses) relayed.mutable_send_wol()->add_mac_addresses(mac);
  zarn::connect::ConnectClientMesg message;
  message.mutable_broadcast_send()->set_data(relayed.SerializeAsString());
  Send(message);
}

void CloudSignalling::OnPeerSignal(
    std::function<void(const std::string&, const zarn::connect::ConnectZarnMesgPeerSignal&)>
        handler) {
  // Stored on the calling thread but read by Parse on the I/O thread, so set the handler before
  // Open starts that thread.
  impl_->onPeerSignal = std::move(handler);
}

std::vector<zarn::connect::ConnectServerMesg> CloudSignalling::Received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::map<std::string, bool> CloudSignalling::Presence() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->presence;
}

bool CloudSignalling::Ended() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ended;
}

bool CloudSignalling::WaitFor(
    const std::function<bool(const std::vector<zarn::connect::ConnectServerMesg>&)>& done,
    Timeout timeout) const {
  std::unique_lock lock(impl_->mutex);
  // The predicate runs on the caller's thread with the mutex held, so it must not call Received,
  // Presence or another locking method. It is tested before the first wait, so messages already
  // recorded count.
  return impl_->changed.wait_for(lock, timeout, [&] { return done(impl_->received); });
}

bool CloudSignalling::WaitForEnd(Timeout timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->ended; });
}

// Each wake-up scans from the oldest message, so one that came before the call can match. The
// match is copied out under the lock; a timeout gives nullopt.
std::optional<zarn::connect::ConnectServerMesg> CloudSignalling::WaitForMessage(
    const std::function<bool(const zarn::connect::ConnectServerMesg&)>& match,
    Timeout timeout) const {
  std::optional<zarn::connect::ConnectServerMesg> found;
  WaitFor(
      [&](const std::vector<zarn::connect::ConnectServerMesg>& all) {
        for (const auto& message : all) {
          if (match(message)) {
            found = message;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

}  // namespace cloud::viewer
