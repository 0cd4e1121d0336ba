/*
 * Converts packed RGB pictures to planar YUV and packed AYUV pictures to BGRA, one row at a time.
 * A caller picks a coefficient table by colour space and passes it to a converter, which chooses
 * the widest instruction set the processor has. The 8-bit BGRA path uses integer weights and does
 * a row's odd pixels first, then whole blocks; the 10-bit input and AYUV paths use floats and do
 * the blocks first, leaving the rest to narrower loops. Strides are signed byte counts, and the
 * converters share no mutable state besides the log component.
 */
#include "zarn/graphics/PixelConvertKernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "zarn/platform/win/core/CpuFeatures.h"

namespace zarn {
namespace {

// Integer weights on a scale where 128 stands for 1, in the order the bytes lie in memory. For
// example 0.587 x 128 = 75.1 becomes 75 and 0.5 becomes 64. The largest magnitude in the tables is
// 91, which an int8_t holds; on the 256 scale 150 would not fit.
struct Group {
  int8_t b, g, r;
};

// Repeats each group over whole BGRA pixels, with weight 0 for alpha so that it adds nothing to a
// sum. The matrix and the 8-bit weights run red, green, blue, while the groups run blue, green,
// red; a new table has to keep both orders.
constexpr RgbToYuvCoefficients MakeCoefficients(const float (&matrix)[9],
                                                const uint8_t (&weights8)[9], Group y, Group u,
                                                Group v) {
  RgbToYuvCoefficients c{};
  for (int i = 0; i < 9; ++i) {
    c.matrix[i] = matrix[i];
    c.weights8[i] = weights8[i];
  }
  const Group groups[3] = {y, u, v};
  for (int k = 0; k < 3; ++k) {
    for (int i = 0; i < 32; i += 4) {
      c.avx2[k][i] = groups[k].b;
      c.avx2[k][i + 1] = groups[k].g;
      c.avx2[k][i + 2] = groups[k].r;
      c.avx2[k][i + 3] = 0;
    }
    for (int i = 0; i < 16; ++i) c.ssse3[k][i] = c.avx2[k][i];
  }
  return c;
}

// The rows are Y, U and V. The second list is the matrix times 256 without its signs, which the
// scalar formula supplies: 0.587 x 256 = 150.3 gives 150, and -0.168736 x 256 gives 43.
constexpr RgbToYuvCoefficients kBt601 = MakeCoefficients(
    {0.299f, 0.587f, 0.114f, -0.168736f, -0.331264f, 0.5f, 0.5f, -0.418668f, -0.081312f},
    {76, 150, 29, 43, 85, 128, 128, 107, 21}, {15, 75, 38}, {64, -42, -21}, {-10, -53, 64});
constexpr RgbToYuvCoefficients kBt709 = MakeCoefficients(
    {0.2126f, 0.7152f, 0.0722f, -0.1146f, -0.3854f, 0.5f, 0.5f, -0.4542f, -0.0458f},
    {54, 183, 18, 29, 98, 128, 128, 116, 12}, {9, 91, 27}, {64, -49, -15}, {-6, -58, 64});
constexpr RgbToYuvCoefficients kBt2020 = MakeCoefficients(
    {0.2627f, 0.678f, 0.0593f, -0.1396f, -0.3604f, 0.5f, 0.5f, -0.46f, -0.0402f},
    {67, 173, 15, 36, 92, 128, 128, 118, 10}, {8, 86, 33}, {64, -46, -18}, {-5, -59, 64});

// The rows give red, green and blue; the columns weigh luma, Cb and Cr. The factors follow from
// the luma weights above: 2 x (1 - 0.299) = 1.402 for Cr in red and 2 x (1 - 0.114) = 1.772 for Cb
// in blue.
constexpr AyuvToRgbMatrix kAyuvBt601{{1, 0, 1.402f, 1, -0.344136f, -0.714136f, 1, 1.772f, 0}};
constexpr AyuvToRgbMatrix kAyuvBt709{{1, 0, 1.5748f, 1, -0.187324f, -0.468124f, 1, 1.8556f, 0}};
constexpr AyuvToRgbMatrix kAyuvBt2020{{1, 0, 1.4746f, 1, -0.164553f, -0.571353f, 1, 1.8814f, 0}};

// 0 BT.601, 1 BT.709, 2 BT.2020.
int TableOf(const colorspace::ColorSpaceInfo& colorSpace) {
  switch (static_cast<colorspace::Matrix>(colorSpace.matrix)) {
    case colorspace::Matrix::BT709:
      return 1;
    case colorspace::Matrix::BT2020_NCL:
    case colorspace::Matrix::BT2020_CL:
      return 2;
    // Every other matrix value is treated as BT.601, so a lookup always yields a table.
    default:
      return 0;
  }
}

// Holds a handle of its own that is never freed, so it stays usable while the process exits. The
// converters call it once per picture, not per row.
void Trace(const char* text) {
  static const LogComponentPtr& log = *new LogComponentPtr(PixelConvertLog());
  if (log->IsEnabled(Logger::Trace)) log->Log(Logger::Trace, text);
}

// The 8-bit formula for `count` pixels of one row.
inline void BGRATo444Scalar(const uint8_t* s, uint8_t* y, uint8_t* u, uint8_t* v, uint64_t count,
                            const uint8_t* w) {
  for (uint64_t i = 0; i < count; ++i, s += 4) {
    const int b = s[0], g = s[1], r = s[2];
    // The three luma weights sum to 255 in each table, so the largest value is 255 x 255 + 127 =
    // 65152, which shifts to 254; no clamp is needed before the cast.
    y[i] = static_cast<uint8_t>((w[0] * r + w[1] * g + w[2] * b + 127) >> 8);
    // 32895 is 128 x 256 + 127: the chroma centre plus the rounding term. Pure blue gives 128 x
    // 255 + 32895 = 65535, hence 255, and the lowest possible sum is 255, hence 0, so the result
    // stays within a byte without a clamp.
    u[i] = static_cast<uint8_t>((w[5] * b - w[3] * r - w[4] * g + 32895) >> 8);
    v[i] = static_cast<uint8_t>((w[6] * r - w[7] * g - w[8] * b + 32895) >> 8);
  }
}

// The cast truncates, so callers add 0.5 beforehand to round. Clamping comes first because
// converting a negative or too large float to uint16_t is undefined.
uint16_t Limit(float value, float top) {
  return static_cast<uint16_t>(std::clamp(value, 0.0f, top));
}

// The three components of a 2:10:10:10 word, red in the low bits.
struct Rgb10 {
  float r, g, b;
};
// The top two bits of the word are dropped, as no output plane carries them.
inline Rgb10 Unpack(uint32_t word) {
  return {static_cast<float>(word & 0x3FF), static_cast<float>((word >> 10) & 0x3FF),
          static_cast<float>((word >> 20) & 0x3FF)};
}

// Copies the bytes instead of casting the pointer, so a row may start at any address.
inline uint32_t Word(const uint8_t* row, uint64_t x) {
  uint32_t word;
  std::memcpy(&word, row + 4 * x, 4);
  return word;
}

// The stride counts bytes, so it is applied before the cast to 16-bit samples. The row number is
// made signed first so that a negative stride steps backwards.
inline uint16_t* Row16(uint8_t* plane, int64_t stride, uint64_t row) {
  return reinterpret_cast<uint16_t*>(plane + static_cast<int64_t>(row) * stride);
}

// One 4:4:4 pixel of the deep kernels: components scaled by `scale`, chroma centred on `mid`.
template <int kScale>
inline void Deep444(const float* m, Rgb10 c, float mid, float top, uint16_t& y, uint16_t& u,
                    uint16_t& v) {
  const float r = c.r * kScale, g = c.g * kScale, b = c.b * kScale;
  // The sums run from left to right, and the vector versions repeat this order: floats round after
  // each step, so another grouping could change a sample.
  y = Limit(r * m[0] + g * m[1] + b * m[2] + 0.5f, top);
  // The clamp matters at full colour: at scale 1, pure blue gives 1023 x 0.5 + 512.5 = 1024, which
  // is limited to 1023.
  u = Limit(r * m[3] + g * m[4] + b * m[5] + mid, top);
  v = Limit(r * m[6] + g * m[7] + b * m[8] + mid, top);
}

// Four pixels at once with the same float operations in the same order as Deep444, so both
// give the same samples. SSE2 is part of every x86-64 processor.
struct Deep4 {
  __m128 m[9];
  __m128 scale, mid, top, half;
};

// Limits before it truncates, like Limit, so the same rounding offset has to be in the value
// already.
inline __m128i Limit4(__m128 value, __m128 top) {
  return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(value, _mm_setzero_ps()), top));
}

// The pack writes the four samples twice; only the low eight bytes are stored, so nothing beyond
// the fourth sample is touched.
inline void Store4(uint16_t* out, __m128i samples) {
  // Samples stay below 4096: the signed pack keeps them.
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(samples, samples));
}

// Reads 16 source bytes and writes four samples to each plane, so the caller must have at least
// four pixels left in the row. The weights in k are already spread over all four lanes.
inline void Deep444x4(const Deep4& k, const uint8_t* words, uint16_t* y, uint16_t* u, uint16_t* v) {
  const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words));
  const __m128i mask = _mm_set1_epi32(0x3FF);
  const __m128 r = _mm_mul_ps(_mm_cvtepi32_ps(_mm_and_si128(w, mask)), k.scale);
  const __m128 g = _mm_mul_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(w, 10), mask)), k.scale);
  const __m128 b = _mm_mul_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(w, 20), mask)), k.scale);
  auto row = [&](int i, __m128 offset) {
    // Multiplies and adds stay separate steps: a fused multiply-add rounds once instead of twice
    // and could differ from the scalar sample.
    return _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(r, k.m[i]), _mm_mul_ps(g, k.m[i + 1])),
                                 _mm_mul_ps(b, k.m[i + 2])),
                      offset);
  };
  Store4(y, Limit4(row(0, k.half), k.top));
  Store4(u, Limit4(row(3, k.mid), k.top));
  Store4(v, Limit4(row(6, k.mid), k.top));
}

// The same with AVX2, eight pixels at once, over the whole blocks of a row; returns how many
// pixels it did.
#define ZARN_AVX2 __attribute__((target("avx2")))
// Here m points at the three weights of one output row, which is why the callers pass m, m + 3 and
// m + 6 for Y, U and V.
ZARN_AVX2 inline __m256 Row8(__m256 r, __m256 g, __m256 b, const float* m, __m256 offset) {
  return _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(r, _mm256_set1_ps(m[0])),
                                                   _mm256_mul_ps(g, _mm256_set1_ps(m[1]))),
                                     _mm256_mul_ps(b, _mm256_set1_ps(m[2]))),
                       offset);
}

// After the pack, the 64-bit quarters hold samples 0-3, 0-3, 4-7 and 4-7. The selector 0x08 takes
// quarters 0 and 2, which gives the eight samples in order for one 16-byte store.
ZARN_AVX2 inline void Store8(uint16_t* out, __m256 value, __m256 top) {
  const __m256i samples =
      _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(value, _mm256_setzero_ps()), top));
  // The pack works per 128-bit lane: the two lanes' first halves hold the eight samples.
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(samples, samples), 0x08);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
}

// Call it only when the processor has AVX2. The result is the width rounded down to a multiple of
// 8, and the caller must finish the row from there; a width below 8 returns 0.
ZARN_AVX2 uint64_t AB30BlocksAVX2(const float* m, float scale, float mid, float top,
                                  const uint8_t* s, uint16_t* y, uint16_t* u, uint16_t* v,
                                  uint64_t width) {
  const __m256i mask = _mm256_set1_epi32(0x3FF);
  const __m256 k = _mm256_set1_ps(scale), middle = _mm256_set1_ps(mid), limit = _mm256_set1_ps(top);
  const __m256 half = _mm256_set1_ps(0.5f);
  uint64_t x = 0;
  // Written as a sum because width is unsigned: width - 8 would wrap around for a narrow row.
  for (; x + 8 <= width; x += 8) {
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * x));
    const __m256 r = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(w, mask)), k);
    const __m256 g =
        _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(w, 10), mask)), k);
    const __m256 b =
        _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(w, 20), mask)), k);
    Store8(y + x, Row8(r, g, b, m, half), limit);
    Store8(u + x, Row8(r, g, b, m + 3, middle), limit);
    Store8(v + x, Row8(r, g, b, m + 6, middle), limit);
  }
  return x;
}

// Gives one colour channel as 32-bit integers from 0 to 255, so the caller can shift each into its
// byte without spilling into a neighbour.
ZARN_AVX2 inline __m256i Channel8(__m256 luma, __m256 cb, __m256 cr, const float* m) {
  const __m256 x = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(m[0]), luma),
                                               _mm256_mul_ps(_mm256_set1_ps(m[1]), cb)),
                                 _mm256_mul_ps(_mm256_set1_ps(m[2]), cr));
  const __m256 limited = _mm256_min_ps(_mm256_max_ps(x, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
  return _mm256_cvttps_epi32(
      _mm256_add_ps(_mm256_mul_ps(limited, _mm256_set1_ps(255.0f)), _mm256_set1_ps(0.5f)));
}

// Each source pixel holds Cr, Cb, luma and alpha from the lowest byte up; the result holds blue,
// green, red and the unchanged alpha. Like the AB30 block function, it needs AVX2 and returns how
// many pixels it did.
ZARN_AVX2 uint64_t AYUVBlocksAVX2(const float* m, const uint8_t* s, uint8_t* d, uint64_t width) {
  const __m256 scale = _mm256_set1_ps(255.0f), half = _mm256_set1_ps(0.5f);
  const __m256i byte = _mm256_set1_epi32(0xFF);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  uint64_t x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * x));
    // Divides by 255 just as the scalar loop does; multiplying by a rounded 1/255 could give other
    // values.
    const __m256 cr =
        _mm256_sub_ps(_mm256_div_ps(_mm256_cvtepi32_ps(_mm256_and_si256(p, byte)), scale), half);
    const __m256 cb = _mm256_sub_ps(
        _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(p, 8), byte)), scale),
        half);
    const __m256 luma =
        _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(p, 16), byte)), scale);
    // The third matrix row, blue, lands in the low byte, green is shifted by 8 and red by 16.
    const __m256i out =
        _mm256_or_si256(_mm256_or_si256(Channel8(luma, cb, cr, m + 6),
                                        _mm256_slli_epi32(Channel8(luma, cb, cr, m + 3), 8)),
                        _mm256_or_si256(_mm256_slli_epi32(Channel8(luma, cb, cr, m), 16),
                                        _mm256_and_si256(p, alpha)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 4 * x), out);
  }
  return x;
}
#undef ZARN_AVX2

// kScale widens the 10-bit input to the output depth: 1 keeps it, 4 gives 12 bits. The caller
// passes mid with the rounding 0.5 already included and top as the largest sample of that depth.
template <int kScale>
void AB30To444(const uint8_t* source, int64_t sourceStride, uint8_t* y, int64_t strideY, uint8_t* u,
               int64_t strideU, uint8_t* v, int64_t strideV, const float* m, uint64_t width,
               uint64_t height, float mid, float top) {
  Deep4 k;
  for (int i = 0; i < 9; ++i) k.m[i] = _mm_set1_ps(m[i]);
  k.scale = _mm_set1_ps(static_cast<float>(kScale));
  k.mid = _mm_set1_ps(mid);
  k.top = _mm_set1_ps(top);
  k.half = _mm_set1_ps(0.5f);
  const bool avx2 = CpuHasFeature(kCpuAvx2);
  for (uint64_t row = 0; row < height; ++row) {
    const uint8_t* s = source + static_cast<int64_t>(row) * sourceStride;
    uint16_t* py = Row16(y, strideY, row);
    uint16_t* pu = Row16(u, strideU, row);
    uint16_t* pv = Row16(v, strideV, row);
    // Each stage goes on where the one before stopped. With AVX2 and a width of 23, the blocks do
    // pixels 0-15, the four-pixel loop 16-19 and the last loop 20-22; without AVX2 the four-pixel
    // loop starts at 0.
    uint64_t x = avx2 ? AB30BlocksAVX2(m, kScale, mid, top, s, py, pu, pv, width) : 0;
    for (; x + 4 <= width; x += 4) Deep444x4(k, s + 4 * x, py + x, pu + x, pv + x);
    for (; x < width; ++x) {
      Deep444<kScale>(m, Unpack(Word(s, x)), mid, top, py[x], pu[x], pv[x]);
    }
  }
}

}  // namespace

// The reference is to a constant table that lives as long as the process, so it can be kept. The
// list has to follow the numbering of TableOf.
const RgbToYuvCoefficients& GetRgbToYuvCoefficients(const colorspace::ColorSpaceInfo& colorSpace) {
  static constexpr const RgbToYuvCoefficients* kTables[] = {&kBt601, &kBt709, &kBt2020};
  return *kTables[TableOf(colorSpace)];
}

const AyuvToRgbMatrix& GetAyuvToRgbMatrix(const colorspace::ColorSpaceInfo& colorSpace) {
  static constexpr const AyuvToRgbMatrix* kTables[] = {&kAyuvBt601, &kAyuvBt709, &kAyuvBt2020};
  return *kTables[TableOf(colorSpace)];
}

LogComponentPtr PixelConvertLog() {
  // Never destroyed: threads that are never stopped may convert while the process exits.
  static const LogComponentPtr& log =
      *new LogComponentPtr(Logger::Instance()->CreateComponent("pixelc", {}));
  return log;
}

void BGRATo444C(const uint8_t* source, int64_t sourceStride, uint8_t* y, int64_t strideY,
                uint8_t* u, int64_t strideU, uint8_t* v, int64_t strideV,
                const RgbToYuvCoefficients& coefficients, uint64_t width, uint64_t height) {
  // The row number is made signed so that it multiplies a negative stride correctly, as for
  // pictures stored bottom row first.
  for (uint64_t row = 0; row < height; ++row) {
    const int64_t r = static_cast<int64_t>(row);
    BGRATo444Scalar(source + r * sourceStride, y + r * strideY, u + r * strideU, v + r * strideV,
                    width, coefficients.weights8);
  }
}

__attribute__((target("avx2"))) void BGRATo444AVX2(const uint8_t* source, int64_t sourceStride,
                                                   uint8_t* y, int64_t strideY, uint8_t* u,
                                                   int64_t strideU, uint8_t* v, int64_t strideV,
                                                   const RgbToYuvCoefficients& coefficients,
                                                   uint64_t width, uint64_t height) {
  // These are aligned loads: the coefficient rows must start on a 32-byte boundary, or the load
  // faults. A copied table has to keep that alignment.
  const __m256i weights[3] = {
      _mm256_load_si256(reinterpret_cast<const __m256i*>(coefficients.avx2[0])),
      _mm256_load_si256(reinterpret_cast<const __m256i*>(coefficients.avx2[1])),
      _mm256_load_si256(reinterpret_cast<const __m256i*>(coefficients.avx2[2]))};
  const __m256i round = _mm256_set1_epi16(63);
  // 16447 is 128 x 128 + 63, the chroma centre and the rounding term on the 128 scale.
  const __m256i bias = _mm256_set1_epi16(16447);
  // packus works per 128-bit lane: this puts the four-pixel groups back in pixel order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  // The odd pixels go first, so the rest is whole blocks and no store passes the end of the row. A
  // width of 70 does pixels 0-5 one by one, then blocks at 6 and 38; a width below 32 is done
  // entirely by the scalar formula.
  const uint64_t head = width >= 32 ? width % 32 : width;
  for (uint64_t row = 0; row < height; ++row) {
    const int64_t r = static_cast<int64_t>(row);
    const uint8_t* s = source + r * sourceStride;
    uint8_t* planes[3] = {y + r * strideY, u + r * strideU, v + r * strideV};
    BGRATo444Scalar(s, planes[0], planes[1], planes[2], head, coefficients.weights8);
    for (uint64_t x = head; x < width; x += 32) {
      const uint8_t* block = s + 4 * x;
      // A prefetch is a hint that cannot fault, so it may point past the end of the row.
      _mm_prefetch(reinterpret_cast<const char*>(block + 320), _MM_HINT_NTA);
      const __m256i p0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
      const __m256i p1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
      const __m256i p2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 64));
      const __m256i p3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 96));
      for (int k = 0; k < 3; ++k) {
        // maddubs takes its first operand as unsigned and its second as signed, so the pixels must
        // come first; swapped, a byte of 200 would count as -56. It adds blue to green and red to
        // alpha, and hadds joins the two into one sum per pixel.
        __m256i lo = _mm256_hadds_epi16(_mm256_maddubs_epi16(p0, weights[k]),
                                        _mm256_maddubs_epi16(p1, weights[k]));
        __m256i hi = _mm256_hadds_epi16(_mm256_maddubs_epi16(p2, weights[k]),
                                        _mm256_maddubs_epi16(p3, weights[k]));
        if (k == 0) {
          // The luma weights sum to at most 128, so the peak of 128 x 255 + 63 = 32703 still fits
          // a signed 16-bit lane.
          lo = _mm256_srli_epi16(_mm256_add_epi16(lo, round), 7);
          hi = _mm256_srli_epi16(_mm256_add_epi16(hi, round), 7);
        } else {
          // Pure blue in U gives 64 x 255 + 16447 = 32767, exactly the top of the signed range,
          // and shifts to 255. The lowest sum is -64 x 255 + 16447 = 127, so the value is never
          // negative and a logical shift is correct.
          lo = _mm256_srli_epi16(_mm256_adds_epi16(lo, bias), 7);
          hi = _mm256_srli_epi16(_mm256_adds_epi16(hi, bias), 7);
        }
        const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi), order);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(planes[k] + x), packed);
      }
    }
  }
}

__attribute__((target("ssse3"))) void BGRATo444SSSE3(const uint8_t* source, int64_t sourceStride,
                                                     uint8_t* y, int64_t strideY, uint8_t* u,
                                                     int64_t strideU, uint8_t* v, int64_t strideV,
                                                     const RgbToYuvCoefficients& coefficients,
                                                     uint64_t width, uint64_t height) {
  // The aligned loads need a 16-byte boundary for these rows.
  const __m128i weights[3] = {
      _mm_load_si128(reinterpret_cast<const __m128i*>(coefficients.ssse3[0])),
      _mm_load_si128(reinterpret_cast<const __m128i*>(coefficients.ssse3[1])),
      _mm_load_si128(reinterpret_cast<const __m128i*>(coefficients.ssse3[2]))};
  const __m128i round = _mm_set1_epi16(63);
  const __m128i bias = _mm_set1_epi16(16447);
  // The same split with blocks of 16: a width of 35 does pixels 0-2 singly, then blocks at 3 and
  // 19.
  const uint64_t head = width > 15 ? width % 16 : width;
  for (uint64_t row = 0; row < height; ++row) {
    const int64_t r = static_cast<int64_t>(row);
    const uint8_t* s = source + r * sourceStride;
    uint8_t* planes[3] = {y + r * strideY, u + r * strideU, v + r * strideV};
    BGRATo444Scalar(s, planes[0], planes[1], planes[2], head, coefficients.weights8);
    for (uint64_t x = head; x < width; x += 16) {
      const uint8_t* block = s + 4 * x;
      _mm_prefetch(reinterpret_cast<const char*>(block + 320), _MM_HINT_NTA);
      const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
      const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16));
      const __m128i p2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 32));
      const __m128i p3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 48));
      for (int k = 0; k < 3; ++k) {
        __m128i lo =
            _mm_hadds_epi16(_mm_maddubs_epi16(p0, weights[k]), _mm_maddubs_epi16(p1, weights[k]));
        __m128i hi =
            _mm_hadds_epi16(_mm_maddubs_epi16(p2, weights[k]), _mm_maddubs_epi16(p3, weights[k]));
        if (k == 0) {
          lo = _mm_srli_epi16(_mm_add_epi16(lo, round), 7);
          hi = _mm_srli_epi16(_mm_add_epi16(hi, round), 7);
        } else {
          lo = _mm_srli_epi16(_mm_adds_epi16(lo, bias), 7);
          hi = _mm_srli_epi16(_mm_adds_epi16(hi, bias), 7);
        }
        // With a single 128-bit lane the pack already leaves the pixels in order, so no
        // permutation follows.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(planes[k] + x), _mm_packus_epi16(lo, hi));
      }
    }
  }
}

void ConvertBGRATo444(const uint8_t* source, int64_t sourceStride, uint8_t* y, int64_t strideY,
                      uint8_t* u, int64_t strideU, uint8_t* v, int64_t strideV,
                      const RgbToYuvCoefficients& coefficients, uint64_t width, uint64_t height) {
  // The check has to precede the call, since running a vector version on a processor without its
  // instructions raises an illegal-instruction fault.
  if (CpuHasFeature(kCpuAvx2)) {
    Trace("BGRATo444 AVX2");
    BGRATo444AVX2(source, sourceStride, y, strideY, u, strideU, v, strideV, coefficients, width,
                  height);
  } else if (CpuHasFeature(kCpuSsse3)) {
    Trace("BGRATo444 SSE3");
    BGRATo444SSSE3(source, sourceStride, y, strideY, u, strideU, v, strideV, coefficients, width,
                   height);
  } else {
    Trace("BGRATo444 C");
    BGRATo444C(source, sourceStride, y, strideY, u, strideU, v, strideV, coefficients, width,
               height);
  }
}

void ConvertAB30To44410bit(const uint8_t* source, int64_t sourceStride, uint8_t* y, int64_t strideY,
                           uint8_t* u, int64_t strideU, uint8_t* v, int64_t strideV,
                           const RgbToYuvCoefficients& coefficients, uint64_t width,
                           uint64_t height) {
  Trace("AB30To44410bit Float");
  // 512.5 is the 10-bit chroma centre 512 plus 0.5, because the later cast truncates.
  AB30To444<1>(source, sourceStride, y, strideY, u, strideU, v, strideV, coefficients.matrix, width,
               height, 512.5f, 1023.0f);
}

void ConvertAB30To44412bit(const uint8_t* source, int64_t sourceStride, uint8_t* y, int64_t strideY,
                           uint8_t* u, int64_t strideU, uint8_t* v, int64_t strideV,
                           const RgbToYuvCoefficients& coefficients, uint64_t width,
                           uint64_t height) {
  Trace("AB30To44412bit C");
  // The factor 4 maps the 10-bit maximum 1023 to 4092, and the centre 512 to 2048.
  AB30To444<4>(source, sourceStride, y, strideY, u, strideU, v, strideV, coefficients.matrix, width,
               height, 2048.5f, 4095.0f);
}

void ConvertAB30To42010bit(const uint8_t* source, int64_t sourceStride, uint8_t* y, int64_t strideY,
                           uint8_t* u, int64_t strideU, uint8_t* v, int64_t strideV,
                           const RgbToYuvCoefficients& coefficients, uint64_t width,
                           uint64_t height) {
  Trace("AB30To42010bit Float");
  const float* m = coefficients.matrix;
  // 2 x 2 blocks; an odd last column or row makes blocks of the pixels it has, whose chroma is
  // their mean, so that every pixel of an odd-sized region is written.
  for (uint64_t row = 0; row < height; row += 2) {
    // At least one row and one column are left here, so the divisor below is 1, 2 or 4. A 3 x 3
    // picture gives blocks of 4, 2, 2 and 1 pixels, and each chroma plane needs room for 2 x 2
    // samples: odd sizes round up.
    const uint64_t rows = std::min<uint64_t>(2, height - row);
    // With a single row left, both pointers name that same row and the inner loop uses just the
    // first.
    const uint8_t* s[2] = {source + static_cast<int64_t>(row) * sourceStride,
                           source + static_cast<int64_t>(row + rows - 1) * sourceStride};
    uint16_t* py[2] = {Row16(y, strideY, row), Row16(y, strideY, row + rows - 1)};
    uint16_t* pu = Row16(u, strideU, row / 2);
    uint16_t* pv = Row16(v, strideV, row / 2);
    for (uint64_t x = 0; x < width; x += 2) {
      const uint64_t columns = std::min<uint64_t>(2, width - x);
      uint32_t sumU = 0, sumV = 0;
      for (uint64_t i = 0; i < rows; ++i) {
        for (uint64_t j = x; j < x + columns; ++j) {
          uint16_t cu, cv;
          // Luma goes straight to its plane, while chroma is kept aside for the mean of the block.
          Deep444<1>(m, Unpack(Word(s[i], j)), 512.5f, 1023.0f, py[i][j], cu, cv);
          sumU += cu;
          sumV += cv;
        }
      }
      const uint32_t count = static_cast<uint32_t>(rows * columns);
      // The mean is cut, not rounded: samples 512, 512, 512 and 513 sum to 2049 and give 512.
      pu[x / 2] = static_cast<uint16_t>(sumU / count);
      pv[x / 2] = static_cast<uint16_t>(sumV / count);
    }
  }
}

void ConvertAYUVToARGB(const uint8_t* source, int64_t sourceStride, uint8_t* destination,
                       int64_t destinationStride, const AyuvToRgbMatrix& matrix, uint64_t width,
                       uint64_t height) {
  Trace("AYUVToARGB C");
  const float* m = matrix.m;
  // Below 0 gives 0 and above 1 gives 255 (1 x 255 + 0.5 truncates to 255).
  auto channel = [](float x) -> uint8_t {
    return static_cast<uint8_t>(std::min(std::max(x, 0.0f), 1.0f) * 255.0f + 0.5f);
  };
  __m128 k[9];
  for (int i = 0; i < 9; ++i) k[i] = _mm_set1_ps(m[i]);
  const __m128 scale = _mm_set1_ps(255.0f), half = _mm_set1_ps(0.5f), one = _mm_set1_ps(1.0f);
  const __m128i byte = _mm_set1_epi32(0xFF);
  const bool avx2 = CpuHasFeature(kCpuAvx2);
  // Four pixels at once, with the float operations of `channel` in the same order.
  auto channel4 = [&](const __m128& luma, const __m128& cb, const __m128& cr, int i) {
    const __m128 x = _mm_add_ps(_mm_add_ps(_mm_mul_ps(k[i], luma), _mm_mul_ps(k[i + 1], cb)),
                                _mm_mul_ps(k[i + 2], cr));
    const __m128 limited = _mm_min_ps(_mm_max_ps(x, _mm_setzero_ps()), one);
    return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(limited, scale), half));
  };
  for (uint64_t row = 0; row < height; ++row) {
    const uint8_t* s = source + static_cast<int64_t>(row) * sourceStride;
    uint8_t* d = destination + static_cast<int64_t>(row) * destinationStride;
    // The block function leaves s and d alone, so both are moved on by the pixels it did, at 4
    // bytes each, before the narrower loops continue.
    uint64_t x = avx2 ? AYUVBlocksAVX2(m, s, d, width) : 0;
    s += 4 * x;
    d += 4 * x;
    for (; x + 4 <= width; x += 4, s += 16, d += 16) {
      const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      const __m128 cr =
          _mm_sub_ps(_mm_div_ps(_mm_cvtepi32_ps(_mm_and_si128(p, byte)), scale), half);
      const __m128 cb = _mm_sub_ps(
          _mm_div_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(p, 8), byte)), scale), half);
      const __m128 luma =
          _mm_div_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(p, 16), byte)), scale);
      const __m128i out = _mm_or_si128(
          _mm_or_si128(channel4(luma, cb, cr, 6), _mm_slli_epi32(channel4(luma, cb, cr, 3), 8)),
          _mm_or_si128(_mm_slli_epi32(channel4(luma, cb, cr, 0), 16),
                       _mm_and_si128(p, _mm_set1_epi32(static_cast<int>(0xFF000000u)))));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), out);
    }
    for (; x < width; ++x, s += 4, d += 4) {
      // Centres Cr and Cb around zero. With BT.601, a luma and Cr of 255 give red 1 + 1.402 x 0.5
      // = 1.701, which channel limits to 1 and turns into 255.
      const float cr = s[0] / 255.0f - 0.5f;
      const float cb = s[1] / 255.0f - 0.5f;
      const float luma = s[2] / 255.0f;
      d[0] = channel(m[6] * luma + m[7] * cb + m[8] * cr);
      d[1] = channel(m[3] * luma + m[4] * cb + m[5] * cr);
      d[2] = channel(m[0] * luma + m[1] * cb + m[2] * cr);
      d[3] = s[3];
    }
  }
}

}  // namespace zarn
