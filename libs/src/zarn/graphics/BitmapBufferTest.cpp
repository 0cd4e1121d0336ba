/*
 * Pins down the behaviour of frames, of the storages behind them, and of the text and byte forms
 * of formats and colour descriptions. Small fake storages override a few virtual methods and leave
 * the rest to the base class, so the tests exercise its default plane access, black fill and
 * backing-chain search without a graphics device. The expected strings, numbers and byte offsets
 * are exact, so a change to a log text or to the packed layout fails here. Each test builds its
 * own objects, and the tests can run in any order.
 */
#include "zarn/graphics/BitmapBuffer.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace zarn {
namespace {

// Reports a size and a format but overrides no plane accessor, which is enough for tests that read
// a frame's description and never its pixels.
class FakeStorage : public BitmapStorageInterface {
 public:
  Size GetSize() const override { return {640, 480}; }
  PixelFormat GetPixelFormat() const override { return PixelFormat::I420; }
};

TEST(BitmapBufferTest, EmptyFrameHasNoStorageAndNoRectangle) {
  BitmapBuffer frame;
  EXPECT_TRUE(frame.IsEmpty());
  // Without a storage the getters must still answer: an all-zero rectangle, a scale of 1 rather
  // than 0, and an absent colour space rather than a default one.
  EXPECT_EQ(frame.GetVisibleRect(), Rect{});
  EXPECT_EQ(frame.GetScale(), 1.0f);
  EXPECT_FALSE(frame.GetColorSpace().has_value());
  EXPECT_EQ(frame.GetPixelFormat(), PixelFormat::Unknown);
}

TEST(BitmapBufferTest, RectangleFollowsStorageUnlessGiven) {
  auto storage = std::make_shared<FakeStorage>();
  EXPECT_EQ(BitmapBuffer(storage).GetVisibleRect(), (Rect{0, 0, 640, 480}));
  BitmapBuffer cropped(storage, Rect{10, 20, 30, 40});
  EXPECT_EQ(cropped.GetVisibleRect(), (Rect{10, 20, 30, 40}));
  // A frame's size is that of its visible rectangle, so the crop gives 30 x 40 although the
  // storage stays 640 x 480.
  EXPECT_EQ(cropped.GetSize(), (Size{30, 40}));
  EXPECT_EQ(cropped.GetPixelFormat(), PixelFormat::I420);
  // With no storage there is nothing for a rectangle to refer to, so the one passed here is
  // dropped and not kept for a later storage.
  cropped.SetStorage(nullptr, Rect{1, 2, 3, 4});
  EXPECT_EQ(cropped.GetVisibleRect(), Rect{});
}

TEST(BitmapBufferTest, CopiesShareStorageAndCarryColourSpace) {
  auto storage = std::make_shared<FakeStorage>();
  BitmapBuffer frame(storage);
  colorspace::ColorSpaceInfo info;
  info.matrix = 6;
  info.hasHDR = true;
  frame.SetColorSpace(info);
  frame.SetScale(2.0f);
  BitmapBuffer copy(frame);
  EXPECT_EQ(copy.GetStorage().get(), storage.get());
  // The three owners are the local pointer, `frame` and `copy`. A deep copy of the pixels would
  // leave the count at 2.
  EXPECT_EQ(storage.use_count(), 3);
  EXPECT_EQ(copy.GetColorSpace(), info);
  EXPECT_EQ(copy.GetScale(), 2.0f);
}

// A storage of a given type that may wrap another one.
class ChainStorage : public BitmapStorageInterface {
 public:
  ChainStorage(uint32_t type, std::shared_ptr<BitmapStorageInterface> inner)
      : inner_(std::move(inner)), type_(type) {}
  Size GetSize() const override { return {1, 1}; }
  PixelFormat GetPixelFormat() const override { return PixelFormat::BGRA; }
  uint32_t GetStorageType() const override { return type_; }
  // With no inner storage this defers to the base class, so the end of a chain behaves as an
  // unwrapped storage does.
  std::shared_ptr<BitmapStorageInterface> GetBackingStorage() override {
    return inner_ ? inner_ : BitmapStorageInterface::GetBackingStorage();
  }
  // Public so that a test can relink a chain after construction, which is the one way to make two
  // wrappers point at each other.
  std::shared_ptr<BitmapStorageInterface> inner_;

 private:
  uint32_t type_;
};

TEST(BitmapBufferTest, StoragesOfATypeAreFoundAlongTheBackingChain) {
  // The chain is outer (7), wrapper (7), composited. Type 7 matches neither type searched for
  // below, so a hit can come only from the innermost storage.
  auto composited = std::make_shared<ChainStorage>(kCompositedCaptureStorageType, nullptr);
  auto wrapper = std::make_shared<ChainStorage>(7, composited);
  auto outer = std::make_shared<ChainStorage>(7, wrapper);
  EXPECT_EQ(composited->GetBackingStorage(), composited);  // a plain storage backs itself
  EXPECT_EQ(BitmapStorageInterface::FindCompositedStorage(outer), composited);
  EXPECT_EQ(BitmapStorageInterface::FindCompositedStorage(composited), composited);
  EXPECT_EQ(BitmapStorageInterface::FindStorageOfType(outer, kSharedMemoryStorageType), nullptr);
  EXPECT_EQ(BitmapStorageInterface::FindCompositedStorage(nullptr), nullptr);
  // Wrappers that wrap each other end the search instead of looping.
  auto a = std::make_shared<ChainStorage>(7, nullptr);
  auto b = std::make_shared<ChainStorage>(7, a);
  // This closes the loop: a wraps b and b wraps a.
  a->inner_ = b;
  EXPECT_EQ(BitmapStorageInterface::FindCompositedStorage(a), nullptr);
  // The two storages own each other through shared pointers, so neither count would reach zero.
  // Unlinking one side lets both be freed.
  a->inner_ = nullptr;
}

// Heap planes of one planar format with rows `strideBytes` apart.
class PlanarStorage : public BitmapStorageInterface {
 public:
  // The three planes share one stride and lie back to back in a single block. `halved` affects
  // only the number of chroma rows, rounded up so that an odd height keeps its last one.
  PlanarStorage(PixelFormat format, Size size, int64_t strideBytes, bool halved)
      : format_(format), size_(size) {
    const int64_t chromaRows = halved ? (size.height + 1) / 2 : size.height;
    // The 0xEE fill marks bytes nobody has written, which lets the tests see where a fill stops.
    // For 3 x 3 with stride 8 and halved chroma the block is 8 * (3 + 2 * 2) = 56 bytes.
    bytes_.assign(static_cast<size_t>(strideBytes * (size.height + 2 * chromaRows)), 0xEE);
    // Both arms are cast to the common base because a conditional expression needs a single type.
    // Any format other than I420 fills `deep_`, but the accessors below hand it out for I444_10bit
    // alone, so a BGRA instance shows no planes.
    YuvPlanarAccess& planes = format == PixelFormat::I420 ? static_cast<YuvPlanarAccess&>(i420_)
                                                          : static_cast<YuvPlanarAccess&>(deep_);
    // The planes point into `bytes_`, so the vector must not be resized afterwards, and a copied
    // object would still point at the original's block. In the 3 x 3 example Y starts at byte 0, U
    // at 24 and V at 40.
    planes.dataY = bytes_.data();
    planes.dataU = planes.dataY + strideBytes * size.height;
    planes.dataV = planes.dataU + strideBytes * chromaRows;
    planes.strideY = planes.strideU = planes.strideV = strideBytes;
  }
  Size GetSize() const override { return size_; }
  PixelFormat GetPixelFormat() const override { return format_; }
  const I420Access* GetI420Access() const override {
    return format_ == PixelFormat::I420 ? &i420_ : nullptr;
  }
  const I44410bitAccess* GetI44410bitAccess() const override {
    return format_ == PixelFormat::I444_10bit ? &deep_ : nullptr;
  }

  std::vector<uint8_t> bytes_;

 private:
  PixelFormat format_;
  Size size_;
  I420Access i420_;
  I44410bitAccess deep_;
};

TEST(BitmapBufferTest, FillBlackCoversEveryVisibleSampleOfThePlanes) {
  // I420 luma over the whole stride; chroma floor(W/2) by floor(H/2), so a 3 x 3 frame gets one
  // chroma sample per plane (storages with more chroma clear the rest themselves).
  auto i420 = std::make_shared<PlanarStorage>(PixelFormat::I420, Size{3, 3}, 8, true);
  i420->FillBlack();
  const auto* p = i420->GetPlanarAccess();
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(i420->HasPlaneAccess());
  // Memory the CPU can already read is handed back as the same object, not duplicated.
  EXPECT_EQ(i420->CopyToCPUStorage(), i420);
  // Row 2, column 2 is the last visible luma sample, at byte 2 * 8 + 2 = 18.
  EXPECT_EQ(p->dataY[2 * 8 + 2], 0);
  EXPECT_EQ(p->dataY[7], 0);  // row padding too
  for (auto* plane : {p->dataU, p->dataV}) {
    EXPECT_EQ(plane[0], 128);
    // Byte 1 is the next column and byte 8 the next row. Both lie outside the single chroma
    // sample, so they keep the fill value.
    EXPECT_EQ(plane[1], 0xEE);
    EXPECT_EQ(plane[8], 0xEE);
  }

  // Two samples of two bytes take 4 of the 6 bytes in the row, which leaves bytes 4 and 5 as
  // padding.
  auto deep = std::make_shared<PlanarStorage>(PixelFormat::I444_10bit, Size{2, 1}, 6, false);
  deep->FillBlack();
  const auto* d = deep->GetPlanarAccess();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->dataY[2], 0);
  // Bytes 2 and 3 form the second sample: 0x00 | 0x02 << 8 = 512, the midpoint of the 10-bit range
  // and so neutral chroma.
  EXPECT_EQ(d->dataU[2] | d->dataU[3] << 8, 512);  // little-endian 16-bit samples
  EXPECT_EQ(d->dataV[0] | d->dataV[1] << 8, 512);
  // Chroma is written for visible samples only, so the padding stays as it was, unlike the I420
  // luma rows above.
  EXPECT_EQ(d->dataV[4], 0xEE);

  // A format without planes, or a storage that gives none, is left unchanged.
  auto argb = std::make_shared<PlanarStorage>(PixelFormat::BGRA, Size{2, 2}, 8, false);
  argb->FillBlack();
  EXPECT_EQ(argb->bytes_[0], 0xEE);
  EXPECT_FALSE(argb->HasPlaneAccess());
}

TEST(PixelFormatTest, NamesAndPlaneAccessOfFormatsWithoutLayout) {
  // The value is a plain integer so that numbers with no format name, such as 12 and 29, can be
  // cast and tried too.
  struct Case {
    int32_t value;
    const char* name;
  };
  const Case cases[] = {
      {0, "Unknown"},    {12, "Unknown"},           {13, "1BitMask"},    {10, "32BitRGBA"},
      {11, "32BitBGRA"}, {17, "I444BiPlanar"},      {18, "I44410bit"},   {20, "I42010bit"},
      {23, "AR30"},      {19, "I44410bitBiPlanar"}, {28, "RGBA16Float"}, {29, "Unknown"}};
  for (const Case& c : cases) {
    // The streamed value tells which row of the table failed.
    EXPECT_EQ(PixelFormatToString(static_cast<PixelFormat>(c.value)), c.name) << c.value;
  }
  // Formats without planes never report plane access, whatever the storage answers.
  class Everything : public BitmapStorageInterface {
   public:
    explicit Everything(PixelFormat f) : format(f) {}
    Size GetSize() const override { return {1, 1}; }
    PixelFormat GetPixelFormat() const override { return format; }
    const I420Access* GetI420Access() const override { return &i420; }
    const ARGB8Access* GetARGB8Access() const override { return &argb; }
    PixelFormat format;
    I420Access i420;
    ARGB8Access argb;
  };
  for (int32_t value : {12, 13, 19, 23}) {
    EXPECT_FALSE(std::make_shared<Everything>(static_cast<PixelFormat>(value))->HasPlaneAccess());
  }
  // These two are the counter-check: the same class does report access for formats with planes, so
  // the refusals above come from the format and not from the fake.
  EXPECT_TRUE(std::make_shared<Everything>(PixelFormat::RGBA)->HasPlaneAccess());
  EXPECT_TRUE(std::make_shared<Everything>(PixelFormat::I420)->HasPlaneAccess());
}

TEST(ColorSpaceTest, NamesOfTheEnumerations) {
  // The number 2 reads "Unknown" for primaries but "Unspecified" for transfer and matrix, so the
  // tables can't share one fallback text.
  EXPECT_EQ(colorspace::PrimariesToString(2), "Unknown");
  EXPECT_EQ(colorspace::PrimariesToString(22), "JEDECP22");
  EXPECT_EQ(colorspace::TransferToString(2), "Unspecified");
  EXPECT_EQ(colorspace::TransferToString(18), "ARIB_STD_B67");
  EXPECT_EQ(colorspace::MatrixToString(2), "Unspecified");
  EXPECT_EQ(colorspace::MatrixToString(0), "RGB");
  EXPECT_EQ(colorspace::MatrixToString(3), "Unknown");
  EXPECT_EQ(colorspace::ChromaSitingToString(2), "Half");
  EXPECT_EQ(colorspace::ChromaSitingToString(3), "Unknown");
}

TEST(ColorSpaceTest, LogTextsOfAFrameAndItsColourSpace) {
  auto storage = std::make_shared<FakeStorage>();
  BitmapBuffer frame(storage, Rect{8, 8, 100, 50});
  // The size printed is the visible 100 x 50, not the storage's 640 x 480, and an unset colour
  // space leaves its field empty.
  EXPECT_EQ(FormatBitmapBuffer(frame), "(size:(w:100, h:50),scale:1,pf:I420,colorspace:)");

  colorspace::ColorSpaceInfo info;
  info.primaries = 9;
  info.transfer = 16;
  info.matrix = 9;
  // A range of 7 has no name and must print as "Unknown" instead of failing. The vertical chroma
  // siting is left unset to show its default text.
  info.range = 7;
  info.chromaSitingHorizontal = 1;
  info.hasHDR = true;
  info.masteringMetadata.primaryR = {0.708f, 0.292f};
  info.masteringMetadata.luminanceMax = 1000;
  info.maxContentLightLevel = 4000;
  EXPECT_EQ(colorspace::ColorSpaceInfoToString(info),
            "ColorSpaceInfo: Primaries: BT2020, Transfer: SMPTEST2084, Matrix: BT2020_NCL, "
            "Range: Unknown, ChromaSitingHorizontal: Collocated, ChromaSitingVertical: "
            "Unspecified, HasHDR: 1, HdrMasteringMetadata: PrimaryR: Chromaticity: {x: 0.708000, "
            "y: 0.292000}, PrimaryG: Chromaticity: {x: 0.000000, y: 0.000000}, PrimaryB: "
            "Chromaticity: {x: 0.000000, y: 0.000000}, WhitePoint: Chromaticity: {x: 0.000000, "
            "y: 0.000000}, LuminanceMax: 1000.000000, LuminanceMin: 0.000000, "
            "MaxContentLightLevel: 4000, MaxFrameAverageLightLevel: 0");
  frame.SetColorSpace(info);
  frame.SetScale(1.5f);
  // The scale prints in short form, 1.5, while the floats inside the colour description carry six
  // decimals.
  EXPECT_EQ(FormatBitmapBuffer(frame), "(size:(w:100, h:50),scale:1.5,pf:I420,colorspace:" +
                                           colorspace::ColorSpaceInfoToString(info) + ")");
}

TEST(ColorSpaceTest, PackedRecordIsLittleEndianAndExactly73Bytes) {
  colorspace::ColorSpaceInfo plain{1, 1, 1, 1, 0, 0, false, {}, 0, 0};
  const auto packed = colorspace::PackColorSpaceInfo(plain);
  const uint8_t head[16] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(std::memcmp(packed.data(), head, sizeof head), 0);
  // Six 32-bit fields fill bytes 0 to 23, so the HDR flag is the single byte at 24, and everything
  // after it sits at an unaligned offset.
  EXPECT_EQ(packed[24], 0);
  EXPECT_EQ(colorspace::UnpackColorSpaceInfo(packed), plain);

  // Every field at its offset, and back.
  colorspace::ColorSpaceInfo full{9, 16, 9, 2, 1, 2, true, {}, 1000, 400};
  full.masteringMetadata = {{0.708f, 0.292f},  {0.17f, 0.797f}, {0.131f, 0.046f},
                            {0.3127f, 0.329f}, 1000.0f,         0.0001f};
  const auto bytes = colorspace::PackColorSpaceInfo(full);
  EXPECT_EQ(bytes[4], 16);
  EXPECT_EQ(bytes[24], 1);
  float whiteY;
  // The ten metadata floats start at byte 25, and the white point's y is the eighth: 25 + 7 * 4 =
  // 53. It is copied out because a float can't be read through a pointer at an odd address
  // portably.
  std::memcpy(&whiteY, bytes.data() + 53, 4);
  EXPECT_EQ(whiteY, 0.329f);
  uint32_t maxFall;
  // The metadata ends at 25 + 40 = 65. The content light level takes 65 to 68 and the frame
  // average 69 to 72, which makes 73 bytes.
  std::memcpy(&maxFall, bytes.data() + 69, 4);
  EXPECT_EQ(maxFall, 400u);
  EXPECT_EQ(colorspace::UnpackColorSpaceInfo(bytes), full);

  std::vector<uint8_t> longer(bytes.begin(), bytes.end());
  // Unpacking needs the exact length: 74 bytes are refused as firmly as 72, even though the first
  // 73 are a valid record.
  longer.push_back(0);
  EXPECT_FALSE(colorspace::UnpackColorSpaceInfo(longer));
  EXPECT_FALSE(colorspace::UnpackColorSpaceInfo(std::span(bytes).first(72)));
}

TEST(BitmapBufferTest, KindsOfStorageAreFoundBehindWrappers) {
  auto texture = std::make_shared<ChainStorage>(kDXBitmapStorageType, nullptr);
  auto pooled = std::make_shared<ChainStorage>(kPooledWrapperStorageType, texture);
  auto dib = std::make_shared<ChainStorage>(kGdiDibStorageType, nullptr);
  // The pooled wrapper has a type of its own, so the texture is found only by following its
  // backing storage.
  EXPECT_EQ(BitmapStorageInterface::GetDXBitmapStorage(pooled), texture);
  // A chain that ends without the wanted type gives null, not the last storage reached.
  EXPECT_EQ(BitmapStorageInterface::GetGdiDibStorage(pooled), nullptr);
  EXPECT_EQ(BitmapStorageInterface::GetGdiDibStorage(dib), dib);
}

}  // namespace
}  // namespace zarn
