// The playback's output callback for one 5 ms buffer (240 stereo frames): the pull through the
// puller, the ring consumer's lag check and read, against a plain copy of the same 960 bytes;
// and the callback's allocations once it has run once. Each iteration also writes the 960 bytes
// into the ring, as the viewer-audio publisher does, so that the read finds audio.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "AllocationsAfterFirstCall.h"
#include "BenchRatio.h"
#include "zarn/audio/AudioRingBufferConsumer.h"
#include "zarn/audio/MappedRingBuffer.h"
#include "zarn/audio/RDAudioPlaybackRtAudio.h"
#include "zarn/audio/testing/ScriptedAudioBackend.h"
#include "zarn/base/ThreadRunnerStdThread.h"

namespace {

using zarn::AudioRingBuffer;
constexpr uint32_t kFrames = 240;
constexpr uint32_t kBytes = kFrames * 4;

void BM_Memcpy960(benchmark::State& state) {
  std::vector<uint8_t> in(kBytes, 1), out(kBytes);
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), kBytes);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Memcpy960);

// A playing playback on a scripted library whose puller is served by the ring consumer.
struct Playing {
  Playing() {
    zarn::AudioDeviceInfo speakers;
    speakers.name = "Speakers";
    speakers.outputChannels = 2;
    speakers.preferredSampleRate = 48000;
    system->SetDevices({speakers});
    puller->pull.connect(
        [this](const RDClientAudioStreamDescription& d, unsigned frames, void* data) {
          consumer.Read(d, static_cast<int32_t>(frames), data, ring);
        });
    puller->active.Set(true);
    runner->RunSync([this] {
      playback = std::make_unique<zarn::RDAudioPlaybackRtAudio>(
          log, runner.get(), "Speakers",
          zarn::RDAudioPlaybackRtAudio::Seams{system->Factory(), &poller, [] { return true; }});
      playback->SetAudioStreamPuller(puller);
    });
    for (size_t i = 0; i < system->InstanceCount(); ++i)
      if (system->StreamOf(i).callback) stream = system->StreamOf(i);
  }
  ~Playing() {
    runner->RunSync([this] { playback.reset(); });
  }
  void Callback() {
    ring.Write(in.data(), kBytes);
    stream.callback(out.data(), nullptr, kFrames, 0, 0, stream.user);
    benchmark::DoNotOptimize(out.data());
  }

  zarn::LogComponentPtr log = zarn::Logger::Instance()->CreateComponent("bench.audio", {});
  std::unique_ptr<zarn::ThreadRunnerStdThread> runner =
      zarn::ThreadRunnerStdThread::Create("bench_playback", zarn::ThreadPriority::Normal);
  std::unique_ptr<zarn::ThreadRunnerStdThread> pollRunner =
      zarn::ThreadRunnerStdThread::Create("bench_poll", zarn::ThreadPriority::Normal);
  std::shared_ptr<zarn::test::ScriptedAudioSystem> system =
      std::make_shared<zarn::test::ScriptedAudioSystem>();
  zarn::AudioDevicesPoller poller{pollRunner.get(), system->Factory()};
  std::vector<uint8_t> block = std::vector<uint8_t>(AudioRingBuffer::kBlockSize);
  AudioRingBuffer ring{block.data()};
  zarn::AudioRingBufferConsumer consumer{log};
  std::shared_ptr<RDClientAudioStreamPuller> puller = std::make_shared<RDClientAudioStreamPuller>();
  std::unique_ptr<zarn::RDAudioPlaybackRtAudio> playback;
  zarn::test::ScriptedAudioSystem::Stream stream;
  std::vector<uint8_t> in = std::vector<uint8_t>(kBytes, 1);
  std::vector<uint8_t> out = std::vector<uint8_t>(kBytes);
};

void BM_PlaybackCallback(benchmark::State& state) {
  Playing playing;
  if (!playing.stream.callback) {
    state.SkipWithError("the playback opened no stream");
    return;
  }
  for (auto _ : state) playing.Callback();
}
BENCHMARK(BM_PlaybackCallback);

void BM_PlaybackCallbackAllocations(benchmark::State& state) {
  Playing playing;
  if (!playing.stream.callback) {
    state.SkipWithError("the playback opened no stream");
    return;
  }
  zarn::bench::CountAllocationsAfterFirstCall(state, [&] { playing.Callback(); });
}
BENCHMARK(BM_PlaybackCallbackAllocations);

}  // namespace

int main(int argc, char** argv) {
  // The target is an absolute one (under 2 µs above the copy); the ratio shows the relation.
  return zarn::bench::RunWithRatios(argc, argv,
                                    {{"BM_PlaybackCallback", "BM_Memcpy960", "time", 0}});
}
