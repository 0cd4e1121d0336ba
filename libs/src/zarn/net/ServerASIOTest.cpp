#include "zarn/net/ServerASIO.h"

#include <gtest/gtest.h>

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

// Every accept fails at once, as with no descriptor left, while a connection waits in the
// backlog: the acceptor tries again only after its back-off on the runner's clock, so a second
// of failures gives about ten errors (each logged once by the LAN server as "Accept error")
// instead of a spinning I/O thread.
TEST_F(ServerASIOTest, AcceptErrorsBackOffInsteadOfSpinning) {
  test::ManualClock clock;
  auto server = MakeServer(0);
  std::atomic<bool> failing{true};
  std::atomic<int> tries{0};
  server->SetAcceptFaultForTesting([&] {
    ++tries;
    return failing ? std::make_error_code(std::errc::too_many_files_open) : std::error_code();
  });
  std::atomic<int> errors{0};
  std::atomic<int> accepted{0};
  server->Error.connect([&](const std::error_code& error) {
    EXPECT_EQ(error, std::errc::too_many_files_open);
    ++errors;
  });
  server->NewConnection.connect([&](std::shared_ptr<tcp::socket>) { ++accepted; });
  ASSERT_TRUE(server->Listen());
  asio::io_context client_io;
  tcp::socket client(client_io);
  client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server->LocalPort()));

  // Waits for the n-th emission, then for the handler that emitted it to have finished (and so
  // to have scheduled its next try) before the clock moves on.
  auto waitFor = [this](const std::atomic<int>& value, int n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (value.load() < n && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    io_->RunSync([] {});
    return value.load() >= n;
  };
  // Many turns of the I/O thread without the clock moving: one failure, no second try.
  ASSERT_TRUE(waitFor(errors, 1));
  for (int i = 0; i < 20; ++i) io_->RunSync([] {});
  EXPECT_EQ(errors.load(), 1);
  EXPECT_EQ(tries.load(), 1);

  // Just short of the back-off nothing happens; each full back-off gives exactly one more try.
  clock.AdvanceMs(ServerASIO::kAcceptBackoff.ToMilliseconds() - 1);
  for (int i = 0; i < 20; ++i) io_->RunSync([] {});
  EXPECT_EQ(errors.load(), 1);
  clock.AdvanceMs(1);
  ASSERT_TRUE(waitFor(errors, 2));
  // The rest of one second of failures.
  for (int i = 3; i <= 10; ++i) {
    clock.Advance(ServerASIO::kAcceptBackoff);
    ASSERT_TRUE(waitFor(errors, i));
  }
  for (int i = 0; i < 20; ++i) io_->RunSync([] {});
  EXPECT_EQ(errors.load(), 10);
  EXPECT_LT(errors.load(), 20) << "error lines in one second";
  EXPECT_EQ(accepted.load(), 0);

  // Descriptors back: the next try takes the waiting connection, and accepting goes on.
  failing = false;
  clock.Advance(ServerASIO::kAcceptBackoff);
  ASSERT_TRUE(waitFor(accepted, 1));
  EXPECT_EQ(errors.load(), 10);
  tcp::socket second(client_io);
  second.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server->LocalPort()));
  EXPECT_TRUE(waitFor(accepted, 2));
  Destroy(server);
}

}  // namespace
}  // namespace zarn
