// The allocations of both pull handlers of the viewer's audio (the older stack's audio device
// module and the zrtc road's puller) once they have served one pull: none is allowed. The
// reference is the same pull served by a handler that only fills the buffer.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "AllocationsAfterFirstCall.h"
#include "BenchRatio.h"
#include "rtc/RefCountedObject.h"
#include "rtc/ScopedRefPtr.h"
#include "zarn/protocol/rtc/peer/PeerConnectionAudioPullerImpl.h"
#include "zarn/protocol/rtc/peer/RtcAudioModule.h"
#include "zrtc/ZrtcSim.h"

namespace {

zarn::LogComponentPtr Log() { return zarn::Logger::Instance()->CreateComponent("bench.audio", {}); }

// The reference handler does nothing but the fill, so a count above zero here would come from the
// puller's own signal call and not from a pull handler.
void BM_FillOnlyPull(benchmark::State& state) {
  auto puller = std::make_shared<RDClientAudioStreamPuller>();
  puller->pull.connect([](const RDClientAudioStreamDescription&, unsigned frames, void* data) {
    // A frame is 4 bytes, two channels of 16 bits, so a pull of 1,000 frames fills exactly the
    // 4,000 bytes of `out`.
    std::memset(data, 1, frames * 4);
  });
  std::vector<uint8_t> out(1000 * 4);
  zarn::bench::CountAllocationsAfterFirstCall(
      state, [&] { puller->pull(RDClientAudioStreamDescription{}, 1000u, out.data()); });
}
BENCHMARK(BM_FillOnlyPull);

// Stands in for the audio source behind the module. PullRenderData writes a constant pattern into
// the caller's buffer and allocates nothing, so it adds nothing to the count.
class Transport : public webrtc::AudioTransport {
 public:
  int32_t RecordedDataIsAvailable(const void*, size_t, size_t, size_t, uint32_t, uint32_t, int32_t,
                                  uint32_t, bool, uint32_t&) override {
    return 0;
  }
  int32_t NeedMorePlayData(size_t, size_t, size_t, uint32_t, void*, size_t&, int64_t*,
                           int64_t*) override {
    return 0;
  }
  void PullRenderData(int, int, size_t channels, size_t frames, void* audio, int64_t*,
                      int64_t*) override {
    // The size takes 2 bytes a sample whatever the unnamed bit depth says: 480 frames of 2
    // channels make 1,920 bytes.
    std::memset(audio, 1, frames * channels * 2);
  }
};

// 1,000 frames a pull: whole chunks, the leftover ring and the scratch buffer all take part.
void BM_RtcAudioModulePullAllocations(benchmark::State& state) {
  Transport transport;
  rtc::scoped_refptr<zarn::RtcAudioModule> module(
      new rtc::RefCountedObject<zarn::RtcAudioModule>(Log()));
  auto puller = std::make_shared<RDClientAudioStreamPuller>();
  module->SetAudioPuller(puller);
  module->RegisterAudioCallback(&transport);
  std::vector<uint8_t> out(1000 * 4);
  zarn::bench::CountAllocationsAfterFirstCall(state, [&] {
    // This call is part of the counted work, so an allocation made by the packet notification
    // fails the benchmark just as one made by the pull does.
    module->OnIncomingAudioPacket();
    puller->pull(RDClientAudioStreamDescription{}, 1000u, out.data());
  });
  // The module holds a raw pointer to the stack's `transport`, so it is unregistered before the
  // locals go.
  module->RegisterAudioCallback(nullptr);
}
BENCHMARK(BM_RtcAudioModulePullAllocations);

void BM_PeerConnectionAudioPullAllocations(benchmark::State& state) {
  zrtc::ZarnAudioDeviceModule adm(ZRTC_ZarnAudioDeviceModule_Create(), false);
  // The script is set on the same handle that `impl` gets below, before the first pull, and is
  // switched off again once counting ends.
  zrtc::sim::ScriptPull(adm.handle(), true, -1);
  zarn::PeerConnectionAudioPullerImpl impl(Log());
  impl.SetAudioDeviceModule(adm);
  auto puller = std::make_shared<RDClientAudioStreamPuller>();
  impl.SetPuller(puller, zarn::TimeVal());
  std::vector<uint8_t> out(1000 * 4);
  zarn::bench::CountAllocationsAfterFirstCall(
      state, [&] { puller->pull(RDClientAudioStreamDescription{}, 1000u, out.data()); });
  zrtc::sim::ScriptPull(adm.handle(), false, -1);
}
BENCHMARK(BM_PeerConnectionAudioPullAllocations);

}  // namespace

// CountAllocationsAfterFirstCall already fails a benchmark on any allocation, so the pass does not
// hang on the ratio alone.
int main(int argc, char** argv) {
  return zarn::bench::RunWithRatios(
      argc, argv,
      {{"BM_RtcAudioModulePullAllocations", "BM_FillOnlyPull", "allocs_per_call", 1},
       {"BM_PeerConnectionAudioPullAllocations", "BM_FillOnlyPull", "allocs_per_call", 1}});
}
