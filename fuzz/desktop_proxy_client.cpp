// The desktop proxy client's read path: what the RTC session proxy sends over the pipe, read as
// it arrives, in pieces, by the client with the test-pattern desktop. The first byte sets the
// session (bit 0: locked). Every write of the client is one whole client message, relayed
// control records cross with "dpcs" once, and the client finishes exactly once.
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "win32/SessionsSim.h"
#include "win32/TimeSim.h"
#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/StaticMemoryStream.h"
#include "zarn/protocol/messages/ControlRelay.h"
#include "zarn/protocol/rtc/proxy/desktop/RtcDesktopProxy_Client.h"
#include "zarn/protocol/rtc/proxy/desktop/testing/TestPatternDesktop.h"

using namespace zarn;
using namespace zarn::fuzz;

namespace {

// Keeps each Write as its own element, so the checks at the end can tell one message per write
// from messages split or joined.
class FakePipe : public LocalPipe {
 public:
  void StartReading() override {}
  void Write(const void* data, size_t length) override {
    writes.emplace_back(static_cast<const char*>(data), length);
  }
  // Raises Closed on every call. If the client closes the pipe itself, the Close at the end of the
  // input raises it again, and Finished must still come only once.
  void Close() override { Closed(); }
  std::vector<std::string> writes;
};

class FakeClient : public LocalClient {
 public:
  explicit FakeClient(std::shared_ptr<FakePipe> pipe) : pipe_(std::move(pipe)) {}
  void Connect(LocalEndpoint*) override { Connected(pipe_); }

 private:
  std::shared_ptr<FakePipe> pipe_;
};

// Every client made here shares the one pipe, which the fuzz function also holds: it feeds bytes
// in through DataReceived and reads the recorded writes afterwards. No server is needed, as the
// fuzz function plays that side.
class FakeEndpoint : public LocalEndpoint {
 public:
  explicit FakeEndpoint(std::shared_ptr<FakePipe> pipe) : pipe_(std::move(pipe)) {}
  std::unique_ptr<LocalClient> CreateClient(std::shared_ptr<Logger::LogComponent>,
                                            ThreadRunner*) override {
    return std::make_unique<FakeClient>(pipe_);
  }
  std::unique_ptr<LocalServer> CreateServer(std::shared_ptr<Logger::LogComponent>,
                                            ThreadRunner*) override {
    return nullptr;
  }

 private:
  std::shared_ptr<FakePipe> pipe_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The platform stand-in keeps its sessions in a folder of this run only.
  static std::string root = [] {
    // mkdtemp writes the final name into this array, so it must be writable and not a pointer to a
    // literal. On failure it returns null and /tmp itself is used.
    char pattern[] = "/tmp/zarn-fuzz-dp-XXXXXX";
    const char* made = mkdtemp(pattern);
    return std::string(made ? made : "/tmp");
  }();
  setenv("ZARN_SIM_ROOT", root.c_str(), 1);
  win32::sim::JoinOnlySession(1, "User");
  win32::sim::SetSleepHook([](win32::DWORD) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputScope scope;
  if (size < 1) return 0;
  {
    // The simulated sessions outlive a single input, so the lock state is set both ways each time;
    // otherwise a locked session would carry over into the next input. A first byte of 1 gives
    // locked and Winlogon, 2 gives unlocked and Default.
    auto sessions = win32::sim::Sessions();
    for (auto& session : sessions) {
      if (session.id != 1) continue;
      session.locked = data[0] & 1;
      session.inputDesktop = session.locked ? "Winlogon" : "Default";
    }
    win32::sim::SetSessions(sessions);
  }

  InlineRunner runner;
  auto pipe = std::make_shared<FakePipe>();
  auto desktop = std::make_shared<test::TestPatternDesktop>();
  auto log = Logger::Instance()->CreateComponent("fuzz.dp", {});
  int finished = 0;
  {
    RtcDesktopProxy_Client client(log, desktop, &runner);
    // The factory and the Finished handler are in place before Start, so the connection uses the
    // fake pipe and an early finish is counted.
    client.SetEndpointFactoryForTesting(
        [pipe](const std::string&) { return std::make_unique<FakeEndpoint>(pipe); });
    auto done = client.Finished.connect([&] { ++finished; });
    client.Start("fuzz");
    runner.RunUntilIdle();
    for (const auto& piece : SplitPieces(data + 1, size - 1)) {
      pipe->DataReceived(piece.data(), piece.size());
      // Work posted by one piece is done before the next arrives, which keeps a run repeatable for
      // the same input.
      runner.RunUntilIdle();
    }
    // The input may end in the middle of a message; closing must finish the client all the same.
    pipe->Close();
    runner.RunUntilIdle();
    FUZZ_CHECK(finished == 1);
  }
  FUZZ_CHECK(finished == 1);

  // Read after the client is destroyed, so whatever it wrote while closing is checked as well.
  for (const std::string& write : pipe->writes) {
    StaticMemoryStream stream(write.data(), write.size());
    rtcproto::DesktopProxyClientMesg message;
    FUZZ_CHECK(ReadDelimitedMessage(Log(), stream, message));
    FUZZ_CHECK(stream.Available() == 0);
    if (message.has_control_peer_and_event()) {
      const auto& hops = message.control_peer_and_event().processed_by();
      // The last hop alone is not enough: "dpcs", "rtc", "dpcs" ends correctly but has crossed
      // twice, which the count below catches.
      FUZZ_CHECK(!hops.empty() && hops[hops.size() - 1] == kPipeDpcs);
      int dpcs = 0;
      for (const auto& hop : hops) dpcs += hop == kPipeDpcs ? 1 : 0;
      FUZZ_CHECK(dpcs == 1);
    }
  }
  return 0;
}
