/*
 * Drives the simulated Intel runtime through its public calls, from loader and filters to a stream
 * that is decoded and compared with its source picture. The fixture scripts an Intel adapter and
 * installs the runtime; Open then builds a session with encoder and VPP, and Process turns a BGRA
 * picture into a surface the encoder accepts. Tests that need another adapter or other
 * capabilities script them again before they open a session. What the runtime did inside is read
 * back through the sim functions, such as the live surface count and the recorded encodes.
 */
#include <gtest/gtest.h>
#include <libyuv.h>

#include <cstring>

#include "dx/D3D11.h"
#include "dx/DxSim.h"
#include "dx/internal/Textures.h"
#include "gpu/GpuSim.h"
#include "gpu/Vpl.h"
#include "testing/StreamCheck.h"
#include "win32/SimCore.h"

namespace gpu {
namespace {

using namespace vpl;

constexpr int kWidth = 72, kHeight = 40;  // not multiples of 16: the frames are 80 x 48

class VplTest : public ::testing::Test {
 protected:
  // Adapter and runtime have to be scripted before a test creates a device or loads the runtime.
  // 0x8086 is Intel's PCI vendor id.
  void SetUp() override {
    dx::sim::SetAdapters({{{0x31, 0}, 0x8086, u"Sim Intel GPU", {}}});
    sim::InstallVpl();
  }
  void TearDown() override {
    // A test that closes the session itself must set session_ back to null, or it would be closed
    // twice here.
    if (session_) MFXClose(session_);
  }
  // Uses EXPECT because ASSERT cannot return from a function with a result. The null adapter
  // stands for the default one, so the device follows whatever SetAdapters scripted last.
  static dx::ComPtr<dx::ID3D11Device> Device() {
    dx::ComPtr<dx::ID3D11Device> device;
    EXPECT_EQ(dx::D3D11CreateDevice(nullptr, dx::D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                                    dx::D3D11_SDK_VERSION, device.GetAddressOf(), nullptr, nullptr),
              win32::S_OK);
    return device;
  }
  // Makes a new configuration for each property, so successive calls add filters to the loader
  // instead of replacing the one before.
  static mfxStatus Filter(mfxLoader loader, const char* name, mfxU32 value) {
    mfxVariant v;
    v.Type = MFX_VARIANT_TYPE_U32;
    v.Data.U32 = value;
    return MFXSetConfigFilterProperty(MFXCreateConfig(loader), reinterpret_cast<const mfxU8*>(name),
                                      v);
  }
  // A session with the device, its encoder and VPP initialised for the format.
  void Open(mfxU32 codec, bool ayuv = false) {
    mfxLoader loader = MFXLoad();
    ASSERT_NE(loader, nullptr);
    ASSERT_EQ(MFXCreateSession(loader, 0, &session_), MFX_ERR_NONE);
    MFXUnload(loader);  // the session outlives the loader
    device_ = Device();
    // Has to precede both Init calls: SessionsTakeIntelDevicesOnly shows the encoder refusing a
    // session that has no device.
    ASSERT_EQ(MFXVideoCORE_SetHandle(session_, MFX_HANDLE_D3D11_DEVICE, device_.Get()),
              MFX_ERR_NONE);
    mfxFrameInfo f;
    f.FourCC = ayuv ? MFX_FOURCC_AYUV : MFX_FOURCC_NV12;
    f.ChromaFormat = ayuv ? MFX_CHROMAFORMAT_YUV444 : MFX_CHROMAFORMAT_YUV420;
    // The picture size rounded up to multiples of 16: 72 becomes 80 and 40 becomes 48. The crop
    // below keeps the true size.
    f.Width = 80;
    f.Height = 48;
    f.CropW = kWidth;
    f.CropH = kHeight;
    f.FrameRateExtN = 30;
    f.FrameRateExtD = 1;
    f.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
    f.BitDepthLuma = f.BitDepthChroma = 8;
    encode_.IOPattern = MFX_IOPATTERN_IN_VIDEO_MEMORY;
    encode_.mfx.CodecId = codec;
    encode_.mfx.CodecProfile = ayuv ? MFX_PROFILE_HEVC_REXT : 0;
    encode_.mfx.RateControlMethod = MFX_RATECONTROL_VBR;
    encode_.mfx.TargetKbps = encode_.mfx.MaxKbps = 2000;
    encode_.mfx.FrameInfo = f;
    ASSERT_EQ(MFXVideoENCODE_Init(session_, &encode_), MFX_ERR_NONE);
    mfxVideoParam vpp;
    vpp.IOPattern = MFX_IOPATTERN_IN_VIDEO_MEMORY | MFX_IOPATTERN_OUT_VIDEO_MEMORY;
    // Both sides start from the same frame description and just the input's pixel format is
    // changed after it, so the VPP converts colour without scaling.
    vpp.vpp.In = vpp.vpp.Out = f;
    vpp.vpp.In.FourCC = MFX_FOURCC_RGB4;
    vpp.vpp.In.ChromaFormat = MFX_CHROMAFORMAT_YUV444;
    ASSERT_EQ(MFXVideoVPP_Init(session_, &vpp), MFX_ERR_NONE);
  }
  // Imports the picture and runs the VPP on it.
  mfxFrameSurface1* Process(const std::vector<uint8_t>& bgra, mfxU32* mode = nullptr) {
    dx::ComPtr<dx::ID3D11Texture2D> texture;
    EXPECT_EQ(
        dx::detail::MakeFilledTexture(device_.Get(), dx::DXGI_FORMAT_B8G8R8A8_UNORM, kWidth,
                                      kHeight, bgra.data(), kWidth * 4, texture.GetAddressOf()),
        win32::S_OK);
    mfxMemoryInterface* memory = nullptr;
    EXPECT_EQ(MFXGetMemoryInterface(session_, &memory), MFX_ERR_NONE);
    mfxSurfaceD3D11Tex2D external;
    // Offers both modes; the runtime overwrites the field with the one it used, which is why it is
    // read again after the import.
    external.Header.SurfaceFlags = MFX_SURFACE_FLAG_IMPORT_SHARED | MFX_SURFACE_FLAG_IMPORT_COPY;
    external.Header.StructSize = sizeof(external);
    external.texture2D = texture.Get();
    mfxFrameSurface1* in = nullptr;
    if (memory->ImportFrameSurface(memory, MFX_SURFACE_COMPONENT_VPP_INPUT, &external.Header,
                                   &in) != MFX_ERR_NONE)
      return nullptr;
    if (mode) *mode = external.Header.SurfaceFlags;
    mfxFrameSurface1* out = nullptr;
    EXPECT_EQ(MFXVideoVPP_ProcessFrameAsync(session_, in, &out), MFX_ERR_NONE);
    // The output stands on its own, so the imported surface can go at once; the local texture
    // reference follows on return.
    in->FrameInterface->Release(in);
    return out;
  }

  // Declared first and so destroyed last, after device_ has let go of its device.
  win32::sim::ScopedSimRoot root_;
  dx::ComPtr<dx::ID3D11Device> device_;
  mfxSession session_ = nullptr;
  // Kept after Open so that tests can copy it and change a single field for Query or Reset.
  mfxVideoParam encode_;
};

TEST_F(VplTest, FiltersSelectTheImplementationAndItsDescriptionListsTheScriptedFormats) {
  // Installs the runtime again over the one from SetUp, now with 4:4:4 H.265, which adds the
  // second HEVC profile checked below.
  sim::InstallVpl({.hevc444 = true});
  mfxLoader loader = MFXLoad();
  ASSERT_NE(loader, nullptr);
  EXPECT_EQ(Filter(loader, "mfxImplDescription.Impl", MFX_IMPL_TYPE_HARDWARE), MFX_ERR_NONE);
  EXPECT_EQ(Filter(loader, "mfxImplDescription.ApiVersion.Version", 0x20001), MFX_ERR_NONE);
  EXPECT_EQ(Filter(loader, "mfxImplDescription.VendorID", 0x8086), MFX_ERR_NONE);
  // An unknown property name is refused and filters nothing: the enumeration that follows still
  // finds the implementation.
  EXPECT_EQ(Filter(loader, "mfxImplDescription.Colour", 1), MFX_ERR_NOT_FOUND);
  mfxHDL handle = nullptr;
  ASSERT_EQ(MFXEnumImplementations(loader, 0, MFX_IMPLCAPS_IMPLDESCSTRUCTURE, &handle),
            MFX_ERR_NONE);
  const auto* d = static_cast<const mfxImplDescription*>(handle);
  EXPECT_EQ(d->AccelerationMode, MFX_ACCEL_MODE_VIA_D3D11);
  // ASSERT rather than EXPECT, since the indexing below would run past the array if the count were
  // smaller.
  ASSERT_EQ(d->Enc.NumCodecs, 3);
  const auto& hevc = d->Enc.Codecs[1];
  EXPECT_EQ(hevc.CodecID, MFX_CODEC_HEVC);
  ASSERT_EQ(hevc.NumProfiles, 2);
  EXPECT_EQ(hevc.Profiles[1].Profile, MFX_PROFILE_HEVC_REXT);
  EXPECT_EQ(hevc.Profiles[1].MemDesc[0].MemHandleType, MFX_RESOURCE_DX11_TEXTURE);
  EXPECT_EQ(hevc.Profiles[1].MemDesc[0].ColorFormats[1], MFX_FOURCC_AYUV);
  EXPECT_EQ(MFXDispReleaseImplDescription(loader, handle), MFX_ERR_NONE);
  EXPECT_EQ(MFXEnumImplementations(loader, 1, MFX_IMPLCAPS_IMPLDESCSTRUCTURE, &handle),
            MFX_ERR_NOT_FOUND);
  // A filter the implementation does not pass hides it.
  EXPECT_EQ(Filter(loader, "mfxImplDescription.AccelerationMode", 0x0200), MFX_ERR_NONE);
  EXPECT_EQ(MFXEnumImplementations(loader, 0, MFX_IMPLCAPS_IMPLDESCSTRUCTURE, &handle),
            MFX_ERR_NOT_FOUND);
  // Session creation counts through the same filtered list as the enumeration, so index 0 no
  // longer exists. The local handle stays null and needs no close.
  mfxSession session = nullptr;
  EXPECT_EQ(MFXCreateSession(loader, 0, &session), MFX_ERR_NOT_FOUND);
  MFXUnload(loader);

  win32::sim::Reset();
  EXPECT_EQ(MFXLoad(), nullptr);  // not installed
}

TEST_F(VplTest, SessionsTakeIntelDevicesOnly) {
  dx::sim::SetAdapters({{{0x32, 0}, 0x10de, u"Sim NVIDIA GPU", {}}});
  mfxLoader loader = MFXLoad();
  // The session itself is created without regard to the adapter; the vendor matters once a device
  // is handed over.
  ASSERT_EQ(MFXCreateSession(loader, 0, &session_), MFX_ERR_NONE);
  MFXUnload(loader);
  auto device = Device();
  EXPECT_EQ(MFXVideoCORE_SetHandle(session_, MFX_HANDLE_D3D11_DEVICE, device.Get()),
            MFX_ERR_UNSUPPORTED);
  mfxVideoParam par;
  // The refused device was not kept, so the encoder finds none and rejects the call whatever the
  // parameters hold.
  EXPECT_EQ(MFXVideoENCODE_Init(session_, &par), MFX_ERR_UNDEFINED_BEHAVIOR);  // no device
}

// The VPP converts as libyuv does; the encoder needs room for the whole unit, keeps it while it
// does not fit, and reports the picture type and QP.
TEST_F(VplTest, ProcessesAndEncodesIntoTheCallersBitstream) {
  Open(MFX_CODEC_AVC);
  const auto picture = testing::TestPattern(kWidth, kHeight, 0);
  mfxU32 mode = 0;
  mfxFrameSurface1* nv12 = Process(picture, &mode);
  ASSERT_NE(nv12, nullptr);
  EXPECT_EQ(mode, MFX_SURFACE_FLAG_IMPORT_SHARED);
  EXPECT_EQ(nv12->Info.FourCC, MFX_FOURCC_NV12);
  // Tightly packed planes: 72 * 40 = 2,880 luma bytes and half that, 1,440, for 20 rows of
  // interleaved chroma.
  std::vector<uint8_t> y(kWidth * kHeight), uv(kWidth * kHeight / 2);
  libyuv::ARGBToNV12(picture.data(), kWidth * 4, y.data(), kWidth, uv.data(), kWidth, kWidth,
                     kHeight);
  // Compared row by row because the surface's pitch may be larger than the 72 bytes of a packed
  // row.
  for (int row = 0; row < kHeight; ++row)
    ASSERT_EQ(std::memcmp(nv12->Data.Y + row * nv12->Data.Pitch, &y[row * kWidth], kWidth), 0);
  EXPECT_EQ(std::memcmp(nv12->Data.UV, uv.data(), kWidth), 0);
  EXPECT_EQ(sim::VplLiveSurfaces(), 1);  // the imported one is gone

  std::vector<uint8_t> buffer(16);
  mfxExtAVCEncodedFrameInfo info;
  info.Header = {MFX_EXTBUFF_ENCODED_FRAME_INFO, sizeof(info)};
  // ExtParam takes the address of an array of pointers, so a single buffer still needs a named
  // pointer to stand for an array of one.
  mfxExtBuffer* ext = &info.Header;
  mfxBitstream bs;
  bs.Data = buffer.data();
  bs.MaxLength = 16;
  bs.ExtParam = &ext;
  bs.NumExtParam = 1;
  mfxSyncPoint sync = nullptr;
  mfxEncodeCtrl idr;
  idr.FrameType = MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR;
  EXPECT_EQ(MFXVideoENCODE_EncodeFrameAsync(session_, &idr, nv12, &bs, &sync),
            MFX_ERR_NOT_ENOUGH_BUFFER);
  // Growing the vector may move its storage, so the bitstream gets the new address as well as the
  // new capacity.
  buffer.resize(65536);
  bs.Data = buffer.data();
  bs.MaxLength = 65536;
  EXPECT_EQ(MFXVideoENCODE_EncodeFrameAsync(session_, &idr, nv12, &bs, &sync), MFX_ERR_NONE);
  EXPECT_EQ(MFXVideoCORE_SyncOperation(session_, sync, 1000), MFX_ERR_NONE);
  // The first wait used up the sync point, so waiting on it again fails.
  EXPECT_EQ(MFXVideoCORE_SyncOperation(session_, sync, 1000), MFX_ERR_NULL_PTR);
  nv12->FrameInterface->Release(nv12);
  EXPECT_EQ(sim::VplLiveSurfaces(), 0);
  EXPECT_GT(bs.DataLength, 0u);
  EXPECT_EQ(bs.FrameType, MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR);
  const auto encodes = sim::Encodes();
  ASSERT_EQ(encodes.size(), 1u);  // encoded once, handed over when it fitted
  EXPECT_EQ(info.QP, encodes[0].qp);
  // The codec works on the 72-pixel crop, not on the padded 80-pixel frame.
  EXPECT_EQ(encodes[0].width, kWidth);
  const auto check = testing::DecodeAndCompare(
      "h264", {std::vector<uint8_t>(bs.Data, bs.Data + bs.DataLength)}, {picture}, kWidth, kHeight);
  EXPECT_EQ(check.error, "");
  // The encode is lossy, so the decoded picture is held to a minimum PSNR in decibels instead of
  // equality.
  EXPECT_GE(check.minPsnr, 35.0);

  // Nothing to drain; a scripted answer.
  EXPECT_EQ(MFXVideoENCODE_EncodeFrameAsync(session_, nullptr, nullptr, &bs, &sync),
            MFX_ERR_MORE_DATA);
  // A new size needs a new initialisation; a new rate reaches the codec.
  mfxVideoParam par = encode_;
  par.mfx.FrameInfo.CropW = 64;
  EXPECT_EQ(MFXVideoENCODE_Reset(session_, &par), MFX_ERR_INCOMPATIBLE_VIDEO_PARAM);
  par = encode_;
  par.mfx.TargetKbps = 900;
  EXPECT_EQ(MFXVideoENCODE_Reset(session_, &par), MFX_ERR_NONE);
  // The parameters count kbit/s and the codec bit/s: 900 * 1000 = 900,000.
  EXPECT_EQ(sim::Sessions().back().settings.bitrate, 900'000u);
  // One, although Reset was called twice: the attempt refused for its size is not counted.
  EXPECT_EQ(sim::VplSessions().back().resets, 1);
}

TEST_F(VplTest, AyuvOnlyForRangeExtensionsWhenListedAndCopiedImportsWhenScripted) {
  mfxVideoParam par;
  Open(MFX_CODEC_AVC);
  par = encode_;
  par.mfx.CodecId = MFX_CODEC_HEVC;
  par.mfx.CodecProfile = MFX_PROFILE_HEVC_REXT;
  par.mfx.FrameInfo.FourCC = MFX_FOURCC_AYUV;
  par.mfx.FrameInfo.ChromaFormat = MFX_CHROMAFORMAT_YUV444;
  mfxVideoParam out;
  // The runtime from SetUp was installed without hevc444, so the query is refused even though the
  // parameters agree with each other. Query judges the codec in `par`, not the AVC encoder this
  // session has open.
  EXPECT_EQ(MFXVideoENCODE_Query(session_, &par, &out), MFX_ERR_UNSUPPORTED);
  MFXClose(session_);
  // Open stores a new session here, and TearDown must not see the closed one.
  session_ = nullptr;

  sim::InstallVpl({.hevc444 = true, .importMode = MFX_SURFACE_FLAG_IMPORT_COPY});
  Open(MFX_CODEC_HEVC, true);
  const auto picture = testing::TestPattern(kWidth, kHeight, 3);
  mfxU32 mode = 0;
  mfxFrameSurface1* ayuv = Process(picture, &mode);
  ASSERT_NE(ayuv, nullptr);
  EXPECT_EQ(mode, MFX_SURFACE_FLAG_IMPORT_COPY);
  std::vector<uint8_t> y(kWidth), u(kWidth), v(kWidth);
  // Converts the first row alone; with a height of 1 the strides are never needed to reach another
  // row, so they can be 0.
  libyuv::ARGBToI444(picture.data(), 0, y.data(), 0, u.data(), 0, v.data(), 0, kWidth, 1);
  // Packed AYUV holds four bytes per pixel in the order V, U, Y, A: pixel 5 has V at byte 20, U at
  // 21 and Y at 22. Alpha is not compared.
  for (int x = 0; x < kWidth; ++x) {
    EXPECT_EQ(ayuv->Data.Y[x * 4], v[x]) << x;
    EXPECT_EQ(ayuv->Data.Y[x * 4 + 1], u[x]) << x;
    EXPECT_EQ(ayuv->Data.Y[x * 4 + 2], y[x]) << x;
  }
  ayuv->FrameInterface->Release(ayuv);
  EXPECT_TRUE(sim::Sessions().back().settings.chroma444);
}

}  // namespace
}  // namespace gpu
