// The session proxy server with a real child: the service's launcher starts an RTC session proxy
// (a stand-in, or the host program itself) through the process stand-in, and the two talk over a
// real pipe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "testing/XvfbDesktop.h"
#include "win32/AccountsSim.h"
#include "win32/ProcessesSim.h"
#include "win32/SimCore.h"
#include "win32/Windows.h"
#include "zarn/base/qt/ThreadRunnerQt.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ScopedTempDir.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"
#include "zarn/connect/app/DesktopProxyLauncherWin.h"
#include "zarn/ipc/LocalEndpointQt.h"
#include "zarn/ipc/testing/PipeTestSupport.h"
#include "zarn/protocol/messages/PeerSignalling.h"
#include "zarn/protocol/rtc/peer/PeerConnectionsServer.h"
#include "zarn/protocol/rtc/peer/testing/ViewerLink.h"
#include "zarn/protocol/rtc/proxy/RtcSessionProxy_Server.h"
#include "zarn/protocol/rtc/proxy/RtcSessionsServer.h"
#include "zarn/protocol/rtc/proxy/testing/SessionsServerFixture.h"

namespace zarn {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(RtcSessionProxyChild, LaunchedChildGetsItsConfigurationAndPayloadsOverARealPipe) {
  test::EnsureQtApplication();
  test::ScopedPipeDirectory pipes;
  win32::sim::ScopedSimRoot root;
  test::ScopedTempDir dir;
  const std::string recordPath = dir.Join("record.txt");
  ASSERT_EQ(::setenv("ZARN_RTC_PEER_RECORD", recordPath.c_str(), 1), 0);
  ASSERT_EQ(
      ::setenv("LSAN_OPTIONS", "print_suppressions=0:suppressions=" ZARN_LSAN_SUPPRESSIONS, 1), 0);

  LogComponentPtr log = Logger::Instance()->CreateComponent("test", {});
  test::InMemoryConnectConfig config;
  test::FakeBridge lan;
  lan.info.kind = ConnectPeerBridge::BridgeInfo::kLan;
  DesktopProxyLauncherWin launcher(log, ZARN_RTC_PROXY_TEST_PEER);
  auto server = std::make_unique<RtcSessionsServer>(log, ThreadRunnerQt::Current(), &config,
                                                    std::vector<ConnectPeerBridge*>{&lan});
  server->SetLauncher(&launcher);

  const std::string offer = test::OfferPayload();
  lan.Deliver("p1", "c1", offer);
  lan.Deliver("p1", "c1", "second");
  ::unsetenv("ZARN_RTC_PEER_RECORD");
  ::unsetenv("LSAN_OPTIONS");
  ASSERT_EQ(server->SessionCount(), 1u);
  const std::string endpoint = server->FindSession("c1")->EndpointName();
  const auto launches = win32::sim::LaunchedProcesses();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].arguments,
            (std::vector<std::string>{ZARN_RTC_PROXY_TEST_PEER, "--rtcproxy", endpoint}));

  // The child's answer reaches the viewer through the bridge of the offer.
  ASSERT_TRUE(test::RunQtUntil([&] { return !lan.sent.empty(); }, 60000));
  EXPECT_EQ(lan.sent[0].peerId, "p1");
  EXPECT_EQ(lan.sent[0].connectionId, "c1");
  EXPECT_EQ(lan.sent[0].data, "answer-from-child");
  EXPECT_THAT(ReadLines(recordPath),
              ElementsAre("set_config id=c1 host_only=1",
                          "incomming_connect p1 c1 " + std::to_string(offer.size()),
                          "incomming_connect p1 c1 6"));

  // A third process gets nothing from that endpoint.
  LocalEndpointQt third(endpoint, false);
  auto client = third.CreateClient(log, ThreadRunnerQt::Current());
  std::shared_ptr<LocalPipe> thirdPipe;
  bool ended = false;
  size_t received = 0;
  client->ConnectFailed.connect([&] { ended = true; });
  client->Connected.connect([&](const std::shared_ptr<LocalPipe>& pipe) {
    thirdPipe = pipe;
    pipe->Closed.connect([&] { ended = true; });
    pipe->DataReceived.connect([&](const void*, size_t size) { received += size; });
    pipe->StartReading();
  });
  client->Connect(&third);
  ASSERT_TRUE(test::RunQtUntil([&] { return ended; }, 20000));
  EXPECT_EQ(received, 0u);

  // Ending the session closes the pipe, and the child exits.
  server.reset();
  const win32::HANDLE process = win32::OpenProcess(
      win32::SYNCHRONIZE | win32::PROCESS_QUERY_LIMITED_INFORMATION, win32::FALSE, launches[0].pid);
  ASSERT_NE(process, nullptr);
  test::RunQtUntil([&] { return win32::WaitForSingleObject(process, 0) == win32::WAIT_OBJECT_0; },
                   60000);
  ASSERT_EQ(win32::WaitForSingleObject(process, 60000), win32::WAIT_OBJECT_0);
  win32::CloseHandle(process);
  client.reset();
  thirdPipe.reset();
  test::DrainQtEvents();
}

// Everything the child logged so far (its log files are those of the service kind).
std::string ChildLog(const std::string& dir) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() != ".log") continue;
    std::ifstream in(entry.path());
    std::ostringstream content;
    content << in.rdbuf();
    text += content.str();
  }
  return text;
}

// The host program as the RTC session proxy: it answers an outside viewer's offer, with and
// without the zrtc flag, through the bridge the offer came by, and ends about a second after the
// viewer closed its connection; the service then drops the session.
// A sessions server reached through `lan`, with what the connect server gives its sessions:
// the host's identity and the "rtc" tunnel. Null when no identity could be made.
std::unique_ptr<RtcSessionsServer> SessionsServerOnLan(const LogComponentPtr& log,
                                                       ConnectConfig* config, test::FakeBridge& lan,
                                                       DesktopProxyLauncherWin& launcher) {
  lan.info.kind = ConnectPeerBridge::BridgeInfo::kLan;
  auto server = std::make_unique<RtcSessionsServer>(log, ThreadRunnerQt::Current(), config,
                                                    std::vector<ConnectPeerBridge*>{&lan});
  server->SetLauncher(&launcher);
  std::string certificate, key;
  if (!PeerConnectionsServer::GenerateIdentity(&certificate, &key)) return nullptr;
  server->SetHostIdentity(certificate, key);
  ConnectServerInfo rtc;
  rtc.protocol = "rtc";
  rtc.protocolKind = ConnectServerInfo::kRtc;
  server->SetTunnelServers({rtc});
  return server;
}

TEST(RtcSessionProxyChild, TheHostProgramAnswersAViewerAndEndsWhenItCloses) {
  if (!test::AiortcViewerEnd::Installed()) GTEST_SKIP() << "python3-aiortc is not installed";
  for (const bool zrtc : {true, false}) {
    SCOPED_TRACE(zrtc ? "zrtc" : "older stack");
    test::EnsureQtApplication();
    test::ScopedPipeDirectory pipes;
    win32::sim::ScopedSimRoot root;
    test::ScopedTempDir dir;
    const std::string logs = dir.Join("logs");
    std::filesystem::create_directories(logs);
    std::filesystem::permissions(logs, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    {
      std::ofstream rules(logs + "/ServiceLogger.cfg");
      rules << R"([{"regex": ".*rtc_proxy_client.*", "level": "debug"}])";
    }
    ASSERT_EQ(::setenv("ZARN_LOG_DIR", logs.c_str(), 1), 0);
    ASSERT_EQ(::setenv("ZARN_ZRTC_NETWORK", "loopback", 1), 0);
    ASSERT_EQ(
        ::setenv("LSAN_OPTIONS", "print_suppressions=0:suppressions=" ZARN_LSAN_SUPPRESSIONS, 1),
        0);

    LogComponentPtr log = Logger::Instance()->CreateComponent("test", {});
    test::InMemoryConnectConfig config;
    test::FakeBridge lan;
    DesktopProxyLauncherWin launcher(log, ZARN_CONNECT_PROGRAM);
    auto server = SessionsServerOnLan(log, &config, lan, launcher);
    ASSERT_NE(server, nullptr);

    test::AiortcViewerEnd viewer;
    ASSERT_TRUE(viewer.Start(ZARN_AIORTC_VIEWER));
    const nlohmann::json offer = viewer.Read(30000);
    ASSERT_TRUE(offer.is_object());
    lan.Deliver("p1", "c1", test::ViewerLink::Description("offer", offer.value("sdp", ""), zrtc));
    ::unsetenv("LSAN_OPTIONS");
    ::unsetenv("ZARN_ZRTC_NETWORK");
    ::unsetenv("ZARN_LOG_DIR");
    ASSERT_EQ(server->SessionCount(), 1u);
    const auto launches = win32::sim::LaunchedProcesses();
    ASSERT_EQ(launches.size(), 1u);
    ASSERT_EQ(launches[0].arguments.size(), 3u);
    EXPECT_EQ(launches[0].arguments[1], "--rtcproxy");

    // The answer and the host's candidates go to the viewer until its "rtc" channel is open.
    size_t forwarded = 0;
    bool answered = false;
    const bool open = test::RunQtUntil(
        [&] {
          for (; forwarded < lan.sent.size(); ++forwarded) {
            connect::PeerConnectionMesg message;
            if (!test::ViewerLink::Decode(lan.sent[forwarded].data, message)) continue;
            if (message.has_sdp()) {
              answered = message.sdp().type() == "answer";
              viewer.SetAnswer(message.sdp().sdp());
            } else if (message.has_ice_candidate() &&
                       !message.ice_candidate().candidate().empty()) {
              viewer.AddCandidate(message.ice_candidate().sdp_mid(),
                                  message.ice_candidate().sdp_mline_index(),
                                  message.ice_candidate().candidate());
            }
          }
          return ChildLog(logs).find("Incomming Peer connection") != std::string::npos;
        },
        120000);
    ASSERT_TRUE(open) << ChildLog(logs);
    EXPECT_TRUE(answered);
    EXPECT_EQ(lan.sent[0].peerId, "p1");
    EXPECT_EQ(lan.sent[0].connectionId, "c1");
    EXPECT_NE(ChildLog(logs).find("Got server config message"), std::string::npos);

    // The viewer closes; the child ends on its own.
    lan.Deliver("p1", "c1",
                test::ViewerLink::CloseMessage(connect::PeerConnectionCloseMesg::NoError));
    const win32::HANDLE process =
        win32::OpenProcess(win32::SYNCHRONIZE | win32::PROCESS_QUERY_LIMITED_INFORMATION,
                           win32::FALSE, launches[0].pid);
    ASSERT_NE(process, nullptr);
    test::RunQtUntil([&] { return win32::WaitForSingleObject(process, 0) == win32::WAIT_OBJECT_0; },
                     60000);
    ASSERT_EQ(win32::WaitForSingleObject(process, 0), win32::WAIT_OBJECT_0) << ChildLog(logs);
    // The test process started the child: its status is reaped here when no handle did so.
    int status = 0;
    if (::waitpid(static_cast<pid_t>(launches[0].pid), &status, 0) ==
        static_cast<pid_t>(launches[0].pid)) {
      EXPECT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    } else {
      win32::DWORD exitCode = 1;
      ASSERT_TRUE(win32::GetExitCodeProcess(process, &exitCode));
      EXPECT_EQ(exitCode, 0u);
    }
    win32::CloseHandle(process);
    const std::string childLog = ChildLog(logs);
    const size_t closed = childLog.find("All active connections have closed");
    ASSERT_NE(closed, std::string::npos) << childLog;
    EXPECT_NE(childLog.find("Shutting down", closed), std::string::npos) << childLog;
    EXPECT_NE(childLog.find("Exiting process", closed), std::string::npos) << childLog;
    EXPECT_TRUE(test::RunQtUntil([&] { return server->SessionCount() == 0; }, 20000));
    server.reset();
    test::DrainQtEvents();
  }
}

// The luma PSNR in dB of the I420 frame the viewer dumped against top-down BGRA `picture`.
double LumaPsnr(const std::string& i420Path, const std::vector<uint32_t>& picture, int width,
                int height) {
  std::ifstream in(i420Path, std::ios::binary);
  const std::string planes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return win32::sim::XvfbDesktop::Psnr(reinterpret_cast<const uint8_t*>(planes.data()),
                                       planes.size(), picture, width, height)
      .y;
}

// The service's launcher, passing on only the first desktop proxy launch. The session proxy asks
// for one every second until one connects; a sanitized host program can take far longer than
// that to start on a loaded machine, and the pile of starting processes (each with its agent)
// would then keep every one of them from connecting.
class FirstDesktopProxyLauncher : public IDesktopProxyLauncher {
 public:
  explicit FirstDesktopProxyLauncher(IDesktopProxyLauncher& launcher) : launcher_(launcher) {}
  bool LaunchDesktopProxyClientInUserSession(const LaunchParameters& parameters) override {
    if (launched_) return true;
    launched_ = true;
    return launcher_.LaunchDesktopProxyClientInUserSession(parameters);
  }
  bool LaunchRtcSessionProxyClient(const LaunchParameters& parameters,
                                   uint32_t* processId) override {
    return launcher_.LaunchRtcSessionProxyClient(parameters, processId);
  }
  bool CountDesktopSessions(size_t& count) override {
    return launcher_.CountDesktopSessions(count);
  }

 private:
  IDesktopProxyLauncher& launcher_;
  bool launched_ = false;
};

// End to end on a real X11 desktop: the viewer asks for the desktop, the session proxy launches
// the desktop proxy on the Xvfb, and the viewer's last decoded frame matches the monitor's
// picture; a second picture drawn later arrives too. The viewer signs in as soon as its "rtc"
// channel opens, often before the host has made its stream for the channel.
TEST(RtcSessionProxyChild, AViewerSeesTheX11DesktopsPictures) {
  if (!test::AiortcViewerEnd::Installed()) GTEST_SKIP() << "python3-aiortc is not installed";
  // Small enough that a sanitized build encodes a few frames a second on a loaded machine.
  constexpr int kWidth = 640, kHeight = 360;
  ZARN_START_XVFB(xvfb, kWidth, kHeight);
  const auto first = win32::sim::XvfbDesktop::Picture(kWidth, kHeight, 1);
  ASSERT_TRUE(xvfb->PutImage(0, 0, kWidth, kHeight, first.data()));
  test::EnsureQtApplication();
  test::ScopedPipeDirectory pipes;
  win32::sim::ScopedSimRoot root;
  test::ScopedTempDir dir;
  const std::string logs = dir.Join("logs");
  std::filesystem::create_directories(logs);
  std::filesystem::permissions(logs, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  ASSERT_EQ(::setenv("ZARN_LOG_DIR", logs.c_str(), 1), 0);
  ASSERT_EQ(::setenv("ZARN_ZRTC_NETWORK", "loopback", 1), 0);
  ASSERT_EQ(
      ::setenv("LSAN_OPTIONS", "print_suppressions=0:suppressions=" ZARN_LSAN_SUPPRESSIONS, 1), 0);

  // The launcher runs in the service, as the machine's own account, to start the desktop proxy
  // in the signed-in user's session.
  win32::sim::SetIdentity(win32::sim::LocalSystem(0));
  test::ScopedLogCapture serviceLog;
  LogComponentPtr log = Logger::Instance()->CreateComponent("test", {});
  test::InMemoryConnectConfig config;
  // The viewer signs in anonymously, as the only login it can make without a person.
  config.SetValueFromString("RtcAnonymousConnectionPolicy", "1");
  test::FakeBridge lan;
  DesktopProxyLauncherWin launcher(log, ZARN_CONNECT_PROGRAM);
  FirstDesktopProxyLauncher firstLauncher(launcher);
  auto server = SessionsServerOnLan(log, &config, lan, launcher);
  ASSERT_NE(server, nullptr);
  server->SetLauncher(&firstLauncher);

  test::AiortcViewerEnd viewer;
  ASSERT_TRUE(viewer.Start(ZARN_AIORTC_VIEWER, {"--ask-desktop"}));
  const nlohmann::json offer = viewer.Read(30000);
  ASSERT_TRUE(offer.is_object());
  lan.Deliver("p1", "c1", test::ViewerLink::Description("offer", offer.value("sdp", ""), true));
  size_t forwarded = 0;
  const std::string framePath = dir.Join("frame.i420");
  std::string lastDump;
  // Forwards the host's signalling (its answer, and the offer by which it adds the desktop's
  // track) and the viewer's answers, then asks the viewer for its last frame until it shows
  // `picture` above 30 dB.
  // aiortc hands a frame to its decoder only once a packet of the next frame arrives, and the
  // host sends nothing new while the screen stands still: every pass changes one 8x8 corner of
  // `picture` by the lowest bit, which no PSNR notices.
  int nudges = 0;
  auto seen = [&](const std::vector<uint32_t>& picture) {
    return test::RunQtUntil(
        [&] {
          const uint32_t nudge = (++nudges & 1) ? 0x010101u : 0u;
          std::vector<uint32_t> corner(64);
          for (int i = 0; i < 64; ++i) corner[i] = picture[(i / 8) * kWidth + i % 8] ^ nudge;
          xvfb->PutImage(0, 0, 8, 8, corner.data());
          for (; forwarded < lan.sent.size(); ++forwarded) {
            connect::PeerConnectionMesg message;
            if (!test::ViewerLink::Decode(lan.sent[forwarded].data, message)) continue;
            if (message.has_sdp() && message.sdp().type() == "offer") {
              viewer.Write({{"type", "offer"}, {"sdp", message.sdp().sdp()}});
            } else if (message.has_sdp()) {
              viewer.SetAnswer(message.sdp().sdp());
            } else if (message.has_ice_candidate() &&
                       !message.ice_candidate().candidate().empty()) {
              viewer.AddCandidate(message.ice_candidate().sdp_mid(),
                                  message.ice_candidate().sdp_mline_index(),
                                  message.ice_candidate().candidate());
            }
          }
          if (!viewer.Write({{"type", "dump"}, {"path", framePath}})) return false;
          nlohmann::json dumped = viewer.Read(5000);
          while (dumped.is_object() && dumped.value("type", "") == "answer") {
            lan.Deliver("p1", "c1",
                        test::ViewerLink::Description("answer", dumped.value("sdp", ""), true));
            dumped = viewer.Read(5000);
          }
          if (!dumped.is_object()) return false;
          lastDump = dumped.dump();
          if (dumped.value("width", 0) != kWidth || dumped.value("height", 0) != kHeight)
            return false;
          const double psnr = LumaPsnr(framePath, picture, kWidth, kHeight);
          lastDump += " luma PSNR " + std::to_string(psnr);
          return psnr > 30;
        },
        120000);
  };
  EXPECT_TRUE(seen(first)) << lastDump << "\n"
                           << ChildLog(logs) << [&] {
                                std::string text;
                                for (const auto& line : serviceLog->Lines())
                                  text += line.component + " " + line.message + "\n";
                                return text;
                              }();
  const auto second = win32::sim::XvfbDesktop::Picture(kWidth, kHeight, 4);
  ASSERT_TRUE(xvfb->PutImage(0, 0, kWidth, kHeight, second.data()));
  EXPECT_TRUE(seen(second)) << lastDump << "\n" << ChildLog(logs);
  ::unsetenv("LSAN_OPTIONS");
  ::unsetenv("ZARN_ZRTC_NETWORK");
  ::unsetenv("ZARN_LOG_DIR");

  lan.Deliver("p1", "c1",
              test::ViewerLink::CloseMessage(connect::PeerConnectionCloseMesg::NoError));
  EXPECT_TRUE(test::RunQtUntil([&] { return server->SessionCount() == 0; }, 60000));
  server.reset();
  test::DrainQtEvents();
  // The desktop proxy ends once its session proxy is gone; the Xvfb stops only after that, so
  // that it never outlives its display.
  for (const auto& launch : win32::sim::LaunchedProcesses()) {
    if (launch.arguments.size() < 2 || launch.arguments[1] != "--desktopproxy") continue;
    const win32::HANDLE process = win32::OpenProcess(win32::SYNCHRONIZE, win32::FALSE, launch.pid);
    if (!process) continue;
    EXPECT_TRUE(test::RunQtUntil(
        [&] { return win32::WaitForSingleObject(process, 0) == win32::WAIT_OBJECT_0; }, 60000));
    win32::CloseHandle(process);
  }
}

}  // namespace
}  // namespace zarn
