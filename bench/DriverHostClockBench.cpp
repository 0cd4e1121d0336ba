// The virtual speaker's stream against the driver host's clock: 30 s of a running stream while
// kernel time follows the real one as zarn-sim-wdk-host moves it (on a thread of its own), read
// every 10 ms as an audio engine reads the play position; the share of reads that find no new
// frame ("stale"), beside the same stream against kernel time moved every 50 ms. Target: under
// 1 % stale (the counter); the ratio line compares the two shares.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "BenchRatio.h"
#include "driver/audio/SpeakerAdapter.h"
#include "driver/audio/SpeakerWaveStream.h"
#include "wdk/WdkSim.h"
#include "win32/SimCore.h"

namespace {

using namespace std::chrono_literals;
using namespace zarn::audiodriver;

// The speaker's stream running for 30 s against kernel time moved by a thread of its own: by
// the driver host's follower, or every `step` of the real clock; an engine reads the position
// every 10 ms.
void StaleFrames(benchmark::State& state, std::optional<std::chrono::milliseconds> step) {
  win32::sim::ScopedSimRoot root;
  win32::sim::KeepCallJournal(false);
  std::optional<wdk::sim::DriverHost> host;
  host.emplace(&::DriverEntry, "root\\ZarnDesktopVirtualSpeaker");
  if (!NT_SUCCESS(host->AddDevice()) || !NT_SUCCESS(host->Start()))
    return state.SkipWithError("no speaker");
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE format{};
  format.DataFormat.FormatSize = KSDATAFORMAT_WAVEFORMATEXTENSIBLE_SIZE;
  format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  format.WaveFormatExt.Format = {WAVE_FORMAT_EXTENSIBLE, 2, 48000, 48000 * 8, 8, 32, 22};
  format.WaveFormatExt.Samples.wValidBitsPerSample = 32;
  format.WaveFormatExt.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
  format.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  std::vector<uint8_t> bytes(format.DataFormat.FormatSize);
  std::memcpy(bytes.data(), &format, bytes.size());
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  auto stream = host->OpenStream(u"WaveSpeaker", 0, bytes, &status);
  if (!stream || !NT_SUCCESS(stream->AllocateBuffer(48000 * 8 / 10, 2)) ||
      !NT_SUCCESS(host->SetStreamState(*stream, KSSTATE_RUN)))
    return state.SkipWithError("no stream");
  auto* position = dynamic_cast<zarn::audiodriver::SpeakerWaveStream*>(stream->Notification());
  if (!position) return state.SkipWithError("not the speaker's stream");
  const auto duration = std::chrono::seconds(state.range(0));
  double stalePercent = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::thread clock([&] {
      if (step) {
        while (!stop) {
          std::this_thread::sleep_for(*step);
          wdk::sim::AdvanceTime(*step);
        }
        return;
      }
      wdk::sim::RealTimeFollower follower(50ms);
      while (!stop) std::this_thread::sleep_for(follower.Follow());
    });
    int reads = 0;
    int stale = 0;
    ULONG last = ~0u;
    const auto start = std::chrono::steady_clock::now();
    for (auto next = start + 10ms; next < start + duration; next += 10ms) {
      std::this_thread::sleep_until(next);
      KSAUDIO_POSITION now{};
      position->GetPosition(&now);
      if (reads++ > 0 && now.PlayOffset == last) ++stale;
      last = now.PlayOffset;
    }
    stop = true;
    clock.join();
    stalePercent = 100.0 * stale / std::max(reads - 1, 1);
  }
  state.counters["stale_percent"] = stalePercent;
  stream.reset();
  host->Remove();
}
void BM_StreamOnTheDriverHostClock(benchmark::State& state) { StaleFrames(state, std::nullopt); }
void BM_StreamOn50msSteps(benchmark::State& state) { StaleFrames(state, 50ms); }
BENCHMARK(BM_StreamOnTheDriverHostClock)->Arg(30)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_StreamOn50msSteps)->Arg(30)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  return zarn::bench::RunWithRatios(
      argc, argv,
      {{"BM_StreamOnTheDriverHostClock/30", "BM_StreamOn50msSteps/30", "stale_percent", 0}});
}
