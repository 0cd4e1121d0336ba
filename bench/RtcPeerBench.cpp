// A data-channel message callback through the wrapper (zrtc::DataChannel::OnMessage: the
// trampoline, the stored function, and the retained buffer wrapper) against a raw registration
// that takes and drops one reference to the buffer, both fired by the library's test control
// on the same channel (target: within 1.5x of the reference).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "BenchRatio.h"
#include "zarn/protocol/rtc/peer/ZrtcObjects.h"
#include "zrtc/ZrtcSimDrivers.h"

namespace {

struct Channel {
  zrtc::PeerConnectionFactory factory{
      ZRTC_PeerConnectionFactory_Create(nullptr, nullptr, nullptr, nullptr, nullptr), false};
  zrtc::PeerConnection pc;
  zrtc::DataChannel channel;
  Channel() {
    ZRTC_RTCConfiguration config;
    ZRTC_PeerConnectionFactory_RTCConfiguration_Init(&config);
    ZRTC_PeerConnectionOpaque* handle = nullptr;
    ZRTC_PeerConnectionFactory_CreatePeerConnection(factory.handle(), &config, &handle, nullptr);
    pc = zrtc::PeerConnection(handle, false);
    ZRTC_DataChannelOpaque* raw = nullptr;
    ZRTC_PeerConnection_CreateDataChannel(pc.handle(), "bench", nullptr, &raw, nullptr);
    channel = zrtc::DataChannel(raw, false);
  }
  ~Channel() { ZRTC_PeerConnection_Close(pc.handle()); }
};

const std::string kMessage(64, '\x5a');

void BM_WrappedMessageCallback(benchmark::State& state) {
  Channel c;
  uint64_t total = 0;
  c.channel.OnMessage([&](zrtc::DataBuffer buffer, bool) { total += buffer.size(); });
  for (auto _ : state) {
    zrtc::sim::FireDataChannel(c.channel.handle(), "message", 1, kMessage);
  }
  benchmark::DoNotOptimize(total);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WrappedMessageCallback);

void BM_RawMessageCallbackReference(benchmark::State& state) {
  Channel c;
  uint64_t total = 0;
  void* registration = ZRTC_AddCallback_DataChannel_OnMessage(
      c.channel.handle(), &total, [](void* context, ZRTC_DataBufferOpaque* buffer, bool) {
        ZRTC_Object_AddRef(buffer);
        *static_cast<uint64_t*>(context) += ZRTC_DataBuffer_GetSize(buffer);
        ZRTC_Object_Release(buffer);
      });
  for (auto _ : state) {
    zrtc::sim::FireDataChannel(c.channel.handle(), "message", 1, kMessage);
  }
  ZRTC_Object_Release(registration);
  benchmark::DoNotOptimize(total);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawMessageCallbackReference);

}  // namespace

int main(int argc, char** argv) {
  return zarn::bench::RunWithRatios(
      argc, argv, {{"BM_WrappedMessageCallback", "BM_RawMessageCallbackReference", "time", 1.5}});
}
