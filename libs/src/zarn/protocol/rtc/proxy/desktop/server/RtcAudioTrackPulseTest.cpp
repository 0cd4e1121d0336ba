// The desktop's audio end to end on a PulseAudio server of the test's own: a 1 kHz tone played
// into a null sink is captured from the sink's monitor by the capture over the real audio
// library into a shared ring, and another process hands it out through the audio track.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "win32/SimCore.h"
#include "zarn/audio/RtAudioCapture.h"
#include "zarn/audio/testing/PulseAudioServer.h"
#include "zarn/base/SharedMem.h"
#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ScopedTempDir.h"
#include "zarn/protocol/rtc/proxy/desktop/server/RtcAudioTrack.h"

// The sound server's client library, loaded with the audio library, keeps a few blocks for the
// process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpulse.so.0\n"; }

namespace zarn {
namespace {

// The track's end, in a process of its own: reads one capture format per message from `in`,
// delivers what the ring holds and, at the end of the messages, writes the tone's margin over
// its neighbours in dB (and the frames it got) to `out`.
[[noreturn]] void TrackProcess(const std::string& blockPath, int in, int out) {
  int code = 1;
  {
    SharedMem block;
    if (block.AttachSessionBlock(blockPath)) {
      AudioRingBuffer ring = AudioRingBuffer::OnBlock(block);
      struct Sink : webrtc::AudioTrackSinkInterface {
        void OnData(const void* data, int bits, int rate, int channels, int frames) override {
          if (bits != 16 || channels < 1) return;
          const auto* samples = static_cast<const int16_t*>(data);
          for (int k = 0; k < frames; ++k) left.push_back(samples[k * channels]);
          this->rate = rate;
        }
        std::vector<double> left;
        int rate = 0;
      } sink;
      auto track =
          RtcAudioTrack::Create(Logger::Instance()->CreateComponent("track", {}), "desktopaudio");
      track->AddSink(&sink);
      PCMAudioFormat format;
      while (::read(in, &format, sizeof(format)) == sizeof(format))
        track->DeliverCapturedAudio(format, ring);
      track->RemoveSink(&sink);
      std::string result = "0 0\n";
      if (sink.rate > 0 && sink.left.size() >= static_cast<size_t>(sink.rate) / 2) {
        // The last half second: the tone is surely playing by then.
        const std::vector<double> tail(sink.left.end() - sink.rate / 2, sink.left.end());
        result = std::to_string(test::ToneMarginDb(tail, 1000, sink.rate, {700, 1300, 2000})) +
                 " " + std::to_string(sink.left.size()) + "\n";
      }
      code =
          ::write(out, result.data(), result.size()) == static_cast<ssize_t>(result.size()) ? 0 : 2;
    }
  }
  ::_exit(code);
}

TEST(RtcAudioTrackPulseTest, AToneInTheSinkReachesTheTrackInAnotherProcess) {
  ZARN_SKIP_WITHOUT_PULSEAUDIO();
  win32::sim::ScopedSimRoot root;
  test::ScopedLogCapture logs;
  test::ScopedTempDir dir;
  test::PulseAudioServer pulse(
      dir.path(), {"load-module module-null-sink sink_name=zarn_null "
                   "rate=48000 channels=2",
                   "set-default-sink zarn_null", "set-default-source zarn_null.monitor"});
  ASSERT_TRUE(pulse.Up()) << "the test's PulseAudio did not come up; see " << pulse.LogPath();
  ASSERT_EQ(pulse.Pactl({"load-module", "module-sine", "sink=zarn_null", "frequency=1000"}), 0);

  SharedMem block;
  ASSERT_TRUE(block.CreateSealed(AudioRingBuffer::kBlockSize));
  auto ring = std::make_shared<AudioRingBuffer>(AudioRingBuffer::OnBlock(block));
  int messages[2], results[2];
  ASSERT_EQ(::pipe(messages), 0);
  ASSERT_EQ(::pipe(results), 0);
  const pid_t track = ::fork();
  ASSERT_GE(track, 0);
  if (track == 0) {
    ::close(messages[1]);
    ::close(results[0]);
    TrackProcess(block.Path(), messages[0], results[1]);
  }
  ::close(messages[0]);
  ::close(results[1]);

  {
    auto owner = ThreadRunnerStdThread::Create("capture_owner", ThreadPriority::Normal);
    std::unique_ptr<RtAudioCapture> capture;
    std::atomic<int> announced{0};
    owner->RunSync([&] {
      // The sound server shows the sink's monitor as an input device, the default one here: on
      // this system that is how what the host plays is captured.
      capture =
          std::make_unique<RtAudioCapture>(Logger::Instance()->CreateComponent("test", {}), true);
      capture->SetThreadRunner(owner.get());
      capture->SetRingBuffer(ring);
      // Each announcement is the desktop proxy's capture message.
      capture->AudioCaptured.connect([&](const PCMAudioFormat& format) {
        ++announced;
        (void)!::write(messages[1], &format, sizeof(format));
      });
      capture->Start();
    });
    // About a second and a half of audio, or give up after ten seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ring->WriteCounter() < 48000u * 4 * 3 / 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    owner->RunSync([&] {
      EXPECT_TRUE(capture->IsCapturing());
      capture->Stop();
    });
    EXPECT_TRUE(RtAudioCapture::DrainAudioControlThread(TimeVal(2, 0)));
    owner->RunSync([&] { capture.reset(); });
    EXPECT_GT(announced.load(), 0);
  }
  ::close(messages[1]);
  std::string result;
  char buffer[128];
  for (ssize_t n; (n = ::read(results[0], buffer, sizeof(buffer))) > 0;) result.append(buffer, n);
  ::close(results[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(track, &status, 0), track);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  double marginDb = 0;
  size_t frames = 0;
  std::istringstream(result) >> marginDb >> frames;
  EXPECT_GE(frames, 24000u) << result;
  EXPECT_GT(marginDb, 20.0) << result;
  if (HasFailure())
    for (const auto& line : logs->Messages("audio_cap_rtaudio")) ADD_FAILURE() << line;
}

}  // namespace
}  // namespace zarn
