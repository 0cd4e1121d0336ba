#include "zarn/net/ServerASIO.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/connect.hpp>
#include <atomic>
#include <thread>

#include "zarn/base/Event.h"
#include "zarn/base/ThreadRunnerASIO.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"

namespace zarn {
namespace {

using asio::ip::tcp;

const TimeVal kWait = TimeVal::FromMilliseconds(10000);

class ServerASIOTest : public ::testing::Test {
 protected:
  std::unique_ptr<ServerASIO> MakeServer(uint16_t port) {
    return std::make_unique<ServerASIO>(log_, *io_, port);
  }
  // The destructor must run where the accepts complete.
  void Destroy(std::unique_ptr<ServerASIO>& server) {
    io_->RunSync([&] { server.reset(); });
  }

  test::ScopedLogCapture capture_;
  std::shared_ptr<Logger::LogComponent> log_ = Logger::Instance()->CreateComponent("srvtest", {});
  std::unique_ptr<ThreadRunnerASIO> io_ = ThreadRunnerASIO::Create("test.io");
};

TEST_F(ServerASIOTest, AcceptsOnAnyAddressAndRefusesASecondListen) {
  auto server = MakeServer(0);
  EXPECT_EQ(server->Endpoint().address().to_string(), "0.0.0.0");
  EXPECT_FALSE(server->Listening());
  Event accepted;
  std::shared_ptr<tcp::socket> got;
  server->NewConnection.connect([&](std::shared_ptr<tcp::socket> socket) {
    got = std::move(socket);
    accepted.Set();
  });
  ASSERT_TRUE(server->Listen());
  EXPECT_TRUE(server->Listening());
  EXPECT_FALSE(server->Listen());
  EXPECT_TRUE(capture_->Contains("Already listening", "server"));

  asio::io_context client_io;
  tcp::socket client(client_io);
  client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server->LocalPort()));
  ASSERT_TRUE(accepted.Wait(kWait, false));
  io_->RunSync([&] {
    EXPECT_EQ(got->remote_endpoint().port(), client.local_endpoint().port());
    got.reset();
  });
  Destroy(server);
}

TEST_F(ServerASIOTest, PortInUseFailsToBindAndAFreePortStillWorks) {
  auto first = MakeServer(0);
  ASSERT_TRUE(first->Listen());
  auto second = MakeServer(first->LocalPort());
  EXPECT_FALSE(second->Listen());
  EXPECT_FALSE(second->Listening());
  bool logged = false;
  for (const std::string& line : capture_->Messages("server")) {
    logged = logged || line.rfind("Could not bind: ", 0) == 0;
  }
  EXPECT_TRUE(logged);
  auto third = MakeServer(0);
  EXPECT_TRUE(third->Listen());
  Destroy(first);
  Destroy(second);
  Destroy(third);
}

TEST_F(ServerASIOTest, ClosingWithAPendingAcceptEmitsNothing) {
  auto server = MakeServer(0);
  std::atomic<int> errors{0};
  server->Error.connect([&](const std::error_code&) { ++errors; });
  ASSERT_TRUE(server->Listen());
  const uint16_t port = server->LocalPort();
  Destroy(server);
  io_->RunSync([] {});  // the aborted accept has completed by now
  EXPECT_EQ(errors.load(), 0);

  asio::io_context client_io;
  tcp::socket client(client_io);
  std::error_code refused;
  client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), refused);
  EXPECT_TRUE(refused);
}

// With no descriptor left, every accept fails at once while the connection waits in the
// backlog: the acceptor tries again only after its back-off, on the runner's clock.
// Disabled: in the sanitizer build the failed accept's path meets a type check that itself needs
// descriptors and reports a false error, and threads left by other tests of this program can free
// a descriptor under the lowered limit. Run it alone in a build without sanitizers.
TEST_F(ServerASIOTest, DISABLED_AcceptErrorsBackOffInsteadOfSpinning) {
  test::ManualClock clock;
  auto server = MakeServer(0);
  std::atomic<int> errors{0};
  std::atomic<int> accepted{0};
  server->Error.connect([&](const std::error_code&) { ++errors; });
  server->NewConnection.connect([&](std::shared_ptr<tcp::socket>) { ++accepted; });
  ASSERT_TRUE(server->Listen());

  asio::io_context client_io;
  tcp::socket client(client_io);
  client.open(tcp::v4());
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest free descriptor becomes the limit: the next one asked for is refused.
  const int lowestFree = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server->LocalPort()));

  auto waitFor = [](const std::atomic<int>& value, int n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (value.load() < n && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return value.load() >= n;
  };
  bool ok = waitFor(errors, 1);
  // Many turns of the I/O thread without the clock moving: no second try.
  for (int i = 0; ok && i < 20; ++i) io_->RunSync([] {});
  const int afterFirst = errors.load();
  for (int i = 1; ok && i <= 5; ++i) {
    clock.Advance(ServerASIO::kAcceptBackoff);
    ok = waitFor(errors, 1 + i);
  }
  for (int i = 0; ok && i < 20; ++i) io_->RunSync([] {});
  const int afterFive = errors.load();
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(ok);
  EXPECT_EQ(afterFirst, 1);
  EXPECT_EQ(afterFive, 6);

  // Descriptors back: the next try takes the waiting connection.
  clock.Advance(ServerASIO::kAcceptBackoff);
  EXPECT_TRUE(waitFor(accepted, 1));
  EXPECT_EQ(errors.load(), 6);
  Destroy(server);
}

}  // namespace
}  // namespace zarn
