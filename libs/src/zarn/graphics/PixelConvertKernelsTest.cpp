/*
 * Checks the pixel conversion kernels against sample values worked out by hand, against their own
 * scalar paths and against the log lines they write. The 8-bit 4:4:4 tests run once per variant:
 * the fixture overrides the processor's feature word for the length of a test, so that the
 * dispatching kernel picks the wanted variant, and skips a variant the processor cannot run. The
 * deep RGB tests pack their words with Ab30 and convert them through RunDeep, which allocates the
 * planes and derives the byte strides. The log tests raise the component's level only for a scope,
 * since the logger is one shared instance.
 */
#include "zarn/graphics/PixelConvertKernels.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/platform/win/core/CpuFeatures.h"

namespace zarn {
namespace {

// Sets only the matrix field, which is what the table lookups go by; the other fields keep their
// defaults.
colorspace::ColorSpaceInfo WithMatrix(colorspace::Matrix matrix) {
  colorspace::ColorSpaceInfo info;
  info.matrix = static_cast<int32_t>(matrix);
  return info;
}

// "pixelc" at TRACE for the scope, INFO again after it.
struct ScopedPixelcTrace {
  ScopedPixelcTrace() {
    Logger::Instance()->ApplyRegexRules({{std::regex("pixelc"), Logger::Trace}});
  }
  // Sets INFO outright instead of bringing back an earlier level, so with nested scopes the inner
  // one's end would already silence the outer one.
  ~ScopedPixelcTrace() {
    Logger::Instance()->ApplyRegexRules({{std::regex("pixelc"), Logger::Info}});
  }
};

// The colour space passed in is a temporary, so the returned reference must be to a table that
// lives outside it.
const RgbToYuvCoefficients& Bt601() {
  return GetRgbToYuvCoefficients(WithMatrix(colorspace::Matrix::BT601));
}
const RgbToYuvCoefficients& Bt709() {
  return GetRgbToYuvCoefficients(WithMatrix(colorspace::Matrix::BT709));
}

// One variant of the 4:4:4 kernel, forced through the feature word.
struct Variant {
  const char* name;
  // The feature bits to force; the processor must have each of them.
  uint64_t flags;
  int block;  // pixels per vector block; 0 for the scalar variant
  // The whole message the kernel is expected to log, compared verbatim.
  const char* trace;
};
// The AVX2 entry sets the SSSE3 bit as well, so it also shows that AVX2 wins when both are
// present.
const Variant kVariants[] = {
    {"AVX2", kCpuAvx2 | kCpuSsse3, 32, "BGRATo444 AVX2"},
    {"SSSE3", kCpuSsse3, 16, "BGRATo444 SSE3"},
    {"C", 0, 0, "BGRATo444 C"},
};

class BGRATo444Test : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    // A variant needs its instructions: forcing one the processor lacks would fault.
    CpuHasFeature(0);
    // The mask leaves the wanted bits the processor does not have: with SSSE3 alone, the AVX2
    // entry leaves kCpuAvx2 and is skipped. The scalar entry wants no bits and is never skipped.
    if ((GetParam().flags & ~CpuFeatureFlags()) != 0) GTEST_SKIP() << "processor lacks it";
    // Comes after the check, which has to see the processor's own bits and not the forced ones.
    override_.emplace(GetParam().flags);
  }

  // Converts one row of `width` pixels of one colour; returns the Y, U and V rows.
  std::array<std::vector<uint8_t>, 3> Row(uint64_t width, uint8_t b, uint8_t g, uint8_t r,
                                          const RgbToYuvCoefficients& c) {
    std::vector<uint8_t> source;
    for (uint64_t i = 0; i < width; ++i) source.insert(source.end(), {b, g, r, 0x7F});
    std::array<std::vector<uint8_t>, 3> out;
    // No expected sample in the tests using this helper is 0xEE, so a pixel the kernel failed to
    // write shows up as a mismatch.
    for (auto& plane : out) plane.assign(width, 0xEE);
    // Output strides of 0 are enough because a height of 1 has no second row to step to.
    ConvertBGRATo444(source.data(), static_cast<int64_t>(4 * width), out[0].data(), 0,
                     out[1].data(), 0, out[2].data(), 0, c, width, 1);
    return out;
  }

  // Optional because the override must start in SetUp, after the processor check, and stay empty
  // when the test is skipped. It ends with the fixture.
  std::optional<ScopedCpuFeatureOverride> override_;
};

TEST_P(BGRATo444Test, WhiteAndBlackByFormulaAndScalarHeadOfEachRow) {
  const int block = GetParam().block;
  // White: the scalar formula gives 254/128/128, the vector one 255/130/130.
  for (uint64_t width : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 65u}) {
    // Pixels before `head` follow the scalar formula: 33 pixels in blocks of 32 give a head of 1,
    // 31 in blocks of 16 a head of 15, and 32 in blocks of 32 none. The scalar variant has block 0
    // and must not reach the modulo, so its head is the whole row.
    const uint64_t head =
        block == 0 ? width : (width >= static_cast<uint64_t>(block) ? width % block : width);
    const auto white = Row(width, 255, 255, 255, Bt601());
    for (uint64_t x = 0; x < width; ++x) {
      const bool scalar = x < head;
      EXPECT_EQ(white[0][x], scalar ? 254 : 255) << width << " px, pixel " << x;
      EXPECT_EQ(white[1][x], scalar ? 128 : 130) << width << " px, pixel " << x;
      EXPECT_EQ(white[2][x], scalar ? 128 : 130) << width << " px, pixel " << x;
    }
    // Black gives 0/128/128 in both formulas, so the row needs no split at the head.
    const auto black = Row(width, 0, 0, 0, Bt601());
    for (const auto& [plane, value] : {std::pair{0, 0}, {1, 128}, {2, 128}}) {
      EXPECT_EQ(black[plane], std::vector<uint8_t>(width, static_cast<uint8_t>(value))) << width;
    }
  }
  // A width of 0 writes nothing.
  EXPECT_EQ(Row(0, 1, 2, 3, Bt601())[0].size(), 0u);
}

// The width of 1920 is a multiple of both 16 and 32, so a vector variant has no scalar head here
// and every pixel compared went through its vector arithmetic. The fixed seed gives the same frame
// on each run.
TEST_P(BGRATo444Test, AgreesWithTheScalarFormulaOnA1080pFrameForEveryMatrix) {
  constexpr uint64_t kWidth = 1920, kHeight = 1080;
  std::vector<uint8_t> source(4 * kWidth * kHeight);
  std::mt19937 random(72);
  for (auto& byte : source) byte = static_cast<uint8_t>(random());
  for (auto matrix :
       {colorspace::Matrix::BT601, colorspace::Matrix::BT709, colorspace::Matrix::BT2020_NCL}) {
    const RgbToYuvCoefficients& c = GetRgbToYuvCoefficients(WithMatrix(matrix));
    std::vector<uint8_t> variant(3 * kWidth * kHeight), scalar(3 * kWidth * kHeight);
    auto run = [&](auto kernel, std::vector<uint8_t>& out) {
      // Y, U and V lie one after another in a single buffer, so one loop can compare all three
      // planes.
      uint8_t* p = out.data();
      kernel(source.data(), 4 * kWidth, p, kWidth, p + kWidth * kHeight, kWidth,
             p + 2 * kWidth * kHeight, kWidth, c, kWidth, kHeight);
    };
    run(ConvertBGRATo444, variant);
    run(BGRATo444C, scalar);
    int worst = 0;
    for (size_t i = 0; i < variant.size(); ++i)
      worst = std::max(worst, std::abs(variant[i] - scalar[i]));
    // The 7-bit and 8-bit weights cannot agree exactly; white in BT.601 already differs by 2 in
    // chroma (130 against 128).
    EXPECT_LE(worst, 3) << "matrix " << static_cast<int>(matrix);
  }
}

TEST_P(BGRATo444Test, NamesTheVariantThatRuns) {
  test::ScopedLogCapture capture;
  {
    ScopedPixelcTrace trace;
    // Four pixels are fewer than a vector block, yet the variant's name is still expected, because
    // it is logged when the variant is chosen, before any pixel is converted.
    Row(4, 1, 2, 3, Bt601());
  }
  EXPECT_EQ(capture->Messages("pixelc"), std::vector<std::string>{GetParam().trace});
}

// The last argument ends each test's name with the variant's name instead of its index.
INSTANTIATE_TEST_SUITE_P(Variants, BGRATo444Test, ::testing::ValuesIn(kVariants),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PixelConvertTablesTest, MatrixFieldPicksTheTable) {
  struct Case {
    int32_t matrix;
    uint8_t yWeightOfRed;
    float ayuvRedFromCr;
  };
  // The red weight is the matrix's luma share of 255: 0.2126 x 255 = 54.2 gives 54, 0.2627 x 255 =
  // 67.0 gives 67 and 0.299 x 255 = 76.2 gives 76. The values 6, 2 and 0 all take the BT.601
  // fallback.
  const Case cases[] = {{1, 54, 1.5748f}, {9, 67, 1.4746f}, {10, 67, 1.4746f},
                        {6, 76, 1.402f},  {2, 76, 1.402f},  {0, 76, 1.402f}};
  for (const Case& c : cases) {
    colorspace::ColorSpaceInfo info;
    info.matrix = c.matrix;
    const RgbToYuvCoefficients& table = GetRgbToYuvCoefficients(info);
    EXPECT_EQ(table.weights8[0], c.yWeightOfRed) << c.matrix;
    EXPECT_EQ(table.weights8[0] + table.weights8[1] + table.weights8[2], 255) << c.matrix;
    EXPECT_EQ(GetAyuvToRgbMatrix(info).m[2], c.ayuvRedFromCr) << c.matrix;
  }
}

// 2:10:10:10 words: red in bits 0-9, green 10-19, blue 20-29.
constexpr uint32_t Ab30(uint32_t r, uint32_t g, uint32_t b, uint32_t a = 3) {
  // The fields are not masked: a colour above 1023 would spill into its neighbour's bits.
  return r | (g << 10) | (b << 20) | (a << 30);
}

struct Deep {
  std::vector<uint16_t> y, u, v;
};

// The caller gives the chroma size, since it depends on the kernel: the luma size for 4:4:4, half
// of it rounded up for 4:2:0. The fill 0xEEEE lies above the 10-bit and 12-bit maxima (1023 and
// 4095), so it cannot pass for a converted sample.
template <typename Kernel>
Deep RunDeep(Kernel kernel, const std::vector<uint32_t>& words, uint64_t width, uint64_t height,
             const RgbToYuvCoefficients& c, uint64_t chromaWidth, uint64_t chromaHeight) {
  Deep out{std::vector<uint16_t>(width * height, 0xEEEE),
           std::vector<uint16_t>(chromaWidth * chromaHeight, 0xEEEE),
           std::vector<uint16_t>(chromaWidth * chromaHeight, 0xEEEE)};
  kernel(reinterpret_cast<const uint8_t*>(words.data()), static_cast<int64_t>(4 * width),
         reinterpret_cast<uint8_t*>(out.y.data()), static_cast<int64_t>(2 * width),
         reinterpret_cast<uint8_t*>(out.u.data()), static_cast<int64_t>(2 * chromaWidth),
         reinterpret_cast<uint8_t*>(out.v.data()), static_cast<int64_t>(2 * chromaWidth), c, width,
         height);
  return out;
}

TEST(AB30KernelsTest, WhiteAndRedInTheLowBits) {
  const std::vector<uint32_t> white(6, Ab30(1023, 1023, 1023));
  const Deep w444 = RunDeep(ConvertAB30To44410bit, white, 3, 2, Bt601(), 3, 2);
  EXPECT_EQ(w444.y, std::vector<uint16_t>(6, 1023));
  EXPECT_EQ(w444.u, std::vector<uint16_t>(6, 512));
  EXPECT_EQ(w444.v, std::vector<uint16_t>(6, 512));
  const Deep w12 = RunDeep(ConvertAB30To44412bit, white, 3, 2, Bt601(), 3, 2);
  // White reaches 4092 and not 4095, because the 10-bit input is scaled by four: 1023 x 4.
  EXPECT_EQ(w12.y, std::vector<uint16_t>(6, 4092));
  EXPECT_EQ(w12.u, std::vector<uint16_t>(6, 2048));

  // Red only, from bits 0-9, with BT.709: Y = 1023 x 0.2126 + 0.5, U = 512.5 - 1023 x 0.1146,
  // V at the limit.
  const std::vector<uint32_t> red(1, Ab30(1023, 0, 0, 0));
  const Deep r = RunDeep(ConvertAB30To44410bit, red, 1, 1, Bt709(), 1, 1);
  EXPECT_EQ(r.y[0], 217);
  EXPECT_EQ(r.u[0], 395);
  // 1023 x 0.5 + 512.5 = 1024, one past the 10-bit range, so the kernel has to clamp.
  EXPECT_EQ(r.v[0], 1023);
  // Blue sits in the high bits.
  const Deep b = RunDeep(ConvertAB30To44410bit, {Ab30(0, 0, 1023)}, 1, 1, Bt709(), 1, 1);
  EXPECT_EQ(b.y[0], 74);  // 1023 x 0.0722 + 0.5
  EXPECT_EQ(b.u[0], 1023);
}

TEST(AB30KernelsTest, FourTwoZeroAveragesBlocksAndTheOddEdgeAveragesWhatItHas) {
  // 3 x 3: one 2 x 2 block, two blocks of two pixels and one of one.
  std::vector<uint32_t> words(9, Ab30(1023, 1023, 1023));
  words[1] = Ab30(1023, 0, 0);  // red in the block: chroma is the mean of the four
  words[5] = Ab30(1023, 0, 0);  // red in the right column's block of two
  const Deep out = RunDeep(ConvertAB30To42010bit, words, 3, 3, Bt709(), 2, 2);
  EXPECT_EQ(out.y[0], 1023);
  EXPECT_EQ(out.y[1], 217);
  EXPECT_EQ(out.y[5], 217);
  EXPECT_EQ(out.y[8], 1023);
  // The mean is taken over whole chroma samples and its fraction dropped: 1931 / 4 = 482.75 gives
  // 482. In the block of two below, 907 / 2 = 453.5 gives 453.
  EXPECT_EQ(out.u[0], (512 * 3 + 395) >> 2);
  EXPECT_EQ(out.v[0], (512 * 3 + 1023) >> 2);
  EXPECT_EQ(out.u[1], (512 + 395) >> 1);
  EXPECT_EQ(out.v[1], (512 + 1023) >> 1);
  EXPECT_EQ(out.u[2], 512);
  EXPECT_EQ(out.u[3], 512);

  // One pixel: its own chroma.
  const Deep one = RunDeep(ConvertAB30To42010bit, {Ab30(1023, 0, 0)}, 1, 1, Bt709(), 1, 1);
  EXPECT_EQ(one.y[0], 217);
  EXPECT_EQ(one.u[0], 395);
  EXPECT_EQ(one.v[0], 1023);
}

TEST(AYUVKernelTest, ChromaBiasAndAlpha) {
  // Bytes V, U, Y, A. 128/255 - 0.5 is not zero, so white tips over and black lifts.
  const std::vector<uint8_t> source = {128, 128, 255, 0x40, 128, 128, 0, 0x80};
  std::vector<uint8_t> out(8, 0xEE);
  ConvertAYUVToARGB(source.data(), 8, out.data(), 8,
                    GetAyuvToRgbMatrix(WithMatrix(colorspace::Matrix::BT601)), 2, 1);
  // Chroma 128 lies 0.5 above the midpoint 127.5. Red gains 1.402 x 0.5 = 0.70 and blue 1.772 x
  // 0.5 = 0.89, which round to 1 on black and clamp at 255 on white. Green loses about 0.53,
  // giving 254 on white and 0 on black.
  EXPECT_EQ(out, (std::vector<uint8_t>{255, 254, 255, 0x40, 1, 0, 1, 0x80}));
}

TEST(DeepAndAYUVKernelsTest, VectorBlocksMatchThePixelByPixelTail) {
  // A row of 1007 pixels runs in blocks of eight (AVX2), of four and a tail of three; each
  // pixel alone runs in the tail: all must give the same samples.
  constexpr uint64_t kWidth = 1007;
  std::mt19937 random(3);
  std::vector<uint32_t> words(kWidth);
  for (auto& word : words) word = static_cast<uint32_t>(random());
  const auto* bytes = reinterpret_cast<const uint8_t*>(words.data());
  CpuHasFeature(0);
  for (uint64_t flags : {uint64_t{kCpuAvx2}, uint64_t{0}}) {
    if ((flags & ~CpuFeatureFlags()) != 0) continue;  // the processor lacks AVX2
    // Lives for one pass of the loop, so the next pass checks the processor's own bits again.
    ScopedCpuFeatureOverride forced(flags);
    for (auto kernel : {ConvertAB30To44410bit, ConvertAB30To44412bit}) {
      const Deep row = RunDeep(kernel, words, kWidth, 1, Bt709(), kWidth, 1);
      for (uint64_t x = 0; x < kWidth; ++x) {
        // A single pixel is too short for a vector block, which makes it the reference for its
        // position in the long row.
        const Deep one = RunDeep(kernel, {words[x]}, 1, 1, Bt709(), 1, 1);
        ASSERT_EQ(row.y[x], one.y[0]) << flags << " " << x;
        ASSERT_EQ(row.u[x], one.u[0]) << flags << " " << x;
        ASSERT_EQ(row.v[x], one.v[0]) << flags << " " << x;
      }
    }
    std::vector<uint8_t> row(4 * kWidth), one(4);
    const AyuvToRgbMatrix& m = GetAyuvToRgbMatrix(WithMatrix(colorspace::Matrix::BT2020_NCL));
    // The same random words now serve as AYUV bytes, since any bit pattern is a valid pixel.
    ConvertAYUVToARGB(bytes, 4 * kWidth, row.data(), 4 * kWidth, m, kWidth, 1);
    for (uint64_t x = 0; x < kWidth; ++x) {
      ConvertAYUVToARGB(bytes + 4 * x, 4, one.data(), 4, m, 1, 1);
      ASSERT_EQ(std::vector<uint8_t>(row.begin() + 4 * x, row.begin() + 4 * x + 4), one)
          << flags << " " << x;
    }
  }
}

TEST(PixelConvertLogTest, EachDeepKernelNamesItself) {
  test::ScopedLogCapture capture;
  // Optional so that the TRACE scope can be closed partway through the test, before the last
  // conversion.
  auto trace = std::make_optional<ScopedPixelcTrace>();
  const std::vector<uint32_t> words(4, 0);
  RunDeep(ConvertAB30To44410bit, words, 2, 2, Bt601(), 2, 2);
  RunDeep(ConvertAB30To42010bit, words, 2, 2, Bt601(), 1, 1);
  RunDeep(ConvertAB30To44412bit, words, 2, 2, Bt601(), 2, 2);
  std::vector<uint8_t> pixel(4), out(4);
  ConvertAYUVToARGB(pixel.data(), 4, out.data(), 4, GetAyuvToRgbMatrix({}), 1, 1);
  trace.reset();
  // One message per call, in call order, however many rows the call converts.
  EXPECT_EQ(capture->Messages("pixelc"),
            (std::vector<std::string>{"AB30To44410bit Float", "AB30To42010bit Float",
                                      "AB30To44412bit C", "AYUVToARGB C"}));
  // Not at TRACE: nothing.
  capture->Clear();
  ConvertAYUVToARGB(pixel.data(), 4, out.data(), 4, GetAyuvToRgbMatrix({}), 1, 1);
  EXPECT_TRUE(capture->Messages("pixelc").empty());
}

}  // namespace
}  // namespace zarn
