#include "zarn/audio/MappedRingBuffer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "win32/SimCore.h"
#include "zarn/audio/AudioRingBufferConsumer.h"
#include "zarn/audio/AudioRingBufferPublisher.h"
#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"

namespace zarn {
namespace {

constexpr uint32_t kN = AudioRingBuffer::kCapacity;

// The ramp the other process publishes: never zero, so silence cannot pass for it.
int16_t Sample(int index) { return static_cast<int16_t>(index % 32000 + 1); }

// A ring over a real shared-memory block, with its counters set as a test needs them.
class RingTest : public ::testing::Test {
 protected:
  RingTest() {
    Logger::Instance()->ApplyRegexRules({{std::regex("audio.*"), Logger::Trace}});
    EXPECT_TRUE(block_.CreateSealed(AudioRingBuffer::kBlockSize));
    ring_ = AudioRingBuffer::OnBlock(block_);
  }
  ~RingTest() override { Logger::Instance()->ApplyRegexRules({}); }
  void SetCounters(uint32_t read, uint32_t write) {
    ring_.layout()->readCounter = read;
    ring_.layout()->writeCounter = write;
  }
  // Bytes that tell their position: byte k of the data holds k × 7 + 1.
  void FillData() {
    for (uint32_t k = 0; k < kN; ++k) ring_.layout()->data[k] = static_cast<uint8_t>(k * 7 + 1);
  }

  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture capture_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("audio", {});
  SharedMem block_;
  AudioRingBuffer ring_;
};

TEST_F(RingTest, WritesAndCountsWrapModuloTwoToTheThirtyTwo) {
  std::vector<uint8_t> chunk(1920);
  for (size_t k = 0; k < chunk.size(); ++k) chunk[k] = static_cast<uint8_t>(k + 3);
  SetCounters(4294966000u, 4294966000u);
  ring_.Write(chunk.data(), 1920);
  EXPECT_EQ(ring_.WriteCounter(), 624u);
  EXPECT_EQ(ring_.Unread(), 1920u);
  EXPECT_EQ(ring_.Available(), 1920u);
  // 4,294,966,000 mod 2^19 = 522,992: the chunk runs to the end of the data and on at 0.
  EXPECT_EQ(ring_.layout()->data[522992], 3);
  EXPECT_EQ(ring_.layout()->data[kN - 1], static_cast<uint8_t>(1295 + 3));
  EXPECT_EQ(ring_.layout()->data[0], static_cast<uint8_t>(1296 + 3));
  EXPECT_EQ(ring_.layout()->data[623], static_cast<uint8_t>(1919 + 3));

  std::vector<uint8_t> out(1920);
  ring_.Read(out.data(), 1920);
  EXPECT_EQ(out, chunk);
  EXPECT_EQ(ring_.ReadCounter(), 624u);
  EXPECT_EQ(ring_.Unread(), 0u);
}

TEST_F(RingTest, AReaderThatWasLappedKeepsTheNewestRing) {
  SetCounters(0, kN + 5000);
  EXPECT_EQ(ring_.Unread(), kN + 5000);
  EXPECT_EQ(ring_.Available(), kN);
  ring_.Consume(100);
  EXPECT_EQ(ring_.ReadCounter(), 5000u);  // exactly N stay unread, not N − 100 + 5000
  ring_.Consume(100);
  EXPECT_EQ(ring_.ReadCounter(), 5100u);
}

// Each row: where the writer stands ahead of the reader, and what a read of 480 frames at 48 kHz
// stereo 16-bit gives.
TEST_F(RingTest, ConsumerReadTable) {
  struct Row {
    uint32_t ahead;
    uint32_t readAdvance;  // how far the read counter moves in all
    uint32_t copied;       // bytes of audio at the start of the answer, zeros after
    bool shortLine;        // "Don't have enough audio"
  };
  const Row rows[] = {
      {0, 0, 0, true},
      {1000, 1000, 1000, true},
      {1920, 1920, 1920, false},
      {3840, 1920, 1920, false},  // at the lag limit: nothing is cut
      // Beyond a lap: 75,712 to leave N unread, 2,711 steps of 192 to leave 3,776, then a copy.
      {600000, 75712 + 2711 * 192 + 1920, 1920, false},
  };
  AudioRingBufferConsumer consumer(log_);
  FillData();
  const RDClientAudioStreamDescription stereo{1, 48000, 16, 2};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ahead);
    capture_->Clear();
    SetCounters(1000, 1000 + row.ahead);
    std::vector<uint8_t> out(1920, 0xEE);
    consumer.Read(stereo, 480, out.data(), ring_);
    EXPECT_EQ(ring_.ReadCounter() - 1000, row.readAdvance);
    const uint32_t from = 1000 + row.readAdvance - row.copied;
    for (uint32_t k = 0; k < 1920; ++k) {
      const uint8_t expected = k < row.copied ? static_cast<uint8_t>(((from + k) % kN) * 7 + 1) : 0;
      ASSERT_EQ(out[k], expected) << k;
    }
    EXPECT_EQ(capture_->Contains("Don't have enough audio"), row.shortLine);
    if (row.ahead == 0) {
      const auto lines = capture_->Lines();
      const auto it = std::find_if(lines.begin(), lines.end(), [](const auto& line) {
        return line.message.find("Don't have enough audio") != std::string::npos;
      });
      ASSERT_NE(it, lines.end());
      EXPECT_EQ(it->message,
                "Don't have enough audio: Audio input wants to read 1920, Buffer size is: 0");
    }
    const auto messages = capture_->Messages();
    const auto cuts = std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
      return m.rfind("Reducing lag - max lag = 20ms", 0) == 0;
    });
    EXPECT_EQ(cuts, row.ahead == 600000 ? 2712 : 0);
  }
}

TEST_F(RingTest, TheLagLimitFollowsTheRequestAndOddRatesStepByWholeFrames) {
  AudioRingBufferConsumer consumer(log_);
  // A 30 ms request keeps 60 ms: 11,520 bytes at 48 kHz stereo.
  SetCounters(0, 20000);
  consumer.ReduceLag({1, 48000, 16, 2}, ring_, TimeVal::FromMilliseconds(30));
  EXPECT_EQ(ring_.Unread(), 20000u - 45 * 192);
  EXPECT_LE(ring_.Unread(), 11520u);
  // 44,100 Hz: 44 frames a step, 882 frames (3,528 bytes) of lag at most.
  SetCounters(0, 4000);
  consumer.ReduceLag({1, 44100, 16, 2}, ring_, TimeVal::FromMilliseconds(10));
  EXPECT_EQ(ring_.Unread(), 4000u - 3 * 176);
}

TEST_F(RingTest, FormatsThatCannotBeCountedGiveSilenceAndOneLine) {
  AudioRingBufferConsumer consumer(log_);
  SetCounters(0, 5000);
  FillData();
  struct Row {
    RDClientAudioStreamDescription d;
    size_t bytes;
  };
  const Row rows[] = {
      {{1, 999, 16, 2}, 40}, {{1, 0, 16, 2}, 40}, {{1, 48000, 16, 0}, 0}, {{1, 48000, 7, 2}, 0}};
  for (const Row& row : rows) {
    capture_->Clear();
    std::vector<uint8_t> out(64, 0xEE);
    consumer.Read(row.d, 10, out.data(), ring_);
    for (size_t k = 0; k < out.size(); ++k) ASSERT_EQ(out[k], k < row.bytes ? 0 : 0xEE) << k;
    EXPECT_EQ(ring_.ReadCounter(), 0u);
    EXPECT_EQ(capture_->Messages("audio_ring_consume").size(), 1u);
  }
}

TEST_F(RingTest, OnlyWholeSealedBlocksBecomeRings) {
  SharedMem small;
  ASSERT_TRUE(small.CreateSealed(AudioRingBuffer::kBlockSize - 1));
  SharedMem attached;
  ASSERT_TRUE(attached.AttachSessionBlock(small.Path()));
  EXPECT_EQ(attached.Size(), 524295u);
  EXPECT_FALSE(AudioRingBuffer::OnBlock(attached));

  const std::string link = GetTempDirectory() + "zarn-00000000-0000-0000-0000-000000000095.tmp";
  std::filesystem::create_symlink(block_.Path(), link);
  SharedMem linked;
  EXPECT_FALSE(linked.AttachSessionBlock(link));
  EXPECT_FALSE(AudioRingBuffer::OnBlock(linked));
  std::filesystem::remove(link);

  SharedMem whole;
  ASSERT_TRUE(whole.AttachSessionBlock(block_.Path()));
  EXPECT_TRUE(AudioRingBuffer::OnBlock(whole));
}

// The desktop proxy's side makes the block and the consumer; the RTC session proxy's side, a
// process of its own, attaches by path and publishes a ramp through the real publisher.
TEST_F(RingTest, AnotherProcessPublishesAndTheConsumerReadsInOrder) {
  constexpr int kChunks = 100;
  const std::string path = block_.Path();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 1;
    {
      test::ManualClock clock;
      test::ManualRunner runner(clock);
      auto block = std::make_shared<SharedMem>();
      if (block->AttachSessionBlock(path)) {
        auto ring = std::make_shared<AudioRingBuffer>(AudioRingBuffer::OnBlock(*block));
        auto puller = std::make_shared<RDClientAudioStreamPuller>();
        int next = 0;
        puller->pull.connect(
            [&](const RDClientAudioStreamDescription& d, unsigned frames, void* data) {
              auto* samples = static_cast<int16_t*>(data);
              for (unsigned k = 0; k < frames * d.channels; ++k) samples[k] = Sample(next++);
            });
        puller->active.Set(true);
        AudioRingBufferPublisher publisher(log_, &runner);
        publisher.SetPuller(puller);
        publisher.SetRingBuffer(ring, block);
        runner.RunUntilIdle();
        runner.AdvanceMs(10 * kChunks);
        code = next == kChunks * 960 ? 0 : 2;
      }
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  // One second at a time: far below the lag limit of twice the request.
  AudioRingBufferConsumer consumer(log_);
  std::vector<int16_t> out(48000 * 2, -1);
  consumer.Read({1, 48000, 16, 2}, 48000, out.data(), ring_);
  for (int k = 0; k < kChunks * 960; ++k) ASSERT_EQ(out[k], Sample(k)) << k;
  for (size_t k = kChunks * 960; k < out.size(); ++k) ASSERT_EQ(out[k], 0) << k;
  EXPECT_EQ(ring_.ReadCounter(), kChunks * 1920u);
}

}  // namespace
}  // namespace zarn
