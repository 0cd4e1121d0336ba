// The tunnel's pump between two loopback TCP socket streams against one direct loopback TCP
// stream, each moving 256 MiB in the same run. A writer thread feeds the first socket and a
// reader thread drains the second; the relay runs on an rtc thread in between. Target: the relay
// reaches at least 50% of the direct stream's throughput. The counter "allocs" is the number of
// heap allocations made anywhere in the process after the relay's two buffers exist (the socket
// connections still being set up), "steady_allocs" those made once the first MiB has arrived:
// the pump itself allocates nothing, so it stays 0.
#include <benchmark/benchmark.h>

#include "AllocationCount.h"
#include "BenchRatio.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "rtc/Thread.h"
#include "zarn/base/RtcThreadRunner.h"
#include "zarn/protocol/rtc/peer/StreamRelay.h"
#include "zarn/protocol/rtc/peer/TunnelToSocket.h"

namespace {

constexpr size_t kTotal = size_t{256} << 20;
constexpr size_t kChunk = 0x20000;

struct Listener {
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(fd, 1);
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { close(fd); }
  int Accept() const { return accept(fd, nullptr, nullptr); }
  int fd = -1;
  int port = 0;
};

int ConnectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  return fd;
}

void WriteAll(int fd, const std::vector<char>& chunk) {
  for (size_t sent = 0; sent < kTotal;) {
    const ssize_t n = write(fd, chunk.data(), std::min(chunk.size(), kTotal - sent));
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Reads everything; `steady` gets the allocation count once the first MiB has arrived, when both
// connections are up and the bytes flow.
size_t ReadAll(int fd, std::vector<char>& chunk, int64_t* steady = nullptr) {
  size_t got = 0;
  while (got < kTotal) {
    const ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n <= 0) break;
    if (steady && got < (size_t{1} << 20) && got + static_cast<size_t>(n) >= (size_t{1} << 20)) {
      *steady = zarn::bench::Allocations();
    }
    got += static_cast<size_t>(n);
  }
  return got;
}

void BM_StreamRelay(benchmark::State& state) {
  rtc::Thread thread;
  thread.Start();
  RtcThreadRunner runner(&thread);
  auto log = zarn::Logger::Instance()->CreateComponent("bench_relay", {});
  std::vector<char> out(kChunk, 'r'), in(kChunk);
  int64_t allocations = 0;
  int64_t steadyAllocations = 0;
  for (auto _ : state) {
    Listener source, sink;
    std::unique_ptr<zarn::TunnelToSocket> endpoint;
    std::unique_ptr<zarn::StreamRelay> relay;
    std::atomic<bool> received{false};
    int64_t before = 0;
    int64_t steady = 0;
    int64_t done = 0;
    std::thread writer([&] {
      const int fd = source.Accept();
      WriteAll(fd, out);
      while (!received.load()) std::this_thread::yield();
      close(fd);
    });
    size_t got = 0;
    std::thread reader([&] {
      const int fd = sink.Accept();
      got = ReadAll(fd, in, &steady);
      done = zarn::bench::Allocations();  // before any close starts the teardown
      received = true;
      close(fd);
    });
    runner.RunSync([&] {
      endpoint = std::make_unique<zarn::TunnelToSocket>(log);
      ConnectServerInfo a, b;
      a.address = b.address = "127.0.0.1";
      a.port = source.port;
      b.port = sink.port;
      auto* s0 = new rtc::SocketStream(endpoint->CreateSocket(a));
      auto* s1 = new rtc::SocketStream(endpoint->CreateSocket(b));
      relay = std::make_unique<zarn::StreamRelay>(log, s0, s1, zarn::TunnelRelay::kBufferSize);
      before = zarn::bench::Allocations();
    });
    reader.join();
    allocations += done - before;
    steadyAllocations += done - steady;
    writer.join();
    runner.RunSync([&] {
      relay.reset();
      endpoint.reset();
    });
    if (got != kTotal) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  state.counters["allocs"] = static_cast<double>(allocations);
  state.counters["steady_allocs"] = static_cast<double>(steadyAllocations);
}
BENCHMARK(BM_StreamRelay)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_DirectTcpReference(benchmark::State& state) {
  std::vector<char> out(kChunk, 'r'), in(kChunk);
  int64_t allocations = 0;
  for (auto _ : state) {
    Listener sink;
    size_t got = 0;
    const int64_t before = zarn::bench::Allocations();
    std::thread reader([&] {
      const int fd = sink.Accept();
      got = ReadAll(fd, in);
      close(fd);
    });
    const int fd = ConnectTo(sink.port);
    WriteAll(fd, out);
    reader.join();
    close(fd);
    allocations += zarn::bench::Allocations() - before;
    if (got != kTotal) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  state.counters["allocs"] = static_cast<double>(allocations);
}
BENCHMARK(BM_DirectTcpReference)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace

int main(int argc, char** argv) {
  return zarn::bench::RunWithRatios(argc, argv,
                                    {{"BM_StreamRelay", "BM_DirectTcpReference", "time", 2.0}});
}
