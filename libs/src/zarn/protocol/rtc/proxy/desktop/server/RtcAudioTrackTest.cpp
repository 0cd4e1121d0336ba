#include "zarn/protocol/rtc/proxy/desktop/server/RtcAudioTrack.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>
#include <vector>

#include "zarn/base/testing/CapturingLogSink.h"

namespace zarn {
namespace {

struct RecordingSink : webrtc::AudioTrackSinkInterface {
  struct Chunk {
    std::vector<uint8_t> bytes;
    int bits, rate, channels, frames;
  };
  void OnData(const void* data, int bits, int rate, int channels, int frames) override {
    const auto* p = static_cast<const uint8_t*>(data);
    chunks.push_back(
        {{p, p + static_cast<size_t>(frames) * channels * bits / 8}, bits, rate, channels, frames});
  }
  std::vector<Chunk> chunks;
};

class RtcAudioTrackTest : public ::testing::Test {
 protected:
  RtcAudioTrackTest() : block_(std::make_unique<AudioRingBuffer::Layout>()), ring_(block_.get()) {
    logger_ = Logger::Instance()->CreateComponent("test", {});
    track_ = RtcAudioTrack::Create(logger_, "desktopaudio");
  }

  // Writes `n` bytes counting up from the write counter's value (its low byte).
  void Write(uint32_t n) {
    std::vector<uint8_t> bytes(n);
    for (uint32_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(block_->writeCounter + i);
    ring_.Write(bytes.data(), n);
  }

  std::unique_ptr<AudioRingBuffer::Layout> block_;
  AudioRingBuffer ring_;
  LogComponentPtr logger_;
  rtc::scoped_refptr<RtcAudioTrack> track_;
};

TEST_F(RtcAudioTrackTest, DeliversEveryWholeTenMillisecondChunk) {
  struct Case {
    PCMAudioFormat format;
    uint32_t unread;
    size_t chunks;
    uint32_t chunkBytes;
  };
  for (const Case& c : {Case{{48000, 16, 2}, 5000, 2, 1920}, Case{{44100, 16, 2}, 5000, 2, 1764},
                        Case{{48000, 16, 2}, 1000, 0, 1920}, Case{{48000, 16, 6}, 5760, 1, 5760}}) {
    SCOPED_TRACE(c.format.sampleRate);
    block_->readCounter = block_->writeCounter = 524288 - 700;  // across the ring's end
    Write(c.unread);
    RecordingSink sink;
    track_->AddSink(&sink);
    track_->DeliverCapturedAudio(c.format, ring_);
    track_->RemoveSink(&sink);
    ASSERT_EQ(sink.chunks.size(), c.chunks);
    for (size_t k = 0; k < c.chunks; ++k) {
      const auto& chunk = sink.chunks[k];
      ASSERT_EQ(chunk.bytes.size(), c.chunkBytes);
      EXPECT_EQ(chunk.frames, static_cast<int>(c.format.sampleRate / 100));
      EXPECT_EQ(chunk.rate, static_cast<int>(c.format.sampleRate));
      EXPECT_EQ(chunk.channels, static_cast<int>(c.format.channels));
      EXPECT_EQ(chunk.bits, 16);
      for (uint32_t i = 0; i < c.chunkBytes; ++i)
        ASSERT_EQ(chunk.bytes[i], static_cast<uint8_t>(524288 - 700 + k * c.chunkBytes + i));
    }
    EXPECT_EQ(ring_.Unread(), c.unread - c.chunks * c.chunkBytes);
  }
}

// After the writer has lapped the reader, the first chunk still comes from the read position;
// the read counter then jumps so that the newest ring-full stays, and delivery goes on from it.
TEST_F(RtcAudioTrackTest, ALappedRingKeepsTheNewestRingFull) {
  block_->readCounter = block_->writeCounter = 100;
  Write(600000);
  RecordingSink sink;
  track_->AddSink(&sink);
  track_->DeliverCapturedAudio({48000, 16, 2}, ring_);
  track_->RemoveSink(&sink);
  // The ring-full present when the call began: 273 whole chunks.
  ASSERT_EQ(sink.chunks.size(), 524288u / 1920);
  EXPECT_EQ(sink.chunks[0].bytes[0], block_->data[100]);
  EXPECT_EQ(ring_.Unread(), 128u + 1920);
  // The read counter moved by 75,712 after the first chunk, so that the newest ring-full
  // stays: the second chunk starts there.
  EXPECT_EQ(sink.chunks[1].bytes[0], static_cast<uint8_t>(100 + 75712));
}

// The other process writes while this one delivers: one call ends with the chunks that were
// there when it began, however fast the writer keeps ahead.
TEST_F(RtcAudioTrackTest, ACallDeliversOnlyTheChunksPresentWhenItBegan) {
  struct KeepingAhead : RecordingSink {
    void OnData(const void* data, int bits, int rate, int channels, int frames) override {
      RecordingSink::OnData(data, bits, rate, channels, frames);
      writeMore();
    }
    std::function<void()> writeMore;
  } sink;
  sink.writeMore = [this] { Write(2 * 1920); };
  Write(5 * 1920 + 100);
  track_->AddSink(&sink);
  track_->DeliverCapturedAudio({48000, 16, 2}, ring_);
  EXPECT_EQ(sink.chunks.size(), 5u);
  track_->DeliverCapturedAudio({48000, 16, 2}, ring_);
  track_->RemoveSink(&sink);
  EXPECT_EQ(sink.chunks.size(), 5u + 10u);
}

TEST_F(RtcAudioTrackTest, SinksAreCalledPerEntryAndRemovedTogether) {
  RecordingSink twice, once;
  track_->AddSink(&twice);
  track_->AddSink(&once);
  track_->AddSink(&twice);
  Write(1920);
  track_->DeliverCapturedAudio({48000, 16, 2}, ring_);
  EXPECT_EQ(twice.chunks.size(), 2u);
  EXPECT_EQ(once.chunks.size(), 1u);
  track_->RemoveSink(&twice);
  Write(1920);
  track_->DeliverCapturedAudio({48000, 16, 2}, ring_);
  EXPECT_EQ(twice.chunks.size(), 2u);
  EXPECT_EQ(once.chunks.size(), 2u);
  track_->RemoveSink(&once);
  // With no sink the chunks are consumed all the same.
  Write(4000);
  track_->DeliverCapturedAudio({48000, 16, 2}, ring_);
  EXPECT_EQ(ring_.Unread(), 160u);
}

// The format is the desktop proxy's word: a chunk that is empty or does not fit the delivery
// buffer is refused whole, with one error for each format in a row.
TEST_F(RtcAudioTrackTest, FormatsWithoutAUsableChunkAreRefused) {
  test::ScopedLogCapture logs;
  RecordingSink sink;
  track_->AddSink(&sink);
  Write(100000);
  for (const PCMAudioFormat& format :
       {PCMAudioFormat{}, PCMAudioFormat{99, 16, 2}, PCMAudioFormat{48000, 16, 0},
        PCMAudioFormat{48000, 7, 2}, PCMAudioFormat{204900, 16, 8},
        PCMAudioFormat{4000000000u, 32, 4000000000u}}) {
    SCOPED_TRACE(format.sampleRate);
    logs->Clear();
    track_->DeliverCapturedAudio(format, ring_);
    track_->DeliverCapturedAudio(format, ring_);
    EXPECT_TRUE(sink.chunks.empty());
    EXPECT_EQ(ring_.Unread(), 100000u);
    size_t errors = 0;
    for (const auto& line : logs->Lines())
      if (line.level == Logger::Error && line.component == "audio_ctw") ++errors;
    EXPECT_EQ(errors, 1u);
  }
  // The largest chunk that fits: 8 channels at 204,800 Hz.
  track_->DeliverCapturedAudio({204800, 16, 8}, ring_);
  EXPECT_EQ(sink.chunks.size(), 3u);
  track_->RemoveSink(&sink);
}

TEST_F(RtcAudioTrackTest, ReportsALiveTrackThatNothingChanges) {
  test::ScopedLogCapture logs;
  Logger::Instance()->ApplyRegexRules({{std::regex("audio_c.*"), Logger::Trace}});
  track_ = RtcAudioTrack::Create(logger_, "desktopaudio");
  logs->Clear();  // the fixture's track has gone
  struct Observer : webrtc::ObserverInterface {
    void OnChanged() override { ++changes; }
    int changes = 0;
  } observer;
  track_->RegisterObserver(&observer);
  EXPECT_EQ(track_->kind(), "audio");
  EXPECT_EQ(track_->id(), "desktopaudio");
  EXPECT_FALSE(track_->set_enabled(false));
  EXPECT_TRUE(track_->enabled());
  EXPECT_TRUE(track_->set_state(webrtc::MediaStreamTrackInterface::kEnded));
  EXPECT_EQ(track_->state(), webrtc::MediaStreamTrackInterface::kLive);
  EXPECT_EQ(observer.changes, 0);
  int level = 7;
  EXPECT_FALSE(track_->GetSignalLevel(&level));
  EXPECT_EQ(level, 7);
  EXPECT_EQ(track_->GetRenderer(), nullptr);
  EXPECT_EQ(track_->GetAudioProcessor(), nullptr);
  track_->UnregisterObserver(&observer);

  auto* source = track_->GetSource();
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->state(), webrtc::MediaSourceInterface::kEnded);
  source->SetVolume(3);
  source->RegisterObserver(&observer);
  source->UnregisterObserver(&observer);
  source->RegisterAudioObserver(nullptr);
  source->UnregisterAudioObserver(nullptr);

  Write(1920);
  track_->DeliverCapturedAudio({48000, 16, 2}, ring_);
  track_ = nullptr;
  const std::vector<std::string> track = logs->Messages("audio_ctw");
  const std::vector<std::string> expected = {
      "zarn::RtcAudioTrack::RegisterObserver",
      "zarn::RtcAudioTrack::kind",
      "zarn::RtcAudioTrack::id",
      "zarn::RtcAudioTrack::set_enabled",
      "zarn::RtcAudioTrack::enabled",
      "zarn::RtcAudioTrack::set_state",
      "zarn::RtcAudioTrack::state",
      "zarn::RtcAudioTrack::GetSignalLevel",
      "zarn::RtcAudioTrack::GetRenderer",
      "zarn::RtcAudioTrack::UnregisterObserver",
      "Delivering audio samples of size: 1920,Format: ch:2,hz:48000,bps:16",
      "zarn::RtcAudioTrack::~RtcAudioTrack"};
  EXPECT_EQ(track, expected);
  const std::vector<std::string> sourceLines = {"zarn::RtcAudioSource::state",
                                                "zarn::RtcAudioSource::SetVolume",
                                                "zarn::RtcAudioSource::RegisterObserver",
                                                "zarn::RtcAudioSource::UnregisterObserver",
                                                "zarn::RtcAudioSource::RegisterAudioObserver",
                                                "zarn::RtcAudioSource::UnregisterAudioObserver",
                                                "zarn::RtcAudioSource::~RtcAudioSource"};
  EXPECT_EQ(logs->Messages("audio_cw"), sourceLines);
  Logger::Instance()->ApplyRegexRules({});
}

}  // namespace
}  // namespace zarn
