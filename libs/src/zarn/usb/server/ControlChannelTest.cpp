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

// A kernel message of exactly `size` encoded bytes: one transfer with its data.
std::string KernelMessageOf(size_t size, char fill) {
  proto::KernelToUserMessage message;
  message.set_id(3);
  for (size_t data = size; data > 0; --data) {
    message.mutable_usbtransfermessage()->set_data(std::string(data, fill));
    if (message.ByteSizeLong() <= size) break;
  }
  std::string encoded = message.SerializeAsString();
  EXPECT_EQ(encoded.size(), size);
  return encoded;
}

// Feeds `encoded` in chunks of `chunk` bytes, each claiming an offset and a remainder far beyond
// the buffer except for the last chunk's remainder 0; the last step.
ChunkReassembly::Step FeedInChunks(ChunkReassembly& reassembly, const std::string& encoded,
                                   size_t chunk = 512) {
  reassembly.Start();
  ChunkReassembly::Step step = ChunkReassembly::Step::kBad;
  for (size_t at = 0; at < encoded.size(); at += chunk) {
    proto::GetFromKernelResponse response;
    response.set_messageid(9);
    response.set_offset(40000 + static_cast<int32_t>(at));
    response.set_data(encoded.substr(at, chunk));
    response.set_remaining(at + chunk >= encoded.size() ? 0 : 50000);
    step = reassembly.Add(response);
    EXPECT_EQ(reassembly.Position(), std::min(at + chunk, encoded.size()));
  }
  return step;
}

// The driver's messages stay far below the reassembly buffer, so crafted chunks stand in for one
// that would not: under the sanitizers a write past the 32,000 bytes would fail the test.
TEST(ChunkReassemblyTest, AMessageOverTheBufferIsDroppedAndTheNextStillArrives) {
  Logger::Instance()->ApplyRegexRules({{std::regex("ControlChannel"), Logger::Debug}});
  test::ScopedLogCapture log;
  ChunkReassembly reassembly;
  const struct {
    size_t size;
    size_t chunk;
    bool kept;
  } cases[] = {
      {kReadBufferSize, 512, true},                       // exactly full
      {kReadBufferSize + 1, 512, false},                  // one byte over, in the last chunk
      {kReadBufferSize + 1, kReadBufferSize + 1, false},  // one chunk larger than the buffer
      {40000, 512, false},                    // well past it, chunks keep coming after the drop
      {kReadBufferSize + 100, 31900, false},  // a second chunk straddling the end
      {600, 512, true},                       // the next message after the drops
  };
  char fill = 'a';
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " in chunks of " + std::to_string(c.chunk));
    log->Clear();
    const std::string encoded = KernelMessageOf(c.size, ++fill);
    ASSERT_EQ(FeedInChunks(reassembly, encoded, c.chunk), ChunkReassembly::Step::kWhole);
    proto::KernelToUserMessage message;
    EXPECT_EQ(reassembly.Take(message), c.kept);
    if (c.kept) {
      EXPECT_EQ(message.SerializeAsString(), encoded);
      EXPECT_THAT(log->Messages("ControlChannel"),
                  ::testing::ElementsAre("Read message from queue"));
    } else {
      EXPECT_THAT(
          log->Messages("ControlChannel"),
          ::testing::ElementsAre("Dropping queue message of " + std::to_string(encoded.size()) +
                                 " bytes: larger than 32000"));
    }
  }

  // A chunk without its id or data ends the message as bad, without a line.
  log->Clear();
  reassembly.Start();
  proto::GetFromKernelResponse noId;
  noId.set_data("x");
  EXPECT_EQ(reassembly.Add(noId), ChunkReassembly::Step::kBad);
  proto::GetFromKernelResponse noData;
  noData.set_messageid(4);
  EXPECT_EQ(reassembly.Add(noData), ChunkReassembly::Step::kBad);
  EXPECT_THAT(log->Messages("ControlChannel"), ::testing::IsEmpty());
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
