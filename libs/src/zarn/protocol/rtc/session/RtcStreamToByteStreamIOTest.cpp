/*
 * Drives the adapter against a fake channel whose room and failure can be switched, and a consumer
 * that reads fixed records. The fixture connects the channel's signal to the adapter, so a test
 * raises events just as a real stream would. Each test then compares what was sent, what is
 * pending and what is left unread.
 */
#include "zarn/protocol/rtc/session/RtcStreamToByteStreamIO.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zarn/base/testing/CapturingLogSink.h"

namespace zarn {
namespace {

// A data channel that takes at most `room` bytes per write (blocking once it is full) and holds
// the bytes that arrived for reading.
class FakeChannel : public rtc::StreamInterface {
 public:
  rtc::StreamState GetState() const override { return rtc::SS_OPEN; }
  rtc::StreamResult Read(void*, size_t, size_t*, int*) override { return rtc::SR_BLOCK; }
  rtc::StreamResult Write(const void* data, size_t length, size_t* written, int* error) override {
    ++writes;
    if (fail) {
      *error = 32;
      return rtc::SR_ERROR;
    }
    // Takes what fits and uses up the room, so a test must raise it again before more goes out.
    // With room 4 and 12 bytes offered, 4 are taken and the result is SR_BLOCK.
    const size_t taken = std::min(length, room);
    sent.append(static_cast<const char*>(data), taken);
    room -= taken;
    *written = taken;
    return taken < length ? rtc::SR_BLOCK : rtc::SR_SUCCESS;
  }
  void Close() override {}
  const void* GetReadData(size_t* length) override {
    *length = arrived.size();
    return arrived.data();
  }
  void ConsumeReadData(size_t used) override { arrived.erase(0, used); }

  size_t room = SIZE_MAX;
  bool fail = false;
  int writes = 0;
  std::string sent;
  std::string arrived;
};

// Reads whole 4-byte records and leaves a shorter tail.
class RecordConsumer : public ByteStreamIOInterface {
 public:
  void SetOutput(ByteOutputStream*) override {}
  bool Consume(ByteInputStream* input) override {
    // A tail under 4 bytes is not skipped, so the read position stops at the last whole record.
    while (input->Available() >= 4) {
      records.emplace_back(reinterpret_cast<const char*>(input->Data()), 4);
      input->Skip(4);
    }
    return true;
  }
  std::vector<std::string> records;
};

// The adapter is declared last and so destroyed first: its slots disconnect while the channel's
// signal still exists.
class RtcStreamToByteStreamIOTest : public ::testing::Test {
 protected:
  RtcStreamToByteStreamIOTest() {
    adapter_.SetStream(&channel_);
    adapter_.SetConsumer(&consumer_);
    channel_.SignalEvent.connect(&adapter_, &RtcStreamToByteStreamIO::OnStreamEvent);
  }
  test::ScopedLogCapture capture_;
  FakeChannel channel_;
  RecordConsumer consumer_;
  RtcStreamToByteStreamIO adapter_;
};

TEST_F(RtcStreamToByteStreamIOTest, ABlockedChannelGetsTheBytesInOrderWhenWritable) {
  channel_.room = 0;
  EXPECT_TRUE(adapter_.Write("0123456789", 10));
  EXPECT_EQ(adapter_.PendingBytes(), 10u);
  channel_.room = 4;
  // The 2 bytes join the 10 waiting, and the flush offers all 12; the channel takes "0123" and 8
  // remain.
  EXPECT_TRUE(adapter_.Write("ab", 2));  // appended behind, then as much as fits goes out
  EXPECT_EQ(channel_.sent, "0123");
  EXPECT_EQ(adapter_.PendingBytes(), 8u);
  channel_.room = SIZE_MAX;
  channel_.SignalEvent(&channel_, rtc::SE_WRITE, 0);
  EXPECT_EQ(channel_.sent, "0123456789ab");
  EXPECT_EQ(adapter_.PendingBytes(), 0u);
  // Nothing pending: a writable event writes nothing.
  const int writes = channel_.writes;
  channel_.SignalEvent(&channel_, rtc::SE_WRITE, 0);
  EXPECT_EQ(channel_.writes, writes);
}

TEST_F(RtcStreamToByteStreamIOTest, WriteErrorsAreReturned) {
  channel_.fail = true;
  // Nothing is pending, so this fails on the direct path and "x" is not queued; the final "abcd"
  // confirms that.
  EXPECT_FALSE(adapter_.Write("x", 1));
  EXPECT_TRUE(capture_->Contains("Stream write error: 32", "unknown"));
  channel_.fail = false;
  channel_.room = 0;
  EXPECT_TRUE(adapter_.Write("ab", 2));
  channel_.fail = true;
  // This time "ab" is already waiting, so "cd" is queued before the flush fails, which makes 4
  // bytes pending.
  EXPECT_FALSE(adapter_.Write("cd", 2));
  EXPECT_EQ(adapter_.PendingBytes(), 4u);  // kept for the next writable event
  channel_.SignalEvent(&channel_, rtc::SE_WRITE, 0);
  EXPECT_TRUE(capture_->Contains("Stream error during callback: 32", "unknown"));
  EXPECT_EQ(adapter_.PendingBytes(), 4u);
  channel_.fail = false;
  channel_.room = SIZE_MAX;
  channel_.SignalEvent(&channel_, rtc::SE_WRITE, 0);
  EXPECT_EQ(channel_.sent, "abcd");
}

TEST_F(RtcStreamToByteStreamIOTest, ThePendingBufferHasACap) {
  channel_.room = 0;
  const std::string mib(1024 * 1024, 'x');
  // 64 writes of 1 MiB fill the buffer to exactly 64 MiB; the last is still accepted because only
  // a length above the remaining space is refused.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(adapter_.Write(mib.data(), mib.size()));
  EXPECT_EQ(adapter_.PendingBytes(), RtcStreamToByteStreamIO::kMaxPendingBytes);
  EXPECT_FALSE(adapter_.Write("y", 1));
  EXPECT_EQ(adapter_.PendingBytes(), RtcStreamToByteStreamIO::kMaxPendingBytes);
  bool logged = false;
  for (const auto& line : capture_->Lines())
    logged |= line.level == Logger::Error && line.message.find("Refusing a write of 1 bytes") == 0;
  EXPECT_TRUE(logged);
  // Once the channel drains, writes are taken again.
  channel_.room = SIZE_MAX;
  channel_.SignalEvent(&channel_, rtc::SE_WRITE, 0);
  EXPECT_TRUE(adapter_.Write("y", 1));
  // The 64 MiB that waited plus the one byte written after the drain; the refused "y" is not among
  // them.
  EXPECT_EQ(channel_.sent.size(), 64u * 1024 * 1024 + 1);
}

TEST_F(RtcStreamToByteStreamIOTest, ReadableBytesGoToTheConsumerAndOnlyWhatItReadIsConsumed) {
  channel_.arrived = "abcdefghij";
  channel_.SignalEvent(&channel_, rtc::SE_READ, 0);
  // Ten bytes hold two whole records. The adapter consumes 8, and "ij" stays in the channel until
  // more bytes complete it.
  EXPECT_EQ(consumer_.records, (std::vector<std::string>{"abcd", "efgh"}));
  EXPECT_EQ(channel_.arrived, "ij");
  channel_.arrived += "kl";
  // Both flags in one event: the read part completes "ijkl", and the write part has nothing to
  // send.
  channel_.SignalEvent(&channel_, rtc::SE_READ | rtc::SE_WRITE, 0);
  EXPECT_EQ(consumer_.records.back(), "ijkl");
  EXPECT_EQ(channel_.arrived, "");
}

}  // namespace
}  // namespace zarn
