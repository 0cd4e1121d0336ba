/*
 * Exercises one connected handle's message queue from end to end: transfers go in through the
 * channel, and fetches bring them out as encoded chunks. A fetch with id 0 starts the next queued
 * message, and the id in its response continues that message until nothing remains. Along this
 * path the tests check the chunk bytes, the order, the event that is set while messages are
 * queued, and the limits on queued and in-flight messages. They also check that a transfer whose
 * message is dropped ends with a failure status.
 */
#include "driver/usb/UsbUserModeMessageQueue.h"

#include <pb_encode.h>

#include <climits>
#include <cstring>
#include <numeric>
#include <thread>
#include <tuple>

#include "driver/usb/testing/DriverFixture.h"

namespace zarn::usbdriver::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Each test starts with one handle connected, whose channel id is 1; that is the first argument of
// the sends below.
class QueueTest : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    file_ = Open();
    // The name must match the one in the connect, or the checks on event_ would not see what the
    // driver does to its event.
    event_ = PeerEvent(u"ZarnUsbSignalQ");
    ASSERT_EQ(Connect(file_, u"ZarnUsbSignalQ").status, STATUS_SUCCESS);
  }
  // Takes the first entry of the channel's list, which is the right queue only while file_ is the
  // one connected handle. The pointer is borrowed.
  UsbUserModeMessageQueue* Queue() {
    return static_cast<UsbUserModeMessageQueue*>(
        static_cast<RefHolder*>(Context().channel->queues.head->value)->object);
  }
  // Fetches a whole message the way the peer does; its chunks' (id, offset, remaining).
  struct Whole {
    // The fourth number is the count of data bytes in the chunk.
    std::vector<std::tuple<int32_t, int32_t, int32_t, size_t>> chunks;
    std::string bytes;
  };
  // Starts with id 0, then passes back the id of each response until remaining is 0. With nothing
  // queued it returns no chunks and no bytes, which the threaded test uses to tell that it must
  // wait.
  Whole FetchWhole() {
    Whole whole;
    int32_t id = 0;
    for (;;) {
      const auto fetched = Fetch(file_, id);
      if (!fetched.response) break;
      const auto& r = *fetched.response;
      whole.chunks.emplace_back(r.messageid(), r.offset(), r.remaining(), r.data().size());
      whole.bytes += r.data();
      id = r.messageid();
      if (r.remaining() == 0) break;
    }
    return whole;
  }

  WDFFILEOBJECT file_ = nullptr;
  HANDLE event_ = nullptr;
};

TEST_F(QueueTest, LongMessageComesInChunksAndDecodes) {
  // The 1024 data bytes grow past 1024 once the other fields are encoded around them, so the
  // message takes three chunks. A total of 1060, for example, would come as 512 bytes with 548
  // remaining, 512 with 36 remaining, then 36 with 0.
  ASSERT_TRUE(Send(1, 1024, 3, 7, UsbTransferKind::kControl));
  const Whole whole = FetchWhole();
  usb::proto::KernelToUserMessage message;
  ASSERT_TRUE(message.ParseFromString(whole.bytes));
  const size_t total = whole.bytes.size();
  ASSERT_GT(total, 1024u);
  const auto last = total - 1024;
  EXPECT_THAT(whole.chunks,
              ElementsAre(std::tuple<int32_t, int32_t, int32_t, size_t>{1, 0, total - 512, 512},
                          std::tuple<int32_t, int32_t, int32_t, size_t>{1, 512, last, 512},
                          std::tuple<int32_t, int32_t, int32_t, size_t>{1, 1024, 0, last}));
  EXPECT_EQ(message.id(), 1);
  const auto& t = message.usbtransfermessage();
  EXPECT_EQ(t.requestid(), 3);
  EXPECT_EQ(t.deviceid(), 7u);
  EXPECT_EQ(t.endpoint(), 0x02);
  EXPECT_TRUE(t.has_transfertype());
  EXPECT_EQ(t.data().size(), 1024u);
  EXPECT_EQ(static_cast<uint8_t>(t.data()[5]), static_cast<uint8_t>(5 * 7 + 3));
  ASSERT_TRUE(t.has_setuppacket());
  EXPECT_EQ(t.setuppacket().requesttype(), 0x80);
  EXPECT_EQ(t.setuppacket().request(), 6);
  EXPECT_EQ(t.setuppacket().value(), 0x100);
  EXPECT_EQ(t.setuppacket().index(), 0);
  EXPECT_EQ(t.setuppacket().length(), 18);
  // The scratch structure is cleared before each message is put together, so parts the encoder
  // does not set stay absent.
  EXPECT_FALSE(message.has_adddeviceresponse());
  // Finished: the id is no longer in flight.
  const auto again = Fetch(file_, 1);
  EXPECT_EQ(again.result.status, STATUS_SUCCESS);
  EXPECT_THAT(again.result.output, IsEmpty());
}

TEST_F(QueueTest, NewMessageWhileAnotherIsInFlight) {
  // A thousand bytes need two chunks, so each message is still unfinished after its first fetch.
  ASSERT_TRUE(Send(1, 1000, 1));
  ASSERT_TRUE(Send(1, 1000, 2));
  const auto first = Fetch(file_, 0);
  // Id 0 asks for the next queued message even though message 1 has a chunk left.
  const auto second = Fetch(file_, 0);
  ASSERT_TRUE(first.response && second.response);
  EXPECT_EQ(first.response->messageid(), 1);
  EXPECT_EQ(second.response->messageid(), 2);
  // Both continue by their ids.
  EXPECT_EQ(Fetch(file_, 1).response->offset(), 512);
  EXPECT_EQ(Fetch(file_, 2).response->offset(), 512);
}

TEST_F(QueueTest, NothingToAnswerSucceedsWithNoBytes) {
  usb::proto::GetFromKernelMessage offsetOnly;
  offsetOnly.set_offset(3);
  const std::vector<std::vector<uint8_t>> inputs = {
      Bytes(usb::proto::GetFromKernelMessage()),  // no message id: no bytes at all
      Bytes(offsetOnly),
  };
  for (const auto& input : inputs) {
    const auto result = host_->Ioctl(file_, IOCTL_USBEMU_GET_FROM_KERNEL, input, 32000);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_THAT(result.output, IsEmpty());
  }
  EXPECT_THAT(host_->DebugLog(),
              HasSubstr("[Err]:UsbUserModeMessageQueue HandleMessage No Message Id\n"));
  // With nothing queued, 0 finds an empty ring, while 1 and 77 name no message in flight. Each
  // ends as success with zero bytes written, not as an error.
  for (int32_t id : {0, 1, 77}) {
    const auto fetched = Fetch(file_, id);
    EXPECT_EQ(fetched.result.status, STATUS_SUCCESS) << id;
    EXPECT_THAT(fetched.result.output, IsEmpty()) << id;
  }
  // Undecodable input: nothing either.
  const auto garbage =
      host_->Ioctl(file_, IOCTL_USBEMU_GET_FROM_KERNEL, std::vector<uint8_t>{0xFF, 0xFF}, 32000);
  EXPECT_EQ(garbage.status, STATUS_SUCCESS);
  EXPECT_THAT(garbage.output, IsEmpty());
}

TEST_F(QueueTest, RingGrowsAndKeepsOrder) {
  for (LONG i = 1; i <= 33; ++i) ASSERT_TRUE(Send(1, 4, i));
  EXPECT_EQ(Queue()->ring.capacity, 64u);
  std::vector<int32_t> order;
  for (int i = 0; i < 33; ++i) {
    const auto fetched = Fetch(file_, 0);
    ASSERT_TRUE(fetched.response);
    // The in-flight id advances for each new message, also for one finished in its first chunk, so
    // it runs from 1 to 33 here.
    EXPECT_EQ(fetched.response->messageid(), i + 1);
    usb::proto::KernelToUserMessage message;
    ASSERT_TRUE(message.ParseFromString(fetched.response->data()));
    order.push_back(message.usbtransfermessage().requestid());
  }
  std::vector<int32_t> expected(33);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(order, expected);
}

TEST_F(QueueTest, EventIsSetWhileMessagesAreQueued) {
  EXPECT_FALSE(Signalled(event_));
  ASSERT_TRUE(Send(1, 4, 1));
  ASSERT_TRUE(Send(1, 4, 2));
  EXPECT_TRUE(Signalled(event_));
  ASSERT_TRUE(Fetch(file_, 0).response);
  // The first fetch leaves message 2 in the ring. The event is cleared only by the removal that
  // empties the ring.
  EXPECT_TRUE(Signalled(event_));
  ASSERT_TRUE(Fetch(file_, 0).response);
  EXPECT_FALSE(Signalled(event_));
  ASSERT_TRUE(Send(1, 4, 3));
  EXPECT_TRUE(Signalled(event_));
}

TEST_F(QueueTest, ChunkThatDoesNotFitStaysToBeFetched) {
  ASSERT_TRUE(Send(1, 1000));
  // A full 512-byte chunk cannot fit 100 bytes. The message leaves the ring only after its chunk
  // has been written, so it stays at the head and no in-flight id is used up: the next fetch still
  // gets id 1 and offset 0.
  const auto small = Fetch(file_, 0, 100);
  EXPECT_EQ(small.result.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_THAT(small.result.output, IsEmpty());
  EXPECT_TRUE(Signalled(event_));
  const auto first = Fetch(file_, 0);
  ASSERT_TRUE(first.response);
  EXPECT_EQ(first.response->messageid(), 1);
  EXPECT_EQ(first.response->offset(), 0);
  // The same holds for a message in flight: its position moves only after a chunk is written, so
  // the retry starts at 512 and skips nothing.
  const auto smallAgain = Fetch(file_, 1, 100);
  EXPECT_EQ(smallAgain.result.status, STATUS_BUFFER_TOO_SMALL);
  const auto second = Fetch(file_, 1);
  ASSERT_TRUE(second.response);
  EXPECT_EQ(second.response->offset(), 512);
}

TEST_F(QueueTest, ChunksPastTheLargestPositiveIdAreTheEncodersBytes) {
  // The chunks are written field by field: the bytes must be the generated encoder's, also for
  // an id that reads as negative (written as ten bytes).
  Queue()->nextInFlightId = INT32_MAX;
  // The next id is 0x7FFFFFFF + 1 = 0x80000000, which reads as INT32_MIN in the signed field.
  ASSERT_TRUE(Send(1, 1000, 1));
  int32_t id = 0;
  for (int i = 0; i < 2; ++i) {
    const auto fetched = Fetch(file_, id);
    ASSERT_TRUE(fetched.response) << i;
    const auto& r = *fetched.response;
    EXPECT_EQ(r.messageid(), INT32_MIN);
    EXPECT_EQ(r.offset(), 512 * i);
    zarn_usb_proto_GetFromKernelResponse same = zarn_usb_proto_GetFromKernelResponse_init_zero;
    // All four fields are marked present because the driver writes them even when they are zero,
    // as the offset is in the first chunk and remaining is in the last.
    same.has_messageId = same.has_offset = same.has_data = same.has_remaining = true;
    same.messageId = r.messageid();
    same.offset = r.offset();
    same.data.size = static_cast<pb_size_t>(r.data().size());
    std::memcpy(same.data.bytes, r.data().data(), r.data().size());
    same.remaining = r.remaining();
    std::vector<uint8_t> expected(zarn_usb_proto_GetFromKernelResponse_size);
    pb_ostream_t stream = pb_ostream_from_buffer(expected.data(), expected.size());
    ASSERT_TRUE(pb_encode(&stream, zarn_usb_proto_GetFromKernelResponse_fields, &same));
    expected.resize(stream.bytes_written);
    EXPECT_EQ(fetched.result.output, expected) << i;
    // The negative id goes back in the next request, where the cast to ULONG turns it into the key
    // 0x80000000 again.
    id = r.messageid();
  }
}

TEST_F(QueueTest, MessageThatCannotBeEncodedFailsItsTransfer) {
  // The send succeeds because the push looks only at room in the queue; the data size is checked
  // when the message is encoded for a fetch.
  ASSERT_TRUE(Send(1, 1025, 1));  // beyond the message's data field
  ASSERT_TRUE(Send(1, 4, 2));
  // One fetch does both steps: it drops the first message, fails its transfer and goes on to the
  // second.
  const auto fetched = Fetch(file_, 0);
  ASSERT_TRUE(fetched.response);
  usb::proto::KernelToUserMessage message;
  ASSERT_TRUE(message.ParseFromString(fetched.response->data()));
  EXPECT_EQ(message.usbtransfermessage().requestid(), 2);
  EXPECT_THAT(ended, ElementsAre(std::pair<LONG, NTSTATUS>{1, STATUS_UNSUCCESSFUL}));
  EXPECT_THAT(host_->DebugLog(), HasSubstr("[Err]:Failed to encode kernel message 1\n"));
  // The dropped message left the ring like a fetched one, so the ring is empty and the event
  // cleared.
  EXPECT_FALSE(Signalled(event_));
}

TEST_F(QueueTest, QueuedAndInFlightMessagesAreBounded) {
  for (LONG i = 1; i <= static_cast<LONG>(kMaxQueuedMessages); ++i)
    ASSERT_TRUE(Send(1, 600, i));
  // At 600 bytes a message needs two chunks, so one fetch leaves it in flight, as the second half
  // of the test needs. Here the queue already holds 1024, and one more is refused with its
  // transfer failed.
  EXPECT_FALSE(Send(1, 600, 9999));
  EXPECT_THAT(ended, ElementsAre(std::pair<LONG, NTSTATUS>{9999, STATUS_INSUFFICIENT_RESOURCES}));
  EXPECT_THAT(host_->DebugLog(), HasSubstr("[Err]:Message queue full (1024 messages)"));
  ended.clear();
  // Sixty-five messages started and none finished: the oldest goes.
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(Fetch(file_, 0).response);
  // The 65th message finds 64 in flight, so the smallest id, 1, is removed before 65 goes in.
  EXPECT_EQ(Queue()->inFlight.count, kMaxMessagesInFlight);
  EXPECT_THAT(ended, ElementsAre(std::pair<LONG, NTSTATUS>{1, STATUS_UNSUCCESSFUL}));
  // The evicted id now answers with nothing, while message 2 continues where it stopped.
  EXPECT_THAT(Fetch(file_, 1).result.output, IsEmpty());
  EXPECT_EQ(Fetch(file_, 2).response->offset(), 512);
}

TEST_F(QueueTest, TransfersArriveWhileThePeerFetches) {
  constexpr LONG kCount = 300;
  // The 300 messages stay below the limit of 1024, so no send is refused for lack of room, however
  // slowly the peer fetches. At 700 bytes each takes two chunks, which lets sends fall between the
  // chunks of one message.
  std::thread sender([&] {
    for (LONG i = 1; i <= kCount; ++i) ASSERT_TRUE(Send(1, 700, i));
  });
  std::vector<int32_t> order;
  while (order.size() < static_cast<size_t>(kCount)) {
    const Whole whole = FetchWhole();
    // Empty means the sender is behind, not that it is done; only the count of received messages
    // ends the loop.
    if (whole.bytes.empty()) {
      std::this_thread::yield();
      continue;
    }
    usb::proto::KernelToUserMessage message;
    ASSERT_TRUE(message.ParseFromString(whole.bytes));
    order.push_back(message.usbtransfermessage().requestid());
  }
  sender.join();
  std::vector<int32_t> expected(kCount);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(order, expected);
  // Pushes set the event and removals clear it under the same queue lock, so no late signal can
  // outlast the last message.
  EXPECT_FALSE(Signalled(event_));
}

TEST_F(QueueTest, ClosingTheHandleReleasesEverythingItHeld) {
  ASSERT_TRUE(Send(1, 1000, 1));
  ASSERT_TRUE(Send(1, 10, 2));
  ASSERT_TRUE(Fetch(file_, 0).response);  // 1 in flight, 2 queued
  EXPECT_THAT(wdk::sim::OpenKernelHandles(), ElementsAre("Global\\ZarnUsbSignalQ"));
  Close(file_);
  // Both transfers must fail: the one still queued and the one with a chunk already handed out.
  // The order is left open, since the queue drops its ring before its table of messages in flight.
  EXPECT_THAT(ended, ::testing::UnorderedElementsAre(std::pair<LONG, NTSTATUS>{1, STATUS_UNSUCCESSFUL},
                                                     std::pair<LONG, NTSTATUS>{2, STATUS_UNSUCCESSFUL}));
  // The handle opened by the connect is closed together with the queue.
  EXPECT_THAT(wdk::sim::OpenKernelHandles(), IsEmpty());
}

}  // namespace
}  // namespace zarn::usbdriver::testing
