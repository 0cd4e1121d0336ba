// Throughput of 1 KiB framed messages between two processes over a local pipe (client pipe,
// buffered pipe, framing reader, Qt main-thread sockets on both ends) beside a plain AF_UNIX
// stream socket pair moving the same bytes, one write per message, between two processes
// (target: at least 50% of the socket pair's throughput).
//
// The sending process of the pipe benchmark is this program started again with "--pipe-sender".
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "frame_test.pb.h"
#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/qt/ThreadRunnerQt.h"
// Qt's "signals" keyword would hide the signals namespace of the code below.
#undef signals

#include "zarn/ipc/LocalEndpointQt.h"
#include "zarn/ipc/LocalPipeWithBuffer.h"
#include "zarn/ipc/MemoryStream.h"

namespace {

constexpr int kMessagesPerRound = 4096;
constexpr size_t kFrameBytes = 1024;
// Field tag, two-byte field length and two-byte frame prefix around the payload.
constexpr size_t kPayloadBytes = kFrameBytes - 5;

zarn::test::FrameTestMessage OneKiBMessage() {
  zarn::test::FrameTestMessage message;
  message.set_payload(std::string(kPayloadBytes, 'p'));
  return message;
}

std::string FrameBytes(const zarn::test::FrameTestMessage& message) {
  zarn::MemoryStream out;
  zarn::WriteDelimitedMessage(out, message);
  return std::string(reinterpret_cast<const char*>(out.Data()), out.Available());
}

std::shared_ptr<zarn::Logger::LogComponent> BenchLog() {
  static auto log = zarn::Logger::Instance()->CreateComponent("bench.pipe", {});
  return log;
}

// The sending process: on each request (a message whose number says how many), sends that many
// 1 KiB messages; quits when the pipe closes.
int RunSender(const std::string& name) {
  int argc = 1;
  char arg0[] = "pipe-sender";
  char* argv[] = {arg0, nullptr};
  QCoreApplication app(argc, argv);
  zarn::ThreadRunner* runner = zarn::ThreadRunnerQt::Current();
  const zarn::test::FrameTestMessage message = OneKiBMessage();
  zarn::LocalEndpointQt endpoint(name, false);
  auto client = endpoint.CreateClient(BenchLog(), runner);
  std::unique_ptr<zarn::LocalPipeWithBuffer> pipe;
  client->ConnectFailed.connect([] { QCoreApplication::exit(1); });
  client->Connected.connect([&](const std::shared_ptr<zarn::LocalPipe>& connected) {
    pipe = std::make_unique<zarn::LocalPipeWithBuffer>(connected);
    pipe->Closed.connect([] { QCoreApplication::exit(0); });
    pipe->DataAvailable.connect([&] {
      pipe->ReadMessages<zarn::test::FrameTestMessage>(
          *BenchLog(), [&](const zarn::test::FrameTestMessage& request) {
            for (int i = 0; i < request.number(); ++i) zarn::WriteDelimitedMessage(*pipe, message);
          });
    });
  });
  client->Connect(&endpoint);
  const int code = app.exec();
  pipe.reset();
  return code;
}

QCoreApplication& App() {
  static int argc = 1;
  static char arg0[] = "zarn_bench_pipe";
  static char* argv[] = {arg0, nullptr};
  static auto* app = new QCoreApplication(argc, argv);
  return *app;
}

bool RunUntil(const std::function<bool()>& done, int timeout_ms = 30000) {
  QTimer guard;
  guard.setSingleShot(true);
  guard.start(timeout_ms);
  while (!done() && guard.isActive()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return done();
}

void BM_LocalPipeFramedMessages(benchmark::State& state) {
  App();
  zarn::ThreadRunner* runner = zarn::ThreadRunnerQt::Current();
  const std::string name = "zarn-bench-" + zarn::CreateUuidString();
  zarn::LocalEndpointQt endpoint(name, false);
  auto server = endpoint.CreateServer(BenchLog(), runner);
  std::unique_ptr<zarn::LocalPipeWithBuffer> pipe;
  int64_t received = 0;
  int64_t payload_bytes = 0;
  server->NewConnection.connect([&](const std::shared_ptr<zarn::LocalPipe>& accepted) {
    pipe = std::make_unique<zarn::LocalPipeWithBuffer>(accepted);
    pipe->DataAvailable.connect([&] {
      pipe->ReadMessages<zarn::test::FrameTestMessage>(
          *BenchLog(), [&](const zarn::test::FrameTestMessage& message) {
            ++received;
            payload_bytes += static_cast<int64_t>(message.payload().size());
          });
    });
  });
  server->Listen(&endpoint);

  QProcess sender;
  sender.setProcessChannelMode(QProcess::ForwardedChannels);
  sender.start(QString::fromLocal8Bit("/proc/self/exe"),
               {QStringLiteral("--pipe-sender"), QString::fromStdString(name)});
  if (!RunUntil([&] { return pipe != nullptr; })) {
    state.SkipWithError("the sender did not connect");
    return;
  }
  zarn::test::FrameTestMessage request;
  request.set_number(kMessagesPerRound);
  for (auto _ : state) {
    received = 0;
    zarn::WriteDelimitedMessage(*pipe, request);
    if (!RunUntil([&] { return received == kMessagesPerRound; })) {
      state.SkipWithError("messages went missing");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kMessagesPerRound * kFrameBytes);
  state.counters["payload_bytes"] = static_cast<double>(payload_bytes);
  pipe.reset();
  server.reset();
  RunUntil([&] { return sender.state() == QProcess::NotRunning; }, 10000);
}
BENCHMARK(BM_LocalPipeFramedMessages)->UseRealTime()->Unit(benchmark::kMillisecond);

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

void BM_SocketPairReference(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  const std::string frame = FrameBytes(OneKiBMessage());
  const pid_t child = ::fork();
  if (child == 0) {
    // The sending process: one write per message, as the pipe's sender writes one per message.
    ::close(fds[0]);
    int32_t count = 0;
    while (::read(fds[1], &count, sizeof(count)) == sizeof(count) && count > 0) {
      for (int32_t i = 0; i < count; ++i) {
        if (!WriteAll(fds[1], frame.data(), frame.size())) ::_exit(1);
      }
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::unique_ptr<char[]> buffer(new char[64 * 1024]);
  const int64_t round_bytes = static_cast<int64_t>(kMessagesPerRound) * frame.size();
  for (auto _ : state) {
    const int32_t count = kMessagesPerRound;
    WriteAll(fds[0], &count, sizeof(count));
    int64_t got = 0;
    while (got < round_bytes) {
      const ssize_t n = ::read(fds[0], buffer.get(), 64 * 1024);
      if (n <= 0) break;
      got += n;
    }
    if (got != round_bytes) {
      state.SkipWithError("bytes went missing");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * round_bytes);
  const int32_t stop = 0;
  WriteAll(fds[0], &stop, sizeof(stop));
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
}
BENCHMARK(BM_SocketPairReference)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--pipe-sender") return RunSender(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
