// The channel against the real USB emulation driver, loaded in this process and reached through
// the platform's device calls.

#include "zarn/usb/server/ControlChannel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "driver/usb/testing/DriverFixture.h"
#include "driver/usb/testing/UsbDefinitions.h"
#include "win32/Handles.h"
#include "win32/RpcSim.h"
#include "win32/Sync.h"
#include "zarn/base/testing/CapturingLogSink.h"

namespace zarn::usb::dll::server {
namespace {

using usbdriver::testing::AddMouse;
using usbdriver::testing::DriverFixture;

class ControlChannelTest : public DriverFixture {
 protected:
  ControlChannelTest() {
    Logger::Instance()->ApplyRegexRules({{std::regex("ControlChannel"), Logger::Debug}});
  }
  test::ScopedLogCapture log_;
};

TEST_F(ControlChannelTest, OpensTheDriverWithAFreshEventAndReadsWholeChunkedMessages) {
  ControlChannel channel;
  ASSERT_TRUE(channel.Open());
  const std::u16string& name = channel.EventName();
  ASSERT_EQ(name.size(), 49u);
  EXPECT_EQ(name.substr(0, 13), u"ZarnUsbSignal");
  EXPECT_EQ(name[13 + 8], u'-');
  ASSERT_TRUE(channel.Connect());

  // Nothing queued: no message and no line.
  proto::KernelToUserMessage message;
  EXPECT_FALSE(channel.ReadMessage(message));
  EXPECT_FALSE(Signalled(channel.NamedEvent()));

  // A short transfer and one whose encoding needs three chunks; the event stays set while one
  // waits, and the continuation ids must be right for the second to arrive whole.
  ASSERT_TRUE(Send(FirstChannelId(), 10, 1));
  ASSERT_TRUE(Send(FirstChannelId(), 1000, 2));
  EXPECT_TRUE(Signalled(channel.NamedEvent()));
  ASSERT_TRUE(channel.ReadMessage(message));
  EXPECT_EQ(message.id(), 1);
  EXPECT_EQ(message.usbtransfermessage().data().size(), 10u);
  EXPECT_TRUE(Signalled(channel.NamedEvent()));
  ASSERT_TRUE(channel.ReadMessage(message));
  EXPECT_EQ(message.id(), 2);
  ASSERT_EQ(message.usbtransfermessage().data().size(), 1000u);
  for (size_t i = 0; i < 1000; ++i)
    ASSERT_EQ(uint8_t(message.usbtransfermessage().data()[i]), uint8_t(i * 7 + 2)) << i;
  EXPECT_FALSE(Signalled(channel.NamedEvent()));
  EXPECT_FALSE(channel.ReadMessage(message));
  EXPECT_THAT(log_->Messages("ControlChannel"),
              ::testing::ElementsAre("Read message from queue", "Read message from queue"));
  // The driver's requests end with the channel.
  channel.CloseDevice();
}

TEST_F(ControlChannelTest, PassesOnlyAddAndRemoveAnswersToTheHandler) {
  ControlChannel channel;
  ASSERT_TRUE(channel.Open());
  ASSERT_TRUE(channel.Connect());
  std::vector<proto::UserToKernelResponse> answers;
  channel.SetUserToKernelResponseHandler(
      [&](const proto::UserToKernelResponse& r) { answers.push_back(r); });

  ASSERT_TRUE(channel.SendMessage(AddMouse(5)));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].adddeviceresponse().success());
  EXPECT_EQ(answers[0].adddeviceresponse().deviceid(), 5u);

  // Queued IN data is acknowledged with a bare transfer message: no handler call.
  proto::UserToKernelMessage in;
  in.mutable_usbintransfermessage()->set_deviceid(5);
  in.mutable_usbintransfermessage()->set_endpoint(0x81);
  in.mutable_usbintransfermessage()->set_data("abc");
  proto::UserToKernelResponse response;
  EXPECT_TRUE(channel.Send(in, response));
  EXPECT_TRUE(response.has_usbtransfermessage());
  EXPECT_TRUE(channel.SendMessage(in));
  EXPECT_EQ(answers.size(), 1u);

  proto::UserToKernelMessage remove;
  remove.mutable_removedevicemessage()->set_deviceid(5);
  ASSERT_TRUE(channel.SendMessage(remove));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[1].removedeviceresponse().success());

  // A message the driver cannot act on fails the request: logged, no handler.
  EXPECT_FALSE(channel.SendMessage(proto::UserToKernelMessage()));
  EXPECT_EQ(answers.size(), 2u);
  EXPECT_TRUE(log_->Contains("DeviceIoControl Error 0x1", "ControlChannel"));
  channel.CloseDevice();
}

TEST_F(ControlChannelTest, ReadsOnAHandleThatNeverConnectedFailWithTheDriversError) {
  ControlChannel channel;
  ASSERT_TRUE(channel.Open());
  proto::KernelToUserMessage message;
  EXPECT_FALSE(channel.ReadMessage(message));
  EXPECT_TRUE(log_->Contains("DeviceIoControl Error 1", "ControlChannel"));
  channel.CloseDevice();
}

TEST_F(ControlChannelTest, AnEventSomeoneElseMadeFailsTheOpen) {
  const win32::UUID uuid{0x01234567, 0x89ab, 0x4def, {0x80, 1, 2, 3, 4, 5, 6, 7}};
  HANDLE squatter = PeerEvent(u"ZarnUsbSignal01234567-89ab-4def-8001-020304050607");
  ASSERT_TRUE(squatter);
  win32::sim::NextUuid(uuid);
  ControlChannel channel;
  EXPECT_FALSE(channel.Open());
  EXPECT_EQ(channel.DeviceHandle(), nullptr);
  EXPECT_TRUE(log_->Contains(
      "Failed to create event Global\\ZarnUsbSignal01234567-89ab-4def-8001-020304050607 183",
      "ControlChannel"));
  EXPECT_TRUE(log_->Contains("CreateFileError 0xb7", "ControlChannel"));
}

// Without the driver there is no interface to open.
TEST(ControlChannelWithoutDriverTest, OpenFailsWithTheLastError) {
  win32::sim::ScopedSimRoot root;
  test::ScopedLogCapture log;
  ControlChannel channel;
  EXPECT_FALSE(channel.Open());
  EXPECT_EQ(channel.DeviceHandle(), nullptr);
  const auto lines = log->Messages("ControlChannel");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("CreateFileError 0x"));

  win32::sim::NextUuidStatus(win32::RPC_S_UUID_LOCAL_ONLY);
  ControlChannel local;
  EXPECT_FALSE(local.Open());
}

}  // namespace
}  // namespace zarn::usb::dll::server
