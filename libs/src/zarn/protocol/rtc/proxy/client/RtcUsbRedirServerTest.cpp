// The session's USB redirection between a control hub on the manual runner and the real USB
// emulation driver loaded in this process.

#include "zarn/protocol/rtc/proxy/client/RtcUsbRedirServer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "driver/usb/testing/DriverFixture.h"
#include "driver/usb/testing/UsbDefinitions.h"
#include "win32/DevicesSim.h"
#include "win32/SimCore.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "testing/LiveHeap.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/protocol/messages/DesktopMessages.h"
#include "zarn/protocol/rtc/session/RtcControl.h"
#include "zarn/protocol/rtc/session/testing/SessionTestSupport.h"
#include "zarn/usb/server/ControlChannel.h"
#include "zarn/usb/zarn.usb.pb.h"

namespace zarn {
namespace {

using usbdriver::testing::MouseInTree;

// The name the server gives its child log; filtering by it keeps the connection's own lines out of
// the checks.
constexpr char kComponent[] = "usb_server_redirector";

// A hub on the manual runner whose writes to the viewer are recorded.
struct Hub {
  // Debug is switched on because the tests look for Debug lines, such as the one the flood test
  // waits for.
  Hub() {
    Logger::Instance()->ApplyRegexRules(
        {{std::regex("usb_server_(redirector|dllconnection)"), Logger::Debug}});
    hub->SetRunner(&runner);
    hub->SetControlStream(&stream);
  }
  // The logger is shared by the whole process, so the rules must not outlive the test.
  ~Hub() { Logger::Instance()->ApplyRegexRules({}); }

  // The USB messages the viewer has been sent, as raw bytes.
  std::vector<std::string> Sent() {
    // Sends are posted tasks, so they are run first. The result holds everything since the hub was
    // made, which is why the tests' counts add up from step to step.
    runner.RunUntilIdle();
    std::string all;
    for (const auto& w : stream.writes) all += w;
    std::vector<std::string> payloads;
    for (const auto& message : test::ParseFrames(all))
      if (message.has_usb_redirector()) payloads.push_back(message.usb_redirector().data());
    return payloads;
  }
  // Waits (running the hub's tasks) until `count` USB messages went to the viewer.
  std::vector<std::string> WaitSent(size_t count) {
    // Replies depend on real threads, which the manual clock does not drive, hence the steady
    // clock. On timeout the shorter list is returned, so callers check its size.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::string> sent = Sent();
    while (sent.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
      sent = Sent();
    }
    return sent;
  }
  void FromViewer(const usb::proto::ClientToServerMessage& message) {
    rtcproto::ControlPeer peer;
    peer.mutable_usb_redirector()->set_data(message.SerializeAsString());
    // The server's handler runs inside this call, so its refusals and drops are logged by the time
    // it returns.
    hub->HandlePeerMessage(peer);
  }

  test::ScopedLogCapture capture;
  test::ManualClock clock{TimeVal(1000, 0)};
  test::ManualRunner runner{clock};
  LogComponentPtr log = Logger::Instance()->CreateComponent("test", {});
  std::shared_ptr<RtcControl> hub = std::make_shared<RtcControl>(log, "rtc");
  test::WriteRecorder stream;
};

usb::proto::ClientToServerMessage AddMouse(int32_t id) {
  usb::proto::ClientToServerMessage message;
  // The message's own id, distinct from the device id that the reply carries.
  message.set_id(11);
  *message.mutable_adddevicemessage() = usbdriver::testing::AddMouse(id).adddevicemessage();
  return message;
}

connect::ConnectDeviceConfig_USBConfig HidOnly() {
  connect::ConnectDeviceConfig_USBConfig config;
  config.set_usb_redirect_enabled(true);
  config.set_hid(true);
  config.set_gamepad(false);
  config.set_fido(false);
  return config;
}

class RtcUsbRedirServerTest : public usbdriver::testing::DriverFixture {
 protected:
  // Attaches `server` to the hub as the proxy does, for a viewer with the input right.
  void AttachForInput(RtcUsbRedirServer& server) {
    // Must precede SetControl, which picks the opening message from the mask.
    hub_.hub->GetAccessMask() = AccessMask(kAccessInput);
    server.SetConfig(HidOnly());
    server.SetControl(hub_.hub);
  }

  // Outlives the servers declared in the test bodies, whose destructors still use its runner.
  Hub hub_;
};

TEST_F(RtcUsbRedirServerTest, AViewerWithTheInputRightPlugsInAMouseAndUnplugsIt) {
  RtcUsbRedirServer server(hub_.log);
  AttachForInput(server);
  // Nothing goes out before the hub's thread runs.
  EXPECT_TRUE(hub_.stream.writes.empty());
  // The explicit length is needed because the bytes contain a zero, at which a plain C string
  // would end after three.
  EXPECT_THAT(hub_.Sent(), ::testing::ElementsAre(std::string("\x2A\x02\x08\x00", 4)));

  hub_.FromViewer(AddMouse(4));
  auto sent = hub_.WaitSent(2);
  ASSERT_EQ(sent.size(), 2u);
  usb::proto::ServerToClientMessage added;
  // Index 0 is the opening message, so the reply to the plug-in is at 1.
  ASSERT_TRUE(added.ParseFromString(sent[1]));
  EXPECT_TRUE(added.adddeviceresponse().success());
  EXPECT_EQ(added.adddeviceresponse().deviceid(), 4);
  EXPECT_TRUE(MouseInTree());

  usb::proto::ClientToServerMessage remove;
  remove.mutable_removedevicemessage()->set_deviceid(4);
  hub_.FromViewer(remove);
  // The removal happens on the worker; its reply shows that the device tree can be checked.
  sent = hub_.WaitSent(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_FALSE(MouseInTree());

  // A second attach announces the server again.
  server.SetControl(hub_.hub);
  // No waiting needed: SetControl posts the opening message from this thread.
  sent = hub_.Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3], std::string("\x2A\x02\x08\x00", 4));

  // After the session closed, the viewer's messages go nowhere, silently.
  hub_.hub->OnSessionClosing();
  // Closing logs a line of its own, which would fail the check for silence below.
  hub_.capture->Clear();
  hub_.FromViewer(AddMouse(5));
  EXPECT_EQ(hub_.Sent().size(), 4u);
  EXPECT_FALSE(MouseInTree());
  EXPECT_THAT(hub_.capture->Messages(kComponent), ::testing::IsEmpty());
}

TEST_F(RtcUsbRedirServerTest, AViewOnlyViewerIsToldNoAndPlugsNothingIn) {
  RtcUsbRedirServer server(hub_.log);
  server.SetConfig(HidOnly());
  // The hub's mask is left as created, without the input right.
  server.SetControl(hub_.hub);
  EXPECT_THAT(hub_.Sent(), ::testing::ElementsAre(std::string("\x32\x02\x08\x00", 4)));
  hub_.FromViewer(AddMouse(4));
  EXPECT_TRUE(hub_.capture->Contains(
      "Dropping usb redirection because client does not have control access", kComponent));
  server.SessionClosing();
  EXPECT_EQ(hub_.Sent().size(), 1u);
  EXPECT_FALSE(MouseInTree());
}

// A server whose worker the test can hold up, as a slow driver would.
class HeldServer : public RtcUsbRedirServer {
 public:
  using RtcUsbRedirServer::RtcUsbRedirServer;
  // Call after SetControl, which creates the worker. Tasks run in order, so whatever is posted
  // later waits behind this one.
  void Hold(std::shared_future<void> until) {
    worker()->RunAsync([until] { until.wait(); });
  }
};

size_t UserToKernelSends() {
  size_t sends = 0;
  for (const auto& call : win32::sim::Calls("DeviceIoControl"))
    if (call.args == std::to_string(usb::dll::server::kIoctlUserToKernel)) ++sends;
  return sends;
}

TEST_F(RtcUsbRedirServerTest, AFloodFromTheViewerIsBoundedAndClosingDoesNotWaitForIt) {
  HeldServer server(hub_.log);
  AttachForInput(server);
  hub_.FromViewer(AddMouse(4));
  // The reply shows the plug-in is done, so its driver call falls before ClearCalls and its share
  // of the backlog is already given back.
  ASSERT_EQ(hub_.WaitSent(2).size(), 2u);

  std::promise<void> release;
  server.Hold(release.get_future().share());
  usb::proto::ClientToServerMessage report;
  report.mutable_usbintransfermessage()->set_deviceid(4);
  report.mutable_usbintransfermessage()->set_endpoint(0x81);
  report.mutable_usbintransfermessage()->set_data(std::string(8, '\x01'));
  rtcproto::ControlPeer peer;
  peer.mutable_usb_redirector()->set_data(report.SerializeAsString());
  win32::sim::ClearCalls();
  hub_.capture->Clear();
  const uint64_t before = win32::sim::LiveHeapBytes();
  uint64_t peak = before;
  // With the worker held, the first 1024 reports queue up and the other 198,976 are dropped. The
  // reports are too small to reach the byte bound first, and the holding task is not counted.
  for (int i = 0; i < 200'000; ++i) {
    hub_.hub->HandlePeerMessage(peer);
    if (i % 10'000 == 0) peak = std::max(peak, win32::sim::LiveHeapBytes());
  }
  peak = std::max(peak, win32::sim::LiveHeapBytes());
  // The peak starts at the earlier value and only grows, so the unsigned difference cannot wrap.
  EXPECT_LT(peak - before, 16u * 1024 * 1024);
  // The backlog never shrinks while held, so all drops form one run and log one line.
  EXPECT_THAT(hub_.capture->Messages(kComponent),
              ::testing::Contains("Dropping USB redirection messages: 1024 messages already wait "
                                  "for the USB server")
                  .Times(1));

  // The session closes while the backlog still waits: none of it reaches the driver.
  std::thread closing([&] { server.SessionClosing(); });
  // The line is logged after closing_ is set. Releasing the worker before seeing it could let
  // queued reports through to the driver.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!hub_.capture->Contains("RtcUsbRedirServer::SessionClosing - shutting down USB server",
                                 kComponent) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  // Released before the join, since closing may be waiting for the held task to end.
  release.set_value();
  closing.join();
  EXPECT_EQ(UserToKernelSends(), 0u);
  // The mouse plugged in at the start is gone although no remove message was sent.
  EXPECT_FALSE(MouseInTree());
}

// Uses no driver fixture, so Startup fails and the server takes its unavailable path.
TEST(RtcUsbRedirServerWithoutDriverTest, TellsTheViewerTheDriverIsMissing) {
  win32::sim::ScopedSimRoot root;
  Hub hub;
  hub.hub->GetAccessMask() = AccessMask(kAccessInput);
  {
    // The inner scope runs the destructor before the last checks, so Shutdown is reached twice,
    // once through SessionClosing.
    RtcUsbRedirServer server(hub.log);
    server.SetConfig(HidOnly());
    server.SetControl(hub.hub);
    EXPECT_THAT(hub.Sent(), ::testing::ElementsAre(std::string("\x32\x02\x08\x01", 4)));
    EXPECT_TRUE(
        hub.capture->Contains("RtcUsbRedirServer::SetControl - sending USB unavailable message, "
                              "reason=driver_not_available",
                              kComponent));
    // The viewer's messages are dropped without a word.
    hub.FromViewer(AddMouse(4));
    // The mouse message passed the input check and was queued; the worker gives it up because
    // there is no server.
    server.SessionClosing();
  }
  EXPECT_TRUE(hub.capture->Contains(
      "Failed to start USB server connection: ZarnUsbUde driver not reachable; USB redirection "
      "unavailable for this session",
      kComponent));
  // Not filtered by component, as the line comes from the connection's log.
  EXPECT_TRUE(hub.capture->Contains("UsbServerDllConnection::Shutdown - already stopped"));
  EXPECT_EQ(hub.Sent().size(), 1u);
}

}  // namespace
}  // namespace zarn
