/*
 * Encodes GPU textures to H.264, H.265 or AV1 through AMD's AMF runtime and probes which of the
 * three the installed runtime can make. The factory turns an id into an AMDEncoder, which the base
 * class drives through InitEncoder, Reconfigure and EncodeTexture. Opening goes from adapter to
 * context, component, properties, Init and compositor; a failure past the adapter goes through
 * Release, so a later frame can open the encoder again from nothing. The runtime's factory and the
 * pause hook of the output poll are shared by the whole process behind one mutex.
 */
#include "zarn/protocol/rtc/encoder/RtcAMDEncoder.h"

#include <cstring>
#include <thread>

#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/StringUtils.h"
#include "zarn/base/ThreadPool.h"
#include "zarn/base/TimeVal.h"
#include "zarn/graphics/PooledStorageFactory.h"
#include "zarn/graphics/dx/DirectX.h"
#include "zarn/protocol/rtc/encoder/HwVideoEncoder.h"

namespace zarn {

using namespace gpu::amf;

namespace {

// Opening and probing accept the same two vendor ids, so an adapter found by the probe is looked
// for in the same way when an encoder opens.
constexpr uint32_t kAmdVendor = 0x1002, kAmdAlternativeVendor = 0x1022;
// Bounds the wait for one frame's output in EncodeTexture, which blocks its caller meanwhile.
constexpr int64_t kOutputTimeoutMs = 1000;

// Shared by the encoders and factories of the process; the mutex guards the three fields below it.
struct RuntimeState {
  std::mutex mutex;
  // True once a load was tried, whatever came of it. With a null factory it means that the runtime
  // is unavailable, not that it is still to be loaded.
  bool resolved = false;
  AMFFactory* factory = nullptr;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The state is allocated once and not deleted, so code that still runs while the process exits
// finds a live mutex.
RuntimeState& Runtime() {
  static RuntimeState* state = new RuntimeState;
  return *state;
}

void SleepBetweenPolls() {
  std::function<void(std::chrono::milliseconds)> sleep;
  {
    // The hook is copied under the lock and called after the lock is gone. The mutex is not
    // recursive, so a hook that came back to SetOutputPollSleep would deadlock, and a pause under
    // the lock would hold up other encoders.
    std::lock_guard lock(Runtime().mutex);
    sleep = Runtime().sleep;
  }
  if (sleep)
    sleep(std::chrono::milliseconds(1));
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// One codec's identity and the names of its per-frame properties.
struct CodecIdentity {
  VideoCodec codec;
  // Serves both as the id that Create matches and as the implementation name that GetEncoderInfo
  // reports.
  const char* id;
  // The name handed to CreateComponent. If the runtime does not make it, the probe leaves the
  // codec out.
  const wchar_t* component;
  const char* displayName;
};

constexpr CodecIdentity kAvc{VideoCodec::H264, "amd.enc.1", L"AMFVideoEncoderVCE_AVC", "AMD H264"};
constexpr CodecIdentity kHevc{VideoCodec::H265, "amd.enc.2", L"AMFVideoEncoderHW_HEVC", "AMD HEVC"};
constexpr CodecIdentity kAv1{VideoCodec::AV1, "amd.enc.3", L"AMFVideoEncoderHW_AV1", "AMD AV1"};

// Null for a codec outside the three, which InitEncoder turns into a failed opening. The pointers
// refer to constants and stay valid for the whole run.
const CodecIdentity* IdentityOf(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264:
      return &kAvc;
    case VideoCodec::H265:
      return &kHevc;
    case VideoCodec::AV1:
      return &kAv1;
    default:
      return nullptr;
  }
}

// Rows pair a bitrate with the lowest quantiser to allow there, so a higher rate permits finer
// quality. A rate between two rows takes the upper one: 8,192,000 bit/s lies between 5,120,000 and
// 10,240,000 and gives 30, or 37 for AV1.
const EncoderQualityTracker::QualityTable& MinQpTable(VideoCodec codec) {
  static const EncoderQualityTracker::QualityTable kQp = {
      {5'120'000, 34},  {10'240'000, 30}, {15'360'000, 26}, {20'480'000, 24},
      {30'720'000, 22}, {40'960'000, 18}, {51'200'000, 16}, {61'440'000, 14}};
  // AMF's AV1 quantiser index, not the NVIDIA row.
  static const EncoderQualityTracker::QualityTable kAv1QIndex = {
      {5'120'000, 42},  {10'240'000, 37}, {15'360'000, 32}, {20'480'000, 30},
      {30'720'000, 27}, {40'960'000, 22}, {51'200'000, 20}, {61'440'000, 17}};
  return codec == VideoCodec::AV1 ? kAv1QIndex : kQp;
}

// The top of the quantiser scale, which differs by codec: AV1 counts to 255, the other two to 51.
// It has to match the scale of the table chosen by MinQpTable.
int32_t MaxQp(VideoCodec codec) { return codec == VideoCodec::AV1 ? 255 : 51; }

// A property as a 64-bit integer: empty is 0, other kinds through the variant conversion (0
// when that fails); a failed read leaves `fallback`.
int64_t ReadInt(AMFPropertyStorage* storage, const wchar_t* name, int64_t fallback) {
  AMFVariantStruct value;
  if (storage->GetProperty(name, &value) != AMF_OK) return fallback;
  if (value.type == AMF_VARIANT_EMPTY) return 0;
  if (value.type == AMF_VARIANT_INT64) return value.int64Value;
  int64_t converted = 0;
  return AMFVariantToInt64(value, &converted) == AMF_OK ? converted : 0;
}

// One encoding session on one D3D11 device. It opens in InitEncoder, is tuned by Reconfigure and
// returns to the unopened state through Release, which also serves as the error path, so the same
// object can open many times.
class AMDEncoder : public HwVideoEncoder {
 public:
  // Textures of the encode size in B8G8R8A8, whatever is asked.
  class AMDEncoderBitmapFactory : public BitmapStorageFactory {
   public:
    AMDEncoderBitmapFactory(dx::ID3D11Device* device, Size size) : device_(device), size_(size) {}
    // The requested format, size and alignment are ignored because the component is opened for
    // BGRA surfaces of exactly the encode size. A texture of another shape would not match what
    // Init was told.
    std::shared_ptr<BitmapStorageInterface> Create(PixelFormat, Size, Align) override {
      return CreateEncoderInputTexture(device_.Get(), dx::DXGI_FORMAT_B8G8R8A8_UNORM, size_);
    }

   private:
    dx::ComPtr<dx::ID3D11Device> device_;
    Size size_;
  };

  AMDEncoder(const LogComponentPtr& parent, VideoCodec codec)
      : HwVideoEncoder(parent, "rtc_amd_enc", codec) {}

  ~AMDEncoder() override {
    log_->Log(Logger::Info, "Destroying encoder");
    // A virtual call in a destructor stays within this class, so this is the Release below. It
    // terminates the component and context before the members go.
    Release();
    compositor_.reset();
    component_.Release();
    context_.Release();
    device_ = nullptr;
  }

  RtcVideoEncoderInfo GetEncoderInfo() override {
    const CodecIdentity* identity = IdentityOf(codec_);
    return {identity ? identity->id : "amd.enc.unknown", true};
  }

  // May be called in any state and repeatedly, since each object is checked before it is
  // terminated. InitEncoder relies on this when it calls Release first.
  void Release() override {
    log_->Log(Logger::Debug, "Releasing encoder");
    // The component was created from the context, so it is terminated before the context.
    if (component_) {
      component_->Terminate();
      component_.Release();
    }
    if (context_) {
      context_->Terminate();
      context_.Release();
    }
    compositor_.reset();
    device_ = nullptr;
    initialised_ = false;
    // The next session has no earlier pictures to refer to, so its first frame must be a key
    // frame.
    keyFramePending_ = true;
    // Zeroes make the first Reconfigure of the next session differ from the remembered pair and go
    // through.
    lastBitrate_ = lastFrameRate_ = 0;
    presentationTime_ = 0;
    shape_.colorSpace = colorspace::ColorSpaceInfo{};
  }

 protected:
  bool Initialised() const override { return initialised_; }
  const char* InitFailedText() const override { return "Could not init AMD encoder"; }
  HwEncoderCompositor* Compositor() override { return compositor_.get(); }
  // Dropping the session makes the next frame open a new one, with a new device and compositor.
  void OnTextureMissing() override { Release(); }
  const char* EmptyOutputText() const override { return "Empty output packet"; }
  // No general text is needed: EncodeTexture logs the specific cause before each return of false.
  const char* EncodeFailedText() const override { return nullptr; }

  bool InitEncoder(PixelFormat format, Size size, const colorspace::ColorSpaceInfo& colorSpace,
                   int64_t bitrate, int32_t frameRate) override {
    // Clears an earlier session first. This has to come before shape_ is assigned, because Release
    // resets the colour space in it.
    Release();
    EncoderQualityTracker& quality = control_.QualityTracker();
    // Table and scale are set before SetProperties runs, since the opening minimum quantiser is
    // read from the tracker there.
    quality.SetQualityTable(MinQpTable(codec_));
    quality.SetQpScale(MaxQp(codec_));
    // The runtime cannot skip a picture cheaply: H.264 and H.265 throttle through the bitrate
    // alone.
    if (codec_ != VideoCodec::AV1) control_.Bandwidth().SetNoDrop(true);
    shape_ = {format, size, colorSpace};

    DxgiAdapterManager manager(log_);
    // Nothing has been created yet at this point, so the return below needs no Release.
    auto adapter = manager.GetAdapterDeviceForVendors({kAmdVendor, kAmdAlternativeVendor});
    if (!adapter) {
      log_->Log(Logger::Error, "Could not find AMD adapter");
      return false;
    }
    dx::DXGI_ADAPTER_DESC1 desc{};
    std::string adapterName;
    if (adapter->adapter && dx::SUCCEEDED(adapter->adapter->GetDesc1(&desc)))
      adapterName = WideToUtf8(desc.Description);
    device_ = adapter->device.Get();

    AMFFactory* factory = AMFInit();
    if (!factory) {
      log_->Log(Logger::Error, "AMF runtime not available");
      Release();
      return false;
    }
    // A success code with a null context counts as a failure too; the component below is checked
    // in the same way.
    if (AMF_RESULT result = factory->CreateContext(&context_); result != AMF_OK || !context_) {
      log_->Log(Logger::Error, "Failed to create AMF context: {}", static_cast<int32_t>(result));
      Release();
      return false;
    }
    if (AMF_RESULT result = context_->InitDX11(device_.Get(), AMF_DX11_0); result != AMF_OK) {
      log_->Log(Logger::Error, "AMF InitDX11 failed: {}", static_cast<int32_t>(result));
      Release();
      return false;
    }
    const CodecIdentity* identity = IdentityOf(codec_);
    if (!identity) {
      log_->Log(Logger::Error, "Unknown codec");
      Release();
      return false;
    }
    if (AMF_RESULT result =
            factory->CreateComponent(context_.GetPtr(), identity->component, &component_);
        result != AMF_OK || !component_) {
      log_->Log(Logger::Error, "Failed to create AMF encoder component: {}",
                static_cast<int32_t>(result));
      Release();
      return false;
    }
    // The properties go in before Init, so that the component opens with them.
    SetProperties(static_cast<int32_t>(bitrate), frameRate);
    // The surface format must agree with the B8G8R8A8 textures that AMDEncoderBitmapFactory makes.
    if (AMF_RESULT result = component_->Init(AMF_SURFACE_BGRA, size.width, size.height);
        result != AMF_OK) {
      log_->Log(Logger::Error, "AMF encoder Init failed: {} ({}x{})", static_cast<int32_t>(result),
                size.width, size.height);
      Release();
      return false;
    }
    // Set before the compositor exists; if the compositor fails below, Release clears it again.
    initialised_ = true;
    log_->Log(Logger::Info, "Initialized on {}", adapterName);
    // The pool reuses input textures between frames. It is bound to this device and size, so it is
    // built anew at each opening.
    auto textures =
        std::make_shared<PooledStorageFactory<AMDEncoderBitmapFactory>>(device_.Get(), size);
    compositor_ = std::make_unique<HwEncoderCompositor>(log_);
    if (!compositor_->Init(device_.Get(), textures)) {
      log_->Log(Logger::Error, "Could not initialize compositor ({}x{})", size.width, size.height);
      Release();
      return false;
    }
    control_.ResetBandwidthMonitor();
    return true;
  }

  // Changes the running component without another Init, so the stream goes on without a forced key
  // frame. Bitrate, buffer, frame rate and minimum quantiser are sent together because the
  // quantiser floor depends on the bitrate.
  void Reconfigure(int32_t bitrate, int32_t frameRate) override {
    // After an opening the remembered pair is 0, 0, so the first call passes even when
    // SetProperties has just set the same values. Repeats of the same pair stop here.
    if (!component_ || !initialised_ || (bitrate == lastBitrate_ && frameRate == lastFrameRate_))
      return;
    const int32_t qp = MinQpForLevel();
    log_->Log(Logger::Trace, "Reconfiguring encoder: br:{} fr:{} mqp:{}", bitrate, frameRate, qp);
    lastBitrate_ = bitrate;
    lastFrameRate_ = frameRate;
    switch (codec_) {
      case VideoCodec::H264:
        SetInt(L"TargetBitrate", bitrate);
        SetInt(L"PeakBitrate", bitrate);
        SetInt(L"VBVBufferSize", Vbv(bitrate));
        SetRate(L"FrameRate", frameRate);
        SetInt(L"MinQP", qp);
        break;
      case VideoCodec::H265:
        SetInt(L"HevcTargetBitrate", bitrate);
        SetInt(L"HevcPeakBitrate", bitrate);
        SetInt(L"HevcVBVBufferSize", Vbv(bitrate));
        SetRate(L"HevcFrameRate", frameRate);
        SetInt(L"HevcMinQP_I", qp);
        SetInt(L"HevcMinQP_P", qp);
        break;
      case VideoCodec::AV1:
        SetInt(L"Av1TargetBitrate", bitrate);
        SetInt(L"Av1PeakBitrate", bitrate);
        SetInt(L"Av1VBVBufferSize", Vbv(bitrate));
        SetRate(L"Av1FrameRate", frameRate);
        SetInt(L"Av1MinQIndex_Intra", qp);
        SetInt(L"Av1MaxQIndex_Intra", 255);
        SetInt(L"Av1MinQIndex_Inter", qp);
        SetInt(L"Av1MaxQIndex_Inter", 255);
        break;
      default:
        break;
    }
  }

  // Wraps the texture as a surface, submits it and waits for its packet, so one call yields one
  // frame's output. On failure the session is released before false is returned.
  bool EncodeTexture(dx::ID3D11Texture2D* texture, bool keyFrame, bool, Output& out) override {
    // With no context the call is replaced by AMF_NOT_INITIALIZED, so that case takes the same
    // path as a surface that cannot be made.
    AMFInterfacePtr_T<AMFSurface> surface;
    if (AMF_RESULT result = context_
                                ? context_->CreateSurfaceFromDX11Native(texture, &surface, nullptr)
                                : AMF_NOT_INITIALIZED;
        result != AMF_OK || !surface) {
      log_->Log(Logger::Error, "CreateSurfaceFromDX11Native failed: {}",
                static_cast<int32_t>(result));
      Release();
      return false;
    }
    // These start as the H.264 names; the branches below replace them for the other codecs. The
    // output has to be read back under the names of the codec that produced it.
    const wchar_t* feedback = L"StatisticsFeedback";
    const wchar_t* averageQp = L"StatisticsFeedbackAvgQP";
    const wchar_t* outputType = L"OutputDataType";
    if (codec_ == VideoCodec::H264) {
      if (keyFrame) SetOn(surface.GetPtr(), L"ForcePictureType", AMFVariantInt64(2));
    } else if (codec_ == VideoCodec::H265) {
      if (keyFrame) SetOn(surface.GetPtr(), L"HevcForcePictureType", AMFVariantInt64(2));
      feedback = L"HevcStatisticsFeedback";
      averageQp = L"HevcStatisticsFeedbackAvgQP";
      outputType = L"HevcOutputDataType";
    } else {
      // AV1 forces a key frame through another property and with another value than H.264 and
      // H.265 do.
      if (keyFrame) SetOn(surface.GetPtr(), L"Av1ForceFrameType", AMFVariantInt64(1));
      feedback = L"Av1StatisticsFeedback";
      averageQp = L"Av1StatisticsFeedbackAvgQIndex";
      outputType = L"Av1OutputFrameType";
    }
    // Statistics are requested on the surface as well as on the component; the average quantiser
    // read from the output further down comes from them.
    SetOn(surface.GetPtr(), feedback, AMFVariantBool(true));

    // A limit below one frame per second (or not a number) would make the duration infinite
    // or undefined: such a limit counts as one frame per second.
    double fps = control_.GetMaxFps();
    // Written as a negated comparison so that a NaN, for which every comparison is false, also
    // ends up as 1.
    if (!(fps >= 1.0)) fps = 1.0;
    // AMF counts time in units of 100 ns, ten million to the second. At 60 fps the duration is
    // 166,666 with the fraction cut off.
    const auto duration = static_cast<int64_t>(10'000'000.0 / fps);
    surface->SetPts(presentationTime_);
    surface->SetDuration(duration);
    // Summing the durations keeps time stamps rising without gaps when the frame rate limit
    // changes: at 60 fps they run 0, 166,666, 333,332.
    presentationTime_ += duration;

    if (AMF_RESULT result = component_->SubmitInput(surface.GetPtr()); result != AMF_OK) {
      log_->Log(Logger::Error, "SubmitInput failed: {}", static_cast<int32_t>(result));
      Release();
      return false;
    }
    AMFInterfacePtr_T<AMFBuffer> buffer;
    const TimeVal deadline = TimeVal::Now() + TimeVal::FromMilliseconds(kOutputTimeoutMs);
    // The first query comes before any pause, so a packet that is ready costs no wait. The
    // deadline is checked after a query, so a packet that arrives at the last moment is still
    // taken.
    for (;;) {
      AMFInterfacePtr_T<AMFData> data;
      const AMF_RESULT result = component_->QueryOutput(&data);
      // Success without data is no packet yet; it falls through to the deadline check just as
      // AMF_REPEAT does.
      if (result == AMF_OK && data) {
        void* asBuffer = nullptr;
        // The interface comes back with a reference of its own. The assignment below stores it
        // straight into the smart pointer, which takes that reference over instead of adding
        // another.
        if (data->QueryInterface(IID_AMFBuffer, &asBuffer) != AMF_OK || !asBuffer) {
          log_->Log(Logger::Error, "Output is not an AMF buffer");
          Release();
          return false;
        }
        *&buffer = static_cast<AMFBuffer*>(asBuffer);
        break;
      }
      if (result != AMF_OK && result != AMF_REPEAT) {
        log_->Log(Logger::Error, "QueryOutput failed: {}", static_cast<int32_t>(result));
        Release();
        return false;
      }
      if (TimeVal::Now() >= deadline) {
        log_->Log(Logger::Error, "QueryOutput timed out after {}ms", kOutputTimeoutMs);
        Release();
        return false;
      }
      SleepBetweenPolls();
    }
    const auto* bytes = static_cast<const uint8_t*>(buffer->GetNative());
    const size_t size = buffer->GetSize();
    // A null pointer is copied as zero bytes, whatever size the buffer reports.
    out.bytes.assign(bytes, bytes + (bytes ? size : 0));
    // An empty packet is not a failure of the session: it stays open, and the caller reports the
    // frame as dropped.
    if (out.bytes.empty()) return true;
    out.qp = static_cast<int32_t>(ReadInt(buffer.GetPtr(), averageQp, 0));
    // The value 0 marks a key frame. The fallback of 2 means that a failed read leaves the packet
    // unmarked.
    out.keyFrame = ReadInt(buffer.GetPtr(), outputType, 2) == 0;
    return true;
  }

 private:
  int32_t MinQpForLevel() { return control_.QualityTracker().ValueForLevel(); }
  // A tenth of the bitrate, so the buffer holds 100 ms of stream: 819,200 bits at 8,192,000 bit/s.
  static int32_t Vbv(int32_t bitrate) {
    return static_cast<int32_t>(static_cast<double>(bitrate) * 0.1);
  }

  void SetOn(AMFPropertyStorage* storage, const wchar_t* name, AMFVariantStruct value) {
    // A refused property is logged and otherwise ignored, so a runtime that lacks one of them can
    // still open the encoder.
    if (AMF_RESULT result = storage->SetProperty(name, value); result != AMF_OK)
      log_->Log(Logger::Error, "Failed to set AMF property: {}", static_cast<int32_t>(result));
  }
  // Integers are passed zero-extended from 32 bits.
  void SetInt(const wchar_t* name, int32_t value) {
    SetOn(component_.GetPtr(), name,
          AMFVariantInt64(static_cast<int64_t>(static_cast<uint32_t>(value))));
  }
  void SetBool(const wchar_t* name, bool value) {
    SetOn(component_.GetPtr(), name, AMFVariantBool(value));
  }
  void SetRate(const wchar_t* name, int32_t frameRate) {
    SetOn(component_.GetPtr(), name, AMFVariantRate(static_cast<uint32_t>(frameRate), 1));
  }

  // The opening configuration, in the order the runtime expects it.
  void SetProperties(int32_t b, int32_t f) {
    // Read once here and used for whichever codec is opened; Reconfigure reads it again when the
    // rates change.
    const int32_t qp = MinQpForLevel();
    // A range of 2 selects full range; other values, 0 among them, count as limited. H.264 takes
    // this as two booleans, H.265 as a boolean and a 0 or 1, AV1 as profile 7 or 1 for both input
    // and output.
    const bool fullRange = shape_.colorSpace.range == 2;
    switch (codec_) {
      case VideoCodec::H264:
        SetInt(L"Usage", 1);
        SetInt(L"QualityPreset", 1);
        SetInt(L"RateControlMethod", 3);
        SetInt(L"TargetBitrate", b);
        SetInt(L"PeakBitrate", b);
        SetInt(L"VBVBufferSize", Vbv(b));
        SetRate(L"FrameRate", f);
        SetInt(L"IDRPeriod", 0);
        SetInt(L"BPicturesPattern", 0);
        SetInt(L"MinQP", qp);
        SetBool(L"LowLatencyInternal", true);
        SetBool(L"EnforceHRD", true);
        SetBool(L"EnableVBAQ", true);
        SetBool(L"StatisticsFeedback", true);
        SetInt(L"QueryTimeout", 1000);
        SetBool(L"InputFullRangeColor", fullRange);
        SetBool(L"FullRangeColor", fullRange);
        break;
      case VideoCodec::H265:
        SetInt(L"HevcUsage", 1);
        SetInt(L"HevcQualityPreset", 10);
        SetInt(L"HevcRateControlMethod", 1);
        SetInt(L"HevcTargetBitrate", b);
        SetInt(L"HevcPeakBitrate", b);
        SetInt(L"HevcVBVBufferSize", Vbv(b));
        SetRate(L"HevcFrameRate", f);
        SetInt(L"HevcGOPSPerIDR", 0);
        SetInt(L"HevcGOPSize", 0);
        SetInt(L"HevcMinQP_I", qp);
        SetInt(L"HevcMinQP_P", qp);
        SetBool(L"LowLatencyInternal", true);
        SetBool(L"HevcEnforceHRD", true);
        SetBool(L"HevcEnableVBAQ", true);
        SetBool(L"HevcStatisticsFeedback", true);
        SetInt(L"HevcQueryTimeout", 1000);
        SetBool(L"HevcInputFullRangeColor", fullRange);
        SetInt(L"HevcNominalRange", fullRange ? 1 : 0);
        break;
      case VideoCodec::AV1:
        SetInt(L"Av1Usage", 2);
        SetInt(L"Av1QualityPreset", 100);
        SetInt(L"Av1RateControlMethod", 1);
        SetInt(L"Av1TargetBitrate", b);
        SetInt(L"Av1PeakBitrate", b);
        SetInt(L"Av1VBVBufferSize", Vbv(b));
        SetRate(L"Av1FrameRate", f);
        SetInt(L"Av1GOPSize", 0);
        SetInt(L"Av1MinQIndex_Intra", qp);
        SetInt(L"Av1MaxQIndex_Intra", 255);
        SetInt(L"Av1MinQIndex_Inter", qp);
        SetInt(L"Av1MaxQIndex_Inter", 255);
        SetInt(L"Av1EncodingLatencyMode", 3);
        SetBool(L"Av1EnforceHRD", true);
        SetInt(L"Av1AQMode", 1);
        SetBool(L"Av1StatisticsFeedback", true);
        SetInt(L"Av1AlignmentMode", 3);
        SetInt(L"Av1QueryTimeout", 1000);
        SetInt(L"Av1InputColorProfile", fullRange ? 7 : 1);
        SetInt(L"Av1OutputColorProfile", fullRange ? 7 : 1);
        break;
      default:
        break;
    }
  }

  dx::ComPtr<dx::ID3D11Device> device_;
  AMFInterfacePtr_T<AMFContext> context_;
  AMFInterfacePtr_T<AMFComponent> component_;
  bool initialised_ = false;
  int32_t lastBitrate_ = 0, lastFrameRate_ = 0;
  // Time stamp of the next surface in 100 ns units, starting from 0 in each session.
  int64_t presentationTime_ = 0;
  std::unique_ptr<HwEncoderCompositor> compositor_;
};

}  // namespace

AMFFactory* AMFInit() {
  RuntimeState& state = Runtime();
  std::lock_guard lock(state.mutex);
  if (state.resolved) return state.factory;
  // Set before the load is tried, so a failure is remembered as well and later calls return null
  // without touching the library again.
  state.resolved = true;
  auto init = reinterpret_cast<AMFInit_Fn>(LoadSystemLibraryProc("AMFInit", u"amfrt64.dll"));
  AMFFactory* factory = nullptr;
  // The factory is kept only when the runtime reports success; a missing entry point or a refused
  // version leaves it null.
  if (init && init(AMF_FULL_VERSION, &factory) == AMF_OK) state.factory = factory;
  return state.factory;
}

namespace amd_testing {

void ResetAMFInit() {
  std::lock_guard lock(Runtime().mutex);
  Runtime().resolved = false;
  Runtime().factory = nullptr;
}

void SetOutputPollSleep(std::function<void(std::chrono::milliseconds)> sleep) {
  std::lock_guard lock(Runtime().mutex);
  Runtime().sleep = std::move(sleep);
}

}  // namespace amd_testing

RtcAMDEncoderFactory::RtcAMDEncoderFactory(const LogComponentPtr& parent)
    : log_(parent->CreateChild("amd_enc_f")) {}

std::unique_ptr<RtcVideoEncoderInterface> RtcAMDEncoderFactory::Create(const std::string& id) {
  // Only the id is compared here. An id that matches gives an encoder even on a machine without
  // the GPU; the failure then shows when it opens.
  for (const CodecIdentity* identity : {&kAvc, &kHevc, &kAv1})
    if (id == identity->id) return std::make_unique<AMDEncoder>(log_, identity->codec);
  return nullptr;
}

std::vector<RtcVideoEncoderDescription> RtcAMDEncoderFactory::GetEncoders() {
  std::lock_guard lock(mutex_);
  if (!probed_) {
    // The probe runs on a pool thread while this caller waits with mutex_ held, so concurrent
    // callers share one probe. ProbeEncoders is static and must not call back into GetEncoders,
    // which would deadlock.
    ThreadPool::Get(ThreadPriority::Normal)->RunSync([this] { encoders_ = ProbeEncoders(log_); });
    // An empty list counts as probed too; this factory does not look again.
    probed_ = true;
  }
  return encoders_;
}

std::vector<RtcVideoEncoderDescription> RtcAMDEncoderFactory::ProbeEncoders(
    const LogComponentPtr& log) {
  DxgiAdapterManager manager(log);
  auto adapter = manager.GetAdapterDeviceForVendors({kAmdVendor, kAmdAlternativeVendor});
  if (!adapter) {
    log->Log(Logger::Info, "No AMD adapter found");
    return {};
  }
  AMFFactory* factory = AMFInit();
  if (!factory) {
    log->Log(Logger::Info, "AMF runtime not available");
    return {};
  }
  AMFInterfacePtr_T<AMFContext> context;
  if (AMF_RESULT result = factory->CreateContext(&context); result != AMF_OK || !context) {
    log->Log(Logger::Error, "Failed to create AMF context for probing: {}",
             static_cast<int32_t>(result));
    return {};
  }
  if (AMF_RESULT result = context->InitDX11(adapter->device.Get(), AMF_DX11_0); result != AMF_OK) {
    log->Log(Logger::Error, "AMF InitDX11 failed during probing: {}", static_cast<int32_t>(result));
    return {};
  }
  std::vector<RtcVideoEncoderDescription> list;
  // The order of the list is H.265, H.264, AV1. Making the component is the whole test: it is not
  // initialised, so no encode size or bitrate is needed.
  for (const CodecIdentity* identity : {&kHevc, &kAvc, &kAv1}) {
    AMFInterfacePtr_T<AMFComponent> component;
    // A codec that the runtime does not make is skipped without a log entry, and the others are
    // still tried.
    if (factory->CreateComponent(context.GetPtr(), identity->component, &component) != AMF_OK ||
        !component)
      continue;
    list.push_back({identity->codec, 2, identity->id, identity->displayName, {PixelFormat::I420}});
    component->Terminate();
    log->Log(Logger::Info, "AMD encoder available: {}", identity->id);
  }
  context->Terminate();
  return list;
}

}  // namespace zarn
