/*
 * Checks when the publisher pulls and what then reaches the ring, the log and the dump file. Most
 * tests post calls to a manual runner and advance a manual clock, so a 10 ms poll happens exactly
 * when the test says. The fixture's handler numbers the bytes it writes, which lets a test tell
 * from one byte whether chunks arrived in order and without gaps. The last test uses a real thread
 * instead, because it is about destruction racing with a pull.
 */
#include "zarn/audio/AudioRingBufferPublisher.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "win32/SimCore.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/base/testing/ScopedTempDir.h"

namespace zarn {
namespace {

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t Le32(const std::vector<uint8_t>& bytes, size_t at) {
  // The top byte is widened to unsigned first: shifted as an int, a value of 128 or more would
  // land in the sign bit.
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t{bytes[at + 3]} << 24;
}

// A publisher on the manual runner, a ring over a real block and a puller whose handler writes
// a ramp of bytes (1, 2, 3, ...) into every chunk.
class PublisherTest : public ::testing::Test {
 protected:
  PublisherTest() {
    // The tests count Trace lines, so that level must be on. The logger is shared by the whole
    // process, hence the reset in the destructor.
    Logger::Instance()->ApplyRegexRules({{std::regex("audio.*"), Logger::Trace}});
    EXPECT_TRUE(block_->CreateSealed(AudioRingBuffer::kBlockSize));
    ring_ = std::make_shared<AudioRingBuffer>(AudioRingBuffer::OnBlock(*block_));
  }
  ~PublisherTest() override { Logger::Instance()->ApplyRegexRules({}); }

  void ConnectRamp() {
    handler_ = puller_->pull.connect(
        [this](const RDClientAudioStreamDescription& d, unsigned frames, void* data) {
          ++pulls_;
          lastFrames_ = frames;
          auto* bytes = static_cast<uint8_t*>(data);
          // The ramp runs on across chunks and wraps at 256, so byte k of the stream holds (k + 1)
          // mod 256.
          for (uint64_t k = 0; k < frames * BytesPerFrame(d); ++k) bytes[k] = next_++;
        });
  }
  // Counts whole messages equal to `text`, not lines that merely contain it.
  size_t Count(const std::string& text) {
    const auto messages = capture_->Messages("audio_ring_pub");
    return std::count(messages.begin(), messages.end(), text);
  }

  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture capture_;
  test::ManualClock clock_;
  // Declared after the clock it refers to, since members are initialised in declaration order.
  test::ManualRunner runner_{clock_};
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("audio", {});
  std::shared_ptr<SharedMem> block_ = std::make_shared<SharedMem>();
  std::shared_ptr<AudioRingBuffer> ring_;
  std::shared_ptr<RDClientAudioStreamPuller> puller_ =
      std::make_shared<RDClientAudioStreamPuller>();
  signals::connection handler_;
  int pulls_ = 0;
  unsigned lastFrames_ = 0;
  uint8_t next_ = 1;
};

TEST_F(PublisherTest, StartBeforeARingStopsOnceAndTheRingStartsThePolling) {
  AudioRingBufferPublisher publisher(log_, &runner_);
  ConnectRamp();
  puller_->active.Set(true);
  publisher.SetPuller(puller_);
  publisher.Start();
  // Ten periods pass, but the first poll finds no ring and stops the poller, so "Stopping puller"
  // is logged once and nothing stays pending.
  runner_.AdvanceMs(100);
  EXPECT_EQ(Count("Starting audio"), 1u);
  EXPECT_EQ(Count("Stopping puller"), 1u);
  EXPECT_FALSE(runner_.HasPending());
  EXPECT_EQ(pulls_, 0);

  publisher.SetRingBuffer(ring_, block_);
  runner_.RunUntilIdle();
  runner_.AdvanceMs(30);
  EXPECT_EQ(pulls_, 3);
  // 10 ms at the default 48000 Hz is 480 frames; at 4 bytes each that makes 1920 bytes per chunk.
  EXPECT_EQ(lastFrames_, 480u);
  EXPECT_EQ(ring_->WriteCounter(), 3 * 1920u);
  EXPECT_EQ(ring_->layout()->data[0], 1);
  // The second chunk continues the ramp: 1921 mod 256 is 129.
  EXPECT_EQ(ring_->layout()->data[1920], static_cast<uint8_t>(1921));
  EXPECT_EQ(Count("Pulling audio: 10ms"), 3u);
  EXPECT_EQ(ring_->ReadCounter(), 0u);  // the writer never touches the reader's counter
}

TEST_F(PublisherTest, TheActiveFlagStopsAndRestartsThePolling) {
  AudioRingBufferPublisher publisher(log_, &runner_);
  ConnectRamp();
  publisher.SetPuller(puller_);
  publisher.SetRingBuffer(ring_, block_);
  runner_.AdvanceMs(50);
  EXPECT_EQ(pulls_, 0);
  EXPECT_FALSE(runner_.HasPending());

  puller_->active.Set(true);
  runner_.AdvanceMs(20);
  EXPECT_EQ(pulls_, 2);
  // A change to false also restarts the poller; the run that follows sees the flag off and stops
  // without pulling.
  puller_->active.Set(false);
  runner_.AdvanceMs(50);
  EXPECT_EQ(pulls_, 2);
  EXPECT_FALSE(runner_.HasPending());

  // A replaced puller's flag no longer reaches the publisher.
  auto old = puller_;
  puller_ = std::make_shared<RDClientAudioStreamPuller>();
  publisher.SetPuller(puller_);
  // Setting a puller starts the polling too. This lets that run end on the new, inactive puller,
  // so that anything pending later could only come from the old one's flag.
  runner_.AdvanceMs(20);
  old->active.Set(true);
  runner_.AdvanceMs(20);
  EXPECT_EQ(pulls_, 2);
  EXPECT_FALSE(runner_.HasPending());

  publisher.Stop();
  runner_.RunUntilIdle();
  // Counted while the publisher still lives, as its destructor logs the same text.
  EXPECT_EQ(Count("Stopping audio!"), 1u);
}

TEST_F(PublisherTest, WithoutAHandlerTheRingGetsSilence) {
  AudioRingBufferPublisher publisher(log_, &runner_);
  ConnectRamp();
  puller_->active.Set(true);
  publisher.SetPuller(puller_);
  publisher.SetRingBuffer(ring_, block_);
  runner_.AdvanceMs(10);
  ASSERT_EQ(pulls_, 1);
  // Cuts the ramp handler off while the puller stays active, so polling goes on with nobody
  // filling the chunk. The buffer still holds the first ramp at that point; the zeros expected
  // below come from the publisher clearing it before each pull.
  handler_.get_data()->connected = false;
  runner_.AdvanceMs(10);
  EXPECT_EQ(ring_->WriteCounter(), 2 * 1920u);
  for (uint32_t k = 1920; k < 2 * 1920; ++k) ASSERT_EQ(ring_->layout()->data[k], 0) << k;
}

TEST_F(PublisherTest, DescriptionsAreTakenWholeAndOnlyWhenCountable) {
  AudioRingBufferPublisher publisher(log_, &runner_);
  ConnectRamp();
  puller_->active.Set(true);
  publisher.SetPuller(puller_);
  publisher.SetRingBuffer(ring_, block_);
  // Each entry breaks one limit, in the order rate, bits, channels after the first field: 8-bit
  // samples, no channels, nine channels, a rate just too low, one just too high, and all zero.
  const RDClientAudioStreamDescription refused[] = {
      {1, 48000, 8, 2}, {1, 48000, 16, 0},  {1, 48000, 16, 9},
      {1, 7999, 16, 2}, {1, 192001, 16, 2}, {1, 0, 0, 0},
  };
  for (const auto& d : refused) publisher.SetDescription(d);
  runner_.AdvanceMs(10);
  // Still the default format, so no part of a refused description was taken over.
  EXPECT_EQ(lastFrames_, 480u);
  EXPECT_EQ(ring_->WriteCounter(), 1920u);
  const auto lines = capture_->Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const auto& line) {
                            return line.level == Logger::Error &&
                                   line.message.rfind("Audio input format refused", 0) == 0;
                          }),
            6);

  publisher.SetDescription({1, 44100, 16, 1});
  runner_.AdvanceMs(10);
  EXPECT_EQ(lastFrames_, 441u);
  // 441 mono frames of 2 bytes are 882 bytes.
  EXPECT_EQ(ring_->WriteCounter(), 1920u + 882);
  // The largest rate and channel count next to the refused ones: 1920 frames of 8 × 2 bytes, 30720
  // bytes in one chunk.
  publisher.SetDescription({1, 192000, 16, 8});
  runner_.AdvanceMs(10);
  EXPECT_EQ(lastFrames_, 1920u);
  EXPECT_EQ(ring_->WriteCounter(), 1920u + 882 + 1920 * 16);
}

TEST_F(PublisherTest, TheDumpIsACompleteWavFileAfterEveryChunk) {
  test::ScopedTempDir dir;
  const std::string path = dir.Join("dump.wav");
  AudioRingBufferPublisher publisher(log_, &runner_);
  ConnectRamp();
  puller_->active.Set(true);
  publisher.SetDumpPath(path);
  publisher.SetPuller(puller_);
  publisher.SetRingBuffer(ring_, block_);
  runner_.AdvanceMs(10);
  auto bytes = FileBytes(path);
  // A 44-byte header plus 1920 bytes of samples. The size at offset 4 leaves out the first 8 bytes
  // of the file, giving 1956; the one at offset 40 counts samples only.
  ASSERT_EQ(bytes.size(), 1964u);
  EXPECT_EQ(Le32(bytes, 4), 1956u);
  EXPECT_EQ(Le32(bytes, 40), 1920u);
  EXPECT_EQ(bytes[44], 1);
  EXPECT_EQ((std::filesystem::status(path).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  runner_.AdvanceMs(10);
  bytes = FileBytes(path);
  // The second chunk is appended and both sizes are rewritten in place, so the file grows by 1920
  // bytes and not by another header.
  ASSERT_EQ(bytes.size(), 3884u);
  EXPECT_EQ(Le32(bytes, 4), 3876u);
  EXPECT_EQ(Le32(bytes, 40), 3840u);
  EXPECT_EQ(bytes[44 + 1920], static_cast<uint8_t>(1921));
  EXPECT_EQ(ring_->WriteCounter(), 3840u);  // the ring gets every chunk as well
}

TEST_F(PublisherTest, TheDumpNeverFollowsALink) {
  test::ScopedTempDir dir;
  const std::string target = dir.Join("target");
  { std::ofstream(target) << "keep"; }
  const std::string path = dir.Join("dump.wav");
  std::filesystem::create_symlink(target, path);
  AudioRingBufferPublisher publisher(log_, &runner_);
  ConnectRamp();
  puller_->active.Set(true);
  publisher.SetDumpPath(path);
  publisher.SetPuller(puller_);
  publisher.SetRingBuffer(ring_, block_);
  runner_.AdvanceMs(20);
  // Still the four bytes of "keep": opening the link fails, and the dump is skipped for that
  // chunk.
  EXPECT_EQ(FileBytes(target).size(), 4u);
  EXPECT_EQ(ring_->WriteCounter(), 3840u);  // the chunk still reaches the ring
}

// On its own thread and the real clock: destruction returns only once no pull runs, and no
// pull comes afterwards.
TEST(AudioRingBufferPublisher, DestroyingEndsThePullsOfItsOwnThread) {
  win32::sim::ScopedSimRoot root;
  auto block = std::make_shared<SharedMem>();
  ASSERT_TRUE(block->CreateSealed(AudioRingBuffer::kBlockSize));
  auto ring = std::make_shared<AudioRingBuffer>(AudioRingBuffer::OnBlock(*block));
  auto puller = std::make_shared<RDClientAudioStreamPuller>();
  // Atomic because the handler adds on the publisher's thread while this one spins on the value.
  std::atomic<int> pulls{0};
  puller->pull.connect([&](const RDClientAudioStreamDescription&, unsigned, void*) { ++pulls; });
  puller->active.Set(true);
  {
    AudioRingBufferPublisher publisher(Logger::Instance()->CreateComponent("audio", {}));
    publisher.SetPuller(puller);
    publisher.SetRingBuffer(ring, block);
    while (pulls.load() < 2) std::this_thread::yield();
  }
  const int after = pulls.load();
  std::vector<uint8_t> chunk(1920);
  // Shows that the handler is still connected and counting, so a late pull by the publisher would
  // have shown up in the total.
  puller->pull(RDClientAudioStreamDescription{}, 480, chunk.data());
  EXPECT_EQ(pulls.load(), after + 1);  // only this direct call: the publisher is gone
  // The loop may end inside the second pull, before its chunk is written; the destructor waits for
  // that run to finish, so both chunks are in the ring by now.
  EXPECT_GE(ring->WriteCounter(), 2 * 1920u);
}

}  // namespace
}  // namespace zarn
