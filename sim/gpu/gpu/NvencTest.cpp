/*
 * Exercises the simulated encoder runtime through the path a real client takes: load the library
 * by name, fill the function table, open a session on a D3D11 device, initialize it and encode
 * textures. The fixture's helpers build on one another, and Load must succeed before anything uses
 * the table in api_. Initialize leaves its settings in config_ and init_, which the
 * reconfiguration test starts from. Results are checked from the returned statuses, from the
 * simulator's session and encode records, and by decoding the streams and comparing them with the
 * input pictures.
 */
#include <gtest/gtest.h>

#include "dx/D3D11.h"
#include "dx/DxSim.h"
#include "dx/internal/Textures.h"
#include "gpu/GpuSim.h"
#include "gpu/Nvenc.h"
#include "testing/StreamCheck.h"
#include "win32/Loader.h"
#include "win32/LoaderSim.h"
#include "win32/SimCore.h"

namespace gpu {
namespace {

using namespace nvenc;

class NvencTest : public ::testing::Test {
 protected:
  // The root_ member is already constructed when SetUp runs, so the runtime is installed inside
  // that scope.
  void SetUp() override { sim::InstallNvenc(); }

  // Loads the runtime and fills the function table as an encoder does.
  bool Load() {
    win32::HMODULE module = win32::LoadLibraryW(u"nvEncodeAPI64.dll");
    if (!module) return false;
    auto create = reinterpret_cast<PNVENCODEAPICREATEINSTANCE>(
        win32::GetProcAddress(module, "NvEncodeAPICreateInstance"));
    // The version must be in the table before the create call receives it.
    api_.version = NV_ENCODE_API_FUNCTION_LIST_VER;
    // The null check comes first, so a missing export makes Load return false instead of crashing.
    return create && create(&api_) == NV_ENC_SUCCESS;
  }
  // Each call creates a separate device, which the foreign-texture check relies on. EXPECT is used
  // because ASSERT cannot appear in a function that returns a value; after a failure the pointer
  // may be null.
  dx::ComPtr<dx::ID3D11Device> Device() {
    dx::ComPtr<dx::ID3D11Device> device;
    EXPECT_EQ(dx::D3D11CreateDevice(nullptr, dx::D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                                    dx::D3D11_SDK_VERSION, device.GetAddressOf(), nullptr, nullptr),
              win32::S_OK);
    return device;
  }
  // Needs a successful Load, since it calls straight through the table. The device is passed as a
  // raw pointer, so the caller keeps its ComPtr alive.
  NVENCSTATUS Open(dx::ID3D11Device* device, void** session,
                   uint32_t apiVersion = NVENCAPI_VERSION) {
    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS open;
    open.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
    open.device = device;
    open.apiVersion = apiVersion;
    return api_.nvEncOpenEncodeSessionEx(&open, session);
  }
  // A session configured as the host's encoder configures it, at 30 frames/s.
  NVENCSTATUS Initialize(void* session, const GUID& codec, bool chroma444 = false,
                         uint32_t bitrate = 4'000'000) {
    NV_ENC_PRESET_CONFIG preset;
    preset.version = NV_ENC_PRESET_CONFIG_VER;
    // The nested configuration is versioned separately from the preset structure around it.
    preset.presetCfg.version = NV_ENC_CONFIG_VER;
    if (auto status = api_.nvEncGetEncodePresetConfigEx(
            session, codec, NV_ENC_PRESET_P1_GUID, NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY, &preset))
      return status;
    // Starts from the preset's values and overrides only what the tests care about, so the
    // remaining fields keep what the runtime supplied.
    config_ = preset.presetCfg;
    config_.gopLength = NVENC_INFINITE_GOPLENGTH;
    config_.rcParams.averageBitRate = bitrate;
    config_.rcParams.enableMinQP = 1;
    // The order is P, B, intra. This is the floor for H.264 and HEVC; the AV1 case replaces it
    // below.
    config_.rcParams.minQP = {20, 20, 20};
    auto& vui = config_.encodeCodecConfig.hevcConfig.hevcVUIParameters;
    // Both flags are needed, or the colour codes below would not be written to the stream.
    vui.videoSignalTypePresentFlag = vui.colourDescriptionPresentFlag = 1;
    // 5 is the standards' code for an unspecified video format; the value 1 in the three colour
    // fields stands for BT.709.
    vui.videoFormat = 5;
    vui.colourPrimaries = 1;
    vui.transferCharacteristics = 1;
    vui.colourMatrix = 1;
    // Works as a plain assignment because the HEVC VUI type is an alias of the H.264 one.
    config_.encodeCodecConfig.h264Config.h264VUIParameters = vui;
    auto& av1 = config_.encodeCodecConfig.av1Config;
    av1.colorPrimaries = av1.transferCharacteristics = av1.matrixCoefficients = 1;
    // Only the HEVC part is changed, so chroma444 has no effect with another codec.
    if (chroma444) config_.encodeCodecConfig.hevcConfig.chromaFormatIDC = 3;
    // Must come after the general floor, which it overwrites. AV1's quantizer index runs to 255,
    // so 80 there plays the part that 20 plays on the 0 to 51 scale.
    if (codec == NV_ENC_CODEC_AV1_GUID) config_.rcParams.minQP = {80, 80, 80};
    // Clears what an earlier call left behind; one test initializes twice on the same fixture.
    init_ = NV_ENC_INITIALIZE_PARAMS{};
    init_.version = NV_ENC_INITIALIZE_PARAMS_VER;
    init_.encodeGUID = codec;
    init_.presetGUID = NV_ENC_PRESET_P1_GUID;
    init_.encodeWidth = init_.darWidth = init_.maxEncodeWidth = kWidth;
    init_.encodeHeight = init_.darHeight = init_.maxEncodeHeight = kHeight;
    init_.frameRateNum = 30;
    init_.frameRateDen = 1;
    init_.enablePTD = 1;
    init_.tuningInfo = NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY;
    // Points at a member, not a local, so init_ still refers to a live configuration after this
    // function returns.
    init_.encodeConfig = &config_;
    return api_.nvEncInitializeEncoder(session, &init_);
  }
  // Rows are 176 * 4 = 704 bytes, so bgra must hold at least 704 * 144 = 101,376 bytes.
  dx::ComPtr<dx::ID3D11Texture2D> Texture(dx::ID3D11Device* device,
                                          const std::vector<uint8_t>& bgra) {
    dx::ComPtr<dx::ID3D11Texture2D> texture;
    EXPECT_EQ(dx::detail::MakeFilledTexture(device, dx::DXGI_FORMAT_B8G8R8A8_UNORM, kWidth, kHeight,
                                            bgra.data(), kWidth * 4, texture.GetAddressOf()),
              win32::S_OK);
    return texture;
  }
  // Registers, maps, encodes, locks, copies and releases one picture.
  NVENCSTATUS EncodeOne(void* session, void* bitstream, dx::ID3D11Texture2D* texture, bool idr,
                        std::vector<uint8_t>* out, NV_ENC_PIC_TYPE* type = nullptr) {
    NV_ENC_REGISTER_RESOURCE reg;
    reg.version = NV_ENC_REGISTER_RESOURCE_VER;
    reg.width = kWidth;
    reg.height = kHeight;
    reg.resourceToRegister = texture;
    reg.bufferFormat = NV_ENC_BUFFER_FORMAT_ARGB;
    // Nothing has been acquired yet, so returning here leaves nothing to release.
    if (auto status = api_.nvEncRegisterResource(session, &reg)) return status;
    NV_ENC_MAP_INPUT_RESOURCE map;
    map.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
    map.registeredResource = reg.registeredResource;
    // From here on there is no early return: whatever fails, control reaches the unregister call
    // below.
    NVENCSTATUS status = api_.nvEncMapInputResource(session, &map);
    if (status == NV_ENC_SUCCESS) {
      NV_ENC_PIC_PARAMS pic;
      pic.version = NV_ENC_PIC_PARAMS_VER;
      pic.inputWidth = kWidth;
      pic.inputHeight = kHeight;
      // A forced picture carries both flags, 0x6 together; with 0 the encoder decides.
      pic.encodePicFlags = idr ? NV_ENC_PIC_FLAG_FORCEINTRA | NV_ENC_PIC_FLAG_FORCEIDR : 0;
      pic.inputBuffer = map.mappedResource;
      pic.outputBitstream = bitstream;
      pic.bufferFmt = NV_ENC_BUFFER_FORMAT_ARGB;
      status = api_.nvEncEncodePicture(session, &pic);
      if (status == NV_ENC_SUCCESS) {
        NV_ENC_LOCK_BITSTREAM lock;
        lock.version = NV_ENC_LOCK_BITSTREAM_VER;
        lock.outputBitstream = bitstream;
        status = api_.nvEncLockBitstream(session, &lock);
        if (status == NV_ENC_SUCCESS) {
          const auto* bytes = static_cast<const uint8_t*>(lock.bitstreamBufferPtr);
          // Copies before the unlock, after which the pointer may no longer be read.
          out->assign(bytes, bytes + lock.bitstreamSizeInBytes);
          if (type) *type = lock.pictureType;
          api_.nvEncUnlockBitstream(session, bitstream);
        }
      }
      // Runs after a failed encode or lock too. The results of the release calls are ignored so
      // that the first failure is what the caller sees.
      api_.nvEncUnmapInputResource(session, map.mappedResource);
    }
    // Releases in reverse order: the mapping goes before the registration it was made from.
    api_.nvEncUnregisterResource(session, reg.registeredResource);
    return status;
  }
  // One buffer serves a whole test, because EncodeOne has locked, copied and unlocked it before
  // the next picture. The caller destroys it.
  void* Bitstream(void* session) {
    NV_ENC_CREATE_BITSTREAM_BUFFER create;
    create.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
    EXPECT_EQ(api_.nvEncCreateBitstreamBuffer(session, &create), NV_ENC_SUCCESS);
    return create.bitstreamBuffer;
  }

  // A whole number of 16-pixel macroblocks, 11 by 9, so H.264 needs no cropping.
  static constexpr int kWidth = 176, kHeight = 144;
  win32::sim::ScopedSimRoot root_;
  NV_ENCODE_API_FUNCTION_LIST api_;
  // init_ points here after Initialize, so changing this also changes what init_ describes.
  NV_ENC_CONFIG config_;
  NV_ENC_INITIALIZE_PARAMS init_;
};

TEST_F(NvencTest, LoadsByNameOnlyWhenInstalled) {
  // Undoes the install from SetUp, so the first load finds no library.
  win32::sim::Reset();
  EXPECT_FALSE(Load());
  // The export packs its version differently from NVENCAPI_VERSION: major above the low four bits,
  // minor in them. 0xC1 is thus 12.1, one minor version below the 12.2 this header declares.
  sim::InstallNvenc({.maxVersion = 0xC1});
  win32::HMODULE module = win32::LoadLibraryW(u"nvEncodeAPI64.dll");
  ASSERT_TRUE(module);
  auto maxVersion = reinterpret_cast<PNVENCODEAPIGETMAXSUPPORTEDVERSION>(
      win32::GetProcAddress(module, "NvEncodeAPIGetMaxSupportedVersion"));
  uint32_t version = 0;
  ASSERT_EQ(maxVersion(&version), NV_ENC_SUCCESS);
  EXPECT_EQ(version, 0xC1u);
  // A runtime older than the API asked for opens no session.
  ASSERT_TRUE(Load());
  auto device = Device();
  void* session = nullptr;
  // Loading and filling the table succeed with the older runtime; the refusal comes only at open,
  // where apiVersion is passed.
  EXPECT_EQ(Open(device.Get(), &session), NV_ENC_ERR_INVALID_VERSION);
  win32::sim::FailNext("NvEncodeAPIGetMaxSupportedVersion", NV_ENC_ERR_GENERIC);
  EXPECT_EQ(maxVersion(&version), NV_ENC_ERR_GENERIC);
}

TEST_F(NvencTest, SessionsOpenOnNvidiaDevicesOnly) {
  ASSERT_TRUE(Load());
  // The vendor id differs from NVIDIA's 0x10de. Adapters are set before Device() so that the new
  // device is created on them.
  dx::sim::SetAdapters({{{0x2b, 0}, 0x1002, u"Other GPU", {}}});
  void* session = nullptr;
  // The temporary ComPtr lives until the end of the full expression, so the raw pointer stays
  // valid throughout Open.
  EXPECT_EQ(Open(Device().Get(), &session), NV_ENC_ERR_NO_ENCODE_DEVICE);
  dx::sim::SetAdapters({{{0x2c, 0}, 0x10de, u"Sim GPU", {}}});
  auto device = Device();
  ASSERT_EQ(Open(device.Get(), &session), NV_ENC_SUCCESS);
  uint32_t count = 0;
  ASSERT_EQ(api_.nvEncGetEncodeGUIDCount(session, &count), NV_ENC_SUCCESS);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(api_.nvEncDestroyEncoder(session), NV_ENC_SUCCESS);
  // The handle is stale by now, and the runtime reports that as a status.
  EXPECT_EQ(api_.nvEncDestroyEncoder(session), NV_ENC_ERR_INVALID_ENCODERDEVICE);
  // The refused open left no record, while the destroyed session keeps its own, marked as closed.
  ASSERT_EQ(sim::Sessions().size(), 1u);
  EXPECT_FALSE(sim::Sessions()[0].open);
}

TEST_F(NvencTest, ScriptedCapabilitiesAndStatuses) {
  // Limits the runtime to H.264, so the GUID list below has one entry although the array has room
  // for three.
  sim::SetCapabilities({.encodeGuids = {NV_ENC_CODEC_H264_GUID}});
  ASSERT_TRUE(Load());
  auto device = Device();
  void* session = nullptr;
  ASSERT_EQ(Open(device.Get(), &session), NV_ENC_SUCCESS);
  GUID guids[3];
  uint32_t count = 0;
  ASSERT_EQ(api_.nvEncGetEncodeGUIDs(session, guids, 3, &count), NV_ENC_SUCCESS);
  ASSERT_EQ(count, 1u);
  EXPECT_TRUE(guids[0] == NV_ENC_CODEC_H264_GUID);
  // The refusal leaves the session usable: the H.264 attempt on the same handle succeeds next.
  EXPECT_EQ(Initialize(session, NV_ENC_CODEC_HEVC_GUID), NV_ENC_ERR_UNSUPPORTED_PARAM);
  ASSERT_EQ(Initialize(session, NV_ENC_CODEC_H264_GUID), NV_ENC_SUCCESS);
  void* bitstream = Bitstream(session);
  auto texture = Texture(device.Get(), testing::TestPattern(kWidth, kHeight, 0));
  std::vector<uint8_t> out;
  // Affects one call only, so the identical attempt after it goes through.
  win32::sim::FailNext("nvEncEncodePicture", NV_ENC_ERR_ENCODER_BUSY);
  EXPECT_EQ(EncodeOne(session, bitstream, texture.Get(), true, &out), NV_ENC_ERR_ENCODER_BUSY);
  // A failed encode must leave no trace in the encode records.
  EXPECT_TRUE(sim::Encodes().empty());
  EXPECT_EQ(EncodeOne(session, bitstream, texture.Get(), true, &out), NV_ENC_SUCCESS);
  EXPECT_EQ(sim::Encodes().size(), 1u);
  // A texture of another device cannot be registered.
  auto other = Device();
  auto foreign = Texture(other.Get(), testing::TestPattern(kWidth, kHeight, 0));
  EXPECT_EQ(EncodeOne(session, bitstream, foreign.Get(), false, &out),
            NV_ENC_ERR_RESOURCE_REGISTER_FAILED);
  // Every registration was released, including the one from the busy attempt. The total of two
  // counts the busy and the successful attempts; the foreign texture was refused and is not
  // counted.
  EXPECT_EQ(sim::Sessions()[0].registeredResources, 0);
  EXPECT_EQ(sim::Sessions()[0].registrations, 2);
  api_.nvEncDestroyBitstreamBuffer(session, bitstream);
  api_.nvEncDestroyEncoder(session);
}

// name becomes the test's suffix, so it must be unique in the list and made of letters, digits or
// underscores. decoder is handed on to DecodeAndCompare.
struct StreamCase {
  const char* name;
  GUID codec;
  bool chroma444;
  const char* decoder;
};

class NvencStreamTest : public NvencTest, public ::testing::WithParamInterface<StreamCase> {};

// Sixty pictures really encoded: they decode in a standard decoder, the first is an IDR picture,
// the colour description and chroma format reach the stream, and the pictures resemble the input.
TEST_P(NvencStreamTest, EncodesDecodableStreams) {
  const StreamCase& c = GetParam();
  ASSERT_TRUE(Load());
  auto device = Device();
  void* session = nullptr;
  ASSERT_EQ(Open(device.Get(), &session), NV_ENC_SUCCESS);
  ASSERT_EQ(Initialize(session, c.codec, c.chroma444), NV_ENC_SUCCESS);
  void* bitstream = Bitstream(session);
  // Both vectors grow by one per loop pass, so packets[n] is the encoded form of pictures[n].
  std::vector<std::vector<uint8_t>> packets, pictures;
  for (int n = 0; n < 60; ++n) {
    pictures.push_back(testing::TestPattern(kWidth, kHeight, n));
    // A new texture each time, released at the end of the pass; EncodeOne has unregistered it by
    // then.
    auto texture = Texture(device.Get(), pictures.back());
    packets.emplace_back();
    NV_ENC_PIC_TYPE type{};
    ASSERT_EQ(
        EncodeOne(session, bitstream, texture.Get(), n == 0 || n == 30, &packets.back(), &type),
        NV_ENC_SUCCESS);
    // With an infinite GOP length the second IDR at picture 30 shows that forcing works
    // mid-stream, and picture 31 shows that the encoder then goes back to P.
    if (n == 0 || n == 30) {
      EXPECT_EQ(type, NV_ENC_PIC_TYPE_IDR) << n;
    } else if (n == 31) {
      EXPECT_EQ(type, NV_ENC_PIC_TYPE_P);
    }
  }
  // The loop's ASSERT has ensured that at least one encode is recorded, so element 0 exists.
  const auto check = testing::DecodeAndCompare(sim::Encodes()[0].codec, packets, pictures, kWidth,
                                               kHeight, c.decoder);
  EXPECT_EQ(check.error, "");
  EXPECT_EQ(check.decoded, 60);
  EXPECT_TRUE(check.firstIsKey);
  // The worst picture counts, not the average. For 8-bit samples 35 dB is a mean squared error of
  // about 20.6.
  EXPECT_GE(check.minPsnr, 35.0);
  EXPECT_EQ(check.chroma444, c.chroma444);
  // These are the codes Initialize wrote into the configuration, read back from the decoded
  // stream.
  EXPECT_EQ(check.primaries, 1);
  EXPECT_EQ(check.matrix, 1);
  const auto encodes = sim::Encodes();
  ASSERT_EQ(encodes.size(), 60u);
  EXPECT_TRUE(encodes[0].keyFrame && encodes[30].keyFrame && !encodes[1].keyFrame);
  // The quantizer comes from the codec and respects the floor.
  const int floor = c.codec == NV_ENC_CODEC_AV1_GUID ? 80 : 20;
  for (const auto& e : encodes) {
    // Allows three steps below the configured floor, so 17 passes for H.264 and HEVC and 77 for
    // AV1.
    EXPECT_GE(e.qp, floor - 3) << e.codec;
    EXPECT_GT(e.bytes, 0u);
  }
  api_.nvEncDestroyBitstreamBuffer(session, bitstream);
  api_.nvEncDestroyEncoder(session);
}

// AV1 appears twice, the second time naming libaom-av1 as decoder. Only HEVC has a 4:4:4 case, as
// Initialize sets that chroma format for HEVC alone. The lambda turns each name into a readable
// test name.
INSTANTIATE_TEST_SUITE_P(Codecs, NvencStreamTest,
                         ::testing::Values(StreamCase{"h264", NV_ENC_CODEC_H264_GUID, false, ""},
                                           StreamCase{"hevc", NV_ENC_CODEC_HEVC_GUID, false, ""},
                                           StreamCase{"hevc444", NV_ENC_CODEC_HEVC_GUID, true, ""},
                                           StreamCase{"av1", NV_ENC_CODEC_AV1_GUID, false, ""},
                                           StreamCase{"av1aom", NV_ENC_CODEC_AV1_GUID, false,
                                                      "libaom-av1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NvencTest, ReconfigurationReachesTheCodecAndCanBeRefused) {
  ASSERT_TRUE(Load());
  auto device = Device();
  void* session = nullptr;
  ASSERT_EQ(Open(device.Get(), &session), NV_ENC_SUCCESS);
  ASSERT_EQ(Initialize(session, NV_ENC_CODEC_HEVC_GUID), NV_ENC_SUCCESS);
  NV_ENC_RECONFIGURE_PARAMS re;
  re.version = NV_ENC_RECONFIGURE_PARAMS_VER;
  re.reInitEncodeParams = init_;
  NV_ENC_CONFIG config = config_;
  // The copied init_ still points at config_, so it is redirected to the local copy. Later edits
  // to config reach the runtime through this pointer without touching the fixture's settings.
  re.reInitEncodeParams.encodeConfig = &config;
  re.reInitEncodeParams.frameRateNum = 20;
  config.rcParams.averageBitRate = 2'000'000;
  config.rcParams.minQP = {30, 30, 30};
  // 200,000 bits at 2,000,000 bits/s is 0.1 s, or two pictures at the new 20 frames/s.
  config.rcParams.vbvBufferSize = 200'000;
  ASSERT_EQ(api_.nvEncReconfigureEncoder(session, &re), NV_ENC_SUCCESS);
  // A copy taken now; the checks after later calls fetch the record again.
  auto record = sim::Sessions()[0];
  EXPECT_EQ(record.settings.bitrate, 2'000'000u);
  EXPECT_EQ(record.settings.frameRate, 20u);
  EXPECT_EQ(record.settings.minQp, 30u);
  EXPECT_EQ(record.vbvBufferSize, 200'000u);
  EXPECT_EQ(record.reconfigurations, 1);
  EXPECT_EQ(record.preset, "P1");
  // 3 is NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY, as passed by Initialize and carried over in the
  // copied parameters.
  EXPECT_EQ(record.tuning, 3u);
  win32::sim::FailNext("nvEncReconfigureEncoder", NV_ENC_ERR_INVALID_PARAM);
  config.rcParams.averageBitRate = 1'000'000;
  EXPECT_EQ(api_.nvEncReconfigureEncoder(session, &re), NV_ENC_ERR_INVALID_PARAM);
  // The refused request asked for 1,000,000, so the old rate shows that a failed reconfiguration
  // changes nothing.
  EXPECT_EQ(sim::Sessions()[0].settings.bitrate, 2'000'000u);
  // Another size needs a new session.
  re.reInitEncodeParams.encodeWidth = 64;
  // No failure is scripted for this call, so the runtime itself refuses the new width, even though
  // 64 is below the maxEncodeWidth of 176.
  EXPECT_EQ(api_.nvEncReconfigureEncoder(session, &re), NV_ENC_ERR_INVALID_PARAM);
  api_.nvEncDestroyEncoder(session);
}

}  // namespace
}  // namespace gpu
