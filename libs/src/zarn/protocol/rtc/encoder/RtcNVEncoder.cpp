/*
 * Encodes D3D11 textures as H.264, H.265 or AV1 through NVENC and reports which of these codecs
 * the driver offers. InitEncoder builds up in a fixed order: device, function table, session,
 * configuration, one bitstream buffer and a compositor whose pooled textures match the session's
 * format and size. EncodeTexture then takes each frame through register, map, encode and copy-out
 * before it returns, and Reconfigure changes the rates in between without a new session. Release
 * undoes all of this and is also the first step of InitEncoder, so an encoder can be initialised
 * again and again. The collection at the end probes with a short-lived session of its own.
 */
#include "zarn/protocol/rtc/encoder/RtcNVEncoder.h"

#include <algorithm>
#include <array>

#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/StringUtils.h"
#include "zarn/base/ThreadPool.h"
#include "zarn/graphics/PooledStorageFactory.h"
#include "zarn/graphics/dx/DirectX.h"

namespace zarn {

using namespace gpu::nvenc;

namespace {

// Used for the log line only; the load calls spell the name as a UTF-16 literal, so a change of
// the name has to be made in both places.
constexpr const char* kDll = "nvEncodeAPI64.dll";
// Packed the way NvEncodeAPIGetMaxSupportedVersion reports versions, with the minor number in the
// low four bits: 12 * 16 + 2 = 194. Because the major number sits above it, two versions can be
// compared as plain integers.
constexpr uint32_t kRequiredVersion = NVENCAPI_MAJOR_VERSION * 16 + NVENCAPI_MINOR_VERSION;  // 194

// Opens a session on the device; the status of the call.
NVENCSTATUS OpenSession(const NV_ENCODE_API_FUNCTION_LIST& functions, dx::ID3D11Device* device,
                        void** session) {
  NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS params{};
  params.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
  params.deviceType = NV_ENC_DEVICE_TYPE_DIRECTX;
  params.device = device;
  params.apiVersion = NVENCAPI_VERSION;
  return functions.nvEncOpenEncodeSessionEx(&params, session);
}

// These ids must match those that the collection's Create accepts and ProbeEncoders lists, as the
// encoder reports them as its implementation name.
const char* CodecId(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264:
      return "nv.1";
    case VideoCodec::H265:
      return "nv.2";
    case VideoCodec::AV1:
      return "nv.3";
    default:
      return "nv.unknown";
  }
}

}  // namespace

// The status is used as an index, so the order of the names must follow the numbering of
// NVENCSTATUS: 0 is success and 8 is NV_ENC_ERR_INVALID_PARAM. With 26 names the valid range is 0
// to 25.
std::string NvEncStatusName(int32_t status) {
  static constexpr std::array<const char*, 26> kNames = {
      "NV_ENC_SUCCESS",
      "NV_ENC_ERR_NO_ENCODE_DEVICE",
      "NV_ENC_ERR_UNSUPPORTED_DEVICE",
      "NV_ENC_ERR_INVALID_ENCODERDEVICE",
      "NV_ENC_ERR_INVALID_DEVICE",
      "NV_ENC_ERR_DEVICE_NOT_EXIST",
      "NV_ENC_ERR_INVALID_PTR",
      "NV_ENC_ERR_INVALID_EVENT",
      "NV_ENC_ERR_INVALID_PARAM",
      "NV_ENC_ERR_INVALID_CALL",
      "NV_ENC_ERR_OUT_OF_MEMORY",
      "NV_ENC_ERR_ENCODER_NOT_INITIALIZED",
      "NV_ENC_ERR_UNSUPPORTED_PARAM",
      "NV_ENC_ERR_LOCK_BUSY",
      "NV_ENC_ERR_NOT_ENOUGH_BUFFER",
      "NV_ENC_ERR_INVALID_VERSION",
      "NV_ENC_ERR_MAP_FAILED",
      "NV_ENC_ERR_NEED_MORE_INPUT",
      "NV_ENC_ERR_ENCODER_BUSY",
      "NV_ENC_ERR_EVENT_NOT_REGISTERD",
      "NV_ENC_ERR_GENERIC",
      "NV_ENC_ERR_INCOMPATIBLE_CLIENT_KEY",
      "NV_ENC_ERR_UNIMPLEMENTED",
      "NV_ENC_ERR_RESOURCE_REGISTER_FAILED",
      "NV_ENC_ERR_RESOURCE_NOT_REGISTERED",
      "NV_ENC_ERR_RESOURCE_NOT_MAPPED",
  };
  // Negative values are tested before the cast to size_t, which would turn them into huge indexes.
  if (status < 0 || status >= static_cast<int32_t>(kNames.size())) return "NV_ENC_ERR_UNKNOWN";
  return kNames[static_cast<size_t>(status)];
}

// Resolves the two exported functions, checks the driver's version and only then asks for the
// function table. Returns true only if the table can open a session; on false the caller must not
// use it. A missing DLL is logged as information, since that is normal on a machine without this
// driver, while the later failures are errors.
bool LoadNvEncodeApi(const LogComponentPtr& log, NV_ENCODE_API_FUNCTION_LIST& functions) {
  // Clears pointers left by an earlier load, so that an early return does not leave an old table
  // behind. The version has to be set before the table is handed to the driver, which uses it to
  // check the structure's layout.
  functions = NV_ENCODE_API_FUNCTION_LIST{};
  functions.version = NV_ENCODE_API_FUNCTION_LIST_VER;
  auto getMaxVersion = reinterpret_cast<PNVENCODEAPIGETMAXSUPPORTEDVERSION>(
      LoadSystemLibraryProc("NvEncodeAPIGetMaxSupportedVersion", u"nvEncodeAPI64.dll"));
  auto createInstance = reinterpret_cast<PNVENCODEAPICREATEINSTANCE>(
      LoadSystemLibraryProc("NvEncodeAPICreateInstance", u"nvEncodeAPI64.dll"));
  if (!getMaxVersion || !createInstance) {
    log->Log(Logger::Info, "NVENC DLL not found ({})", kDll);
    return false;
  }
  uint32_t version = 0;
  if (NVENCSTATUS status = getMaxVersion(&version); status != NV_ENC_SUCCESS) {
    log->Log(Logger::Error, "NvEncodeAPIGetMaxSupportedVersion failed: {}",
             NvEncStatusName(status));
    return false;
  }
  // Reverses the packing for the log: 194 >> 4 is 12 and 194 & 0xf is 2. A driver reporting 193
  // (12.1) is refused, one reporting 208 (13.0) passes.
  const uint32_t major = version >> 4, minor = version & 0xf;
  if (version < kRequiredVersion) {
    log->Log(Logger::Error, "NVENC driver too old: driver version {}.{}, required {}.{}", major,
             minor, NVENCAPI_MAJOR_VERSION, NVENCAPI_MINOR_VERSION);
    return false;
  }
  log->Log(Logger::Debug, "NVENC driver version {}.{}, using API {}.{}", major, minor,
           NVENCAPI_MAJOR_VERSION, NVENCAPI_MINOR_VERSION);
  if (NVENCSTATUS status = createInstance(&functions); status != NV_ENC_SUCCESS) {
    log->Log(Logger::Error, "NvEncodeAPICreateInstance failed: {}", NvEncStatusName(status));
    return false;
  }
  // A successful status is not taken as proof that the table was filled; the entry needed first is
  // checked as well.
  if (!functions.nvEncOpenEncodeSessionEx) {
    log->Log(Logger::Error, "NVENC API functions not loaded correctly");
    return false;
  }
  return true;
}

// Passes on the colour primaries codes that NVENC has values for, which are 1, 2, 4 to 12 and 22.
// Anything else, such as 3, 13 or a negative number, becomes 1, BT.709.
uint32_t ToNvEncColorPrimaries(int32_t v) {
  return v == 1 || v == 2 || (v >= 4 && v <= 12) || v == 22 ? static_cast<uint32_t>(v) : 1;
}

// Same scheme as for the primaries, with the range 4 to 18: the PQ curve, 16, is kept, while 3 and
// 19 become 1.
uint32_t ToNvEncTransferCharacteristics(int32_t v) {
  return v == 1 || v == 2 || (v >= 4 && v <= 18) ? static_cast<uint32_t>(v) : 1;
}

// Has three outcomes instead of two. 0 and 4 to 11 pass unchanged; 2 and 12 to 14 become 2,
// unspecified; the rest, which includes 1 itself, 3 and 15, become 1, BT.709.
uint32_t ToNvEncMatrixCoefficients(int32_t v) {
  if (v == 0 || (v >= 4 && v <= 11)) return static_cast<uint32_t>(v);
  if (v == 2 || (v >= 12 && v <= 14)) return 2;
  return 1;
}

// Pairs of a bitrate in bit/s and the lowest quantizer allowed there. The floor falls as the rate
// rises, from 34 at 5.12 Mbit/s to 14 at 61.44 Mbit/s, so that a low rate is not spent on needless
// precision. H.265 shares the H.264 table because both use the scale up to 51; AV1 counts up to
// 255 and needs its own numbers.
const EncoderQualityTracker::QualityTable& RtcNVEncoder::MinQpTable(VideoCodec codec) {
  static const EncoderQualityTracker::QualityTable kAvc = {
      {5'120'000, 34},  {10'240'000, 30}, {15'360'000, 26}, {20'480'000, 24},
      {30'720'000, 22}, {40'960'000, 18}, {51'200'000, 16}, {61'440'000, 14}};
  static const EncoderQualityTracker::QualityTable kAv1 = {
      {5'120'000, 130}, {10'240'000, 110}, {15'360'000, 90}, {20'480'000, 80},
      {30'720'000, 70}, {40'960'000, 65},  {51'200'000, 55}, {61'440'000, 50}};
  return codec == VideoCodec::AV1 ? kAv1 : kAvc;
}

// Upper end of the codec's quantizer scale. It has to fit the scale of MinQpTable, as InitEncoder
// gives both to the same quality tracker.
int32_t RtcNVEncoder::MaxQp(VideoCodec codec) { return codec == VideoCodec::AV1 ? 255 : 51; }

RtcNVEncoder::NVEncoderBitmapFactory::NVEncoderBitmapFactory(dx::ID3D11Device* device,
                                                             NV_ENC_BUFFER_FORMAT format, Size size)
    : device_(device), format_(format), size_(size) {}

// The arguments are ignored: each texture gets the format and size fixed at construction, because
// the session is configured for exactly these. A buffer format other than the two handled here
// gives null.
std::shared_ptr<BitmapStorageInterface> RtcNVEncoder::NVEncoderBitmapFactory::Create(PixelFormat,
                                                                                     Size, Align) {
  if (format_ == NV_ENC_BUFFER_FORMAT_NV12)
    return CreateEncoderInputTexture(device_.Get(), dx::DXGI_FORMAT_NV12, size_);
  // NVENC names ARGB by the order within a 32-bit word, which in little-endian memory is the byte
  // order B, G, R, A of the DXGI format.
  if (format_ == NV_ENC_BUFFER_FORMAT_ARGB)
    return CreateEncoderInputTexture(device_.Get(), dx::DXGI_FORMAT_B8G8R8A8_UNORM, size_);
  return nullptr;
}

RtcNVEncoder::RtcNVEncoder(const LogComponentPtr& parent, VideoCodec codec)
    : HwVideoEncoder(parent, "rtc_nvenc", codec) {}

// Release runs here while the function table and the session handle, both members of this object,
// still exist.
RtcNVEncoder::~RtcNVEncoder() {
  log_->Log(Logger::Info, "Destroying encoder");
  Release();
  compositor_.reset();
  device_ = nullptr;
}

RtcVideoEncoderInterface::RtcVideoEncoderInfo RtcNVEncoder::GetEncoderInfo() {
  return {CodecId(codec_), true};
}

// Minimum quantizer for the tracker's current level, read both when a session is configured and
// when it is reconfigured. The cast is needed because control_ gives access to its tracker only on
// a non-const object.
int32_t RtcNVEncoder::MinQpForLevel() const {
  return const_cast<RtcNVEncoder*>(this)->control_.QualityTracker().ValueForLevel();
}

// Can be called in any state, also twice or after a partly failed initialisation. Registrations
// and the bitstream buffer belong to the session and must be given back before it is destroyed;
// the compositor and the device go last, after the session that was opened on that device.
void RtcNVEncoder::Release() {
  log_->Log(Logger::Debug, "Releasing encoder");
  if (session_) {
    for (const auto& [texture, registration] : registered_)
      functions_.nvEncUnregisterResource(session_, registration);
    registered_.clear();
    if (bitstream_) functions_.nvEncDestroyBitstreamBuffer(session_, bitstream_);
    bitstream_ = nullptr;
    functions_.nvEncDestroyEncoder(session_);
    session_ = nullptr;
    initialized_ = false;
  }
  registered_.clear();
  compositor_.reset();
  device_ = nullptr;
}

// Returns true with everything ready for EncodeTexture, or false after logging the cause. The
// steps depend on each other: the configuration needs an open session, the bitstream buffer an
// initialised one, and the compositor's factory the buffer format chosen here.
bool RtcNVEncoder::InitEncoder(PixelFormat format, Size size,
                               const colorspace::ColorSpaceInfo& colorSpace, int64_t bitrate,
                               int32_t frameRate) {
  Release();
  EncoderQualityTracker& quality = control_.QualityTracker();
  // The table and scale must be set before ConfigureSession, which reads the minimum quantizer
  // from this tracker.
  quality.SetQualityTable(MinQpTable(codec_));
  quality.SetQpScale(MaxQp(codec_));
  shape_ = {format, size, colorSpace};

  DxgiAdapterManager manager(log_);
  auto adapter = manager.GetAdapterDeviceForVendors({kNvidiaVendor});
  if (!adapter) {
    log_->Log(Logger::Error, "Could not create dx resources");
    return false;
  }
  dx::DXGI_ADAPTER_DESC1 desc{};
  std::string adapterName;
  if (adapter->adapter && dx::SUCCEEDED(adapter->adapter->GetDesc1(&desc)))
    adapterName = WideToUtf8(desc.Description);

  // Both chroma formats are fed as ARGB and the encoder does the conversion itself. What sets
  // 4:4:4 apart is the chroma format that ConfigureSession writes into the H.265 configuration.
  if (format == PixelFormat::I420) {
    bufferFormat_ = NV_ENC_BUFFER_FORMAT_ARGB;
  } else if (format == PixelFormat::I444) {
    bufferFormat_ = NV_ENC_BUFFER_FORMAT_ARGB;
    log_->Log(Logger::Info, "Using ARGB buffer format for I444 pixel format");
  } else {
    log_->Log(Logger::Error, "Don't know how to handle pixel format: {}", static_cast<int>(format));
    return false;
  }
  device_ = adapter->device.Get();

  if (!LoadNvEncodeApi(log_, functions_)) {
    log_->Log(Logger::Error, "Failed to load NVENC API");
    Release();
    return false;
  }
  if (NVENCSTATUS status = OpenSession(functions_, device_.Get(), &session_);
      status != NV_ENC_SUCCESS) {
    log_->Log(Logger::Error, "nvEncOpenEncodeSessionEx failed: {}", NvEncStatusName(status));
    log_->Log(Logger::Error, "Failed to open encoder session on {}", adapterName);
    session_ = nullptr;
    Release();
    return false;
  }
  GUID encodeGuid{};
  switch (codec_) {
    case VideoCodec::H264:
      encodeGuid = NV_ENC_CODEC_H264_GUID;
      break;
    case VideoCodec::H265:
      encodeGuid = NV_ENC_CODEC_HEVC_GUID;
      break;
    case VideoCodec::AV1:
      encodeGuid = NV_ENC_CODEC_AV1_GUID;
      break;
    default:
      log_->Log(Logger::Error, "Unknown codec");
      Release();
      return false;
  }
  if (!ConfigureSession(encodeGuid, NV_ENC_PRESET_P1_GUID, colorSpace, bitrate, frameRate)) {
    log_->Log(Logger::Error, "Failed to initialize encoder on {}", adapterName);
    Release();
    return false;
  }
  if (!CreateBitstreamBuffer()) {
    log_->Log(Logger::Error, "Failed to create bitstream buffer");
    Release();
    return false;
  }
  log_->Log(Logger::Info, "Initialized on {}", adapterName);
  // The pool receives the same device, buffer format and size as the session, so every texture the
  // compositor takes from it can be registered without a conversion.
  auto factory = std::make_shared<PooledStorageFactory<NVEncoderBitmapFactory>>(
      device_.Get(), bufferFormat_, size);
  compositor_ = std::make_unique<HwEncoderCompositor>(log_);
  if (!compositor_->Init(device_.Get(), factory)) {
    log_->Log(Logger::Error, "Could not initialize compositor");
    Release();
    return false;
  }
  control_.ResetBandwidthMonitor();
  return true;
}

// Starts from the driver's ultra low latency preset and overrides what this encoder needs. The
// result stays in config_ and initParams_, because Reconfigure builds its request from them.
bool RtcNVEncoder::ConfigureSession(const GUID& encodeGuid, const GUID& presetGuid,
                                    const colorspace::ColorSpaceInfo& colorSpace, int64_t bitrate,
                                    int32_t frameRate) {
  if (!session_) {
    log_->Log(Logger::Error, "Encoder session not open");
    return false;
  }
  NV_ENC_PRESET_CONFIG preset{};
  // Both the outer structure and the configuration nested in it carry a version, and the driver
  // rejects the call if either is missing.
  preset.version = NV_ENC_PRESET_CONFIG_VER;
  preset.presetCfg.version = NV_ENC_CONFIG_VER;
  if (NVENCSTATUS status = functions_.nvEncGetEncodePresetConfigEx(
          session_, encodeGuid, presetGuid, NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY, &preset);
      status != NV_ENC_SUCCESS) {
    log_->Log(Logger::Error, "nvEncGetEncodePresetConfigEx failed: {}", NvEncStatusName(status));
    return false;
  }
  config_ = preset.presetCfg;
  const uint32_t minQp = static_cast<uint32_t>(MinQpForLevel());
  // No periodic key frames and no B-frames: a key frame comes when EncodeTexture is asked for one,
  // and each picture can be output without waiting for a later one.
  config_.gopLength = NVENC_INFINITE_GOPLENGTH;
  config_.frameIntervalP = 1;
  NV_ENC_RC_PARAMS& rc = config_.rcParams;
  rc.rateControlMode = NV_ENC_PARAMS_RC_VBR;
  rc.averageBitRate = static_cast<uint32_t>(bitrate);
  // The buffer holds a tenth of a second at the average rate: 5,000,000 bit/s gives 500,000 bits,
  // about three average frames at 30 fps. This limits how far a single large frame can delay the
  // ones after it.
  rc.vbvBufferSize = static_cast<uint32_t>(static_cast<double>(bitrate) * 0.1);
  rc.enableLookahead = 0;
  rc.enableAQ = rc.disableBadapt = rc.zeroReorderDelay = rc.enableMinQP = 1;
  // The same floor is used for P, B and intra pictures.
  rc.minQP = {minQp, minQp, minQp};
  rc.lookaheadDepth = 0;
  rc.lowDelayKeyFrameScale = 1;
  rc.multiPass = NV_ENC_TWO_PASS_QUARTER_RESOLUTION;

  const bool fullRange = colorSpace.range == 2;
  // Shared by H.264 and H.265, whose VUI structures have the same type. Both present flags must be
  // set, otherwise a decoder ignores the range and colour codes that follow. AV1 has its own
  // fields and is filled in separately below.
  const auto vui = [&](NV_ENC_CONFIG_H264_VUI_PARAMETERS& v) {
    v.videoSignalTypePresentFlag = 1;
    v.videoFormat = 5;
    v.videoFullRangeFlag = fullRange ? 1 : 0;
    v.colourDescriptionPresentFlag = 1;
    v.colourPrimaries = ToNvEncColorPrimaries(colorSpace.primaries);
    v.transferCharacteristics = ToNvEncTransferCharacteristics(colorSpace.transfer);
    v.colourMatrix = ToNvEncMatrixCoefficients(colorSpace.matrix);
  };
  NV_ENC_CODEC_CONFIG& codec = config_.encodeCodecConfig;
  if (codec_ == VideoCodec::H264) {
    codec.h264Config.idrPeriod = NVENC_INFINITE_GOPLENGTH;
    vui(codec.h264Config.h264VUIParameters);
  } else if (codec_ == VideoCodec::H265) {
    codec.hevcConfig.idrPeriod = NVENC_INFINITE_GOPLENGTH;
    // Writes the parameter sets again with each key frame, so a receiver that joins or recovers
    // there can start decoding.
    codec.hevcConfig.repeatSPSPPS = 1;
    vui(codec.hevcConfig.hevcVUIParameters);
    if (shape_.format == PixelFormat::I444) {
      // 3 stands for 4:4:4. Chroma samples then coincide with the luma samples, so no sample
      // location is signalled.
      codec.hevcConfig.chromaFormatIDC = 3;
      codec.hevcConfig.hevcVUIParameters.chromaSampleLocationFlag = 0;
    }
  } else if (codec_ == VideoCodec::AV1) {
    codec.av1Config.idrPeriod = NVENC_INFINITE_GOPLENGTH;
    codec.av1Config.chromaFormatIDC = 1;
    codec.av1Config.colorPrimaries = ToNvEncColorPrimaries(colorSpace.primaries);
    codec.av1Config.transferCharacteristics = ToNvEncTransferCharacteristics(colorSpace.transfer);
    codec.av1Config.matrixCoefficients = ToNvEncMatrixCoefficients(colorSpace.matrix);
    codec.av1Config.colorRange = fullRange ? 1 : 0;
  }

  initParams_ = NV_ENC_INITIALIZE_PARAMS{};
  initParams_.version = NV_ENC_INITIALIZE_PARAMS_VER;
  initParams_.encodeGUID = encodeGuid;
  initParams_.presetGUID = presetGuid;
  const auto width = static_cast<uint32_t>(shape_.size.width);
  const auto height = static_cast<uint32_t>(shape_.size.height);
  // The maximum equals the current size, so this session cannot grow later; another size needs a
  // new InitEncoder.
  initParams_.encodeWidth = initParams_.darWidth = initParams_.maxEncodeWidth = width;
  initParams_.encodeHeight = initParams_.darHeight = initParams_.maxEncodeHeight = height;
  // At least 1, since a frame rate of zero would be an invalid fraction.
  initParams_.frameRateNum = static_cast<uint32_t>(std::max(frameRate, 1));
  initParams_.frameRateDen = 1;
  // Synchronous mode, which EncodeTexture relies on: it passes no completion event and waits in
  // the bitstream lock.
  initParams_.enableEncodeAsync = 0;
  // The encoder decides the picture types itself, and key frames are requested with per-picture
  // flags.
  initParams_.enablePTD = 1;
  initParams_.tuningInfo = NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY;
  // Points at the member, not at a local, so the pointer kept in initParams_ stays valid after
  // this method returns.
  initParams_.encodeConfig = &config_;
  initParams_.enableOutputInVidmem = 0;
  if (NVENCSTATUS status = functions_.nvEncInitializeEncoder(session_, &initParams_);
      status != NV_ENC_SUCCESS) {
    log_->Log(Logger::Error, "nvEncInitializeEncoder failed: {}", NvEncStatusName(status));
    return false;
  }
  initialized_ = true;
  return true;
}

// One buffer is enough for the whole session, because EncodeTexture copies the data out and
// unlocks it before the next picture can be submitted.
bool RtcNVEncoder::CreateBitstreamBuffer() {
  if (!session_ || !initialized_) {
    log_->Log(Logger::Error, "Cannot create bitstream buffer: encoder not ready");
    return false;
  }
  NV_ENC_CREATE_BITSTREAM_BUFFER create{};
  create.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
  if (NVENCSTATUS status = functions_.nvEncCreateBitstreamBuffer(session_, &create);
      status != NV_ENC_SUCCESS) {
    log_->Log(Logger::Error, "nvEncCreateBitstreamBuffer failed: {}", NvEncStatusName(status));
    return false;
  }
  bitstream_ = create.bitstreamBuffer;
  return true;
}

// Encodes one texture and returns its finished bytes. The texture must have the session's size and
// buffer format, as these are used to register it. With cacheRegistration the registration is kept
// until Release, which pays off for pooled textures that come back; without it the registration
// ends with the call. On false, out is left as it was.
bool RtcNVEncoder::EncodeTexture(dx::ID3D11Texture2D* texture, NvEncOutputFrame& out, bool keyFrame,
                                 bool cacheRegistration) {
  if (!session_ || !initialized_) {
    log_->Log(Logger::Error, "Encoder not initialized");
    return false;
  }
  NV_ENC_REGISTERED_PTR registration = nullptr;
  if (auto found = registered_.find(texture); found != registered_.end()) {
    registration = found->second;
  } else {
    NV_ENC_REGISTER_RESOURCE reg{};
    reg.version = NV_ENC_REGISTER_RESOURCE_VER;
    reg.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX;
    reg.width = static_cast<uint32_t>(shape_.size.width);
    reg.height = static_cast<uint32_t>(shape_.size.height);
    reg.pitch = 0;
    reg.resourceToRegister = texture;
    reg.bufferFormat = bufferFormat_;
    reg.bufferUsage = NV_ENC_INPUT_IMAGE;
    if (NVENCSTATUS status = functions_.nvEncRegisterResource(session_, &reg);
        status != NV_ENC_SUCCESS) {
      log_->Log(Logger::Error, "nvEncRegisterResource failed: {}", NvEncStatusName(status));
      return false;
    }
    registration = reg.registeredResource;
    if (cacheRegistration) {
      registered_[texture] = registration;
      log_->Log(Logger::Debug, "Registered texture {} (cache size: {})",
                static_cast<const void*>(texture), registered_.size());
    }
  }
  // An uncached registration, new or found in the cache, lasts for this call only.
  struct Unregister {
    RtcNVEncoder* self;
    NV_ENC_REGISTERED_PTR registration;
    bool active;
    ~Unregister() {
      // Erasing the map entry as well matters when the texture had been cached by an earlier call:
      // the next lookup would otherwise return a handle that is no longer registered.
      if (!active) return;
      self->functions_.nvEncUnregisterResource(self->session_, registration);
      for (auto it = self->registered_.begin(); it != self->registered_.end(); ++it)
        if (it->second == registration) {
          self->registered_.erase(it);
          break;
        }
    }
  } unregister{this, registration, !cacheRegistration};

  NV_ENC_MAP_INPUT_RESOURCE map{};
  map.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
  map.registeredResource = registration;
  if (NVENCSTATUS status = functions_.nvEncMapInputResource(session_, &map);
      status != NV_ENC_SUCCESS) {
    log_->Log(Logger::Error, "nvEncMapInputResource failed: {}", NvEncStatusName(status));
    return false;
  }
  // Declared after Unregister and therefore destroyed before it on every return path. NVENC
  // requires this order, as a resource must be unmapped before it is unregistered.
  struct Unmap {
    RtcNVEncoder* self;
    NV_ENC_INPUT_PTR mapped;
    ~Unmap() { self->functions_.nvEncUnmapInputResource(self->session_, mapped); }
  } unmap{this, map.mappedResource};

  NV_ENC_PIC_PARAMS pic{};
  pic.version = NV_ENC_PIC_PARAMS_VER;
  pic.inputWidth = static_cast<uint32_t>(shape_.size.width);
  pic.inputHeight = static_cast<uint32_t>(shape_.size.height);
  pic.inputPitch = 0;
  // Both flags are set, so the picture is an IDR that resets the references and not merely an
  // intra picture.
  pic.encodePicFlags = keyFrame ? NV_ENC_PIC_FLAG_FORCEINTRA | NV_ENC_PIC_FLAG_FORCEIDR : 0;
  pic.inputBuffer = map.mappedResource;
  pic.outputBitstream = bitstream_;
  pic.completionEvent = nullptr;
  pic.bufferFmt = bufferFormat_;
  pic.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
  if (NVENCSTATUS status = functions_.nvEncEncodePicture(session_, &pic);
      status != NV_ENC_SUCCESS) {
    log_->Log(Logger::Error, "nvEncEncodePicture failed: {}", NvEncStatusName(status));
    return false;
  }
  NV_ENC_LOCK_BITSTREAM lock{};
  lock.version = NV_ENC_LOCK_BITSTREAM_VER;
  // The lock blocks until the picture is finished, which makes the whole method synchronous.
  lock.doNotWait = 0;
  lock.outputBitstream = bitstream_;
  if (NVENCSTATUS status = functions_.nvEncLockBitstream(session_, &lock);
      status != NV_ENC_SUCCESS) {
    log_->Log(Logger::Error, "nvEncLockBitstream failed: {}", NvEncStatusName(status));
    return false;
  }
  const auto* bytes = static_cast<const uint8_t*>(lock.bitstreamBufferPtr);
  // The bytes are copied before the unlock, because the pointer is valid only while the buffer is
  // locked.
  out.bytes.assign(bytes, bytes + lock.bitstreamSizeInBytes);
  out.pictureType = static_cast<int32_t>(lock.pictureType);
  out.averageQp = static_cast<int32_t>(lock.frameAvgQP);
  functions_.nvEncUnlockBitstream(session_, bitstream_);
  return true;
}

bool RtcNVEncoder::EncodeTexture(dx::ID3D11Texture2D* texture, bool keyFrame, bool cache,
                                 Output& out) {
  NvEncOutputFrame frame;
  if (!EncodeTexture(texture, frame, keyFrame, cache)) return false;
  out.bytes = std::move(frame.bytes);
  // Decided by what the encoder actually produced and not by the request; a plain intra picture
  // does not count as a key frame.
  out.keyFrame = frame.pictureType == NV_ENC_PIC_TYPE_IDR;
  out.qp = frame.averageQp;
  return true;
}

// Applies new rates to the running session without a reset or a forced key frame, so the stream
// goes on with its references. Does nothing before initialisation or when both values equal those
// of the last call that got past this check.
void RtcNVEncoder::Reconfigure(int32_t bitrate, int32_t frameRate) {
  if (!session_ || !initialized_ || (bitrate == lastBitrate_ && frameRate == lastFrameRate_))
    return;
  const int32_t minQp = MinQpForLevel();
  log_->Log(Logger::Trace, "Reconfiguring encoder: br:{} fr:{} mqp:{}", bitrate, frameRate, minQp);
  lastBitrate_ = bitrate;
  lastFrameRate_ = frameRate;
  // Works on copies: the stored configuration remains the one the session was created with, and
  // the copied parameters must be pointed at the local config instead of config_.
  NV_ENC_CONFIG config = config_;
  NV_ENC_RECONFIGURE_PARAMS params{};
  params.version = NV_ENC_RECONFIGURE_PARAMS_VER;
  params.reInitEncodeParams = initParams_;
  params.reInitEncodeParams.encodeConfig = &config;
  params.reInitEncodeParams.frameRateNum = static_cast<uint32_t>(std::max(frameRate, 1));
  config.rcParams.averageBitRate = static_cast<uint32_t>(std::max(bitrate, 0));
  // Same tenth of a second as in ConfigureSession, so the delay bound holds at the new rate:
  // 2,000,000 bit/s gives 200,000 bits.
  config.rcParams.vbvBufferSize = static_cast<uint32_t>(std::max(bitrate, 0) * 0.1);
  const auto qp = static_cast<uint32_t>(minQp);
  config.rcParams.minQP = {qp, qp, qp};
  params.resetEncoder = 0;
  params.forceIDR = 0;
  if (NVENCSTATUS status = functions_.nvEncReconfigureEncoder(session_, &params);
      status != NV_ENC_SUCCESS)
    log_->Log(Logger::Error, "nvEncReconfigureEncoder failed: {}", NvEncStatusName(status));
}

// ---- the collection ----

RtcNVEncoderFactoryImpl::RtcNVEncoderFactoryImpl(const LogComponentPtr& parent)
    : log_(parent->CreateChild("nvenc_f")) {}

// Depends on the id alone, not on the probe: a codec the GPU lacks still yields an object, and the
// failure shows when it is initialised. Unknown ids give null.
std::unique_ptr<RtcVideoEncoderInterface> RtcNVEncoderFactoryImpl::Create(const std::string& id) {
  if (id == "nv.1") return std::make_unique<RtcNVEncoder>(log_, VideoCodec::H264);
  if (id == "nv.2") return std::make_unique<RtcNVEncoder>(log_, VideoCodec::H265);
  if (id == "nv.3") return std::make_unique<RtcNVEncoder>(log_, VideoCodec::AV1);
  return nullptr;
}

// Probes on the first call and answers from the stored list afterwards, also when that list is
// empty. The mutex is held during the probe, so a second caller waits for the result instead of
// opening a session too. The probe runs on a pool thread and is finished before the list is
// returned.
std::vector<RtcVideoEncoderDescription> RtcNVEncoderFactoryImpl::GetEncoders() {
  std::lock_guard lock(mutex_);
  if (!probed_) {
    ThreadPool::Get(ThreadPriority::Normal)->RunSync([this] { encoders_ = ProbeEncoders(); });
    probed_ = true;
  }
  return encoders_;
}

// Opens a session only to ask for the supported codecs. Each failure returns an empty list, so a
// machine without a suitable GPU or driver simply offers nothing.
std::vector<RtcVideoEncoderDescription> RtcNVEncoderFactoryImpl::ProbeEncoders() {
  static const LogComponentPtr log = Logger::Instance()->CreateComponent("rtc_nvenc", {});
  NV_ENCODE_API_FUNCTION_LIST functions{};
  if (!LoadNvEncodeApi(log, functions)) return {};
  DxgiAdapterManager manager(log);
  auto adapter = manager.GetAdapterDeviceForVendors({RtcNVEncoder::kNvidiaVendor});
  if (!adapter) {
    log->Log(Logger::Info, "No NVidia adapter found");
    return {};
  }
  void* session = nullptr;
  if (NVENCSTATUS status = OpenSession(functions, adapter->device.Get(), &session);
      status != NV_ENC_SUCCESS) {
    log->Log(Logger::Error, "Could not open encode session: {}", NvEncStatusName(status));
    return {};
  }
  // Closes the session on all return paths below. It is declared only after the open succeeded, so
  // the earlier returns have nothing to close.
  struct Close {
    const NV_ENCODE_API_FUNCTION_LIST& functions;
    void* session;
    ~Close() { functions.nvEncDestroyEncoder(session); }
  } close{functions, session};
  uint32_t count = 0;
  if (NVENCSTATUS status = functions.nvEncGetEncodeGUIDCount(session, &count);
      status != NV_ENC_SUCCESS) {
    log->Log(Logger::Error, "Could not get codec count: {}", NvEncStatusName(status));
    return {};
  }
  std::vector<GUID> guids(count);
  uint32_t returned = 0;
  if (NVENCSTATUS status = functions.nvEncGetEncodeGUIDs(session, guids.data(), count, &returned);
      status != NV_ENC_SUCCESS) {
    log->Log(Logger::Error, "Could not get codec guids: {}", NvEncStatusName(status));
    return {};
  }
  // Drops entries the driver did not fill in: with a count of 3 and 2 returned, the third GUID
  // would still be zeroed.
  guids.resize(std::min(count, returned));
  const auto offered = [&](const GUID& guid) {
    return std::find(guids.begin(), guids.end(), guid) != guids.end();
  };
  std::vector<RtcVideoEncoderDescription> list;
  // The list has a fixed order, H.265, H.264, then AV1, whatever order the driver reports.
  if (offered(NV_ENC_CODEC_HEVC_GUID))
    list.push_back({VideoCodec::H265, 2, "nv.2", "", {PixelFormat::I420, PixelFormat::I444}});
  if (offered(NV_ENC_CODEC_H264_GUID))
    list.push_back({VideoCodec::H264, 2, "nv.1", "", {PixelFormat::I420}});
  if (offered(NV_ENC_CODEC_AV1_GUID))
    list.push_back({VideoCodec::AV1, 2, "nv.3", "", {PixelFormat::I420}});
  return list;
}

// The outer class only forwards to the implementation it owns, so the probed list lives as long as
// this object.
RtcNVEncoderFactory::RtcNVEncoderFactory(const LogComponentPtr& parent)
    : impl_(std::make_unique<RtcNVEncoderFactoryImpl>(parent)) {}

std::unique_ptr<RtcVideoEncoderInterface> RtcNVEncoderFactory::Create(const std::string& id) {
  return impl_->Create(id);
}

std::vector<RtcVideoEncoderDescription> RtcNVEncoderFactory::GetEncoders() {
  return impl_->GetEncoders();
}

}  // namespace zarn
