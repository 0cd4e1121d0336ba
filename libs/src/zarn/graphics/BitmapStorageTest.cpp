/*
 * Checks frame storage from layout to drawing, without any image files: every expected offset,
 * stride and sample is written out as a number. Storages are made either on the heap, where the
 * planes share one block, or over vectors the test owns. The tests then read planes back through
 * the typed access getters after filling, converting or outlining. New pixels are not cleared, so
 * tests that look for untouched bytes first write a known pattern. The tests share no state and
 * can run in any order.
 */
#include "zarn/graphics/BitmapStorage.h"

#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

#include <cstring>
#include <vector>

namespace zarn {
namespace {

// Records the sizes it was asked for instead of allocating them.
class RecordingFactory : public BitmapStorageFactory {
 public:
  // The null result means no frame memory is ever needed, even for the largest accepted size. The
  // length of asked then shows whether the size check let the call through.
  std::shared_ptr<BitmapStorageInterface> Create(PixelFormat, Size size, Align) override {
    asked.push_back(size);
    return nullptr;
  }
  std::vector<Size> asked;
};

TEST(BitmapStorageFactoryTest, CreateCheckedRefusesSizesNoFrameCanHave) {
  struct Case {
    Size size;
    bool passed;
  };
  // The cases pin two limits: a side of at most 32768 and an area of at most 2^28 pixels. 16384 x
  // 16384 and 32768 x 8192 both equal 2^28 and pass, while 32768 x 8193 is one row too many. 20000
  // x 20000 has legal sides but 400,000,000 pixels. An empty size is passed on, a negative one is
  // not.
  const Case cases[] = {
      {{32769, 1}, false},    {{1, 32769}, false},    {{20000, 20000}, false},
      {{-1, 10}, false},      {{16384, 16384}, true}, {{32768, 8192}, true},
      {{32768, 8193}, false}, {{0, 0}, true},         {{1920, 1080}, true},
  };
  for (const Case& c : cases) {
    RecordingFactory factory;
    factory.CreateChecked(PixelFormat::I420, c.size);
    EXPECT_EQ(factory.asked.size(), c.passed ? 1u : 0u) << c.size.width << "x" << c.size.height;
  }
}

// Offsets of a heap storage's planes from its block.
int64_t Offset(const AllocatedMemoryBackedFrame& f, const uint8_t* plane) {
  // Both pointers must lie in the same block, otherwise the subtraction has no defined meaning.
  return plane - f.Block();
}

TEST(AllocatedMemoryBackedFrameTest, PlanesFollowEachOtherInOneAlignedBlock) {
  struct Case {
    PixelFormat format;
    Size size;
    BitmapStorageFactory::Align align;
    std::vector<int64_t> offsets;  // of each plane
    std::vector<int64_t> strides;
    size_t block;
  };
  // Worked example, the second row: 1366 rises to 1376 (43 * 32), so Y takes 1376 * 768 = 1056768
  // bytes. Each chroma plane takes 688 * 384 = 264192, which puts V at 1320960 and the end at
  // 1585152. For 10-bit 5 x 3 the width becomes 6, so Y rows are 12 bytes and chroma rows 6.
  // Chroma keeps all 3 rows, giving 36 + 18 + 18 = 72. An alignment of 0 leaves that dimension as
  // it is.
  const Case cases[] = {
      {PixelFormat::I420, {1920, 1080}, {0, 0}, {0, 2073600, 2592000}, {1920, 960, 960}, 3110400},
      {PixelFormat::I420, {1366, 768}, {32, 2}, {0, 1056768, 1320960}, {1376, 688, 688}, 1585152},
      {PixelFormat::I420, {5, 3}, {0, 0}, {0, 15, 17}, {5, 2, 2}, 19},
      {PixelFormat::NV12, {1920, 1080}, {0, 0}, {0, 2073600}, {1920, 1920}, 3110400},
      {PixelFormat::BGRA, {3, 2}, {4, 0}, {0}, {16}, 32},
      {PixelFormat::RGBA16Float, {3, 2}, {0, 0}, {0}, {24}, 48},
      {PixelFormat::I444, {3, 2}, {0, 0}, {0, 6, 12}, {3, 3, 3}, 18},
      {PixelFormat::I444BiPlanar, {3, 2}, {0, 0}, {0, 6}, {3, 6}, 18},
      {PixelFormat::I444_12bit, {3, 2}, {0, 0}, {0, 12, 24}, {6, 6, 6}, 36},
      {PixelFormat::I420_10bit, {4, 2}, {0, 0}, {0, 16, 24}, {8, 4, 4}, 32},
      // Odd widths of the 16-bit 4:2:0 layouts: rows one sample longer, whole-sample strides.
      {PixelFormat::I420_10bit, {5, 3}, {0, 0}, {0, 36, 54}, {12, 6, 6}, 72},
      {PixelFormat::I420_12bit, {3, 2}, {0, 0}, {0, 16, 24}, {8, 4, 4}, 32},
      {PixelFormat::I420_12bit, {33, 17}, {16, 0}, {0, 1632, 2448}, {96, 48, 48}, 3264},
      {PixelFormat::P016, {4, 3}, {0, 4}, {0, 32}, {8, 8}, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(PixelFormatToString(c.format));
    auto f = AllocatedMemoryBackedFrame::Create(c.format, c.size, c.align);
    // Must be an ASSERT, since the lines below dereference f.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->GetSize(), c.size);
    EXPECT_EQ(f->GetPixelFormat(), c.format);
    EXPECT_EQ(f->GetStorageType(), kHeapStorageType);
    EXPECT_TRUE(f->HasPlaneAccess());
    EXPECT_EQ(f->BlockSize(), c.block);
    // The max keeps an alignment of 0 from becoming a division by zero.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(f->Block()) % std::max(c.align.rowLength, 1), 0u);
    std::vector<int64_t> offsets, strides;
    // The three lambdas ignore null, so every getter can be tried on every format. A storage holds
    // one access at a time, so one call at most fills the vectors. If none did, they would stay
    // empty and the comparisons below would fail.
    auto planar = [&](const YuvPlanarAccess* p) {
      if (p == nullptr) return;
      offsets = {Offset(*f, p->DataY()), Offset(*f, p->DataU()), Offset(*f, p->DataV())};
      strides = {p->StrideY(), p->StrideU(), p->StrideV()};
    };
    auto biPlanar = [&](const BiPlanarAccess* b) {
      if (b == nullptr) return;
      offsets = {Offset(*f, b->DataY()), Offset(*f, b->DataUV())};
      strides = {b->StrideY(), b->StrideUV()};
    };
    auto packed = [&](const PackedAccess* one) {
      if (one == nullptr) return;
      offsets = {Offset(*f, one->Data())};
      strides = {one->Stride()};
    };
    planar(f->GetI420Access());
    planar(f->GetI444Access());
    planar(f->GetI44412bitAccess());
    planar(f->GetI42010bitAccess());
    planar(f->GetI42012bitAccess());
    biPlanar(f->GetNV12Access());
    biPlanar(f->GetI444BiPlanarAccess());
    biPlanar(f->GetP016Access());
    packed(f->GetARGB8Access());
    packed(f->GetRGBA16FloatAccess());
    EXPECT_EQ(offsets, c.offsets);
    EXPECT_EQ(strides, c.strides);
  }
  // Formats without a heap layout, and an alignment that is no power of two.
  for (int32_t value : {0, 12, 13, 19, 23, 29}) {
    // Size and default alignment suit the other formats, so a null result here comes from the
    // format value alone.
    EXPECT_EQ(AllocatedMemoryBackedFrame::Create(static_cast<PixelFormat>(value), {4, 4}, {}),
              nullptr)
        << value;
  }
  EXPECT_EQ(AllocatedMemoryBackedFrame::Create(PixelFormat::I420, {4, 4}, {24, 0}), nullptr);
  CPUMemoryBitmapStorageFactory factory;
  EXPECT_NE(factory.CreateChecked(PixelFormat::AYUV, {5, 3}), nullptr);
  EXPECT_EQ(factory.CreateChecked(PixelFormat::I420, {-1, 3}), nullptr);
}

TEST(PlaneAccessTest, RegionsStartAtTheirTopLeftSampleOfEachPlane) {
  auto i420 = AllocatedMemoryBackedFrame::Create(PixelFormat::I420, {8, 8}, {});
  const I420Access& p = *i420->GetI420Access();
  const auto whole = I420Access::FromRegion(*i420, {0, 0, 8, 8});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->DataY(), p.DataY());
  EXPECT_EQ(whole->DataV(), p.DataV());
  // An odd origin rounds down in chroma: (3, 5) maps to chroma sample (1, 2). With strides of 8
  // and 4, that is byte 43 of Y and byte 9 of U and V.
  const auto at = I420Access::FromRegion(*i420, {3, 5, 2, 2});
  ASSERT_TRUE(at);
  EXPECT_EQ(at->DataY(), p.DataY() + 5 * p.StrideY() + 3);
  EXPECT_EQ(at->DataU(), p.DataU() + 2 * p.StrideU() + 1);
  EXPECT_EQ(at->DataV(), p.DataV() + 2 * p.StrideV() + 1);
  EXPECT_EQ(at->StrideU(), p.StrideU());
  // The regions fail in turn because the right edge is 9, the left edge is -1 and the bottom edge
  // is 9 in an 8 x 8 frame. A region that sticks out is refused, not clipped.
  for (const Rect& outside : {Rect{1, 0, 8, 8}, Rect{-1, 0, 2, 2}, Rect{0, 7, 1, 2}}) {
    EXPECT_FALSE(I420Access::FromRegion(*i420, outside));
  }
  EXPECT_FALSE(I444Access::FromRegion(*i420, {0, 0, 1, 1}));  // not its layout

  auto p010 = AllocatedMemoryBackedFrame::Create(PixelFormat::P010, {8, 8}, {});
  const P010Access& q = *p010->GetP010Access();
  // Offsets count bytes, not samples. Two 16-bit Y samples are 4 bytes; in the UV plane x = 2 is
  // the second U/V pair, also 4 bytes in, and y = 2 is row 1.
  const auto region = P010Access::FromRegion(*p010, {2, 2, 2, 2});
  ASSERT_TRUE(region);
  EXPECT_EQ(region->DataY(), q.DataY() + 2 * q.StrideY() + 4);
  EXPECT_EQ(region->DataUV(), q.DataUV() + q.StrideUV() + 4);

  auto half = AllocatedMemoryBackedFrame::Create(PixelFormat::RGBA16Float, {4, 4}, {});
  // A pixel is 8 bytes, so a row of 4 is 32 bytes and pixel (1, 2) starts at 2 * 32 + 8 = 72.
  const auto pixel = RGBA16FloatAccess::FromRegion(*half, {1, 2, 1, 1});
  ASSERT_TRUE(pixel);
  EXPECT_EQ(pixel->Data(), half->GetRGBA16FloatAccess()->Data() + 2 * 32 + 8);
}

TEST(FillBlackTest, HeapPlanesGetTheTableOfTheirFormat) {
  // 3 x 3 I420: chroma planes of one sample each, both written.
  auto i420 = AllocatedMemoryBackedFrame::Create(PixelFormat::I420, {3, 3}, {});
  // Block() is const for readers, but the memory is the storage's own writable heap block, so the
  // cast is allowed. 0xEE differs from both black values, 0 and 128, so a skipped byte shows up.
  std::memset(const_cast<uint8_t*>(i420->Block()), 0xEE, i420->BlockSize());
  i420->FillBlack();
  const std::vector<uint8_t> block(i420->Block(), i420->Block() + i420->BlockSize());
  EXPECT_EQ(block, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 128, 128}));

  // The row is aligned to 4 pixels, 16 bytes, but the frame is 2 pixels wide: bytes 0 to 7 belong
  // to it and bytes 8 to 15 are padding.
  auto argb = AllocatedMemoryBackedFrame::Create(PixelFormat::RGBA, {2, 1}, {4, 0});
  std::memset(const_cast<uint8_t*>(argb->Block()), 0xEE, argb->BlockSize());
  argb->FillBlack();
  EXPECT_EQ(argb->Block()[7], 0);     // alpha too
  EXPECT_EQ(argb->Block()[8], 0xEE);  // the aligned row's rest is not the frame's

  auto deep = AllocatedMemoryBackedFrame::Create(PixelFormat::I420_12bit, {3, 3}, {});
  std::memset(const_cast<uint8_t*>(deep->Block()), 0xEE, deep->BlockSize());
  deep->FillBlack();
  const auto* d = deep->GetI42012bitAccess();
  // The width 3 is raised to 4, so a Y row is 8 bytes. Byte 5 of row 2 is the high byte of the
  // third and last visible sample.
  EXPECT_EQ(d->DataY()[2 * d->StrideY() + 5], 0);
  // The sample is stored low byte first: 0x00, 0x08 gives 2048, the middle of the 12-bit range and
  // so neutral chroma.
  EXPECT_EQ(d->DataU()[0] | d->DataU()[1] << 8, 2048);
  // The layout has room for 2 samples per chroma row here, but the fill covers one, so byte 2,
  // where the second sample starts, keeps the pattern.
  EXPECT_EQ(d->DataV()[2], 0xEE);  // floor(3/2) = 1 sample per chroma row

  auto nv12 = AllocatedMemoryBackedFrame::Create(PixelFormat::NV12, {2, 2}, {});
  std::memset(const_cast<uint8_t*>(nv12->Block()), 0xEE, nv12->BlockSize());
  nv12->FillBlack();
  EXPECT_EQ(nv12->Block()[0], 0xEE);  // not in the table
}

TEST(RegionTest, AlignAndExpandRegions) {
  struct Case {
    Rect region;
    int32_t granule;  // 0: ExpandRegionToEven
    Rect bound;
    Rect expected;
  };
  // First row: width 20 grows to 32, 1900 + 32 passes 1920, so x moves left to 1888. In the
  // second, x moves to 24 - 32 = -8 and clipping then leaves 0 to 24. For the even case {3, 3, 4,
  // 4}, the edges 3 and 7 go outward to 2 and 8. A region wholly outside the bound keeps its
  // position and gets size 0.
  const Case cases[] = {
      {{1900, 0, 20, 10}, 32, {0, 0, 1920, 1080}, {1888, 0, 32, 10}},
      {{5, 5, 20, 10}, 32, {0, 0, 24, 1080}, {0, 5, 24, 10}},
      {{0, 0, 32, 4}, 32, {0, 0, 64, 64}, {0, 0, 32, 4}},
      {{10, 60, 4, 10}, 16, {0, 0, 64, 64}, {10, 60, 16, 4}},
      {{3, 3, 4, 4}, 0, {0, 0, 1920, 1080}, {2, 2, 6, 6}},
      {{3, 5, 4, 3}, 0, {1, 1, 10, 10}, {2, 4, 6, 4}},
      {{20, 20, 4, 4}, 0, {0, 0, 10, 10}, {20, 20, 0, 0}},
      // Near the 32-bit limits: no overflow, the bound still clips.
      {{1, 1, INT32_MAX, INT32_MAX},
       0,
       {0, 0, INT32_MAX, INT32_MAX},
       {0, 0, INT32_MAX - 1, INT32_MAX - 1}},
      {{INT32_MAX - 2, 1, INT32_MAX, 1}, 0, {0, 0, INT32_MAX, 4}, {INT32_MAX - 3, 0, 2, 2}},
  };
  for (const Case& c : cases) {
    const Rect got = c.granule ? AlignRegionWidth(c.region, c.granule, c.bound)
                               : ExpandRegionToEven(c.region, c.bound);
    EXPECT_EQ(got, c.expected) << c.region.x << "," << c.region.y << " granule " << c.granule;
  }
}

TEST(CopyPlaneTest, CopiesRowsBetweenStrides) {
  std::vector<uint8_t> source(3 * 6), destination(3 * 5, 0xEE);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i);
  // Two samples of 2 bytes make 4 bytes per row. The source skips 2 bytes after each row, and the
  // destination's fifth byte must keep 0xEE.
  CopyPlane(source.data(), 6, destination.data(), 5, {2, 3}, 2);
  EXPECT_EQ(destination,
            (std::vector<uint8_t>{0, 1, 2, 3, 0xEE, 6, 7, 8, 9, 0xEE, 12, 13, 14, 15, 0xEE}));
  // Packed rows are one copy.
  std::vector<uint8_t> packed(12);
  CopyPlane(source.data(), 4, packed.data(), 4, {4, 3}, 1);
  EXPECT_EQ(packed[11], 11);
}

TEST(BitmapBufferConvertTest, CopiesTheVisibleRegionAndRefusesOtherSizes) {
  // Caller-owned planes with padded strides, as a decoder hands them out.
  std::vector<uint8_t> y(8 * 4), u(6 * 2), v(6 * 2);
  for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(100 + i), v[i] = 200;
  // The storage only points into y, u and v, so the vectors must outlive it and must not be
  // resized. Strides of 8 and 6 exceed the 4 and 2 visible samples.
  auto external = MakeExternalI420Frame({4, 4}, {{y.data(), u.data(), v.data()}, {8, 6, 6}});
  EXPECT_EQ(external->GetStorageType(), kExternalMemoryStorageType);
  BitmapBuffer source(external);

  BitmapBuffer out(AllocatedMemoryBackedFrame::Create(PixelFormat::I420, {4, 4}, {}));
  // The receiver is the destination: pixels go from source into out, whose own strides are 4, 2
  // and 2.
  out.ConvertTo(source);
  const I420Access& planes = *out.GetStorage()->GetI420Access();
  EXPECT_EQ(planes.DataY()[4 * 3 + 3], y[8 * 3 + 3]);
  EXPECT_EQ(planes.DataU()[2 * 1 + 1], u[6 * 1 + 1]);
  EXPECT_EQ(planes.DataV()[3], 200);

  // Half the source's height. Filling it black first gives known values, so the checks after
  // ConvertTo show that a size mismatch leaves the destination unchanged.
  auto otherStorage = AllocatedMemoryBackedFrame::Create(PixelFormat::I420, {4, 2}, {});
  otherStorage->FillBlack();
  BitmapBuffer other(otherStorage);
  other.ConvertTo(source);
  EXPECT_EQ(otherStorage->GetI420Access()->DataY()[0], 0);
  EXPECT_EQ(otherStorage->GetI420Access()->DataU()[0], 128);
}

TEST(DrawRectOutlinesTest, OutlinesClippedRectanglesInGreen) {
  auto storage = AllocatedMemoryBackedFrame::Create(PixelFormat::I420, {8, 8}, {});
  storage->FillBlack();
  BitmapBuffer frame(storage);
  // The first rectangle spans -2 to 4 and is clipped to {0, 0, 4, 4}. Its outline follows the
  // clipped box, so (0, 0) is drawn although it lies inside the original rectangle. The second is
  // wholly outside the 8 x 8 frame and draws nothing.
  const Rect rects[] = {{-2, -2, 6, 6}, {9, 9, 2, 2}};
  frame.DrawRectOutlines(rects, 0xFF0000FF);
  const I420Access& p = *storage->GetI420Access();
  EXPECT_EQ(p.DataY()[0], 149);          // clipped corner
  EXPECT_EQ(p.DataY()[3 * 8 + 3], 149);  // bottom-right corner of the clipped box
  EXPECT_EQ(p.DataY()[1 * 8 + 1], 0);    // inside stays black
  EXPECT_EQ(p.DataY()[4 * 8 + 4], 0);
  EXPECT_EQ(p.DataU()[0], 43);
  EXPECT_EQ(p.DataV()[1 * 4 + 1], 21);  // chroma box (0,0)-(1,1)
  EXPECT_EQ(p.DataV()[2 * 4 + 2], 128);

  // 32-bit RGB: both byte orders get exactly the pixels of the outline.
  for (PixelFormat format : {PixelFormat::BGRA, PixelFormat::RGBA}) {
    auto argb = AllocatedMemoryBackedFrame::Create(format, {2, 2}, {});
    argb->FillBlack();
    const Rect one[] = {{0, 0, 1, 1}};
    BitmapBuffer(argb).DrawRectOutlines(one);
    const std::vector<uint8_t> pixels(argb->Block(), argb->Block() + 16);
    std::vector<uint8_t> expected(16, 0);
    // Green is byte 1 and alpha byte 3 in both orders, so one expectation serves both formats.
    // FillBlack leaves alpha at 0, so the 0xFF comes from the outline.
    expected[1] = expected[3] = 0xFF;
    EXPECT_EQ(pixels, expected) << PixelFormatToString(format);
  }

  // Formats outside the table are left alone.
  auto nv12 = AllocatedMemoryBackedFrame::Create(PixelFormat::NV12, {2, 2}, {});
  std::memset(const_cast<uint8_t*>(nv12->Block()), 7, nv12->BlockSize());
  const Rect all[] = {{0, 0, 2, 2}};
  BitmapBuffer(nv12).DrawRectOutlines(all);
  EXPECT_EQ(nv12->Block()[0], 7);
}

TEST(DrawRectOutlinesTest, OddSizedI420StaysInsideItsChromaPlanes) {
  // Planes of exactly the heap layout's size, each its own allocation, so that a write past
  // any of them is caught by the address sanitizer: 5 x 3 has 2 x 1 chroma samples.
  std::vector<uint8_t> y(5 * 3, 0), u(2 * 1, 128), v(2 * 1, 128);
  auto external = MakeExternalI420Frame({5, 3}, {{y.data(), u.data(), v.data()}, {5, 2, 2}});
  // As a heap storage reports it; its chroma is floor-sized.
  class HeapLike : public ExternalMemoryBackedFrame {
   public:
    // Chroma extent depends on the storage type. As external memory, 5 x 3 would count as 3 x 2
    // chroma samples, more than the 2 allocated per plane; as heap memory the floor size, 2 x 1,
    // applies.
    uint32_t GetStorageType() const override { return kHeapStorageType; }
  };
  auto heapLike = std::make_shared<HeapLike>();
  heapLike->size = external->size;
  heapLike->pixelFormat = external->pixelFormat;
  // Copies plane pointers, not pixels, so drawing on heapLike writes into y, u and v.
  heapLike->access = external->access;
  // The second rectangle is clipped to {3, 1, 2, 2}, so both end at the frame's last pixel, (4,
  // 2), checked below as y[2 * 5 + 4].
  const Rect rects[] = {{0, 0, 5, 3}, {3, 1, 9, 9}};
  BitmapBuffer(heapLike).DrawRectOutlines(rects);
  EXPECT_EQ(u, (std::vector<uint8_t>{43, 43}));
  EXPECT_EQ(v, (std::vector<uint8_t>{21, 21}));
  EXPECT_EQ(y[2 * 5 + 4], 149);

  // The heap storage itself, in one block: the last plane ends the block.
  auto heap = AllocatedMemoryBackedFrame::Create(PixelFormat::I420, {5, 3}, {});
  heap->FillBlack();
  BitmapBuffer(heap).DrawRectOutlines(rects);
  // The block is 15 + 2 + 2 = 19 bytes: byte 15 is the first U sample and byte 18 the last V
  // sample.
  EXPECT_EQ(heap->Block()[heap->BlockSize() - 1], 21);
  EXPECT_EQ(heap->Block()[15], 43);

  // Aligned to 2, the same frame holds ceil-sized chroma and gets the full outline.
  auto even = AllocatedMemoryBackedFrame::Create(PixelFormat::I420, {5, 3}, {2, 2});
  even->FillBlack();
  BitmapBuffer(even).DrawRectOutlines(rects);
  const I420Access& e = *even->GetI420Access();
  // The aligned size is 6 x 4, so chroma is 3 x 2 and this is its last sample, (2, 1), which the
  // unaligned layout does not have.
  EXPECT_EQ(e.DataU()[1 * e.StrideU() + 2], 43);
}

TEST(ColorSpaceDefaultTest, FramesWithoutColourSpaceAreBT601) {
  BitmapBuffer frame(AllocatedMemoryBackedFrame::Create(PixelFormat::I420, {2, 2}, {}));
  // Read before SetColorSpace, because a colour space set on the frame replaces the whole default,
  // not just the matrix.
  const auto fallback = frame.ColorSpaceOrDefault();
  EXPECT_EQ(fallback.matrix, 6);
  EXPECT_EQ(fallback.range, 0);
  EXPECT_EQ(fallback.primaries, 2);
  EXPECT_EQ(fallback.transfer, 2);
  colorspace::ColorSpaceInfo own;
  own.matrix = 1;
  frame.SetColorSpace(own);
  EXPECT_EQ(frame.ColorSpaceOrDefault(), own);

  // Compares addresses: the function returns libyuv's own constant tables, so the caller has
  // nothing to free. Codes 6 and 2 both take the fallback, full-range BT.601, which matches the
  // default matrix above.
  EXPECT_EQ(GetYuvConstantsForMatrix(1), &libyuv::kYuvF709Constants);
  EXPECT_EQ(GetYuvConstantsForMatrix(9), &libyuv::kYuvV2020Constants);
  EXPECT_EQ(GetYuvConstantsForMatrix(10), &libyuv::kYuvV2020Constants);
  EXPECT_EQ(GetYuvConstantsForMatrix(6), &libyuv::kYuvJPEGConstants);
  EXPECT_EQ(GetYuvConstantsForMatrix(2), &libyuv::kYuvJPEGConstants);
}

}  // namespace
}  // namespace zarn
