/*
 * Encodes Direct3D 11 textures to H.264, H.265 or AV1 on Intel GPUs through the VPL library. The
 * factory probes the runtime once for the codecs it offers and builds an encoder from a matching
 * id string. An encoder opens adapter, session, encode stage, colour-conversion stage (VPP) and
 * compositor in that order, and Release() takes them down again. Each frame is imported into VPL,
 * converted from RGB to the encoder's YUV format, encoded, waited for and copied out. A failing
 * step releases the whole encoder, so Initialised() turns false and InitEncoder() has to run
 * before the next frame.
 */
#include "zarn/protocol/rtc/encoder/RtcIntelEncoder.h"

#include <algorithm>
#include <cstring>

#include "gpu/Vpl.h"
#include "zarn/base/StringUtils.h"
#include "zarn/base/ThreadPool.h"
#include "zarn/graphics/PooledStorageFactory.h"
#include "zarn/graphics/dx/DirectX.h"
#include "zarn/protocol/rtc/encoder/HwVideoEncoder.h"
#include "zarn/protocol/rtc/encoder/RtcNVEncoder.h"

namespace zarn {

using namespace gpu::vpl;

namespace {

// The output buffer starts at 1 MiB and doubles on demand. Six doublings reach the 64 MiB limit
// exactly, which is still allowed; a seventh would give 128 MiB and is refused.
constexpr size_t kInitialBitstreamSize = 1'048'576;
constexpr size_t kMaxBitstreamSize = 67'108'864;
// TargetKbps and MaxKbps are 16-bit fields.
constexpr int64_t kMaxKbps = 65'535;

// These ids are the keys that Create() compares against and that ProbeEncoders() publishes, so a
// change here has to be made in all three places.
const char* CodecId(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264:
      return "intel.enc.1";
    case VideoCodec::H265:
      return "intel.enc.2";
    case VideoCodec::AV1:
      return "intel.enc.3";
    default:
      return "intel.enc.unknown";
  }
}

const char* CodecName(VideoCodec codec) {
  return codec == VideoCodec::H264 ? "H264" : codec == VideoCodec::H265 ? "H265" : "AV1";
}

// Anything other than H.264 and H.265 is treated as AV1, as in CodecName().
mfxU32 VplCodec(VideoCodec codec) {
  return codec == VideoCodec::H264   ? MFX_CODEC_AVC
         : codec == VideoCodec::H265 ? MFX_CODEC_HEVC
                                     : MFX_CODEC_AV1;
}

// Passes the codes 0 to 14 through, except 3, and turns everything else into 1 (BT.709). So 6
// stays 6, while 3, 15 and -1 become 1.
mfxU16 VplMatrixCoefficients(int32_t v) {
  return v == 0 || v == 1 || v == 2 || (v >= 4 && v <= 14) ? static_cast<mfxU16>(v) : 1;
}

// The type tag has to match the union member that is filled, because the dispatcher reads the
// value according to Type.
mfxVariant U32(mfxU32 value) {
  mfxVariant v;
  v.Type = MFX_VARIANT_TYPE_U32;
  v.Data.U32 = value;
  return v;
}

// A null config, as from a failed MFXCreateConfig, counts as a failure and is not passed on to the
// library.
bool SetFilter(mfxConfig config, const char* name, mfxU32 value) {
  return config && MFXSetConfigFilterProperty(config, reinterpret_cast<const mfxU8*>(name),
                                              U32(value)) == MFX_ERR_NONE;
}

// Sets the four filters that select an Intel hardware implementation on Direct3D 11; the
// number (1 to 4) of the first that could not be set, else 0.
int SetFilters(mfxLoader loader) {
  // Each property gets a config object of its own, and an implementation must satisfy all of them
  // to be offered. The returned numbers index kFilterErrors in Open(), so the order here and the
  // order of that table must stay the same.
  if (!SetFilter(MFXCreateConfig(loader), "mfxImplDescription.Impl", MFX_IMPL_TYPE_HARDWARE))
    return 1;
  if (!SetFilter(MFXCreateConfig(loader), "mfxImplDescription.ApiVersion.Version", 0x20001))
    return 2;
  if (!SetFilter(MFXCreateConfig(loader), "mfxImplDescription.AccelerationMode",
                 MFX_ACCEL_MODE_VIA_D3D11))
    return 3;
  if (!SetFilter(MFXCreateConfig(loader), "mfxImplDescription.VendorID", 0x8086)) return 4;
  return 0;
}

// Unloads the dispatcher when the scope ends.
struct Loader {
  // May be null when no dispatcher could be created; users test it before going on. The struct
  // owns the handle, so a copy would unload it twice.
  mfxLoader loader = MFXLoad();
  ~Loader() {
    if (loader) MFXUnload(loader);
  }
};

class IntelEncoder : public HwVideoEncoder {
 public:
  IntelEncoder(const LogComponentPtr& parent, VideoCodec codec)
      : HwVideoEncoder(parent, "rtc_intel_enc", codec) {}
  ~IntelEncoder() override {
    log_->Log(Logger::Info, "Destroying encoder");
    Release();
  }

  RtcVideoEncoderInfo GetEncoderInfo() override { return {CodecId(codec_), true}; }

  // Works on a half-built encoder as well as on a complete one, and may be called repeatedly: the
  // two flags tell which stages were opened, and a null session skips the closing altogether.
  // InitEncoder(), the failure paths and the destructor all rely on this.
  void Release() override {
    log_->Log(Logger::Debug, "Releasing encoder");
    if (session_) {
      // Both stages live inside the session, so they are closed before it. The compositor and the
      // device go afterwards, since the session was given that device to work on.
      if (encoderInitialised_) MFXVideoENCODE_Close(session_);
      if (vppInitialised_) MFXVideoVPP_Close(session_);
      MFXClose(session_);
      session_ = nullptr;
    }
    encoderInitialised_ = vppInitialised_ = false;
    compositor_.reset();
    device_ = nullptr;
    // params_ and vppParams_ hold pointers into the extension vectors, which in turn point at the
    // option structs. All of them are reset together so that no parameter block keeps a pointer to
    // a cleared list.
    params_ = {};
    codingOption_ = {};
    codingOption2_ = {};
    signalInfo_ = {};
    extensions_.clear();
    vppParams_ = {};
    vppSignalInfo_ = {};
    vppExtensions_.clear();
    bitstream_ = {};
    buffer_ = {};
    frameInfo_ = {};
    keyFramePending_ = true;
    importModeLogged_ = false;
    // With both values at zero, the first real rates passed to ApplyRates() after a reopen differ
    // from the stored ones and do reach the encoder.
    lastBitrate_ = lastFrameRate_ = 0;
    shape_ = {};
  }

 protected:
  bool Initialised() const override { return encoderInitialised_; }
  const char* InitFailedText() const override { return "Could not init Intel encoder"; }
  const char* EmptyOutputText() const override { return "Empty output packet"; }
  // Every failing step logs its own cause.
  const char* EncodeFailedText() const override { return nullptr; }
  HwEncoderCompositor* Compositor() override { return compositor_.get(); }
  void OnTextureMissing() override { Release(); }

  // Starts from a clean state each time, so a change of format, size or colour space goes through
  // a full reopen. If Open() stops halfway, whatever it had created is released here, which is why
  // Open() can simply return false.
  bool InitEncoder(PixelFormat format, Size size, const colorspace::ColorSpaceInfo& colorSpace,
                   int64_t bitrate, int32_t frameRate) override {
    Release();
    EncoderQualityTracker& quality = control_.QualityTracker();
    quality.SetQualityTable(RtcIntelEncoderFactory::QualityTable(codec_));
    // The quantiser runs to 255 in AV1 and to 51 in H.264 and H.265. The scale has to fit the
    // table chosen on the line above, whose AV1 entries go up to 140.
    quality.SetQpScale(codec_ == VideoCodec::AV1 ? 255 : 51);
    // Must come after Release(), which clears shape_, and before Open(), whose parameter filling
    // reads it.
    shape_ = {format, size, colorSpace};
    const bool ok = Open(bitrate, frameRate);
    if (!ok) Release();
    return ok;
  }

  void Reconfigure(int32_t bitrate, int32_t frameRate) override { ApplyRates(bitrate, frameRate); }

  // Changes the rates of the running encoder without reopening it. Without a session, or when
  // neither value changed, there is nothing to do and it reports success. If the reset fails the
  // encoder is released, and false is returned.
  bool ApplyRates(int32_t bitrate, int32_t frameRate) override {
    if (!session_ || (bitrate == lastBitrate_ && frameRate == lastFrameRate_)) return true;
    log_->Log(Logger::Trace, "Reconfiguring encoder: br:{} fr:{} mqp:{}", bitrate, frameRate,
              control_.QualityTracker().ValueForLevel());
    lastBitrate_ = bitrate;
    lastFrameRate_ = frameRate;
    SetRateFields(bitrate, frameRate);
    // The reset takes the complete parameter block, not just the rates, so params_ and the
    // extension buffers it points to must still hold what Open() filled in. Positive statuses are
    // warnings and are accepted.
    if (mfxStatus status = MFXVideoENCODE_Reset(session_, &params_); status < MFX_ERR_NONE) {
      log_->Log(Logger::Error, "Encoder reset failed: {}", static_cast<int>(status));
      Release();
      return false;
    }
    return true;
  }

  // Needs an encoder that InitEncoder() opened successfully. Returning true with out.dropped set
  // means that this frame gave no data but the encoder stays usable; returning false means that
  // the encoder has been released.
  bool EncodeTexture(dx::ID3D11Texture2D* texture, bool keyFrame, bool, Output& out) override {
    mfxMemoryInterface* memory = nullptr;
    if (mfxStatus status = MFXGetMemoryInterface(session_, &memory);
        status != MFX_ERR_NONE || !memory) {
      log_->Log(Logger::Error, "MFXGetMemoryInterface failed: {}", static_cast<int>(status));
      Release();
      return false;
    }
    mfxSurfaceD3D11Tex2D external{};
    external.Header.SurfaceType = MFX_SURFACE_TYPE_D3D11_TEX2D;
    // Offering both modes lets the runtime share the texture where it can and copy it otherwise.
    // It writes the mode it took back into the same field, which is what gets logged below, once
    // per opened encoder.
    external.Header.SurfaceFlags = MFX_SURFACE_FLAG_IMPORT_SHARED | MFX_SURFACE_FLAG_IMPORT_COPY;
    external.Header.StructSize = sizeof(mfxSurfaceD3D11Tex2D);
    external.texture2D = texture;
    mfxFrameSurface1* imported = nullptr;
    if (mfxStatus status = memory->ImportFrameSurface(memory, MFX_SURFACE_COMPONENT_VPP_INPUT,
                                                      &external.Header, &imported);
        status != MFX_ERR_NONE || !imported) {
      log_->Log(Logger::Error, "ImportFrameSurface(VPP_INPUT) failed: {}",
                static_cast<int>(status));
      Release();
      return false;
    }
    if (!importModeLogged_) {
      importModeLogged_ = true;
      const mfxU32 flags = external.Header.SurfaceFlags;
      log_->Log(Logger::Info, "ImportFrameSurface mode: {}",
                flags & MFX_SURFACE_FLAG_IMPORT_SHARED ? "shared (zero-copy)"
                : flags & MFX_SURFACE_FLAG_IMPORT_COPY ? "copy"
                                                       : "unknown");
    }
    mfxFrameSurface1* processed = nullptr;
    const mfxStatus vppStatus = MFXVideoVPP_ProcessFrameAsync(session_, imported, &processed);
    // Our reference is dropped before the status is examined, so the failure path does not leak
    // it. VPL holds its own reference for as long as the queued conversion needs the input.
    imported->FrameInterface->Release(imported);
    if (vppStatus != MFX_ERR_NONE || !processed) {
      log_->Log(Logger::Error, "VPP ProcessFrameAsync failed: {}", static_cast<int>(vppStatus));
      Release();
      return false;
    }
    // Gives the converted surface back on every way out of the method. A null surface means that
    // ReleaseAfter() has already done so.
    struct Done {
      mfxFrameSurface1* surface;
      ~Done() {
        if (surface) surface->FrameInterface->Release(surface);
      }
    } done{processed};

    // VPL appends behind existing data, so offset and length are cleared to let each frame start
    // at the beginning of the buffer. The frame type and QP are cleared as well, so that values of
    // the previous frame are not reported for this one.
    bitstream_.DataOffset = bitstream_.DataLength = 0;
    bitstream_.FrameType = 0;
    frameInfo_.QP = 0;
    frameInfo_.FrameOrder = 0;
    mfxEncodeCtrl control{};
    control.FrameType = MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR;
    mfxSyncPoint sync = nullptr;
    mfxStatus status;
    // The same surface is submitted again after each growth of the buffer. When the limit is hit,
    // the break leaves the status at MFX_ERR_NOT_ENOUGH_BUFFER, which is negative and therefore
    // ends in the failure branch below.
    while ((status = MFXVideoENCODE_EncodeFrameAsync(session_, keyFrame ? &control : nullptr,
                                                     processed, &bitstream_, &sync)) ==
           MFX_ERR_NOT_ENOUGH_BUFFER) {
      const size_t size = buffer_.size() * 2;
      if (size > kMaxBitstreamSize) {
        log_->Log(Logger::Error, "Bitstream buffer exceeded max size ({})", kMaxBitstreamSize);
        break;
      }
      log_->Log(Logger::Info, "Growing bitstream buffer {} -> {}", buffer_.size(), size);
      buffer_.resize(size);
      // The resize may have moved the storage, so the bitstream has to be given the new pointer
      // and length before the next attempt.
      AttachBuffer();
    }
    // The encoder took the frame but has no output for it, so there is no sync point to wait on.
    // This is tested before the general check because the code is negative too.
    if (status == MFX_ERR_MORE_DATA) {
      out.dropped = true;
      return true;
    }
    if (status < MFX_ERR_NONE) {
      log_->Log(Logger::Error, "EncodeFrameAsync failed: {}", static_cast<int>(status));
      ReleaseAfter(done);
      return false;
    }
    // Waits up to 1000 milliseconds for the hardware. A timeout yields a positive status, and
    // comparing with MFX_ERR_NONE instead of testing for negative values makes that a failure as
    // well.
    if (mfxStatus synced = MFXVideoCORE_SyncOperation(session_, sync, 1000);
        synced != MFX_ERR_NONE) {
      log_->Log(Logger::Error, "SyncOperation failed: {}", static_cast<int>(synced));
      ReleaseAfter(done);
      return false;
    }
    if (bitstream_.DataLength == 0) {
      log_->Log(Logger::Info, "Empty output packet");
      out.dropped = true;
      return true;
    }
    const uint8_t* bytes = bitstream_.Data + bitstream_.DataOffset;
    // Copied, because the next frame overwrites the same buffer.
    out.bytes.assign(bytes, bytes + bitstream_.DataLength);
    out.keyFrame = (bitstream_.FrameType & (MFX_FRAMETYPE_I | MFX_FRAMETYPE_IDR)) != 0;
    out.qp = frameInfo_.QP;
    return true;
  }

 private:
  // Releases the processed surface, then the encoder.
  template <class Surface>
  void ReleaseAfter(Surface& done) {
    done.surface->FrameInterface->Release(done.surface);
    done.surface = nullptr;
    Release();
  }

  bool Open(int64_t bitrate, int32_t frameRate);
  void FillParameters(int64_t bitrate, int32_t frameRate);
  void FillVppParameters();
  void SetRateFields(int64_t bitrate, int32_t frameRate);
  // Has to be called after every change to the size of buffer_, as bitstream_ only borrows its
  // memory. It also attaches frameInfo_, through which the encoder reports the QP of each frame.
  void AttachBuffer() {
    bitstream_.Data = buffer_.data();
    bitstream_.MaxLength = static_cast<mfxU32>(buffer_.size());
    encodedInfoExt_ = &frameInfo_.Header;
    bitstream_.ExtParam = &encodedInfoExt_;
    bitstream_.NumExtParam = 1;
  }

  dx::ComPtr<dx::ID3D11Device> device_;
  mfxSession session_ = nullptr;
  bool encoderInitialised_ = false, vppInitialised_ = false;
  mfxVideoParam params_{};
  mfxExtCodingOption codingOption_{};
  mfxExtCodingOption2 codingOption2_{};
  mfxExtVideoSignalInfo signalInfo_{};
  // Holds addresses of the option members above, without owning them; params_.ExtParam points into
  // this vector.
  std::vector<mfxExtBuffer*> extensions_;
  mfxVideoParam vppParams_{};
  mfxExtVPPVideoSignalInfo vppSignalInfo_{};
  std::vector<mfxExtBuffer*> vppExtensions_;
  mfxBitstream bitstream_{};
  std::vector<uint8_t> buffer_;
  mfxExtAVCEncodedFrameInfo frameInfo_{};
  mfxExtBuffer* encodedInfoExt_ = nullptr;
  int32_t lastBitrate_ = 0, lastFrameRate_ = 0;
  bool importModeLogged_ = false;
  // Left alone by Release(), unlike importModeLogged_, so the warning appears once per encoder
  // object even when it is reopened.
  bool clampLogged_ = false;
  std::unique_ptr<HwEncoderCompositor> compositor_;
};

// Builds everything in order of dependency and returns false at the first step that fails, leaving
// the parts made so far for InitEncoder() to release. The log lines on failure read params_, so
// they have to be written before that cleanup.
bool IntelEncoder::Open(int64_t bitrate, int32_t frameRate) {
  DxgiAdapterManager manager(log_);
  auto adapter = manager.GetAdapterDeviceForVendors(RtcIntelEncoderFactory::IntelVendors());
  if (!adapter) {
    log_->Log(Logger::Error, "Could not find Intel adapter");
    return false;
  }
  device_ = adapter->device.Get();
  dx::DXGI_ADAPTER_DESC1 desc{};
  std::string adapterName;
  if (adapter->adapter && dx::SUCCEEDED(adapter->adapter->GetDesc1(&desc)))
    adapterName = WideToUtf8(desc.Description);

  Loader loader;
  if (!loader.loader) {
    log_->Log(Logger::Error, "Could not load VPL");
    return false;
  }
  static constexpr const char* kFilterErrors[] = {
      "Could not set impl hardware", "Could not set version", "Could not set acceleration mode",
      "Could not set Intel vendor ID filter"};
  if (int failed = SetFilters(loader.loader); failed != 0) {
    log_->Log(Logger::Error, "{}", kFilterErrors[failed - 1]);
    return false;
  }
  if (mfxStatus status = MFXCreateSession(loader.loader, 0, &session_); status != MFX_ERR_NONE) {
    // Keeps Release() from closing a session that was never created.
    session_ = nullptr;
    log_->Log(Logger::Error, "Could not create VPL session: {}", static_cast<int>(status));
    return false;
  }
  // The session has to work on the same device that later creates the compositor's textures, and
  // the handle must be set before the encode and VPP stages are initialised.
  if (mfxStatus status = MFXVideoCORE_SetHandle(session_, MFX_HANDLE_D3D11_DEVICE, device_.Get());
      status != MFX_ERR_NONE) {
    log_->Log(Logger::Error, "Could not set D3D11 handle: {}", static_cast<int>(status));
    return false;
  }
  FillParameters(bitrate, frameRate);
  const mfxFrameInfo& frame = params_.mfx.FrameInfo;
  // Query writes its corrected parameters here, and they are not used: only a negative status
  // matters, and initialisation goes ahead with params_ as filled.
  mfxVideoParam queried = params_;
  if (mfxStatus status = MFXVideoENCODE_Query(session_, &params_, &queried);
      status < MFX_ERR_NONE) {
    log_->Log(Logger::Error, "Encode query failed: {} (codec:{} {}x{} br:{}kbps fps:{})",
              static_cast<int>(status), CodecName(codec_), frame.Width, frame.Height,
              params_.mfx.TargetKbps, frameRate);
    return false;
  }
  if (mfxStatus status = MFXVideoENCODE_Init(session_, &params_); status < MFX_ERR_NONE) {
    log_->Log(Logger::Error, "VPL encoder Init failed: {} ({}x{})", static_cast<int>(status),
              frame.Width, frame.Height);
    return false;
  } else if (status > MFX_ERR_NONE) {
    log_->Log(Logger::Info, "VPL encoder Init warning: {}", static_cast<int>(status));
  }
  encoderInitialised_ = true;  // so that a failure below closes it
  // Has to follow FillParameters(), because it copies size, frame rate and output format from
  // params_.
  FillVppParameters();
  if (mfxStatus status = MFXVideoVPP_Init(session_, &vppParams_); status < MFX_ERR_NONE) {
    log_->Log(Logger::Error, "VPP Init failed: {} ({}x{})", static_cast<int>(status), frame.Width,
              frame.Height);
    return false;
  } else if (status > MFX_ERR_NONE) {
    log_->Log(Logger::Info, "VPP Init warning: {}", static_cast<int>(status));
  }
  vppInitialised_ = true;
  buffer_.assign(kInitialBitstreamSize, 0);
  // The header identifies the structure to VPL and must be in place before AttachBuffer() links it
  // to the bitstream.
  bitstream_ = {};
  frameInfo_ = {};
  frameInfo_.Header = {MFX_EXTBUFF_ENCODED_FRAME_INFO, sizeof(mfxExtAVCEncodedFrameInfo)};
  AttachBuffer();
  log_->Log(Logger::Info, "Initialized on {}", adapterName);

  // The NVIDIA encoder's textures are the ones needed here too: B8G8R8A8 of the encode size.
  auto factory = std::make_shared<PooledStorageFactory<RtcNVEncoder::NVEncoderBitmapFactory>>(
      device_.Get(), gpu::nvenc::NV_ENC_BUFFER_FORMAT_ARGB, shape_.size);
  compositor_ = std::make_unique<HwEncoderCompositor>(log_);
  if (!compositor_->Init(device_.Get(), factory)) {
    log_->Log(Logger::Error, "Could not initialize compositor ({}x{})", shape_.size.width,
              shape_.size.height);
    return false;
  }
  control_.ResetBandwidthMonitor();
  return true;
}

// Writes into params_ only; the caller then passes them to Init or Reset. Bits become whole
// kilobits, rounding down: 2,500,999 gives 2500, and a negative bitrate gives 0. A frame rate
// below 1 is raised to 1, so the numerator is never zero.
void IntelEncoder::SetRateFields(int64_t bitrate, int32_t frameRate) {
  int64_t kbps = std::max<int64_t>(bitrate / 1000, 0);
  if (kbps > kMaxKbps) {
    // The fields would wrap (70 Mbit/s to 4.5): the encoder runs at its highest rate instead.
    if (!clampLogged_)
      log_->Log(Logger::Warn, "Bitrate {}kbps above the encoder's limit, using {}kbps", kbps,
                kMaxKbps);
    clampLogged_ = true;
    kbps = kMaxKbps;
  }
  params_.mfx.TargetKbps = params_.mfx.MaxKbps = static_cast<mfxU16>(kbps);
  params_.mfx.FrameInfo.FrameRateExtN = static_cast<mfxU32>(std::max(frameRate, 1));
  params_.mfx.FrameInfo.FrameRateExtD = 1;
}

void IntelEncoder::FillParameters(int64_t bitrate, int32_t frameRate) {
  // 4:4:4 is used for H.265 only. With another codec, an I444 request is encoded as 4:2:0 in NV12.
  const bool chroma444 = codec_ == VideoCodec::H265 && shape_.format == PixelFormat::I444;
  params_ = {};
  // With one operation in flight and, through GopRefDist 1, no B frames, pictures are not
  // reordered. This suits EncodeTexture(), which waits for each frame before returning.
  params_.AsyncDepth = 1;
  params_.IOPattern = MFX_IOPATTERN_IN_VIDEO_MEMORY;
  mfxInfoMFX& m = params_.mfx;
  m.CodecId = VplCodec(codec_);
  m.CodecProfile = chroma444 ? MFX_PROFILE_HEVC_REXT : 0;
  m.TargetUsage = MFX_TARGETUSAGE_BEST_SPEED;
  m.GopRefDist = 1;
  m.RateControlMethod = MFX_RATECONTROL_VBR;
  m.BufferSizeInKB = 750;
  m.NumRefFrame = 1;
  mfxFrameInfo& f = m.FrameInfo;
  f.FourCC = chroma444 ? MFX_FOURCC_AYUV : MFX_FOURCC_NV12;
  f.ChromaFormat = chroma444 ? MFX_CHROMAFORMAT_YUV444 : MFX_CHROMAFORMAT_YUV420;
  // The coded size is rounded up to a multiple of 16 and the crop keeps the real one: 1920x1080 is
  // coded as 1920x1088 with a crop height of 1080.
  f.Width = static_cast<mfxU16>((shape_.size.width + 15) / 16 * 16);
  f.Height = static_cast<mfxU16>((shape_.size.height + 15) / 16 * 16);
  f.CropW = static_cast<mfxU16>(shape_.size.width);
  f.CropH = static_cast<mfxU16>(shape_.size.height);
  f.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
  f.BitDepthLuma = f.BitDepthChroma = 8;
  SetRateFields(bitrate, frameRate);

  const colorspace::ColorSpaceInfo& c = shape_.colorSpace;
  signalInfo_ = {};
  signalInfo_.Header = {MFX_EXTBUFF_VIDEO_SIGNAL_INFO, sizeof(mfxExtVideoSignalInfo)};
  signalInfo_.VideoFormat = 5;
  // Range 2 means full range here and in FillVppParameters(). The two tests must agree, or the
  // stream would announce a different range from the one its samples were converted to.
  signalInfo_.VideoFullRange = c.range == 2 ? 1 : 0;
  signalInfo_.ColourDescriptionPresent = 1;
  signalInfo_.ColourPrimaries = static_cast<mfxU16>(ToNvEncColorPrimaries(c.primaries));
  signalInfo_.TransferCharacteristics =
      static_cast<mfxU16>(ToNvEncTransferCharacteristics(c.transfer));
  signalInfo_.MatrixCoefficients = VplMatrixCoefficients(c.matrix);
  extensions_.clear();
  // These options concern NAL units, picture parameter sets and the decoded picture buffer of
  // H.264 and H.265, so AV1 gets the signal information alone.
  if (codec_ != VideoCodec::AV1) {
    codingOption_ = {};
    codingOption_.Header = {MFX_EXTBUFF_CODING_OPTION, sizeof(mfxExtCodingOption)};
    codingOption_.NalHrdConformance = MFX_CODINGOPTION_OFF;
    codingOption_.MaxDecFrameBuffering = 1;
    codingOption2_ = {};
    codingOption2_.Header = {MFX_EXTBUFF_CODING_OPTION2, sizeof(mfxExtCodingOption2)};
    codingOption2_.RepeatPPS = MFX_CODINGOPTION_ON;
    extensions_.push_back(&codingOption_.Header);
    extensions_.push_back(&codingOption2_.Header);
  }
  extensions_.push_back(&signalInfo_.Header);
  // Taken only after the last push_back, since a growing vector can move its storage and leave the
  // pointer dangling.
  params_.ExtParam = extensions_.data();
  params_.NumExtParam = static_cast<mfxU16>(extensions_.size());
}

void IntelEncoder::FillVppParameters() {
  const mfxFrameInfo& encode = params_.mfx.FrameInfo;
  vppParams_ = {};
  vppParams_.AsyncDepth = 1;
  vppParams_.IOPattern = MFX_IOPATTERN_IN_VIDEO_MEMORY | MFX_IOPATTERN_OUT_VIDEO_MEMORY;
  // Input and output share size, crop and frame rate, so this stage neither scales nor changes the
  // rate; it converts the pixel format and colours only.
  for (mfxFrameInfo* f : {&vppParams_.vpp.In, &vppParams_.vpp.Out}) {
    f->Width = encode.Width;
    f->Height = encode.Height;
    f->CropW = encode.CropW;
    f->CropH = encode.CropH;
    f->FrameRateExtN = encode.FrameRateExtN;
    f->FrameRateExtD = 1;
    f->PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
  }
  vppParams_.vpp.In.FourCC = MFX_FOURCC_RGB4;
  vppParams_.vpp.In.ChromaFormat = MFX_CHROMAFORMAT_YUV444;
  vppParams_.vpp.Out.FourCC = encode.FourCC;
  vppParams_.vpp.Out.ChromaFormat = encode.ChromaFormat;
  const colorspace::ColorSpaceInfo& c = shape_.colorSpace;
  vppSignalInfo_ = {};
  vppSignalInfo_.Header = {MFX_EXTBUFF_VPP_VIDEO_SIGNAL_INFO, sizeof(mfxExtVPPVideoSignalInfo)};
  // The input is treated as full-range RGB. On output, matrix codes 4, 5 and 6 select BT.601 and
  // the others BT.709, so 6 converts with BT.601 and 1 with BT.709.
  vppSignalInfo_.In = {MFX_TRANSFERMATRIX_BT709, MFX_NOMINALRANGE_0_255};
  vppSignalInfo_.Out.TransferMatrix = c.matrix == 4 || c.matrix == 5 || c.matrix == 6
                                          ? MFX_TRANSFERMATRIX_BT601
                                          : MFX_TRANSFERMATRIX_BT709;
  vppSignalInfo_.Out.NominalRange = c.range == 2 ? MFX_NOMINALRANGE_0_255 : MFX_NOMINALRANGE_16_235;
  vppExtensions_ = {&vppSignalInfo_.Header};
  vppParams_.ExtParam = vppExtensions_.data();
  vppParams_.NumExtParam = 1;
}

// Whether a profile of the codec lists AYUV for Direct3D 11 textures.
bool ListsAyuvOnTextures(const mfxEncoderDescription::encoder& codec) {
  for (mfxU16 p = 0; p < codec.NumProfiles; ++p) {
    const auto& profile = codec.Profiles[p];
    if (profile.Profile != MFX_PROFILE_HEVC_REXT) continue;
    for (mfxU16 m = 0; m < profile.NumMemTypes; ++m) {
      const auto& memory = profile.MemDesc[m];
      if (memory.MemHandleType != MFX_RESOURCE_DX11_TEXTURE) continue;
      for (mfxU16 c = 0; c < memory.NumColorFormats; ++c)
        if (memory.ColorFormats[c] == MFX_FOURCC_AYUV) return true;
    }
  }
  return false;
}

}  // namespace

// Used by both ProbeEncoders() and Open(), so that probing and opening look for an adapter by the
// same vendors.
const std::vector<uint32_t>& RtcIntelEncoderFactory::IntelVendors() {
  static const std::vector<uint32_t> kVendors = {0x163C, 0x8086, 0x8087};
  return kVendors;
}

const EncoderQualityTracker::QualityTable& RtcIntelEncoderFactory::QualityTable(VideoCodec codec) {
  // The second numbers are on AV1's scale of 255 and fall as the first ones rise, from 140 at
  // 5'120'000 to 50 at 61'440'000. They cannot be exchanged with the other table, which is used
  // with a scale of 51.
  static const EncoderQualityTracker::QualityTable kAv1 = {
      {5'120'000, 140}, {10'240'000, 120}, {15'360'000, 100}, {20'480'000, 90},
      {30'720'000, 80}, {40'960'000, 65},  {51'200'000, 55},  {61'440'000, 50}};
  // H.264 and H.265 follow the same table as on NVIDIA GPUs.
  return codec == VideoCodec::AV1 ? kAv1 : RtcNVEncoder::MinQpTable(VideoCodec::H264);
}

RtcIntelEncoderFactory::RtcIntelEncoderFactory(const LogComponentPtr& parent)
    : log_(parent->CreateChild("intel_enc_f")) {}

// An unknown id gives a null pointer. No hardware is touched here; that waits until InitEncoder().
std::unique_ptr<RtcVideoEncoderInterface> RtcIntelEncoderFactory::Create(const std::string& id) {
  if (id == "intel.enc.1") return std::make_unique<IntelEncoder>(log_, VideoCodec::H264);
  if (id == "intel.enc.2") return std::make_unique<IntelEncoder>(log_, VideoCodec::H265);
  if (id == "intel.enc.3") return std::make_unique<IntelEncoder>(log_, VideoCodec::AV1);
  return nullptr;
}

// Probes on the first call and answers from the cache afterwards. The lock is held during the
// probe, so simultaneous callers wait for that one result. An empty result is cached too, so a
// runtime that appears later is not noticed by this factory.
std::vector<RtcVideoEncoderDescription> RtcIntelEncoderFactory::GetEncoders() {
  std::lock_guard lock(mutex_);
  if (!probed_) {
    ThreadPool::Get(ThreadPriority::Normal)->RunSync([this] { encoders_ = ProbeEncoders(log_); });
    probed_ = true;
  }
  return encoders_;
}

std::vector<RtcVideoEncoderDescription> RtcIntelEncoderFactory::ProbeEncoders(
    const LogComponentPtr& log) {
  {
    // The inner scope lets go of the adapter manager before the VPL runtime is loaded; only the
    // presence of an adapter matters here.
    DxgiAdapterManager manager(log);
    if (!manager.GetAdapterDeviceForVendors(IntelVendors())) {
      log->Log(Logger::Info, "No Intel adapter found");
      return {};
    }
  }
  Loader loader;
  if (!loader.loader) {
    log->Log(Logger::Info, "VPL runtime not available");
    return {};
  }
  if (SetFilters(loader.loader) != 0) {
    log->Log(Logger::Error, "Could not set VPL filter properties");
    return {};
  }
  std::vector<RtcVideoEncoderDescription> list;
  mfxHDL handle = nullptr;
  // Enumeration ends at the first index that does not return MFX_ERR_NONE. Each description is
  // owned by the loader and released at the end of its pass, so everything needed from it is
  // copied into the list before then.
  for (mfxU32 i = 0; MFXEnumImplementations(loader.loader, i, MFX_IMPLCAPS_IMPLDESCSTRUCTURE,
                                            &handle) == MFX_ERR_NONE;
       ++i) {
    const auto* description = static_cast<const mfxImplDescription*>(handle);
    if (description->Impl == MFX_IMPL_TYPE_HARDWARE &&
        description->AccelerationMode == MFX_ACCEL_MODE_VIA_D3D11) {
      for (mfxU16 c = 0; c < description->Enc.NumCodecs; ++c) {
        const auto& codec = description->Enc.Codecs[c];
        if (codec.CodecID == MFX_CODEC_AVC) {
          list.push_back({VideoCodec::H264, 2, "intel.enc.1", "Intel H264", {PixelFormat::I420}});
          log->Log(Logger::Info, "Intel encoder available: {}", "Intel H264");
        } else if (codec.CodecID == MFX_CODEC_HEVC) {
          // I444 is advertised only if the hardware lists AYUV input, as this is the format
          // FillParameters() selects for it.
          const bool ayuv = ListsAyuvOnTextures(codec);
          std::vector<PixelFormat> formats = {PixelFormat::I420};
          if (ayuv) formats.push_back(PixelFormat::I444);
          list.push_back({VideoCodec::H265, 2, "intel.enc.2", "Intel H265", formats});
          log->Log(Logger::Info, "Intel encoder available: {} (444:{})", "Intel H265",
                   ayuv ? "yes" : "no");
        } else if (codec.CodecID == MFX_CODEC_AV1) {
          list.push_back({VideoCodec::AV1, 2, "intel.enc.3", "Intel AV1", {PixelFormat::I420}});
          log->Log(Logger::Info, "Intel encoder available: {}", "Intel AV1");
        }
      }
    }
    MFXDispReleaseImplDescription(loader.loader, handle);
  }
  return list;
}

}  // namespace zarn
