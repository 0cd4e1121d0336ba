/*
 * Drives the encoder through a real libaom, which a simulated Windows loader serves under the name
 * aom.dll, and checks return codes, emitted frames, drops, log lines, loader calls and the codec
 * configuration. Several tests also decode the stream with libaom and compare the picture with its
 * source. The fixture gathers frames and drop reasons from the encoder's signals, so a test
 * encodes first and reads the vectors afterwards. Tests that need another pixel format than the
 * desktop's replace the compose function of the pipeline.
 */
#include "zarn/protocol/rtc/encoder/AV1AOMEncoder.h"

#include <aom/aom_decoder.h>
#include <aom/aomdx.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "win32/LoaderSim.h"
#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/StringUtils.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/protocol/rtc/encoder/testing/CompositedDesktop.h"

namespace zarn {
namespace {

// Keeps one decoder context for a whole stream. Delta frames refer to earlier pictures, so units
// must be passed in encoding order, beginning with a key frame. The returned image belongs to the
// context and has to be used before the next Decode.
class Av1Decoder {
 public:
  Av1Decoder() { aom_codec_dec_init(&codec_, aom_codec_av1_dx(), nullptr, 0); }
  ~Av1Decoder() { aom_codec_destroy(&codec_); }
  const aom_image_t* Decode(const zrtc::DataBuffer& data) {
    if (aom_codec_decode(&codec_, data.data(), data.size(), nullptr) != AOM_CODEC_OK) {
      return nullptr;
    }
    // A null iterator starts at the first picture of the unit. Only that one is returned, or null
    // when the unit yields none.
    aom_codec_iter_t iter = nullptr;
    return aom_codec_get_frame(&codec_, &iter);
  }

 private:
  aom_codec_ctx_t codec_{};
};

// The seq_profile of the first sequence header in a temporal unit, or -1.
int SequenceProfile(const zrtc::DataBuffer& data) {
  const uint8_t* p = data.data();
  const uint8_t* end = p + data.size();
  // Each pass reads one unit: header byte, optional extension byte, size, payload; the size field
  // is expected to be present. In 12 00 0A 0B 20 the first unit has type 2 and size 0 and is
  // passed over, the second has type 1, and its first payload byte 0x20 >> 5 gives profile 1.
  while (p < end) {
    const uint8_t header = *p++;
    if (header & 0x04) ++p;  // extension
    uint64_t size = 0;
    // The size is LEB128, seven bits per byte with the lowest first: 0x96 0x01 gives 22 + (1 << 7)
    // = 150. A clear top bit ends it.
    for (int shift = 0; p < end; shift += 7) {
      const uint8_t byte = *p++;
      size |= uint64_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80) == 0) break;
    }
    // The profile is the top three bits of the sequence header's first byte; the bounds check
    // covers data that ends right after the size.
    if (((header >> 3) & 0x0F) == 1 && p < end) return *p >> 5;
    p += size;
  }
  return -1;
}

// Luma PSNR of a decoded picture against the source, at the source's sample depth.
double LumaPsnr(const aom_image_t& decoded, const BitmapBuffer& source, int depth) {
  const YuvPlanarAccess* planes = source.GetStorage()->GetPlanarAccess();
  const Size size = source.GetSize();
  // Samples deeper than 8 bits take two bytes each, while the strides count bytes. That is why x
  // is doubled below and the row offset is not; memcpy reads the pair without needing alignment.
  const bool wide = depth > 8;
  double error = 0;
  for (int32_t y = 0; y < size.height; ++y) {
    for (int32_t x = 0; x < size.width; ++x) {
      double got = 0, want = 0;
      if (wide) {
        uint16_t a = 0, b = 0;
        std::memcpy(&a, decoded.planes[0] + y * decoded.stride[0] + x * 2, 2);
        std::memcpy(&b, planes->DataY() + y * planes->StrideY() + x * 2, 2);
        got = a;
        want = b;
      } else {
        got = decoded.planes[0][y * decoded.stride[0] + x];
        want = planes->DataY()[y * planes->StrideY() + x];
      }
      error += (got - want) * (got - want);
    }
  }
  const double peak = (1 << depth) - 1;
  // Starting the product with a double keeps the pixel count out of integer arithmetic.
  const double mse = error / (double{1} * size.width * size.height);
  // Identical pictures would divide by zero, so they count as 99 dB. A mean squared error of 1
  // gives about 48.1 dB at 8 bits (peak 255) and 60.2 dB at 10 bits (peak 1023).
  return mse == 0 ? 99.0 : 10 * std::log10(peak * peak / mse);
}

// Gives each test a fresh simulated loader, log capture and encoder with at most four threads. The
// constructor only maps the library and connects the signals, so a test can still change the
// mapping before its first frame causes the load.
class AV1AOMEncoderTest : public ::testing::Test {
 protected:
  AV1AOMEncoderTest() {
    win32::sim::MapRealLibrary("aom.dll", "libaom.so.3", WideToUtf8(GetCoreFolder()));
    encoder_ = std::make_unique<AV1AOMEncoder>(log_, 4);
    encoder_->OnEncodedFrame.connect([this](const auto& frame) { frames_.push_back(frame); });
    encoder_->OnFrameDropped.connect([this](ZRTC_DropReason reason) { drops_.push_back(reason); });
  }

  void Init(int32_t startKbps) {
    ZRTC_VideoEncoderInitInfo info{};
    info.width = 64;
    info.height = 64;
    info.startBitrateKbps = startKbps;
    info.codec = 5;
    EXPECT_EQ(encoder_->InitEncode(info), ZRTC_OK);
  }
  // Takes bits per second. The tests multiply by 1024 because the configured target counts
  // kilobits of 1024 bits.
  void SetRates(uint64_t bps) {
    ZRTC_RateControlParameters rates{};
    rates.bitrateBps = bps;
    encoder_->SetRates(rates);
  }
  // Output is emitted on the calling thread, so frames_ and drops_ are up to date when this
  // returns.
  ZRTC_Video_ErrorCode Encode(const BitmapBuffer& frame, bool key = false) {
    RtcVideoEncoderInterface::RtcEncodeInfo info;
    info.bitmap = frame;
    info.keyFrameRequested = key;
    return encoder_->Encode(info);
  }
  BitmapBuffer Frame(int scroll = 0) {
    return desktop_.Frame(test::TextDesktop(PixelFormat::I420, 64, 64, scroll));
  }

  // Members are built in this order and destroyed in reverse: the simulation and the log capture
  // exist before the log component and the encoder, and outlast both.
  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture logs_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("av1test", {});
  std::unique_ptr<AV1AOMEncoder> encoder_;
  test::CompositedDesktop desktop_;
  std::vector<RtcVideoEncoderInterface::RtcEncodedFrame> frames_;
  std::vector<ZRTC_DropReason> drops_;
};

TEST_F(AV1AOMEncoderTest, EachFormatDecodesAtItsProfileAndDepth) {
  struct Case {
    PixelFormat format;
    int profile;
    aom_img_fmt_t decoded;
    unsigned depth;
  };
  // Profile 0 carries 4:2:0 up to 10 bits, profile 1 carries 4:4:4 up to 10 bits, and 12 bits need
  // profile 2. The decoder reports both 10 and 12 bits as a 16-bit layout, so the depth is checked
  // separately.
  const Case cases[] = {{PixelFormat::I420, 0, AOM_IMG_FMT_I420, 8},
                        {PixelFormat::I420_10bit, 0, AOM_IMG_FMT_I42016, 10},
                        {PixelFormat::I444, 1, AOM_IMG_FMT_I444, 8},
                        {PixelFormat::I444_10bit, 1, AOM_IMG_FMT_I44416, 10},
                        {PixelFormat::I444_12bit, 2, AOM_IMG_FMT_I44416, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    AV1AOMEncoder encoder(log_, 4);
    std::vector<RtcVideoEncoderInterface::RtcEncodedFrame> out;
    encoder.OnEncodedFrame.connect([&](const auto& frame) { out.push_back(frame); });
    ZRTC_VideoEncoderInitInfo info{};
    info.startBitrateKbps = 20000;
    encoder.InitEncode(info);
    // The frame reaches the codec as composed; the compositor's conversions are its own concern.
    BitmapBuffer screen;
    // The lambda holds screen by reference, so each assignment in the loop changes what the next
    // Encode gets. The rectangle marks the whole picture as changed.
    encoder.Pipeline().SetComposeFunction(
        [&](const auto&, BitmapBuffer&, BitmapStorageFactory&, ComposeStats&) {
          return CompositorFrame{screen, {{0, 0, 96, 64}}};
        });
    test::CompositedDesktop desktop;
    // One decoder serves all three frames, because the second and third are delta frames and need
    // the pictures before them.
    Av1Decoder decoder;
    for (int i = 0; i < 3; ++i) {
      screen = test::TextDesktop(c.format, 96, 64, i);
      RtcVideoEncoderInterface::RtcEncodeInfo request;
      // The request still carries an I420 desktop, as the pipeline's input; the codec sees screen
      // instead.
      request.bitmap = desktop.Frame(test::TextDesktop(PixelFormat::I420, 96, 64, i));
      request.keyFrameRequested = false;
      ASSERT_EQ(encoder.Encode(request), ZRTC_OK) << i;
      // Checked with ASSERT because out.back() is read next: one Encode must have emitted exactly
      // one frame.
      ASSERT_EQ(out.size(), static_cast<size_t>(i + 1));
      EXPECT_EQ(out.back().keyFrame, i == 0);
      EXPECT_EQ(out.back().codecSpecificInfo.codec, 5);
      if (i == 0) {
        EXPECT_EQ(SequenceProfile(out.back().data), c.profile);
      }
      const aom_image_t* picture = decoder.Decode(out.back().data);
      ASSERT_NE(picture, nullptr) << i;
      EXPECT_EQ(picture->fmt, c.decoded);
      EXPECT_EQ(picture->bit_depth, c.depth);
      EXPECT_EQ(picture->d_w, 96u);
      EXPECT_GE(LumaPsnr(*picture, screen, static_cast<int>(c.depth)), 30.0) << i;
    }
  }
}

// libaom 3.6 crashed on high-bit-depth frames tuned as screen content once the content moved
// (full-HD 4:4:4 10-bit desktops included), so moving desktops of every wide format and of a size
// that is no multiple of the block size must come through whole.
TEST_F(AV1AOMEncoderTest, MovingHighBitDepthDesktopsRoundTripAtFullSize) {
  struct Case {
    PixelFormat format;
    int32_t width, height;
    unsigned depth;
  };
  // 1922x1082 leaves a remainder of 2 in both directions when divided by 8, so the last blocks are
  // only partly covered by the picture.
  const Case cases[] = {{PixelFormat::I444_10bit, 1920, 1080, 10},
                        {PixelFormat::I444_10bit, 1922, 1082, 10},
                        {PixelFormat::I420_10bit, 1920, 1080, 10},
                        {PixelFormat::I444_12bit, 1920, 1080, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << static_cast<int>(c.format) << " " << c.width << "x" << c.height);
    AV1AOMEncoder encoder(log_, 4);
    std::vector<RtcVideoEncoderInterface::RtcEncodedFrame> out;
    encoder.OnEncodedFrame.connect([&](const auto& frame) { out.push_back(frame); });
    ZRTC_VideoEncoderInitInfo info{};
    info.startBitrateKbps = 8000;
    encoder.InitEncode(info);
    BitmapBuffer screen;
    encoder.Pipeline().SetComposeFunction(
        [&](const auto&, BitmapBuffer&, BitmapStorageFactory&, ComposeStats&) {
          return CompositorFrame{screen, {{0, 0, c.width, c.height}}};
        });
    test::CompositedDesktop desktop;
    Av1Decoder decoder;
    // Only the first of the six frames may be a key frame; the other five have to predict from
    // moved content.
    for (int i = 0; i < 6; ++i) {
      // The page scrolls by one and a half lines a frame, as a reader paging through text.
      screen = test::TextDesktop(c.format, c.width, c.height, i * 24);
      RtcVideoEncoderInterface::RtcEncodeInfo request;
      request.bitmap =
          desktop.Frame(test::TextDesktop(PixelFormat::I420, c.width, c.height, i * 24));
      request.keyFrameRequested = false;
      ASSERT_EQ(encoder.Encode(request), ZRTC_OK) << i;
      ASSERT_EQ(out.size(), static_cast<size_t>(i + 1));
      EXPECT_EQ(out.back().keyFrame, i == 0);
      const aom_image_t* picture = decoder.Decode(out.back().data);
      ASSERT_NE(picture, nullptr) << i;
      EXPECT_EQ(picture->bit_depth, c.depth);
      // d_w and d_h are the visible size, so padding up to whole blocks must not show up here.
      EXPECT_EQ(picture->d_w, static_cast<unsigned>(c.width));
      EXPECT_EQ(picture->d_h, static_cast<unsigned>(c.height));
      // Paging text at 8 Mbit/s without the screen tools: a wrong picture would be far below.
      EXPECT_GE(LumaPsnr(*picture, screen, static_cast<int>(c.depth)), 25.0) << i;
    }
  }
}

// Listing, creating, initialising and setting rates must all leave the library alone, so offering
// the encoder costs no load. The loader's call record is read before and after the first frame to
// show that the frame is what triggers it.
TEST_F(AV1AOMEncoderTest, LibaomIsLoadedByTheFirstFrameOnly) {
  RtcAV1AOMEncoderFactory factory(log_);
  const auto descriptions = factory.GetEncoders();
  ASSERT_EQ(descriptions.size(), 1u);
  EXPECT_EQ(descriptions[0].id, "zarn.aom.av1");
  EXPECT_EQ(descriptions[0].codec, VideoCodec::AV1);
  EXPECT_EQ(descriptions[0].pixelFormats,
            (std::vector<PixelFormat>{PixelFormat::I420, PixelFormat::I420_10bit, PixelFormat::I444,
                                      PixelFormat::I444_10bit, PixelFormat::I444_12bit}));
  // The id has to match exactly; a trailing space is enough to get no encoder.
  EXPECT_EQ(factory.Create("zarn.aom.av1 "), nullptr);
  auto made = factory.Create("zarn.aom.av1");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->GetEncoderInfo().implementationName, "zarn.aom.av1");
  ZRTC_VideoEncoderInitInfo info{};
  info.startBitrateKbps = 1000;
  EXPECT_EQ(made->InitEncode(info), ZRTC_OK);
  // This reaches the fixture's encoder, not the one just made, so it shows that rates given to an
  // encoder without a codec load nothing either.
  SetRates(2000 * 1024);
  EXPECT_TRUE(win32::sim::Calls("LoadLibraryW").empty());

  RtcVideoEncoderInterface::RtcEncodeInfo request;
  request.bitmap = Frame();
  EXPECT_EQ(made->Encode(request), ZRTC_OK);
  // By full path from the core's folder, never by its bare name.
  const auto loads = win32::sim::Calls("LoadLibraryW");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].subject, WideToUtf8(GetCoreFolder()) + "/aom.dll");
}

// The fixture has already mapped the library in the core's folder, so the case depends on the
// second mapping taking the place of the first.
TEST_F(AV1AOMEncoderTest, ALibaomOutsideTheCoresFolderIsNotLoaded) {
  // The same name in another folder, as the search path could offer it.
  win32::sim::MapRealLibrary("aom.dll", "libaom.so.3", "/tmp/elsewhere");
  Init(1000);
  EXPECT_EQ(Encode(Frame()), ZRTC_UNINITIALIZED);
  EXPECT_FALSE(encoder_->HasCodec());
  EXPECT_TRUE(win32::sim::LoadedModules().empty());
}

// A failed load surfaces as an error code and a log line from the first Encode, while InitEncode
// still succeeds because it does not touch the library.
TEST_F(AV1AOMEncoderTest, WithoutLibaomTheConfigurationFails) {
  win32::sim::HideModule("aom.dll");
  Init(1000);
  EXPECT_EQ(Encode(Frame()), ZRTC_UNINITIALIZED);
  EXPECT_TRUE(logs_->Contains("Failed to initialize encoder"));
  EXPECT_FALSE(encoder_->HasCodec());
  EXPECT_TRUE(frames_.empty());
}

TEST_F(AV1AOMEncoderTest, ControlsTheLibraryRefusesAreLoggedAndConfigurationGoesOn) {
  Init(1000);
  ASSERT_EQ(Encode(Frame()), ZRTC_OK);
  // This libaom has no control 171 and takes "cdef" only as 0 to 2.
  const auto messages = logs_->Messages();
  // Matches from the start of the message and includes the colon, so a label cannot match a longer
  // one that merely begins with it.
  auto refused = [&](const std::string& label) {
    for (const auto& message : messages) {
      if (message.rfind("Failed to set codec ctrl " + label + ": ", 0) == 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(refused("aa screen content"));
  EXPECT_TRUE(refused("cdef"));
  // A control this library does accept, to show that the log names just the refused ones.
  EXPECT_FALSE(refused("palette"));
  EXPECT_TRUE(encoder_->HasCodec());
  EXPECT_EQ(frames_.size(), 1u);
}

// Only the transfer value differs between the two desktops; size and pixel format stay the same.
// The new key frame is therefore due to the colour space alone.
TEST_F(AV1AOMEncoderTest, AColourSpaceChangeReconfiguresWithAKeyFrame) {
  Init(2000);
  colorspace::ColorSpaceInfo bt709;
  bt709.primaries = 1;
  bt709.transfer = 1;
  bt709.matrix = 1;
  bt709.range = 1;
  test::CompositedDesktop first(PixelFormat::I420, bt709);
  ASSERT_EQ(Encode(first.Frame(test::TextDesktop(PixelFormat::I420, 64, 64))), ZRTC_OK);
  ASSERT_EQ(Encode(first.Frame(test::TextDesktop(PixelFormat::I420, 64, 64, 1))), ZRTC_OK);
  colorspace::ColorSpaceInfo otherTransfer = bt709;
  otherTransfer.transfer = 13;
  test::CompositedDesktop second(PixelFormat::I420, otherTransfer);
  ASSERT_EQ(Encode(second.Frame(test::TextDesktop(PixelFormat::I420, 64, 64, 2))), ZRTC_OK);
  ASSERT_EQ(frames_.size(), 3u);
  EXPECT_TRUE(frames_[0].keyFrame);
  EXPECT_FALSE(frames_[1].keyFrame);
  EXPECT_TRUE(frames_[2].keyFrame);
  Av1Decoder decoder;
  for (const auto& frame : frames_) ASSERT_NE(decoder.Decode(frame.data), nullptr);
  // A key frame needs no earlier picture, so the third frame can be decoded a second time to read
  // its metadata.
  const aom_image_t* last = decoder.Decode(frames_[2].data);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->tc, 13);
  EXPECT_EQ(last->range, AOM_CR_STUDIO_RANGE);

  // After a release the next frame configures again, even in the same shape.
  encoder_->Release();
  EXPECT_FALSE(encoder_->HasCodec());
  ASSERT_EQ(Encode(second.Frame(test::TextDesktop(PixelFormat::I420, 64, 64, 3))), ZRTC_OK);
  EXPECT_TRUE(frames_.back().keyFrame);
}

TEST_F(AV1AOMEncoderTest, TilesFollowTheThreadCountAndOrientation) {
  struct Case {
    int32_t threads, width, height, columns, rows;
  };
  // The two log2 values add up to the thread count's log2, rounded down, and the longer side gets
  // the larger half. Sixteen threads give 4x4 tiles, 8 give 4 columns by 2 rows in landscape and
  // the reverse in portrait, and 3 give only two columns. A square frame favours columns, as 32
  // threads show with 8 by 4.
  const Case cases[] = {{16, 1920, 1080, 2, 2}, {8, 1080, 1920, 1, 2}, {8, 1920, 1080, 2, 1},
                        {1, 1920, 1080, 0, 0},  {32, 64, 64, 3, 2},    {3, 64, 64, 1, 0}};
  for (const Case& c : cases) {
    const auto tiles = AV1AOMEncoder::TilesFor(c.threads, c.width, c.height);
    EXPECT_EQ(tiles.columns, c.columns) << c.threads << " " << c.width << "x" << c.height;
    EXPECT_EQ(tiles.rows, c.rows) << c.threads << " " << c.width << "x" << c.height;
  }
}

// The codec is configured before the frame is wrapped as a libaom image. A format that has a
// profile but no image layout thus fails after configuration, which is why the codec exists
// although nothing was emitted.
TEST_F(AV1AOMEncoderTest, AFormatWithoutAnImageLayoutIsRefused) {
  Init(1000);
  CPUMemoryBitmapStorageFactory factory;
  const BitmapBuffer twelveBit(factory.Create(PixelFormat::I420_12bit, {64, 64}, {}));
  encoder_->Pipeline().SetComposeFunction(
      [&](const auto&, BitmapBuffer&, BitmapStorageFactory&, ComposeStats&) {
        return CompositorFrame{twelveBit, {{0, 0, 64, 64}}};
      });
  EXPECT_EQ(Encode(Frame()), ZRTC_UNINITIALIZED);
  EXPECT_TRUE(logs_->Contains("Can not handle image format: 21"));
  EXPECT_TRUE(encoder_->HasCodec());  // profile 2 was configured
  EXPECT_EQ(encoder_->Config().g_profile, 2u);
  EXPECT_TRUE(frames_.empty());
}

TEST_F(AV1AOMEncoderTest, TheTargetMovesOnlyBeyondThreePercentAndTheSpeedAtThreeMegabits) {
  Init(1000);
  ASSERT_EQ(Encode(Frame(), true), ZRTC_OK);
  EXPECT_EQ(encoder_->Config().rc_target_bitrate, 1000u);
  EXPECT_EQ(encoder_->Speed(), 10);
  struct Step {
    uint64_t kbps;
    unsigned target;
  };
  // The monitor follows a lower target at once.
  const Step down[] = {{970, 1000}, {969, 969}, {950, 969}, {939, 939}};
  int scroll = 0;
  for (const Step& step : down) {
    SetRates(step.kbps * 1024);
    ASSERT_EQ(Encode(Frame(++scroll)), ZRTC_OK);
    EXPECT_EQ(encoder_->Config().rc_target_bitrate, step.target) << step.kbps;
  }
  // Moving the target must adjust the running codec; a rebuilt one would have begun with a key
  // frame.
  EXPECT_FALSE(frames_.back().keyFrame);

  // The speed follows the granted bitrate from the first frame on.
  for (const auto& [kbps, speed] : {std::pair{3072, 12}, std::pair{3071, 10}}) {
    AV1AOMEncoder encoder(log_, 4);
    ZRTC_VideoEncoderInitInfo info{};
    info.startBitrateKbps = kbps;  // 3072 kbit/s = 3,145,728 bit/s
    encoder.InitEncode(info);
    RtcVideoEncoderInterface::RtcEncodeInfo request;
    request.bitmap = Frame(++scroll);
    ASSERT_EQ(encoder.Encode(request), ZRTC_OK);
    EXPECT_EQ(encoder.Speed(), speed) << kbps;
  }
}

TEST_F(AV1AOMEncoderTest, NothingComposedIsADrop) {
  Init(1000);
  // The bitmap is passed as it is, without going through desktop_.Frame, so the pipeline has
  // nothing to compose. The frame ends as a drop before the codec is configured, and the library
  // stays unloaded.
  EXPECT_EQ(Encode(test::TextDesktop(PixelFormat::I420, 64, 64)), ZRTC_NO_OUTPUT);
  EXPECT_EQ(drops_, std::vector<ZRTC_DropReason>{ZRTC_DROP_ENCODER});
  EXPECT_TRUE(win32::sim::Calls("LoadLibraryW").empty());
}

}  // namespace
}  // namespace zarn
