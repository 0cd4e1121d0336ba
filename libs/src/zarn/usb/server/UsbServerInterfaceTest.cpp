// The server against the real USB emulation driver, loaded in this process.

#include "zarn/usb/server/UsbServerInterface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/usb/testing/DriverFixture.h"
#include "driver/usb/testing/UsbDefinitions.h"
#include "win32/DevicesSim.h"
#include "win32/Handles.h"
#include "win32/Sync.h"
#include "zarn/base/testing/CapturingLogSink.h"

namespace zarn::usb::dll::server {
namespace {

using usbdriver::testing::AddMouse;
using usbdriver::testing::DriverFixture;
using usbdriver::testing::MouseInTree;

proto::ClientToServerMessage ClientAdd(int32_t device, size_t reportSize = 52) {
  proto::ClientToServerMessage message;
  *message.mutable_adddevicemessage() = AddMouse(device, reportSize).adddevicemessage();
  return message;
}

class UsbServerInterfaceTest : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    usbEvent_ = win32::CreateEventW(nullptr, win32::TRUE, win32::FALSE, nullptr);
    events_.push_back(usbEvent_);
    ASSERT_EQ(server_.Startup(), 0);
    server_.RegisterUsbHandle(usbEvent_);
  }
  void TearDown() override {
    server_.Stop();
    DriverFixture::TearDown();
  }

  // The next message for the viewer, waiting for the reader when needed.
  std::optional<proto::ServerToClientMessage> Next() {
    if (win32::WaitForSingleObject(usbEvent_, 20000) != win32::WAIT_OBJECT_0) return std::nullopt;
    const std::string bytes = server_.NextServerToClientMessage();
    proto::ServerToClientMessage message;
    if (bytes.empty() || !message.ParseFromString(bytes)) return std::nullopt;
    return message;
  }

  test::ScopedLogCapture log_;
  HANDLE usbEvent_ = nullptr;
  UsbServerInterface server_;
};

TEST_F(UsbServerInterfaceTest, PlugsInAPermittedDeviceAndPassesTheDriversRequestsOn) {
  ASSERT_EQ(server_.HandleClientMessage(ClientAdd(3).SerializeAsString()), 0);
  auto added = Next();
  ASSERT_TRUE(added);
  EXPECT_FALSE(added->has_id());
  EXPECT_TRUE(added->adddeviceresponse().success());
  EXPECT_EQ(added->adddeviceresponse().deviceid(), 3);
  EXPECT_TRUE(MouseInTree());
  EXPECT_FALSE(Signalled(usbEvent_));

  // A request of the driver arrives with the driver's message id; two wait at once, the event
  // stays set until both are collected.
  ASSERT_TRUE(Send(FirstChannelId(), 700, 1, 3));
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
  remove.set_id(9);
  remove.mutable_removedevicemessage()->set_deviceid(3);
  server_.HandleClientMessage(remove.SerializeAsString());
  auto removed = Next();
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->removedeviceresponse().success());
  EXPECT_FALSE(MouseInTree());
}

TEST_F(UsbServerInterfaceTest, ARejectedAddForwardsNothingAndEchoesTheClientsId) {
  server_.SetAllowedDeviceTypes(false, true, true);
  const struct {
    bool withId, withDevice;
    int32_t id, deviceId;
  } cases[] = {{true, true, 41, 6}, {false, true, 0, 6}, {true, false, 42, 0}};
  ::testing::internal::CaptureStdout();  // the channel prints each send's size
  for (const auto& c : cases) {
    proto::ClientToServerMessage message = ClientAdd(6);
    if (c.withId) message.set_id(c.id);
    if (!c.withDevice) message.mutable_adddevicemessage()->clear_device();
    // A transfer riding along is not forwarded either.
    message.mutable_usbintransfermessage()->set_deviceid(6);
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
  EXPECT_FALSE(Signalled(usbEvent_));
  EXPECT_TRUE(log_->Contains("Rejected add device: type not permitted by policy"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(UsbServerInterfaceTest, WhatTheDriverCouldNotDecodeIsNeverSent) {
  // A report descriptor past the driver's buffer: the add is answered as rejected.
  server_.HandleClientMessage(ClientAdd(4, 5000).SerializeAsString());
  auto answer = Next();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->adddeviceresponse().success());
  EXPECT_EQ(answer->adddeviceresponse().deviceid(), 4);
  EXPECT_FALSE(MouseInTree());

  // Transfer data past the driver's bound, and bytes that are no message: dropped, logged.
  proto::ClientToServerMessage big;
  big.mutable_usbintransfermessage()->set_data(std::string(1025, 'x'));
  server_.HandleClientMessage(big.SerializeAsString());
  server_.HandleClientMessage("\xff\xff\xff");
  EXPECT_FALSE(Signalled(usbEvent_));
  EXPECT_THAT(
      log_->Messages("UsbServerInterface"),
      ::testing::IsSupersetOf({"Rejected client message: beyond the driver's bounds",
                               "Rejected client message: malformed request, failed to parse"}));
}

TEST_F(UsbServerInterfaceTest, AfterStopNothingIsHandedOutAndTheCollectorIsWoken) {
  server_.QueueServerToClientMessage("a");
  server_.QueueServerToClientMessage("b");
  EXPECT_EQ(server_.NextServerToClientMessage(), "a");
  EXPECT_TRUE(Signalled(usbEvent_));
  EXPECT_EQ(server_.Stop(), 0);
  EXPECT_TRUE(Signalled(usbEvent_));
  EXPECT_EQ(server_.NextServerToClientMessage(), "");
  server_.QueueServerToClientMessage("c");
  EXPECT_EQ(server_.NextServerToClientMessage(), "");
  EXPECT_EQ(server_.Stop(), 0);
}

TEST(UsbServerInterfaceWithoutDriverTest, StartupFails) {
  win32::sim::ScopedSimRoot root;
  UsbServerInterface server;
  EXPECT_EQ(server.Startup(), -1);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace zarn::usb::dll::server
