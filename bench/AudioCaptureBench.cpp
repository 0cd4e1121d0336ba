// The desktop audio road from the capture callback to the sender: a scripted stream thread
// delivers 5-ms buffers to the capture, which writes the ring and posts the format to its owner;
// the owner hands it to the track's DeliverCapturedAudio on that thread, and the sink's OnData of
// the chunk that the buffer completed stops the clock. The reference carries the same buffers
// through a plain SPSC ring and one condition-variable wake. Also: the track's delivery and the
// downmixer allocate nothing once they have run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "AllocationsAfterFirstCall.h"
#include "BenchRatio.h"
#include "zarn/audio/RtAudioCapture.h"
#include "zarn/audio/testing/ScriptedAudioBackend.h"
#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/protocol/rtc/peer/AudioChannelConverter.h"
#include "zarn/protocol/rtc/proxy/desktop/server/RtcAudioTrack.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kFrames = 240;               // 5 ms at 48 kHz
constexpr uint32_t kBufferBytes = kFrames * 4;  // 16-bit stereo
constexpr uint32_t kChunkBytes = 1920;

zarn::LogComponentPtr Log() { return zarn::Logger::Instance()->CreateComponent("bench.audio", {}); }

// Latencies of every second buffer (the one that completes a chunk), in microseconds.
struct Latencies {
  std::vector<double> us;
  void Report(benchmark::State& state) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
};

double Seconds(benchmark::State& state) { return double(state.range(0)); }

void BM_CaptureToSink(benchmark::State& state) {
  Latencies latencies;
  latencies.us.reserve(20000);
  for (auto _ : state) {
    auto system = std::make_shared<zarn::test::ScriptedAudioSystem>();
    zarn::AudioDeviceInfo speakers;
    speakers.name = "Speakers";
    speakers.outputChannels = 2;
    speakers.preferredSampleRate = 48000;
    system->SetDevices({speakers});
    auto control = zarn::ThreadRunnerStdThread::Create("bench_ctl", zarn::ThreadPriority::Normal);
    auto owner = zarn::ThreadRunnerStdThread::Create("bench_owner", zarn::ThreadPriority::Normal);
    std::vector<uint8_t> block(zarn::AudioRingBuffer::kBlockSize);
    auto ring = std::make_shared<zarn::AudioRingBuffer>(block.data());
    auto track = zarn::RtcAudioTrack::Create(Log(), "desktopaudio");
    std::atomic<Clock::time_point::rep> sent{0};
    std::atomic<int> delivered{0};
    struct Sink : webrtc::AudioTrackSinkInterface {
      std::atomic<Clock::time_point::rep>* sent;
      std::atomic<int>* delivered;
      std::vector<double>* us;
      void OnData(const void*, int, int, int, int) override {
        const auto now = Clock::now().time_since_epoch().count();
        us->push_back(double(now - sent->load()) / 1000.0);
        ++*delivered;
      }
    } sink;
    sink.sent = &sent;
    sink.delivered = &delivered;
    sink.us = &latencies.us;
    track->AddSink(&sink);
    std::unique_ptr<zarn::RtAudioCapture> capture;
    owner->RunSync([&] {
      capture =
          std::make_unique<zarn::RtAudioCapture>(Log(), false, system->Factory(), control.get());
      capture->SetThreadRunner(owner.get());
      capture->SetRingBuffer(ring);
      capture->AudioCaptured.connect(
          [&](const zarn::PCMAudioFormat& format) { track->DeliverCapturedAudio(format, *ring); });
      capture->Start();
    });
    zarn::RtAudioCapture::DrainRunner(control.get(), zarn::TimeVal(5, 0));
    owner->RunSync([] {});
    const auto end = Clock::now() + std::chrono::duration<double>(Seconds(state));
    std::vector<int16_t> samples(kFrames * 2, 1);
    for (int n = 0; Clock::now() < end; ++n) {
      // Every second buffer completes a chunk: that one is timed.
      if (n % 2 == 1) sent = Clock::now().time_since_epoch().count();
      system->DeliverSamples(0, samples);
      if (n % 2 == 1)
        while (delivered.load() < (n + 1) / 2) std::this_thread::yield();
      std::this_thread::sleep_until(Clock::now() + std::chrono::microseconds(500));
    }
    owner->RunSync([&] { capture.reset(); });
    track->RemoveSink(&sink);
    control.reset();
  }
  latencies.Report(state);
}
BENCHMARK(BM_CaptureToSink)->Arg(10)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The reference: the same buffers copied on their own thread into a plain SPSC ring, one
// condition-variable wake, and a consumer thread that takes the chunk.
void BM_SpscRingAndWake(benchmark::State& state) {
  Latencies latencies;
  latencies.us.reserve(20000);
  for (auto _ : state) {
    std::vector<uint8_t> ring(524288);
    std::atomic<uint32_t> head{0}, tail{0};
    std::mutex mutex;
    std::condition_variable wake;
    bool pending = false, quit = false;
    std::atomic<Clock::time_point::rep> sent{0};
    std::atomic<int> delivered{0};
    std::vector<uint8_t> chunk(kChunkBytes);
    std::thread consumer([&] {
      for (;;) {
        {
          std::unique_lock lock(mutex);
          wake.wait(lock, [&] { return pending || quit; });
          if (quit) return;
          pending = false;
        }
        while (head.load(std::memory_order_acquire) - tail.load() >= kChunkBytes) {
          const uint32_t t = tail.load();
          for (uint32_t i = 0; i < kChunkBytes; ++i) chunk[i] = ring[(t + i) & (524288 - 1)];
          tail.store(t + kChunkBytes, std::memory_order_release);
          const auto now = Clock::now().time_since_epoch().count();
          latencies.us.push_back(double(now - sent.load()) / 1000.0);
          ++delivered;
        }
      }
    });
    std::vector<uint8_t> buffer(kBufferBytes, 1);
    const auto end = Clock::now() + std::chrono::duration<double>(Seconds(state));
    for (int n = 0; Clock::now() < end; ++n) {
      if (n % 2 == 1) sent = Clock::now().time_since_epoch().count();
      std::thread([&] {
        const uint32_t h = head.load(std::memory_order_relaxed);
        for (uint32_t i = 0; i < kBufferBytes; ++i) ring[(h + i) & (524288 - 1)] = buffer[i];
        head.store(h + kBufferBytes, std::memory_order_release);
        {
          std::lock_guard lock(mutex);
          pending = true;
        }
        wake.notify_one();
      }).join();
      if (n % 2 == 1)
        while (delivered.load() < (n + 1) / 2) std::this_thread::yield();
      std::this_thread::sleep_until(Clock::now() + std::chrono::microseconds(500));
    }
    {
      std::lock_guard lock(mutex);
      quit = true;
    }
    wake.notify_one();
    consumer.join();
  }
  latencies.Report(state);
}
BENCHMARK(BM_SpscRingAndWake)->Arg(10)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_TrackDeliveryAllocations(benchmark::State& state) {
  std::vector<uint8_t> block(zarn::AudioRingBuffer::kBlockSize);
  zarn::AudioRingBuffer ring(block.data());
  auto track = zarn::RtcAudioTrack::Create(Log(), "desktopaudio");
  struct Sink : webrtc::AudioTrackSinkInterface {
    void OnData(const void* data, int, int, int, int) override { benchmark::DoNotOptimize(data); }
  } sink;
  track->AddSink(&sink);
  std::vector<uint8_t> in(kChunkBytes, 1);
  zarn::bench::CountAllocationsAfterFirstCall(state, [&] {
    ring.Write(in.data(), kChunkBytes);
    track->DeliverCapturedAudio({48000, 16, 2}, ring);
  });
  track->RemoveSink(&sink);
}
BENCHMARK(BM_TrackDeliveryAllocations);

void BM_DownmixerAllocations(benchmark::State& state) {
  zarn::AudioChannelDownmixer downmixer(2);
  std::vector<int16_t> samples(480 * 6, 100);
  zarn::bench::CountAllocationsAfterFirstCall(state, [&] {
    int32_t channels = 6;
    benchmark::DoNotOptimize(downmixer.Convert(samples.data(), 16, 48000, 6, 480, &channels));
  });
}
BENCHMARK(BM_DownmixerAllocations);

}  // namespace

int main(int argc, char** argv) {
  // The median latency against the reference's: shown, with the 1 ms budget checked by eye in
  // the counters (a ratio of two sub-millisecond medians says little on its own).
  return zarn::bench::RunWithRatios(
      argc, argv, {{"BM_CaptureToSink/10", "BM_SpscRingAndWake/10", "median_us", 0}});
}
