// The audio library on a PulseAudio server of the test's own: device listings on several threads
// at once; and the playback end to end, where a 440 Hz tone handed to the playback through its
// puller is played into the default sink, and the capture over the same audio library records
// it from the sink's monitor.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <numbers>
#include <thread>
#include <vector>

#include "win32/SimCore.h"
#include "zarn/audio/AudioBackend.h"
#include "zarn/audio/RDAudioPlaybackRtAudio.h"
#include "zarn/audio/RtAudioCapture.h"
#include "zarn/audio/testing/PulseAudioServer.h"
#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/base/testing/ScopedTempDir.h"

// The sound server's client library, loaded with the audio library, keeps a few blocks for the
// process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpulse.so.0\n"; }

namespace zarn {
namespace {

// The capture, the playback and the devices poller each list the devices on threads of their
// own, at any moment. Every listing sees the server's devices, and none waits forever.
TEST(RtAudioBackendPulseTest, ListingsOnSeveralThreadsAtOnceEachSeeEveryDevice) {
  ZARN_SKIP_WITHOUT_PULSEAUDIO();
  win32::sim::ScopedSimRoot root;
  test::ScopedTempDir dir;
  test::PulseAudioServer pulse(
      dir.path(), {"load-module module-null-sink sink_name=zarn_one rate=48000 channels=2 "
                   "sink_properties=device.description=one",
                   "load-module module-null-sink sink_name=zarn_two rate=48000 channels=2 "
                   "sink_properties=device.description=two",
                   "set-default-sink zarn_one"});
  ASSERT_TRUE(pulse.Up()) << "the test's PulseAudio did not come up; see " << pulse.LogPath();

  constexpr int kThreads = 4;
  constexpr int kRounds = 15;
  std::vector<std::future<std::vector<std::string>>> listings;
  for (int t = 0; t < kThreads; ++t) {
    listings.push_back(std::async(std::launch::async, [] {
      std::vector<std::string> wrong;
      for (int round = 0; round < kRounds; ++round) {
        const std::unique_ptr<AudioBackend> audio = CreateRtAudioBackend();
        const std::vector<uint32_t> ids = audio->DeviceIds();
        size_t outputs = 0, inputs = 0;
        for (const uint32_t id : ids) {
          const auto info = audio->GetDeviceInfo(id);
          if (info && info->outputChannels > 0) ++outputs;
          if (info && info->inputChannels > 0) ++inputs;
        }
        // Two sinks, each with its monitor.
        if (ids.size() != 4 || outputs != 2 || inputs != 2)
          wrong.push_back(std::to_string(ids.size()) + " devices, " + std::to_string(outputs) +
                          " outputs, " + std::to_string(inputs) + " inputs");
        (void)audio->DefaultOutputDevice();
      }
      return wrong;
    }));
  }
  for (auto& listing : listings) {
    if (listing.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      // A thread stuck in the library cannot be joined: end here rather than hang the run.
      std::fprintf(stderr, "A device listing did not return within 120 s\n");
      std::_Exit(1);
    }
    for (const std::string& wrong : listing.get()) ADD_FAILURE() << wrong;
  }
}

// The devices poller's thread is never stopped: the process may end while it lists the devices.
TEST(RtAudioBackendPulseTest, TheProcessEndsCleanlyWhileThreadsListDevices) {
  ZARN_SKIP_WITHOUT_PULSEAUDIO();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  win32::sim::ScopedSimRoot root;
  test::ScopedTempDir dir;
  test::PulseAudioServer pulse(
      dir.path(), {"load-module module-null-sink sink_name=zarn_one rate=48000 channels=2 "
                   "sink_properties=device.description=one"});
  ASSERT_TRUE(pulse.Up()) << "the test's PulseAudio did not come up; see " << pulse.LogPath();
  EXPECT_EXIT(
      {
        std::atomic<int> listings{0};
        for (int t = 0; t < 3; ++t) {
          std::thread([&listings] {
            while (true) {
              (void)CreateRtAudioBackend()->DeviceIds();
              ++listings;
            }
          }).detach();
        }
        while (listings.load() < 10) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RDAudioPlaybackPulseTest, AToneFromThePullerIsPlayedIntoTheDefaultSink) {
  ZARN_SKIP_WITHOUT_PULSEAUDIO();
  win32::sim::ScopedSimRoot root;
  test::ScopedLogCapture logs;
  test::ScopedTempDir dir;
  test::PulseAudioServer pulse(
      dir.path(), {"load-module module-null-sink sink_name=zarn_play rate=48000 channels=2",
                   "set-default-sink zarn_play", "set-default-source zarn_play.monitor"});
  ASSERT_TRUE(pulse.Up()) << "the test's PulseAudio did not come up; see " << pulse.LogPath();

  // The viewer's side: a 440 Hz tone, written in whatever format the playback asks for.
  auto puller = std::make_shared<RDClientAudioStreamPuller>();
  std::atomic<uint64_t> pulled{0};
  uint64_t phase = 0;  // only touched on the stream thread
  puller->pull.connect([&](const RDClientAudioStreamDescription& d, unsigned frames, void* data) {
    auto* out = static_cast<int16_t*>(data);
    for (unsigned f = 0; f < frames; ++f, ++phase) {
      const double x = std::sin(2 * std::numbers::pi * 440.0 * double(phase) / d.sampleRate);
      for (uint32_t c = 0; c < d.channels; ++c) out[f * d.channels + c] = int16_t(12000 * x);
    }
    pulled += frames;
  });

  auto owner = ThreadRunnerStdThread::Create("playback_owner", ThreadPriority::Normal);
  // A poller that never polls: following the default device is the unit tests' business.
  test::ManualClock clock;
  test::ManualRunner pollRunner(clock);
  AudioDevicesPoller poller(&pollRunner, &CreateRtAudioBackend);
  auto log = Logger::Instance()->CreateComponent("test", {});
  std::unique_ptr<RDAudioPlaybackRtAudio> playback;
  owner->RunSync([&] {
    playback = std::make_unique<RDAudioPlaybackRtAudio>(
        log, owner.get(), "",
        RDAudioPlaybackRtAudio::Seams{&CreateRtAudioBackend, &poller, &SafeToUseRtAudioPlayback});
    playback->SetAudioStreamPuller(puller);
  });
  puller->active.Set(true);

  auto block = std::make_unique<AudioRingBuffer::Layout>();
  auto ring = std::make_shared<AudioRingBuffer>(block.get());
  std::unique_ptr<RtAudioCapture> capture;
  PCMAudioFormat format;
  owner->RunSync([&] {
    capture = std::make_unique<RtAudioCapture>(log, true);
    capture->SetThreadRunner(owner.get());
    capture->SetRingBuffer(ring);
    capture->AudioCaptured.connect([&](const PCMAudioFormat& f) { format = f; });
    capture->Start();
  });
  // Two seconds of recording, or give up after ten.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ring->WriteCounter() < 48000u * 4 * 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  owner->RunSync([&] {
    capture->Stop();
    playback->StopPlayback();
  });
  EXPECT_TRUE(RtAudioCapture::DrainAudioControlThread(TimeVal(2, 0)));
  owner->RunSync([&] {
    capture.reset();
    playback.reset();
  });

  EXPECT_GT(pulled.load(), 24000u);
  ASSERT_EQ(format.bitsPerSample, 16u);
  ASSERT_GE(format.channels, 1u);
  ASSERT_GT(format.sampleRate, 0u);
  // The last half second of the left channel.
  const uint32_t frameBytes = format.channels * 2;
  const uint32_t frames = format.sampleRate / 2;
  const uint32_t written = ring->WriteCounter();
  ASSERT_GE(written, frames * frameBytes);
  std::vector<double> left;
  for (uint32_t f = 0; f < frames; ++f) {
    int16_t sample = 0;
    const uint32_t at = written - (frames - f) * frameBytes;
    auto* bytes = reinterpret_cast<uint8_t*>(&sample);
    bytes[0] = block->data[at % AudioRingBuffer::kCapacity];
    bytes[1] = block->data[(at + 1) % AudioRingBuffer::kCapacity];
    left.push_back(sample);
  }
  const double margin = test::ToneMarginDb(left, 440, format.sampleRate, {300, 600, 1000});
  EXPECT_GT(margin, 20.0);
  if (HasFailure()) {
    for (const auto& line : logs->Messages("audio_rtaudio")) ADD_FAILURE() << line;
    for (const auto& line : logs->Messages("audio_cap_rtaudio")) ADD_FAILURE() << line;
  }
}

}  // namespace
}  // namespace zarn
