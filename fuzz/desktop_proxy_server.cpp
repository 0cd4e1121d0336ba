// The desktop proxy server's read path: what a desktop proxy sends over the pipe to the RTC
// session proxy, read as it arrives, in pieces, with a video capture proxy attached. Every write
// of the server is one whole server message, relayed control records cross with "dpcs" once,
// and rights raised in the desktop proxy never change the session's mask.
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/StaticMemoryStream.h"
#include "zarn/ipc/LocalEndpoint.h"
#include "zarn/protocol/messages/ControlRelay.h"
#include "zarn/protocol/rtc/proxy/desktop/server/RtcDesktopProxy_Server.h"
#include "zarn/protocol/rtc/proxy/desktop/server/VideoCaptureProxy.h"
#include "zarn/protocol/rtc/session/viewer/RtcSession.h"

using namespace zarn;
using namespace zarn::fuzz;

namespace {

class FakePipe : public LocalPipe {
 public:
  void StartReading() override {}
  void Write(const void* data, size_t length) override {
    writes.emplace_back(static_cast<const char*>(data), length);
  }
  void Close() override { Closed(); }
  std::vector<std::string> writes;
};

class FakeServer : public LocalServer {
 public:
  void Listen(LocalEndpoint*) override {}
  void StartListening(bool) override {}
  void StopListening() override {}
};

class NoLauncher : public IDesktopProxyLauncher {
 public:
  bool LaunchDesktopProxyClientInUserSession(const LaunchParameters&) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Blocks the input names are looked up in a folder of this run only.
  static std::string root = [] {
    char pattern[] = "/tmp/zarn-fuzz-dps-XXXXXX";
    const char* made = mkdtemp(pattern);
    return std::string(made ? made : "/tmp");
  }();
  setenv("ZARN_SIM_ROOT", root.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputScope scope;
  InlineRunner runner;
  auto log = Logger::Instance()->CreateComponent("fuzz.dps", {});
  auto pipe = std::make_shared<FakePipe>();
  NoLauncher launcher;
  {
    // The hub has no session here: with one, every disconnection would start the launch
    // poller, whose ticks this runner does not delay.
    RtcSession session(log, &runner);
    session.GetControl()->SetRunner(&runner);
    RtcControl::AuthInfo info;
    info.kind = 3;
    info.rights = AccessMask(7);
    session.SetAuthInfo(info);
    RtcDesktopProxy_Server::DesktopProxyClientOptions options;
    options.video = true;
    FakeServer* listener = nullptr;
    RtcDesktopProxy_Server server(log, &runner, options, nullptr,
                                  [&](const LogComponentPtr&, ThreadRunner*) {
                                    auto made = std::make_unique<FakeServer>();
                                    listener = made.get();
                                    return made;
                                  });
    server.SetLauncher(&launcher);
    server.SetPeerCheckForTesting([](LocalPipe&, const std::string&) { return true; });
    server.SetControl(session.GetControl());
    auto capturer = server.CreateVideoCapturer();
    auto track = server.CreateAudioTrack();
    listener->NewConnection(pipe);
    runner.RunUntilIdle();
    for (const auto& piece : SplitPieces(data, size)) {
      pipe->DataReceived(piece.data(), piece.size());
      runner.RunUntilIdle();
    }
    FUZZ_CHECK(session.GetControl()->GetAccessMask().Get() == 7);
    pipe->Close();
    runner.RunUntilIdle();
  }

  for (const std::string& write : pipe->writes) {
    StaticMemoryStream stream(write.data(), write.size());
    rtcproto::DesktopProxyServerMesg message;
    FUZZ_CHECK(ReadDelimitedMessage(Log(), stream, message));
    FUZZ_CHECK(stream.Available() == 0);
    if (message.has_control_peer_and_event()) {
      const auto& hops = message.control_peer_and_event().processed_by();
      FUZZ_CHECK(!hops.empty() && hops[hops.size() - 1] == kPipeDpcs);
      int dpcs = 0;
      for (const auto& hop : hops) dpcs += hop == kPipeDpcs ? 1 : 0;
      FUZZ_CHECK(dpcs == 1);
    }
  }
  return 0;
}
