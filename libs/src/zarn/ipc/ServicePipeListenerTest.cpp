#include "zarn/ipc/ServicePipeListener.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "zarn/base/qt/ThreadRunnerQt.h"
// Qt's "signals" keyword would hide the signals namespace of the code below.
#undef signals

#include "frame_test.pb.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/ipc/LocalEndpointQt.h"
#include "zarn/ipc/LocalSocketPath.h"
#include "zarn/ipc/testing/PipeTestSupport.h"

namespace zarn {
namespace {

using test::FrameTestMessage;
using test::RunQtUntil;

constexpr uid_t kNobody = 65534;

// A connection to the socket file `file` of the current folder; -1 when it fails.
int ConnectHere(const std::string& file) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, file.data(), file.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string Varint(uint32_t value) {
  std::string bytes;
  while (value >= 0x80) {
    bytes.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  bytes.push_back(static_cast<char>(value));
  return bytes;
}

// A child running as another account that opens `connections` connections to the pipe at
// `path`, sends `bytes` on each, writes one byte to `ready` and then holds them until it is
// killed.
pid_t HostileChild(const std::string& path, int connections, const std::string& bytes, int ready) {
  const std::string folder = path.substr(0, path.rfind('/'));
  const std::string file = path.substr(path.rfind('/') + 1);
  const pid_t child = ::fork();
  if (child != 0) return child;
  rlimit files{};
  files.rlim_cur = files.rlim_max = static_cast<rlim_t>(connections) + 64;
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (::chdir(folder.c_str()) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
  for (int i = 0; i < connections; ++i) {
    const int fd = ConnectHere(file);
    if (fd < 0) ::_exit(3);
    if (!bytes.empty()) SendAll(fd, bytes);
  }
  if (::write(ready, "r", 1) != 1) ::_exit(4);
  while (true) ::pause();
}

class ServicePipeListenerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::EnsureQtApplication(); }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run clients as another account";
    listener_ = std::make_unique<ServicePipeListener>(&endpoint_, ServicePipeLimits{}, log_,
                                                      ThreadRunnerQt::Current(), &timers_);
    // The owner echoes every message.
    listener_->Accepted.connect(
        [this](const std::shared_ptr<LocalPipeWithBuffer>& pipe, const ClientIdentity&) {
          held_.push_back(pipe);
          LocalPipeWithBuffer* raw = pipe.get();
          pipe->DataAvailable.connect([this, raw] {
            raw->ReadMessages<FrameTestMessage>(
                *log_, [raw](const FrameTestMessage& message) { raw->WriteMessage(message); });
          });
        });
    listener_->Start();
    std::string reason;
    path_ = LocalPipeClientPath("hostile", reason);
  }

  void TearDown() override {
    for (const pid_t child : children_) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    listener_.reset();
    held_.clear();
    test::DrainQtEvents();
  }

  // A well-behaved client of this account: one message goes out and comes back.
  bool Served(int number) {
    std::unique_ptr<LocalClient> client = endpoint_.CreateClient(log_, ThreadRunnerQt::Current());
    std::unique_ptr<LocalPipeWithBuffer> pipe;
    bool echoed = false;
    client->Connected.connect([&](const std::shared_ptr<LocalPipe>& connected) {
      pipe = std::make_unique<LocalPipeWithBuffer>(connected);
      pipe->DataAvailable.connect([&] {
        pipe->ReadMessages<FrameTestMessage>(*log_, [&](const FrameTestMessage& message) {
          echoed = echoed || message.number() == number;
        });
      });
      FrameTestMessage message;
      message.set_number(number);
      pipe->WriteMessage(message);
    });
    client->Connect(&endpoint_);
    const bool done = RunQtUntil([&] { return echoed; });
    pipe.reset();
    client.reset();
    test::DrainQtEvents();
    return done;
  }

  // Starts a hostile child and waits until it made all its connections.
  bool StartHostile(int connections, const std::string& bytes) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return false;
    children_.push_back(HostileChild(path_, connections, bytes, ready[1]));
    ::close(ready[1]);
    char byte = 0;
    bool done = false;
    const bool ok = RunQtUntil(
        [&] {
          pollfd wait{ready[0], POLLIN, 0};
          return done = done || (::poll(&wait, 1, 0) == 1 && ::read(ready[0], &byte, 1) == 1);
        },
        60000);
    ::close(ready[0]);
    return ok;
  }

  size_t HeldBytes() {
    size_t bytes = 0;
    for (const auto& pipe : held_) {
      std::lock_guard<std::recursive_mutex> lock(pipe->buffer_mutex);
      bytes += pipe->receive_buffer.Available();
    }
    return bytes;
  }

  test::ScopedPipeDirectory pipes_;
  test::ScopedLogCapture capture_;
  test::ManualClock clock_;
  test::ManualRunner timers_{clock_};
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test.service", {});
  LocalEndpointQt endpoint_{"hostile", true};
  std::unique_ptr<ServicePipeListener> listener_;
  std::vector<std::shared_ptr<LocalPipeWithBuffer>> held_;
  std::vector<pid_t> children_;
  std::string path_;
};

// Local clients of another account attack the world-open endpoint; the service keeps a bounded
// number of them with bounded buffers, and a well-behaved client is served all along (its
// connection comes after the hostile ones, so being served also means they were all handled).
TEST_F(ServicePipeListenerTest, HostileClientsAreBoundedAndAGoodClientIsServed) {
  const ServicePipeLimits limits;
  const std::string partial = Varint(512 * 1024) + std::string(1000, 'p');
  struct Case {
    const char* what;
    int connections;
    std::string bytes;
    const char* logged;
  } cases[] = {
      {"a prefix beyond the cap", 1, Varint(2 * 1024 * 1024) + std::string(100, 'x'),
       "Frame of 2097152 bytes is over the limit of 1048576 bytes - closing pipe"},
      {"64 clients holding a partial frame", 64, partial, "Refusing a client of hostile"},
      {"2,000 idle connections", 2000, "", "Refusing a client of hostile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    capture_->Clear();
    ASSERT_TRUE(StartHostile(c.connections, c.bytes));
    EXPECT_TRUE(Served(static_cast<int>(held_.size())));
    EXPECT_TRUE(capture_->Contains(c.logged));
    EXPECT_LE(listener_->ClientCount(), limits.max_clients_per_account);
    EXPECT_LE(HeldBytes(), limits.max_clients_per_account * limits.max_frame_length);
    // The account's clients go away; its slots are free again.
    ::kill(children_.back(), SIGKILL);
    ::waitpid(children_.back(), nullptr, 0);
    children_.pop_back();
    ASSERT_TRUE(RunQtUntil([&] { return listener_->ClientCount() == 0; }));
    held_.clear();
  }
}

// Partial frames held for 30 s are cut off, one line each; a client that sends one byte a
// second is cut off 30 s after its frame began.
TEST_F(ServicePipeListenerTest, IncompleteFramesAreClosedAfterThirtySeconds) {
  ASSERT_TRUE(StartHostile(8, Varint(4096) + "abc"));
  ASSERT_TRUE(RunQtUntil([&] { return listener_->ClientCount() == 8 && HeldBytes() == 8 * 5; }));

  const int dribbler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path_.data(), path_.size());
  ASSERT_EQ(::connect(dribbler, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_TRUE(RunQtUntil([&] { return listener_->ClientCount() == 9; }));
  const std::string frame = Varint(100) + std::string(100, 'd');
  size_t sent = 0;
  for (int second = 0; second < 30; ++second) {
    SendAll(dribbler, frame.substr(sent++, 1));
    test::DrainQtEvents();
    timers_.AdvanceMs(1000);
  }
  ASSERT_TRUE(RunQtUntil([&] { return listener_->ClientCount() == 0; }));
  EXPECT_TRUE(capture_->Contains("Frame still incomplete after 30000 ms - closing pipe"));
  char byte;
  EXPECT_EQ(::recv(dribbler, &byte, 1, 0), 0);
  ::close(dribbler);
  EXPECT_TRUE(Served(1));
}

}  // namespace
}  // namespace zarn
