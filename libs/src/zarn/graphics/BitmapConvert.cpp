// The CPU converter: one fixed table of (source format, destination format) pairs, each with its
// region preparation, colour choice and routine.

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>
#include <libyuv/convert_from_argb.h>

#include <array>
#include <cstring>
#include <limits>

#include "zarn/graphics/BitmapStorage.h"
#include "zarn/graphics/PixelConvertKernels.h"
#include "zarn/platform/win/core/CpuFeatures.h"

namespace zarn {
namespace {

using PF = PixelFormat;

// Region preparation: grown to even (4:2:0 chroma), widened to the SIMD granule, or both (even
// first).
enum Prep : uint8_t { kNone = 0, kEven = 1, kGranule = 2, kEvenGranule = kEven | kGranule };

// Which colour description a pair needs.
enum class Colour : uint8_t {
  kNone,
  kOwnRgbToYuv,  // the destination's, required: the kernels' weights by its matrix
  kRgbToI420,    // full range when the destination's range is 2, else limited
  kYuvToRgb,     // the source's matrix (or BT.601), libyuv's full-range set
  kAyuvToRgb,    // the source's matrix (or BT.601), the AYUV float matrix
};

struct Job {
  const BitmapStorageInterface& source;
  const BitmapStorageInterface& destination;
  const RgbToYuvCoefficients* coefficients = nullptr;
  const libyuv::YuvConstants* yuvConstants = nullptr;
  const AyuvToRgbMatrix* ayuv = nullptr;
  bool fullRange = false;
};

// Runs one prepared region: `from` in the source, `to` in the destination, of equal size.
using Routine = void (*)(const Job&, const Rect& from, const Rect& to);

struct Pair {
  PF from;
  PF to;
  Prep prep;
  Colour colour;
  Routine run;
};

// Makes both region accessors and calls `f` (source, destination, width, height) when both fit.
template <typename S, typename D, typename F>
void With(const Job& job, const Rect& from, const Rect& to, F f) {
  const std::optional<S> s = S::FromRegion(job.source, from);
  const std::optional<D> d = D::FromRegion(job.destination, to);
  if (!s || !d) return;
  f(*s, *d, from.width, from.height);
}

const uint16_t* U16(const uint8_t* p) { return reinterpret_cast<const uint16_t*>(p); }
int Half(int64_t stride) { return static_cast<int>(stride / 2); }
int I(int64_t v) { return static_cast<int>(v); }

// --- Conversions ---

void Nv12ToI420(const Job& j, const Rect& f, const Rect& t) {
  With<NV12Access, I420Access>(j, f, t, [](const auto& s, const auto& d, int w, int h) {
    libyuv::NV12ToI420(s.DataY(), I(s.StrideY()), s.DataUV(), I(s.StrideUV()), d.DataY(),
                       I(d.StrideY()), d.DataU(), I(d.StrideU()), d.DataV(), I(d.StrideV()), w, h);
  });
}

void I420ToNv12(const Job& j, const Rect& f, const Rect& t) {
  With<I420Access, NV12Access>(j, f, t, [](const auto& s, const auto& d, int w, int h) {
    libyuv::I420ToNV12(s.DataY(), I(s.StrideY()), s.DataU(), I(s.StrideU()), s.DataV(),
                       I(s.StrideV()), d.DataY(), I(d.StrideY()), d.DataUV(), I(d.StrideUV()), w,
                       h);
  });
}

void ArgbToNv12(const Job& j, const Rect& f, const Rect& t) {
  With<ARGB8Access, NV12Access>(j, f, t, [](const auto& s, const auto& d, int w, int h) {
    libyuv::ARGBToNV12(s.Data(), I(s.Stride()), d.DataY(), I(d.StrideY()), d.DataUV(),
                       I(d.StrideUV()), w, h);
  });
}

void ArgbToI420(const Job& j, const Rect& f, const Rect& t) {
  With<ARGB8Access, I420Access>(j, f, t, [&j](const auto& s, const auto& d, int w, int h) {
    const auto convert = j.fullRange ? libyuv::ARGBToJ420 : libyuv::ARGBToI420;
    convert(s.Data(), I(s.Stride()), d.DataY(), I(d.StrideY()), d.DataU(), I(d.StrideU()),
            d.DataV(), I(d.StrideV()), w, h);
  });
}

void ArgbToI444(const Job& j, const Rect& f, const Rect& t) {
  With<ARGB8Access, I444Access>(j, f, t, [&j](const auto& s, const auto& d, int w, int h) {
    ConvertBGRATo444(s.Data(), s.Stride(), d.DataY(), d.StrideY(), d.DataU(), d.StrideU(),
                     d.DataV(), d.StrideV(), *j.coefficients, static_cast<uint64_t>(w),
                     static_cast<uint64_t>(h));
  });
}

void I420ToArgb(const Job& j, const Rect& f, const Rect& t) {
  With<I420Access, ARGB8Access>(j, f, t, [&j](const auto& s, const auto& d, int w, int h) {
    libyuv::I420ToARGBMatrix(s.DataY(), I(s.StrideY()), s.DataU(), I(s.StrideU()), s.DataV(),
                             I(s.StrideV()), d.Data(), I(d.Stride()), j.yuvConstants, w, h);
  });
}

void Nv12ToArgb(const Job& j, const Rect& f, const Rect& t) {
  With<NV12Access, ARGB8Access>(j, f, t, [&j](const auto& s, const auto& d, int w, int h) {
    libyuv::NV12ToARGBMatrix(s.DataY(), I(s.StrideY()), s.DataUV(), I(s.StrideUV()), d.Data(),
                             I(d.Stride()), j.yuvConstants, w, h);
  });
}

// P010 and P016 keep their significant bits at the top of each sample: one routine for both.
template <typename Access>
void P01xToArgb(const Job& j, const Rect& f, const Rect& t) {
  With<Access, ARGB8Access>(j, f, t, [&j](const auto& s, const auto& d, int w, int h) {
    libyuv::P010ToARGBMatrix(U16(s.DataY()), Half(s.StrideY()), U16(s.DataUV()), Half(s.StrideUV()),
                             d.Data(), I(d.Stride()), j.yuvConstants, w, h);
  });
}

void I010ToArgb(const Job& j, const Rect& f, const Rect& t) {
  With<I42010bitAccess, ARGB8Access>(j, f, t, [&j](const auto& s, const auto& d, int w, int h) {
    libyuv::I010ToARGBMatrix(U16(s.DataY()), Half(s.StrideY()), U16(s.DataU()), Half(s.StrideU()),
                             U16(s.DataV()), Half(s.StrideV()), d.Data(), I(d.Stride()),
                             j.yuvConstants, w, h);
  });
}

void I410ToArgb(const Job& j, const Rect& f, const Rect& t) {
  With<I44410bitAccess, ARGB8Access>(j, f, t, [&j](const auto& s, const auto& d, int w, int h) {
    libyuv::I410ToARGBMatrix(U16(s.DataY()), Half(s.StrideY()), U16(s.DataU()), Half(s.StrideU()),
                             U16(s.DataV()), Half(s.StrideV()), d.Data(), I(d.Stride()),
                             j.yuvConstants, w, h);
  });
}

void I444ToArgb(const Job& j, const Rect& f, const Rect& t) {
  With<I444Access, ARGB8Access>(j, f, t, [&j](const auto& s, const auto& d, int w, int h) {
    libyuv::I444ToARGBMatrix(s.DataY(), I(s.StrideY()), s.DataU(), I(s.StrideU()), s.DataV(),
                             I(s.StrideV()), d.Data(), I(d.Stride()), j.yuvConstants, w, h);
  });
}

void AyuvToArgb(const Job& j, const Rect& f, const Rect& t) {
  With<AYUVAccess, ARGB8Access>(j, f, t, [&j](const auto& s, const auto& d, int w, int h) {
    ConvertAYUVToARGB(s.Data(), s.Stride(), d.Data(), d.Stride(), *j.ayuv, static_cast<uint64_t>(w),
                      static_cast<uint64_t>(h));
  });
}

using Ab30Kernel = void (*)(const uint8_t*, int64_t, uint8_t*, int64_t, uint8_t*, int64_t, uint8_t*,
                            int64_t, const RgbToYuvCoefficients&, uint64_t, uint64_t);
template <typename Access, Ab30Kernel kKernel>
void Ab30ToDeep(const Job& j, const Rect& f, const Rect& t) {
  With<AB30Access, Access>(j, f, t, [&j](const auto& s, const auto& d, int w, int h) {
    kKernel(s.Data(), s.Stride(), d.DataY(), d.StrideY(), d.DataU(), d.StrideU(), d.DataV(),
            d.StrideV(), *j.coefficients, static_cast<uint64_t>(w), static_cast<uint64_t>(h));
  });
}

// --- Same-format copies ---

Size Sz(int64_t w, int64_t h) { return {static_cast<int32_t>(w), static_cast<int32_t>(h)}; }

template <typename Access, int kBytes>
void CopyPacked(const Job& j, const Rect& f, const Rect& t) {
  With<Access, Access>(j, f, t, [](const auto& s, const auto& d, int w, int h) {
    CopyPlane(s.Data(), s.Stride(), d.Data(), d.Stride(), Sz(w, h), kBytes);
  });
}

// Three planes; chroma sampled every `kStep` pixels and rows (an odd last column or row of a
// region on a frame's odd edge has a chroma sample of its own).
template <typename Access, int kBytes, int kStep>
void CopyPlanar(const Job& j, const Rect& f, const Rect& t) {
  With<Access, Access>(j, f, t, [](const auto& s, const auto& d, int w, int h) {
    CopyPlane(s.DataY(), s.StrideY(), d.DataY(), d.StrideY(), Sz(w, h), kBytes);
    const Size chroma = Sz((w + kStep - 1) / kStep, (h + kStep - 1) / kStep);
    CopyPlane(s.DataU(), s.StrideU(), d.DataU(), d.StrideU(), chroma, kBytes);
    CopyPlane(s.DataV(), s.StrideV(), d.DataV(), d.StrideV(), chroma, kBytes);
  });
}

// A luma plane and an interleaved chroma plane of `kRows` rows per luma row's divisor: 4:2:0
// has ceil(w/2) pairs of ceil(h/2) rows, I444BiPlanar w pairs of h rows.
template <typename Access, int kBytes, int kChromaBytes, int kRowStep>
void CopyBiPlanar(const Job& j, const Rect& f, const Rect& t) {
  With<Access, Access>(j, f, t, [](const auto& s, const auto& d, int w, int h) {
    CopyPlane(s.DataY(), s.StrideY(), d.DataY(), d.StrideY(), Sz(w, h), kBytes);
    const int64_t pairs = (w + kRowStep - 1) / kRowStep;
    CopyPlane(s.DataUV(), s.StrideUV(), d.DataUV(), d.StrideUV(),
              Sz(pairs * kRowStep, (h + kRowStep - 1) / kRowStep), kChromaBytes);
  });
}

constexpr PF kRgba = PF::RGBA, kBgra = PF::BGRA;

// The one table. 32BitRGBA and 32BitBGRA share a routine wherever both are listed, except that
// only 32BitRGBA converts to NV12; a 32BitRGBA frame never copies to a 32BitBGRA one or back.
constexpr Pair kPairs[] = {
    {PF::NV12, PF::I420, kEven, Colour::kNone, Nv12ToI420},
    {PF::I420, PF::NV12, kEvenGranule, Colour::kNone, I420ToNv12},
    {kRgba, PF::NV12, kEven, Colour::kNone, ArgbToNv12},
    {kRgba, PF::I420, kEven, Colour::kRgbToI420, ArgbToI420},
    {kBgra, PF::I420, kEven, Colour::kRgbToI420, ArgbToI420},
    {kRgba, PF::I444, kGranule, Colour::kOwnRgbToYuv, ArgbToI444},
    {kBgra, PF::I444, kGranule, Colour::kOwnRgbToYuv, ArgbToI444},
    {PF::I420, kRgba, kEvenGranule, Colour::kYuvToRgb, I420ToArgb},
    {PF::I420, kBgra, kEvenGranule, Colour::kYuvToRgb, I420ToArgb},
    {PF::NV12, kRgba, kEvenGranule, Colour::kYuvToRgb, Nv12ToArgb},
    {PF::NV12, kBgra, kEvenGranule, Colour::kYuvToRgb, Nv12ToArgb},
    {PF::P010, kRgba, kEvenGranule, Colour::kYuvToRgb, P01xToArgb<P010Access>},
    {PF::P010, kBgra, kEvenGranule, Colour::kYuvToRgb, P01xToArgb<P010Access>},
    {PF::P016, kRgba, kEvenGranule, Colour::kYuvToRgb, P01xToArgb<P016Access>},
    {PF::P016, kBgra, kEvenGranule, Colour::kYuvToRgb, P01xToArgb<P016Access>},
    {PF::I420_10bit, kRgba, kEvenGranule, Colour::kYuvToRgb, I010ToArgb},
    {PF::I420_10bit, kBgra, kEvenGranule, Colour::kYuvToRgb, I010ToArgb},
    {PF::I444_10bit, kRgba, kGranule, Colour::kYuvToRgb, I410ToArgb},
    {PF::I444_10bit, kBgra, kGranule, Colour::kYuvToRgb, I410ToArgb},
    {PF::I444, kRgba, kGranule, Colour::kYuvToRgb, I444ToArgb},
    {PF::I444, kBgra, kGranule, Colour::kYuvToRgb, I444ToArgb},
    {PF::AYUV, kRgba, kNone, Colour::kAyuvToRgb, AyuvToArgb},
    {PF::AYUV, kBgra, kNone, Colour::kAyuvToRgb, AyuvToArgb},
    {PF::AB30, PF::I444_10bit, kGranule, Colour::kOwnRgbToYuv,
     Ab30ToDeep<I44410bitAccess, ConvertAB30To44410bit>},
    {PF::AB30, PF::I420_10bit, kEvenGranule, Colour::kOwnRgbToYuv,
     Ab30ToDeep<I42010bitAccess, ConvertAB30To42010bit>},
    {PF::AB30, PF::I444_12bit, kGranule, Colour::kOwnRgbToYuv,
     Ab30ToDeep<I44412bitAccess, ConvertAB30To44412bit>},
    // Same-format copies.
    {PF::I420, PF::I420, kEven, Colour::kNone, CopyPlanar<I420Access, 1, 2>},
    {PF::NV12, PF::NV12, kEven, Colour::kNone, CopyBiPlanar<NV12Access, 1, 1, 2>},
    {PF::P010, PF::P010, kEven, Colour::kNone, CopyBiPlanar<P010Access, 2, 2, 2>},
    {PF::I420_10bit, PF::I420_10bit, kEvenGranule, Colour::kNone,
     CopyPlanar<I42010bitAccess, 2, 2>},
    {PF::I420_12bit, PF::I420_12bit, kEven, Colour::kNone, CopyPlanar<I42012bitAccess, 2, 2>},
    {PF::I444, PF::I444, kNone, Colour::kNone, CopyPlanar<I444Access, 1, 1>},
    {PF::I444BiPlanar, PF::I444BiPlanar, kNone, Colour::kNone,
     CopyBiPlanar<I444BiPlanarAccess, 1, 2, 1>},
    {PF::I444_10bit, PF::I444_10bit, kNone, Colour::kNone, CopyPlanar<I44410bitAccess, 2, 1>},
    {PF::I444_12bit, PF::I444_12bit, kNone, Colour::kNone, CopyPlanar<I44412bitAccess, 2, 1>},
    {PF::AB30, PF::AB30, kNone, Colour::kNone, CopyPacked<AB30Access, 4>},
    {PF::AYUV, PF::AYUV, kNone, Colour::kNone, CopyPacked<AYUVAccess, 4>},
    {PF::RGBA16Float, PF::RGBA16Float, kNone, Colour::kNone, CopyPacked<RGBA16FloatAccess, 8>},
    {kRgba, kRgba, kNone, Colour::kNone, CopyPacked<ARGB8Access, 4>},
    {kBgra, kBgra, kNone, Colour::kNone, CopyPacked<ARGB8Access, 4>},
};

const Pair* FindPair(PF from, PF to) {
  for (const Pair& pair : kPairs) {
    if (pair.from == from && pair.to == to) return &pair;
  }
  return nullptr;
}

// The region moved by `offset`, or empty when it leaves the 32-bit coordinates.
std::optional<Rect> Moved(const Rect& r, Point offset) {
  const int64_t x = int64_t{r.x} + offset.x;
  const int64_t y = int64_t{r.y} + offset.y;
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  if (x < kMin || x > kMax || y < kMin || y > kMax) return std::nullopt;
  return Rect{static_cast<int32_t>(x), static_cast<int32_t>(y), r.width, r.height};
}

bool Is420(PF format) {
  switch (format) {
    case PF::I420:
    case PF::NV12:
    case PF::P010:
    case PF::P016:
    case PF::I420_10bit:
    case PF::I420_12bit:
      return true;
    default:
      return false;
  }
}

// Whether a 4:2:0 storage holds the chroma of `r`'s last column and row: ceil((x + w) / 2) by
// ceil((y + h) / 2) samples. Other layouts need nothing beyond the luma.
bool HoldsChroma(const BitmapStorageInterface& storage, const Rect& r) {
  if (!Is420(storage.GetPixelFormat())) return true;
  const Size held = ChromaExtent420(storage);
  return (int64_t{r.x} + r.width + 1) / 2 <= held.width &&
         (int64_t{r.y} + r.height + 1) / 2 <= held.height;
}

// The bound that the even preparation clips to: left and top raised, width and height lowered to
// even numbers.
Rect EvenBound(const Rect& b) {
  const auto even = [](int64_t v) { return static_cast<int32_t>(v & ~int64_t{1}); };
  return {even(int64_t{b.x} + 1), even(int64_t{b.y} + 1), even(b.width), even(b.height)};
}

// A 4:2:0 region that covers the last column (row) of a visible rectangle of odd width (height)
// is clipped one short of it by the even preparation: that column (row) would never be written
// and a whole-frame copy would keep whatever the destination held there. A region lying in that
// column (row) alone, and any region of a frame one pixel wide (high), is clipped to nothing.
// It gets its column (row) back, with the chroma sample of its own, when both storages hold that
// chroma sample.
Rect ReachOddEdges(const Rect& region, Rect prepared, const Rect& bound, const Job& job,
                   Point offset) {
  if (prepared.width < 0 || prepared.height < 0) return prepared;
  const int64_t right = int64_t{bound.x} + bound.width;
  const int64_t bottom = int64_t{bound.y} + bound.height;
  const auto fits = [&](const Rect& r) {
    const std::optional<Rect> to = Moved(r, offset);
    return to && HoldsChroma(job.source, r) && HoldsChroma(job.destination, *to);
  };
  if ((right & 1) && int64_t{prepared.x} + prepared.width == right - 1 &&
      int64_t{region.x} + region.width >= right) {
    Rect wider = prepared;
    ++wider.width;
    if (fits(wider)) prepared = wider;
  }
  if ((bottom & 1) && int64_t{prepared.y} + prepared.height == bottom - 1 &&
      int64_t{region.y} + region.height >= bottom) {
    Rect taller = prepared;
    ++taller.height;
    if (fits(taller)) prepared = taller;
  }
  return prepared;
}

// At an odd destination column (row) the region's chroma samples straddle the destination's: a
// region of even width (height) there ends in the first half of a destination chroma sample
// that its conversion does not reach, so its last column (row) would keep whatever chroma the
// destination held. That column (row), and the corner of both, is converted once more by
// itself, which writes the chroma sample from the region's own pixels. `to` is `from` moved by
// `offset`; each part is moved the same way, in 64 bits, and skipped when it leaves the 32-bit
// coordinates.
void ConvertOddDestinationEdges(const Pair& pair, const Job& job, const Rect& from, const Rect& to,
                                Point offset) {
  if (!Is420(job.destination.GetPixelFormat()) || from.width <= 0 || from.height <= 0) return;
  const bool column = (to.x & 1) != 0 && (from.width & 1) == 0;
  const bool row = (to.y & 1) != 0 && (from.height & 1) == 0;
  const auto run = [&](const Rect& part) {
    const std::optional<Rect> target = Moved(part, offset);
    if (target && HoldsChroma(job.source, part) && HoldsChroma(job.destination, *target)) {
      pair.run(job, part, *target);
    }
  };
  // The prepared region lies within the source's visible rectangle, so its last column and row
  // are 32-bit coordinates.
  const auto last = [](int32_t start, int32_t length) {
    return static_cast<int32_t>(int64_t{start} + length - 1);
  };
  const int32_t lastX = last(from.x, from.width), lastY = last(from.y, from.height);
  if (column) run({lastX, from.y, 1, from.height});
  if (row) run({from.x, lastY, from.width, 1});
  if (column && row) run({lastX, lastY, 1, 1});
}

}  // namespace

void BitmapBuffer::ConvertRegionsTo(const BitmapBuffer& source, std::span<const Rect> regions,
                                    Point offset) const {
  // Both storages stay alive for the call whatever the frames' owners do meanwhile.
  const std::shared_ptr<BitmapStorageInterface> from = source.storage_;
  const std::shared_ptr<BitmapStorageInterface> to = storage_;
  if (!from || !to || !from->HasPlaneAccess() || !to->HasPlaneAccess()) return;
  const int32_t granule = CpuHasFeature(kCpuAvx2) ? 32 : 16;
  const Pair* pair = FindPair(from->GetPixelFormat(), to->GetPixelFormat());
  if (pair == nullptr) return;

  Job job{*from, *to};
  switch (pair->colour) {
    case Colour::kNone:
      break;
    case Colour::kOwnRgbToYuv:
      if (!colorSpace_) return;
      job.coefficients = &GetRgbToYuvCoefficients(*colorSpace_);
      break;
    case Colour::kRgbToI420:
      job.fullRange =
          colorSpace_ && colorSpace_->range == static_cast<int32_t>(colorspace::Range::Full);
      break;
    case Colour::kYuvToRgb:
      job.yuvConstants = GetYuvConstantsForMatrix(source.ColorSpaceOrDefault().matrix);
      break;
    case Colour::kAyuvToRgb:
      job.ayuv = &GetAyuvToRgbMatrix(source.ColorSpaceOrDefault());
      break;
  }

  const Rect& bound = source.visible_;
  // After the even step the granule keeps to the even bound as well: moved left from an odd
  // right edge, a region would start on an odd column, between two chroma samples.
  const Rect granuleBound = (pair->prep & kEven) ? EvenBound(bound) : bound;
  for (const Rect& region : regions) {
    Rect prepared = region;
    if (pair->prep & kEven) prepared = ExpandRegionToEven(prepared, bound);
    if (pair->prep & kGranule) prepared = AlignRegionWidth(prepared, granule, granuleBound);
    if (pair->prep & kEven) prepared = ReachOddEdges(region, prepared, bound, job, offset);
    const std::optional<Rect> target = Moved(prepared, offset);
    if (!target) continue;
    pair->run(job, prepared, *target);
    ConvertOddDestinationEdges(*pair, job, prepared, *target, offset);
  }
}

void BitmapBuffer::ConvertTo(BitmapBuffer source) const {
  if (GetSize() != source.GetSize()) return;
  // The overlap of the two visible rectangles, at the same coordinates in both frames.
  const Rect& mine = visible_;
  const Rect& theirs = source.visible_;
  const int64_t x = std::max(mine.x, theirs.x), y = std::max(mine.y, theirs.y);
  const int64_t right = std::min(int64_t{mine.x} + mine.width, int64_t{theirs.x} + theirs.width);
  const int64_t bottom = std::min(int64_t{mine.y} + mine.height, int64_t{theirs.y} + theirs.height);
  if (right <= x || bottom <= y) return;
  const Rect region{static_cast<int32_t>(x), static_cast<int32_t>(y),
                    static_cast<int32_t>(right - x), static_cast<int32_t>(bottom - y)};
  ConvertRegionsTo(source, std::span<const Rect>(&region, 1), Point{0, 0});
}

BitmapBuffer BitmapBuffer::CopyToCPUMemory(const BitmapBuffer& frame) {
  if (!frame.storage_) return {};
  const std::shared_ptr<BitmapStorageInterface> readable = frame.storage_->CopyToCPUStorage();
  // A storage without planes (a remote placeholder, a composited capture) has nothing to copy:
  // a heap frame would go out with whatever the allocation held.
  if (!readable || !readable->HasPlaneAccess()) return {};
  const PixelFormat format = frame.storage_->GetPixelFormat();
  // Formats the converter cannot copy (P016) would leave the new planes unfilled as well.
  if (readable->GetPixelFormat() != format || FindPair(format, format) == nullptr) return {};
  const Rect& visible = frame.visible_;
  const Size readableSize = readable->GetSize();
  if (visible.x < 0 || visible.y < 0 || visible.width < 0 || visible.height < 0 ||
      int64_t{visible.x} + visible.width > readableSize.width ||
      int64_t{visible.y} + visible.height > readableSize.height) {
    return {};
  }
  // 4:2:0 chroma samples cover even pairs of columns and rows: a rectangle starting on an odd
  // column or row is copied from the even one before it, into a copy one sample larger, so
  // that every visible sample lands where a conversion writes it.
  const bool subsampled = Is420(format);
  const Rect copied = subsampled
                          ? Rect{visible.x & ~1, visible.y & ~1, visible.width + (visible.x & 1),
                                 visible.height + (visible.y & 1)}
                          : visible;
  BitmapBuffer source(readable, copied);

  CPUMemoryBitmapStorageFactory factory;
  // Rows and columns aligned to 2 for 4:2:0: the chroma planes then hold ceil(W/2) by ceil(H/2)
  // samples, so an odd last column and row are copied like every other.
  const BitmapStorageFactory::Align align =
      subsampled ? BitmapStorageFactory::Align{2, 2} : BitmapStorageFactory::Align{0, 0};
  auto storage = factory.CreateChecked(format, {copied.width, copied.height}, align);
  if (!storage) return {};
  // A source without the chroma of its own odd last column or row (a heap storage of odd size,
  // unaligned) cannot fill the copy's: the copy starts from zeros rather than from whatever the
  // allocation held.
  if (!HoldsChroma(*readable, copied)) {
    const auto& heap = static_cast<const AllocatedMemoryBackedFrame&>(*storage);
    std::memset(const_cast<uint8_t*>(heap.Block()), 0, heap.BlockSize());
  }
  BitmapBuffer result(std::move(storage), Rect{visible.x - copied.x, visible.y - copied.y,
                                               visible.width, visible.height});
  result.scale_ = frame.scale_;
  result.colorSpace_ = frame.colorSpace_;
  // The copied pixels move to the new storage's origin.
  result.ConvertRegionsTo(source, std::span<const Rect>(&copied, 1), Point{-copied.x, -copied.y});
  return result;
}

}  // namespace zarn
