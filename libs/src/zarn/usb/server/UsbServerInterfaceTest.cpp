// The server against the real USB emulation driver, loaded in this process.

#include "zarn/usb/server/UsbServerInterface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "driver/usb/testing/DriverFixture.h"
#include "driver/usb/testing/UsbDefinitions.h"
#include "win32/DevicesSim.h"
#include "win32/Errors.h"
#include "win32/Handles.h"
#include "win32/SimCore.h"
#include "win32/Sync.h"
#include "zarn/base/testing/CapturingLogSink.h"

namespace zarn::usb::dll::server {
namespace {

using usbdriver::testing::AddMouse;
using usbdriver::testing::DriverFixture;
using usbdriver::testing::MouseInTree;

// Borrows the device from the driver tests' AddMouse and leaves the message id unset, so a test
// that wants one sets it itself.
proto::ClientToServerMessage ClientAdd(int32_t device, size_t reportSize = 52) {
  proto::ClientToServerMessage message;
  *message.mutable_adddevicemessage() = AddMouse(device, reportSize).adddevicemessage();
  return message;
}

// Runs a started server against the loaded driver, with a manual-reset event standing in for the
// viewer's collector. `server_` is declared last and so destroyed first: its reader is gone before
// the pause list and the mutex that the retry callback uses.
class UsbServerInterfaceTest : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    // Manual-reset, so waiting in Next does not clear it; only the server's own bookkeeping does,
    // which lets the tests check that the event mirrors the queue.
    usbEvent_ = win32::CreateEventW(nullptr, win32::TRUE, win32::FALSE, nullptr);
    events_.push_back(usbEvent_);
    // The reader's pauses are recorded, not waited for.
    server_.SetRetryWait([this](uint32_t milliseconds) {
      // The callback runs on the reader thread while the test reads the list, hence the lock.
      std::lock_guard lock(pausesMutex_);
      pauses_.push_back(milliseconds);
      // False means "not stopping", so the reader retries at once and the tests take no real time
      // over pauses.
      return false;
    });
    // Comes after SetRetryWait, because the reader thread started here reads the callback without
    // a lock.
    ASSERT_EQ(server_.Startup(), 0);
    server_.RegisterUsbHandle(usbEvent_);
  }
  void TearDown() override {
    // Ends the reader and closes the channel before the base fixture takes its side down.
    server_.Stop();
    DriverFixture::TearDown();
  }

  // The next message for the viewer, waiting for the reader when needed.
  std::optional<proto::ServerToClientMessage> Next() {
    // The long timeout only bounds a hang. A timeout, an empty result and undecodable bytes all
    // come back as nullopt, so a test sees one kind of failure.
    if (win32::WaitForSingleObject(usbEvent_, 20000) != win32::WAIT_OBJECT_0) return std::nullopt;
    const std::string bytes = server_.NextServerToClientMessage();
    proto::ServerToClientMessage message;
    if (bytes.empty() || !message.ParseFromString(bytes)) return std::nullopt;
    return message;
  }

  std::vector<uint32_t> Pauses() {
    std::lock_guard lock(pausesMutex_);
    return pauses_;
  }
  // The read requests the process sent to the driver.
  static size_t Reads() {
    // The recorded argument is the control code as decimal text, so counting equal strings
    // separates reads from other calls to the driver.
    size_t reads = 0;
    for (const auto& call : win32::sim::Calls("DeviceIoControl"))
      if (call.args == std::to_string(kIoctlGetFromKernel)) ++reads;
    return reads;
  }
  std::vector<std::string> Errors(const std::string& component) {
    std::vector<std::string> errors;
    for (const auto& line : log_->Lines())
      if (line.level == Logger::Error && line.component == component)
        errors.push_back(line.message);
    return errors;
  }
  // Also collects the answer, so the queue is empty again afterwards and the device already counts
  // towards the connection's limit.
  void PlugMouse(int32_t id) {
    ASSERT_EQ(server_.HandleClientMessage(ClientAdd(id).SerializeAsString()), 0);
    auto added = Next();
    ASSERT_TRUE(added);
    ASSERT_TRUE(added->adddeviceresponse().success()) << id;
  }

  test::ScopedLogCapture log_;
  HANDLE usbEvent_ = nullptr;
  std::mutex pausesMutex_;
  std::vector<uint32_t> pauses_;
  UsbServerInterface server_;
};

// Follows one device through its life: add, two requests from the driver, then remove.
TEST_F(UsbServerInterfaceTest, PlugsInAPermittedDeviceAndPassesTheDriversRequestsOn) {
  ASSERT_EQ(server_.HandleClientMessage(ClientAdd(3).SerializeAsString()), 0);
  auto added = Next();
  ASSERT_TRUE(added);
  // The client's id is not forwarded to the driver, so a driver's answer has none to return.
  EXPECT_FALSE(added->has_id());
  EXPECT_TRUE(added->adddeviceresponse().success());
  EXPECT_EQ(added->adddeviceresponse().deviceid(), 3);
  EXPECT_TRUE(MouseInTree());
  // The only message has been collected, so the event must be reset.
  EXPECT_FALSE(Signalled(usbEvent_));

  // A request of the driver arrives with the driver's message id; two wait at once, the event
  // stays set until both are collected.
  ASSERT_TRUE(Send(FirstChannelId(), 700, 1, 3));
  // Sizes 700 and 5 with ids 1 and 2 differ, so the checks below would notice swapped or merged
  // messages.
  ASSERT_TRUE(Send(FirstChannelId(), 5, 2, 3));
  auto first = Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id(), 1);
  EXPECT_EQ(first->usbtransfermessage().data().size(), 700u);
  auto second = Next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id(), 2);
  EXPECT_FALSE(Signalled(usbEvent_));

  proto::ClientToServerMessage remove;
  // The id is set here although the driver's answer will not echo it; only the server's own
  // refusals do.
  remove.set_id(9);
  remove.mutable_removedevicemessage()->set_deviceid(3);
  server_.HandleClientMessage(remove.SerializeAsString());
  auto removed = Next();
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->removedeviceresponse().success());
  EXPECT_FALSE(MouseInTree());
}

TEST_F(UsbServerInterfaceTest, ARejectedAddForwardsNothingAndEchoesTheClientsId) {
  // HID is switched off, which is enough to refuse the mouse.
  server_.SetAllowedDeviceTypes(false, true, true);
  const struct {
    bool withId, withDevice;
    // The last two fields are what the answer must hold. A missing message id comes back as 0 but
    // present, as in the second case, and a missing device gives device id 0, as in the third.
    int32_t id, deviceId;
  } cases[] = {{true, true, 41, 6}, {false, true, 0, 6}, {true, false, 42, 0}};
  ::testing::internal::CaptureStdout();  // the channel prints each send's size
  for (const auto& c : cases) {
    proto::ClientToServerMessage message = ClientAdd(6);
    if (c.withId) message.set_id(c.id);
    if (!c.withDevice) message.mutable_adddevicemessage()->clear_device();
    // A transfer riding along is not forwarded either.
    message.mutable_usbintransfermessage()->set_deviceid(6);
    // The transfer would be sendable by itself; the refused add must take it down too.
    message.mutable_usbintransfermessage()->set_data("x");
    server_.HandleClientMessage(message.SerializeAsString());
    auto answer = Next();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->has_id());
    EXPECT_EQ(answer->id(), c.id);
    EXPECT_TRUE(answer->adddeviceresponse().has_deviceid());
    EXPECT_EQ(answer->adddeviceresponse().deviceid(), c.deviceId);
    EXPECT_TRUE(answer->adddeviceresponse().has_success());
    EXPECT_FALSE(answer->adddeviceresponse().success());
  }
  EXPECT_FALSE(MouseInTree());
  // Each refusal produced exactly one answer, and all were collected in the loop.
  EXPECT_FALSE(Signalled(usbEvent_));
  EXPECT_TRUE(log_->Contains("Rejected add device: type not permitted by policy"));
  // Empty output shows that the channel sent nothing in any of the three cases.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(UsbServerInterfaceTest, WhatTheDriverCouldNotDecodeIsNeverSent) {
  // A report descriptor past the driver's buffer: the add is answered as rejected.
  server_.HandleClientMessage(ClientAdd(4, 5000).SerializeAsString());
  auto answer = Next();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->adddeviceresponse().success());
  // The refusal comes from the bounds check rather than the policy, yet names the device in the
  // same way.
  EXPECT_EQ(answer->adddeviceresponse().deviceid(), 4);
  EXPECT_FALSE(MouseInTree());

  // Transfer data past the driver's bound, and bytes that are no message: dropped, logged.
  proto::ClientToServerMessage big;
  big.mutable_usbintransfermessage()->set_data(std::string(1025, 'x'));
  server_.HandleClientMessage(big.SerializeAsString());
  // Each byte has its continuation bit set, so the first protobuf tag never ends and parsing
  // fails.
  server_.HandleClientMessage("\xff\xff\xff");
  // Neither message is an add, so neither gets an answer and the queue stays empty.
  EXPECT_FALSE(Signalled(usbEvent_));
  EXPECT_THAT(
      log_->Messages("UsbServerInterface"),
      ::testing::IsSupersetOf({"Rejected client message: beyond the driver's bounds",
                               "Rejected client message: malformed request, failed to parse"}));
}

// The strings need not be real messages, because the queue holds bytes without looking into them.
TEST_F(UsbServerInterfaceTest, AfterStopNothingIsHandedOutAndTheCollectorIsWoken) {
  server_.QueueServerToClientMessage("a");
  server_.QueueServerToClientMessage("b");
  EXPECT_EQ(server_.NextServerToClientMessage(), "a");
  // "b" is still queued, so collecting "a" must leave the event set.
  EXPECT_TRUE(Signalled(usbEvent_));
  EXPECT_EQ(server_.Stop(), 0);
  EXPECT_TRUE(Signalled(usbEvent_));
  // "b" was queued before the stop but is withheld all the same.
  EXPECT_EQ(server_.NextServerToClientMessage(), "");
  server_.QueueServerToClientMessage("c");
  EXPECT_EQ(server_.NextServerToClientMessage(), "");
  // A second Stop finds no thread to join and still succeeds.
  EXPECT_EQ(server_.Stop(), 0);
}

// Three failed reads cost pauses of 10, 20 and 40, and the fourth read succeeds, which makes four
// reads in all. The request survives because a failed read leaves it waiting in the driver.
TEST_F(UsbServerInterfaceTest, FailingReadsArePausedLongerEachTimeAndTheRequestStillArrives) {
  PlugMouse(3);
  log_->Clear();
  // Forgets the calls made while plugging in, so that Reads counts only what follows.
  win32::sim::ClearCalls();
  win32::sim::FailNext("DeviceIoControl", win32::ERROR_GEN_FAILURE, {.count = 3});
  ASSERT_TRUE(Send(FirstChannelId(), 5, 1, 3));
  auto request = Next();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->id(), 1);
  EXPECT_EQ(request->usbtransfermessage().data().size(), 5u);
  EXPECT_THAT(Pauses(), ::testing::ElementsAre(10u, 20u, 40u));
  EXPECT_EQ(Reads(), 4u);
  // One error for the run of failures.
  EXPECT_THAT(Errors("ControlChannel"), ::testing::ElementsAre("DeviceIoControl Error 31"));

  // A later failure starts again from the shortest pause.
  win32::sim::FailNext("DeviceIoControl", win32::ERROR_GEN_FAILURE, {.count = 1});
  ASSERT_TRUE(Send(FirstChannelId(), 5, 2, 3));
  ASSERT_TRUE(Next());
  // The successful read in between reset the pause, so the fourth entry is 10 and not 80.
  EXPECT_THAT(Pauses(), ::testing::ElementsAre(10u, 20u, 40u, 10u));
}

// Ten reads fail in a row with nine pauses between them: doubling reaches 640, the next step of
// 1280 is capped at 1000, and the tenth failure ends the loop without a pause.
TEST_F(UsbServerInterfaceTest, ADriverThatCannotBeReadStopsTheServerAndTheViewerIsTold) {
  PlugMouse(3);
  log_->Clear();
  win32::sim::ClearCalls();
  win32::sim::FailAlways("DeviceIoControl", win32::ERROR_GEN_FAILURE);
  ASSERT_TRUE(Send(FirstChannelId(), 5, 1, 3));
  auto unavailable = Next();
  ASSERT_TRUE(unavailable);
  EXPECT_TRUE(unavailable->has_usbunavailablemessage());
  EXPECT_EQ(unavailable->usbunavailablemessage().reason(), proto::driver_not_available);
  // With the faults gone, the silence checked further down comes from the server and not from
  // failing calls.
  win32::sim::ClearFaults();

  const std::vector<uint32_t> pauses = Pauses();
  EXPECT_THAT(pauses, ::testing::ElementsAre(10u, 20u, 40u, 80u, 160u, 320u, 640u, 1000u, 1000u));
  EXPECT_EQ(Reads(), 10u);
  // Against a driver that failed every read at once, the reads of the first 0.2 s.
  uint32_t elapsed = 0;
  // Starts at 1 for the read made before any pause. The running sums are 10, 30, 70, 150 and then
  // 310, so four more reads fall below 200 and the total is 5.
  size_t early = 1;
  for (uint32_t pause : pauses)
    if ((elapsed += pause) < 200) ++early;
  EXPECT_EQ(early, 5u);
  EXPECT_THAT(Errors("ControlChannel"), ::testing::ElementsAre("DeviceIoControl Error 31"));
  EXPECT_THAT(Errors("UsbServerInterface"),
              ::testing::ElementsAre("Reading the USB driver's queue keeps failing; USB "
                                     "redirection unavailable for this session"));

  // The driver's handle is closed, which unplugs the mouse; the viewer's messages go nowhere.
  EXPECT_FALSE(MouseInTree());
  win32::sim::ClearCalls();
  ::testing::internal::CaptureStdout();
  server_.HandleClientMessage(ClientAdd(4).SerializeAsString());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_THAT(win32::sim::Calls("DeviceIoControl"), ::testing::IsEmpty());
  // The late add is not even refused: the viewer was already told that USB is unavailable.
  EXPECT_FALSE(Signalled(usbEvent_));
  EXPECT_FALSE(MouseInTree());
}

// Uses a second server without a replaced retry wait, so the default pause on the stop event is
// the one exercised.
TEST_F(UsbServerInterfaceTest, StopEndsAPauseAtOnce) {
  // Closes the fixture's own connection first, so the reads counted below come from the new
  // server.
  server_.Stop();
  UsbServerInterface server;  // pauses on its stop event
  ASSERT_EQ(server.Startup(), 0);
  win32::sim::ClearCalls();
  win32::sim::FailAlways("DeviceIoControl", win32::ERROR_GEN_FAILURE);
  ASSERT_TRUE(Send(FirstChannelId(), 5, 1, 3));
  // Waits for the first failed read, so that the reader is inside its pause or going to it.
  while (Reads() == 0) std::this_thread::yield();
  // Stop joins the reader, so its return proves that the thread left its pause.
  EXPECT_EQ(server.Stop(), 0);
  // A lower bound only, since the reader may have retried several times before Stop was called.
  EXPECT_GE(Reads(), 1u);
  // Clears the permanent fault so it does not outlast the test.
  win32::sim::ClearFaults();
}

TEST_F(UsbServerInterfaceTest, AConnectionPlugsInAtMostFourDevices) {
  // Each call waits for the driver's answer, so all four ids are recorded before the fifth add is
  // checked.
  for (int32_t id = 1; id <= 4; ++id) PlugMouse(id);
  proto::ClientToServerMessage fifth = ClientAdd(5);
  fifth.set_id(50);
  ::testing::internal::CaptureStdout();
  server_.HandleClientMessage(fifth.SerializeAsString());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // nothing reached the driver
  auto refused = Next();
  ASSERT_TRUE(refused);
  // The id comes back because the server wrote this refusal itself.
  EXPECT_EQ(refused->id(), 50);
  EXPECT_EQ(refused->adddeviceresponse().deviceid(), 5);
  EXPECT_FALSE(refused->adddeviceresponse().success());
  EXPECT_THAT(Errors("UsbServerInterface"),
              ::testing::ElementsAre("Rejected add device: at most 4 devices per connection"));

  // Another session's connection still plugs in its own.
  UsbServerInterface other;
  HANDLE otherEvent = win32::CreateEventW(nullptr, win32::TRUE, win32::FALSE, nullptr);
  events_.push_back(otherEvent);
  // The set of plugged ids belongs to each server object, so this one starts from zero and accepts
  // the id 5 that the first has just refused.
  ASSERT_EQ(other.Startup(), 0);
  other.RegisterUsbHandle(otherEvent);
  other.HandleClientMessage(ClientAdd(5).SerializeAsString());
  ASSERT_EQ(win32::WaitForSingleObject(otherEvent, 20000), win32::WAIT_OBJECT_0);
  proto::ServerToClientMessage added;
  ASSERT_TRUE(added.ParseFromString(other.NextServerToClientMessage()));
  EXPECT_TRUE(added.adddeviceresponse().success());
  other.Stop();

  // Unplugging one makes room for another.
  proto::ClientToServerMessage remove;
  remove.mutable_removedevicemessage()->set_deviceid(2);
  server_.HandleClientMessage(remove.SerializeAsString());
  // The id is erased before the answer is queued, so once the answer is here three devices remain
  // and the next add fits.
  ASSERT_TRUE(Next());
  PlugMouse(6);
}

// The simulated system here has no driver loaded, so the channel cannot be set up and no reader is
// started. Stop must still cope with a missing thread and a stop event that was never created.
TEST(UsbServerInterfaceWithoutDriverTest, StartupFails) {
  win32::sim::ScopedSimRoot root;
  UsbServerInterface server;
  EXPECT_EQ(server.Startup(), -1);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace zarn::usb::dll::server
