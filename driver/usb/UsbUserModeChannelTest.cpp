/*
 * Exercises the driver channel from user mode's side, through control requests on opened handles
 * and through transfers sent by channel id. A connect gives a handle its queue and id, a send puts
 * a message into the queue with that id, and a fetch on the same handle takes it out again. The
 * tests check how ids are given out, that requests need a connect first, and that refused requests
 * leave queues and messages as they were. Some tests read or set the channel's own fields
 * directly.
 */
#include "driver/usb/UsbUserModeChannel.h"

#include <vector>

#include "driver/usb/testing/DriverFixture.h"

namespace zarn::usbdriver::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

class ChannelTest : public DriverFixture {
 protected:
  // Walks the channel's list without its lock and adds no reference, so the pointer is good only
  // while the handle stays open and nothing else changes the list.
  UsbUserModeMessageQueue* QueueOf(WDFFILEOBJECT file) {
    for (DriverListEntry* e = Context().channel->queues.head; e; e = e->next) {
      auto* queue =
          static_cast<UsbUserModeMessageQueue*>(static_cast<RefHolder*>(e->value)->object);
      if (queue->file == file) return queue;
    }
    return nullptr;
  }
  // Zero can stand for "no queue" because the channel skips it when it gives out ids.
  USHORT ChannelId(WDFFILEOBJECT file) {
    UsbUserModeMessageQueue* queue = QueueOf(file);
    return queue ? queue->channelId : 0;
  }
};

TEST_F(ChannelTest, ChannelIdsStartAtOneAndSkipZeroAndIdsInUse) {
  WDFFILEOBJECT a = Open(), b = Open();
  ASSERT_EQ(Connect(a).status, STATUS_SUCCESS);
  ASSERT_EQ(Connect(b).status, STATUS_SUCCESS);
  EXPECT_EQ(ChannelId(a), 1);
  EXPECT_EQ(ChannelId(b), 2);
  // A repeated connect keeps the handle's queue and id.
  ASSERT_EQ(Connect(a).status, STATUS_SUCCESS);
  EXPECT_EQ(ChannelId(a), 1);
  // Puts the 16-bit counter at its last value. The handle c takes 0xFFFF, then the counter wraps:
  // 0 is skipped, 1 and 2 still belong to a and b, so d gets 3.
  Context().channel->nextChannelId = 0xFFFF;
  WDFFILEOBJECT c = Open(), d = Open();
  ASSERT_EQ(Connect(c).status, STATUS_SUCCESS);
  ASSERT_EQ(Connect(d).status, STATUS_SUCCESS);
  EXPECT_EQ(ChannelId(c), 0xFFFF);
  EXPECT_EQ(ChannelId(d), 3);
}

TEST_F(ChannelTest, RequestsOfAnUnconnectedHandleAreRefused) {
  WDFFILEOBJECT file = Open();
  usb::proto::GetFromKernelMessage get;
  get.set_messageid(0);
  for (ULONG code :
       {IOCTL_USBEMU_GET_FROM_KERNEL, IOCTL_USBEMU_USER_TO_KERNEL, IOCTL_USBEMU_RESERVED}) {
    const auto result = host_->Ioctl(file, code, Bytes(get), 4096);
    EXPECT_EQ(result.status, STATUS_INVALID_DEVICE_REQUEST) << code;
    EXPECT_THAT(result.output, IsEmpty());
  }
  EXPECT_THAT(host_->DebugLog(), HasSubstr("ZarnUsbUde[0x00000020][Err]:No control queue\n"));
  // Only a connect may create a queue, so the three refused requests must leave none behind.
  EXPECT_EQ(QueueOf(file), nullptr);
}

TEST_F(ChannelTest, ConnectAnswersEightZeroBytesOrTooSmall) {
  WDFFILEOBJECT file = Open();
  // The connect below passes the same name, so the signal at the end of the test shows that driver
  // and peer share one event.
  HANDLE event = PeerEvent(u"ZarnUsbSignalT");
  const auto connected = Connect(file, u"ZarnUsbSignalT", 8);
  EXPECT_EQ(connected.status, STATUS_SUCCESS);
  EXPECT_EQ(connected.information, 8u);
  // The buffer held the name: all eight bytes are written, not only the first.
  EXPECT_EQ(connected.output, std::vector<uint8_t>(8, 0));
  EXPECT_THAT(host_->DebugLog(),
              HasSubstr("[Inf]:HandleConnectMessage, Event Handle: ZarnUsbSignalT\n"));

  // Four bytes is half of kConnectOutputSize: the answer is refused whole, not cut to fit.
  const auto small = Connect(Open(), u"ZarnUsbSignalT", 4);
  EXPECT_EQ(small.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(small.information, 0u);
  EXPECT_THAT(small.output, IsEmpty());

  ASSERT_TRUE(Send(ChannelId(file), 10));
  EXPECT_TRUE(Signalled(event));
}

TEST_F(ChannelTest, UndeliverableEventNameStillConnects) {
  WDFFILEOBJECT file = Open();
  // 260 characters and no terminator within the input.
  const std::u16string name(260, u'x');
  // The scan for the terminator stops after at most kEventNameMaxChars (260) characters. Reaching
  // that limit without finding one counts as an invalid name, so no event is opened.
  const auto result =
      host_->Ioctl(file, IOCTL_USBEMU_CONNECT,
                   std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(name.data()),
                                        reinterpret_cast<const uint8_t*>(name.data()) + 520),
                   8);
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.information, 8u);
  EXPECT_THAT(host_->DebugLog(), HasSubstr("[Err]:CreateEventHandleForUserMode failed\n"));
  // A queue without an event still takes messages: the push skips the signal, and a peer that
  // polls can fetch them.
  ASSERT_TRUE(Send(ChannelId(file), 10));
  const auto fetched = Fetch(file, 0);
  ASSERT_TRUE(fetched.response);
  EXPECT_EQ(fetched.response->remaining(), 0);
}

TEST_F(ChannelTest, MessageIdsCountAcrossHandles) {
  WDFFILEOBJECT a = Open(), b = Open();
  ASSERT_EQ(Connect(a).status, STATUS_SUCCESS);
  ASSERT_EQ(Connect(b).status, STATUS_SUCCESS);
  ASSERT_TRUE(Send(1, 4));
  ASSERT_TRUE(Send(2, 4));
  ASSERT_FALSE(Send(3, 4));  // no such channel: the counter does not move
  ASSERT_TRUE(Send(1, 4));
  std::vector<int32_t> ids;
  // Fetching in the order of the sends must give 1, 2, 3. Had the failed send taken an id, the
  // last would be 4.
  for (WDFFILEOBJECT file : {a, b, a}) {
    const auto fetched = Fetch(file, 0);
    ASSERT_TRUE(fetched.response);
    // The id compared is the one inside the decoded message, from the channel's counter. The
    // response's own id counts per queue and would read 1, 1, 2 here.
    usb::proto::KernelToUserMessage message;
    ASSERT_TRUE(message.ParseFromString(fetched.response->data()));
    ids.push_back(message.id());
  }
  EXPECT_THAT(ids, ::testing::ElementsAre(1, 2, 3));
}

// A fetch request user mode sent malformed is refused with nothing written, before its shared
// buffer is touched; the well-formed ones around them still fetch.
TEST_F(ChannelTest, MalformedFetchRequestsAreRefused) {
  WDFFILEOBJECT file = Open();
  ASSERT_EQ(Connect(file).status, STATUS_SUCCESS);
  const std::vector<std::vector<uint8_t>> malformed = {
      {0x08},                                                                    // no value
      {0x08, 0x80},                                                              // unfinished
      {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},  // 11-byte varint
      {0x0D, 0x01, 0x00, 0x00, 0x00},  // the id with another wire type
      {0x00},
      {0xFF},
  };
  for (const auto& input : malformed) {
    SCOPED_TRACE(::testing::PrintToString(input));
    // A message is waiting in each round, so a malformed request wrongly taken for a fetch would
    // have something to return.
    ASSERT_TRUE(Send(1, 4));
    const auto refused = host_->Ioctl(file, IOCTL_USBEMU_GET_FROM_KERNEL, input, 4096);
    EXPECT_THAT(refused.output, IsEmpty());
    EXPECT_EQ(refused.information, 0u);
    // The message is still there and comes in one chunk, so the refused request neither consumed
    // nor started it.
    const auto fetched = Fetch(file, 0);
    ASSERT_TRUE(fetched.response);
    EXPECT_EQ(fetched.response->remaining(), 0);
  }
}

}  // namespace
}  // namespace zarn::usbdriver::testing
