// The AMD encoder runtime: contexts on vendor 0x1002/0x1022 stand-in devices, encoder components
// configured through their property stores, surfaces over stand-in textures read from their CPU
// memory, every picture encoded by the shared codec core.

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dx/internal/Textures.h"
#include "gpu/GpuSim.h"
#include "gpu/internal/CodecCore.h"
#include "gpu/internal/Journal.h"
#include "win32/LoaderSim.h"
#include "win32/internal/Call.h"

namespace gpu {
namespace {

using namespace amf;

// InitDX11 accepts a device of either vendor id. DeviceVendor answers 0 for a foreign object or a
// removed adapter, so those end in AMF_NO_DEVICE too.
constexpr uint32_t kAmd = 0x1002, kAmdAlternative = 0x1022;

// Raised and lowered by the Object constructor and destructor. Factory does not derive from
// Object, so its one lasting instance never shows in the count.
std::atomic<int> g_liveObjects{0};

// Settings shared by the whole runtime. The mutex guards both fields, because the sim functions
// write them while runtime calls read them and use up the output steps.
struct State {
  std::mutex mutex;
  sim::AmfCapabilities caps;
  std::deque<sim::AmfOutputStep> output;
};

// Built on first use and never deleted, so the pointer the reset hook captured stays valid. A
// reset restores default capabilities and drops the script, but leaves live objects alone.
State& S() {
  static State* state = [] {
    auto* s = new State;
    detail::OnGpuReset([s] {
      std::lock_guard lock(s->mutex);
      s->caps = {};
      s->output.clear();
    });
    return s;
  }();
  return *state;
}

// Accepts null and gives an empty text, which matters because SetProperty, GetProperty and
// CreateComponent narrow the name before they check it. Characters from 0x80 up become '?'.
std::string Narrow(const wchar_t* text) {
  std::string out;
  for (; text && *text; ++text) out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
  return out;
}

// The value as type and content for the call record: a rate of 60 over 1 reads "rate:60/1", and a
// string variant with a null pointer reads "string:".
std::string VariantText(const AMFVariantStruct& v) {
  switch (v.type) {
    case AMF_VARIANT_BOOL:
      return v.boolValue ? "bool:1" : "bool:0";
    case AMF_VARIANT_INT64:
      return "int64:" + std::to_string(v.int64Value);
    case AMF_VARIANT_DOUBLE:
      return "double:" + std::to_string(v.doubleValue);
    case AMF_VARIANT_RATE:
      return "rate:" + std::to_string(v.rateValue.num) + "/" + std::to_string(v.rateValue.den);
    case AMF_VARIANT_STRING:
      return std::string("string:") + (v.stringValue ? v.stringValue : "");
    default:
      return "empty";
  }
}

// A property value with its own copy of a text.
struct Stored {
  // For a string, value.stringValue points into text of the same entry. Copying a Stored would
  // leave the copy pointing at the source's text; map nodes stay in place, so the pointer holds.
  AMFVariantStruct value;
  std::string text;
};

// Reference counting and the property store every object shares.
template <class Base>
class Object : public Base {
 public:
  Object() { ++g_liveObjects; }
  ~Object() override { --g_liveObjects; }
  long Acquire() override { return ++refs_; }
  long Release() override {
    // Decide on the decremented value, not on a second read of refs_, since another thread may
    // change the count in between. The count starts at 1, so a creator owns one reference.
    const long left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  AMF_RESULT SetProperty(const wchar_t* name, AMFVariantStruct value) override {
    win32::detail::ApiCall call("SetProperty", Narrow(name), Kind() + " " + VariantText(value));
    // A code from Fault() becomes the result before arguments are checked or state changes. The
    // other entry points that ask for a fault keep the same order.
    if (auto code = call.Fault()) return call.Return(static_cast<AMF_RESULT>(*code));
    if (!name) return call.Return(AMF_INVALID_POINTER);
    std::lock_guard lock(mutex_);
    Stored& stored = properties_[name];
    stored.value = value;
    // The caller's text may be gone after the return, so the entry keeps a copy and the variant is
    // pointed at it. A null string is stored as an empty one.
    if (value.type == AMF_VARIANT_STRING) {
      stored.text = value.stringValue ? value.stringValue : "";
      stored.value.stringValue = stored.text.c_str();
    }
    // Runs with mutex_ held, and std::mutex is not recursive: an override that calls Int, Rate or
    // Put on the same object would deadlock.
    OnSet(name);
    return call.Return(AMF_OK);
  }
  AMF_RESULT GetProperty(const wchar_t* name, AMFVariantStruct* value) override {
    win32::detail::ApiCall call("GetProperty", Narrow(name), Kind());
    if (auto code = call.Fault()) return call.Return(static_cast<AMF_RESULT>(*code));
    if (!name || !value) return call.Return(AMF_INVALID_POINTER);
    // A string variant is handed out pointing at the stored copy, so its text lasts only until the
    // property is set again or the object is freed.
    std::lock_guard lock(mutex_);
    auto found = properties_.find(name);
    if (found == properties_.end()) return call.Return(AMF_NOT_FOUND);
    *value = found->second.value;
    return call.Return(AMF_OK);
  }

  // The property as an integer, or `fallback` when it is absent or not a number.
  int64_t Int(const std::wstring& name, int64_t fallback = 0) {
    std::lock_guard lock(mutex_);
    auto found = properties_.find(name);
    int64_t value = 0;
    if (found == properties_.end() || found->second.value.type == AMF_VARIANT_EMPTY ||
        AMFVariantToInt64(found->second.value, &value) != AMF_OK)
      return fallback;
    return value;
  }
  std::optional<AMFRate> Rate(const std::wstring& name) {
    // Only a variant of rate type counts. A frame rate set as a plain integer gives nullopt, and
    // Component::Settings then falls back to 30.
    std::lock_guard lock(mutex_);
    auto found = properties_.find(name);
    if (found == properties_.end() || found->second.value.type != AMF_VARIANT_RATE)
      return std::nullopt;
    return found->second.value.rateValue;
  }
  // Sets a property from inside the runtime (not journalled).
  void Put(const std::wstring& name, AMFVariantStruct value) {
    // Neither copies a text nor calls OnSet, so a string variant would keep the pointer it came
    // with. SubmitInput passes integers only.
    std::lock_guard lock(mutex_);
    properties_[name].value = value;
  }

 protected:
  virtual std::string Kind() const = 0;
  virtual void OnSet(const std::wstring&) {}

  std::mutex mutex_;

 private:
  std::atomic<long> refs_{1};
  std::map<std::wstring, Stored> properties_;
};

// Answers the object's own interface and the common AMFData one, adding a reference for the
// caller. The stored pointer is the concrete T*, which lets SubmitInput read it straight into a
// Surface*.
template <class T>
AMF_RESULT Answer(T* self, const win32::GUID& iid, const win32::GUID& own, void** out) {
  if (!out) return AMF_INVALID_POINTER;
  if (iid == own || iid == IID_AMFData) {
    self->Acquire();
    *out = self;
    return AMF_OK;
  }
  *out = nullptr;
  return AMF_NO_INTERFACE;
}

// Adds timing to a counted object. The values are kept as given, without conversion or checks, and
// SubmitInput copies them from surface to buffer so that a caller can match output to input.
template <class Base>
class DataObject : public Object<Base> {
 public:
  void SetPts(int64_t pts) override { pts_ = pts; }
  int64_t GetPts() override { return pts_; }
  void SetDuration(int64_t duration) override { duration_ = duration; }
  int64_t GetDuration() override { return duration_; }

 private:
  int64_t pts_ = 0, duration_ = 0;
};

// Encoded bytes, fixed at construction, so the GetNative pointer holds as long as the buffer
// lives. An empty buffer has size 0 and its pointer must not be read.
class Buffer final : public DataObject<AMFBuffer> {
 public:
  explicit Buffer(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  AMF_RESULT QueryInterface(const win32::GUID& iid, void** out) override {
    return Answer(this, iid, IID_AMFBuffer, out);
  }
  size_t GetSize() override { return bytes_.size(); }
  void* GetNative() override { return bytes_.data(); }

 private:
  std::string Kind() const override { return "buffer"; }
  std::vector<uint8_t> bytes_;
};

// Keeps references to the texture and its device, not a copy of the pixels: the texture must still
// hold the picture when SubmitInput encodes it. Both may be null, as QueryOutput does for its
// NotABuffer answer.
class Surface final : public DataObject<AMFSurface> {
 public:
  Surface(dx::ID3D11Texture2D* texture, dx::ID3D11Device* device)
      : texture_(texture), device_(device) {}
  AMF_RESULT QueryInterface(const win32::GUID& iid, void** out) override {
    return Answer(this, iid, IID_AMFSurface, out);
  }
  AMF_SURFACE_FORMAT GetFormat() override { return AMF_SURFACE_BGRA; }
  dx::ID3D11Texture2D* Texture() const { return texture_.Get(); }
  dx::ID3D11Device* Device() const { return device_.Get(); }

 private:
  std::string Kind() const override { return "surface"; }
  dx::ComPtr<dx::ID3D11Texture2D> texture_;
  dx::ComPtr<dx::ID3D11Device> device_;
};

// Ties the runtime to one device. A null device_ means not initialised: surfaces and components
// are refused until InitDX11 succeeds, and after Terminate InitDX11 may be called again.
class Context final : public Object<AMFContext> {
 public:
  AMF_RESULT QueryInterface(const win32::GUID&, void** out) override {
    if (out) *out = nullptr;
    return AMF_NO_INTERFACE;
  }
  AMF_RESULT Terminate() override {
    win32::detail::ApiCall call("Terminate", "context");
    std::lock_guard lock(mutex_);
    // Surfaces made earlier keep their own device reference, but SubmitInput compares it with this
    // one and from now on answers AMF_INVALID_ARG for them.
    device_ = nullptr;
    return call.Return(AMF_OK);
  }
  AMF_RESULT InitDX11(void* device, AMF_DX_VERSION version) override {
    win32::detail::ApiCall call("InitDX11", {}, std::to_string(version));
    if (auto code = call.Fault()) return call.Return(static_cast<AMF_RESULT>(*code));
    if (version != AMF_DX11_0 && version != AMF_DX11_1) return call.Return(AMF_NOT_SUPPORTED);
    if (!device) return call.Return(AMF_INVALID_ARG);
    auto* d3d = static_cast<dx::ID3D11Device*>(device);
    const uint32_t vendor = dx::detail::DeviceVendor(d3d);
    if (vendor != kAmd && vendor != kAmdAlternative) return call.Return(AMF_NO_DEVICE);
    std::lock_guard lock(mutex_);
    // Checked after the vendor, so a second call with a device of another vendor answers
    // AMF_NO_DEVICE and not AMF_ALREADY_INITIALIZED.
    if (device_) return call.Return(AMF_ALREADY_INITIALIZED);
    device_ = d3d;
    return call.Return(AMF_OK);
  }
  AMF_RESULT CreateSurfaceFromDX11Native(void* texture, AMFSurface** surface,
                                         AMFSurfaceObserver* observer) override {
    win32::detail::ApiCall call("CreateSurfaceFromDX11Native");
    if (auto code = call.Fault()) return call.Return(static_cast<AMF_RESULT>(*code));
    if (!texture || !surface) return call.Return(AMF_INVALID_POINTER);
    if (observer) return call.Return(AMF_NOT_IMPLEMENTED);
    std::lock_guard lock(mutex_);
    if (!device_) return call.Return(AMF_NOT_INITIALIZED);
    auto* tex = static_cast<dx::ID3D11Texture2D*>(texture);
    dx::D3D11_TEXTURE2D_DESC desc{};
    const bool isTexture = dx::detail::ReadTextureMemory(
        tex, [&](const dx::D3D11_TEXTURE2D_DESC& d, const uint8_t*, dx::UINT) { desc = d; });
    dx::ComPtr<dx::ID3D11Device> owner;
    if (isTexture) tex->GetDevice(owner.GetAddressOf());
    if (!isTexture || owner.Get() != device_.Get()) return call.Return(AMF_INVALID_ARG);
    if (desc.Format != dx::DXGI_FORMAT_B8G8R8A8_UNORM) return call.Return(AMF_INVALID_FORMAT);
    *surface = new Surface(tex, device_.Get());
    return call.Return(AMF_OK);
  }
  // The pointer is borrowed, without a reference. Callers here only compare it or test it for
  // null.
  dx::ID3D11Device* Device() {
    std::lock_guard lock(mutex_);
    return device_.Get();
  }

 private:
  std::string Kind() const override { return "context"; }
  dx::ComPtr<dx::ID3D11Device> device_;
};

// The property names of one codec.
struct Names {
  const wchar_t* bitrate;
  const wchar_t* frameRate;
  const wchar_t* minQp;
  const wchar_t* forceType;
  int64_t forceKey;  // the force value that asks for an IDR (key) picture
  const wchar_t* feedback;
  const wchar_t* averageQp;
  const wchar_t* outputType;
};

// Any codec other than H264 and HEVC gets the AV1 names. The force value differs too: 2 asks for a
// key picture with H264 and HEVC, 1 with AV1.
const Names& NamesOf(detail::Codec codec) {
  static const Names kAvc{L"TargetBitrate",
                          L"FrameRate",
                          L"MinQP",
                          L"ForcePictureType",
                          2,
                          L"StatisticsFeedback",
                          L"StatisticsFeedbackAvgQP",
                          L"OutputDataType"};
  static const Names kHevc{L"HevcTargetBitrate",
                           L"HevcFrameRate",
                           L"HevcMinQP_I",
                           L"HevcForcePictureType",
                           2,
                           L"HevcStatisticsFeedback",
                           L"HevcStatisticsFeedbackAvgQP",
                           L"HevcOutputDataType"};
  static const Names kAv1{L"Av1TargetBitrate",
                          L"Av1FrameRate",
                          L"Av1MinQIndex_Intra",
                          L"Av1ForceFrameType",
                          1,
                          L"Av1StatisticsFeedback",
                          L"Av1StatisticsFeedbackAvgQIndex",
                          L"Av1OutputFrameType"};
  return codec == detail::Codec::H264 ? kAvc : codec == detail::Codec::HEVC ? kHevc : kAv1;
}

// An encoder with room for one finished picture. After Init, SubmitInput encodes at once and parks
// the result in pending_; QueryOutput must collect it before the next submit is taken. Terminate
// drops core and picture but keeps the properties, so Init can follow again.
class Component final : public Object<AMFComponent> {
 public:
  Component(Context* context, detail::Codec codec, std::string id)
      : context_(context), codec_(codec), id_(std::move(id)) {
    // The component keeps a raw context pointer, so it holds a reference until its destructor. The
    // session is recorded here, before Init, so a component that is never initialised appears as
    // well.
    context_->Acquire();
    sim::SessionRecord record;
    record.runtime = "amf";
    record.codec = detail::CodecName(codec);
    record_ = detail::AddSession(record);
  }
  ~Component() override {
    Discard();
    detail::UpdateSession(record_, [](sim::SessionRecord& r) { r.open = false; });
    context_->Release();
  }
  AMF_RESULT QueryInterface(const win32::GUID&, void** out) override {
    if (out) *out = nullptr;
    return AMF_NO_INTERFACE;
  }

  AMF_RESULT Init(AMF_SURFACE_FORMAT format, int32_t width, int32_t height) override {
    win32::detail::ApiCall call(
        "Init", id_,
        std::to_string(format) + " " + std::to_string(width) + "x" + std::to_string(height));
    if (auto code = call.Fault()) return call.Return(static_cast<AMF_RESULT>(*code));
    if (format != AMF_SURFACE_BGRA) return call.Return(AMF_INVALID_FORMAT);
    if (width <= 0 || height <= 0) return call.Return(AMF_INVALID_ARG);
    if (core_) return call.Return(AMF_ALREADY_INITIALIZED);
    // No core exists yet, so Settings cannot supply a size; the arguments fill it in. core_ is
    // assigned only on success, which leaves a failed Init free to be retried.
    detail::CodecSettings settings = Settings();
    settings.width = width;
    settings.height = height;
    std::string error;
    auto core = detail::CodecCore::Create(settings, &error);
    if (!core) return call.Return(AMF_INVALID_ARG);
    core_ = std::move(core);
    // Properties set before Init are already part of the new core, so the first SubmitInput must
    // not count them as a reconfiguration.
    changed_ = false;
    // These two values go to the session record only, not to the core, and are read just here. An
    // unset one reads as 0, and AV1 has its own property name for adaptive quantization.
    const auto vbv = static_cast<uint32_t>(Int(Prefix() + L"VBVBufferSize"));
    const bool aq =
        Int(codec_ == detail::Codec::AV1 ? L"Av1AQMode" : Prefix() + L"EnableVBAQ") != 0;
    detail::UpdateSession(record_, [&](sim::SessionRecord& r) {
      r.width = width;
      r.height = height;
      r.initialized = true;
      r.settings = settings;
      r.vbvBufferSize = vbv;
      r.adaptiveQuantization = aq;
    });
    return call.Return(AMF_OK);
  }

  AMF_RESULT Terminate() override {
    win32::detail::ApiCall call("Terminate", id_);
    Discard();
    detail::UpdateSession(record_, [](sim::SessionRecord& r) { r.initialized = false; });
    return call.Return(AMF_OK);
  }

  AMF_RESULT SubmitInput(AMFData* data) override {
    win32::detail::ApiCall call("SubmitInput", id_);
    if (auto code = call.Fault()) return call.Return(static_cast<AMF_RESULT>(*code));
    if (!data) return call.Return(AMF_INVALID_POINTER);
    if (!core_) return call.Return(AMF_NOT_INITIALIZED);
    Surface* surface = nullptr;
    if (data->QueryInterface(IID_AMFSurface, reinterpret_cast<void**>(&surface)) != AMF_OK)
      return call.Return(AMF_INVALID_ARG);
    // Takes over the reference QueryInterface added, so the early returns below need no Release of
    // their own.
    AMFInterfacePtr_T<Surface> hold;
    *&hold = surface;
    call.SetArgs("pts:" + std::to_string(surface->GetPts()) +
                 " duration:" + std::to_string(surface->GetDuration()));
    if (surface->Device() != context_->Device()) return call.Return(AMF_INVALID_ARG);
    // Refused before reconfiguring or encoding, so nothing is lost: the caller fetches the output
    // and submits the same surface again.
    if (pending_) return call.Return(AMF_INPUT_FULL);
    const Names& names = NamesOf(codec_);
    // Property changes wait for the next picture, so several sets in a row cost one Reconfigure
    // and count once. If it fails, changed_ stays true and the next submit tries again.
    if (changed_) {
      const detail::CodecSettings settings = Settings();
      if (!core_->Reconfigure(settings.bitrate, settings.frameRate, settings.minQp))
        return call.Return(AMF_INVALID_ARG);
      changed_ = false;
      detail::UpdateSession(record_, [&](sim::SessionRecord& r) {
        r.settings = core_->Settings();
        ++r.reconfigurations;
      });
    }
    // The request is read from the surface, so it holds for this picture only. An absent property
    // reads 0, which matches neither codec's force value.
    const bool forceKey = surface->Int(names.forceType) == names.forceKey;
    detail::EncodedPicture picture;
    std::string error;
    if (!detail::EncodeTexture(*core_, surface->Texture(), forceKey, &picture, &error))
      return call.Return(AMF_FAIL);
    const detail::CodecSettings& settings = core_->Settings();
    // Must come before the bytes are moved into the buffer below, or the recorded size would no
    // longer be the picture's.
    detail::RecordEncode({"amf", detail::CodecName(codec_), settings.width, settings.height,
                          picture.type == detail::PictureType::Idr, picture.averageQp,
                          picture.bytes.size()});
    auto* buffer = new Buffer(std::move(picture.bytes));
    buffer->SetPts(surface->GetPts());
    buffer->SetDuration(surface->GetDuration());
    // Output type as a number: 0 for an IDR picture, 1 for another intra picture, 2 for the rest.
    const int64_t type = picture.type == detail::PictureType::Idr     ? 0
                         : picture.type == detail::PictureType::Intra ? 1
                                                                      : 2;
    buffer->Put(names.outputType, AMFVariantInt64(type));
    if (surface->Int(names.feedback) != 0)
      buffer->Put(names.averageQp, AMFVariantInt64(picture.averageQp));
    pending_ = buffer;
    return call.Return(AMF_OK);
  }

  AMF_RESULT QueryOutput(AMFData** data) override {
    win32::detail::ApiCall call("QueryOutput", id_);
    if (auto code = call.Fault()) return call.Return(static_cast<AMF_RESULT>(*code));
    if (!data) return call.Return(AMF_INVALID_POINTER);
    *data = nullptr;
    if (!core_) return call.Return(AMF_NOT_INITIALIZED);
    std::optional<sim::AmfOutputStep> step;
    {
      auto& s = S();
      std::lock_guard lock(s.mutex);
      // A step with count 2 is used twice: 2 becomes 1 and it stays, 1 becomes 0 and it is popped.
      // A count of 0 is not decremented, so that step repeats until the script is replaced or
      // reset. The copy in step outlives the pop.
      if (!s.output.empty()) {
        step = s.output.front();
        if (s.output.front().count > 0 && --s.output.front().count == 0) s.output.pop_front();
      }
    }
    // A scripted step wins over the real state. Without one, the answer is the waiting picture, or
    // AMF_REPEAT when there is none.
    const sim::AmfOutput kind = step       ? step->kind
                                : pending_ ? sim::AmfOutput::Data
                                           : sim::AmfOutput::Repeat;
    switch (kind) {
      // The reference in pending_ passes to the caller, so it is cleared without a Release. A
      // scripted Data step with no picture waiting gives AMF_OK and a null pointer.
      case sim::AmfOutput::Data:
        *data = pending_;
        pending_ = nullptr;
        return call.Return(AMF_OK);
      // AMF_OK with a null pointer. The waiting picture stays, so SubmitInput keeps answering
      // AMF_INPUT_FULL until a later query removes it.
      case sim::AmfOutput::Nothing:
        return call.Return(AMF_OK);
      case sim::AmfOutput::Repeat:
        return call.Return(AMF_REPEAT);
      case sim::AmfOutput::Empty:
        // In place of the submitted picture, if any.
        if (pending_) pending_->Release();
        pending_ = nullptr;
        *data = new Buffer({});
        return call.Return(AMF_OK);
      // A surface refuses the buffer interface, which lets a caller's handling of a failed
      // QueryInterface be exercised. The waiting picture is kept.
      case sim::AmfOutput::NotABuffer: {
        auto* other = new Surface(nullptr, nullptr);
        *data = other;
        return call.Return(AMF_OK);
      }
      case sim::AmfOutput::Error:
        // step is set here, because without a script the kind is Data or Repeat.
        return call.Return(static_cast<AMF_RESULT>(step->error));
    }
    return call.Return(AMF_UNEXPECTED);
  }

 private:
  std::string Kind() const override { return "component"; }
  std::wstring Prefix() const {
    return codec_ == detail::Codec::H264 ? L"" : codec_ == detail::Codec::HEVC ? L"Hevc" : L"Av1";
  }
  // SetProperty calls this under mutex_, so it only raises a flag. Other properties, such as the
  // colour range, do not trigger a reconfiguration.
  void OnSet(const std::wstring& name) override {
    const Names& names = NamesOf(codec_);
    if (name == names.bitrate || name == names.frameRate || name == names.minQp) changed_ = true;
  }
  // What the properties ask of the codec.
  detail::CodecSettings Settings() {
    const Names& names = NamesOf(codec_);
    detail::CodecSettings settings;
    settings.codec = codec_;
    // The size has no property, so once a core exists it is taken from there.
    if (core_) {
      settings.width = core_->Settings().width;
      settings.height = core_->Settings().height;
    }
    settings.bitrate = static_cast<uint32_t>(Int(names.bitrate, 5'000'000));
    const std::optional<AMFRate> rate = Rate(names.frameRate);
    // Whole frames per second, rounded down: 60000/1001 gives 59, and 1/2 gives 0, which is raised
    // to 1. A missing rate or a zero denominator gives 30.
    settings.frameRate = rate && rate->den ? std::max<uint32_t>(rate->num / rate->den, 1) : 30;
    settings.minQp = static_cast<uint32_t>(Int(names.minQp));
    settings.colour.present = true;
    // Each codec states full range its own way: any nonzero value, exactly 1, or profile 7. Left
    // unset, all three come out as not full range.
    switch (codec_) {
      case detail::Codec::H264:
        settings.colour.fullRange = Int(L"FullRangeColor") != 0;
        break;
      case detail::Codec::HEVC:
        settings.colour.fullRange = Int(L"HevcNominalRange") == 1;
        break;
      case detail::Codec::AV1:
        settings.colour.fullRange = Int(L"Av1OutputColorProfile", 1) == 7;
        break;
    }
    return settings;
  }
  // The component's own calls come from one thread at a time, as the runtime requires.
  void Discard() {
    // Gives back the reference of a picture nobody collected. Both members end up null, so the
    // destructor may run this again after Terminate.
    if (pending_) pending_->Release();
    pending_ = nullptr;
    core_.reset();
  }

  Context* context_;
  detail::Codec codec_;
  std::string id_;
  size_t record_ = 0;
  std::unique_ptr<detail::CodecCore> core_;
  bool changed_ = false;
  Buffer* pending_ = nullptr;  // one reference, handed to QueryOutput
};

class Factory final : public AMFFactory {
 public:
  AMF_RESULT CreateContext(AMFContext** context) override {
    win32::detail::ApiCall call("CreateContext");
    if (auto code = call.Fault()) return call.Return(static_cast<AMF_RESULT>(*code));
    if (!context) return call.Return(AMF_INVALID_POINTER);
    *context = new Context;
    return call.Return(AMF_OK);
  }
  AMF_RESULT CreateComponent(AMFContext* context, const wchar_t* id,
                             AMFComponent** component) override {
    win32::detail::ApiCall call("CreateComponent", Narrow(id));
    if (auto code = call.Fault()) return call.Return(static_cast<AMF_RESULT>(*code));
    if (!context || !id || !component) return call.Return(AMF_INVALID_POINTER);
    // Component needs the concrete Context for Device(), so a context of another class is refused.
    auto* ours = dynamic_cast<Context*>(context);
    if (!ours) return call.Return(AMF_INVALID_ARG);
    if (!ours->Device()) return call.Return(AMF_NOT_INITIALIZED);
    const std::wstring name = id;
    std::optional<detail::Codec> codec;
    if (name == L"AMFVideoEncoderVCE_AVC") codec = detail::Codec::H264;
    if (name == L"AMFVideoEncoderHW_HEVC") codec = detail::Codec::HEVC;
    if (name == L"AMFVideoEncoderHW_AV1") codec = detail::Codec::AV1;
    {
      auto& s = S();
      std::lock_guard lock(s.mutex);
      // The name must be one of the three known here and also be listed in the installed
      // capabilities; otherwise the answer is AMF_NOT_SUPPORTED.
      bool offered = false;
      for (const auto& c : s.caps.components) offered = offered || c == name;
      if (!codec || !offered) return call.Return(AMF_NOT_SUPPORTED);
    }
    *component = new Component(ours, *codec, Narrow(id));
    return call.Return(AMF_OK);
  }
};

// The top 16 bits of the version must equal the runtime's, while the lower bits may be older but
// not newer. The check reads the capabilities at each call, so a later InstallAmf changes the
// answer.
AMF_RESULT InitEntry(uint64_t version, AMFFactory** factory) {
  win32::detail::ApiCall call("AMFInit", {}, std::to_string(version));
  if (auto code = call.Fault()) return call.Return(static_cast<AMF_RESULT>(*code));
  if (!factory) return call.Return(AMF_INVALID_POINTER);
  {
    auto& s = S();
    std::lock_guard lock(s.mutex);
    // Built against a newer interface than this runtime's.
    if (version > s.caps.version || (version >> 48) != (s.caps.version >> 48))
      return call.Return(AMF_NOT_SUPPORTED);
  }
  // One factory serves every caller and is never deleted, so the pointer needs no release and
  // stays valid for the life of the process.
  static Factory* instance = new Factory;
  *factory = instance;
  return call.Return(AMF_OK);
}

}  // namespace

namespace sim {

// Capabilities are in place before the module can be found. Calling again replaces them for later
// AMFInit and CreateComponent calls; existing components carry on unchanged.
void InstallAmf(AmfCapabilities capabilities) {
  {
    auto& s = S();
    std::lock_guard lock(s.mutex);
    s.caps = std::move(capabilities);
  }
  win32::sim::RegisterModule("amfrt64.dll",
                             {{"AMFInit", reinterpret_cast<win32::FARPROC>(&InitEntry)}});
}

// Replaces whatever was left of the previous script. All components share it, so each step goes to
// whichever QueryOutput call comes next.
void ScriptAmfOutput(std::vector<AmfOutputStep> steps) {
  auto& s = S();
  std::lock_guard lock(s.mutex);
  s.output.assign(steps.begin(), steps.end());
}

// A finished picture still waiting in a component counts as well, until it is collected and
// released or the component drops it.
int AmfLiveObjects() { return g_liveObjects.load(); }

}  // namespace sim
}  // namespace gpu
