// The other process of the pipe tests.
//   server <name>                  serves echo on the pipe until killed; prints "listening"
//   exchange <name> <count> <seed>  sends <count> messages, checks that each comes back intact
//                                  and in order; exit code 0 when all did
//   oversize <name>                announces a 100 MiB frame; exit code 0 once the server has
//                                  closed the pipe
//   stream <name> <count> <size>   sends <count> messages of <size> payload bytes as fast as the
//                                  send queue allows (it pauses above the high-water mark until
//                                  the queue drains); exit code 0 once all were sent and the
//                                  server closed the pipe
//   flood <name> <size>            sends messages of <size> payload bytes without looking at the
//                                  queue; exit code 0 once the pipe closed
// Both of the last two print "grew <kB>": how far the peak resident memory rose over what it
// was when the connection was made. Their send queue is capped at 16 MiB.
#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "zarn/base/qt/ThreadRunnerQt.h"
// Qt's "signals" keyword would hide the signals namespace of the code below.
#undef signals

#include "zarn/ipc/LocalEndpointQt.h"
#include "zarn/ipc/LocalPipeWithBuffer.h"
#include "zarn/ipc/testing/EchoServer.h"
#include "zarn/ipc/testing/PipeTestSupport.h"
#include "zarn/ipc/testing/TestMessages.h"

namespace {

enum Exit {
  kDone = 0,
  kUsage = 1,
  kMismatch = 2,
  kConnectFailed = 3,
  kClosedEarly = 4,
  kTimeout = 5
};

int Fail(int code) {
  QCoreApplication::exit(code);
  return code;
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
long StatusKb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

constexpr size_t kHighWater = 8 * 1024 * 1024;
constexpr size_t kHardCap = 16 * 1024 * 1024;

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 3) return kUsage;
  const std::string mode = argv[1];
  const std::string name = argv[2];
  zarn::ThreadRunner* runner = zarn::ThreadRunnerQt::Current();
  auto log = zarn::Logger::Instance()->CreateComponent("peer", {});

  if (mode == "server") {
    auto server = std::make_unique<zarn::test::EchoServer>(name);
    std::printf("listening\n");
    std::fflush(stdout);
    const int code = app.exec();
    server.reset();
    zarn::test::DrainQtEvents();
    return code;
  }

  const int count = argc > 3 ? std::atoi(argv[3]) : 0;
  zarn::test::ExchangeSequence sent(argc > 4 ? static_cast<uint32_t>(std::atoi(argv[4])) : 1);
  zarn::test::ExchangeSequence expected(argc > 4 ? static_cast<uint32_t>(std::atoi(argv[4])) : 1);
  int received = 0;

  zarn::LocalEndpointQt endpoint(name, false);
  std::unique_ptr<zarn::LocalClient> client = endpoint.CreateClient(log, runner);
  std::unique_ptr<zarn::LocalPipeWithBuffer> pipe;
  client->ConnectFailed.connect([] { Fail(kConnectFailed); });
  client->Connected.connect([&](const std::shared_ptr<zarn::LocalPipe>& connected) {
    pipe = std::make_unique<zarn::LocalPipeWithBuffer>(connected);
    if (mode == "stream" || mode == "flood") {
      const size_t size = static_cast<size_t>(std::atol(argv[mode == "stream" ? 4 : 3]));
      connected->SetWriteLimits({kHighWater, 1024 * 1024, kHardCap});
      auto baseline = std::make_shared<long>(StatusKb("VmRSS"));
      auto sent = std::make_shared<int>(0);
      const bool flood = mode == "flood";
      const int total = flood ? -1 : count;
      pipe->Closed.connect([sent, baseline, total] {
        std::printf("grew %ld\n", StatusKb("VmHWM") - *baseline);
        std::fflush(stdout);
        QCoreApplication::exit(total < 0 || *sent == total ? kDone : kClosedEarly);
      });
      auto send = std::make_shared<std::function<void()>>();
      *send = [&pipe, sent, size, total, flood, weak = std::weak_ptr<std::function<void()>>(send)] {
        if (!pipe) return;
        int burst = 0;
        while ((total < 0 || *sent < total) && (flood || pipe->PendingWriteBytes() <= kHighWater)) {
          pipe->WriteMessage(zarn::test::LargeMessage(*sent, size));
          ++*sent;
          // A flood lets the event loop run now and then, so that the socket takes what it can.
          if (flood && ++burst == 4) {
            if (auto again = weak.lock()) QTimer::singleShot(0, [again] { (*again)(); });
            return;
          }
        }
      };
      connected->WriteDrained.connect([send] { (*send)(); });
      (*send)();
      return;
    }
    if (mode == "oversize") {
      pipe->Closed.connect([] { QCoreApplication::exit(kDone); });
      const std::string prefix("\x80\x80\x80\x32", 4);  // 104,857,600 bytes to follow
      pipe->Write(prefix.data(), prefix.size());
      const std::string junk(64 * 1024, 'j');
      pipe->Write(junk.data(), junk.size());
      return;
    }
    pipe->Closed.connect([&] { Fail(received == count ? kDone : kClosedEarly); });
    pipe->DataAvailable.connect([&] {
      pipe->ReadMessages<zarn::test::FrameTestMessage>(
          *log, [&](const zarn::test::FrameTestMessage& message) {
            const zarn::test::FrameTestMessage want = expected.Next();
            if (message.number() != want.number() || message.payload() != want.payload()) {
              std::fprintf(stderr, "message %d came back wrong\n", want.number());
              Fail(kMismatch);
              return;
            }
            if (++received == count) QCoreApplication::exit(kDone);
          });
    });
    for (int i = 0; i < count; ++i) zarn::WriteDelimitedMessage(*pipe, sent.Next());
  });
  client->Connect(&endpoint);
  // Only a guard against a test that went away: the tests allow a loaded machine up to five
  // minutes for the largest stream, and this must not fire before they give up.
  QTimer::singleShot(300000, [] { Fail(kTimeout); });
  const int code = app.exec();
  pipe.reset();
  client.reset();
  zarn::test::DrainQtEvents();
  return code;
}
