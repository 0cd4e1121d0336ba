// Control traffic through the zstd stream filters: every framed message compressed by
// CompressZSTD and the frame decoded by DecompressZSTD, against plain ZSTD_compressStream2 with
// a flush per message and ZSTD_decompressStream on the same bytes at the same level (target:
// within 1.2x of the reference). The reference follows the filter's rule for small messages:
// those under CompressZSTD::kRawBelow bytes (about half of this traffic) are copied, not
// compressed.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "frame_test.pb.h"
#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/GrowableMemoryStream.h"
#include "zarn/base/StaticMemoryStream.h"
#include "zarn/ipc/CompressZSTD.h"

namespace {

// Framed messages as a session sends them: many small input events (some under the raw-frame
// limit), cursor and statistics updates, now and then a larger clipboard or display message.
std::vector<std::string> MakeTraffic() {
  std::mt19937 random(7);
  std::vector<std::string> traffic;
  for (int i = 0; i < 512; ++i) {
    zarn::test::FrameTestMessage message;
    const int kind = i % 16;
    if (kind < 8) {
      message.set_number(static_cast<int32_t>(random() % 4096));
      if (kind % 2) message.add_values(static_cast<int64_t>(random() % 2160));
    } else if (kind < 14) {
      message.set_text(kind < 11 ? "cursor" : "stats.video.encoder");
      for (int v = 0; v < 2 + kind; ++v)
        message.add_values(static_cast<int64_t>(random() % 100000));
    } else {
      message.set_text("display layout: 1920x1080@60 primary, 2560x1440@144 secondary");
      message.set_payload(std::string(kind == 14 ? 300 : 1200, static_cast<char>('a' + i % 26)));
    }
    zarn::GrowableMemoryStream frame;
    zarn::WriteDelimitedMessage(frame, message);
    traffic.emplace_back(reinterpret_cast<const char*>(frame.Data()), frame.Available());
  }
  return traffic;
}

int64_t TotalBytes(const std::vector<std::string>& traffic) {
  int64_t total = 0;
  for (const std::string& m : traffic) total += static_cast<int64_t>(m.size());
  return total;
}

void BM_FilterStreams(benchmark::State& state) {
  const std::vector<std::string> traffic = MakeTraffic();
  auto log = zarn::Logger::Instance()->CreateComponent("bench.compress", {});
  zarn::CompressZSTD compressor(log);
  zarn::DecompressZSTD decompressor(log);
  zarn::FilterBuffer frame;
  zarn::FilterBuffer decoded;
  for (auto _ : state) {
    for (const std::string& message : traffic) {
      zarn::StaticMemoryStream input(message.data(), message.size());
      frame.size = 0;
      if (!compressor.Process(input, frame)) state.SkipWithError("compress failed");
      zarn::StaticMemoryStream transport(frame.data, frame.size);
      decoded.size = 0;
      if (!decompressor.Process(transport, decoded) || decoded.size != message.size()) {
        state.SkipWithError("decompress failed");
      }
      benchmark::DoNotOptimize(decoded.data);
    }
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes(traffic));
}
BENCHMARK(BM_FilterStreams);

void BM_PlainZstdStreamsReference(benchmark::State& state) {
  const std::vector<std::string> traffic = MakeTraffic();
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, zarn::CompressZSTD::kLevel);
  std::vector<uint8_t> compressed(ZSTD_compressBound(4096));
  std::vector<uint8_t> decoded(zarn::DecompressZSTD::kStep);
  for (auto _ : state) {
    for (const std::string& message : traffic) {
      if (message.size() < zarn::CompressZSTD::kRawBelow) {
        std::memcpy(compressed.data(), message.data(), message.size());
        std::memcpy(decoded.data(), compressed.data(), message.size());
        benchmark::DoNotOptimize(decoded.data());
        continue;
      }
      ZSTD_inBuffer in{message.data(), message.size(), 0};
      ZSTD_outBuffer out{compressed.data(), compressed.size(), 0};
      if (ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_flush) != 0) {
        state.SkipWithError("compress failed");
      }
      ZSTD_inBuffer frame{compressed.data(), out.pos, 0};
      ZSTD_outBuffer plain{decoded.data(), decoded.size(), 0};
      const size_t result = ZSTD_decompressStream(dctx, &plain, &frame);
      if (ZSTD_isError(result) || plain.pos != message.size()) {
        state.SkipWithError("decompress failed");
      }
      benchmark::DoNotOptimize(decoded.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes(traffic));
  ZSTD_freeCCtx(cctx);
  ZSTD_freeDCtx(dctx);
}
BENCHMARK(BM_PlainZstdStreamsReference);

}  // namespace

int main(int argc, char** argv) {
  return zarn::bench::RunWithRatios(
      argc, argv, {{"BM_FilterStreams", "BM_PlainZstdStreamsReference", "time", 1.2}});
}
