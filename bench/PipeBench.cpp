// Local pipes between two processes against a plain AF_UNIX stream socket pair between two
// processes doing the same work in the same run. Each benchmark measures both sides round by round
// and reports the pipe's rate, the reference's and their ratio:
//   - 1 KiB framed messages one way. The reference merges the frames into 64 KiB writes, as the
//     pipe's send queue merges small writes into 64 KiB blocks.
//   - 1 MiB framed messages one way. The reference writes each frame (prefix and body) with one
//     write call, as the pipe sends a large frame as its own block. Target: the pipe reaches at
//     least 50% of the reference.
//   - A 32-byte request and its echo. The reference writes the frame and reads the echo with
//     blocking calls. Target: the pipe's median within 1.5x of the reference's; the 99th
//     percentiles are reported too.
// The one-way benchmarks also report the CPU time per MiB of each side (the receiving thread here,
// the sending process there): on a busy machine the rates follow the load, the CPU time much less.
// Both sides of a pair move the same framed bytes, the same number of frames, and are timed to the
// last byte received; each side's first round warms it up and is reported apart.
// The pipe's far end is this program started again with "--pipe-peer <name>": it connects, and on
// each request (number = how many, payload = the size in decimal) sends that many messages; a
// request with number -1 turns it into an echo of every message that follows. The socket pair's far
// end is this program too, started with "--socket-peer <descriptor>".
#include <benchmark/benchmark.h>

#include "BenchRatio.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "frame_test.pb.h"
#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/qt/ThreadRunnerQt.h"
// Qt's "signals" keyword would hide the signals namespace of the code below.
#undef signals

#include "zarn/ipc/LocalEndpointQt.h"
#include "zarn/ipc/LocalPipeWithBuffer.h"
#include "zarn/ipc/MemoryStream.h"

namespace {

using Clock = std::chrono::steady_clock;
using zarn::test::FrameTestMessage;

// Field tag and length of the payload plus the frame's prefix, for the sizes used here.
size_t PayloadFor(size_t frame_bytes) {
  return frame_bytes - (frame_bytes >= 16384 ? 1 + 3 + 3 : 1 + 2 + 2);
}

FrameTestMessage Message(size_t frame_bytes) {
  FrameTestMessage message;
  message.set_payload(std::string(PayloadFor(frame_bytes), 'p'));
  return message;
}

std::string FrameBytes(const FrameTestMessage& message) {
  zarn::MemoryStream out;
  zarn::WriteDelimitedMessage(out, message);
  return std::string(reinterpret_cast<const char*>(out.Data()), out.Available());
}

std::shared_ptr<zarn::Logger::LogComponent> BenchLog() {
  static auto log = zarn::Logger::Instance()->CreateComponent("bench.pipe", {});
  return log;
}

constexpr size_t kHighWater = zarn::LocalPipe::WriteLimits{}.high_water;

// CPU seconds a round cost the receiving thread (this one) and the sending process.
struct RoundCost {
  double seconds = -1;
  double receiver_cpu = 0;
  double sender_cpu = 0;
};

double Seconds(clockid_t clock) {
  timespec now{};
  if (::clock_gettime(clock, &now) != 0) return 0;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Measures both sides of one round: this thread receives, process `sender` sends.
class CpuMeter {
 public:
  explicit CpuMeter(pid_t sender) {
    if (sender <= 0 || ::clock_getcpuclockid(sender, &sender_clock_) != 0) sender_clock_ = -1;
    receiver_start_ = Seconds(CLOCK_THREAD_CPUTIME_ID);
    sender_start_ = SenderSeconds();
  }
  void Finish(RoundCost& cost) const {
    cost.receiver_cpu = Seconds(CLOCK_THREAD_CPUTIME_ID) - receiver_start_;
    cost.sender_cpu = SenderSeconds() - sender_start_;
  }

 private:
  double SenderSeconds() const { return sender_clock_ == -1 ? 0 : Seconds(sender_clock_); }
  clockid_t sender_clock_ = -1;
  double receiver_start_ = 0;
  double sender_start_ = 0;
};

// ---- the pipe's far end

int RunPeer(const std::string& name) {
  int argc = 1;
  char arg0[] = "pipe-peer";
  char* argv[] = {arg0, nullptr};
  QCoreApplication app(argc, argv);
  zarn::ThreadRunner* runner = zarn::ThreadRunnerQt::Current();
  zarn::LocalEndpointQt endpoint(name, false);
  auto client = endpoint.CreateClient(BenchLog(), runner);
  std::unique_ptr<zarn::LocalPipeWithBuffer> pipe;
  bool echo = false;
  FrameTestMessage outgoing;
  int to_send = 0;
  // Sends while the queue is below its high-water mark; the rest when it has drained.
  const std::function<void()> send = [&] {
    while (to_send > 0 && pipe->PendingWriteBytes() <= kHighWater) {
      pipe->WriteMessage(outgoing);
      --to_send;
    }
  };
  client->ConnectFailed.connect([] { QCoreApplication::exit(1); });
  client->Connected.connect([&](const std::shared_ptr<zarn::LocalPipe>& connected) {
    pipe = std::make_unique<zarn::LocalPipeWithBuffer>(connected);
    connected->WriteDrained.connect(send);
    pipe->Closed.connect([] { QCoreApplication::exit(0); });
    pipe->DataAvailable.connect([&] {
      pipe->ReadMessages<FrameTestMessage>(*BenchLog(), [&](const FrameTestMessage& request) {
        if (echo) {
          pipe->WriteMessage(request);
        } else if (request.number() < 0) {
          echo = true;
        } else {
          const size_t frame_bytes = static_cast<size_t>(std::atol(request.payload().c_str()));
          if (outgoing.payload().size() != PayloadFor(frame_bytes)) outgoing = Message(frame_bytes);
          to_send = request.number();
          send();
        }
      });
    });
  });
  client->Connect(&endpoint);
  const int code = app.exec();
  pipe.reset();
  // The client frees its connect attempt on the main thread's event loop, which has stopped:
  // those tasks run here, before the application goes.
  client.reset();
  QCoreApplication::sendPostedEvents();
  return code;
}

// ---- the pipe's near end

QCoreApplication& App() {
  static int argc = 1;
  static char arg0[] = "zarn_bench_pipe";
  static char* argv[] = {arg0, nullptr};
  static auto* app = new QCoreApplication(argc, argv);
  return *app;
}

bool RunUntil(const std::function<bool()>& done, int timeout_ms = 60000) {
  QTimer guard;
  guard.setSingleShot(true);
  guard.start(timeout_ms);
  while (!done() && guard.isActive()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return done();
}

// Drops every complete frame of the receive buffer; returns how many.
int SkipFrames(zarn::LocalPipeWithBuffer& pipe) {
  std::lock_guard<std::recursive_mutex> lock(pipe.buffer_mutex);
  int frames = 0;
  while (true) {
    const uint8_t* data = pipe.receive_buffer.Data();
    const uint64_t available = pipe.receive_buffer.Available();
    uint64_t length = 0;
    uint64_t prefix = 0;
    while (prefix < available && prefix < 5) {
      length |= static_cast<uint64_t>(data[prefix] & 0x7f) << (7 * prefix);
      if ((data[prefix++] & 0x80) == 0) break;
    }
    if (prefix == 0 || (data[prefix - 1] & 0x80) || available - prefix < length) return frames;
    pipe.receive_buffer.Skip(prefix + length);
    ++frames;
  }
}

// A server pipe in this process with the peer process connected to it.
class PipeSide {
 public:
  PipeSide() {
    App();
    const std::string name = "zarn-bench-" + zarn::CreateUuidString();
    endpoint_ = std::make_unique<zarn::LocalEndpointQt>(name, false);
    server_ = endpoint_->CreateServer(BenchLog(), zarn::ThreadRunnerQt::Current());
    server_->NewConnection.connect([this](const std::shared_ptr<zarn::LocalPipe>& accepted) {
      pipe_ = std::make_unique<zarn::LocalPipeWithBuffer>(accepted);
      pipe_->DataAvailable.connect([this] {
        if (echo_) {
          pipe_->ReadMessages<FrameTestMessage>(
              *BenchLog(), [this](const FrameTestMessage& m) { last_number_ = m.number(); });
        } else {
          // The frames one way are counted, not parsed: the reference reads bytes only.
          received_ += SkipFrames(*pipe_);
        }
      });
    });
    server_->Listen(endpoint_.get());
    peer_.setProcessChannelMode(QProcess::ForwardedChannels);
    peer_.start(QString::fromLocal8Bit("/proc/self/exe"),
                {QStringLiteral("--pipe-peer"), QString::fromStdString(name)});
    ok_ = RunUntil([this] { return pipe_ != nullptr; });
  }
  ~PipeSide() {
    pipe_.reset();
    server_.reset();
    RunUntil([this] { return peer_.state() == QProcess::NotRunning; }, 10000);
  }
  bool ok() const { return ok_; }

  // Time until `count` messages of `frame_bytes` came over.
  RoundCost Round(int count, size_t frame_bytes) {
    FrameTestMessage request;
    request.set_number(count);
    request.set_payload(std::to_string(frame_bytes));
    received_ = 0;
    RoundCost cost;
    const CpuMeter meter(static_cast<pid_t>(peer_.processId()));
    const auto start = Clock::now();
    pipe_->WriteMessage(request);
    if (!RunUntil([&] { return received_ == count; })) return cost;
    cost.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    meter.Finish(cost);
    return cost;
  }

  void StartEcho() {
    echo_ = true;
    FrameTestMessage request;
    request.set_number(-1);
    pipe_->WriteMessage(request);
  }
  // Seconds for one message to go out and come back.
  double Echo(int number, const FrameTestMessage& message) {
    FrameTestMessage numbered = message;
    numbered.set_number(number);
    const auto start = Clock::now();
    pipe_->WriteMessage(numbered);
    if (!RunUntil([&] { return last_number_ == number; })) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  std::unique_ptr<zarn::LocalEndpointQt> endpoint_;
  std::unique_ptr<zarn::LocalServer> server_;
  std::unique_ptr<zarn::LocalPipeWithBuffer> pipe_;
  QProcess peer_;
  int received_ = 0;
  int last_number_ = -1;
  bool echo_ = false;
  bool ok_ = false;
};

// ---- the reference: a socket pair with a child process at the far end

bool WriteAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, bytes, size);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The child sends, per request {count, frame bytes, frames per write}, `count` frames written
// `frames per write` at a time; a request with count -1 makes it echo blocks of `frame bytes`.
// It is this program started again with "--socket-peer <descriptor>", as the pipe's far end is: a
// forked child that runs on would share this process's pages copy-on-write for its whole life,
// and every page the pipe's side then writes first would cost a fault and a TLB shoot-down that
// belong to the reference.
class SocketSide {
 public:
  SocketSide() {
    int fds[2];
    ok_ = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0;
    if (!ok_) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Duplicating a descriptor onto itself keeps it open across the exec.
    posix_spawn_file_actions_adddup2(&actions, fds[1], fds[1]);
    std::string program = "/proc/self/exe";
    std::string flag = "--socket-peer";
    std::string descriptor = std::to_string(fds[1]);
    char* argv[] = {program.data(), flag.data(), descriptor.data(), nullptr};
    ok_ = ::posix_spawn(&child_, program.c_str(), &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (!ok_) {
      ::close(fds[0]);
      return;
    }
    fd_ = fds[0];
  }
  ~SocketSide() {
    if (!ok_) return;
    ::close(fd_);
    ::waitpid(child_, nullptr, 0);
  }
  bool ok() const { return ok_; }

  RoundCost Round(int count, size_t frame_bytes, int frames_per_write) {
    const int64_t request[3] = {count, static_cast<int64_t>(frame_bytes), frames_per_write};
    const size_t total = static_cast<size_t>(count) * FrameBytes(Message(frame_bytes)).size();
    if (buffer_.size() < 4 * 1024 * 1024) buffer_.resize(4 * 1024 * 1024);
    RoundCost cost;
    const CpuMeter meter(child_);
    const auto start = Clock::now();
    WriteAll(fd_, request, sizeof(request));
    size_t got = 0;
    while (got < total) {
      const ssize_t n = ::read(fd_, buffer_.data(), std::min(buffer_.size(), total - got));
      if (n <= 0) return cost;
      got += static_cast<size_t>(n);
    }
    cost.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    meter.Finish(cost);
    return cost;
  }

  void StartEcho(size_t frame_bytes) {
    const int64_t request[3] = {-1, static_cast<int64_t>(frame_bytes), 1};
    WriteAll(fd_, request, sizeof(request));
    echo_bytes_ = frame_bytes;
  }
  double Echo(const std::string& frame) {
    std::string back(echo_bytes_, '\0');
    const auto start = Clock::now();
    if (!WriteAll(fd_, frame.data(), frame.size()) || !ReadAll(fd_, back.data(), back.size()))
      return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  static void Serve(int fd) {
    int64_t request[3];
    std::string block;
    size_t block_frame_bytes = 0;
    int64_t block_frames = 0;
    while (ReadAll(fd, request, sizeof(request))) {
      const size_t frame_bytes = static_cast<size_t>(request[1]);
      if (request[0] < 0) {
        std::string frame(frame_bytes, '\0');
        while (ReadAll(fd, frame.data(), frame.size()) &&
               WriteAll(fd, frame.data(), frame.size())) {
        }
        return;
      }
      // Built once per size, as the pipe's far end keeps its message from request to request:
      // each round then costs both senders the sending only.
      if (frame_bytes != block_frame_bytes || request[2] != block_frames) {
        const std::string frame = FrameBytes(Message(frame_bytes));
        block.clear();
        for (int64_t i = 0; i < request[2]; ++i) block += frame;
        block_frame_bytes = frame_bytes;
        block_frames = request[2];
      }
      for (int64_t sent = 0; sent < request[0]; sent += request[2]) {
        if (!WriteAll(fd, block.data(), block.size())) return;
      }
    }
  }

 private:
  int fd_ = -1;
  pid_t child_ = -1;
  bool ok_ = false;
  size_t echo_bytes_ = 0;
  std::vector<char> buffer_;
};

// ---- benchmarks

// Each iteration moves `count` frames of `frame_bytes` through the pipe and through the socket
// pair; the iteration time is the pipe's.
void OneWay(benchmark::State& state, int count, size_t frame_bytes,
            int reference_frames_per_write) {
  PipeSide pipe;
  SocketSide socket;
  if (!pipe.ok() || !socket.ok()) {
    state.SkipWithError("could not set up both sides");
    return;
  }
  // The first round of each side is a warm-up outside the figures: it is where each side's
  // buffers are first faulted in (the pipe's send queue and receive buffer, the socket's frames),
  // a cost a connection pays once and not per frame. When the machine is busy it is several times
  // a later round, and with only a few rounds timed it would stand for the whole run. Its ratio
  // is reported on its own.
  const RoundCost pipe_first = pipe.Round(count, frame_bytes);
  const RoundCost socket_first = socket.Round(count, frame_bytes, reference_frames_per_write);
  if (pipe_first.seconds < 0 || socket_first.seconds < 0) {
    state.SkipWithError("bytes went missing");
    return;
  }
  RoundCost pipe_total{0, 0, 0};
  RoundCost socket_total{0, 0, 0};
  for (auto _ : state) {
    const RoundCost p = pipe.Round(count, frame_bytes);
    const RoundCost s = socket.Round(count, frame_bytes, reference_frames_per_write);
    if (p.seconds < 0 || s.seconds < 0) {
      state.SkipWithError("bytes went missing");
      break;
    }
    for (auto [total, round] : {std::pair{&pipe_total, &p}, std::pair{&socket_total, &s}}) {
      total->seconds += round->seconds;
      total->receiver_cpu += round->receiver_cpu;
      total->sender_cpu += round->sender_cpu;
    }
    state.SetIterationTime(p.seconds);
  }
  const double bytes = static_cast<double>(state.iterations()) * count * frame_bytes;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["pipe_MBps"] = bytes / pipe_total.seconds / 1e6;
  state.counters["socketpair_MBps"] = bytes / socket_total.seconds / 1e6;
  state.counters["pipe_vs_socketpair"] = socket_total.seconds / pipe_total.seconds;
  state.counters["pipe_cost_vs_socketpair"] = pipe_total.seconds / socket_total.seconds;
  state.counters["first_round_cost_vs_socketpair"] = pipe_first.seconds / socket_first.seconds;
  // CPU time of each side per MiB moved: where the time goes when the machine is busy.
  const double mib = bytes / (1024.0 * 1024.0);
  state.counters["pipe_send_cpu_us_per_MiB"] = pipe_total.sender_cpu / mib * 1e6;
  state.counters["pipe_recv_cpu_us_per_MiB"] = pipe_total.receiver_cpu / mib * 1e6;
  state.counters["socketpair_send_cpu_us_per_MiB"] = socket_total.sender_cpu / mib * 1e6;
  state.counters["socketpair_recv_cpu_us_per_MiB"] = socket_total.receiver_cpu / mib * 1e6;
}

void BM_PipeOneKiBMessages(benchmark::State& state) { OneWay(state, 4096, 1024, 64); }
BENCHMARK(BM_PipeOneKiBMessages)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PipeOneMiBFrames(benchmark::State& state) { OneWay(state, 64, 1024 * 1024, 1); }
BENCHMARK(BM_PipeOneMiBFrames)->UseManualTime()->Unit(benchmark::kMillisecond);

double Percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<size_t>(fraction * static_cast<double>(samples.size() - 1))];
}

// Each iteration is one 32-byte round trip over the pipe and one over the socket pair.
void BM_PipeRoundTrip32Bytes(benchmark::State& state) {
  PipeSide pipe;
  SocketSide socket;
  if (!pipe.ok() || !socket.ok()) {
    state.SkipWithError("could not set up both sides");
    return;
  }
  const FrameTestMessage message = Message(32);
  const std::string frame = FrameBytes(message);
  pipe.StartEcho();
  socket.StartEcho(frame.size());
  std::vector<double> pipe_times;
  std::vector<double> socket_times;
  int number = 0;
  for (auto _ : state) {
    const double p = pipe.Echo(number++, message);
    const double s = socket.Echo(frame);
    if (p < 0 || s < 0) {
      state.SkipWithError("an echo went missing");
      break;
    }
    pipe_times.push_back(p);
    socket_times.push_back(s);
    state.SetIterationTime(p);
  }
  const double pipe_p50 = Percentile(pipe_times, 0.5);
  const double socket_p50 = Percentile(socket_times, 0.5);
  state.counters["pipe_p50_us"] = pipe_p50 * 1e6;
  state.counters["pipe_p99_us"] = Percentile(pipe_times, 0.99) * 1e6;
  state.counters["socketpair_p50_us"] = socket_p50 * 1e6;
  state.counters["socketpair_p99_us"] = Percentile(socket_times, 0.99) * 1e6;
  state.counters["pipe_p50_over_socketpair"] = socket_p50 > 0 ? pipe_p50 / socket_p50 : 0;
}
BENCHMARK(BM_PipeRoundTrip32Bytes)
    ->UseManualTime()
    ->Iterations(20000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--pipe-peer") return RunPeer(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--socket-peer") {
    SocketSide::Serve(std::atoi(argv[2]));
    return 0;
  }
  // The references run inside each iteration (a socket pair between the same two processes),
  // so the ratios are the benchmarks' own counters. Throughput of 1 MiB frames must reach half
  // the socket pair's; the round trip's median stays within 1.5 times.
  return zarn::bench::RunWithRatios(
      argc, argv,
      {{"BM_PipeOneKiBMessages", "socket pair, merged writes", "inline:pipe_cost_vs_socketpair"},
       {"BM_PipeOneMiBFrames", "socket pair, one write per frame",
        "inline:pipe_cost_vs_socketpair", 2.0},
       {"BM_PipeRoundTrip32Bytes", "socket pair, p50", "inline:pipe_p50_over_socketpair", 1.5}});
}
