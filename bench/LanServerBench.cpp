// The LAN connection server, each beside a reference measured in the same run:
//  - 10,000 small peer signals from one viewer through a LAN session to the bridge signal, vs a
//    plain OpenSSL server that SSL_reads the same bytes, cuts the frames and parses each with
//    ParseFromArray (target: within 1.5x). The same blocking client sends both. The process's
//    CPU time per signal is printed beside the time, without a target;
//  - one viewer's round trips (hello -> server hello, offer -> answer) while `zarn-sim-viewer
//    swarm` runs 1,000 hostile connections against the server in its own process, vs the same
//    round trips of the same viewer with the plain OpenSSL server, which SSL_reads, parses and
//    answers the same bytes: median within 2x, 99th percentile within 5x. The process's VmRSS
//    growth during the swarm is reported against its 64 MiB budget (the reference reports the
//    budget, so the ratio is growth / budget, target 1).
#include <benchmark/benchmark.h>

#include "BenchRatio.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/FrameCodec.h"
#include "viewer/LanSignalling.h"
#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/connect/cloud/ConnectLocalServer.h"
#include "zarn/net/SelfSignedCertificate.h"

extern char** environ;

namespace {

using cloud::sim::FrameCodec;
using zarn::connect::ConnectLocalClientMesg;
using Clock = std::chrono::steady_clock;

constexpr int kSignals = 10000;

struct Identity {
  zarn::CertificateHolder certificate;
  std::string der;
  std::string key;
  Identity() {
    zarn::GenerateSelfSignedCertificate("zarn", certificate, key);
    certificate.GetDer(der);
  }
};
const Identity& HostIdentity() {
  static const Identity identity;
  return identity;
}

std::string SignalBatch() {
  ConnectLocalClientMesg hello;
  hello.mutable_client_hello();
  std::string batch = FrameCodec::Frame(hello);
  ConnectLocalClientMesg signal;
  signal.mutable_peer_signal_after_hello()->set_connection_id("bench-connection");
  signal.mutable_peer_signal_after_hello()->set_data(std::string(96, 's'));
  const std::string frame = FrameCodec::Frame(signal);
  for (int i = 0; i < kSignals; ++i) batch += frame;
  return batch;
}

// CPU time of the whole process: all of its threads, so that work handed to other threads counts.
double ProcessCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) * 1e9 + double(now.tv_nsec);
}

int64_t VmRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

// A blocking TLS client on loopback.
class Client {
 public:
  explicit Client(int port) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1;
  }
  ~Client() {
    SSL_free(ssl_);
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }
  bool Write(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      const int n = SSL_write(ssl_, bytes.data() + at,
                              static_cast<int>(std::min<size_t>(bytes.size() - at, 1 << 20)));
      if (n <= 0) return false;
      at += size_t(n);
    }
    return true;
  }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_;
  int fd_;
  bool ok_ = false;
};

// Counts events from another thread and lets the benchmark wait for a total.
class Counter {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mutex_);
    count_ += n;
    if (count_ >= target_) cv_.notify_all();  // the waiter wakes once, not per event
  }
  bool WaitFor(int64_t total) {
    std::unique_lock lock(mutex_);
    target_ = total;
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return count_ >= total; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int64_t count_ = 0;
  int64_t target_ = 0;
};

// The LAN server on its own owner thread; answers every offer at once when asked to.
class Host {
 public:
  explicit Host(Counter& signals, bool answer = false) {
    owner_->RunSync([&] {
      server_ = std::make_unique<zarn::ConnectLocalServer>(log_, owner_.get());
      server_->SetCertificate(HostIdentity().der, HostIdentity().key);
      server_->PeerMesgReceived.connect([this, &signals, answer](const auto& message) {
        signals.Add();
        if (answer) {
          server_->SendMessageToPeer(message.peerId, message.connectionId, "answer", "", false);
        }
      });
      server_->Start(0);
      port_ = server_->Acceptor()->LocalPort();
    });
  }
  ~Host() {
    owner_->RunSync([&] { server_.reset(); });
  }
  int port() const { return port_; }

 private:
  zarn::LogComponentPtr log_ = zarn::Logger::Instance()->CreateComponent("bench", {});
  std::unique_ptr<zarn::ThreadRunnerStdThread> owner_ =
      zarn::ThreadRunnerStdThread::Create("bench.owner", zarn::ThreadPriority::Normal);
  std::unique_ptr<zarn::ConnectLocalServer> server_;
  int port_ = 0;
};

void BM_LanSessionSignals(benchmark::State& state) {
  const std::string batch = SignalBatch();
  Counter signals;
  Host host(signals);
  Client client(host.port());
  if (!client.ok()) state.SkipWithError("TLS connect failed");
  int64_t expected = 0;
  const double cpuStart = ProcessCpuNs();
  for (auto _ : state) {
    client.Write(batch);
    expected += kSignals;
    if (!signals.WaitFor(expected)) state.SkipWithError("signals lost");
  }
  state.SetItemsProcessed(state.iterations() * kSignals);
  state.counters["cpu_ns_per_signal"] =
      (ProcessCpuNs() - cpuStart) / double(state.iterations() * kSignals);
}

// A plain OpenSSL server: SSL_read, cut the frames, ParseFromArray each. When asked to answer,
// it replies as the LAN server does: a server hello to each client hello, an answer to each
// peer signal.
class ReferenceServer {
 public:
  explicit ReferenceServer(Counter& parsed, bool answer = false)
      : parsed_(parsed), answer_(answer) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    const auto* der = reinterpret_cast<const unsigned char*>(HostIdentity().der.data());
    SSL_CTX_use_certificate_ASN1(ctx_, int(HostIdentity().der.size()), der);
    SSL_CTX_use_PrivateKey_ASN1(EVP_PKEY_RSA, ctx_,
                                reinterpret_cast<const unsigned char*>(HostIdentity().key.data()),
                                long(HostIdentity().key.size()));
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(listen_, 4);
    socklen_t length = sizeof(addr);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ReferenceServer() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

 private:
  void Serve() {
    const int fd = ::accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string buffer;
      size_t pos = 0;
      char chunk[65536];
      ConnectLocalClientMesg message;
      for (;;) {
        const int n = SSL_read(ssl, chunk, sizeof(chunk));
        if (n <= 0) break;
        buffer.append(chunk, size_t(n));
        int handled = 0;
        for (;;) {
          const FrameCodec::Read frame = FrameCodec::Next(std::string_view(buffer).substr(pos));
          if (frame.status != FrameCodec::Status::Complete) break;
          message.ParseFromArray(frame.body.data(), int(frame.body.size()));
          handled += message.has_peer_signal_after_hello();
          pos += frame.consumed;
          if (answer_ && !Answer(ssl, message)) break;
        }
        if (pos == buffer.size()) {
          buffer.clear();
          pos = 0;
        }
        if (handled) parsed_.Add(handled);
      }
    }
    SSL_free(ssl);
    ::close(fd);
  }

  static bool Answer(SSL* ssl, const ConnectLocalClientMesg& message) {
    zarn::connect::ConnectLocalServerMesg reply;
    if (message.has_client_hello()) {
      reply.mutable_server_hello()->set_hello_flag(true);
      reply.mutable_server_hello()->set_server_flag(false);
    } else if (message.has_peer_signal() || message.has_peer_signal_after_hello()) {
      const auto& signal =
          message.has_peer_signal() ? message.peer_signal() : message.peer_signal_after_hello();
      reply.mutable_peer_signal()->set_connection_id(signal.connection_id());
      reply.mutable_peer_signal()->set_data("answer");
    } else {
      return true;
    }
    const std::string bytes = FrameCodec::Frame(reply);
    return SSL_write(ssl, bytes.data(), int(bytes.size())) == int(bytes.size());
  }

  Counter& parsed_;
  const bool answer_;
  SSL_CTX* ctx_;
  int listen_;
  int port_ = 0;
  std::thread thread_;
};

void BM_SslReadParseReference(benchmark::State& state) {
  const std::string batch = SignalBatch();
  Counter parsed;
  ReferenceServer server(parsed);
  Client client(server.port());
  if (!client.ok()) state.SkipWithError("TLS connect failed");
  int64_t expected = 0;
  const double cpuStart = ProcessCpuNs();
  for (auto _ : state) {
    client.Write(batch);
    expected += kSignals;
    if (!parsed.WaitFor(expected)) state.SkipWithError("signals lost");
  }
  state.SetItemsProcessed(state.iterations() * kSignals);
  state.counters["cpu_ns_per_signal"] =
      (ProcessCpuNs() - cpuStart) / double(state.iterations() * kSignals);
}

BENCHMARK(BM_LanSessionSignals)->UseRealTime();
BENCHMARK(BM_SslReadParseReference)->UseRealTime();

// Round trips of one viewer, connected first: to the LAN server while the swarm child runs, or
// to the answering reference server for a few seconds.
void RoundTrips(benchmark::State& state, bool swarm) {
  Counter offers;
  std::unique_ptr<Host> host;
  std::unique_ptr<ReferenceServer> reference;
  int port = 0;
  if (swarm) {
    host = std::make_unique<Host>(offers, /*answer=*/true);
    port = host->port();
  } else {
    reference = std::make_unique<ReferenceServer>(offers, /*answer=*/true);
    port = reference->port();
  }
  cloud::viewer::LanSignallingOptions options;
  options.port = uint16_t(port);
  options.fingerprint = zarn::GetCertificateFingerprint(HostIdentity().certificate);
  options.pingEvery = std::chrono::milliseconds(0);
  cloud::viewer::LanSignalling viewer(options);
  if (!viewer.Open()) {
    state.SkipWithError("viewer could not connect");
    return;
  }
  viewer.WaitFor([](const auto& r) { return !r.empty(); }, std::chrono::seconds(10));

  const int64_t rssBefore = VmRssKiB();
  int64_t rssPeak = rssBefore;
  pid_t child = -1;
  if (swarm) {
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    std::vector<std::string> args = {
        ZARN_SIM_VIEWER_PROGRAM,
        "swarm",
        "--addr",
        addr,
        "--count",
        "1000",
        "--ramp",
        "500/s",
        "--mix",
        "idle:150,tcp-garbage:100,tls-idle:150,slow-hello:100,huge-prefix:100,bad-varint:100,"
        "flood:100,spoof:100,churn:100",
        "--spoof-conn",
        "legit",
        "--lifetime-ms",
        "6000",
        "--slow-hello-step-ms",
        "2000"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("could not start the swarm");
      return;
    }
    posix_spawn_file_actions_destroy(&actions);
  }

  std::vector<double> samples;
  size_t hellos = 1;
  int answers = 0;
  const auto until = Clock::now() + std::chrono::seconds(swarm ? 60 : 4);
  for (auto _ : state) {
    while (Clock::now() < until) {
      const auto start = Clock::now();
      viewer.SendHello();
      ++hellos;
      viewer.WaitFor(
          [&](const auto& received) {
            return size_t(std::count_if(received.begin(), received.end(), [](const auto& m) {
                     return m.has_server_hello();
                   })) >= hellos;
          },
          std::chrono::seconds(10));
      viewer.SendPeerSignal("legit", "offer");
      ++answers;
      viewer.WaitFor(
          [&](const auto& received) {
            return std::count_if(received.begin(), received.end(),
                                 [](const auto& m) { return m.has_peer_signal(); }) >= answers;
          },
          std::chrono::seconds(10));
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (samples.size() % 64 == 0) rssPeak = std::max(rssPeak, VmRssKiB());
      if (swarm) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) {
          child = -1;
          break;
        }
      }
    }
  }
  if (child > 0) {
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
  }
  std::sort(samples.begin(), samples.end());
  if (samples.empty()) {
    state.SkipWithError("no round trips");
    return;
  }
  state.counters["median_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  state.counters["round_trips"] = double(samples.size());
  // The reference reports the budget, so that the printed ratio is growth / budget.
  state.counters["rss_mib"] = swarm ? double(rssPeak - rssBefore) / 1024.0 : 64.0;
}

void BM_RoundTripsUnderSwarm(benchmark::State& state) { RoundTrips(state, true); }
void BM_SslReadParseAnswerReference(benchmark::State& state) { RoundTrips(state, false); }

BENCHMARK(BM_RoundTripsUnderSwarm)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SslReadParseAnswerReference)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  return zarn::bench::RunWithRatios(
      argc, argv,
      {{"BM_LanSessionSignals", "BM_SslReadParseReference", "time", 1.5},
       // Less sensitive to a loaded machine than the time: the CPU of every thread of the
       // process (the client's encryption, the same on both sides, included). No target.
       {"BM_LanSessionSignals", "BM_SslReadParseReference", "cpu_ns_per_signal", 0},
       {"BM_RoundTripsUnderSwarm", "BM_SslReadParseAnswerReference", "median_us", 2.0},
       {"BM_RoundTripsUnderSwarm", "BM_SslReadParseAnswerReference", "p99_us", 5.0},
       {"BM_RoundTripsUnderSwarm", "BM_SslReadParseAnswerReference", "rss_mib", 1.0}});
}
