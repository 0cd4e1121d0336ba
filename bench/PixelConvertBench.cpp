// The CPU converter against libyuv, the library a peer would call, on the same 1920x1080 and
// 3840x2160 frames in the same run:
// - the own 32-bit RGB to I444 kernel, AVX2 and SSSE3, beside ARGBToI444 (within 1.2x and 1.5x);
// - ConvertTo, I420 to 32-bit RGB and back, beside the direct libyuv call on the same planes
//   (within 1.05x);
// - 20 regions covering 1 % of a 4K frame beside the whole frame (at most 3 % of its time);
// - 2:10:10:10 to 10-bit 4:4:4 beside the reverse I410ToAR30Matrix (within 3x), and AYUV to
//   32-bit RGB beside I444ToARGBMatrix (within 6x).
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>

#include <random>
#include <vector>

#include "BenchRatio.h"
#include "zarn/graphics/BitmapStorage.h"
#include "zarn/graphics/PixelConvertKernels.h"
#include "zarn/platform/win/core/CpuFeatures.h"

namespace {

using zarn::PixelFormat;

// Multiplying before dividing keeps the integer arithmetic exact: 1080 * 16 / 9 is 1920 and 2160 *
// 16 / 9 is 3840, while 16 / 9 worked out first would truncate to 1.
zarn::Size SizeOf(const benchmark::State& state) {
  const int32_t height = static_cast<int32_t>(state.range(0));
  return {height * 16 / 9, height};
}

// Serves sources and destinations alike. The fixed seed gives the same bytes for the same format
// and block size, so a benchmark and its libyuv counterpart start from equal input, and filling a
// destination also touches its memory before timing starts.
std::shared_ptr<zarn::AllocatedMemoryBackedFrame> Frame(PixelFormat format, zarn::Size size) {
  auto frame = zarn::AllocatedMemoryBackedFrame::Create(format, size, {32, 2});
  std::mt19937 random(7);
  auto* block = const_cast<uint8_t*>(frame->Block());
  // One draw per byte with only the low 8 bits kept, over the whole block rather than just the
  // visible pixels.
  for (size_t i = 0; i < frame->BlockSize(); ++i) block[i] = static_cast<uint8_t>(random());
  // Deep samples hold 10 bits.
  if (format == PixelFormat::I444_10bit) {
    // The block is viewed as 16-bit samples, hence half as many steps as bytes. The mask clears
    // the top six bits, so 0xFFFF becomes 0x3FF (1023) and no sample exceeds the 10-bit range.
    auto* samples = reinterpret_cast<uint16_t*>(block);
    for (size_t i = 0; i < frame->BlockSize() / 2; ++i) samples[i] &= 0x3FF;
  }
  return frame;
}

// Called after the timed loop, when the iteration count is final, so the reported item rate is in
// pixels. The cast comes first to keep the product in 64 bits: a 4K frame has 8,294,400 pixels,
// and 259 passes would already overflow 32 signed bits.
void Pixels(benchmark::State& state, zarn::Size size) {
  state.SetItemsProcessed(int64_t(state.iterations()) * size.width * size.height);
}

// One colour description shared by the kernels below that need a coefficient table or matrix, so
// they are all measured with the same settings.
zarn::colorspace::ColorSpaceInfo Bt709() {
  zarn::colorspace::ColorSpaceInfo info;
  info.matrix = 1;
  info.range = 2;
  return info;
}

// --- 32-bit RGB to I444 ---

template <auto kKernel, uint32_t kNeeds>
void BM_Kernel444(benchmark::State& state) {
  // Running a kernel on a processor without its instructions would fault, so the run is marked as
  // failed and left before any frame is built.
  if (!zarn::CpuHasFeature(kNeeds)) {
    state.SkipWithError("processor lacks the instructions");
    return;
  }
  const zarn::Size size = SizeOf(state);
  // Both frames are held here for the whole function because s and d refer to what is reached
  // through them.
  const auto from = Frame(PixelFormat::BGRA, size), to = Frame(PixelFormat::I444, size);
  const zarn::ARGB8Access& s = *from->GetARGB8Access();
  const zarn::I444Access& d = *to->GetI444Access();
  // Looked up once, outside the loop, so the timing covers the conversion alone.
  const auto& c = zarn::GetRgbToYuvCoefficients(Bt709());
  for (auto _ : state) {
    kKernel(s.Data(), s.Stride(), d.DataY(), d.StrideY(), d.DataU(), d.StrideU(), d.DataV(),
            d.StrideV(), c, uint64_t(size.width), uint64_t(size.height));
    // Makes the compiler treat the written planes as observed, so it cannot drop or merge repeated
    // conversions whose results nobody reads.
    benchmark::ClobberMemory();
  }
  Pixels(state, size);
}
// A plain function gives each instantiation its own registered name, which main spells out when
// pairing it with a libyuv run.
void BM_BGRATo444AVX2(benchmark::State& state) {
  BM_Kernel444<zarn::BGRATo444AVX2, zarn::kCpuAvx2>(state);
}
void BM_BGRATo444SSSE3(benchmark::State& state) {
  BM_Kernel444<zarn::BGRATo444SSSE3, zarn::kCpuSsse3>(state);
}
// Each argument is the frame height that SizeOf reads, and it also becomes the name suffix, as in
// BM_BGRATo444AVX2/1080.
BENCHMARK(BM_BGRATo444AVX2)->Arg(1080)->Arg(2160);
BENCHMARK(BM_BGRATo444SSSE3)->Arg(1080)->Arg(2160);

void BM_LibyuvARGBToI444(benchmark::State& state) {
  const zarn::Size size = SizeOf(state);
  const auto from = Frame(PixelFormat::BGRA, size), to = Frame(PixelFormat::I444, size);
  const zarn::ARGB8Access& s = *from->GetARGB8Access();
  const zarn::I444Access& d = *to->GetI444Access();
  for (auto _ : state) {
    // libyuv names packed formats by their little-endian 32-bit word, so its ARGB lies in memory
    // as B, G, R, A. Its strides are int, hence the casts.
    libyuv::ARGBToI444(s.Data(), int(s.Stride()), d.DataY(), int(d.StrideY()), d.DataU(),
                       int(d.StrideU()), d.DataV(), int(d.StrideV()), size.width, size.height);
    benchmark::ClobberMemory();
  }
  Pixels(state, size);
}
BENCHMARK(BM_LibyuvARGBToI444)->Arg(1080)->Arg(2160);

// --- ConvertTo against the direct libyuv call ---

void BM_ConvertToI420ToBGRA(benchmark::State& state) {
  const zarn::Size size = SizeOf(state);
  const zarn::BitmapBuffer from(Frame(PixelFormat::I420, size));
  const zarn::BitmapBuffer to(Frame(PixelFormat::BGRA, size));
  for (auto _ : state) {
    // The object called on is the destination and the argument is the source. The buffer is const,
    // yet the pixels behind it are written.
    to.ConvertTo(from);
    benchmark::ClobberMemory();
  }
  Pixels(state, size);
}
BENCHMARK(BM_ConvertToI420ToBGRA)->Arg(1080)->Arg(2160);

void BM_LibyuvI420ToARGBMatrix(benchmark::State& state) {
  const zarn::Size size = SizeOf(state);
  const auto from = Frame(PixelFormat::I420, size), to = Frame(PixelFormat::BGRA, size);
  const zarn::I420Access& s = *from->GetI420Access();
  const zarn::ARGB8Access& d = *to->GetARGB8Access();
  for (auto _ : state) {
    // This call takes its matrix explicitly; the JPEG constants are full-range BT.601.
    libyuv::I420ToARGBMatrix(s.DataY(), int(s.StrideY()), s.DataU(), int(s.StrideU()), s.DataV(),
                             int(s.StrideV()), d.Data(), int(d.Stride()),
                             &libyuv::kYuvJPEGConstants, size.width, size.height);
    benchmark::ClobberMemory();
  }
  Pixels(state, size);
}
BENCHMARK(BM_LibyuvI420ToARGBMatrix)->Arg(1080)->Arg(2160);

void BM_ConvertToBGRAToI420(benchmark::State& state) {
  const zarn::Size size = SizeOf(state);
  const zarn::BitmapBuffer from(Frame(PixelFormat::BGRA, size));
  const zarn::BitmapBuffer to(Frame(PixelFormat::I420, size));
  for (auto _ : state) {
    to.ConvertTo(from);
    benchmark::ClobberMemory();
  }
  Pixels(state, size);
}
BENCHMARK(BM_ConvertToBGRAToI420)->Arg(1080)->Arg(2160);

void BM_LibyuvARGBToI420(benchmark::State& state) {
  const zarn::Size size = SizeOf(state);
  const auto from = Frame(PixelFormat::BGRA, size), to = Frame(PixelFormat::I420, size);
  const zarn::ARGB8Access& s = *from->GetARGB8Access();
  const zarn::I420Access& d = *to->GetI420Access();
  for (auto _ : state) {
    libyuv::ARGBToI420(s.Data(), int(s.Stride()), d.DataY(), int(d.StrideY()), d.DataU(),
                       int(d.StrideU()), d.DataV(), int(d.StrideV()), size.width, size.height);
    benchmark::ClobberMemory();
  }
  Pixels(state, size);
}
BENCHMARK(BM_LibyuvARGBToI420)->Arg(1080)->Arg(2160);

// --- Regions against the whole frame (4K, I420 to 32-bit RGB) ---

void BM_TwentyRegionsOf4K(benchmark::State& state) {
  const zarn::Size size{3840, 2160};
  const zarn::BitmapBuffer from(Frame(PixelFormat::I420, size));
  const zarn::BitmapBuffer to(Frame(PixelFormat::BGRA, size));
  // 20 squares of 64 x 64 spread over the frame: 81,920 pixels, 1 % of it.
  std::vector<zarn::Rect> regions;
  // Five columns by four rows: i = 7 gives column 2, row 1, so x = 1533 and y = 537. Steps of 760
  // and 530 keep the squares apart, and the last one ends at 3117 by 1661, inside the frame. The
  // odd offsets start each square in the middle of a 2x2 chroma block.
  for (int i = 0; i < 20; ++i) regions.push_back({(i % 5) * 760 + 13, (i / 5) * 530 + 7, 64, 64});
  for (auto _ : state) {
    to.ConvertRegionsTo(from, regions, {0, 0});
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TwentyRegionsOf4K);

void BM_Whole4K(benchmark::State& state) {
  const zarn::Size size{3840, 2160};
  const zarn::BitmapBuffer from(Frame(PixelFormat::I420, size));
  const zarn::BitmapBuffer to(Frame(PixelFormat::BGRA, size));
  for (auto _ : state) {
    to.ConvertTo(from);
    benchmark::ClobberMemory();
  }
}
// Registered without an argument, so the name has no suffix; this pair is compared by time per
// pass, not per pixel.
BENCHMARK(BM_Whole4K);

// --- Deep and AYUV kernels ---

void BM_AB30To44410bit(benchmark::State& state) {
  const zarn::Size size = SizeOf(state);
  const auto from = Frame(PixelFormat::AB30, size), to = Frame(PixelFormat::I444_10bit, size);
  const zarn::AB30Access& s = *from->GetAB30Access();
  const zarn::I44410bitAccess& d = *to->GetI44410bitAccess();
  const auto& c = zarn::GetRgbToYuvCoefficients(Bt709());
  for (auto _ : state) {
    zarn::ConvertAB30To44410bit(s.Data(), s.Stride(), d.DataY(), d.StrideY(), d.DataU(),
                                d.StrideU(), d.DataV(), d.StrideV(), c, uint64_t(size.width),
                                uint64_t(size.height));
    benchmark::ClobberMemory();
  }
  Pixels(state, size);
}
BENCHMARK(BM_AB30To44410bit)->Arg(1080)->Arg(2160);

void BM_LibyuvI410ToAR30Matrix(benchmark::State& state) {
  const zarn::Size size = SizeOf(state);
  const auto from = Frame(PixelFormat::I444_10bit, size), to = Frame(PixelFormat::AB30, size);
  const zarn::I44410bitAccess& s = *from->GetI44410bitAccess();
  const zarn::AB30Access& d = *to->GetAB30Access();
  auto u16 = [](const uint8_t* p) { return reinterpret_cast<const uint16_t*>(p); };
  for (auto _ : state) {
    // The access strides count bytes, while libyuv counts 16-bit planes in samples, so they are
    // halved: a tightly packed 3840-pixel row is 7680 bytes, or 3840 samples. Unhalved, each step
    // would skip a row and run past the plane. The packed destination keeps its stride in bytes.
    libyuv::I410ToAR30Matrix(u16(s.DataY()), int(s.StrideY() / 2), u16(s.DataU()),
                             int(s.StrideU() / 2), u16(s.DataV()), int(s.StrideV() / 2), d.Data(),
                             int(d.Stride()), &libyuv::kYuvF709Constants, size.width, size.height);
    benchmark::ClobberMemory();
  }
  Pixels(state, size);
}
BENCHMARK(BM_LibyuvI410ToAR30Matrix)->Arg(1080)->Arg(2160);

void BM_AYUVToARGB(benchmark::State& state) {
  const zarn::Size size = SizeOf(state);
  const auto from = Frame(PixelFormat::AYUV, size), to = Frame(PixelFormat::BGRA, size);
  const zarn::AYUVAccess& s = *from->GetAYUVAccess();
  const zarn::ARGB8Access& d = *to->GetARGB8Access();
  const auto& m = zarn::GetAyuvToRgbMatrix(Bt709());
  for (auto _ : state) {
    zarn::ConvertAYUVToARGB(s.Data(), s.Stride(), d.Data(), d.Stride(), m, uint64_t(size.width),
                            uint64_t(size.height));
    benchmark::ClobberMemory();
  }
  Pixels(state, size);
}
BENCHMARK(BM_AYUVToARGB)->Arg(1080)->Arg(2160);

void BM_LibyuvI444ToARGBMatrix(benchmark::State& state) {
  const zarn::Size size = SizeOf(state);
  const auto from = Frame(PixelFormat::I444, size), to = Frame(PixelFormat::BGRA, size);
  const zarn::I444Access& s = *from->GetI444Access();
  const zarn::ARGB8Access& d = *to->GetARGB8Access();
  for (auto _ : state) {
    // The planar counterpart of the AYUV run: full-resolution chroma too, but read from three
    // planes instead of one packed one.
    libyuv::I444ToARGBMatrix(s.DataY(), int(s.StrideY()), s.DataU(), int(s.StrideU()), s.DataV(),
                             int(s.StrideV()), d.Data(), int(d.Stride()),
                             &libyuv::kYuvF709Constants, size.width, size.height);
    benchmark::ClobberMemory();
  }
  Pixels(state, size);
}
BENCHMARK(BM_LibyuvI444ToARGBMatrix)->Arg(1080)->Arg(2160);

}  // namespace

int main(int argc, char** argv) {
  // Each entry names the measured run, its baseline, the value compared and the highest ratio
  // accepted: with a limit of 1.2, a baseline of 2.0 ms allows 2.4 ms. Names must match the
  // registered ones exactly, suffix included.
  std::vector<zarn::bench::Ratio> ratios;
  for (const char* arg : {"/1080", "/2160"}) {
    // A std::string is needed so that + joins the text; two plain character pointers cannot be
    // added.
    const std::string a = arg;
    ratios.push_back({"BM_BGRATo444AVX2" + a, "BM_LibyuvARGBToI444" + a, "time", 1.2});
    ratios.push_back({"BM_BGRATo444SSSE3" + a, "BM_LibyuvARGBToI444" + a, "time", 1.5});
    ratios.push_back({"BM_ConvertToI420ToBGRA" + a, "BM_LibyuvI420ToARGBMatrix" + a, "time", 1.05});
    ratios.push_back({"BM_ConvertToBGRAToI420" + a, "BM_LibyuvARGBToI420" + a, "time", 1.05});
    ratios.push_back({"BM_AB30To44410bit" + a, "BM_LibyuvI410ToAR30Matrix" + a, "time", 3});
    ratios.push_back({"BM_AYUVToARGB" + a, "BM_LibyuvI444ToARGBMatrix" + a, "time", 6});
  }
  // Stays outside the loop because neither run has a size suffix.
  ratios.push_back({"BM_TwentyRegionsOf4K", "BM_Whole4K", "time", 0.03});
  // Interleaved and repeated, compared by their medians: the machine is shared.
  return zarn::bench::RunWithRatios(
      argc, argv, ratios,
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true",
       "--benchmark_min_time=0.2"});
}
