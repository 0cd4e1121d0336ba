#include "zarn/ipc/LocalPipeWithBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "frame_test.pb.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"

namespace zarn {
namespace {

using test::FrameTestMessage;

// A pipe that records what the buffered pipe asks of it and delivers what the test feeds in.
class FakePipe : public LocalPipe {
 public:
  void StartReading() override { ++start_reading_calls; }
  void Write(const void* data, size_t length) override {
    written.append(static_cast<const char*>(data), length);
  }
  void Write(PipeBuffer&& bytes) override {
    ++owned_writes;
    written.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  void Close() override { ++close_calls; }

  // The bytes arrive as a chunk, or (`direct`) are read by the owner into its buffer.
  void Feed(const std::string& bytes) {
    if (!direct) {
      DataReceived(bytes.data(), bytes.size());
      return;
    }
    // As the real pipe, it asks again while the last read filled the room it was given.
    size_t offset = 0;
    bool full = true;
    while (full && offset < bytes.size()) {
      full = false;
      ReadyRead([&](void* room, size_t size) {
        const size_t count = std::min(size, bytes.size() - offset);
        std::memcpy(room, bytes.data() + offset, count);
        offset += count;
        full = count == size;
        return count;
      });
    }
    unread += bytes.size() - offset;
  }

  bool direct = false;
  int start_reading_calls = 0;
  int close_calls = 0;
  int owned_writes = 0;
  size_t unread = 0;  // fed bytes the owner did not take
  std::string written;
};

std::string Frame(int number, const std::string& payload = "") {
  FrameTestMessage message;
  message.set_number(number);
  if (!payload.empty()) message.set_payload(payload);
  MemoryStream out;
  EXPECT_TRUE(WriteDelimitedMessage(out, message));
  return std::string(reinterpret_cast<const char*>(out.Data()), out.Available());
}

// A frame whose body is not a message: field 1 announced as a string longer than the body.
std::string BrokenFrame() { return std::string("\x02\x0a\x7f", 3); }

// Every case runs with chunks handed over (false) and with reads into the buffer (true).
class LocalPipeWithBufferTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { pipe_->direct = GetParam(); }

  std::shared_ptr<FakePipe> pipe_ = std::make_shared<FakePipe>();
  std::shared_ptr<Logger::LogComponent> log_ =
      Logger::Instance()->CreateComponent("test.buffered", {});
  int data_available_ = 0;
  int closed_ = 0;
  std::vector<int> numbers_;

  std::unique_ptr<LocalPipeWithBuffer> Make(
      uint64_t limit = LocalPipeWithBuffer::kDefaultMaxFrameLength) {
    auto buffered = std::make_unique<LocalPipeWithBuffer>(pipe_, limit);
    buffered->DataAvailable.connect([this] { ++data_available_; });
    buffered->Closed.connect([this] { ++closed_; });
    return buffered;
  }

  void Parse(LocalPipeWithBuffer& buffered) {
    buffered.ReadMessages<FrameTestMessage>(
        *log_, [this](const FrameTestMessage& message) { numbers_.push_back(message.number()); });
  }
};

TEST_P(LocalPipeWithBufferTest, StartsReadingAndWritesStraightToThePipe) {
  auto buffered = Make();
  EXPECT_EQ(pipe_->start_reading_calls, 1);
  EXPECT_TRUE(buffered->Write("abc", 3));
  EXPECT_TRUE(WriteDelimitedMessage(*buffered, FrameTestMessage()));
  EXPECT_EQ(pipe_->written, std::string("abc\0", 4));
}

TEST_P(LocalPipeWithBufferTest, WithoutAPipeItIsInert) {
  LocalPipeWithBuffer buffered(nullptr);
  EXPECT_FALSE(buffered.Write("abc", 3));
  EXPECT_EQ(buffered.receive_buffer.Available(), 0u);
}

TEST_P(LocalPipeWithBufferTest, TwoFramesInOneChunkAreOneDeliveryAndBothParse) {
  auto buffered = Make();
  pipe_->Feed(Frame(1) + Frame(2));
  EXPECT_EQ(data_available_, 1);
  Parse(*buffered);
  EXPECT_EQ(numbers_, (std::vector<int>{1, 2}));
  EXPECT_EQ(buffered->receive_buffer.Available(), 0u);
}

// An owner that parses as bytes come gets each read before the next: however much the socket
// holds, the buffer never holds more than one read's worth (and the start of a frame it cut), so
// the reads land in the same pages.
TEST(LocalPipeWithBufferReads, AnOwnerParsingAsBytesComeKeepsTheBufferToOneRead) {
  auto pipe = std::make_shared<FakePipe>();
  pipe->direct = true;
  LocalPipeWithBuffer buffered(pipe);
  auto log = Logger::Instance()->CreateComponent("test.buffered", {});
  std::vector<int> numbers;
  uint64_t most_buffered = 0;
  buffered.DataAvailable.connect([&] {
    most_buffered = std::max(most_buffered, buffered.receive_buffer.Available());
    buffered.ReadMessages<FrameTestMessage>(
        *log, [&](const FrameTestMessage& message) { numbers.push_back(message.number()); });
  });
  const size_t frame_size = Frame(0, std::string(1000, 'k')).size();
  std::string waiting;
  for (int i = 0; i < 4000; ++i) waiting += Frame(i, std::string(1000, 'k'));
  pipe->Feed(waiting);
  EXPECT_EQ(pipe->unread, 0u);
  ASSERT_EQ(numbers.size(), 4000u);
  for (int i = 0; i < 4000; ++i) ASSERT_EQ(numbers[static_cast<size_t>(i)], i);
  EXPECT_LE(most_buffered, 64u * 1024 + frame_size);

  // Large frames: each is read to its end and handed over alone, with one notification.
  numbers.clear();
  most_buffered = 0;
  int notified = 0;
  buffered.DataAvailable.connect([&] { ++notified; });
  const std::string large = Frame(7, std::string(300 * 1000, 'L'));
  pipe->Feed(large + large + large);
  EXPECT_EQ(numbers, (std::vector<int>{7, 7, 7}));
  EXPECT_EQ(notified, 3);
  EXPECT_EQ(most_buffered, large.size());
}

// Every split of a stream of three frames (one with a two-byte length prefix) into two chunks:
// nothing parses early, nothing twice, nothing is lost.
TEST_P(LocalPipeWithBufferTest, AFrameSplitAtAnyByteIsParsedExactlyOnce) {
  const std::string bytes = Frame(1) + Frame(2, std::string(300, 'x')) + Frame(3);
  for (size_t split = 0; split <= bytes.size(); ++split) {
    numbers_.clear();
    auto buffered = Make();
    pipe_->Feed(bytes.substr(0, split));
    Parse(*buffered);
    pipe_->Feed(bytes.substr(split));
    Parse(*buffered);
    ASSERT_EQ(numbers_, (std::vector<int>{1, 2, 3})) << "split at " << split;
    EXPECT_EQ(buffered->receive_buffer.Available(), 0u);
  }
  numbers_.clear();
  auto buffered = Make();
  for (char byte : bytes) {
    pipe_->Feed(std::string(1, byte));
    Parse(*buffered);
  }
  EXPECT_EQ(numbers_, (std::vector<int>{1, 2, 3}));
}

TEST_P(LocalPipeWithBufferTest, ABrokenFrameIsSkippedAndTheFramesBehindItAreRead) {
  test::ScopedLogCapture capture;
  auto buffered = Make();
  pipe_->Feed(Frame(1) + BrokenFrame() + Frame(2));
  Parse(*buffered);
  EXPECT_EQ(numbers_, (std::vector<int>{1, 2}));
  EXPECT_TRUE(capture->Contains("Unable to parse message from stream - skipping", "test.buffered"));
  EXPECT_EQ(pipe_->close_calls, 0);
}

// A frame over the channel's limit, or a prefix no frame can have, closes the pipe instead of
// being buffered; frames before it still reach the owner, and nothing after it is kept.
TEST_P(LocalPipeWithBufferTest, AFrameOverTheLimitClosesThePipe) {
  struct Case {
    const char* label;
    std::string prefix;
    const char* log;
  };
  const Case cases[] = {
      {"100 MiB", std::string("\x80\x80\x80\x32", 4), "Frame of 104857600 bytes is over the limit"},
      {"one over", std::string("\x41", 1), "Frame of 65 bytes is over the limit of 64 bytes"},
      {"six-byte prefix", std::string("\x80\x80\x80\x80\x80\x01", 6), "runs past 5 bytes"},
  };
  for (const Case& c : cases) {
    test::ScopedLogCapture capture;
    pipe_ = std::make_shared<FakePipe>();
    numbers_.clear();
    auto buffered = Make(64);
    const std::string before = Frame(1) + Frame(2, std::string(60, 'y'));
    pipe_->Feed(before + c.prefix.substr(0, 1));
    pipe_->Feed(c.prefix.substr(1) + std::string(1000, 'z'));
    pipe_->Feed(Frame(3));
    Parse(*buffered);
    EXPECT_EQ(numbers_, (std::vector<int>{1, 2})) << c.label;
    EXPECT_EQ(pipe_->close_calls, 1) << c.label;
    EXPECT_LE(buffered->receive_buffer.Available(), c.prefix.size()) << c.label;
    EXPECT_TRUE(capture->Contains(c.log, "localendpoint")) << c.label;
  }
}

TEST_P(LocalPipeWithBufferTest, AFrameAtTheLimitIsAccepted) {
  auto buffered = Make(64);
  const std::string frame = Frame(5, std::string(60, 'q'));
  ASSERT_EQ(frame.size(), 65u);  // one-byte prefix announcing exactly 64
  pipe_->Feed(frame);
  Parse(*buffered);
  EXPECT_EQ(numbers_, (std::vector<int>{5}));
  EXPECT_EQ(pipe_->close_calls, 0);
}

TEST_P(LocalPipeWithBufferTest, ClosedIsPassedOnAndUnreadBytesStay) {
  auto buffered = Make();
  const std::string partial = Frame(9).substr(0, 2);
  pipe_->Feed(Frame(8) + partial);
  pipe_->Closed();
  EXPECT_EQ(closed_, 1);
  Parse(*buffered);
  EXPECT_EQ(numbers_, (std::vector<int>{8}));
  EXPECT_EQ(buffered->receive_buffer.Available(), partial.size());
}

// An owner that connects after the pipe saw its peer close (it accepted and closed at once)
// still hears of the close, once; one that connected before hears it once from the signal.
TEST_P(LocalPipeWithBufferTest, AnOwnerConnectingLateStillHearsTheCloseOnce) {
  auto buffered = std::make_unique<LocalPipeWithBuffer>(pipe_);
  int early = 0;
  buffered->ConnectClosed([&] { ++early; });
  pipe_->Closed();
  int late = 0;
  const signals::connection none = buffered->ConnectClosed([&] { ++late; });
  EXPECT_FALSE(none.connected());
  EXPECT_EQ(early, 1);
  EXPECT_EQ(late, 1);

  // A new pipe starts open again.
  auto fresh = std::make_shared<FakePipe>();
  struct Reattached : LocalPipeWithBuffer {
    using LocalPipeWithBuffer::LocalPipeWithBuffer;
    using LocalPipeWithBuffer::SetLocalPipe;
  } reattached(pipe_);
  pipe_->Closed();
  reattached.SetLocalPipe(fresh);
  int after = 0;
  reattached.ConnectClosed([&] { ++after; });
  EXPECT_EQ(after, 0);
  fresh->Closed();
  EXPECT_EQ(after, 1);
}

TEST_P(LocalPipeWithBufferTest, AfterDestructionThePipeReachesNothing) {
  auto buffered = Make();
  buffered.reset();
  pipe_->Feed(Frame(1));
  pipe_->Closed();
  EXPECT_EQ(data_available_, 0);
  EXPECT_EQ(closed_, 0);
  EXPECT_TRUE(pipe_->DataReceived.empty());
}

// A large message is serialised into a buffer the pipe takes over; a small one joins the pipe's
// block of small writes. Both are the same framed bytes WriteDelimitedMessage makes.
TEST_P(LocalPipeWithBufferTest, LargeMessagesLeaveInTheirOwnBufferUncopied) {
  auto buffered = Make();
  FrameTestMessage small;
  small.set_number(1);
  FrameTestMessage large;
  large.set_number(2);
  large.set_payload(std::string(1 << 20, 'v'));
  EXPECT_TRUE(buffered->WriteMessage(small));
  EXPECT_EQ(pipe_->owned_writes, 0);
  EXPECT_TRUE(buffered->WriteMessage(large));
  EXPECT_EQ(pipe_->owned_writes, 1);
  EXPECT_EQ(pipe_->written, Frame(1) + Frame(2, large.payload()));
}

// A large message leaves as pieces (its large fields referred to, the rest copied): whatever the
// sizes of its fields around the copy limits, the bytes are those WriteDelimitedMessage makes.
TEST_P(LocalPipeWithBufferTest, LargeMessagesWithAnyFieldSizesLeaveAsTheFramedBytes) {
  const size_t sizes[] = {0, 1, 4090, 4096, 4097, 16 * 1024 - 1, 16 * 1024, 16 * 1024 + 1,
                          100 * 1000, 1 << 20};
  auto buffered = Make();
  for (const size_t text : sizes) {
    for (const size_t payload : {size_t{16 * 1024}, size_t{70 * 1000}, size_t{1} << 20}) {
      SCOPED_TRACE(std::to_string(text) + " " + std::to_string(payload));
      FrameTestMessage message;
      message.set_text(std::string(text, 't'));
      message.set_number(-5);
      for (int64_t v = 0; v < 300; ++v) message.add_values(v * 1000003);
      message.set_payload(std::string(payload, 'p'));
      MemoryStream expected;
      ASSERT_TRUE(WriteDelimitedMessage(expected, message));
      pipe_->written.clear();
      EXPECT_TRUE(buffered->WriteMessage(message));
      EXPECT_TRUE(pipe_->written ==
                  std::string(reinterpret_cast<const char*>(expected.Data()), expected.Available()));
    }
  }
}

// A frame that stays incomplete for 30 s closes the pipe with one log line, whether nothing more
// came or a byte came every second; frames that complete in time never do.
TEST_P(LocalPipeWithBufferTest, AFrameIncompleteForThirtySecondsClosesThePipe) {
  const std::string frame = Frame(4, std::string(200, 'p'));
  struct Case {
    const char* what;
    // Bytes fed each second, from the frame's first byte on.
    size_t bytes_per_second;
    size_t first_bytes;
    bool closed;
  } cases[] = {
      {"a prefix, then nothing", 0, 2, true},
      {"one byte a second", 1, 1, true},
      {"a frame completed in time", 20, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScopedLogCapture capture;
    test::ManualClock clock;
    test::ManualRunner timers(clock);
    pipe_ = std::make_shared<FakePipe>();
    pipe_->direct = GetParam();
    auto buffered = Make();
    buffered->SetIncompleteFrameTimeout(&timers, TimeVal::FromSeconds(30));
    size_t fed = std::min(c.first_bytes, frame.size());
    pipe_->Feed(frame.substr(0, fed));
    for (int second = 1; second <= 40; ++second) {
      timers.AdvanceMs(1000);
      if (pipe_->close_calls > 0) {
        EXPECT_EQ(second, 30);
        break;
      }
      const size_t step = std::min(c.bytes_per_second, frame.size() - fed);
      if (step > 0) pipe_->Feed(frame.substr(fed, step));
      fed += step;
    }
    EXPECT_EQ(pipe_->close_calls, c.closed ? 1 : 0);
    const auto messages = capture->Messages("localendpoint");
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "Frame still incomplete after 30000 ms - closing pipe"),
              c.closed ? 1 : 0);
    buffered.reset();
    timers.AdvanceMs(60000);
  }
}

INSTANTIATE_TEST_SUITE_P(ChunksOrDirectReads, LocalPipeWithBufferTest, ::testing::Bool());

}  // namespace
}  // namespace zarn
