/*
 * Checks that the adapter lets its handler talk only to a server running under an accepted
 * account. The endpoint's client reports one prepared FakePipe as soon as it is told to connect,
 * and the Greeter writes the moment it gets an output. A byte counted by the pipe therefore shows
 * that the adapter handed it over.
 */
#include "zarn/ipc/LocalClientIOAdapter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"

namespace zarn {
namespace {

// A pipe whose server runs as the given account; records what the client sends.
class FakePipe : public LocalPipe {
 public:
  explicit FakePipe(std::optional<ClientIdentity> server) : server_(std::move(server)) {}
  void StartReading() override {}
  void Write(const void*, size_t length) override { written += length; }
  void Close() override { closed = true; }
  std::optional<ClientIdentity> GetPeerIdentity() override { return server_; }
  size_t written = 0;
  bool closed = false;

 private:
  std::optional<ClientIdentity> server_;
};

class FakeClient : public LocalClient {
 public:
  explicit FakeClient(std::shared_ptr<LocalPipe> pipe) : pipe_(std::move(pipe)) {}
  // Emits from inside the call, so the adapter must have connected its slots beforehand.
  void Connect(LocalEndpoint*) override { Connected(pipe_); }

 private:
  std::shared_ptr<LocalPipe> pipe_;
};

class FakeEndpoint : public LocalEndpoint {
 public:
  explicit FakeEndpoint(std::shared_ptr<LocalPipe> pipe) : pipe_(std::move(pipe)) {}
  std::unique_ptr<LocalClient> CreateClient(std::shared_ptr<Logger::LogComponent>,
                                            ThreadRunner*) override {
    return std::make_unique<FakeClient>(pipe_);
  }
  std::unique_ptr<LocalServer> CreateServer(std::shared_ptr<Logger::LogComponent>,
                                            ThreadRunner*) override {
    return nullptr;
  }

 private:
  std::shared_ptr<LocalPipe> pipe_;
};

// A handler that says hello as soon as it has an output, as the service clients do.
struct Greeter {
  void SetOutput(ByteOutputStream* output) {
    // The adapter passes null when it tears a connection down, which includes the refusal of a
    // server.
    if (output) output->Write("hello", 5);
  }
  bool Consume(ByteInputStream*) { return true; }
};

ClientIdentity Account(uid_t uid) {
  ClientIdentity identity;
  identity.uid = uid;
  identity.pid = 77;
  // When the test runs as root, its own account is 0 and the other one is 1, so the cases keep
  // their expected results.
  identity.administrator = uid == 0 || uid == geteuid();
  return identity;
}

TEST(LocalClientIOAdapterTest, SendsNothingToAServerOfAnotherAccount) {
  struct Case {
    const char* name;
    std::optional<ClientIdentity> server;
    bool accepted;
  };
  const Case cases[] = {
      {"this account", Account(geteuid()), true},
      {"another account", Account(geteuid() + 1), false},
      {"unknown", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedLogCapture log;
    test::ManualClock clock;
    test::ManualRunner runner(clock);
    auto pipe = std::make_shared<FakePipe>(c.server);
    Greeter greeter;
    LocalClientIOAdapter<Greeter> adapter(Logger::Instance()->CreateComponent("test", {}),
                                          &runner, &greeter, std::make_unique<FakeEndpoint>(pipe));
    adapter.Connect();
    // Runs the posted OnConnected without moving the clock. After a refusal the reconnection 3000
    // ms later stays pending, so each case sees a single attempt.
    runner.RunUntilIdle();
    EXPECT_EQ(adapter.GetState() == LocalClientIOAdapter<Greeter>::Connected, c.accepted);
    EXPECT_EQ(pipe->written > 0, c.accepted);
    // An accepted pipe is still open here because the adapter is alive; its destructor closes it
    // at the end of the pass.
    EXPECT_EQ(pipe->closed, !c.accepted);
    EXPECT_EQ(log->Contains("Refusing the pipe's server"), !c.accepted);
  }
}

}  // namespace
}  // namespace zarn
