// The session proxy server with a real child: the service's launcher starts an RTC session proxy
// (a stand-in, or the host program itself) through the process stand-in, and the two talk over a
// real pipe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "driver/usb/Driver.h"
#include "driver/usb/testing/UsbDefinitions.h"
#include "testing/XvfbDesktop.h"
#include "wdk/WdkSim.h"
#include "win32/AccountsSim.h"
#include "win32/DevicesSim.h"
#include "win32/ProcessesSim.h"
#include "win32/SimCore.h"
#include "win32/Windows.h"
#include "zarn/audio/testing/PulseAudioServer.h"
#include "zarn/base/StringUtils.h"
#include "zarn/base/qt/ThreadRunnerQt.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ScopedTempDir.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"
#include "zarn/connect/app/DesktopProxyLauncherWin.h"
#include "zarn/ipc/LocalEndpointQt.h"
#include "zarn/ipc/testing/PipeTestSupport.h"
#include "zarn/protocol/messages/DesktopMessages.h"
#include "zarn/protocol/messages/PeerSignalling.h"
#include "zarn/protocol/rtc/peer/PeerConnectionsServer.h"
#include "zarn/protocol/rtc/peer/testing/ViewerLink.h"
#include "zarn/protocol/rtc/proxy/RtcSessionProxy_Server.h"
#include "zarn/protocol/rtc/proxy/RtcSessionsServer.h"
#include "zarn/protocol/rtc/proxy/testing/SessionsServerFixture.h"
#include "zarn/usb/zarn.usb.pb.h"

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

// The environment the host program's children start with: their log folder `logs` (made, and
// private to the user) with the logger rules `rules`, the zrtc library on loopback and the leak
// checker's suppressions. Call through ASSERT_NO_FATAL_FAILURE.
void SetChildEnvironment(const std::string& logs, const std::string& rules) {
  std::filesystem::create_directories(logs);
  std::filesystem::permissions(logs, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  std::ofstream(logs + "/ServiceLogger.cfg") << rules;
  ASSERT_EQ(::setenv("ZARN_LOG_DIR", logs.c_str(), 1), 0);
  ASSERT_EQ(::setenv("ZARN_ZRTC_NETWORK", "loopback", 1), 0);
  ASSERT_EQ(
      ::setenv("LSAN_OPTIONS", "print_suppressions=0:suppressions=" ZARN_LSAN_SUPPRESSIONS, 1), 0);
}

void ClearChildEnvironment() {
  ::unsetenv("ZARN_SIM_GPU");
  ::unsetenv("LSAN_OPTIONS");
  ::unsetenv("ZARN_ZRTC_NETWORK");
  ::unsetenv("ZARN_LOG_DIR");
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

// The viewer of `lan` closes its connection; the child `pid` must end on its own, with status 0.
// Call through ASSERT_NO_FATAL_FAILURE.
void CloseViewerAndAwaitTheChild(test::FakeBridge& lan, win32::DWORD pid, const std::string& logs) {
  lan.Deliver("p1", "c1",
              test::ViewerLink::CloseMessage(connect::PeerConnectionCloseMesg::NoError));
  const win32::HANDLE process = win32::OpenProcess(
      win32::SYNCHRONIZE | win32::PROCESS_QUERY_LIMITED_INFORMATION, win32::FALSE, pid);
  ASSERT_NE(process, nullptr);
  test::RunQtUntil([&] { return win32::WaitForSingleObject(process, 0) == win32::WAIT_OBJECT_0; },
                   60000);
  ASSERT_EQ(win32::WaitForSingleObject(process, 0), win32::WAIT_OBJECT_0) << ChildLog(logs);
  // The test process started the child: its status is reaped here when no handle did so.
  int status = 0;
  if (::waitpid(static_cast<pid_t>(pid), &status, 0) == static_cast<pid_t>(pid)) {
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  } else {
    win32::DWORD exitCode = 1;
    EXPECT_TRUE(win32::GetExitCodeProcess(process, &exitCode));
    EXPECT_EQ(exitCode, 0u);
  }
  win32::CloseHandle(process);
}

TEST(RtcSessionProxyChild, TheHostProgramAnswersAViewerAndEndsWhenItCloses) {
  if (!test::AiortcViewerEnd::Installed()) GTEST_SKIP() << "python3-aiortc is not installed";
  // With ZARN_SIM_GPU the host program's GPU is one whose hardware encoders its factory finds.
  const struct {
    bool zrtc;
    const char* gpu;
  } cases[] = {{true, ""}, {false, ""}, {true, "nvidia"}};
  for (const auto& c : cases) {
    const bool zrtc = c.zrtc;
    SCOPED_TRACE(std::string(zrtc ? "zrtc" : "older stack") + " " + c.gpu);
    test::EnsureQtApplication();
    test::ScopedPipeDirectory pipes;
    win32::sim::ScopedSimRoot root;
    test::ScopedTempDir dir;
    const std::string logs = dir.Join("logs");
    ASSERT_NO_FATAL_FAILURE(
        SetChildEnvironment(logs, R"([{"regex": ".*rtc_proxy_client.*", "level": "debug"}])"));
    if (*c.gpu) {
      ASSERT_EQ(::setenv("ZARN_SIM_GPU", c.gpu, 1), 0);
    }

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
    ClearChildEnvironment();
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
    // The encoder factory lists the hardware encoders beside the software ones.
    for (const char* line : {"Encoder: nv.1", "Encoder: nv.2", "Encoder: nv.3"})
      EXPECT_EQ(ChildLog(logs).find(line) != std::string::npos, *c.gpu != '\0') << line;

    // The viewer closes; the child ends on its own.
    ASSERT_NO_FATAL_FAILURE(CloseViewerAndAwaitTheChild(lan, launches[0].pid, logs));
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
// would then keep every one of them from connecting. Without `desktop` it launches none (a test
// without a display).
class FirstDesktopProxyLauncher : public IDesktopProxyLauncher {
 public:
  explicit FirstDesktopProxyLauncher(IDesktopProxyLauncher& launcher, bool desktop = true)
      : launcher_(launcher), launched_(!desktop) {}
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
  bool launched_;
};

// Forwards what the host sent on `lan` since `forwarded` to the viewer: its descriptions (an offer
// renegotiates) and its candidates.
void ForwardHostSignalling(test::FakeBridge& lan, size_t& forwarded,
                           test::AiortcViewerEnd& viewer) {
  for (; forwarded < lan.sent.size(); ++forwarded) {
    connect::PeerConnectionMesg message;
    if (!test::ViewerLink::Decode(lan.sent[forwarded].data, message)) continue;
    if (message.has_sdp() && message.sdp().type() == "offer") {
      viewer.Write({{"type", "offer"}, {"sdp", message.sdp().sdp()}});
    } else if (message.has_sdp()) {
      viewer.SetAnswer(message.sdp().sdp());
    } else if (message.has_ice_candidate() && !message.ice_candidate().candidate().empty()) {
      viewer.AddCandidate(message.ice_candidate().sdp_mid(),
                          message.ice_candidate().sdp_mline_index(),
                          message.ice_candidate().candidate());
    }
  }
}

// The viewer's USB redirection payloads are hex in its JSON lines (written with ToHex).
std::string Unhex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// USB redirection with real processes: the host program as the RTC session proxy opens the USB
// emulation driver that this test hosts, and an aiortc viewer's USB messages (encoded here) go
// through it. A viewer with the input right (signed in anonymously) plugs in a HID mouse, has a
// class request of the bus answered, gets the bus's control OUT and interrupt OUT data, answers
// an interrupt IN poll with a report and unplugs the mouse; a view-only viewer (the test's service
// signs it in with the view right alone) is told USB is unavailable and plugs nothing in.
TEST(RtcSessionProxyChild, TheHostProgramPlugsInTheUsbDevicesOfAViewerWithTheInputRight) {
  if (!test::AiortcViewerEnd::Installed()) GTEST_SKIP() << "python3-aiortc is not installed";
  for (const bool input : {true, false}) {
    SCOPED_TRACE(input ? "input right" : "view only");
    test::EnsureQtApplication();
    test::ScopedPipeDirectory pipes;
    win32::sim::ScopedSimRoot root;
    test::ScopedTempDir dir;
    const std::string logs = dir.Join("logs");
    ASSERT_NO_FATAL_FAILURE(SetChildEnvironment(
        logs, R"([{"regex": ".*(rtc_proxy_client|usb_server).*", "level": "debug"}])"));
    // The service and the driver run as the machine's own account.
    win32::sim::SetIdentity(win32::sim::LocalSystem(0));
    wdk::sim::DriverHost driver(&DriverEntry, "root\\ZarnUsbUde");
    ASSERT_EQ(driver.EntryStatus(), wdk::STATUS_SUCCESS);
    ASSERT_EQ(driver.AddDevice(), wdk::STATUS_SUCCESS);
    ASSERT_EQ(driver.Start(), wdk::STATUS_SUCCESS);

    LogComponentPtr log = Logger::Instance()->CreateComponent("test", {});
    test::InMemoryConnectConfig config;
    connect::ConnectDeviceConfig_USBConfig usb;
    usb.set_usb_redirect_enabled(true);
    usb.set_hid(true);
    usb.set_gamepad(false);
    usb.set_fido(false);
    ASSERT_TRUE(config.SetUsbRedirConfig(usb));
    config.SetValueFromString("RtcAnonymousConnectionPolicy", "1");
    test::FakeBridge lan;
    DesktopProxyLauncherWin launcher(log, ZARN_CONNECT_PROGRAM);
    // The session's desktop is asked for (that starts its USB redirection), but no desktop proxy
    // runs: there is no display.
    FirstDesktopProxyLauncher noDesktop(launcher, false);
    auto server = SessionsServerOnLan(log, &config, lan, launcher);
    ASSERT_NE(server, nullptr);
    server->SetLauncher(&noDesktop);

    test::AiortcViewerEnd viewer;
    std::vector<std::string> args = {"--ask-desktop", "--usb"};
    if (!input) args.push_back("--no-sign-in");
    ASSERT_TRUE(viewer.Start(ZARN_AIORTC_VIEWER, args));
    const nlohmann::json offer = viewer.Read(30000);
    ASSERT_TRUE(offer.is_object());
    lan.Deliver("p1", "c1", test::ViewerLink::Description("offer", offer.value("sdp", ""), true));
    ClearChildEnvironment();
    const auto launches = win32::sim::LaunchedProcesses();
    ASSERT_EQ(launches.size(), 1u);

    // The signalling goes on while the test waits; the viewer's USB payloads are kept.
    size_t forwarded = 0;
    std::vector<usb::proto::ServerToClientMessage> received;
    const auto pump = [&](const std::function<bool()>& done, int ms) {
      return test::RunQtUntil(
          [&] {
            ForwardHostSignalling(lan, forwarded, viewer);
            const nlohmann::json line = viewer.Read(20);
            if (line.is_object() && line.value("type", "") == "answer") {
              lan.Deliver("p1", "c1",
                          test::ViewerLink::Description("answer", line.value("sdp", ""), true));
            } else if (line.is_object() && line.value("type", "") == "usb") {
              usb::proto::ServerToClientMessage message;
              EXPECT_TRUE(message.ParseFromString(Unhex(line.value("data", ""))));
              received.push_back(message);
            }
            return done();
          },
          ms);
    };
    const auto toHost = [&](const usb::proto::ClientToServerMessage& message) {
      const std::string bytes = message.SerializeAsString();
      return viewer.Write({{"type", "usb"}, {"data", ToHex({bytes.begin(), bytes.end()})}});
    };
    // Pumps until a pending URB completes. Once completed, the URB's handle goes: its result is
    // asked for until then only.
    const auto awaitUrb = [&](wdk::WDFREQUEST request) {
      wdk::sim::UrbResult result;
      EXPECT_TRUE(pump(
          [&] {
            if (result.status == wdk::STATUS_PENDING) result = driver.Urb(request);
            return result.status != wdk::STATUS_PENDING;
          },
          60000))
          << ChildLog(logs);
      return result;
    };

    ASSERT_TRUE(
        pump([&] { return ChildLog(logs).find("Incomming Peer connection") != std::string::npos; },
             120000))
        << ChildLog(logs);
    if (!input) {
      // Signed in by the service with the view right alone, as an authenticator does.
      RtcControl::AuthInfo info;
      info.kind = RtcSessionProxy_Server::kAuthAnonymous;
      info.rights.Set(kAccessView, false);
      info.canConnectToAnySession = true;
      info.consoleOnly = true;
      server->FindSession("c1")->Control()->SendAuthSucceeded(info);
    }
    // The session's first USB message: ready for a viewer that may send input, "unavailable,
    // unspecified" for one that may not.
    ASSERT_TRUE(pump([&] { return !received.empty(); }, 120000)) << ChildLog(logs);
    if (input) {
      EXPECT_EQ(received[0].SerializeAsString(), std::string("\x2A\x02\x08\x00", 4));
    } else {
      EXPECT_EQ(received[0].SerializeAsString(), std::string("\x32\x02\x08\x00", 4));
    }

    // A mouse with an interrupt OUT endpoint beside its interrupt IN one.
    usb::proto::ClientToServerMessage add;
    add.set_id(11);
    *add.mutable_adddevicemessage() = usbdriver::testing::AddMouse(4).adddevicemessage();
    {
      using namespace usbdriver::testing;
      add.mutable_adddevicemessage()
          ->mutable_device()
          ->mutable_definition()
          ->mutable_configdescriptors(0)
          ->set_data(Text(Configuration(
              {Interface(0, 0, 2), HidDescriptor(52), Endpoint(0x81), Endpoint(0x01)})));
    }
    ASSERT_TRUE(toHost(add));
    if (!input) {
      ASSERT_TRUE(pump(
          [&] {
            return ChildLog(logs).find(
                       "Dropping usb redirection because client does not have control access") !=
                   std::string::npos;
          },
          60000))
          << ChildLog(logs);
      EXPECT_THAT(wdk::sim::UsbBus(), ::testing::IsEmpty());
      EXPECT_FALSE(usbdriver::testing::MouseInTree());
      EXPECT_EQ(received.size(), 1u);
    } else {
      ASSERT_TRUE(pump([&] { return received.size() >= 2; }, 60000)) << ChildLog(logs);
      EXPECT_TRUE(received[1].adddeviceresponse().success());
      EXPECT_EQ(received[1].adddeviceresponse().deviceid(), 4);
      const auto bus = wdk::sim::UsbBus();
      ASSERT_EQ(bus.size(), 1u);
      EXPECT_EQ(bus[0].deviceDescriptor, usbdriver::testing::MouseDeviceDescriptor());
      EXPECT_TRUE(usbdriver::testing::MouseInTree());

      // GET_REPORT (input report 0) on the bus reaches the viewer, whose answer completes it.
      const auto urb = driver.SubmitUrb(
          bus[0].handle, 0, wdk::WDF_USB_CONTROL_SETUP_PACKET{0xA1, 1, 0x0100, 0, 8}, {});
      ASSERT_EQ(urb.status, wdk::STATUS_PENDING);
      ASSERT_TRUE(pump([&] { return received.size() >= 3; }, 60000)) << ChildLog(logs);
      const usb::proto::UsbTransferMessage& request = received[2].usbtransfermessage();
      EXPECT_EQ(request.deviceid(), 4u);
      EXPECT_EQ(request.endpoint(), 0);
      EXPECT_EQ(request.setuppacket().requesttype(), 0xA1);
      EXPECT_EQ(request.setuppacket().request(), 1);
      EXPECT_EQ(request.setuppacket().value(), 0x0100);
      EXPECT_EQ(request.setuppacket().index(), 0);
      EXPECT_EQ(request.setuppacket().length(), 8);
      usb::proto::ClientToServerMessage complete;
      auto* done = complete.mutable_usbtransfercompletemessage();
      done->set_requestid(request.requestid());
      done->set_deviceid(4);
      done->set_endpoint(0);
      done->set_data(std::string("\x01\x02\x03\x04", 4));
      ASSERT_TRUE(toHost(complete));
      const wdk::sim::UrbResult answered = awaitUrb(urb.request);
      EXPECT_EQ(answered.status, wdk::STATUS_SUCCESS);
      ASSERT_EQ(answered.bytes, 4u);
      EXPECT_EQ(std::vector<uint8_t>(answered.data.begin(), answered.data.begin() + 4),
                (std::vector<uint8_t>{1, 2, 3, 4}));

      // SET_REPORT (output report 2) completes on the bus at once; its data reaches the viewer.
      const auto setReport = driver.SubmitUrb(
          bus[0].handle, 0, wdk::WDF_USB_CONTROL_SETUP_PACKET{0x21, 9, 0x0200, 0, 2}, {0xAA, 0xBB});
      EXPECT_EQ(setReport.status, wdk::STATUS_SUCCESS);
      ASSERT_TRUE(pump([&] { return received.size() >= 4; }, 60000)) << ChildLog(logs);
      const usb::proto::UsbTransferMessage& controlOut = received[3].usbtransfermessage();
      EXPECT_EQ(controlOut.deviceid(), 4u);
      EXPECT_EQ(controlOut.endpoint(), 0);
      EXPECT_EQ(controlOut.setuppacket().requesttype(), 0x21);
      EXPECT_EQ(controlOut.setuppacket().request(), 9);
      EXPECT_EQ(controlOut.setuppacket().value(), 0x0200);
      EXPECT_EQ(controlOut.data(), std::string("\xAA\xBB", 2));

      // Interrupt IN: the bus polls the mouse and the viewer's report answers the poll.
      const auto poll =
          driver.SubmitUrb(bus[0].handle, 0x81, std::nullopt, std::vector<uint8_t>(8));
      ASSERT_EQ(poll.status, wdk::STATUS_PENDING);
      usb::proto::ClientToServerMessage report;
      report.mutable_usbintransfermessage()->set_deviceid(4);
      report.mutable_usbintransfermessage()->set_endpoint(0x81);
      report.mutable_usbintransfermessage()->set_data(std::string("\x01\x05\xFB", 3));
      ASSERT_TRUE(toHost(report));
      const wdk::sim::UrbResult polled = awaitUrb(poll.request);
      EXPECT_EQ(polled.status, wdk::STATUS_SUCCESS);
      ASSERT_EQ(polled.bytes, 3u);
      EXPECT_EQ(std::vector<uint8_t>(polled.data.begin(), polled.data.begin() + 3),
                (std::vector<uint8_t>{0x01, 0x05, 0xFB}));

      // Interrupt OUT completes on the bus at once; its data reaches the viewer.
      const auto output = driver.SubmitUrb(bus[0].handle, 0x01, std::nullopt, {0x07, 0x08});
      EXPECT_EQ(output.status, wdk::STATUS_SUCCESS);
      ASSERT_TRUE(pump([&] { return received.size() >= 5; }, 60000)) << ChildLog(logs);
      const usb::proto::UsbTransferMessage& interruptOut = received[4].usbtransfermessage();
      EXPECT_EQ(interruptOut.deviceid(), 4u);
      EXPECT_EQ(interruptOut.endpoint(), 0x01);
      EXPECT_FALSE(interruptOut.has_setuppacket());
      EXPECT_EQ(interruptOut.data(), std::string("\x07\x08", 2));

      usb::proto::ClientToServerMessage remove;
      remove.mutable_removedevicemessage()->set_deviceid(4);
      ASSERT_TRUE(toHost(remove));
      ASSERT_TRUE(pump([&] { return received.size() >= 6; }, 60000)) << ChildLog(logs);
      EXPECT_TRUE(received[5].removedeviceresponse().success());
      EXPECT_THAT(wdk::sim::UsbBus(), ::testing::IsEmpty());
      EXPECT_FALSE(usbdriver::testing::MouseInTree());
    }

    ASSERT_NO_FATAL_FAILURE(CloseViewerAndAwaitTheChild(lan, launches[0].pid, logs));
    EXPECT_TRUE(test::RunQtUntil([&] { return server->SessionCount() == 0; }, 20000));
    server.reset();
    test::DrainQtEvents();
    EXPECT_THAT(driver.UncompletedRequests(), ::testing::IsEmpty());
    driver.Remove();
  }
}

// The whole chain on a private Xvfb, with real processes: the service's sessions server on a LAN
// bridge, the host program as the RTC session proxy and as the desktop proxy on the Xvfb, and the
// aiortc viewer asking for the desktop. The test stands in for the bridge: it forwards the host's
// signalling (its answer, and the offers by which it adds tracks) to the viewer and the viewer's
// answers back, and keeps the viewer's other lines for the checks.
class X11ViewerChainTest : public ::testing::Test {
 protected:
  // Starts the Xvfb (the test skips without one), then `beforeHost` (drawing, windows, the
  // desktop proxy's environment), then the chain with the viewer's `viewerArgs`, over the zrtc
  // library or the older stack. Call through ASSERT_NO_FATAL_FAILURE, then return when
  // IsSkipped().
  void StartChain(int width, int height, const std::vector<std::string>& viewerArgs,
                  const std::function<void()>& beforeHost = {}, bool zrtc = true) {
    if (!test::AiortcViewerEnd::Installed()) GTEST_SKIP() << "python3-aiortc is not installed";
    ZARN_START_XVFB(xvfb, width, height);
    xvfb_ = std::move(xvfb);
    if (beforeHost) {
      ASSERT_NO_FATAL_FAILURE(beforeHost());
    }
    test::EnsureQtApplication();
    scoped_.emplace();
    logs_ = scoped_->dir.Join("logs");
    // The processes the chain starts later take it from the test's environment. The playback's
    // stream stopping is logged at debug level only.
    ASSERT_NO_FATAL_FAILURE(
        SetChildEnvironment(logs_, R"([{"regex": ".*audio_rtaudio.*", "level": "debug"}])"));
    // The launcher runs in the service, as the machine's own account, to start the desktop
    // proxy in the signed-in user's session.
    win32::sim::SetIdentity(win32::sim::LocalSystem(0));
    serviceLog_.emplace();
    log_ = Logger::Instance()->CreateComponent("test", {});
    // The viewer signs in anonymously, as the only login it can make without a person.
    config_.SetValueFromString("RtcAnonymousConnectionPolicy", "1");
    launcher_.emplace(log_, ZARN_CONNECT_PROGRAM);
    firstLauncher_.emplace(*launcher_);
    server_ = SessionsServerOnLan(log_, &config_, lan_, *launcher_);
    ASSERT_NE(server_, nullptr);
    server_->SetLauncher(&*firstLauncher_);

    // The older stack drops "a=sendonly" from its descriptions, and its viewers read a section
    // without a direction as the host sending only.
    std::vector<std::string> args = viewerArgs;
    if (!zrtc) args.push_back("--sendonly-by-default");
    ASSERT_TRUE(viewer_.Start(ZARN_AIORTC_VIEWER, args));
    const nlohmann::json offer = viewer_.Read(30000);
    ASSERT_TRUE(offer.is_object());
    lan_.Deliver("p1", "c1", test::ViewerLink::Description("offer", offer.value("sdp", ""), zrtc));
  }

  // The chain with a PulseAudio of the test's own in the desktop proxy's environment: its
  // default output "desktop" plays a 1 kHz tone, its "playback" sink plays what the viewer sends,
  // and the viewer records the host's sound into `received`. Each sink has a description of its
  // own, which is the name the devices are listed by.
  void StartSoundChain(const std::string& received, bool zrtc) {
    if (const std::string missing = test::PulseAudioServer::MissingProgramsMessage();
        !missing.empty()) {
      const char* ci = std::getenv("CI");
      if (ci && std::string(ci) == "true") FAIL() << "pulseaudio and pactl are needed under CI";
      GTEST_SKIP() << missing << ": the sound end-to-end test is skipped";
    }
    StartChain(
        320, 180, {"--ask-desktop", "--audio", received},
        [&] {
          std::filesystem::create_directories(files_.Join("pulse"));
          pulse_.emplace(files_.Join("pulse"),
                         std::vector<std::string>{
                             "load-module module-null-sink sink_name=desktop rate=48000 "
                             "channels=2 sink_properties=device.description=desktop",
                             "load-module module-null-sink sink_name=playback rate=48000 "
                             "channels=2 sink_properties=device.description=playback",
                             "set-default-sink desktop", "set-default-source desktop.monitor"});
          ASSERT_TRUE(pulse_->Up())
              << "the test's PulseAudio did not come up; see " << pulse_->LogPath();
          ASSERT_EQ(pulse_->Pactl({"load-module", "module-sine", "sink=desktop", "frequency=1000"}),
                    0);
          // The desktop's sound is what the default output plays; the viewer's goes to
          // "playback".
          config_.SetValueFromString("RtcAudioInputDeviceName", "playback");
        },
        zrtc);
  }

  // One turn of the signalling: the host's messages go to the viewer, and the viewer's answers
  // to the host; its other lines are kept. Takes the first kept line of `type` (null if none),
  // waiting up to `ms` for a line from the viewer.
  nlohmann::json Step(const std::string& type, int ms) {
    ForwardHostSignalling(lan_, forwarded_, viewer_);
    const nlohmann::json line = viewer_.Read(ms);
    if (line.is_object() && line.value("type", "") == "answer") {
      lan_.Deliver("p1", "c1",
                   test::ViewerLink::Description("answer", line.value("sdp", ""), true));
    } else if (line.is_object()) {
      kept_.push_back(line);
    }
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->value("type", "") != type) continue;
      nlohmann::json found = *it;
      kept_.erase(it);
      return found;
    }
    return nullptr;
  }

  // The viewer's next line of `type`, while the signalling goes on; null after `ms`.
  nlohmann::json Next(const std::string& type, int ms) {
    nlohmann::json found;
    test::RunQtUntil(
        [&] {
          if (found.is_null()) found = Step(type, 50);
          return found.is_object();
        },
        ms);
    return found;
  }

  // Signalling goes on until `done()` holds; false after `ms`. Once `done()` held it is not
  // asked again: a check that records sound would otherwise judge a fresh recording.
  bool PumpUntil(const std::function<bool()>& done, int ms) {
    bool held = false;
    return test::RunQtUntil(
        [&] {
          if (held) return true;
          Step("", 0);
          held = done();
          return held;
        },
        ms);
  }

  // What every process of the chain logged so far.
  std::string Logs() {
    std::string text = ChildLog(logs_);
    if (serviceLog_) {
      for (const auto& line : (*serviceLog_)->Lines())
        text += line.component + " " + line.message + "\n";
    }
    return text;
  }

  void TearDown() override {
    if (server_) {
      lan_.Deliver("p1", "c1",
                   test::ViewerLink::CloseMessage(connect::PeerConnectionCloseMesg::NoError));
      EXPECT_TRUE(test::RunQtUntil([&] { return server_->SessionCount() == 0; }, 60000));
      server_.reset();
      test::DrainQtEvents();
    }
    ClearChildEnvironment();
    // The desktop proxy ends once its session proxy is gone; the Xvfb stops only after that, so
    // that it never outlives its display.
    if (scoped_) {
      for (const auto& launch : win32::sim::LaunchedProcesses()) {
        if (launch.arguments.size() < 2 || launch.arguments[1] != "--desktopproxy") continue;
        const win32::HANDLE process =
            win32::OpenProcess(win32::SYNCHRONIZE, win32::FALSE, launch.pid);
        if (!process) continue;
        EXPECT_TRUE(test::RunQtUntil(
            [&] { return win32::WaitForSingleObject(process, 0) == win32::WAIT_OBJECT_0; }, 60000));
        win32::CloseHandle(process);
      }
    }
    firstLauncher_.reset();
    launcher_.reset();
    serviceLog_.reset();
    scoped_.reset();
    pulse_.reset();
    xvfb_.reset();
  }

  std::unique_ptr<win32::sim::XvfbDesktop> xvfb_;
  // The test's files, kept until the chain's processes and servers are gone.
  test::ScopedTempDir files_;
  // A sound server for the desktop proxy, made by `beforeHost`; it stops after the processes.
  std::optional<test::PulseAudioServer> pulse_;
  test::AiortcViewerEnd viewer_;
  test::InMemoryConnectConfig config_;
  std::string logs_;

 private:
  struct Scoped {
    test::ScopedPipeDirectory pipes;
    win32::sim::ScopedSimRoot root;
    test::ScopedTempDir dir;
  };
  std::optional<Scoped> scoped_;
  std::optional<test::ScopedLogCapture> serviceLog_;
  LogComponentPtr log_;
  test::FakeBridge lan_;
  std::optional<DesktopProxyLauncherWin> launcher_;
  std::optional<FirstDesktopProxyLauncher> firstLauncher_;
  std::unique_ptr<RtcSessionsServer> server_;
  size_t forwarded_ = 0;
  std::vector<nlohmann::json> kept_;
};

// The viewer's last decoded frame matches the monitor's picture; a second picture drawn later
// arrives too. The viewer signs in as soon as its "rtc" channel opens, often before the host has
// made its stream for the channel.
TEST_F(X11ViewerChainTest, AViewerSeesTheX11DesktopsPictures) {
  // Small enough that a sanitized build encodes a few frames a second on a loaded machine.
  constexpr int kWidth = 640, kHeight = 360;
  const auto first = win32::sim::XvfbDesktop::Picture(kWidth, kHeight, 1);
  ASSERT_NO_FATAL_FAILURE(StartChain(kWidth, kHeight, {"--ask-desktop"}, [&] {
    ASSERT_TRUE(xvfb_->PutImage(0, 0, kWidth, kHeight, first.data()));
  }));
  if (IsSkipped()) return;
  const std::string framePath = files_.Join("frame.i420");
  std::string lastDump;
  // Asks the viewer for its last frame until it shows `picture` above 30 dB.
  // aiortc hands a frame to its decoder only once a packet of the next frame arrives, and the
  // host sends nothing new while the screen stands still: every pass changes one 8x8 corner of
  // `picture` by the lowest bit, which no PSNR notices.
  int nudges = 0;
  auto seen = [&](const std::vector<uint32_t>& picture) {
    return PumpUntil(
        [&] {
          const uint32_t nudge = (++nudges & 1) ? 0x010101u : 0u;
          std::vector<uint32_t> corner(64);
          for (int i = 0; i < 64; ++i) corner[i] = picture[(i / 8) * kWidth + i % 8] ^ nudge;
          xvfb_->PutImage(0, 0, 8, 8, corner.data());
          if (!viewer_.Write({{"type", "dump"}, {"path", framePath}})) return false;
          const nlohmann::json dumped = Next("dumped", 5000);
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
  EXPECT_TRUE(seen(first)) << lastDump << "\n" << Logs();
  const auto second = win32::sim::XvfbDesktop::Picture(kWidth, kHeight, 4);
  ASSERT_TRUE(xvfb_->PutImage(0, 0, kWidth, kHeight, second.data()));
  EXPECT_TRUE(seen(second)) << lastDump << "\n" << Logs();
}

// The viewer's typing and click land in an X client's window through the desktop proxy's
// injector, and text is copied both ways between the viewer and X clients.
TEST_F(X11ViewerChainTest, AViewersInputAndClipboardReachTheX11Desktop) {
  ASSERT_NO_FATAL_FAILURE(StartChain(640, 360, {"--ask-desktop", "--input", "--clipboard"},
                                     [&] { ASSERT_TRUE(xvfb_->OpenInputWindow()); }));
  if (IsSkipped()) return;
  // The desktop proxy serves the session once it has sent its displays.
  ASSERT_TRUE(Next("display-config", 120000).is_object()) << Logs();

  // "ä" is on no key of the layout: it goes as the character itself, on a spare keycode the
  // desktop proxy maps to it. The test's X client reads its keymap once, at its first key, so
  // the first text starts with "ä": the later one finds the spare key still mapped to it.
  ASSERT_TRUE(viewer_.Write({{"type", "text"}, {"text", "\xC3\xA4"}}));
  ASSERT_TRUE(viewer_.Write({{"type", "text"}, {"text", "Hello, World! \xC3\xA4"}}));
  ASSERT_TRUE(viewer_.Write({{"type", "key"}, {"usage", 0x7001D}}));  // z
  ASSERT_TRUE(viewer_.Write({{"type", "click"}, {"x", 100}, {"y", 50}}));
  // As XLookupString gives it in this process, whose locale the Qt application made UTF-8.
  const std::string typed = "\xC3\xA4Hello, World! \xC3\xA4z";
  win32::sim::XvfbDesktop::InputSeen seen;
  PumpUntil(
      [&] {
        seen = xvfb_->WaitForInput(typed.size(), 2);
        return seen.text.size() >= typed.size() && seen.buttons.size() >= 2;
      },
      60000);
  EXPECT_EQ(seen.text, typed) << Logs();
  using Button = win32::sim::XvfbDesktop::ButtonSeen;
  EXPECT_THAT(seen.buttons, ElementsAre(Button{1, true, 100, 50}, Button{1, false, 100, 50}));

  // An X application copies; the viewer is told and fetches the text.
  ASSERT_TRUE(xvfb_->CopyToClipboard({{"UTF8_STRING", "copied in X \xC3\xA4"}}));
  std::string atViewer;
  PumpUntil(
      [&] {
        const nlohmann::json clip = Next("clipboard", 1000);
        if (clip.is_object()) atViewer = clip.value("text", "");
        return atViewer == "copied in X \xC3\xA4";
      },
      60000);
  EXPECT_EQ(atViewer, "copied in X \xC3\xA4") << Logs();

  // The viewer copies; an X application's paste gets the viewer's text.
  ASSERT_TRUE(viewer_.Write({{"type", "copy"}, {"text", "from the viewer \xC3\xA4"}}));
  std::optional<std::string> pasted;
  PumpUntil(
      [&] {
        pasted = xvfb_->PasteFromClipboard("UTF8_STRING");
        return pasted == "from the viewer \xC3\xA4";
      },
      60000);
  EXPECT_EQ(pasted.value_or("(nothing)"), "from the viewer \xC3\xA4") << Logs();
}

// The viewer asks for pointer updates (`ask` names when): a move of the Xvfb's pointer reaches
// it as a position, and a cursor an X client sets as a picture with that cursor's pixels and
// hotspot.
class X11PointerChainTest : public X11ViewerChainTest {
 protected:
  void FollowsTheX11Pointer(const std::string& ask, bool afterDisplays) {
    ASSERT_NO_FATAL_FAILURE(StartChain(640, 360, {"--ask-desktop", ask}));
    if (IsSkipped()) return;
    const nlohmann::json asked = Next("pointer-asked", 120000);
    ASSERT_TRUE(asked.is_object()) << Logs();
    EXPECT_EQ(asked.value("after_displays", !afterDisplays), afterDisplays);
    ASSERT_TRUE(Next("display-config", 120000).is_object()) << Logs();

    // Premultiplied 0xAARRGGBB, hotspot (1, 1).
    const std::vector<uint32_t> cursor = {0xFFFF0000, 0xFF00FF00, 0x80402010, 0x00000000,
                                          0xFF0000FF, 0xFFFFFFFF, 0x80808080, 0xFF000000};
    ASSERT_TRUE(xvfb_->SetCursorImage(4, 2, 1, 1, cursor.data()));
    ASSERT_TRUE(xvfb_->MovePointer(200, 120));
    // Blue, green, red, alpha bytes: the server's premultiplied words as they lie in memory.
    std::string pixels;
    for (const uint32_t word : cursor) {
      for (int shift = 0; shift < 32; shift += 8) {
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02x", (word >> shift) & 0xFF);
        pixels += byte;
      }
    }
    bool moved = false;
    nlohmann::json picture;
    PumpUntil(
        [&] {
          const nlohmann::json position = Next("pointer", 20);
          if (position.is_object() && position.value("x", -1) == 200 &&
              position.value("y", -1) == 120)
            moved = true;
          const nlohmann::json image = Next("pointer-image", 20);
          if (image.is_object() && image.value("data", "") == pixels) picture = image;
          return moved && picture.is_object();
        },
        60000);
    EXPECT_TRUE(moved) << Logs();
    ASSERT_TRUE(picture.is_object()) << Logs();
    EXPECT_EQ(picture.value("width", 0), 4);
    EXPECT_EQ(picture.value("height", 0), 2);
    EXPECT_EQ(picture["hotspot"], nlohmann::json::array({1, 1}));
    EXPECT_EQ(picture.value("format", 0), 1);  // RGBA
    EXPECT_EQ(picture.value("scale_percent", 0), 100);
  }
};

// Asked once the desktop proxy has sent its displays, as a viewer that draws the pointer does.
TEST_F(X11PointerChainTest, AViewerFollowsTheX11Pointer) {
  FollowsTheX11Pointer("--pointer-updates", true);
}

// Asked as soon as the viewer is signed in, long before the desktop proxy starts: the request
// reaches the desktop proxy with the session's kept state.
TEST_F(X11PointerChainTest, AViewerThatAsksBeforeTheDesktopProxyStartsFollowsThePointer) {
  FollowsTheX11Pointer("--pointer-updates-early", false);
}

// The last second of 16-bit mono PCM in `path`, as samples; empty when shorter.
std::vector<double> LastSecond(const std::string& path, int rate) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t count = bytes.size() / 2;
  if (count < static_cast<size_t>(rate)) return {};
  std::vector<double> samples;
  for (size_t i = count - static_cast<size_t>(rate); i < count; ++i) {
    int16_t sample = 0;
    std::memcpy(&sample, bytes.data() + i * 2, 2);
    samples.push_back(sample);
  }
  return samples;
}

constexpr int kSoundRate = 8000;  // what the viewer records and what is recorded from a sink

// How far the viewer's 440 Hz tone stands out of the last second recorded for two seconds from
// the "playback" sink's monitor into `path`, in dB; a large negative value for no recording.
double ViewerToneAtThePlayback(const std::string& path) {
  const std::string record =
      "timeout 2 parec --device=playback.monitor --raw --format=s16le "
      "--channels=1 --rate=" +
      std::to_string(kSoundRate) + " > '" + path + "' 2>/dev/null";
  (void)std::system(record.c_str());
  const std::vector<double> tail = LastSecond(path, kSoundRate);
  if (tail.empty()) return -1000;
  return test::ToneMarginDb(tail, 440, kSoundRate, {300, 600, 1000});
}

// Sound both ways: a 1 kHz tone played into the default sink "desktop" reaches the viewer
// through the sink's monitor, and the viewer's 440 Hz tone is played into the "playback" sink.
TEST_F(X11ViewerChainTest, SoundTravelsBetweenThePulseAudioDesktopAndTheViewer) {
  const std::string received = files_.Join("received.pcm");
  ASSERT_NO_FATAL_FAILURE(StartSoundChain(received, true));
  if (IsSkipped()) return;

  // The desktop's tone at the viewer, in the codec the host's description names.
  nlohmann::json audio;
  double desktopMargin = 0;
  PumpUntil(
      [&] {
        if (!viewer_.Write({{"type", "audio"}})) return false;
        const nlohmann::json report = Next("audio", 5000);
        if (!report.is_object()) return false;
        audio = report;
        const std::vector<double> tail = LastSecond(received, kSoundRate);
        if (tail.empty()) return false;
        desktopMargin = test::ToneMarginDb(tail, 1000, kSoundRate, {700, 1300, 2000});
        return desktopMargin > 20;
      },
      120000);
  EXPECT_GT(desktopMargin, 20) << audio.dump() << "\n" << Logs();
  const std::string codec = audio.value("codec", "");
  std::printf("The host's audio reached the viewer as %s\n", codec.c_str());
  EXPECT_TRUE(codec.rfind("PCMU/", 0) == 0 || codec.rfind("G722/", 0) == 0) << codec;

  // The viewer's tone from the playback sink's monitor.
  const std::string played = files_.Join("played.pcm");
  double viewerMargin = 0;
  PumpUntil(
      [&] {
        viewerMargin = ViewerToneAtThePlayback(played);
        return viewerMargin > 20;
      },
      60000);
  EXPECT_GT(viewerMargin, 20) << Logs();
}

// The older stack learns that the viewer went quiet from its packets stopping: the playback then
// plays silence at once and stops its stream 5 s later, and plays again when the viewer's packets
// come back. The host's later offer puts its own sound on the transceiver that carries the
// viewer's, which must go on receiving.
TEST_F(X11ViewerChainTest, OnTheOlderStackTheViewerGoingQuietStopsThePlaybackFiveSecondsLater) {
  const std::string received = files_.Join("received.pcm");
  ASSERT_NO_FATAL_FAILURE(StartSoundChain(received, false));
  if (IsSkipped()) return;
  const std::string played = files_.Join("played.pcm");
  const auto stops = [&] {
    const std::string text = Logs();
    size_t count = 0;
    for (size_t at = text.find("Stopping stream"); at != std::string::npos;
         at = text.find("Stopping stream", at + 1))
      ++count;
    return count;
  };

  double margin = 0;
  PumpUntil(
      [&] {
        margin = ViewerToneAtThePlayback(played);
        return margin > 20;
      },
      120000);
  ASSERT_GT(margin, 20) << Logs();
  const size_t stoppedBefore = stops();

  ASSERT_TRUE(viewer_.Write({{"type", "quiet"}}));
  const auto quiet = std::chrono::steady_clock::now();
  ASSERT_TRUE(PumpUntil([&] { return stops() > stoppedBefore; }, 30000)) << Logs();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - quiet).count();
  std::printf("The playback stopped %.1f s after the viewer went quiet\n", seconds);
  EXPECT_GE(seconds, 5.0);
  EXPECT_LT(ViewerToneAtThePlayback(played), 0);

  ASSERT_TRUE(viewer_.Write({{"type", "tone"}}));
  PumpUntil(
      [&] {
        margin = ViewerToneAtThePlayback(played);
        return margin > 20;
      },
      60000);
  EXPECT_GT(margin, 20) << Logs();
}

}  // namespace
}  // namespace zarn
