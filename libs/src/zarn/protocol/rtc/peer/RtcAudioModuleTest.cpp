/*
 * Drives the module from both ends: a fake stack callback renders a running ramp of samples, and
 * the fixture emits pulls on the puller as a consumer would. Since every rendered sample has its
 * own place in the ramp, a lost, repeated or reordered frame shows up as a wrong value. A manual
 * clock steps across the silence timeout, and captured log lines confirm the path a pull took. The
 * last test uses real threads to check that detaching waits for a running pull.
 */
#include "zarn/protocol/rtc/peer/RtcAudioModule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <thread>
#include <vector>

#include "rtc/RefCountedObject.h"
#include "rtc/ScopedRefPtr.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"

namespace zarn {
namespace {

// The stack's side: every render pull gives the next samples of the ramp 0, 1, 2, ...; a test
// may hold a pull inside the callback until it lets it go.
class RampTransport : public webrtc::AudioTransport {
 public:
  int32_t RecordedDataIsAvailable(const void*, size_t, size_t, size_t, uint32_t, uint32_t, int32_t,
                                  uint32_t, bool, uint32_t&) override {
    return 0;
  }
  int32_t NeedMorePlayData(size_t, size_t, size_t, uint32_t, void*, size_t&, int64_t*,
                           int64_t*) override {
    return 0;
  }
  // Writes 16-bit samples whatever bit depth is passed, so tests that render must pull 16-bit
  // formats.
  void PullRenderData(int, int, size_t channels, size_t frames, void* audio, int64_t* elapsed,
                      int64_t* ntp) override {
    ++calls;
    // Raised before the wait below, so a test can tell that a pull is now held in here.
    inside = true;
    while (hold.load()) std::this_thread::yield();
    auto* samples = static_cast<int16_t*>(audio);
    // The ramp runs on across calls and counts samples, not frames: a stereo chunk of 480 frames
    // advances it by 960.
    for (size_t k = 0; k < frames * channels; ++k) samples[k] = static_cast<int16_t>(next++);
    *elapsed = 7;
    *ntp = 9;
    inside = false;
  }
  std::atomic<int> calls{0};
  std::atomic<bool> hold{false};
  std::atomic<bool> inside{false};
  int next = 0;
};

class RtcAudioModuleTest : public ::testing::Test {
 protected:
  RtcAudioModuleTest() {
    // Set before the module is built, because its constructor already writes a trace line that a
    // test looks for.
    Logger::Instance()->ApplyRegexRules({{std::regex("audiom"), Logger::Trace}});
    module_ = new rtc::RefCountedObject<RtcAudioModule>(log_);
    module_->SetAudioPuller(puller_);
  }
  // The logger is shared by the whole process, so the trace rule is taken back for later tests.
  ~RtcAudioModuleTest() override { Logger::Instance()->ApplyRegexRules({}); }
  std::vector<int16_t> Pull(unsigned frames, const RDClientAudioStreamDescription& d = {}) {
    // Two samples per frame, for stereo. The -1 fill shows which samples a pull left untouched.
    std::vector<int16_t> out(frames * 2, -1);
    puller_->pull(d, frames, out.data());
    return out;
  }

  // Members are destroyed in reverse order, so clock, log capture and puller outlive the module's
  // last reference.
  test::ManualClock clock_;
  test::ScopedLogCapture capture_;
  std::shared_ptr<Logger::LogComponent> log_ = Logger::Instance()->CreateComponent("peer", {});
  std::shared_ptr<RDClientAudioStreamPuller> puller_ =
      std::make_shared<RDClientAudioStreamPuller>();
  rtc::scoped_refptr<RtcAudioModule> module_;
  RampTransport transport_;
};

TEST_F(RtcAudioModuleTest, WholeChunksGoStraightInAndTheSurplusServesTheNextPull) {
  module_->RegisterAudioCallback(&transport_);
  module_->OnIncomingAudioPacket();
  EXPECT_TRUE(puller_->active.Get());
  // The rows build on each other: `calls` is a running total, and ring and ramp carry over from
  // row to row.
  struct Row {
    unsigned frames;
    int calls;            // render pulls of the stack in all
    uint64_t kept;        // bytes in the leftover ring afterwards
    int16_t first, last;  // first and last sample delivered
  };
  const Row rows[] = {
      {1000, 3, 1760, 0, 1999},     // 480 + 480 + 40, 440 frames kept
      {1000, 5, 1600, 2000, 3999},  // 440 kept + 480 + 80, 400 frames kept
      {100, 5, 1200, 4000, 4199},   // from the ring alone
      {300, 5, 0, 4200, 4799},      // the ring exactly
      {200, 6, 1120, 4800, 5199},   // one chunk, 280 frames kept
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.frames);
    const auto out = Pull(row.frames);
    // The ramp must continue without a gap across the border between ring and fresh chunks.
    for (size_t k = 0; k < out.size(); ++k)
      ASSERT_EQ(out[k], static_cast<int16_t>(row.first + k)) << k;
    EXPECT_EQ(out.back(), row.last);
    EXPECT_EQ(transport_.calls.load(), row.calls);
    EXPECT_EQ(module_->LeftoverBytes(), row.kept);
  }
  EXPECT_TRUE(capture_->Contains("Pulling audio requested frames: 1000, webrtcframes: 480"));
  EXPECT_TRUE(capture_->Contains("We have leftover frames: 440"));
  // This line logs the count after subtracting the chunk, 1000 - 480 = 520; the leftover line
  // below logs the 40 frames still wanted.
  EXPECT_TRUE(capture_->Contains(
      "Pulled render data directly. Frames left: 520, pulled: 480 elapsed: 7, ntp: 9"));
  EXPECT_TRUE(capture_->Contains(
      "Pulled leftover frames. Frames left: 40, pulled: 480 elapsed: 7, ntp: 9"));
}

TEST_F(RtcAudioModuleTest, SilenceAfterTheTimeoutKeepsTheLeftoverFirstAndClearsTheFlag) {
  // Before RegisterAudioCallback nothing is written.
  EXPECT_EQ(Pull(480)[0], -1);
  module_->RegisterAudioCallback(&transport_);
  // A callback but no packet yet: silence, and the flag stays off.
  auto out = Pull(480);
  for (int16_t v : out) ASSERT_EQ(v, 0);
  EXPECT_FALSE(puller_->active.Get());
  EXPECT_EQ(transport_.calls.load(), 0);

  std::vector<bool> changes;
  // Connected after the first silent pull, so the record starts with the change made by the first
  // packet.
  puller_->active.Changed.connect([&](const bool& v) { changes.push_back(v); });
  module_->OnIncomingAudioPacket();
  // Three chunks make 1440 frames, so 440 stay in the ring, starting at sample 2000.
  Pull(1000);
  clock_.AdvanceMs(150);
  Pull(100);  // 150 ms is not yet beyond the timeout
  EXPECT_TRUE(puller_->active.Get());
  clock_.AdvanceMs(1);
  // The 340 frames left after the pull of 100 come first, from sample 2200 on; the other 660 are
  // silence.
  out = Pull(1000);
  for (int k = 0; k < 680; ++k) ASSERT_EQ(out[k], 2200 + k) << k;  // the 340 frames kept
  for (size_t k = 680; k < out.size(); ++k) ASSERT_EQ(out[k], 0) << k;
  EXPECT_FALSE(puller_->active.Get());
  EXPECT_EQ(module_->LeftoverBytes(), 0u);
  // All three came from the first pull of 1000; neither the ring nor silence calls the stack.
  EXPECT_EQ(transport_.calls.load(), 3);
  EXPECT_TRUE(capture_->Contains("Returning silence"));

  module_->OnIncomingAudioPacket();
  EXPECT_EQ(changes, (std::vector<bool>{true, false, true}));

  // A longer timeout from the connection.
  module_->SetSilenceTimeout(TimeVal::FromSeconds(1));
  clock_.AdvanceMs(900);
  // Three chunks of 960 samples were rendered so far, so the ramp resumes at 2880: silence used up
  // none of it.
  EXPECT_EQ(Pull(480)[0], static_cast<int16_t>(2880));
}

TEST_F(RtcAudioModuleTest, FormatsOutsideTheBoundsGiveSilenceAndOneLine) {
  module_->RegisterAudioCallback(&transport_);
  module_->OnIncomingAudioPacket();
  // In turn: a rate whose 10-ms chunk has 0 frames, no bits, no channels, and a chunk of 15360
  // bytes against a scratch of 8192.
  const RDClientAudioStreamDescription refused[] = {
      {1, 99, 16, 2}, {1, 48000, 0, 2}, {1, 48000, 16, 0}, {1, 96000, 16, 8}};
  for (const auto& d : refused) {
    capture_->Clear();
    std::vector<uint8_t> out(2048, 0xEE);
    puller_->pull(d, 16, out.data());
    const size_t bytes = 16 * BytesPerFrame(d);
    // Exactly the requested frames are zeroed, 16 * 16 = 256 bytes for the last format; the bytes
    // behind them keep their fill.
    for (size_t k = 0; k < out.size(); ++k) ASSERT_EQ(out[k], k < bytes ? 0 : 0xEE) << k;
    const auto lines = capture_->Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& l) { return l.level == Logger::Error; }),
              1);
  }
  EXPECT_EQ(transport_.calls.load(), 0);
}

TEST_F(RtcAudioModuleTest, StubsAnswerTheirFixedValues) {
  bool flag = false;
  EXPECT_EQ(module_->TimeUntilNextProcess(), 100000000);
  EXPECT_TRUE(module_->Initialized());
  EXPECT_FALSE(module_->Playing());
  EXPECT_FALSE(module_->Recording());
  EXPECT_FALSE(module_->PlayoutIsInitialized());
  EXPECT_FALSE(module_->BuiltInAECIsAvailable());
  EXPECT_EQ(module_->EnableBuiltInAEC(true), -1);
  EXPECT_EQ(module_->InitPlayout(), 0);
  EXPECT_EQ(module_->StartPlayout(), 0);
  EXPECT_EQ(module_->StereoPlayoutIsAvailable(&flag), 0);
  EXPECT_TRUE(flag);
  // Reset so that the next call has to write the flag itself.
  flag = false;
  EXPECT_EQ(module_->StereoRecording(&flag), 0);
  EXPECT_TRUE(flag);
  // An arbitrary mark that shows PlayoutDelay does not write through its pointer.
  uint16_t delay = 77;
  EXPECT_EQ(module_->PlayoutDelay(&delay), 0);
  EXPECT_EQ(delay, 77);
  for (const char* name :
       {"zarn::RtcAudioModule::RtcAudioModule", "zarn::RtcAudioModule::TimeUntilNextProcess",
        "zarn::RtcAudioModule::Playing", "zarn::RtcAudioModule::StartPlayout",
        "zarn::RtcAudioModule::StereoRecording"}) {
    EXPECT_TRUE(capture_->Contains(name)) << name;
  }
  EXPECT_FALSE(capture_->Contains("zarn::RtcAudioModule::PlayoutDelay"));
}

// A pull held inside the stack's callback on another thread: replacing the puller and releasing
// the module return only after it.
TEST_F(RtcAudioModuleTest, ReplacingThePullerWaitsForAPullOnAnotherThread) {
  module_->RegisterAudioCallback(&transport_);
  module_->OnIncomingAudioPacket();
  // Set before the thread starts, so its pull is certain to be held.
  transport_.hold = true;
  std::thread pulling([&] { Pull(480); });
  while (!transport_.inside.load()) std::this_thread::yield();
  std::atomic<bool> replaced{false};
  std::thread replacing([&] {
    module_->SetAudioPuller(nullptr);
    replaced = true;
  });
  // Gives the replacing thread a chance to run on while the pull is still held.
  for (int k = 0; k < 1000; ++k) std::this_thread::yield();
  EXPECT_FALSE(replaced.load());
  // Must come before the joins: both threads depend on the held pull finishing.
  transport_.hold = false;
  replacing.join();
  pulling.join();
  EXPECT_TRUE(replaced.load());
  EXPECT_EQ(Pull(480)[0], -1);  // detached
}

}  // namespace
}  // namespace zarn
