// The codec controls pass through the variadic forwarder of vpx_codec_control_ (the one the
// product's code binds to) with their argument intact: libvpx checks each value's range, writes
// through the pointers and rejects a null one, so a value read with the wrong type shows.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <vpx/vp8.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

namespace zarn {
namespace {

// The active map test relies on these sizes: a macroblock is 16 pixels square, so 64 / 16 gives 4
// columns and 48 / 16 gives 3 rows. Changing either one means changing the maps there too.
constexpr unsigned kWidth = 64, kHeight = 48;  // 4 x 3 macroblocks

// Gives each test a fresh VP8 encoder with libvpx's default settings at the small frame size.
// TearDown also runs after a failed SetUp, which is why codec_ starts zeroed.
class VpxLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &config_, 0), VPX_CODEC_OK);
    config_.g_w = kWidth;
    config_.g_h = kHeight;
    ASSERT_EQ(vpx_codec_enc_init(&codec_, vpx_codec_vp8_cx(), &config_, 0), VPX_CODEC_OK);
  }
  void TearDown() override { vpx_codec_destroy(&codec_); }

  vpx_codec_err_t EncodeGreyFrame() {
    // I420 needs 64 * 48 = 3072 luma bytes plus two chroma planes of 768, so 4608 in all. The
    // value 128 in every plane is mid grey.
    std::vector<uint8_t> pixels(kWidth * kHeight * 3 / 2, 128);
    vpx_image_t image{};
    // The wrapped image only points at the pixels, so the vector has to live until the encode call
    // is done.
    vpx_img_wrap(&image, VPX_IMG_FMT_I420, kWidth, kHeight, 1, pixels.data());
    const vpx_codec_err_t result = vpx_codec_encode(&codec_, &image, 0, 1, 0, VPX_DL_REALTIME);
    vpx_codec_iter_t iter = nullptr;
    // Packets are drained and dropped, since the callers need only the result code and the
    // encoder's state after a frame.
    while (vpx_codec_get_cx_data(&codec_, &iter) != nullptr) {
    }
    return result;
  }

  vpx_codec_enc_cfg_t config_{};
  vpx_codec_ctx_t codec_{};
};

TEST_F(VpxLibraryTest, TheProductsCallsLandOnTheForwarderNotOnLibvpxItself) {
  // RTLD_NOLOAD finds a library only if it is already in the process, so a null handle means that
  // SetUp's calls never loaded libvpx.
  void* libvpx = ::dlopen(ZARN_VPX_SONAME, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(libvpx, nullptr);
  // The left side is libvpx's own definition and the right side is the one this program was linked
  // to. Equal addresses would mean the forwarder is bypassed.
  EXPECT_NE(::dlsym(libvpx, "vpx_codec_control_"), reinterpret_cast<void*>(&vpx_codec_control_));
  ::dlclose(libvpx);
}

TEST_F(VpxLibraryTest, EachEncoderControlPassesItsValueOnUnchanged) {
  uint8_t activeRows[3 * 4] = {1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1};
  // The order is map, rows, columns: 3 rows of 4 match the frame, with the middle row inactive.
  vpx_active_map_t activeMap{activeRows, 3, 4};
  // The same 12 bytes, but declared as 4 rows of 3, which does not fit the 64 x 48 frame.
  vpx_active_map_t wrongMap{activeRows, 4, 3};
  struct Case {
    const char* name;
    std::function<vpx_codec_err_t(vpx_codec_ctx_t*)> call;
    vpx_codec_err_t expected;
  };
  // Several cases come in pairs around a limit, the last accepted value and the first refused one.
  // Token partitions are given as a power of two: 3 means 8 partitions, and 4 would mean 16.
  const Case cases[] = {
      {"cpu used -6", [](auto* c) { return vpx_codec_control(c, VP8E_SET_CPUUSED, -6); },
       VPX_CODEC_OK},
      {"noise 6", [](auto* c) { return vpx_codec_control(c, VP8E_SET_NOISE_SENSITIVITY, 6u); },
       VPX_CODEC_OK},
      {"noise 7", [](auto* c) { return vpx_codec_control(c, VP8E_SET_NOISE_SENSITIVITY, 7u); },
       VPX_CODEC_INVALID_PARAM},
      {"partitions 8", [](auto* c) { return vpx_codec_control(c, VP8E_SET_TOKEN_PARTITIONS, 3); },
       VPX_CODEC_OK},
      {"partitions 16", [](auto* c) { return vpx_codec_control(c, VP8E_SET_TOKEN_PARTITIONS, 4); },
       VPX_CODEC_INVALID_PARAM},
      {"screen 2", [](auto* c) { return vpx_codec_control(c, VP8E_SET_SCREEN_CONTENT_MODE, 2u); },
       VPX_CODEC_OK},
      {"screen 3", [](auto* c) { return vpx_codec_control(c, VP8E_SET_SCREEN_CONTENT_MODE, 3u); },
       VPX_CODEC_INVALID_PARAM},
      {"static threshold",
       [](auto* c) { return vpx_codec_control(c, VP8E_SET_STATIC_THRESHOLD, 100u); }, VPX_CODEC_OK},
      {"intra pct",
       [](auto* c) { return vpx_codec_control(c, VP8E_SET_MAX_INTRA_BITRATE_PCT, 100u); },
       VPX_CODEC_OK},
      {"active map", [&](auto* c) { return vpx_codec_control(c, VP8E_SET_ACTIVEMAP, &activeMap); },
       VPX_CODEC_OK},
      {"active map of the wrong shape",
       [&](auto* c) { return vpx_codec_control(c, VP8E_SET_ACTIVEMAP, &wrongMap); },
       VPX_CODEC_INVALID_PARAM},
      {"no active map",
       [](auto* c) {
         // The cast sends a typed null pointer through the variadic call, where a bare constant
         // would not carry the pointer type.
         return vpx_codec_control(c, VP8E_SET_ACTIVEMAP, static_cast<vpx_active_map_t*>(nullptr));
       },
       VPX_CODEC_INVALID_PARAM},
      {"no quantizer target",
       [](auto* c) {
         return vpx_codec_control(c, VP8E_GET_LAST_QUANTIZER_64, static_cast<int*>(nullptr));
       },
       VPX_CODEC_INVALID_PARAM},
  };
  // The cases share one encoder, so accepted settings, the active map among them, still hold for
  // the encode below.
  for (const auto& c : cases) EXPECT_EQ(c.call(&codec_), c.expected) << c.name;

  ASSERT_EQ(EncodeGreyFrame(), VPX_CODEC_OK);
  // Starts outside the valid 0 to 63, so a control that reports success without writing through
  // the pointer is caught.
  int quantizer = -1;
  ASSERT_EQ(vpx_codec_control(&codec_, VP8E_GET_LAST_QUANTIZER_64, &quantizer), VPX_CODEC_OK);
  EXPECT_GE(quantizer, 0);
  EXPECT_LE(quantizer, 63);
}

TEST_F(VpxLibraryTest, TheDecodersPostProcessingSettingPassesItsPointer) {
  vpx_codec_ctx_t decoder{};
  ASSERT_EQ(vpx_codec_dec_init(&decoder, vpx_codec_vp8_dx(), nullptr, 0), VPX_CODEC_OK);
  vp8_postproc_cfg_t postproc{};
  const vpx_codec_err_t set = vpx_codec_control(&decoder, VP8_SET_POSTPROC, &postproc);
  // Post-processing is a build option of libvpx, so its absence skips the test. The decoder is not
  // the fixture's and has to be destroyed on this path as well.
  if (set == VPX_CODEC_INCAPABLE) {
    vpx_codec_destroy(&decoder);
    GTEST_SKIP() << "libvpx built without post-processing";
  }
  EXPECT_EQ(set, VPX_CODEC_OK);
  EXPECT_EQ(
      vpx_codec_control(&decoder, VP8_SET_POSTPROC, static_cast<vp8_postproc_cfg_t*>(nullptr)),
      VPX_CODEC_INVALID_PARAM);
  vpx_codec_destroy(&decoder);
}

TEST_F(VpxLibraryTest, AControlWhoseArgumentTypeIsNotKnownFailsAndIsReportedOnce) {
  ::testing::internal::CaptureStderr();
  // Calls the function directly instead of through the vpx_codec_control macro used in the other
  // tests.
  EXPECT_EQ(vpx_codec_control_(&codec_, VP8E_SET_ENABLEAUTOALTREF, 1u), VPX_CODEC_INCAPABLE);
  EXPECT_EQ(vpx_codec_control_(&codec_, VP8E_SET_SHARPNESS, 1u), VPX_CODEC_INCAPABLE);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string line = "Cannot pass libvpx control " +
                           std::to_string(VP8E_SET_ENABLEAUTOALTREF) +
                           " on: its argument type is not known\n";
  // Compares the whole of stderr: the second control fails too, but must add no line of its own.
  EXPECT_EQ(err, line);
}

}  // namespace
}  // namespace zarn
