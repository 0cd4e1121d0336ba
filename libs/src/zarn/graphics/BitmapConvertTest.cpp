#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/cpu_id.h>

#include <array>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "zarn/graphics/BitmapStorage.h"
#include "zarn/graphics/PixelConvertKernels.h"
#include "zarn/platform/win/core/CpuFeatures.h"

namespace zarn {
namespace {

using PF = PixelFormat;

// One plane as the converter fills it: first byte, stride, bytes per row and rows, for a
// w x h area; 4:2:0 chroma floor(w/2) by floor(h/2), or with `oddEdges` ceil(w/2) by ceil(h/2).
// A sample of `sampleBytes` bytes stands for `step` by `step` pixels.
struct Plane {
  uint8_t* data;
  int64_t stride;
  int64_t rowBytes;
  int64_t rows;
  int64_t sampleBytes;
  int64_t step = 1;
};

std::vector<Plane> PlanesOf(const BitmapStorageInterface& s, int64_t w, int64_t h,
                            bool oddEdges = false) {
  const auto sub = [oddEdges](int64_t v, int64_t step) {
    return oddEdges ? (v + step - 1) / step : v / step;
  };
  auto packed = [&](const PackedAccess* p, int64_t bytes) {
    return std::vector<Plane>{{p->Data(), p->Stride(), bytes * w, h, bytes}};
  };
  auto planar = [&](const YuvPlanarAccess* p, int64_t bytes, int64_t step) {
    return std::vector<Plane>{
        {p->DataY(), p->StrideY(), bytes * w, h, bytes},
        {p->DataU(), p->StrideU(), bytes * sub(w, step), sub(h, step), bytes, step},
        {p->DataV(), p->StrideV(), bytes * sub(w, step), sub(h, step), bytes, step}};
  };
  auto biPlanar = [&](const BiPlanarAccess* p, int64_t bytes, int64_t pairBytes, int64_t step) {
    return std::vector<Plane>{
        {p->DataY(), p->StrideY(), bytes * w, h, bytes},
        {p->DataUV(), p->StrideUV(), pairBytes * sub(w, step), sub(h, step), pairBytes, step}};
  };
  switch (s.GetPixelFormat()) {
    case PF::RGBA:
    case PF::BGRA:
      return packed(s.GetARGB8Access(), 4);
    case PF::AB30:
      return packed(s.GetAB30Access(), 4);
    case PF::AYUV:
      return packed(s.GetAYUVAccess(), 4);
    case PF::RGBA16Float:
      return packed(s.GetRGBA16FloatAccess(), 8);
    case PF::I420:
      return planar(s.GetI420Access(), 1, 2);
    case PF::I444:
      return planar(s.GetI444Access(), 1, 1);
    case PF::I420_10bit:
      return planar(s.GetI42010bitAccess(), 2, 2);
    case PF::I420_12bit:
      return planar(s.GetI42012bitAccess(), 2, 2);
    case PF::I444_10bit:
      return planar(s.GetI44410bitAccess(), 2, 1);
    case PF::I444_12bit:
      return planar(s.GetI44412bitAccess(), 2, 1);
    case PF::NV12:
      return biPlanar(s.GetNV12Access(), 1, 2, 2);
    case PF::I444BiPlanar:
      return biPlanar(s.GetI444BiPlanarAccess(), 1, 2, 1);
    case PF::P010:
      return biPlanar(s.GetP010Access(), 2, 4, 2);
    case PF::P016:
      return biPlanar(s.GetP016Access(), 2, 4, 2);
    default:
      return {};
  }
}

std::vector<uint8_t> Bytes(const BitmapStorageInterface& s, bool oddEdges = false) {
  const Size size = s.GetSize();
  std::vector<uint8_t> out;
  for (const Plane& p : PlanesOf(s, size.width, size.height, oddEdges)) {
    for (int64_t row = 0; row < p.rows; ++row) {
      out.insert(out.end(), p.data + row * p.stride, p.data + row * p.stride + p.rowBytes);
    }
  }
  return out;
}

void Fill(BitmapStorageInterface& s, uint32_t seed, bool oddEdges = false) {
  std::mt19937 random(seed);
  const Size size = s.GetSize();
  for (const Plane& p : PlanesOf(s, size.width, size.height, oddEdges)) {
    for (int64_t row = 0; row < p.rows; ++row) {
      for (int64_t i = 0; i < p.rowBytes; ++i)
        p.data[row * p.stride + i] = static_cast<uint8_t>(random());
    }
  }
}

void FillWith(BitmapStorageInterface& s, uint8_t value, bool oddEdges = false) {
  const Size size = s.GetSize();
  for (const Plane& p : PlanesOf(s, size.width, size.height, oddEdges)) {
    for (int64_t row = 0; row < p.rows; ++row)
      std::memset(p.data + row * p.stride, value, p.rowBytes);
  }
}

// Every sample that pixel (x, y) is made of: luma, then its chroma, plane by plane.
std::vector<uint8_t> PixelSamples(const BitmapStorageInterface& s, int32_t x, int32_t y) {
  const Size size = s.GetSize();
  std::vector<uint8_t> out;
  for (const Plane& p : PlanesOf(s, size.width, size.height, true)) {
    const uint8_t* at = p.data + y / p.step * p.stride + x / p.step * p.sampleBytes;
    out.insert(out.end(), at, at + p.sampleBytes);
  }
  return out;
}

std::shared_ptr<AllocatedMemoryBackedFrame> Make(PF format, Size size) {
  auto storage = AllocatedMemoryBackedFrame::Create(format, size, {});
  EXPECT_TRUE(storage) << static_cast<int>(format);
  return storage;
}

colorspace::ColorSpaceInfo ColorSpace(int32_t matrix, int32_t range) {
  colorspace::ColorSpaceInfo info;
  info.matrix = matrix;
  info.range = range;
  return info;
}

const PF kFormats[] = {PF::RGBA,       PF::BGRA,         PF::I420,       PF::NV12,
                       PF::I444,       PF::I444BiPlanar, PF::I444_10bit, PF::I420_10bit,
                       PF::I420_12bit, PF::I444_12bit,   PF::AB30,       PF::AYUV,
                       PF::P010,       PF::P016,         PF::RGBA16Float};

// The pairs the converter serves; every other pair must leave the destination alone.
bool Served(PF from, PF to) {
  const bool toRgb = to == PF::RGBA || to == PF::BGRA;
  const bool fromRgb = from == PF::RGBA || from == PF::BGRA;
  if (from == to) return from != PF::P016;
  if (fromRgb) return to == PF::I420 || to == PF::I444 || (to == PF::NV12 && from == PF::RGBA);
  if (toRgb) {
    return from == PF::I420 || from == PF::NV12 || from == PF::P010 || from == PF::P016 ||
           from == PF::I420_10bit || from == PF::I444_10bit || from == PF::I444 || from == PF::AYUV;
  }
  if (from == PF::AB30) return to == PF::I444_10bit || to == PF::I420_10bit || to == PF::I444_12bit;
  return (from == PF::NV12 && to == PF::I420) || (from == PF::I420 && to == PF::NV12);
}

// One processor variant: the feature word of the own kernels and the SIMD granule, and the
// features libyuv may use (its row functions pick their variant by them).
struct Forced {
  const char* name;
  uint64_t flags;
  int libyuvFlags;
};
constexpr int kLibyuvSsse3 = libyuv::kCpuInitialized | libyuv::kCpuHasX86 | libyuv::kCpuHasSSE2 |
                             libyuv::kCpuHasSSSE3 | libyuv::kCpuHasSSE41 | libyuv::kCpuHasSSE42 |
                             libyuv::kCpuHasERMS;
const Forced kForced[] = {{"AVX2", kCpuAvx2 | kCpuSsse3, -1},
                          {"SSSE3", kCpuSsse3, kLibyuvSsse3},
                          {"None", 0, 1}};  // libyuv: 1 leaves only its C rows

void PrintTo(const Forced& forced, std::ostream* out) { *out << forced.name; }

class ConvertTableTest : public ::testing::TestWithParam<Forced> {
 protected:
  void SetUp() override {
    CpuHasFeature(0);
    if ((GetParam().flags & ~CpuFeatureFlags()) != 0) GTEST_SKIP() << "processor lacks it";
    override_.emplace(GetParam().flags);
    libyuv::MaskCpuFlags(GetParam().libyuvFlags);
  }
  void TearDown() override { libyuv::MaskCpuFlags(-1); }
  std::optional<ScopedCpuFeatureOverride> override_;
};

TEST_P(ConvertTableTest, EveryPairOfTheTableAndNoOther) {
  constexpr Size kSize{48, 8};
  for (PF from : kFormats) {
    for (PF to : kFormats) {
      auto source = Make(from, kSize);
      auto destination = Make(to, kSize);
      Fill(*source, 1);
      FillWith(*destination, 0xA5);
      const std::vector<uint8_t> before = Bytes(*destination);
      BitmapBuffer out(destination);
      out.SetColorSpace(ColorSpace(1, 2));
      out.ConvertTo(BitmapBuffer(source));
      const std::vector<uint8_t> after = Bytes(*destination);
      const std::string pair = PixelFormatToString(from) + " to " + PixelFormatToString(to);
      if (!Served(from, to)) {
        EXPECT_EQ(after, before) << pair;
        continue;
      }
      // Every sample written: no marker row or plane left.
      const Size size = destination->GetSize();
      for (const Plane& p : PlanesOf(*destination, size.width, size.height)) {
        int64_t untouched = 0;
        for (int64_t row = 0; row < p.rows; ++row) {
          for (int64_t i = 0; i < p.rowBytes; ++i) untouched += p.data[row * p.stride + i] == 0xA5;
        }
        EXPECT_LT(untouched, p.rowBytes * p.rows / 8) << pair;
      }
      if (from == to) {
        EXPECT_EQ(after, Bytes(*source)) << pair;
      }
    }
  }
}

TEST_P(ConvertTableTest, YuvToRgbUsesTheSourceMatrixAtFullRange) {
  constexpr Size kSize{64, 16};
  auto source = Make(PF::I420, kSize);
  Fill(*source, 2);
  const I420Access& s = *source->GetI420Access();
  struct Case {
    std::optional<colorspace::ColorSpaceInfo> colorSpace;
    const libyuv::YuvConstants* constants;
  };
  const Case cases[] = {{std::nullopt, &libyuv::kYuvJPEGConstants},
                        {ColorSpace(1, 1), &libyuv::kYuvF709Constants},
                        {ColorSpace(9, 1), &libyuv::kYuvV2020Constants},
                        {ColorSpace(10, 0), &libyuv::kYuvV2020Constants},
                        {ColorSpace(6, 2), &libyuv::kYuvJPEGConstants}};
  for (const Case& c : cases) {
    std::vector<uint8_t> expected(4 * 64 * 16);
    libyuv::I420ToARGBMatrix(s.DataY(), 64, s.DataU(), 32, s.DataV(), 32, expected.data(), 256,
                             c.constants, 64, 16);
    BitmapBuffer from(source);
    from.SetColorSpace(c.colorSpace);
    auto destination = Make(PF::BGRA, kSize);
    BitmapBuffer(destination).ConvertTo(from);
    EXPECT_EQ(Bytes(*destination), expected) << (c.colorSpace ? c.colorSpace->matrix : -1);
  }

  // 16-bit layouts: libyuv counts their strides in samples.
  auto p010 = Make(PF::P010, kSize);
  Fill(*p010, 3);
  const P010Access& p = *p010->GetP010Access();
  std::vector<uint8_t> expected(4 * 64 * 16);
  libyuv::P010ToARGBMatrix(reinterpret_cast<const uint16_t*>(p.DataY()), 64,
                           reinterpret_cast<const uint16_t*>(p.DataUV()), 64, expected.data(), 256,
                           &libyuv::kYuvF709Constants, 64, 16);
  BitmapBuffer from(p010);
  from.SetColorSpace(ColorSpace(1, 1));
  auto destination = Make(PF::RGBA, kSize);
  BitmapBuffer(destination).ConvertTo(from);
  EXPECT_EQ(Bytes(*destination), expected);
}

TEST_P(ConvertTableTest, RgbToYuvColourChoice) {
  constexpr Size kSize{64, 16};
  auto source = Make(PF::BGRA, kSize);
  Fill(*source, 4);
  const ARGB8Access& s = *source->GetARGB8Access();

  // I420: full range only when the destination says range 2.
  for (auto [colorSpace, full] : {std::pair{std::optional(ColorSpace(1, 2)), true},
                                  {std::optional(ColorSpace(6, 1)), false},
                                  {std::optional<colorspace::ColorSpaceInfo>(), false}}) {
    auto reference = Make(PF::I420, kSize);
    const I420Access& r = *reference->GetI420Access();
    (full ? libyuv::ARGBToJ420 : libyuv::ARGBToI420)(s.Data(), 256, r.DataY(), 64, r.DataU(), 32,
                                                     r.DataV(), 32, 64, 16);
    BitmapBuffer out(Make(PF::I420, kSize));
    out.SetColorSpace(colorSpace);
    out.ConvertTo(BitmapBuffer(source));
    EXPECT_EQ(Bytes(*out.GetStorage()), Bytes(*reference)) << full;
  }

  // I444 through the own kernel: the destination's matrix picks the weights; without a colour
  // space nothing is converted.
  auto reference = Make(PF::I444, kSize);
  const I444Access& r = *reference->GetI444Access();
  ConvertBGRATo444(s.Data(), 256, r.DataY(), 64, r.DataU(), 64, r.DataV(), 64,
                   GetRgbToYuvCoefficients(ColorSpace(1, 2)), 64, 16);
  BitmapBuffer out(Make(PF::I444, kSize));
  FillWith(*out.GetStorage(), 0xA5);
  const std::vector<uint8_t> marker = Bytes(*out.GetStorage());
  out.ConvertTo(BitmapBuffer(source));
  EXPECT_EQ(Bytes(*out.GetStorage()), marker);
  out.SetColorSpace(ColorSpace(1, 2));
  out.ConvertTo(BitmapBuffer(source));
  EXPECT_EQ(Bytes(*out.GetStorage()), Bytes(*reference));
}

// Odd width and height, rows and columns aligned to 2 as decoders and the CPU copy make them:
// the 4:2:0 planes hold the chroma of the last column and row.
constexpr Size kOdd{1921, 1081};
std::shared_ptr<AllocatedMemoryBackedFrame> MakeOdd(PF format, Size size = kOdd,
                                                    BitmapStorageFactory::Align align = {2, 2}) {
  auto storage = AllocatedMemoryBackedFrame::Create(format, size, align);
  EXPECT_TRUE(storage) << static_cast<int>(format);
  return storage;
}

struct FormatPair {
  PF from;
  PF to;
};
// The pairs with a 4:2:0 side.
const FormatPair k420Pairs[] = {{PF::I420, PF::I420},
                                {PF::NV12, PF::NV12},
                                {PF::P010, PF::P010},
                                {PF::I420_10bit, PF::I420_10bit},
                                {PF::I420_12bit, PF::I420_12bit},
                                {PF::NV12, PF::I420},
                                {PF::I420, PF::NV12},
                                {PF::BGRA, PF::I420},
                                {PF::RGBA, PF::NV12},
                                {PF::I420, PF::BGRA},
                                {PF::NV12, PF::RGBA},
                                {PF::P010, PF::BGRA},
                                {PF::I420_10bit, PF::BGRA},
                                {PF::AB30, PF::I420_10bit}};

// Converts `region` of a source of random samples into two destinations filled with different
// markers, moved by `offset`: every pixel the region lands on comes out the same in both (it was
// written, its chroma included), and a copy's equal the source's where the chroma grids agree
// (an even offset).
void ExpectEveryPixelWritten(const FormatPair& pair, Size sourceSize, Size destinationSize,
                             const Rect& region, Point offset) {
  SCOPED_TRACE(testing::Message() << PixelFormatToString(pair.from) << " to "
                                  << PixelFormatToString(pair.to) << ", region " << region.x << ","
                                  << region.y << " " << region.width << "x" << region.height
                                  << " of " << sourceSize.width << "x" << sourceSize.height
                                  << " moved by " << offset.x << "," << offset.y);
  auto source = MakeOdd(pair.from, sourceSize);
  Fill(*source, 13, true);
  std::shared_ptr<AllocatedMemoryBackedFrame> results[2];
  for (int i = 0; i < 2; ++i) {
    results[i] = MakeOdd(pair.to, destinationSize);
    FillWith(*results[i], i == 0 ? 0xA5 : 0x5A, true);
    BitmapBuffer out(results[i]);
    out.SetColorSpace(ColorSpace(1, 2));
    out.ConvertRegionsTo(BitmapBuffer(source), std::span(&region, 1), offset);
  }
  for (int32_t y = region.y; y < region.y + region.height; ++y) {
    for (int32_t x = region.x; x < region.x + region.width; ++x) {
      const std::vector<uint8_t> written = PixelSamples(*results[0], x + offset.x, y + offset.y);
      ASSERT_EQ(written, PixelSamples(*results[1], x + offset.x, y + offset.y)) << x << "," << y;
      if (pair.from == pair.to && offset.x % 2 == 0 && offset.y % 2 == 0) {
        ASSERT_EQ(written, PixelSamples(*source, x, y)) << x << "," << y;
      }
    }
  }
}

TEST_P(ConvertTableTest, WholeOddFramesReachTheLastColumnAndRow) {
  constexpr Size kSmall{67, 35};
  for (const FormatPair& c : k420Pairs) {
    auto source = MakeOdd(c.from, kSmall);
    Fill(*source, 7, true);
    // Destinations filled with two different markers come out equal only when every sample of
    // the frame was written.
    std::vector<uint8_t> results[2];
    for (int i = 0; i < 2; ++i) {
      auto destination = MakeOdd(c.to, kSmall);
      FillWith(*destination, i == 0 ? 0xA5 : 0x5A, true);
      BitmapBuffer out(destination);
      out.SetColorSpace(ColorSpace(1, 2));  // the own RGB-to-YUV kernels need one
      out.ConvertTo(BitmapBuffer(source));
      results[i] = Bytes(*destination, true);
    }
    const std::string name =
        std::to_string(static_cast<int>(c.from)) + " to " + std::to_string(static_cast<int>(c.to));
    EXPECT_TRUE(results[0] == results[1]) << name;
    if (c.from == c.to) {
      EXPECT_TRUE(results[0] == Bytes(*source, true)) << name;
    }
  }
}

// Regions that lie only in the last column or row of an odd-sized 4:2:0 frame, and frames one
// pixel wide or high: every pixel of the region is written (its luma and its chroma), whatever
// the destination held.
TEST_P(ConvertTableTest, TheLastOddColumnOrRowAloneAndOnePixelFramesAreConverted) {
  struct Where {
    Size size;
    Rect region;
  };
  const Where places[] = {{{33, 17}, {32, 14, 1, 3}}, {{33, 17}, {4, 16, 27, 1}},
                          {{33, 17}, {32, 16, 1, 1}}, {{1, 17}, {0, 0, 1, 17}},
                          {{33, 1}, {0, 0, 33, 1}},   {{1, 1}, {0, 0, 1, 1}},
                          {{1, 17}, {0, 5, 1, 3}}};
  for (const FormatPair& pair : k420Pairs) {
    for (const Where& where : places)
      ExpectEveryPixelWritten(pair, where.size, where.size, where.region, {0, 0});
  }
}

// 10- and 12-bit 4:2:0 heap frames of odd width (no alignment asked): libyuv, which counts
// strides in samples, reads the right chroma rows, and the own kernel writes whole 16-bit
// samples (the sanitizer checks the alignment). References run on plain planes of the same
// samples, read pixel by pixel.
TEST_P(ConvertTableTest, DeepFourTwoZeroFramesOfOddWidthKeepTheirChromaRows) {
  constexpr int32_t kW = 33, kH = 17, kCw = (kW + 1) / 2, kCh = (kH + 1) / 2;
  struct Plain {
    std::vector<uint16_t> y = std::vector<uint16_t>(kW * kH);
    std::vector<uint16_t> u = std::vector<uint16_t>(kCw * kCh);
    std::vector<uint16_t> v = std::vector<uint16_t>(kCw * kCh);
    uint8_t* Y() { return reinterpret_cast<uint8_t*>(y.data()); }
    uint8_t* U() { return reinterpret_cast<uint8_t*>(u.data()); }
    uint8_t* V() { return reinterpret_cast<uint8_t*>(v.data()); }
    // The pixel's Y, U and V samples as the storage's bytes give them.
    std::vector<uint8_t> At(int32_t x, int32_t y) {
      std::vector<uint8_t> out;
      for (uint8_t* p : {Y() + 2 * (y * kW + x), U() + 2 * (y / 2 * kCw + x / 2),
                         V() + 2 * (y / 2 * kCw + x / 2)})
        out.insert(out.end(), p, p + 2);
      return out;
    }
  };

  // I42010bit to BGRA through libyuv.
  auto source = Make(PF::I420_10bit, {kW, kH});
  Fill(*source, 14, true);
  Plain plain;
  for (int32_t y = 0; y < kH; ++y) {
    for (int32_t x = 0; x < kW; ++x) {
      const std::vector<uint8_t> samples = PixelSamples(*source, x, y);
      std::memcpy(plain.Y() + 2 * (y * kW + x), &samples[0], 2);
      std::memcpy(plain.U() + 2 * (y / 2 * kCw + x / 2), &samples[2], 2);
      std::memcpy(plain.V() + 2 * (y / 2 * kCw + x / 2), &samples[4], 2);
    }
  }
  std::vector<uint8_t> expected(4 * kW * kH);
  libyuv::I010ToARGBMatrix(plain.y.data(), kW, plain.u.data(), kCw, plain.v.data(), kCw,
                           expected.data(), 4 * kW, &libyuv::kYuvJPEGConstants, kW, kH);
  auto bgra = Make(PF::BGRA, {kW, kH});
  BitmapBuffer(bgra).ConvertTo(BitmapBuffer(source));
  EXPECT_TRUE(Bytes(*bgra) == expected);

  // AB30 to I42010bit through the own kernel.
  auto ab30 = Make(PF::AB30, {kW, kH});
  Fill(*ab30, 15);
  const AB30Access& a = *ab30->GetAB30Access();
  Plain reference;
  ConvertAB30To42010bit(a.Data(), a.Stride(), reference.Y(), 2 * kW, reference.U(), 2 * kCw,
                        reference.V(), 2 * kCw, GetRgbToYuvCoefficients(ColorSpace(1, 2)), kW, kH);
  auto deep = Make(PF::I420_10bit, {kW, kH});
  FillWith(*deep, 0xA5, true);
  BitmapBuffer out(deep);
  out.SetColorSpace(ColorSpace(1, 2));
  out.ConvertTo(BitmapBuffer(ab30));
  for (int32_t y = 0; y < kH; ++y)
    for (int32_t x = 0; x < kW; ++x)
      ASSERT_EQ(PixelSamples(*deep, x, y), reference.At(x, y)) << x << "," << y;
}

// A region placed at an odd column or row of a 4:2:0 destination (a screen at an odd position
// of the composed desktop) straddles the destination's chroma samples: every pixel it lands on
// is written, its last column's and row's chroma included.
TEST_P(ConvertTableTest, RegionsAtOddDestinationPositionsWriteEveryPixelTheyLandOn) {
  const Point offsets[] = {{1, 0}, {0, 1}, {1, 1}, {3, 5}};
  const Rect regions[] = {{0, 0, 16, 8}, {4, 2, 6, 4}, {0, 0, 17, 9}, {2, 2, 1, 1}};
  for (const FormatPair& pair : k420Pairs) {
    for (const Point offset : offsets) {
      for (const Rect& region : regions)
        ExpectEveryPixelWritten(pair, {17, 9}, {24, 16}, region, offset);
    }
  }
}

TEST(ConvertOddFrameTest, A1921By1081FrameIsConvertedWhole) {
  // A copy writes every sample and equals the source.
  auto i420 = MakeOdd(PF::I420);
  Fill(*i420, 8, true);
  auto copy = MakeOdd(PF::I420);
  FillWith(*copy, 0xA5, true);
  BitmapBuffer(copy).ConvertTo(BitmapBuffer(i420));
  EXPECT_TRUE(Bytes(*copy, true) == Bytes(*i420, true));

  // The conversions equal libyuv over the whole frame in one call.
  const I420Access& y = *i420->GetI420Access();
  BitmapBuffer yuv(i420);
  yuv.SetColorSpace(ColorSpace(1, 1));
  auto bgra = MakeOdd(PF::BGRA);
  BitmapBuffer(bgra).ConvertTo(yuv);
  auto reference = MakeOdd(PF::BGRA);
  const ARGB8Access& r = *reference->GetARGB8Access();
  libyuv::I420ToARGBMatrix(y.DataY(), static_cast<int>(y.StrideY()), y.DataU(),
                           static_cast<int>(y.StrideU()), y.DataV(), static_cast<int>(y.StrideV()),
                           r.Data(), static_cast<int>(r.Stride()), &libyuv::kYuvF709Constants,
                           kOdd.width, kOdd.height);
  EXPECT_TRUE(Bytes(*bgra) == Bytes(*reference));

  auto back = MakeOdd(PF::I420);
  BitmapBuffer(back).ConvertTo(BitmapBuffer(bgra));
  auto i420Reference = MakeOdd(PF::I420);
  const I420Access& ir = *i420Reference->GetI420Access();
  libyuv::ARGBToI420(r.Data(), static_cast<int>(r.Stride()), ir.DataY(),
                     static_cast<int>(ir.StrideY()), ir.DataU(), static_cast<int>(ir.StrideU()),
                     ir.DataV(), static_cast<int>(ir.StrideV()), kOdd.width, kOdd.height);
  EXPECT_TRUE(Bytes(*back, true) == Bytes(*i420Reference, true));
}

INSTANTIATE_TEST_SUITE_P(Forced, ConvertTableTest, ::testing::ValuesIn(kForced),
                         [](const auto& info) { return std::string(info.param.name); });

// Which luma columns of row 0 differ from the marker 0xA5.
std::string WrittenColumns(const BitmapStorageInterface& s, int32_t width) {
  const uint8_t* row =
      s.GetPixelFormat() == PF::NV12 ? s.GetNV12Access()->DataY() : s.GetI420Access()->DataY();
  std::string out;
  for (int32_t x = 0; x < width; ++x) out += row[x] == 0xA5 ? '.' : '#';
  return out;
}

TEST(ConvertRegionsTest, RegionsGrowToEvenAndToTheGranuleWithinTheVisibleArea) {
  // NV12 to I420: pixels 3 to 6 become 2 to 7.
  auto nv12 = Make(PF::NV12, {16, 8});
  FillWith(*nv12, 0);
  auto i420 = Make(PF::I420, {16, 8});
  FillWith(*i420, 0xA5);
  const Rect odd[] = {{3, 1, 4, 1}};
  BitmapBuffer(i420).ConvertRegionsTo(BitmapBuffer(nv12), odd, {0, 0});
  EXPECT_EQ(WrittenColumns(*i420, 16), "..######........");
  EXPECT_EQ(i420->GetI420Access()->DataY()[16 * 1 + 7], 0);  // row 1 grew to rows 0 and 1
  EXPECT_EQ(i420->GetI420Access()->DataY()[16 * 2 + 2], 0xA5);

  // I420 to NV12 near the right edge of 1920: 32 pixels with AVX2, 16 without.
  auto source = Make(PF::I420, {1920, 2});
  FillWith(*source, 0);
  struct Case {
    uint64_t flags;
    Rect region;
    int32_t firstWritten;
  };
  for (const Case& c : {Case{kCpuAvx2, {1900, 0, 20, 2}, 1888}, Case{0, {1908, 0, 12, 2}, 1904},
                        Case{kCpuAvx2, {10, 0, 4, 2}, 10}}) {
    ScopedCpuFeatureOverride forced(c.flags);
    auto destination = Make(PF::NV12, {1920, 2});
    FillWith(*destination, 0xA5);
    BitmapBuffer(destination)
        .ConvertRegionsTo(BitmapBuffer(source), std::span(&c.region, 1), {0, 0});
    const std::string columns = WrittenColumns(*destination, 1920);
    EXPECT_EQ(columns.find('#'), static_cast<size_t>(c.firstWritten)) << c.region.x;
    EXPECT_EQ(columns.rfind('#') - columns.find('#') + 1, c.flags ? 32u : 16u) << c.region.x;
  }

  // A visible area narrower than the granule: the whole visible width, nothing outside it.
  ScopedCpuFeatureOverride avx2(kCpuAvx2);
  auto destination = Make(PF::NV12, {40, 2});
  FillWith(*destination, 0xA5);
  auto narrow = Make(PF::I420, {40, 2});
  FillWith(*narrow, 0);
  const Rect region[] = {{12, 0, 2, 2}};
  BitmapBuffer(destination)
      .ConvertRegionsTo(BitmapBuffer(narrow, Rect{8, 0, 24, 2}), region, {0, 0});
  EXPECT_EQ(WrittenColumns(*destination, 40), "........########################........");
}

TEST(ConvertRegionsTest, ARegionPastTheDestinationIsSkippedAlone) {
  auto source = Make(PF::BGRA, {32, 32});
  FillWith(*source, 0x11);
  auto destination = Make(PF::BGRA, {40, 40});
  FillWith(*destination, 0xA5);
  const Rect regions[] = {{0, 0, 4, 4}, {30, 0, 2, 2}, {0, 8, 4, 4}};
  // With the offset (10, 0) the second region would reach x 42.
  BitmapBuffer(destination).ConvertRegionsTo(BitmapBuffer(source), regions, {10, 0});
  const ARGB8Access& d = *destination->GetARGB8Access();
  auto at = [&](int x, int y) { return d.Data()[y * d.Stride() + 4 * x]; };
  EXPECT_EQ(at(10, 0), 0x11);
  EXPECT_EQ(at(13, 3), 0x11);
  EXPECT_EQ(at(14, 3), 0xA5);
  EXPECT_EQ(at(39, 0), 0xA5);
  EXPECT_EQ(at(10, 8), 0x11);
  EXPECT_EQ(at(13, 11), 0x11);

  // An empty list, and frames without storage, convert nothing.
  const std::vector<uint8_t> before = Bytes(*destination);
  BitmapBuffer(destination).ConvertRegionsTo(BitmapBuffer(source), {}, {0, 0});
  BitmapBuffer(destination).ConvertRegionsTo(BitmapBuffer(), regions, {0, 0});
  BitmapBuffer().ConvertRegionsTo(BitmapBuffer(source), regions, {0, 0});
  EXPECT_EQ(Bytes(*destination), before);
}

// Offsets at the ends of the 32-bit coordinates (an odd one puts the region at an odd
// destination column or row, whose edges are converted once more): nothing lands in the
// destination and nothing overflows (the sanitizer watches). A region landing just inside is
// still converted.
TEST(ConvertRegionsTest, ExtremeOffsetsMoveRegionsOutOfTheDestination) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  const Point offsets[] = {{kMax, 0},      {0, kMax},      {kMax, kMax},     {kMax - 16, 1},
                           {1, kMax - 8},  {kMin + 1, 0},  {0, kMin + 1},    {kMin, kMin},
                           {kMax, kMin},   {kMin + 1, kMax}, {kMax - 1, kMax - 1}};
  const Rect regions[] = {{0, 0, 16, 8}, {1, 1, 16, 8}, {0, 0, 17, 9}};
  for (const FormatPair& pair : k420Pairs) {
    auto source = MakeOdd(pair.from, {17, 9});
    Fill(*source, 21, true);
    auto destination = MakeOdd(pair.to, {24, 16});
    FillWith(*destination, 0xA5, true);
    BitmapBuffer out(destination);
    out.SetColorSpace(ColorSpace(1, 2));
    const std::vector<uint8_t> before = Bytes(*destination, true);
    for (const Point offset : offsets) {
      out.ConvertRegionsTo(BitmapBuffer(source), regions, offset);
      ASSERT_TRUE(Bytes(*destination, true) == before)
          << PixelFormatToString(pair.from) << " to " << PixelFormatToString(pair.to) << " by "
          << offset.x << "," << offset.y;
    }
    ExpectEveryPixelWritten(pair, {17, 9}, {24, 16}, {0, 0, 16, 8}, {7, 7});
  }
}

TEST(ConvertRegionsTest, RegionsOnAnOddEdgeReachItInnerOnesStayEven) {
  ScopedCpuFeatureOverride avx2(kCpuAvx2);
  auto source = MakeOdd(PF::I420);
  Fill(*source, 9, true);
  const I420Access& s = *source->GetI420Access();

  // I420 to BGRA at the right edge: the granule moves the region left to an even column (1888,
  // not 1889, which would pair each pixel with its neighbour's chroma) and the last column joins.
  auto bgra = MakeOdd(PF::BGRA);
  FillWith(*bgra, 0xA5);
  const Rect edge[] = {{1910, 0, 11, 2}};
  BitmapBuffer(bgra).ConvertRegionsTo(BitmapBuffer(source), edge, {0, 0});
  auto reference = MakeOdd(PF::BGRA);
  const ARGB8Access& r = *reference->GetARGB8Access();
  libyuv::I420ToARGBMatrix(s.DataY(), static_cast<int>(s.StrideY()), s.DataU(),
                           static_cast<int>(s.StrideU()), s.DataV(), static_cast<int>(s.StrideV()),
                           r.Data(), static_cast<int>(r.Stride()), &libyuv::kYuvJPEGConstants,
                           kOdd.width, 2);
  const ARGB8Access& d = *bgra->GetARGB8Access();
  for (int row = 0; row < 2; ++row) {
    EXPECT_EQ(d.Data()[row * d.Stride() + 4 * 1887], 0xA5);
    EXPECT_EQ(std::memcmp(d.Data() + row * d.Stride() + 4 * 1888,
                          r.Data() + row * r.Stride() + 4 * 1888, 4 * 33),
              0)
        << row;
  }

  // I420 to I420: an inner region keeps to even columns and rows; one reaching the bottom edge
  // takes the last row and its chroma row.
  auto copy = MakeOdd(PF::I420);
  FillWith(*copy, 0xA5, true);
  const Rect regions[] = {{101, 101, 4, 4}, {0, 1079, 4, 2}};
  BitmapBuffer(copy).ConvertRegionsTo(BitmapBuffer(source), regions, {0, 0});
  const I420Access& c = *copy->GetI420Access();
  auto luma = [](const I420Access& a, int x, int y) { return a.DataY()[y * a.StrideY() + x]; };
  EXPECT_EQ(luma(c, 100, 100), luma(s, 100, 100));
  EXPECT_EQ(luma(c, 105, 105), luma(s, 105, 105));
  EXPECT_EQ(luma(c, 106, 105), 0xA5);
  EXPECT_EQ(luma(c, 105, 106), 0xA5);
  EXPECT_EQ(luma(c, 3, 1080), luma(s, 3, 1080));
  EXPECT_EQ(luma(c, 4, 1080), 0xA5);
  EXPECT_EQ(c.DataU()[540 * c.StrideU() + 1], s.DataU()[540 * s.StrideU() + 1]);
  EXPECT_EQ(c.DataV()[540 * c.StrideV() + 2], 0xA5);

  // A destination without the last column's chroma (a heap storage of odd size, unaligned) keeps
  // the even clip: nothing is written past its chroma planes (the sanitizer watches).
  auto tight = MakeOdd(PF::I420, kOdd, {0, 0});
  FillWith(*tight, 0xA5);
  BitmapBuffer(tight).ConvertTo(BitmapBuffer(source));
  const I420Access& t = *tight->GetI420Access();
  EXPECT_EQ(luma(t, 1919, 1079), luma(s, 1919, 1079));
  EXPECT_EQ(t.DataY()[0 * t.StrideY() + 1920], 0xA5);
  EXPECT_EQ(t.DataY()[1080 * t.StrideY() + 0], 0xA5);
}

// Stands for a frame of another process: a format and a size, no planes.
class Placeholder : public BitmapStorageInterface {
 public:
  Size GetSize() const override { return {16, 16}; }
  PixelFormat GetPixelFormat() const override { return PF::I420; }
};

TEST(CopyToCPUMemoryTest, HeapCopiesOfTheVisiblePixels) {
  auto storage = Make(PF::I420, {96, 64});
  Fill(*storage, 5);
  BitmapBuffer frame(storage);
  frame.SetScale(2.0f);
  frame.SetColorSpace(ColorSpace(1, 2));
  const BitmapBuffer copy = BitmapBuffer::CopyToCPUMemory(frame);
  ASSERT_FALSE(copy.IsEmpty());
  EXPECT_NE(copy.GetStorage(), storage);
  EXPECT_EQ(copy.GetStorage()->GetStorageType(), kHeapStorageType);
  EXPECT_EQ(copy.GetScale(), 2.0f);
  EXPECT_EQ(copy.GetColorSpace(), frame.GetColorSpace());
  EXPECT_EQ(Bytes(*copy.GetStorage()), Bytes(*storage));

  // A visible rectangle away from the origin lands at the copy's origin.
  frame.SetVisibleRect({8, 8, 64, 32});
  const BitmapBuffer part = BitmapBuffer::CopyToCPUMemory(frame);
  ASSERT_FALSE(part.IsEmpty());
  EXPECT_EQ(part.GetVisibleRect(), (Rect{0, 0, 64, 32}));
  const I420Access& s = *storage->GetI420Access();
  const I420Access& d = *part.GetStorage()->GetI420Access();
  for (int y = 0; y < 32; ++y) {
    ASSERT_EQ(std::memcmp(d.DataY() + y * d.StrideY(), s.DataY() + (y + 8) * s.StrideY() + 8, 64),
              0)
        << y;
  }
  for (int y = 0; y < 16; ++y) {
    ASSERT_EQ(std::memcmp(d.DataU() + y * d.StrideU(), s.DataU() + (y + 4) * s.StrideU() + 4, 32),
              0)
        << y;
  }
}

TEST(CopyToCPUMemoryTest, OddFramesAreCopiedWhole) {
  struct Case {
    PF format;
    Size size;
  };
  for (const Case& c : {Case{PF::I420, kOdd}, Case{PF::NV12, {67, 35}}, Case{PF::P010, {67, 35}},
                        Case{PF::I420_10bit, {67, 35}}, Case{PF::I420_12bit, {67, 35}}}) {
    const PF format = c.format;
    auto storage = MakeOdd(format, c.size);
    Fill(*storage, 11, true);
    const BitmapBuffer copy = BitmapBuffer::CopyToCPUMemory(BitmapBuffer(storage));
    ASSERT_FALSE(copy.IsEmpty()) << static_cast<int>(format);
    EXPECT_EQ(copy.GetSize(), c.size);
    EXPECT_TRUE(Bytes(*copy.GetStorage(), true) == Bytes(*storage, true))
        << static_cast<int>(format);
  }

  // A source that lacks its own last column's chroma: the copy holds what it has and zeros
  // where it has nothing, never the allocation's leftovers.
  auto tight = AllocatedMemoryBackedFrame::Create(PF::I420, {5, 3}, {});
  Fill(*tight, 12);
  const BitmapBuffer copy = BitmapBuffer::CopyToCPUMemory(BitmapBuffer(tight));
  ASSERT_FALSE(copy.IsEmpty());
  const I420Access& s = *tight->GetI420Access();
  const I420Access& d = *copy.GetStorage()->GetI420Access();
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x) {
      const bool held = x < 4 && y < 2;
      EXPECT_EQ(d.DataY()[y * d.StrideY() + x], held ? s.DataY()[y * s.StrideY() + x] : 0)
          << x << "," << y;
    }
  }
  EXPECT_EQ(d.DataU()[0], s.DataU()[0]);
  EXPECT_EQ(d.DataU()[1], s.DataU()[1]);
  EXPECT_EQ(d.DataU()[2], 0);
  EXPECT_EQ(d.DataV()[d.StrideV() + 0], 0);
}

// A visible rectangle that starts on an odd column or row of a 4:2:0 frame: every visible sample
// of the copy is the source's, each luma sample with the chroma sample of its pair.
TEST(CopyToCPUMemoryTest, OddVisibleStartsOf420FramesAreCopiedWhole) {
  struct Case {
    PF format;
    Rect visible;
  };
  for (const Case& c : {Case{PF::I420, {1, 1, 8, 6}}, Case{PF::NV12, {1, 3, 6, 6}},
                        Case{PF::I420, {3, 0, 9, 4}}, Case{PF::NV12, {5, 5, 3, 1}}}) {
    SCOPED_TRACE(testing::Message()
                 << static_cast<int>(c.format) << " " << c.visible.x << "," << c.visible.y << ","
                 << c.visible.width << "," << c.visible.height);
    auto storage = Make(c.format, {16, 12});
    Fill(*storage, 21);
    const BitmapBuffer copy = BitmapBuffer::CopyToCPUMemory(BitmapBuffer(storage, c.visible));
    ASSERT_FALSE(copy.IsEmpty());
    const Rect v = copy.GetVisibleRect();
    EXPECT_EQ(v, (Rect{c.visible.x & 1, c.visible.y & 1, c.visible.width, c.visible.height}));
    for (int y = 0; y < c.visible.height; ++y)
      for (int x = 0; x < c.visible.width; ++x)
        ASSERT_EQ(PixelSamples(*copy.GetStorage(), v.x + x, v.y + y),
                  PixelSamples(*storage, c.visible.x + x, c.visible.y + y))
            << x << "," << y;
  }
}

TEST(CopyToCPUMemoryTest, NothingToCopyGivesAnEmptyFrame) {
  EXPECT_TRUE(BitmapBuffer::CopyToCPUMemory(BitmapBuffer()).IsEmpty());
  EXPECT_TRUE(
      BitmapBuffer::CopyToCPUMemory(BitmapBuffer(std::make_shared<Placeholder>())).IsEmpty());
  // No same-format copy of P016: its planes would go out unfilled.
  EXPECT_TRUE(BitmapBuffer::CopyToCPUMemory(BitmapBuffer(Make(PF::P016, {16, 16}))).IsEmpty());
  // A visible rectangle that leaves its storage.
  EXPECT_TRUE(
      BitmapBuffer::CopyToCPUMemory(BitmapBuffer(Make(PF::BGRA, {16, 16}), Rect{8, 0, 16, 16}))
          .IsEmpty());
}

}  // namespace
}  // namespace zarn
