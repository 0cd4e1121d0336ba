// The cloud signalling reader, each beside a reference measured in the same run:
//  - 10,000 frames of 300 bytes and 200 frames of 256 KiB arriving over TLS on loopback,
//    through ConnectSocket (TLS adapter, 4096-byte reads, frame reader) on an rtc thread, vs a
//    blocking SSL_read loop that cuts the same frames and parses each with ParseFromArray
//    (target: within 1.5x). The same server thread sends both;
//  - a 2 MiB presence frame arriving in 4096-byte pieces, the reader looking at the buffer after
//    each piece, vs a plain reader of the same pieces: each appended to one string, reserved once
//    the length prefix is there, and one ParseFromArray of the whole frame once it is complete
//    (target: within 1.25x). Shown beside it without a target: one ParseFromArray of a frame
//    that is already whole, which leaves out the copy of the pieces that every reader of a
//    stream makes, so that ours does twice its copying (about 2x).
// The ratios are printed after the table, with the other benchmarks' (scripts/bench.sh).
#include <benchmark/benchmark.h>

#include "BenchRatio.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cloud/FrameCodec.h"
#include "rtc/SSLAdapter.h"
#include "rtc/Thread.h"
#include "zarn/base/Logger.h"
#include "zarn/connect/cloud/CloudProtocol.h"
#include "zarn/connect/cloud/ConnectSocket.h"

namespace {

using cloud::sim::FrameCodec;
using zarn::connect::ConnectServerMesg;

// `count` relayed peer messages whose frames are about `frame_bytes` long.
std::string Batch(int count, size_t frame_bytes) {
  ConnectServerMesg m;
  m.mutable_incomming()->set_client_id("viewer-7f3a");
  m.mutable_incomming()->set_data(std::string(frame_bytes - 24, 'd'));
  const std::string frame = FrameCodec::Frame(m);
  std::string batch;
  batch.reserve(frame.size() * static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) batch += frame;
  return batch;
}

// A self-signed certificate for the loopback server (the client accepts any certificate).
struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  Identity() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
  }
  ~Identity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// A TLS server on 127.0.0.1 that sends `batch` each time it is asked, to one client.
class BatchServer {
 public:
  explicit BatchServer(std::string batch) : batch_(std::move(batch)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, identity_.cert);
    SSL_CTX_use_PrivateKey(ctx_, identity_.key);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(listen_fd_, 4);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~BatchServer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      cv_.notify_all();
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  void SendBatch() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++requested_;
    cv_.notify_all();
  }

 private:
  void Serve() {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      for (;;) {
        {
          std::unique_lock<std::mutex> lock(mutex_);
          cv_.wait(lock, [&] { return stop_ || requested_ > sent_; });
          if (stop_) break;
          ++sent_;
        }
        size_t done = 0;
        while (done < batch_.size()) {
          const int n =
              SSL_write(ssl, batch_.data() + done,
                        static_cast<int>(std::min<size_t>(batch_.size() - done, 1 << 20)));
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
      }
    }
    SSL_free(ssl);
    ::close(fd);
  }

  Identity identity_;
  std::string batch_;
  SSL_CTX* ctx_;
  int listen_fd_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  int requested_ = 0;
  int sent_ = 0;
};

class FunctionHandler : public rtc::MessageHandler {
 public:
  explicit FunctionHandler(std::function<void()> fn) : fn_(std::move(fn)) {}
  void OnMessage(rtc::Message*) override { fn_(); }

 private:
  std::function<void()> fn_;
};

// ConnectSocket on an rtc thread, counting handled messages.
class SocketClient : public sigslot::has_slots<> {
 public:
  SocketClient(int port, int per_batch) : per_batch_(per_batch) {
    rtc::InitializeSSL(nullptr);
    thread_.Start();
    Run([&] {
      socket_ = std::make_unique<zarn::ConnectSocket>(*log_);
      socket_->SignalRead.connect(this, &SocketClient::OnRead);
      socket_->Create(true, {});
      socket_->SetAcceptAnyCertificate(true);
      socket_->Connect(rtc::SocketAddress("127.0.0.1", port));
    });
  }
  ~SocketClient() {
    Run([&] { socket_.reset(); });
    thread_.Stop();
  }
  void WaitBatch(int batches) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return handled_ >= batches * per_batch_; });
  }

 private:
  void Run(std::function<void()> fn) {
    FunctionHandler handler(std::move(fn));
    thread_.Send(&handler);
  }
  void OnRead() {
    if (!socket_) return;  // a continuation behind the teardown
    int handled = 0;
    const bool more = zarn::ReadServerMessages(
        *log_, *socket_, [&](const ConnectServerMesg& m) { handled += m.has_incomming(); });
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handled_ += handled;
      cv_.notify_all();
    }
    // The reader yields after a batch of frames; as the signalling client does, the rest is read
    // in a posted continuation, since the socket raises no new read event for what it holds.
    if (more) thread_.Post(&continue_);
  }

  zarn::LogComponentPtr log_ = zarn::Logger::Instance()->CreateComponent("bench", {});
  rtc::Thread thread_;
  std::unique_ptr<zarn::ConnectSocket> socket_;
  FunctionHandler continue_{[this] { OnRead(); }};
  int per_batch_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int handled_ = 0;
};

void BM_ConnectSocketRead(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::string batch = Batch(count, static_cast<size_t>(state.range(1)));
  BatchServer server(batch);
  SocketClient client(server.port(), count);
  int batches = 0;
  for (auto _ : state) {
    server.SendBatch();
    client.WaitBatch(++batches);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(batch.size()));
}

void BM_SslReadParseReference(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::string batch = Batch(count, static_cast<size_t>(state.range(1)));
  BatchServer server(batch);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(server.port()));
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_connect(ssl);
  std::string buffer;
  size_t pos = 0;
  char chunk[16384];
  ConnectServerMesg message;
  for (auto _ : state) {
    server.SendBatch();
    int handled = 0;
    while (handled < count) {
      const int n = SSL_read(ssl, chunk, sizeof(chunk));
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      for (;;) {
        uint32_t length = 0;
        size_t i = pos;
        int shift = 0;
        bool complete = false;
        while (i < buffer.size() && shift < 35) {
          const auto b = static_cast<uint8_t>(buffer[i++]);
          length |= static_cast<uint32_t>(b & 0x7f) << shift;
          shift += 7;
          if (!(b & 0x80)) {
            complete = true;
            break;
          }
        }
        if (!complete || buffer.size() - i < length) break;
        message.ParseFromArray(buffer.data() + i, static_cast<int>(length));
        handled += message.has_incomming();
        pos = i + length;
      }
      if (pos == buffer.size()) {
        buffer.clear();
        pos = 0;
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(batch.size()));
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
}

BENCHMARK(BM_ConnectSocketRead)->Args({10000, 300})->Args({200, 256 * 1024})->UseRealTime();
BENCHMARK(BM_SslReadParseReference)->Args({10000, 300})->Args({200, 256 * 1024})->UseRealTime();

std::string PresenceFrame() {
  ConnectServerMesg m;
  m.mutable_presence()->set_client_id("device-1");
  m.mutable_presence()->set_online(true);
  m.mutable_presence()->set_presence(std::string(2 * 1024 * 1024 - 64, 'p'));
  return FrameCodec::Frame(m);
}

void BM_PresenceIn4096BytePieces(benchmark::State& state) {
  const std::string frame = PresenceFrame();
  auto log = zarn::Logger::Instance()->CreateComponent("bench", {});
  int handled = 0;
  zarn::ConnectSocket socket(*log);  // long-lived, as on a connection
  for (auto _ : state) {
    for (size_t at = 0; at < frame.size(); at += zarn::kReadChunkBytes) {
      socket.AppendInput(frame.data() + at, std::min(zarn::kReadChunkBytes, frame.size() - at));
      zarn::HandleServerFrames(*log, socket,
                               [&](const ConnectServerMesg& m) { handled += m.has_presence(); });
    }
  }
  if (handled != state.iterations()) state.SkipWithError("the presence frame was not handled");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}

void BM_PresenceWholeParseReference(benchmark::State& state) {
  const std::string frame = PresenceFrame();
  size_t prefix = 0;
  while (static_cast<uint8_t>(frame[prefix]) & 0x80) ++prefix;
  ++prefix;
  ConnectServerMesg m;
  int handled = 0;
  for (auto _ : state) {
    handled += m.ParseFromArray(frame.data() + prefix, static_cast<int>(frame.size() - prefix)) &&
               m.has_presence();
  }
  if (handled != state.iterations()) state.SkipWithError("the presence frame did not parse");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}

// What a peer reading the stream does with the same pieces: keeps them in one buffer, room made
// once the length is known, and parses the frame once the buffer holds all of it.
void BM_PresencePiecesAppendParseReference(benchmark::State& state) {
  const std::string frame = PresenceFrame();
  constexpr size_t kPiece = zarn::kReadChunkBytes;
  std::string buffer;
  ConnectServerMesg m;
  int handled = 0;
  for (auto _ : state) {
    buffer.clear();
    size_t prefix = 0;
    uint64_t length = 0;
    for (size_t at = 0; at < frame.size(); at += kPiece) {
      buffer.append(frame.data() + at, std::min(kPiece, frame.size() - at));
      if (prefix == 0) {
        // The varint length prefix, read once the first piece is in.
        int shift = 0;
        for (size_t i = 0; i < buffer.size() && i < 10; ++i) {
          const auto byte = static_cast<uint8_t>(buffer[i]);
          length |= static_cast<uint64_t>(byte & 0x7f) << shift;
          shift += 7;
          if (!(byte & 0x80)) {
            prefix = i + 1;
            buffer.reserve(prefix + length);
            break;
          }
        }
      }
      if (prefix != 0 && buffer.size() >= prefix + length) {
        handled +=
            m.ParseFromArray(buffer.data() + prefix, static_cast<int>(length)) && m.has_presence();
      }
    }
  }
  if (handled != state.iterations()) state.SkipWithError("the presence frame did not parse");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}

BENCHMARK(BM_PresenceIn4096BytePieces);
BENCHMARK(BM_PresencePiecesAppendParseReference);
BENCHMARK(BM_PresenceWholeParseReference);

}  // namespace

int main(int argc, char** argv) {
  return zarn::bench::RunWithRatios(
      argc, argv,
      {{"BM_ConnectSocketRead/10000/300", "BM_SslReadParseReference/10000/300", "time", 1.5},
       {"BM_ConnectSocketRead/200/262144", "BM_SslReadParseReference/200/262144", "time", 1.5},
       {"BM_PresenceIn4096BytePieces", "BM_PresencePiecesAppendParseReference", "time", 1.25},
       {"BM_PresenceIn4096BytePieces", "BM_PresenceWholeParseReference", "time", 0}});
}
