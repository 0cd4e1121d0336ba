// The DirectX stand-in: adapters from the scripted list, devices whose textures are process
// memory, and a pipeline that runs the registered CPU models of the bound shaders.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "dx/D3D11.h"
#include "dx/DxSim.h"
#include "dx/Kmt.h"
#include "dx/ShaderModels.h"
#include "dx/internal/Textures.h"
#include "win32/ComSim.h"
#include "win32/LoaderSim.h"
#include "win32/internal/Call.h"
#include "win32/internal/Display.h"
#include "win32/internal/HandleTable.h"
#include "win32/internal/Sessions.h"

namespace dx {
namespace {

using win32::E_INVALIDARG;
using win32::E_NOINTERFACE;
using win32::E_POINTER;
using win32::S_FALSE;
using win32::S_OK;

// ---- Process state ------------------------------------------------------------------------

struct AdapterEntry {
  sim::Adapter info;
  // A removed adapter keeps its entry, so that RestoreAdapter can bring it back under the same
  // LUID. Enumeration skips it and shifts the indices: with the first of three adapters removed,
  // index 0 is the second one.
  bool removed = false;
  // Tells apart successive lives of one LUID. Adapter and Device objects remember the number they
  // were made with and count as lost once it differs, so a device from before a removal stays
  // removed after the adapter is restored.
  int generation = 0;
  // Unscripted, the adapter drives every monitor of the display system as it is at each
  // enumeration, as the one GPU of a machine does; scripted adapters keep the given outputs.
  bool followsDisplays = false;
};

// The CPU functions that stand for shaders, by tag, with one map per stage, so the same tag may
// name a compute, a vertex and a pixel model. A mutex of its own guards them, apart from the one
// in State.
struct Models {
  struct Compute {
    // Threads per group in x, y and z, as numthreads declares them in a shader; Dispatch
    // multiplies the group counts by these.
    UINT threads[3];
    ComputeModel run;
  };
  std::mutex mutex;
  std::map<std::string, Compute> compute;
  std::map<std::string, VertexModel> vertex;
  std::map<std::string, PixelModel> pixel;
};

// The storage behind a texture. Rows lie `pitch` bytes apart, and a bi-planar format has its
// chroma rows right after the luma rows with the same pitch. Textures opened from a shared handle
// point to the same Memory, so a write through one is seen by the others at once.
struct Memory {
  std::vector<uint8_t> bytes;
  UINT pitch = 0;
};

// What the whole process shares, guarded by `mutex`. The mutex is not recursive: functions that
// are handed a State& expect the caller to hold it, and code that holds it must not call something
// that locks it again, such as Device::Removed or Output::Setup.
struct State {
  std::mutex mutex;
  std::vector<AdapterEntry> adapters;
  int generation = 0;
  // Flag bits that CreateTexture2D turns down while `refuse` is set. The separate switch is needed
  // because zero bits are a valid request that matches every texture.
  UINT refuseBind = 0, refuseMisc = 0;
  bool refuse = false;
  // How many S_FALSE answers a query gives after its End; copied into the query at that moment, so
  // a later change leaves queries already ended alone.
  int queryPending = 0;
  bool debugLayer = false;
  int devicesCreated = 0;
  // -1 until D3DKMTSetProcessSchedulingPriorityClass stores a class.
  int schedulingClass = -1;
  // What a legacy shared handle names. The weak reference means that the handle doesn't keep the
  // texture alive: once the last texture on the memory is gone, opening the handle fails.
  struct Legacy {
    std::weak_ptr<Memory> memory;
    D3D11_TEXTURE2D_DESC desc;
  };
  std::map<uintptr_t, Legacy> legacyHandles;
  // Raised by 0x40 before each use, so the first handle is 0x40000040. Defaults leaves it alone,
  // so values aren't handed out a second time after a reset.
  uintptr_t nextLegacy = 0x40000000;
  // Output duplication.
  std::map<HMONITOR, sim::OutputSetup> outputs;
  // Scripted frames per monitor, oldest first. Duplications of the same monitor draw from one
  // queue, so each frame reaches a single one of them.
  std::map<HMONITOR, std::deque<sim::DuplicationFrame>> queuedFrames;
  // Counts the losses instead of holding a flag: a duplication remembers the count it started with
  // and is lost when the count moves on, while one made afterwards begins with the new count and
  // works.
  std::map<HMONITOR, uint64_t> accessLosses;
  // The frame buffer each monitor was last duplicated from, to wake its waiting acquisitions.
  std::map<HMONITOR, std::weak_ptr<win32::detail::FrameBuffer>> duplicatedFrames;
  // Milliseconds; 0 means that callers get the timeout they asked for.
  UINT acquireWaitCap = 0;
  // Kept up by the constructor and destructor of Duplication. Defaults must not zero it, since
  // duplications that outlive a reset still count themselves down later.
  int liveDuplications = 0;

  // The caller holds `mutex`, except during construction when nobody else can see the state.
  // `generation` goes on counting and is not reset: the default adapter gets a fresh number each
  // time, so devices made before a reset report removal although the LUID is the same again.
  void Defaults() {
    adapters.clear();
    adapters.push_back(
        {sim::Adapter{LUID{0x2b, 0}, 0x10de, u"Sim GPU", {}}, false, ++generation, true});
    refuseBind = refuseMisc = 0;
    refuse = false;
    queryPending = 0;
    debugLayer = false;
    devicesCreated = 0;
    schedulingClass = -1;
    legacyHandles.clear();
    outputs.clear();
    queuedFrames.clear();
    accessLosses.clear();
    duplicatedFrames.clear();
    acquireWaitCap = 0;
  }
};

void RegisterModules();

// The state is allocated once and never freed, so objects released during process exit can still
// lock it. The first call also registers the DLL modules and the reset hook.
State& S() {
  static State* state = [] {
    // The loader's reset runs first (it clears modules); ours registers them again after it.
    win32::sim::LoadedModules();
    auto* s = new State;
    s->Defaults();
    RegisterModules();
    win32::detail::OnReset([s] {
      {
        // Held for the defaults alone; the modules are registered after it is released, so the
        // loader is not entered with this lock held.
        std::lock_guard lock(s->mutex);
        s->Defaults();
      }
      RegisterModules();
    });
    return s;
  }();
  return *state;
}

// The modules resolve as soon as the stand-in is linked in.
[[maybe_unused]] const bool kRegistered = (S(), true);

// Created on first use and never freed. The reset hook in S() doesn't touch it, so models stay
// registered across resets.
Models& M() {
  static auto* models = new Models;
  return *models;
}

// The caller holds the state's mutex and uses the result under it, since SetAdapters and a reset
// rebuild the vector. Removed entries are found too; callers that need a live adapter check
// `removed` and the generation themselves.
AdapterEntry* FindAdapter(State& s, const LUID& luid) {
  for (auto& a : s.adapters)
    if (a.info.luid == luid) return &a;
  return nullptr;
}

// High part first, both in hex: LUID{0x2b, 0} gives "0:2b". This is the form in which calls on
// adapters name their subject.
std::string LuidText(const LUID& luid) {
  char text[32];
  std::snprintf(text, sizeof text, "%x:%x", static_cast<unsigned>(luid.HighPart), luid.LowPart);
  return text;
}

// ---- Half floats and texels ---------------------------------------------------------------

float HalfToFloat(uint16_t h) {
  // Splits the binary16 fields. Exponent 0 holds zero and the subnormals, mantissa * 2^-24; 31
  // holds infinity and NaN. Otherwise the hidden bit is added and the value is (1024 + mantissa) *
  // 2^(exponent - 25): 0x3C00 has exponent 15 and mantissa 0, so 1024 * 2^-10 = 1.
  const uint32_t sign = (h >> 15) & 1, exponent = (h >> 10) & 0x1f, mantissa = h & 0x3ff;
  float value;
  if (exponent == 0)
    value = std::ldexp(static_cast<float>(mantissa), -24);
  else if (exponent == 31)
    value = mantissa ? NAN : INFINITY;
  else
    value = std::ldexp(static_cast<float>(mantissa | 0x400), static_cast<int>(exponent) - 25);
  return sign ? -value : value;
}

// Rounds to the nearest half float and keeps the sign of zeros, infinities and NaN. For 1.0, frexp
// gives m = 0.5 and e = 1, hence mantissa 0 and exponent 15: 0x3C00.
uint16_t FloatToHalf(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000);
  const float a = std::fabs(f);
  if (std::isnan(a)) return sign | 0x7e00;
  // The largest half is 65504 and the next step would be 65536; 65520 is halfway between them, and
  // from there on the value rounds up to infinity.
  if (a >= 65520.0f) return sign | 0x7c00;
  // Below 2^-14 there is no hidden bit, so the value is stored in units of 2^-24. If rounding
  // reaches 1024, the bits are 0x0400, which is exactly the smallest normal half, so no special
  // case is needed.
  if (a < std::ldexp(1.0f, -14)) {
    return sign | static_cast<uint16_t>(std::nearbyint(a * std::ldexp(1.0f, 24)));
  }
  int e;
  const float m = std::frexp(a, &e);  // a = m * 2^e, m in [0.5, 1)
  uint32_t mant = static_cast<uint32_t>(std::nearbyint((m * 2.0f - 1.0f) * 1024.0f));
  int exponent = e - 1 + 15;
  // Rounding can fill the mantissa up to the next power of two: 1.9999 gives 1023.9, rounded 1024,
  // which becomes mantissa 0 with the exponent one higher, 2.0. Without the carry the extra bit
  // would run into the exponent field.
  if (mant == 1024) {
    mant = 0;
    ++exponent;
  }
  if (exponent >= 31) return sign | 0x7c00;
  return sign | static_cast<uint16_t>((exponent << 10) | mant);
}

// Clamps to 0..max and rounds to nearest, halves upwards: 0.5 with max 255 is 127.5 and gives 128.
// The negated comparison also sends NaN to 0, which a plain `v <= 0` would let through to lround.
uint32_t Unorm(float v, uint32_t max) {
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return max;
  return static_cast<uint32_t>(std::lround(v * static_cast<float>(max)));
}

// Bytes of one element in the first plane. View formats are measured with it as well, which is how
// PlaneOf decides whether a format fits a plane.
UINT ElementBytes(DXGI_FORMAT format) { return LayoutOf(format).bytesPerPixel; }

// Turns one stored texel into x, y, z, w = red, green, blue, alpha. Channels a format lacks read
// as 0, and alpha as 1. Bytes are copied out with memcpy because `p` need not be aligned. A format
// not listed gives all zeros.
Float4 Decode(DXGI_FORMAT format, const uint8_t* p) {
  auto u16 = [p](int i) {
    uint16_t v;
    std::memcpy(&v, p + 2 * i, 2);
    return v;
  };
  switch (format) {
    case DXGI_FORMAT_B8G8R8A8_UNORM:
      return {p[2] / 255.0f, p[1] / 255.0f, p[0] / 255.0f, p[3] / 255.0f};
    case DXGI_FORMAT_R8G8B8A8_UNORM:
    // The four AYUV bytes pass through in memory order, without any colour conversion; a model
    // that reads or writes them has to know which channel is which.
    case DXGI_FORMAT_AYUV:
      return {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f};
    case DXGI_FORMAT_R16G16B16A16_FLOAT:
      return {HalfToFloat(u16(0)), HalfToFloat(u16(1)), HalfToFloat(u16(2)), HalfToFloat(u16(3))};
    // Red sits in the lowest ten bits, then green, blue and two bits of alpha, so alpha can take
    // four values: 0, 1/3, 2/3 and 1.
    case DXGI_FORMAT_R10G10B10A2_UNORM: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return {(v & 0x3ff) / 1023.0f, ((v >> 10) & 0x3ff) / 1023.0f, ((v >> 20) & 0x3ff) / 1023.0f,
              (v >> 30) / 3.0f};
    }
    case DXGI_FORMAT_R8_UNORM:
      return {p[0] / 255.0f, 0, 0, 1};
    case DXGI_FORMAT_R8G8_UNORM:
      return {p[0] / 255.0f, p[1] / 255.0f, 0, 1};
    case DXGI_FORMAT_R16_UNORM:
      return {u16(0) / 65535.0f, 0, 0, 1};
    case DXGI_FORMAT_R16G16_UNORM:
      return {u16(0) / 65535.0f, u16(1) / 65535.0f, 0, 1};
    default:
      return {};
  }
}

// The inverse of Decode, and it must list the same formats with the same channel order. Unorm
// clamps what is out of range; half floats keep values above 1. Channels the format lacks are
// dropped, and an unlisted format leaves the bytes as they were.
void Encode(DXGI_FORMAT format, uint8_t* p, const Float4& c) {
  auto put16 = [p](int i, uint32_t v) {
    const uint16_t w = static_cast<uint16_t>(v);
    std::memcpy(p + 2 * i, &w, 2);
  };
  switch (format) {
    case DXGI_FORMAT_B8G8R8A8_UNORM:
      p[0] = static_cast<uint8_t>(Unorm(c.z, 255));
      p[1] = static_cast<uint8_t>(Unorm(c.y, 255));
      p[2] = static_cast<uint8_t>(Unorm(c.x, 255));
      p[3] = static_cast<uint8_t>(Unorm(c.w, 255));
      break;
    case DXGI_FORMAT_R8G8B8A8_UNORM:
    case DXGI_FORMAT_AYUV:
      p[0] = static_cast<uint8_t>(Unorm(c.x, 255));
      p[1] = static_cast<uint8_t>(Unorm(c.y, 255));
      p[2] = static_cast<uint8_t>(Unorm(c.z, 255));
      p[3] = static_cast<uint8_t>(Unorm(c.w, 255));
      break;
    case DXGI_FORMAT_R16G16B16A16_FLOAT:
      put16(0, FloatToHalf(c.x));
      put16(1, FloatToHalf(c.y));
      put16(2, FloatToHalf(c.z));
      put16(3, FloatToHalf(c.w));
      break;
    case DXGI_FORMAT_R10G10B10A2_UNORM: {
      const uint32_t v =
          Unorm(c.x, 1023) | Unorm(c.y, 1023) << 10 | Unorm(c.z, 1023) << 20 | Unorm(c.w, 3) << 30;
      std::memcpy(p, &v, 4);
      break;
    }
    case DXGI_FORMAT_R8_UNORM:
      p[0] = static_cast<uint8_t>(Unorm(c.x, 255));
      break;
    case DXGI_FORMAT_R8G8_UNORM:
      p[0] = static_cast<uint8_t>(Unorm(c.x, 255));
      p[1] = static_cast<uint8_t>(Unorm(c.y, 255));
      break;
    case DXGI_FORMAT_R16_UNORM:
      put16(0, Unorm(c.x, 65535));
      break;
    case DXGI_FORMAT_R16G16_UNORM:
      put16(0, Unorm(c.x, 65535));
      put16(1, Unorm(c.y, 65535));
      break;
    default:
      break;
  }
}

// ---- Objects ------------------------------------------------------------------------------

class Device;
class Context;

// A class with several COM bases inherits the three IUnknown methods once per base. These
// overrides send all of them to the one counted implementation in `Base`, so that every interface
// of the object shares a single reference count.
#define ZARN_DX_FORWARD_UNKNOWN(Base)                           \
  HRESULT QueryInterface(const IID& iid, void** out) override { \
    return Base::QueryInterface(iid, out);                      \
  }                                                             \
  ULONG AddRef() override { return Base::AddRef(); }            \
  ULONG Release() override { return Base::Release(); }

// Base of what a device creates. It holds a reference on the device, so the device and its
// immediate context outlive each child. Derived classes answer interface queries through
// FindChild; the default knows the class's own interface and ID3D11DeviceChild.
template <class Top>
class Child : public detail::Object<Top> {
 public:
  explicit Child(Device* device);
  ~Child() override;
  void GetDevice(ID3D11Device** device) override;
  Device* Owner() const { return device_.Get(); }

 protected:
  void* Find(const IID& iid) override { return FindChild(iid); }
  virtual void* FindChild(const IID& iid) {
    return iid == Top::kIid || iid == ID3D11DeviceChild::kIid ? static_cast<Top*>(this) : nullptr;
  }

 private:
  ComPtr<Device> device_;
};

// The planes of one texture, possibly shared by textures of several devices.
class Texture final : public Child<ID3D11Texture2D>, public IDXGIResource1 {
 public:
  Texture(Device* device, const D3D11_TEXTURE2D_DESC& desc, std::shared_ptr<Memory> memory)
      : Child(device), desc_(desc), memory_(std::move(memory)) {}
  ZARN_DX_FORWARD_UNKNOWN(Child<ID3D11Texture2D>)
  void GetDesc(D3D11_TEXTURE2D_DESC* desc) override { *desc = desc_; }
  HRESULT GetSharedHandle(HANDLE* handle) override;
  HRESULT CreateSharedHandle(const win32::SECURITY_ATTRIBUTES*, DWORD access, const WCHAR* name,
                             HANDLE* handle) override;

  const D3D11_TEXTURE2D_DESC& Desc() const { return desc_; }
  const std::shared_ptr<Memory>& Mem() const { return memory_; }
  // Set by Map and cleared by Unmap. It belongs to this object and not to the memory, so two
  // textures that share memory can be mapped at the same time.
  bool mapped = false;

 protected:
  // The D3D11 and DXGI bases lie at different addresses inside the object, so each answer is cast
  // to the interface asked for before it becomes a void*.
  void* FindChild(const IID& iid) override {
    if (iid == ID3D11Texture2D::kIid || iid == ID3D11Resource::kIid ||
        iid == ID3D11DeviceChild::kIid)
      return static_cast<ID3D11Texture2D*>(this);
    if (iid == IDXGIResource::kIid || iid == IDXGIResource1::kIid)
      return static_cast<IDXGIResource1*>(this);
    return nullptr;
  }

 private:
  D3D11_TEXTURE2D_DESC desc_;
  std::shared_ptr<Memory> memory_;
};

// Its contents live in `bytes`, zeroed at creation and of fixed size ByteWidth. Shader models read
// them in place, through StageResources::Constants.
class Buffer final : public Child<ID3D11Buffer> {
 public:
  Buffer(Device* device, const D3D11_BUFFER_DESC& desc) : Child(device), desc_(desc) {
    bytes.assign(desc.ByteWidth, 0);
  }
  void GetDesc(D3D11_BUFFER_DESC* desc) override { *desc = desc_; }
  const D3D11_BUFFER_DESC& Desc() const { return desc_; }
  std::vector<uint8_t> bytes;
  bool mapped = false;

 protected:
  void* FindChild(const IID& iid) override {
    return iid == ID3D11Buffer::kIid || iid == ID3D11Resource::kIid ||
                   iid == ID3D11DeviceChild::kIid
               ? static_cast<ID3D11Buffer*>(this)
               : nullptr;
  }

 private:
  D3D11_BUFFER_DESC desc_;
};

// Where a view's elements lie: one plane of a texture in the view's format.
struct PlaneView {
  ComPtr<Texture> texture;
  DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
  UINT offset = 0;  // of the plane in the texture's memory
  UINT width = 0, height = 0;

  // The address of an element counted in the view's own units: in a chroma plane of two-byte
  // elements, x = 3 lies six bytes into the row. Nothing is checked here; callers keep x and y
  // below width and height.
  uint8_t* At(UINT x, UINT y) const {
    auto& memory = *texture->Mem();
    return memory.bytes.data() + offset + static_cast<size_t>(y) * memory.pitch +
           static_cast<size_t>(x) * ElementBytes(format);
  }
};

// One template for the three kinds of view, since they differ in the interface alone. The
// PlaneView inside holds a reference on the texture, so the memory stays while a view of it
// exists.
template <class Top>
class View final : public Child<Top> {
 public:
  View(Device* device, PlaneView plane) : Child<Top>(device), plane_(std::move(plane)) {}
  void GetResource(ID3D11Resource** resource) override {
    // The caller receives a reference of its own and has to release it.
    plane_.texture->AddRef();
    *resource = static_cast<ID3D11Texture2D*>(plane_.texture.Get());
  }
  const PlaneView& Plane() const { return plane_; }

 protected:
  void* FindChild(const IID& iid) override {
    return iid == Top::kIid || iid == ID3D11View::kIid || iid == ID3D11DeviceChild::kIid
               ? static_cast<Top*>(this)
               : nullptr;
  }

 private:
  PlaneView plane_;
};
using ShaderResourceView = View<ID3D11ShaderResourceView>;
using UnorderedAccessView = View<ID3D11UnorderedAccessView>;
using RenderTargetView = View<ID3D11RenderTargetView>;

class Sampler final : public Child<ID3D11SamplerState> {
 public:
  Sampler(Device* device, const D3D11_SAMPLER_DESC& desc) : Child(device), desc(desc) {}
  D3D11_SAMPLER_DESC desc;
};

class Query final : public Child<ID3D11Query> {
 public:
  using Child::Child;
  int pending = 0;  // S_FALSE answers left; -1: never completes
  // GetData refuses a query that has never been passed to End.
  bool ended = false;

 protected:
  void* FindChild(const IID& iid) override {
    return iid == ID3D11Query::kIid || iid == ID3D11Asynchronous::kIid ||
                   iid == ID3D11DeviceChild::kIid
               ? static_cast<ID3D11Query*>(this)
               : nullptr;
  }
};

// A shader is nothing but its tag; the code to run is looked up in Models at each Dispatch or
// Draw, so registering a tag again also changes shaders that exist already.
template <class Top>
class Shader final : public Child<Top> {
 public:
  Shader(Device* device, std::string tag) : Child<Top>(device), tag(std::move(tag)) {}
  std::string tag;
};
using ComputeShader = Shader<ID3D11ComputeShader>;
using VertexShader = Shader<ID3D11VertexShader>;
using PixelShader = Shader<ID3D11PixelShader>;

// Bindings are plain pointers: an object that dies while bound unbinds itself (Forget).
struct Stage {
  // Untyped because the three stages hold different classes. Each stage's setter and its use in
  // Dispatch or Draw must cast to the same class.
  void* shader = nullptr;
  Buffer* constants[14] = {};
  Sampler* samplers[16] = {};
  ShaderResourceView* views[16] = {};
};

// The immediate context: the setters record bindings, and Dispatch and Draw run the models over
// them at once on the calling thread. There is no command queue, so results are in memory when the
// call returns.
class Context final : public ID3D11DeviceContext {
 public:
  explicit Context(Device* device) : device_(device) {}
  HRESULT QueryInterface(const IID& iid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  void GetDevice(ID3D11Device** device) override;

  HRESULT Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP type, UINT flags,
              D3D11_MAPPED_SUBRESOURCE* mapped) override;
  void Unmap(ID3D11Resource* resource, UINT subresource) override;
  void CopyResource(ID3D11Resource* destination, ID3D11Resource* source) override;
  void CopySubresourceRegion(ID3D11Resource* destination, UINT destinationSubresource, UINT x,
                             UINT y, UINT z, ID3D11Resource* source, UINT sourceSubresource,
                             const D3D11_BOX* box) override;
  void CSSetShader(ID3D11ComputeShader* shader, ID3D11ClassInstance* const*, UINT) override {
    Record("ID3D11DeviceContext::CSSetShader");
    std::lock_guard lock(mutex_);
    cs_.shader = shader ? static_cast<ComputeShader*>(shader) : nullptr;
  }
  void CSSetSamplers(UINT slot, UINT count, ID3D11SamplerState* const* samplers) override {
    SetSamplers(cs_, "ID3D11DeviceContext::CSSetSamplers", slot, count, samplers);
  }
  void CSSetConstantBuffers(UINT slot, UINT count, ID3D11Buffer* const* buffers) override {
    SetConstants(cs_, "ID3D11DeviceContext::CSSetConstantBuffers", slot, count, buffers);
  }
  void CSSetShaderResources(UINT slot, UINT count,
                            ID3D11ShaderResourceView* const* views) override {
    SetViews(cs_, "ID3D11DeviceContext::CSSetShaderResources", slot, count, views);
  }
  void CSSetUnorderedAccessViews(UINT slot, UINT count, ID3D11UnorderedAccessView* const* views,
                                 const UINT*) override {
    Record("ID3D11DeviceContext::CSSetUnorderedAccessViews");
    std::lock_guard lock(mutex_);
    // Slots past the last one are ignored instead of written beyond the array. With slot 6 and
    // count 4, slots 6 and 7 are set.
    for (UINT i = 0; i < count && slot + i < 8; ++i)
      uavs_[slot + i] = static_cast<UnorderedAccessView*>(views[i]);
  }
  void Dispatch(UINT x, UINT y, UINT z) override;
  void VSSetShader(ID3D11VertexShader* shader, ID3D11ClassInstance* const*, UINT) override {
    Record("ID3D11DeviceContext::VSSetShader");
    std::lock_guard lock(mutex_);
    vs_.shader = shader ? static_cast<VertexShader*>(shader) : nullptr;
  }
  void VSSetConstantBuffers(UINT slot, UINT count, ID3D11Buffer* const* buffers) override {
    SetConstants(vs_, "ID3D11DeviceContext::VSSetConstantBuffers", slot, count, buffers);
  }
  void PSSetShader(ID3D11PixelShader* shader, ID3D11ClassInstance* const*, UINT) override {
    Record("ID3D11DeviceContext::PSSetShader");
    std::lock_guard lock(mutex_);
    ps_.shader = shader ? static_cast<PixelShader*>(shader) : nullptr;
  }
  void PSSetSamplers(UINT slot, UINT count, ID3D11SamplerState* const* samplers) override {
    SetSamplers(ps_, "ID3D11DeviceContext::PSSetSamplers", slot, count, samplers);
  }
  void PSSetShaderResources(UINT slot, UINT count,
                            ID3D11ShaderResourceView* const* views) override {
    SetViews(ps_, "ID3D11DeviceContext::PSSetShaderResources", slot, count, views);
  }
  void OMSetRenderTargets(UINT count, ID3D11RenderTargetView* const* views,
                          ID3D11DepthStencilView*) override {
    Record("ID3D11DeviceContext::OMSetRenderTargets");
    std::lock_guard lock(mutex_);
    // Only the first target is kept; a count of 0 or a null array unbinds it, after which Draw
    // does nothing.
    rtv_ = count > 0 && views ? static_cast<RenderTargetView*>(views[0]) : nullptr;
  }
  void RSSetViewports(UINT count, const D3D11_VIEWPORT* viewports) override {
    Record("ID3D11DeviceContext::RSSetViewports");
    std::lock_guard lock(mutex_);
    // A count of 0 takes the viewport away, and Draw then has no area to fill and returns.
    hasViewport_ = count > 0;
    if (count > 0) viewport_ = viewports[0];
  }
  void IASetInputLayout(ID3D11InputLayout*) override {
    Record("ID3D11DeviceContext::IASetInputLayout");
  }
  void IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology) override {
    Record("ID3D11DeviceContext::IASetPrimitiveTopology");
    std::lock_guard lock(mutex_);
    topology_ = topology;
  }
  void Draw(UINT vertexCount, UINT startVertex) override;
  void End(ID3D11Asynchronous* query) override;
  HRESULT GetData(ID3D11Asynchronous* query, void* data, UINT size, UINT flags) override;

  // Drops every binding of the object.
  void Forget(const void* object);

 private:
  friend class StageResources;
  static void Record(const char* api) { win32::detail::ApiCall call(api); }
  // Shared by the stages, as are the two setters after it: the calls differ in name and in the
  // Stage they fill. A null entry in the array unbinds its slot, and slots beyond the array are
  // skipped.
  void SetSamplers(Stage& stage, const char* api, UINT slot, UINT count,
                   ID3D11SamplerState* const* samplers) {
    Record(api);
    std::lock_guard lock(mutex_);
    for (UINT i = 0; i < count && slot + i < 16; ++i)
      stage.samplers[slot + i] = static_cast<Sampler*>(samplers[i]);
  }
  void SetConstants(Stage& stage, const char* api, UINT slot, UINT count,
                    ID3D11Buffer* const* buffers) {
    Record(api);
    std::lock_guard lock(mutex_);
    for (UINT i = 0; i < count && slot + i < 14; ++i)
      stage.constants[slot + i] = static_cast<Buffer*>(buffers[i]);
  }
  void SetViews(Stage& stage, const char* api, UINT slot, UINT count,
                ID3D11ShaderResourceView* const* views) {
    Record(api);
    std::lock_guard lock(mutex_);
    for (UINT i = 0; i < count && slot + i < 16; ++i)
      stage.views[slot + i] = static_cast<ShaderResourceView*>(views[i]);
  }

  Device* device_;
  // Guards the bindings and is held for the whole of Dispatch and Draw. A shader model must
  // therefore not call this context or drop the last reference to one of the device's objects,
  // since Forget would lock the mutex again on the same thread.
  std::mutex mutex_;
  Stage cs_, vs_, ps_;
  UnorderedAccessView* uavs_[8] = {};
  RenderTargetView* rtv_ = nullptr;
  D3D11_VIEWPORT viewport_{};
  bool hasViewport_ = false;
  D3D11_PRIMITIVE_TOPOLOGY topology_{};
};

struct DebugMessage {
  D3D11_MESSAGE message;
  std::string text;
};

// Besides the creation calls, the device answers for DXGI settings, the multithread switch and the
// debug messages. It owns the immediate context, and it knows its adapter by LUID and generation
// only, so it can outlive the adapter's entry and notice that it is gone.
class Device final : public detail::Object<ID3D11Device3>,
                     public IDXGIDevice1,
                     public ID3D10Multithread,
                     public ID3D11InfoQueue {
 public:
  Device(LUID luid, int generation, bool debug)
      : luid_(luid), generation_(generation), debug_(debug), context_(new Context(this)) {
    // Context is not a detail::Object and doesn't count itself, so the device does it; the
    // destructor takes the same one off again.
    win32::detail::CountLiveObject(1);  // the immediate context
  }
  ~Device() override {
    // No child can still be around here, because each holds a reference on the device, so nothing
    // will call Forget on the deleted context.
    delete context_;
    win32::detail::CountLiveObject(-1);
  }
  ZARN_DX_FORWARD_UNKNOWN(detail::Object<ID3D11Device3>)

  // ID3D11Device
  HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial,
                          ID3D11Texture2D** texture) override;
  HRESULT CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial,
                       ID3D11Buffer** buffer) override;
  HRESULT CreateShaderResourceView(ID3D11Resource* resource,
                                   const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                   ID3D11ShaderResourceView** view) override {
    // The older description has no plane field, so it is widened to the newer one with plane 0 and
    // both calls share MakeSrv. A null description is passed on as null and means the texture's
    // own format.
    D3D11_SHADER_RESOURCE_VIEW_DESC1 d1{};
    if (desc) {
      d1.Format = desc->Format;
      d1.ViewDimension = desc->ViewDimension;
      d1.Texture2D = {desc->Texture2D.MostDetailedMip, desc->Texture2D.MipLevels, 0};
      d1.Texture2DArray = desc->Texture2DArray;
    }
    return MakeSrv("ID3D11Device::CreateShaderResourceView", resource, desc ? &d1 : nullptr, view);
  }
  HRESULT CreateUnorderedAccessView(ID3D11Resource* resource,
                                    const D3D11_UNORDERED_ACCESS_VIEW_DESC* desc,
                                    ID3D11UnorderedAccessView** view) override {
    D3D11_UNORDERED_ACCESS_VIEW_DESC1 d1{};
    if (desc) d1 = {desc->Format, desc->ViewDimension, {desc->Texture2D.MipSlice, 0}};
    return MakeUav("ID3D11Device::CreateUnorderedAccessView", resource, desc ? &d1 : nullptr, view);
  }
  HRESULT CreateRenderTargetView(ID3D11Resource* resource,
                                 const D3D11_RENDER_TARGET_VIEW_DESC* desc,
                                 ID3D11RenderTargetView** view) override;
  HRESULT CreateSamplerState(const D3D11_SAMPLER_DESC* desc, ID3D11SamplerState** sampler) override;
  HRESULT CreateQuery(const D3D11_QUERY_DESC* desc, ID3D11Query** query) override;
  HRESULT CreateComputeShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage*,
                              ID3D11ComputeShader** shader) override {
    return MakeShader<ComputeShader>("ID3D11Device::CreateComputeShader", bytecode, length, shader);
  }
  HRESULT CreateVertexShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage*,
                             ID3D11VertexShader** shader) override {
    return MakeShader<VertexShader>("ID3D11Device::CreateVertexShader", bytecode, length, shader);
  }
  HRESULT CreatePixelShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage*,
                            ID3D11PixelShader** shader) override {
    return MakeShader<PixelShader>("ID3D11Device::CreatePixelShader", bytecode, length, shader);
  }
  HRESULT OpenSharedResource(HANDLE handle, const IID& iid, void** resource) override;
  void GetImmediateContext(ID3D11DeviceContext** context) override {
    // A reference on the context is one on the device, so handing out the context counts the
    // device up. It also keeps the device alive for a caller who keeps nothing but the context.
    AddRef();
    *context = context_;
  }
  HRESULT OpenSharedResource1(HANDLE handle, const IID& iid, void** resource) override;
  HRESULT CreateShaderResourceView1(ID3D11Resource* resource,
                                    const D3D11_SHADER_RESOURCE_VIEW_DESC1* desc,
                                    ID3D11ShaderResourceView** view) override {
    return MakeSrv("ID3D11Device3::CreateShaderResourceView1", resource, desc, view);
  }
  HRESULT CreateUnorderedAccessView1(ID3D11Resource* resource,
                                     const D3D11_UNORDERED_ACCESS_VIEW_DESC1* desc,
                                     ID3D11UnorderedAccessView** view) override {
    return MakeUav("ID3D11Device3::CreateUnorderedAccessView1", resource, desc, view);
  }

  // IDXGIDevice1
  HRESULT GetAdapter(IDXGIAdapter** adapter) override;
  HRESULT SetGPUThreadPriority(INT priority) override {
    win32::detail::ApiCall call("IDXGIDevice::SetGPUThreadPriority", {}, std::to_string(priority));
    if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
    // The range is -7 to 7 inclusive; a refused value leaves the old one in place.
    if (priority < -7 || priority > 7) return call.Return(E_INVALIDARG);
    gpuPriority = priority;
    return call.Return(S_OK);
  }
  HRESULT SetMaximumFrameLatency(UINT frames) override {
    win32::detail::ApiCall call("IDXGIDevice1::SetMaximumFrameLatency", {}, std::to_string(frames));
    if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
    if (frames > 16) return call.Return(E_INVALIDARG);
    frameLatency = frames;
    return call.Return(S_OK);
  }

  // ID3D10Multithread
  BOOL SetMultithreadProtected(BOOL protect) override {
    win32::detail::ApiCall call("ID3D10Multithread::SetMultithreadProtected", {},
                                std::to_string(protect));
    // The previous setting is the return value, so it is read before the new one is stored.
    const BOOL old = multithread ? TRUE : FALSE;
    multithread = protect != FALSE;
    return call.Return(old);
  }

  // ID3D11InfoQueue
  UINT64 GetNumStoredMessages() override {
    std::lock_guard lock(messagesMutex_);
    return messages_.size();
  }
  // Used in two steps: with a null `message` it tells the bytes needed, then the caller comes back
  // with a buffer of that size. `length` is needed in both steps.
  HRESULT GetMessage(UINT64 index, D3D11_MESSAGE* message, SIZE_T* length) override {
    std::lock_guard lock(messagesMutex_);
    if (!length || index >= messages_.size()) return E_INVALIDARG;
    const DebugMessage& m = messages_[index];
    // The text and its terminator travel in the caller's buffer right behind the structure, so the
    // size depends on the message: a text of 10 characters adds 11 bytes.
    const SIZE_T needed = sizeof(D3D11_MESSAGE) + m.text.size() + 1;
    if (!message) {
      *length = needed;
      return S_OK;
    }
    if (*length < needed) return E_INVALIDARG;
    *message = m.message;
    char* text = reinterpret_cast<char*>(message + 1);
    std::memcpy(text, m.text.c_str(), m.text.size() + 1);
    // Points into the caller's own buffer, so it stays valid after ClearStoredMessages, but not in
    // a copy of the structure that outlives the buffer.
    message->pDescription = text;
    message->DescriptionByteLength = m.text.size() + 1;
    return S_OK;
  }
  void ClearStoredMessages() override {
    std::lock_guard lock(messagesMutex_);
    messages_.clear();
  }
  void AddMessage(DebugMessage m) {
    std::lock_guard lock(messagesMutex_);
    messages_.push_back(std::move(m));
  }

  Context* Ctx() { return context_; }
  const LUID& Luid() const { return luid_; }
  // Asks the state each time, under its lock, so removal shows up in the next call that checks it.
  // The device is gone when its adapter has no entry, is marked removed, or has begun a new
  // generation.
  bool Removed() {
    auto& s = S();
    std::lock_guard lock(s.mutex);
    const AdapterEntry* a = FindAdapter(s, luid_);
    return !a || a->removed || a->generation != generation_;
  }

  bool multithread = false;
  int gpuPriority = 0;
  UINT frameLatency = 3;

 protected:
  void* Find(const IID& iid) override {
    if (iid == ID3D11Device::kIid || iid == ID3D11Device1::kIid || iid == ID3D11Device2::kIid ||
        iid == ID3D11Device3::kIid)
      return static_cast<ID3D11Device3*>(this);
    if (iid == IDXGIDevice::kIid || iid == IDXGIDevice1::kIid)
      return static_cast<IDXGIDevice1*>(this);
    if (iid == ID3D10Multithread::kIid) return static_cast<ID3D10Multithread*>(this);
    // Without the debug layer the interface isn't there, and asking for it fails.
    if (iid == ID3D11InfoQueue::kIid && debug_) return static_cast<ID3D11InfoQueue*>(this);
    return nullptr;
  }

 private:
  HRESULT MakeSrv(const char* api, ID3D11Resource* resource,
                  const D3D11_SHADER_RESOURCE_VIEW_DESC1* desc, ID3D11ShaderResourceView** view);
  HRESULT MakeUav(const char* api, ID3D11Resource* resource,
                  const D3D11_UNORDERED_ACCESS_VIEW_DESC1* desc, ID3D11UnorderedAccessView** view);
  template <class T, class I>
  HRESULT MakeShader(const char* api, const void* bytecode, SIZE_T length, I** shader);
  HRESULT OpenShared(win32::detail::ApiCall& call, std::shared_ptr<Memory> memory,
                     const D3D11_TEXTURE2D_DESC& desc, const IID& iid, void** resource);

  LUID luid_;
  int generation_;
  bool debug_;
  Context* context_;
  std::mutex messagesMutex_;
  std::vector<DebugMessage> messages_;
};

template <class Top>
Child<Top>::Child(Device* device) : device_(device) {}
template <class Top>
Child<Top>::~Child() {
  // Runs before `device_` lets go of its reference, so the context still exists. Forget compares
  // plain addresses, and therefore Child must stay the first base of the classes that can be
  // bound.
  device_->Ctx()->Forget(this);
}
template <class Top>
void Child<Top>::GetDevice(ID3D11Device** device) {
  device_->AddRef();
  *device = static_cast<ID3D11Device3*>(device_.Get());
}

// ---- Texture and views --------------------------------------------------------------------

Texture* AsTexture(ID3D11Resource* resource) {
  // Gives the texture behind an interface pointer, or null for null, for a buffer and for objects
  // of another implementation; callers turn that null into E_INVALIDARG or false.
  if (!resource) return nullptr;
  return dynamic_cast<Texture*>(static_cast<ID3D11DeviceChild*>(resource));
}
Buffer* AsBuffer(ID3D11Resource* resource) {
  if (!resource) return nullptr;
  return dynamic_cast<Buffer*>(static_cast<ID3D11DeviceChild*>(resource));
}

// A shared texture in the handle table. Unlike a legacy handle it holds a strong reference, so the
// memory lives on while the handle's object does, even when the texture that made it is gone.
class NtShared final : public win32::detail::KernelObject {
 public:
  NtShared(std::shared_ptr<Memory> memory, const D3D11_TEXTURE2D_DESC& desc)
      : memory(std::move(memory)), desc(desc) {}
  const char* Kind() const override { return "shared texture"; }
  std::shared_ptr<Memory> memory;
  D3D11_TEXTURE2D_DESC desc;
};

HRESULT Texture::GetSharedHandle(HANDLE* handle) {
  win32::detail::ApiCall call("IDXGIResource::GetSharedHandle");
  if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
  if (!handle) return call.Return(E_INVALIDARG);
  // Legacy handles belong to textures made with the SHARED flag; those made for NT handles go
  // through CreateSharedHandle.
  if (!(desc_.MiscFlags & D3D11_RESOURCE_MISC_SHARED) ||
      (desc_.MiscFlags & D3D11_RESOURCE_MISC_SHARED_NTHANDLE))
    return call.Return(E_INVALIDARG);
  auto& s = S();
  std::lock_guard lock(s.mutex);
  // Memory that already has a handle gets the same one again, also when asked through another
  // texture opened from it. Entries whose memory has died lock to null and can't match.
  for (const auto& [value, entry] : s.legacyHandles) {
    if (entry.memory.lock() == memory_) {
      *handle = reinterpret_cast<HANDLE>(value);
      return call.Return(S_OK);
    }
  }
  const uintptr_t value = s.nextLegacy += 0x40;
  s.legacyHandles[value] = {memory_, desc_};
  *handle = reinterpret_cast<HANDLE>(value);
  return call.Return(S_OK);
}

HRESULT Texture::CreateSharedHandle(const win32::SECURITY_ATTRIBUTES*, DWORD access,
                                    const WCHAR* name, HANDLE* handle) {
  win32::detail::ApiCall call("IDXGIResource1::CreateSharedHandle");
  if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
  // Only unnamed handles are given out; a name is refused.
  if (!handle || name) return call.Return(E_INVALIDARG);
  if (!(desc_.MiscFlags & D3D11_RESOURCE_MISC_SHARED_NTHANDLE) ||
      !(access & (DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE)))
    return call.Return(E_INVALIDARG);
  *handle = win32::detail::AddHandleAs<HANDLE>(std::make_shared<NtShared>(memory_, desc_),
                                               "IDXGIResource1::CreateSharedHandle");
  return call.Return(S_OK);
}

// The subset of textures that one zeroed block of memory can stand for: one mip level, one slice,
// one sample, sides from 1 to 16384 and a format with a known layout. The checks on usage follow
// Direct3D's rules on which bind and CPU access flags go together.
bool ValidTextureDesc(const D3D11_TEXTURE2D_DESC& d) {
  const FormatLayout layout = LayoutOf(d.Format);
  if (layout.bytesPerPixel == 0 || d.Width == 0 || d.Height == 0 || d.Width > 16384 ||
      d.Height > 16384)
    return false;
  if (d.MipLevels != 1 || d.ArraySize != 1 || d.SampleDesc.Count != 1 || d.SampleDesc.Quality)
    return false;
  if (d.Usage == D3D11_USAGE_STAGING && d.BindFlags != 0) return false;
  if (d.Usage == D3D11_USAGE_DYNAMIC && (d.CPUAccessFlags & D3D11_CPU_ACCESS_READ)) return false;
  if (d.Usage == D3D11_USAGE_DEFAULT && d.CPUAccessFlags != 0) return false;
  if (d.Usage == D3D11_USAGE_IMMUTABLE) return false;  // needs initial data: not modelled
  // The two ways of sharing exclude each other, so a texture has one kind of handle at most.
  if ((d.MiscFlags & D3D11_RESOURCE_MISC_SHARED) &&
      (d.MiscFlags & D3D11_RESOURCE_MISC_SHARED_NTHANDLE))
    return false;
  return true;
}

// Arguments are checked first, then whether the device is still there, and the scripted refusal
// comes last, so a refusal applies to requests that would have succeeded. The new memory starts as
// zeros.
HRESULT Device::CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA*,
                                ID3D11Texture2D** texture) {
  win32::detail::ApiCall call("ID3D11Device::CreateTexture2D");
  if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
  if (!desc || !texture) return call.Return(E_INVALIDARG);
  call.SetArgs(std::to_string(desc->Width) + "x" + std::to_string(desc->Height) + " format " +
               std::to_string(desc->Format));
  if (Removed()) return call.Return(DXGI_ERROR_DEVICE_REMOVED);
  if (!ValidTextureDesc(*desc)) return call.Return(E_INVALIDARG);
  if ((LayoutOf(desc->Format).biPlanar) && (desc->Width % 2 || desc->Height % 2) &&
      desc->Format != DXGI_FORMAT_420_OPAQUE) {
    // Planar formats need even sizes, as on the platform.
    return call.Return(E_INVALIDARG);
  }
  {
    auto& s = S();
    std::lock_guard lock(s.mutex);
    // Both sets of bits have to be present in full: refusing bind flags A|B lets a texture with A
    // alone pass.
    if (s.refuse && (desc->BindFlags & s.refuseBind) == s.refuseBind &&
        (desc->MiscFlags & s.refuseMisc) == s.refuseMisc)
      return call.Return(E_INVALIDARG);
  }
  auto memory = std::make_shared<Memory>();
  memory->pitch = RowPitchFor(desc->Format, desc->Width);
  const FormatLayout layout = LayoutOf(desc->Format);
  // The chroma plane has half the rows, rounded up: height 1080 makes 1080 + 540 = 1620 rows.
  // PlaneOf, the copies and this size must agree on that.
  const size_t rows = desc->Height + (layout.biPlanar ? (desc->Height + 1) / 2 : 0);
  memory->bytes.assign(rows * memory->pitch, 0);
  *texture = new Texture(this, *desc, std::move(memory));
  return call.Return(S_OK);
}

HRESULT Device::CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial,
                             ID3D11Buffer** buffer) {
  win32::detail::ApiCall call("ID3D11Device::CreateBuffer");
  if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
  if (!desc || !buffer || desc->ByteWidth == 0) return call.Return(E_INVALIDARG);
  // Direct3D 11 counts constant buffers in 16-byte registers, so other sizes are refused.
  if ((desc->BindFlags & D3D11_BIND_CONSTANT_BUFFER) && desc->ByteWidth % 16)
    return call.Return(E_INVALIDARG);
  auto* b = new Buffer(this, *desc);
  // Reads ByteWidth bytes from the caller's pointer, which must have that many. Without initial
  // data the buffer stays zeroed.
  if (initial && initial->pSysMem) std::memcpy(b->bytes.data(), initial->pSysMem, desc->ByteWidth);
  *buffer = b;
  return call.Return(S_OK);
}

// The plane of `texture` a view in `format` of plane `slice` sees; false when they don't fit.
bool PlaneOf(Texture* texture, DXGI_FORMAT format, UINT slice, PlaneView* plane) {
  const D3D11_TEXTURE2D_DESC& d = texture->Desc();
  const FormatLayout layout = LayoutOf(d.Format);
  // No format means the texture's own, which for a bi-planar texture leads to the luma plane.
  if (format == DXGI_FORMAT_UNKNOWN) format = d.Format;
  plane->texture = texture;
  plane->format = format;
  if (!layout.biPlanar) {
    // A view may reinterpret the texture in another format as long as the elements have the same
    // size; otherwise At would step wrongly through the rows.
    if (slice != 0 || ElementBytes(format) != layout.bytesPerPixel) return false;
    plane->width = d.Width;
    plane->height = d.Height;
    return true;
  }
  if (slice == 0 && ElementBytes(format) == layout.bytesPerPixel) {
    plane->width = d.Width;
    plane->height = d.Height;
    return true;
  }
  if (slice == 1 && ElementBytes(format) == layout.chromaBytes) {
    // Chroma starts after d.Height luma rows. For a 1920x1080 texture that is 1080 * pitch bytes
    // in, and the view is 960x540 elements large; odd sizes round up.
    plane->offset = d.Height * texture->Mem()->pitch;
    plane->width = (d.Width + 1) / 2;
    plane->height = (d.Height + 1) / 2;
    return true;
  }
  return false;
}

// Both versions of the call end here, under the name given in `api`. The texture must have been
// created for shader reading, and PlaneOf must accept the format and plane.
HRESULT Device::MakeSrv(const char* api, ID3D11Resource* resource,
                        const D3D11_SHADER_RESOURCE_VIEW_DESC1* desc,
                        ID3D11ShaderResourceView** view) {
  win32::detail::ApiCall call(api);
  if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
  Texture* texture = AsTexture(resource);
  if (!texture || !view) return call.Return(E_INVALIDARG);
  if (!(texture->Desc().BindFlags & D3D11_BIND_SHADER_RESOURCE)) return call.Return(E_INVALIDARG);
  PlaneView plane;
  // The plane number is read from the Texture2D part, which is meaningful for that dimension
  // alone; other dimensions see plane 0.
  const UINT slice =
      desc && desc->ViewDimension == D3D11_SRV_DIMENSION_TEXTURE2D ? desc->Texture2D.PlaneSlice : 0;
  if (!PlaneOf(texture, desc ? desc->Format : DXGI_FORMAT_UNKNOWN, slice, &plane))
    return call.Return(E_INVALIDARG);
  *view = new ShaderResourceView(this, std::move(plane));
  return call.Return(S_OK);
}

// Works as MakeSrv does, for textures with the unordered access flag. Stores through the view
// write straight into the texture's memory.
HRESULT Device::MakeUav(const char* api, ID3D11Resource* resource,
                        const D3D11_UNORDERED_ACCESS_VIEW_DESC1* desc,
                        ID3D11UnorderedAccessView** view) {
  win32::detail::ApiCall call(api);
  if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
  Texture* texture = AsTexture(resource);
  if (!texture || !view) return call.Return(E_INVALIDARG);
  if (!(texture->Desc().BindFlags & D3D11_BIND_UNORDERED_ACCESS)) return call.Return(E_INVALIDARG);
  PlaneView plane;
  if (!PlaneOf(texture, desc ? desc->Format : DXGI_FORMAT_UNKNOWN,
               desc ? desc->Texture2D.PlaneSlice : 0, &plane))
    return call.Return(E_INVALIDARG);
  *view = new UnorderedAccessView(this, std::move(plane));
  return call.Return(S_OK);
}

HRESULT Device::CreateRenderTargetView(ID3D11Resource* resource,
                                       const D3D11_RENDER_TARGET_VIEW_DESC* desc,
                                       ID3D11RenderTargetView** view) {
  win32::detail::ApiCall call("ID3D11Device::CreateRenderTargetView");
  if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
  Texture* texture = AsTexture(resource);
  if (!texture || !view) return call.Return(E_INVALIDARG);
  if (!(texture->Desc().BindFlags & D3D11_BIND_RENDER_TARGET)) return call.Return(E_INVALIDARG);
  PlaneView plane;
  // Render targets are given plane 0, so a bi-planar texture offers its luma plane here.
  if (!PlaneOf(texture, desc ? desc->Format : DXGI_FORMAT_UNKNOWN, 0, &plane))
    return call.Return(E_INVALIDARG);
  *view = new RenderTargetView(this, std::move(plane));
  return call.Return(S_OK);
}

HRESULT Device::CreateSamplerState(const D3D11_SAMPLER_DESC* desc, ID3D11SamplerState** sampler) {
  win32::detail::ApiCall call("ID3D11Device::CreateSamplerState");
  if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
  if (!desc || !sampler) return call.Return(E_INVALIDARG);
  // Sample knows point and bilinear filtering. Other filters are reported as unmodelled and fail
  // at once, before a model could run with the wrong one.
  if (desc->Filter != D3D11_FILTER_MIN_MAG_MIP_POINT &&
      desc->Filter != D3D11_FILTER_MIN_MAG_MIP_LINEAR) {
    call.Unmodelled("filter " + std::to_string(desc->Filter));
    return call.Return(win32::E_NOTIMPL);
  }
  *sampler = new Sampler(this, *desc);
  return call.Return(S_OK);
}

HRESULT Device::CreateQuery(const D3D11_QUERY_DESC* desc, ID3D11Query** query) {
  win32::detail::ApiCall call("ID3D11Device::CreateQuery");
  if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
  if (!desc || !query) return call.Return(E_INVALIDARG);
  // Event queries are the one kind that End and GetData answer.
  if (desc->Query != D3D11_QUERY_EVENT) {
    call.Unmodelled("query " + std::to_string(desc->Query));
    return call.Return(win32::E_NOTIMPL);
  }
  *query = new Query(this);
  return call.Return(S_OK);
}

// The bytecode is a placeholder that carries a tag. The tag must already have a model for this
// very stage, so models are registered before the shader is created; a tag known to another stage
// alone is refused.
template <class T, class I>
HRESULT Device::MakeShader(const char* api, const void* bytecode, SIZE_T length, I** shader) {
  win32::detail::ApiCall call(api);
  if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
  const std::string tag = BytecodeTag(bytecode, length);
  call.SetSubject(tag);
  if (tag.empty() || !shader) return call.Return(E_INVALIDARG);
  {
    auto& m = M();
    std::lock_guard lock(m.mutex);
    const bool known = std::is_same_v<T, ComputeShader>  ? m.compute.count(tag) > 0
                       : std::is_same_v<T, VertexShader> ? m.vertex.count(tag) > 0
                                                         : m.pixel.count(tag) > 0;
    if (!known) return call.Return(E_INVALIDARG);
  }
  *shader = new T(this, tag);
  return call.Return(S_OK);
}

// The common end of both ways to open a shared texture. The new texture belongs to this device and
// shares the memory with the original. Null memory stands for an unknown or expired handle.
HRESULT Device::OpenShared(win32::detail::ApiCall& call, std::shared_ptr<Memory> memory,
                           const D3D11_TEXTURE2D_DESC& desc, const IID& iid, void** resource) {
  if (!memory) return call.Return(E_INVALIDARG);
  if (Removed()) return call.Return(DXGI_ERROR_DEVICE_REMOVED);
  auto* texture = new Texture(this, desc, std::move(memory));
  const HRESULT hr = texture->QueryInterface(iid, resource);
  // Drops the creation reference. If the interface was found, the caller's reference keeps the
  // texture; if not, it is destroyed here.
  texture->Release();
  return call.Return(hr);
}

HRESULT Device::OpenSharedResource(HANDLE handle, const IID& iid, void** resource) {
  win32::detail::ApiCall call("ID3D11Device::OpenSharedResource");
  if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
  if (!resource) return call.Return(E_INVALIDARG);
  *resource = nullptr;
  std::shared_ptr<Memory> memory;
  D3D11_TEXTURE2D_DESC desc{};
  {
    auto& s = S();
    std::lock_guard lock(s.mutex);
    auto it = s.legacyHandles.find(reinterpret_cast<uintptr_t>(handle));
    if (it != s.legacyHandles.end()) {
      // Takes a strong reference while the lock is held, so the memory can't vanish before the new
      // texture has it. It stays null when the texture behind the handle is gone.
      memory = it->second.memory.lock();
      desc = it->second.desc;
    }
  }
  return OpenShared(call, std::move(memory), desc, iid, resource);
}

HRESULT Device::OpenSharedResource1(HANDLE handle, const IID& iid, void** resource) {
  win32::detail::ApiCall call("ID3D11Device1::OpenSharedResource1");
  if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
  if (!resource) return call.Return(E_INVALIDARG);
  *resource = nullptr;
  auto shared = win32::detail::FindHandleAs<NtShared>(handle);
  if (!shared) return call.Return(E_INVALIDARG);
  // Passes the texture's original description on, so the opened texture has the same size, format
  // and flags.
  return OpenShared(call, shared->memory, shared->desc, iid, resource);
}

// ---- DXGI ---------------------------------------------------------------------------------

// ---- Output duplication -------------------------------------------------------------------

std::string MonitorText(HMONITOR monitor) {
  return std::to_string(reinterpret_cast<uintptr_t>(monitor));
}

// The desktop that receives input in the session of the current identity, looked up anew at each
// call. Duplication compares it with the name it saw at creation to notice a switch of desktops.
std::string InputDesktopName() {
  const auto session = win32::detail::FindSession(win32::sim::CurrentIdentity().session);
  return session ? session->inputDesktop : std::string();
}

// Duplicates one monitor's frame buffer into one texture of the device, refilled on every
// acquisition.
class Duplication final : public detail::Object<IDXGIOutputDuplication> {
 public:
  Duplication(Device* device, const win32::detail::MonitorRecord& monitor,
              std::shared_ptr<win32::detail::FrameBuffer> frames, DXGI_FORMAT format,
              DXGI_MODE_ROTATION rotation, uint64_t losses)
      : device_(device),
        monitor_(monitor.handle),
        generation_(monitor.generation),
        desktop_(InputDesktopName()),
        frames_(std::move(frames)),
        format_(format),
        rotation_(rotation),
        refreshHz_(monitor.setup.refreshHz),
        losses_(losses) {
    // The starting point for counting paints. The first acquisition delivers a frame whether or
    // not anything is painted after this.
    seenPaints_ = frames_->Paints();
    auto& s = S();
    std::lock_guard lock(s.mutex);
    ++s.liveDuplications;
    // Lets QueueDuplicationFrame find the buffer to wake. It is a weak reference, so the entry may
    // stay behind when the duplication goes.
    s.duplicatedFrames[monitor_] = frames_;
  }
  ~Duplication() override {
    auto& s = S();
    std::lock_guard lock(s.mutex);
    --s.liveDuplications;
  }

  void GetDesc(DXGI_OUTDUPL_DESC* desc) override {
    if (!desc) return;
    *desc = {};
    desc->ModeDesc.Width = static_cast<UINT>(frames_->Width());
    desc->ModeDesc.Height = static_cast<UINT>(frames_->Height());
    // The refresh rate is a fraction, here whole hertz over 1.
    desc->ModeDesc.RefreshRate = {refreshHz_, 1};
    desc->ModeDesc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc->Rotation = rotation_;
    desc->DesktopImageInSystemMemory = FALSE;
  }

  // Each round looks in a fixed order: lost access, scripted frames, new paints, the deadline. It
  // then sleeps until the buffer wakes it, the deadline passes or access is due for a check. A
  // timeout of 0 thus still makes one full look and delivers what is ready.
  HRESULT AcquireNextFrame(UINT timeoutMs, DXGI_OUTDUPL_FRAME_INFO* info,
                           IDXGIResource** resource) override {
    win32::detail::ApiCall call("IDXGIOutputDuplication::AcquireNextFrame", MonitorText(monitor_),
                                std::to_string(timeoutMs));
    if (resource) *resource = nullptr;
    if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
    if (!info || !resource) return call.Return(E_INVALIDARG);
    // One frame at a time: ReleaseFrame has to come first, because the next frame would be written
    // into the same texture.
    if (held_) return call.Return(DXGI_ERROR_INVALID_CALL);
    UINT wait = timeoutMs;
    {
      auto& s = S();
      std::lock_guard lock(s.mutex);
      if (s.acquireWaitCap) wait = std::min(wait, s.acquireWaitCap);
    }
    using Clock = std::chrono::steady_clock;
    // A fixed end point, so being woken several times doesn't stretch the timeout. 0xFFFFFFFF is
    // no special case and just gives a deadline about 49 days ahead.
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait);
    for (;;) {
      // Taken before looking, so that a paint or a scripted image arriving after the look
      // ends the wait below.
      const uint32_t mark = frames_->WakeMark();
      const auto now = Clock::now();
      // The layout and the sessions live in files: look at them every 20 ms only.
      if (now >= nextAccessCheck_) {
        if (AccessLost()) return call.Return(DXGI_ERROR_ACCESS_LOST);
        // Kept between calls, so quick polling doesn't read the files each time. A loss can
        // therefore go unnoticed for up to 20 ms after the last check.
        nextAccessCheck_ = now + std::chrono::milliseconds(20);
      }
      if (auto queued = TakeQueued()) {
        // Scripted rectangles need not be where the pixels changed.
        Deliver(*queued, info, resource, /*changedOnly=*/false);
        return call.Return(S_OK);
      }
      const uint64_t paints = frames_->Paints();
      // The first frame comes without any paint, so a caller has the whole image to start from. A
      // scripted frame taken earlier doesn't count as that first one, and the paints before it are
      // still reported afterwards.
      if (first_ || paints != seenPaints_) {
        sim::DuplicationFrame frame;
        // With 10 paints seen and 13 now, three have been gathered into this frame and
        // AccumulatedFrames is 3.
        const uint64_t count = paints - seenPaints_;
        bool exact = false;
        if (!first_) frame.dirty = frames_->DirtySince(seenPaints_, &exact);
        // Several paints for which the buffer gives no rectangles are reported as coalesced, and
        // Deliver then names the whole monitor as dirty.
        coalesced_ = !first_ && count > 1 && frame.dirty.empty();
        accumulated_ = first_ ? 1 : static_cast<UINT>(count);
        first_ = false;
        seenPaints_ = paints;
        // The texture holds the image before this paint: when the paint changed nothing but
        // its rectangles, refilling them is enough.
        Deliver(frame, info, resource, /*changedOnly=*/exact && !frame.dirty.empty());
        return call.Return(S_OK);
      }
      if (now >= deadline) return call.Return(DXGI_ERROR_WAIT_TIMEOUT);
      // Paints and scripted images end the wait; lost access is seen at the next look.
      frames_->WaitFor(mark, std::min(deadline, nextAccessCheck_));
    }
  }

  // Sizes are in bytes. `required` is filled in even when the buffer is too small, so a caller can
  // ask with size 0 and come back. The rectangles belong to the frame held now; without one the
  // call is refused.
  HRESULT GetFrameDirtyRects(UINT size, win32::RECT* rects, UINT* required) override {
    win32::detail::ApiCall call("IDXGIOutputDuplication::GetFrameDirtyRects",
                                MonitorText(monitor_));
    if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
    if (!required) return call.Return(E_INVALIDARG);
    if (!held_) return call.Return(DXGI_ERROR_INVALID_CALL);
    const UINT needed = static_cast<UINT>(dirty_.size() * sizeof(win32::RECT));
    *required = needed;
    if (size < needed) return call.Return(DXGI_ERROR_MORE_DATA);
    if (needed && !rects) return call.Return(E_INVALIDARG);
    std::copy(dirty_.begin(), dirty_.end(), rects);
    return call.Return(S_OK);
  }

  HRESULT ReleaseFrame() override {
    win32::detail::ApiCall call("IDXGIOutputDuplication::ReleaseFrame", MonitorText(monitor_));
    if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
    if (!held_) return call.Return(DXGI_ERROR_INVALID_CALL);
    // The texture and the dirty list stay for the next frame. A caller who keeps the texture
    // beyond this point will see its contents change at the next acquisition.
    held_ = false;
    return call.Return(S_OK);
  }

 protected:
  void* Find(const IID& iid) override {
    return iid == IDXGIOutputDuplication::kIid ? static_cast<IDXGIOutputDuplication*>(this)
                                               : nullptr;
  }

 private:
  // Three things end a duplication for good: a LoseAccess since it was created, its monitor gone
  // or of another generation, and another input desktop. The caller then has to duplicate the
  // output again.
  bool AccessLost() {
    {
      auto& s = S();
      std::lock_guard lock(s.mutex);
      auto it = s.accessLosses.find(monitor_);
      if ((it == s.accessLosses.end() ? 0 : it->second) != losses_) return true;
    }
    const auto record = win32::detail::FindMonitor(monitor_);
    return !record || record->generation != generation_ || InputDesktopName() != desktop_;
  }

  // Takes the oldest scripted frame of the monitor, if there is one. `seenPaints_` stays as it is,
  // so scripted frames don't hide real paints.
  std::optional<sim::DuplicationFrame> TakeQueued() {
    auto& s = S();
    std::lock_guard lock(s.mutex);
    auto it = s.queuedFrames.find(monitor_);
    if (it == s.queuedFrames.end() || it->second.empty()) return std::nullopt;
    sim::DuplicationFrame frame = std::move(it->second.front());
    it->second.pop_front();
    coalesced_ = false;
    // A frame that moves just the pointer brings no new image, hence 0 accumulated frames.
    accumulated_ = frame.pointerOnly ? 0 : 1;
    return frame;
  }

  // Refills the texture from the frame buffer (only `frame.dirty` when `changedOnly` and the
  // texture holds the image before them) and hands it out.
  void Deliver(const sim::DuplicationFrame& frame, DXGI_OUTDUPL_FRAME_INFO* info,
               IDXGIResource** resource, bool changedOnly);

  ComPtr<Device> device_;
  HMONITOR monitor_;
  uint64_t generation_;
  std::string desktop_;
  std::shared_ptr<win32::detail::FrameBuffer> frames_;
  DXGI_FORMAT format_;
  DXGI_MODE_ROTATION rotation_;
  UINT refreshHz_;
  uint64_t losses_;
  // Used by the one thread that acquires.
  ComPtr<Texture> texture_;
  // True from a delivered frame to its ReleaseFrame.
  bool held_ = false;
  bool first_ = true;
  bool coalesced_ = false;
  UINT accumulated_ = 0;
  uint64_t seenPaints_ = 0;
  std::vector<win32::RECT> dirty_;
  std::chrono::steady_clock::time_point nextAccessCheck_{};
};

void Duplication::Deliver(const sim::DuplicationFrame& frame, DXGI_OUTDUPL_FRAME_INFO* info,
                          IDXGIResource** resource, bool changedOnly) {
  const UINT width = static_cast<UINT>(frames_->Width());
  const UINT height = static_cast<UINT>(frames_->Height());
  // Made once and reused for all later frames. The size comes from the frame buffer, and memory
  // this new holds zeros, so a partial refill would leave the rest black.
  if (!texture_) {
    changedOnly = false;
    D3D11_TEXTURE2D_DESC desc{width,
                              height,
                              1,
                              1,
                              format_,
                              {1, 0},
                              D3D11_USAGE_DEFAULT,
                              D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET,
                              0,
                              0};
    auto memory = std::make_shared<Memory>();
    memory->pitch = RowPitchFor(format_, width);
    memory->bytes.assign(static_cast<size_t>(height) * memory->pitch, 0);
    texture_.Attach(new Texture(device_.Get(), desc, std::move(memory)));
  }
  *info = {};
  dirty_.clear();
  // A pointer-only frame leaves the texture untouched, reports no dirty rectangles and keeps
  // LastPresentTime at 0, which is how DXGI says that the image didn't change.
  if (!frame.pointerOnly) {
    Memory& m = *texture_->Mem();
    // Brings the buffer's pixels up to date before they are read below.
    frames_->Refresh();
    const uint8_t* source = frames_->Pixels();
    const size_t stride = static_cast<size_t>(frames_->Stride());
    // The source has 4 bytes per pixel in either case; the texture has 4, or 8 for the half floats
    // of an HDR output.
    const size_t pixelBytes = format_ == DXGI_FORMAT_B8G8R8A8_UNORM ? 4 : 8;
    const auto refill = [&](const win32::RECT& r) {
      // Scripted rectangles may reach over the edges or be inverted. Clamping keeps the copy
      // inside both buffers, and the loop below does nothing when a rectangle comes out empty:
      // -10..50 becomes 0..50.
      const UINT left = static_cast<UINT>(std::clamp<LONG>(r.left, 0, LONG(width)));
      const UINT right = static_cast<UINT>(std::clamp<LONG>(r.right, 0, LONG(width)));
      const UINT top = static_cast<UINT>(std::clamp<LONG>(r.top, 0, LONG(height)));
      const UINT bottom = static_cast<UINT>(std::clamp<LONG>(r.bottom, 0, LONG(height)));
      for (UINT y = top; y < bottom && left < right; ++y) {
        uint8_t* row = m.bytes.data() + static_cast<size_t>(y) * m.pitch + left * pixelBytes;
        const uint8_t* from = source + y * stride + static_cast<size_t>(left) * 4;
        if (format_ == DXGI_FORMAT_B8G8R8A8_UNORM) {
          std::memcpy(row, from, static_cast<size_t>(right - left) * 4);
        } else {
          // The source bytes are blue, green, red, so they are swapped into x, y, z order for
          // Encode; alpha is set to 1 and not taken from the source.
          for (UINT x = left; x < right; ++x, from += 4, row += 8)
            Encode(format_, row,
                   Float4{from[2] / 255.0f, from[1] / 255.0f, from[0] / 255.0f, 1.0f});
        }
      }
    };
    if (changedOnly) {
      for (const auto& r : frame.dirty) refill(r);
    } else {
      refill({0, 0, static_cast<LONG>(width), static_cast<LONG>(height)});
    }
    dirty_ = frame.dirty;
    // A new image must have at least one dirty rectangle. When the changes aren't known, the whole
    // monitor is named, which is always enough for a caller that redraws what is listed.
    if (dirty_.empty() || coalesced_) {
      dirty_ = {win32::RECT{0, 0, static_cast<LONG>(width), static_cast<LONG>(height)}};
    }
    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count() /
                       100;
    // In units of 100 ns from the steady clock. At least 1, because 0 would tell the caller that
    // there is no new image.
    info->LastPresentTime.QuadPart = std::max<int64_t>(ticks, 1);
    info->AccumulatedFrames = std::max<UINT>(accumulated_, 1);
    info->RectsCoalesced = coalesced_ ? TRUE : FALSE;
  }
  info->TotalMetadataBufferSize = static_cast<UINT>(dirty_.size() * sizeof(win32::RECT));
  held_ = true;
  // The duplication keeps its own reference for the next frame; this one is the caller's.
  texture_->AddRef();
  *resource = static_cast<IDXGIResource1*>(texture_.Get());
}

// ---- DXGI ---------------------------------------------------------------------------------

class Output final : public detail::Object<IDXGIOutput5> {
 public:
  Output(HMONITOR monitor, UINT index, LUID adapter)
      : monitor_(monitor), index_(index), adapter_(adapter) {}
  HRESULT GetDesc(DXGI_OUTPUT_DESC* desc) override {
    win32::detail::ApiCall call("IDXGIOutput::GetDesc");
    if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
    if (!desc) return call.Return(E_INVALIDARG);
    *desc = {};
    // Windows numbers its displays from 1, so index 0 becomes \\.\DISPLAY1. The number is the
    // position within this adapter.
    const std::u16string name = u"\\\\.\\DISPLAY" + std::u16string(1, u'1' + index_);
    std::copy(name.begin(), name.end(), desc->DeviceName);
    desc->AttachedToDesktop = TRUE;
    desc->Rotation = Setup().rotation;
    desc->Monitor = monitor_;
    // If the monitor has gone since the enumeration, the call still succeeds and the coordinates
    // stay zero.
    if (const auto record = win32::detail::FindMonitor(monitor_)) {
      const auto& m = record->setup;
      desc->DesktopCoordinates = {m.x, m.y, m.x + m.width, m.y + m.height};
    }
    return call.Return(S_OK);
  }
  HRESULT DuplicateOutput(IUnknown* device, IDXGIOutputDuplication** duplication) override {
    win32::detail::ApiCall call("IDXGIOutput1::DuplicateOutput", MonitorText(monitor_));
    if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
    return call.Return(Duplicate(device, DXGI_FORMAT_B8G8R8A8_UNORM, duplication));
  }
  HRESULT DuplicateOutput1(IUnknown* device, UINT flags, UINT formatCount,
                           const DXGI_FORMAT* formats,
                           IDXGIOutputDuplication** duplication) override {
    win32::detail::ApiCall call("IDXGIOutput5::DuplicateOutput1", MonitorText(monitor_));
    if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
    if (flags || !formats || formatCount == 0) return call.Return(E_INVALIDARG);
    const DXGI_FORMAT* end = formats + formatCount;
    // BGRA is what an output falls back to, so a caller that doesn't list it is refused even when
    // it offers other formats.
    if (std::find(formats, end, DXGI_FORMAT_B8G8R8A8_UNORM) == end)
      return call.Return(E_INVALIDARG);
    // Half floats need both sides: an output scripted as HDR and a caller that lists the format.
    // In the other cases the frames are BGRA.
    const bool hdr = Setup().hdr && std::find(formats, end, DXGI_FORMAT_R16G16B16A16_FLOAT) != end;
    return call.Return(Duplicate(
        device, hdr ? DXGI_FORMAT_R16G16B16A16_FLOAT : DXGI_FORMAT_B8G8R8A8_UNORM, duplication));
  }

 protected:
  void* Find(const IID& iid) override {
    return iid == IDXGIOutput::kIid || iid == IDXGIOutput1::kIid || iid == IDXGIOutput5::kIid
               ? static_cast<IDXGIOutput5*>(this)
               : nullptr;
  }

 private:
  // Returns a copy taken under the lock; a monitor without a scripted setup gets the defaults. It
  // must not be called with the state's mutex held.
  sim::OutputSetup Setup() const {
    auto& s = S();
    std::lock_guard lock(s.mutex);
    auto it = s.outputs.find(monitor_);
    return it == s.outputs.end() ? sim::OutputSetup{} : it->second;
  }
  HRESULT Duplicate(IUnknown* device, DXGI_FORMAT format, IDXGIOutputDuplication** duplication);

  HMONITOR monitor_;
  UINT index_;
  LUID adapter_;
};

// Holds a LUID and a generation and no pointer into the state, so it stays usable after the
// adapter list changes and can tell that its adapter is gone.
class Adapter final : public detail::Object<IDXGIAdapter1> {
 public:
  Adapter(LUID luid, int generation) : luid_(luid), generation_(generation) {}
  HRESULT EnumOutputs(UINT index, IDXGIOutput** output) override {
    win32::detail::ApiCall call("IDXGIAdapter::EnumOutputs", LuidText(luid_));
    if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
    if (!output) return call.Return(E_INVALIDARG);
    auto& s = S();
    std::vector<HMONITOR> monitors;
    bool follows = false;
    {
      std::lock_guard lock(s.mutex);
      const AdapterEntry* a = Live(s);
      if (!a) return call.Return(DXGI_ERROR_NOT_FOUND);
      // Copied out under the lock, because the entry `a` points to may be gone once it is
      // released.
      follows = a->followsDisplays;
      if (!follows) monitors = a->info.monitors;
    }
    // The display system is read without the stand-in's lock held.
    if (follows)
      for (const auto& m : win32::detail::CurrentMonitors()) monitors.push_back(m.handle);
    if (index >= monitors.size()) return call.Return(DXGI_ERROR_NOT_FOUND);
    *output = new Output(monitors[index], index, luid_);
    return call.Return(S_OK);
  }
  HRESULT GetDesc(DXGI_ADAPTER_DESC* desc) override {
    win32::detail::ApiCall call("IDXGIAdapter::GetDesc", LuidText(luid_));
    if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
    if (!desc) return call.Return(E_INVALIDARG);
    Fill(desc);
    return call.Return(S_OK);
  }
  HRESULT GetDesc1(DXGI_ADAPTER_DESC1* desc) override {
    win32::detail::ApiCall call("IDXGIAdapter1::GetDesc1", LuidText(luid_));
    if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
    if (!desc) return call.Return(E_INVALIDARG);
    Fill(desc);
    desc->Flags = 0;
    return call.Return(S_OK);
  }
  const LUID& Luid() const { return luid_; }
  int Generation() const { return generation_; }
  bool IsLive() {
    auto& s = S();
    std::lock_guard lock(s.mutex);
    return Live(s) != nullptr;
  }

 protected:
  void* Find(const IID& iid) override {
    return iid == IDXGIAdapter::kIid || iid == IDXGIAdapter1::kIid
               ? static_cast<IDXGIAdapter1*>(this)
               : nullptr;
  }

 private:
  // The entry for this very life of the adapter, or null when it is gone, removed or restored
  // since. The caller holds the state's mutex.
  const AdapterEntry* Live(State& s) {
    const AdapterEntry* a = FindAdapter(s, luid_);
    return a && !a->removed && a->generation == generation_ ? a : nullptr;
  }
  // Works for a lost adapter too: the LUID is filled in, and the description as long as the LUID
  // has an entry, but the vendor then reads 0.
  void Fill(DXGI_ADAPTER_DESC* desc) {
    *desc = {};
    desc->AdapterLuid = luid_;
    auto& s = S();
    std::lock_guard lock(s.mutex);
    const AdapterEntry* a = FindAdapter(s, luid_);
    if (!a) return;
    // Description has room for 128 characters; stopping at 127 leaves the zero that ends the
    // string.
    const size_t n = std::min<size_t>(a->info.description.size(), 127);
    std::copy_n(a->info.description.begin(), n, desc->Description);
    desc->VendorId = Live(s) ? a->info.vendor : 0;
  }

  LUID luid_;
  int generation_;
};

// Keeps no list of its own: each call walks the current adapters, so a factory made earlier sees
// adapters that were added, removed or restored later.
class Factory final : public detail::Object<IDXGIFactory5> {
 public:
  HRESULT EnumAdapterByLuid(LUID luid, const IID& iid, void** adapter) override {
    win32::detail::ApiCall call("IDXGIFactory4::EnumAdapterByLuid", LuidText(luid));
    if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
    if (!adapter) return call.Return(E_INVALIDARG);
    *adapter = nullptr;
    Adapter* found = nullptr;
    {
      auto& s = S();
      std::lock_guard lock(s.mutex);
      for (const auto& a : s.adapters)
        if (!a.removed && a.info.luid == luid) {
          found = new Adapter(a.info.luid, a.generation);
          break;
        }
    }
    if (!found) return call.Return(DXGI_ERROR_NOT_FOUND);
    const HRESULT hr = found->QueryInterface(iid, adapter);
    // Drops the creation reference; on success the one taken by QueryInterface remains with the
    // caller, and on failure the object goes away.
    found->Release();
    return call.Return(hr);
  }
  HRESULT EnumAdapters(UINT index, IDXGIAdapter** adapter) override {
    win32::detail::ApiCall call("IDXGIFactory::EnumAdapters", {}, std::to_string(index));
    if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
    IDXGIAdapter1* a = nullptr;
    const HRESULT hr = Enum(index, &a);
    if (adapter) *adapter = a;
    return call.Return(hr);
  }
  HRESULT EnumAdapters1(UINT index, IDXGIAdapter1** adapter) override {
    win32::detail::ApiCall call("IDXGIFactory1::EnumAdapters1", {}, std::to_string(index));
    if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
    return call.Return(Enum(index, adapter));
  }

 protected:
  void* Find(const IID& iid) override {
    return iid == IDXGIFactory::kIid || iid == IDXGIFactory1::kIid || iid == IDXGIFactory4::kIid ||
                   iid == IDXGIFactory5::kIid
               ? static_cast<IDXGIFactory5*>(this)
               : nullptr;
  }

 private:
  // `index` counts the adapters that are not removed, in the order of the list. Past the last one
  // the answer is DXGI_ERROR_NOT_FOUND, which ends a caller's enumeration loop.
  HRESULT Enum(UINT index, IDXGIAdapter1** adapter) {
    if (!adapter) return E_INVALIDARG;
    *adapter = nullptr;
    auto& s = S();
    std::lock_guard lock(s.mutex);
    UINT i = 0;
    for (const auto& a : s.adapters) {
      if (a.removed) continue;
      if (i++ == index) {
        *adapter = new Adapter(a.info.luid, a.generation);
        return S_OK;
      }
    }
    return DXGI_ERROR_NOT_FOUND;
  }
};

HRESULT Device::GetAdapter(IDXGIAdapter** adapter) {
  win32::detail::ApiCall call("IDXGIDevice::GetAdapter");
  if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
  // The new object carries the device's own generation, so for a removed device it is an adapter
  // that no longer counts as live.
  if (!adapter) return call.Return(E_INVALIDARG);
  *adapter = new Adapter(luid_, generation_);
  return call.Return(S_OK);
}

HRESULT Output::Duplicate(IUnknown* device, DXGI_FORMAT format,
                          IDXGIOutputDuplication** duplication) {
  // Cleared before the checks, so the caller finds null after a failure.
  if (duplication) *duplication = nullptr;
  auto* d = dynamic_cast<Device*>(device);
  if (!d || !duplication) return E_INVALIDARG;
  if (d->Removed()) return DXGI_ERROR_DEVICE_REMOVED;
  // An output can be duplicated by devices of its own adapter only; with several adapters, one
  // made on another is refused.
  if (!(d->Luid() == adapter_)) return E_INVALIDARG;
  const auto record = win32::detail::FindMonitor(monitor_);
  // The monitor has left the display system since the output was enumerated.
  if (!record) return DXGI_ERROR_ACCESS_LOST;
  auto frames = win32::detail::FrameBuffer::Open(*record);
  if (!frames) return win32::E_OUTOFMEMORY;
  // Losses up to now don't concern the new duplication; the next LoseAccess raises the count above
  // this value and ends it. The lock is released before Setup() below, which takes it again.
  uint64_t losses = 0;
  {
    auto& s = S();
    std::lock_guard lock(s.mutex);
    if (auto it = s.accessLosses.find(monitor_); it != s.accessLosses.end()) losses = it->second;
  }
  *duplication = new Duplication(d, *record, std::move(frames), format, Setup().rotation, losses);
  return S_OK;
}

// ---- Context ------------------------------------------------------------------------------

HRESULT Context::QueryInterface(const IID& iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == IUnknown::kIid || iid == ID3D11DeviceContext::kIid || iid == ID3D11DeviceChild::kIid) {
    *out = static_cast<ID3D11DeviceContext*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}
// The immediate context lives as long as its device: its references are the device's.
ULONG Context::AddRef() { return device_->AddRef(); }
ULONG Context::Release() { return device_->Release(); }
void Context::GetDevice(ID3D11Device** device) {
  // The caller gets a reference of its own on the device.
  device_->AddRef();
  *device = static_cast<ID3D11Device3*>(device_);
}

// Called from the destructor of each child. An object may be bound in several places at once, so
// all slots are searched. It waits for a Dispatch or Draw on another thread to finish, so memory
// isn't freed under a running model.
void Context::Forget(const void* object) {
  std::lock_guard lock(mutex_);
  for (Stage* stage : {&cs_, &vs_, &ps_}) {
    if (stage->shader == object) stage->shader = nullptr;
    for (auto& b : stage->constants)
      if (b == object) b = nullptr;
    for (auto& b : stage->samplers)
      if (b == object) b = nullptr;
    for (auto& b : stage->views)
      if (b == object) b = nullptr;
  }
  for (auto& u : uavs_)
    if (u == object) u = nullptr;
  if (rtv_ == object) rtv_ = nullptr;
}

// Hands out the memory itself and not a copy, so writes show at once, also in textures that share
// it. There is a single subresource, and flags such as DO_NOT_WAIT are refused, as nothing is ever
// waited for.
HRESULT Context::Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP type, UINT flags,
                     D3D11_MAPPED_SUBRESOURCE* mapped) {
  win32::detail::ApiCall call("ID3D11DeviceContext::Map", {}, std::to_string(type));
  // A texture's subject is its format number, so a fault can pick one plane of a frame.
  if (Texture* t = AsTexture(resource)) call.SetSubject(std::to_string(t->Desc().Format));
  if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
  if (!mapped || subresource != 0 || flags != 0) return call.Return(E_INVALIDARG);
  const bool read = type == D3D11_MAP_READ || type == D3D11_MAP_READ_WRITE;
  // Each type but READ writes, so READ_WRITE needs both CPU access flags and WRITE_DISCARD needs
  // the write flag.
  const bool write = type != D3D11_MAP_READ;
  if (Texture* t = AsTexture(resource)) {
    const UINT access = t->Desc().CPUAccessFlags;
    if ((read && !(access & D3D11_CPU_ACCESS_READ)) ||
        (write && !(access & D3D11_CPU_ACCESS_WRITE)))
      return call.Return(E_INVALIDARG);
    // A second Map without an Unmap in between fails.
    if (t->mapped) return call.Return(E_INVALIDARG);
    t->mapped = true;
    auto& memory = *t->Mem();
    mapped->pData = memory.bytes.data();
    mapped->RowPitch = memory.pitch;
    mapped->DepthPitch = static_cast<UINT>(memory.bytes.size());
    return call.Return(S_OK);
  }
  if (Buffer* b = AsBuffer(resource)) {
    // Buffers can be mapped in one way: dynamic usage with WRITE_DISCARD. The caller has to write
    // everything the shader reads, since the old contents are overwritten below.
    if (b->Desc().Usage != D3D11_USAGE_DYNAMIC || type != D3D11_MAP_WRITE_DISCARD || b->mapped)
      return call.Return(E_INVALIDARG);
    b->mapped = true;
    std::fill(b->bytes.begin(), b->bytes.end(), 0xcd);  // discarded contents are undefined
    mapped->pData = b->bytes.data();
    mapped->RowPitch = mapped->DepthPitch = static_cast<UINT>(b->bytes.size());
    return call.Return(S_OK);
  }
  return call.Return(E_INVALIDARG);
}

void Context::Unmap(ID3D11Resource* resource, UINT) {
  win32::detail::ApiCall call("ID3D11DeviceContext::Unmap");
  if (Texture* t = AsTexture(resource)) t->mapped = false;
  if (Buffer* b = AsBuffer(resource)) b->mapped = false;
}

// Formats may differ as long as the elements have the same size and the planes the same
// arrangement, so a BGRA texture can be copied to an RGBA one; the bytes are moved unconverted.
bool SameShape(const D3D11_TEXTURE2D_DESC& a, const D3D11_TEXTURE2D_DESC& b) {
  return a.Width == b.Width && a.Height == b.Height &&
         ElementBytes(a.Format) == ElementBytes(b.Format) &&
         LayoutOf(a.Format).biPlanar == LayoutOf(b.Format).biPlanar;
}

void Context::CopyResource(ID3D11Resource* destination, ID3D11Resource* source) {
  win32::detail::ApiCall call("ID3D11DeviceContext::CopyResource");
  Texture* d = AsTexture(destination);
  Texture* s = AsTexture(source);
  // A mismatch is dropped without an answer, as on the platform.
  if (!d || !s || d == s || !SameShape(d->Desc(), s->Desc())) {
    call.Return(E_INVALIDARG);
    return;
  }
  // Two textures opened on the same memory already have the same contents, and memcpy must not be
  // used on overlapping ranges.
  if (d->Mem() == s->Mem()) return;
  const D3D11_TEXTURE2D_DESC& desc = s->Desc();
  const FormatLayout layout = LayoutOf(desc.Format);
  // Luma and chroma rows follow each other with one pitch, so a single loop over all of them
  // copies both planes.
  const UINT rows = desc.Height + (layout.biPlanar ? (desc.Height + 1) / 2 : 0);
  // The smaller pitch bounds the copy, so neither side is overrun should the two differ.
  const UINT rowBytes = std::min(s->Mem()->pitch, d->Mem()->pitch);
  for (UINT y = 0; y < rows; ++y)
    std::memcpy(d->Mem()->bytes.data() + static_cast<size_t>(y) * d->Mem()->pitch,
                s->Mem()->bytes.data() + static_cast<size_t>(y) * s->Mem()->pitch, rowBytes);
}

void Context::CopySubresourceRegion(ID3D11Resource* destination, UINT destinationSubresource,
                                    UINT x, UINT y, UINT z, ID3D11Resource* source,
                                    UINT sourceSubresource, const D3D11_BOX* box) {
  win32::detail::ApiCall call("ID3D11DeviceContext::CopySubresourceRegion");
  Texture* d = AsTexture(destination);
  Texture* s = AsTexture(source);
  if (!d || !s || destinationSubresource || sourceSubresource || z) {
    call.Return(E_INVALIDARG);
    return;
  }
  const D3D11_TEXTURE2D_DESC& sd = s->Desc();
  const D3D11_TEXTURE2D_DESC& dd = d->Desc();
  // No box means the whole source. `right` and `bottom` are exclusive, so a box from 10 to 20 is
  // ten pixels wide and an empty one is refused below.
  D3D11_BOX b = box ? *box : D3D11_BOX{0, 0, 0, sd.Width, sd.Height, 1};
  if (ElementBytes(sd.Format) != ElementBytes(dd.Format) ||
      LayoutOf(sd.Format).biPlanar != LayoutOf(dd.Format).biPlanar || b.right > sd.Width ||
      b.bottom > sd.Height || b.left >= b.right || b.top >= b.bottom ||
      x + (b.right - b.left) > dd.Width || y + (b.bottom - b.top) > dd.Height) {
    call.Return(E_INVALIDARG);
    return;
  }
  const UINT bpp = ElementBytes(sd.Format);
  // Copies w x h elements of one plane row by row. memmove, because source and destination can
  // share their memory. The element size is a parameter since luma and chroma elements differ.
  auto copyPlane = [&](size_t sOff, size_t dOff, UINT left, UINT top, UINT w, UINT h, UINT dx,
                       UINT dy, UINT bytes) {
    for (UINT row = 0; row < h; ++row)
      std::memmove(d->Mem()->bytes.data() + dOff + static_cast<size_t>(dy + row) * d->Mem()->pitch +
                       static_cast<size_t>(dx) * bytes,
                   s->Mem()->bytes.data() + sOff +
                       static_cast<size_t>(top + row) * s->Mem()->pitch +
                       static_cast<size_t>(left) * bytes,
                   static_cast<size_t>(w) * bytes);
  };
  copyPlane(0, 0, b.left, b.top, b.right - b.left, b.bottom - b.top, x, y, bpp);
  const FormatLayout layout = LayoutOf(sd.Format);
  if (layout.biPlanar) {
    // The chroma plane starts after the luma rows of each texture's own height. Positions are
    // halved and sizes halved upwards: a box 5 wide at x = 4 copies 3 chroma elements from column
    // 2.
    copyPlane(static_cast<size_t>(sd.Height) * s->Mem()->pitch,
              static_cast<size_t>(dd.Height) * d->Mem()->pitch, b.left / 2, b.top / 2,
              (b.right - b.left + 1) / 2, (b.bottom - b.top + 1) / 2, x / 2, y / 2,
              layout.chromaBytes);
  }
}

// The pipeline state one stage's model sees.
class StageResources final : public ShaderResources {
 public:
  StageResources(Context& context, Stage& stage) : context_(context), stage_(stage) {}
  // Reads the texture at normalised coordinates, where 0..1 spans the plane. An unbound view or
  // sampler gives zeros instead of an error.
  Float4 Sample(UINT view, UINT sampler, float u, float v) override {
    ShaderResourceView* srv = view < 16 ? stage_.views[view] : nullptr;
    Sampler* s = sampler < 16 ? stage_.samplers[sampler] : nullptr;
    if (!srv || !s) return {};
    const PlaneView& p = srv->Plane();
    const Float4 border{s->desc.BorderColor[0], s->desc.BorderColor[1], s->desc.BorderColor[2],
                        s->desc.BorderColor[3]};
    // Signed and wide, because filtering at the left and top edges asks for column or row -1.
    // Outside the plane the sampler's border colour is the answer.
    auto texel = [&](long long x, long long y) {
      if (x < 0 || y < 0 || x >= p.width || y >= p.height) return border;
      return Decode(p.format, p.At(static_cast<UINT>(x), static_cast<UINT>(y)));
    };
    // Point filtering takes the texel that contains the position: u = 0.5 on a width of 4 is 2.0,
    // texel 2.
    if (s->desc.Filter == D3D11_FILTER_MIN_MAG_MIP_POINT)
      return texel(static_cast<long long>(std::floor(u * p.width)),
                   static_cast<long long>(std::floor(v * p.height)));
    // Bilinear, with the weights quantised to 8 bits as the hardware does.
    const float tu = u * p.width - 0.5f, tv = v * p.height - 0.5f;
    const float fu0 = std::floor(tu), fv0 = std::floor(tv);
    // A weight of 0.3 becomes 77 / 256 = 0.3008.
    const float au = std::round((tu - fu0) * 256.0f) / 256.0f;
    const float av = std::round((tv - fv0) * 256.0f) / 256.0f;
    const auto x0 = static_cast<long long>(fu0), y0 = static_cast<long long>(fv0);
    const Float4 c00 = texel(x0, y0), c10 = texel(x0 + 1, y0), c01 = texel(x0, y0 + 1),
                 c11 = texel(x0 + 1, y0 + 1);
    auto mix = [&](float a, float b, float c, float d) {
      return (a * (1 - au) + b * au) * (1 - av) + (c * (1 - au) + d * au) * av;
    };
    return {mix(c00.x, c10.x, c01.x, c11.x), mix(c00.y, c10.y, c01.y, c11.y),
            mix(c00.z, c10.z, c01.z, c11.z), mix(c00.w, c10.w, c01.w, c11.w)};
  }
  void OutputSize(UINT view, UINT* width, UINT* height) override {
    UnorderedAccessView* uav = view < 8 ? context_.uavs_[view] : nullptr;
    *width = uav ? uav->Plane().width : 0;
    *height = uav ? uav->Plane().height : 0;
  }
  void Store(UINT view, UINT x, UINT y, const Float4& value) override {
    UnorderedAccessView* uav = view < 8 ? context_.uavs_[view] : nullptr;
    // Writes outside the view are dropped, so a model may run whole thread groups over a texture
    // whose size isn't a multiple of the group's.
    if (!uav || x >= uav->Plane().width || y >= uav->Plane().height) return;
    Encode(uav->Plane().format, uav->Plane().At(x, y), value);
  }
  // The pointer leads into the buffer itself and is meant for use during the model's run. An
  // unbound slot gives null and size 0.
  const uint8_t* Constants(UINT slot, UINT* size) override {
    Buffer* b = slot < 14 ? stage_.constants[slot] : nullptr;
    if (size) *size = b ? static_cast<UINT>(b->bytes.size()) : 0;
    return b ? b->bytes.data() : nullptr;
  }

 private:
  Context& context_;
  Stage& stage_;
};

// Runs the bound model once per thread. Without a shader it does nothing. The bindings stay locked
// until all threads have run, so another thread can't change them halfway.
void Context::Dispatch(UINT x, UINT y, UINT z) {
  win32::detail::ApiCall call(
      "ID3D11DeviceContext::Dispatch", {},
      std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(z));
  std::lock_guard lock(mutex_);
  auto* shader = static_cast<ComputeShader*>(cs_.shader);
  if (!shader) return;
  call.SetSubject(shader->tag);
  Models::Compute model;
  {
    auto& m = M();
    std::lock_guard modelsLock(m.mutex);
    // Copied, so the registry isn't locked while the model runs. The tag is sure to be there:
    // MakeShader demanded it, and models are replaced but never taken out.
    model = m.compute.at(shader->tag);
  }
  StageResources resources(*this, cs_);
  const UINT* t = model.threads;
  // The model receives the global thread number, group * threads + thread. Dispatch(2, 1, 1) with
  // 8x8x1 threads makes 128 calls, x from 0 to 15 and y from 0 to 7. Rows are completed across the
  // groups before the next one starts.
  for (UINT gz = 0; gz < z; ++gz)
    for (UINT gy = 0; gy < y; ++gy)
      for (UINT ty = 0; ty < t[1]; ++ty)
        for (UINT gx = 0; gx < x; ++gx)
          for (UINT tx = 0; tx < t[0]; ++tx)
            for (UINT tz = 0; tz < t[2]; ++tz)
              model.run(resources, gx * t[0] + tx, gy * t[1] + ty, gz * t[2] + tz);
}

// A small rasteriser: each triangle's vertices are placed in the viewport, then each pixel whose
// centre lies inside is shaded and written. There is no vertex buffer, culling, depth test or
// blending, so later triangles overwrite earlier ones.
void Context::Draw(UINT vertexCount, UINT startVertex) {
  win32::detail::ApiCall call("ID3D11DeviceContext::Draw", {}, std::to_string(vertexCount));
  std::lock_guard lock(mutex_);
  auto* vs = static_cast<VertexShader*>(vs_.shader);
  auto* ps = static_cast<PixelShader*>(ps_.shader);
  // Anything missing from the pipeline makes the draw do nothing, without an error, as does any
  // topology but a triangle list.
  if (!vs || !ps || !rtv_ || !hasViewport_ || topology_ != D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST)
    return;
  call.SetSubject(vs->tag + "+" + ps->tag);
  VertexModel vertex;
  PixelModel pixel;
  {
    auto& m = M();
    std::lock_guard modelsLock(m.mutex);
    vertex = m.vertex.at(vs->tag);
    pixel = m.pixel.at(ps->tag);
  }
  StageResources vsResources(*this, vs_), psResources(*this, ps_);
  const PlaneView& target = rtv_->Plane();
  // Three vertices at a time; what is left over is dropped, so five vertices draw one triangle.
  // The vertex model gets the running number, counted from startVertex.
  for (UINT first = startVertex; first + 3 <= startVertex + vertexCount; first += 3) {
    VertexOutput v[3];
    float sx[3], sy[3];
    for (int i = 0; i < 3; ++i) {
      v[i] = vertex(vsResources, first + i);
      const float w = v[i].position.w;
      // From clip space to pixels: after division by w, -1..1 spans the viewport, with y turned
      // over because pixel rows count downwards. In a viewport 1920 wide at 0, x = -1 lands on 0
      // and x = 3 on 3840, which is how one triangle can cover the whole target.
      sx[i] = viewport_.TopLeftX + (v[i].position.x / w + 1.0f) * 0.5f * viewport_.Width;
      sy[i] = viewport_.TopLeftY + (1.0f - v[i].position.y / w) * 0.5f * viewport_.Height;
    }
    // Twice the signed area, its sign given by the winding. Zero means that the corners lie on a
    // line; skipping those avoids the division by zero below.
    const float area = (sx[1] - sx[0]) * (sy[2] - sy[0]) - (sx[2] - sx[0]) * (sy[1] - sy[0]);
    if (area == 0) continue;
    const UINT x0 = static_cast<UINT>(std::max(0.0f, viewport_.TopLeftX));
    const UINT y0 = static_cast<UINT>(std::max(0.0f, viewport_.TopLeftY));
    // Viewport and target are intersected here, so At is never asked for a pixel outside the
    // plane.
    const UINT x1 =
        std::min<UINT>(target.width, static_cast<UINT>(viewport_.TopLeftX + viewport_.Width));
    const UINT y1 =
        std::min<UINT>(target.height, static_cast<UINT>(viewport_.TopLeftY + viewport_.Height));
    for (UINT py = y0; py < y1; ++py) {
      for (UINT px = x0; px < x1; ++px) {
        const float cx = px + 0.5f, cy = py + 0.5f;
        // The weights of the first two corners, from the areas the pixel centre spans with the
        // edges. Dividing by the signed area makes them positive inside for either winding; a
        // centre exactly on an edge counts as inside.
        const float w0 = ((sx[1] - cx) * (sy[2] - cy) - (sx[2] - cx) * (sy[1] - cy)) / area;
        const float w1 = ((sx[2] - cx) * (sy[0] - cy) - (sx[0] - cx) * (sy[2] - cy)) / area;
        const float w2 = 1.0f - w0 - w1;
        if (w0 < 0 || w1 < 0 || w2 < 0) continue;
        auto lerp = [&](float a, float b, float c) { return a * w0 + b * w1 + c * w2; };
        // The texture coordinates are blended with the same weights, linearly across the screen.
        const Float4 tc{lerp(v[0].texcoord.x, v[1].texcoord.x, v[2].texcoord.x),
                        lerp(v[0].texcoord.y, v[1].texcoord.y, v[2].texcoord.y),
                        lerp(v[0].texcoord.z, v[1].texcoord.z, v[2].texcoord.z),
                        lerp(v[0].texcoord.w, v[1].texcoord.w, v[2].texcoord.w)};
        Encode(target.format, target.At(px, py), pixel(psResources, tc));
      }
    }
  }
}

void Context::End(ID3D11Asynchronous* query) {
  win32::detail::ApiCall call("ID3D11DeviceContext::End");
  auto* q = query ? dynamic_cast<Query*>(static_cast<ID3D11DeviceChild*>(query)) : nullptr;
  if (!q) return;
  auto& s = S();
  std::lock_guard lock(s.mutex);
  // Everything drawn before is already done, so the waiting is scripted: the number of S_FALSE
  // answers is fixed here, and ending the query again starts it afresh.
  q->pending = s.queryPending;
  q->ended = true;
}

HRESULT Context::GetData(ID3D11Asynchronous* query, void* data, UINT size, UINT) {
  win32::detail::ApiCall call("ID3D11DeviceContext::GetData");
  if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
  auto* q = query ? dynamic_cast<Query*>(static_cast<ID3D11DeviceChild*>(query)) : nullptr;
  if (!q || (data && size != sizeof(BOOL))) return call.Return(E_INVALIDARG);
  // Checked before the query's own state, so a caller that polls a query which never completes
  // still learns that the device is gone.
  if (device_->Removed()) return call.Return(DXGI_ERROR_DEVICE_REMOVED);
  if (!q->ended) return call.Return(E_INVALIDARG);
  // With 2 pending, two calls return S_FALSE and the third S_OK. A negative count is not lowered,
  // so such a query stays unfinished.
  if (q->pending != 0) {
    if (q->pending > 0) --q->pending;
    return call.Return(S_FALSE);
  }
  if (data) *static_cast<BOOL*>(data) = TRUE;
  return call.Return(S_OK);
}

// ---- Entry points -------------------------------------------------------------------------

void RegisterModules() {
  // Registered with the loader so that code which looks the functions up by name, instead of
  // linking to them, reaches the same ones.
  win32::sim::RegisterModule(
      "D3D11.dll", {{"D3D11CreateDevice", reinterpret_cast<win32::FARPROC>(&D3D11CreateDevice)}});
  win32::sim::RegisterModule(
      "DXGI.dll", {{"CreateDXGIFactory1", reinterpret_cast<win32::FARPROC>(&CreateDXGIFactory1)}});
}

Device* AsDevice(ID3D11Device* device) { return dynamic_cast<Device*>(device); }

}  // namespace

namespace detail {

// Makes a texture from BGRA pixels whose rows lie `stride` bytes apart. For a BGRA texture the
// rows are copied with their alpha; other formats are converted pixel by pixel with alpha 1. It
// bypasses CreateTexture2D, so scripted refusals don't apply and the caller must pass a format
// that Encode knows.
HRESULT MakeFilledTexture(ID3D11Device* device, DXGI_FORMAT format, UINT width, UINT height,
                          const uint8_t* pixels, size_t stride, ID3D11Texture2D** texture,
                          UINT miscFlags) {
  Device* d = AsDevice(device);
  if (!d || !texture || !width || !height) return E_INVALIDARG;
  const D3D11_TEXTURE2D_DESC desc{width,
                                  height,
                                  1,
                                  1,
                                  format,
                                  {1, 0},
                                  D3D11_USAGE_DEFAULT,
                                  D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET,
                                  0,
                                  miscFlags};
  auto memory = std::make_shared<Memory>();
  memory->pitch = RowPitchFor(format, width);
  memory->bytes.assign(static_cast<size_t>(height) * memory->pitch, 0);
  for (UINT y = 0; y < height; ++y) {
    uint8_t* row = memory->bytes.data() + static_cast<size_t>(y) * memory->pitch;
    const uint8_t* from = pixels + y * stride;
    if (format == DXGI_FORMAT_B8G8R8A8_UNORM) {
      std::memcpy(row, from, static_cast<size_t>(width) * 4);
    } else {
      for (UINT x = 0; x < width; ++x, from += 4)
        Encode(format, row + static_cast<size_t>(x) * ElementBytes(format),
               Float4{from[2] / 255.0f, from[1] / 255.0f, from[0] / 255.0f, 1.0f});
    }
  }
  *texture = new Texture(d, desc, std::move(memory));
  return S_OK;
}

UINT DeviceVendor(ID3D11Device* device) {
  Device* d = AsDevice(device);
  // Asked before the lock is taken, since Removed locks the same mutex.
  if (!d || d->Removed()) return 0;
  auto& s = S();
  std::lock_guard lock(s.mutex);
  const AdapterEntry* a = FindAdapter(s, d->Luid());
  return a ? a->info.vendor : 0;
}

// Calls `read` with the texture's own memory, not a copy. The pointer is good for the length of
// the callback, and no lock is held, so other threads must not write to the texture meanwhile.
// Returns false, without calling it, when this is not a texture of the simulation.
bool ReadTextureMemory(ID3D11Texture2D* texture,
                       const std::function<void(const D3D11_TEXTURE2D_DESC& desc,
                                                const uint8_t* bytes, UINT pitch)>& read) {
  Texture* t = AsTexture(texture);
  if (!t) return false;
  const auto& memory = *t->Mem();
  read(t->Desc(), memory.bytes.data(), memory.pitch);
  return true;
}

}  // namespace detail

HRESULT CreateDXGIFactory1(const IID& iid, void** factory) {
  win32::detail::ApiCall call("CreateDXGIFactory1");
  // Makes sure that the process state exists before the call goes on.
  S();
  if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
  if (!factory) return call.Return(E_INVALIDARG);
  auto* f = new Factory;
  const HRESULT hr = f->QueryInterface(iid, factory);
  f->Release();
  return call.Return(hr);
}

HRESULT CreateDXGIFactory2(UINT flags, const IID& iid, void** factory) {
  win32::detail::ApiCall call("CreateDXGIFactory2", {}, "flags " + std::to_string(flags));
  S();
  if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
  // The debug flag is accepted and has no further effect; any other bit is refused.
  if (!factory || (flags & ~DXGI_CREATE_FACTORY_DEBUG)) return call.Return(E_INVALIDARG);
  auto* f = new Factory;
  const HRESULT hr = f->QueryInterface(iid, factory);
  f->Release();
  return call.Return(hr);
}

// Settles which adapter to use, then makes the device for that adapter's present generation.
// `device`, `level` and `context` may each be null.
HRESULT D3D11CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driverType,
                          win32::HMODULE software, UINT flags, const D3D_FEATURE_LEVEL* levels,
                          UINT levelCount, UINT sdkVersion, ID3D11Device** device,
                          D3D_FEATURE_LEVEL* level, ID3D11DeviceContext** context) {
  win32::detail::ApiCall call("D3D11CreateDevice", {}, "flags " + std::to_string(flags));
  auto& s = S();
  if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
  if (software || sdkVersion != D3D11_SDK_VERSION ||
      (flags & ~(D3D11_CREATE_DEVICE_DEBUG | D3D11_CREATE_DEVICE_BGRA_SUPPORT)))
    return call.Return(E_INVALIDARG);
  // A null list accepts the one level there is, 11_0. A list must contain it, wherever it stands.
  if (levels &&
      std::find(levels, levels + levelCount, D3D_FEATURE_LEVEL_11_0) == levels + levelCount)
    return call.Return(E_INVALIDARG);
  LUID luid{};
  int generation = 0;
  if (adapter) {
    // As in Direct3D, a given adapter goes with driver type UNKNOWN and no adapter with HARDWARE;
    // other pairings are refused.
    if (driverType != D3D_DRIVER_TYPE_UNKNOWN) return call.Return(E_INVALIDARG);
    auto* a = dynamic_cast<Adapter*>(adapter);
    if (!a) return call.Return(E_INVALIDARG);
    if (!a->IsLive()) return call.Return(DXGI_ERROR_DEVICE_REMOVED);
    luid = a->Luid();
    generation = a->Generation();
  } else {
    if (driverType != D3D_DRIVER_TYPE_HARDWARE) return call.Return(E_INVALIDARG);
    std::lock_guard lock(s.mutex);
    // Without an adapter the first one that isn't removed is taken, the same that EnumAdapters
    // gives for index 0.
    auto it = std::find_if(s.adapters.begin(), s.adapters.end(),
                           [](const AdapterEntry& e) { return !e.removed; });
    if (it == s.adapters.end()) return call.Return(DXGI_ERROR_NOT_FOUND);
    luid = it->info.luid;
    generation = it->generation;
  }
  call.SetSubject(LuidText(luid));
  bool debug;
  {
    std::lock_guard lock(s.mutex);
    // SetDebugLayer can turn the layer on for devices whose creator didn't ask for it, so their
    // messages can be read through ID3D11InfoQueue.
    debug = s.debugLayer || (flags & D3D11_CREATE_DEVICE_DEBUG);
    ++s.devicesCreated;
  }
  auto* d = new Device(luid, generation, debug);
  if (level) *level = D3D_FEATURE_LEVEL_11_0;
  // Must come before the Release below: if the caller wants the context alone, its reference is
  // what keeps the device alive. If neither is wanted, the device is destroyed again and the call
  // serves as a check.
  if (context) d->GetImmediateContext(context);
  if (device)
    *device = static_cast<ID3D11Device3*>(d);
  else
    d->Release();
  return call.Return(S_OK);
}

NTSTATUS D3DKMTSetProcessSchedulingPriorityClass(win32::HANDLE,
                                                 D3DKMT_SCHEDULINGPRIORITYCLASS priority) {
  win32::detail::ApiCall call("D3DKMTSetProcessSchedulingPriorityClass", {},
                              std::to_string(priority));
  auto& s = S();
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  std::lock_guard lock(s.mutex);
  // Stored so that SchedulingPriorityClass can report it. The process handle is not looked at.
  s.schedulingClass = priority;
  return call.Return(0);
}

// ---- Shader models ------------------------------------------------------------------------

namespace {
// Marks bytecode that stands for a registered model. Writer and reader below share it, so it can
// change in this one place.
constexpr std::string_view kBytecodeMagic = "ZARN-SIM-SHADER:";
}

// For the tag "blur" the result is the prefix followed by "blur", and BytecodeTag gives "blur"
// back.
std::string PlaceholderBytecode(std::string_view tag) {
  return std::string(kBytecodeMagic) + std::string(tag);
}

std::string BytecodeTag(const void* bytecode, SIZE_T length) {
  // A prefix with nothing behind it yields an empty tag as well, which MakeShader refuses. The
  // length must not include a terminating zero, since it would become part of the tag and match no
  // model.
  if (!bytecode || length <= kBytecodeMagic.size()) return {};
  const std::string_view text(static_cast<const char*>(bytecode), length);
  if (text.substr(0, kBytecodeMagic.size()) != kBytecodeMagic) return {};
  return std::string(text.substr(kBytecodeMagic.size()));
}

void RegisterComputeModel(const std::string& tag, UINT threadsX, UINT threadsY, UINT threadsZ,
                          ComputeModel model) {
  auto& m = M();
  std::lock_guard lock(m.mutex);
  // A second registration under the same tag replaces the first; a Dispatch already running
  // finishes with its own copy.
  m.compute[tag] = {{threadsX, threadsY, threadsZ}, std::move(model)};
}
void RegisterVertexModel(const std::string& tag, VertexModel model) {
  auto& m = M();
  std::lock_guard lock(m.mutex);
  m.vertex[tag] = std::move(model);
}
void RegisterPixelModel(const std::string& tag, PixelModel model) {
  auto& m = M();
  std::lock_guard lock(m.mutex);
  m.pixel[tag] = std::move(model);
}

// ---- Control ------------------------------------------------------------------------------

namespace sim {

// Replaces the whole list. Each entry gets a new generation, so devices and adapters made earlier
// are lost even when their LUID is in the new list. The entries keep the monitors given and don't
// follow the display system.
void SetAdapters(std::vector<Adapter> adapters) {
  auto& s = S();
  std::lock_guard lock(s.mutex);
  s.adapters.clear();
  for (auto& a : adapters) s.adapters.push_back({std::move(a), false, ++s.generation});
}

std::vector<Adapter> Adapters() {
  auto& s = S();
  std::lock_guard lock(s.mutex);
  std::vector<Adapter> out;
  for (const auto& a : s.adapters) out.push_back(a.info);
  return out;
}

// From here on the adapter has the monitors given, even if it followed the display system before.
// It keeps its generation, so its devices live on. False means that the LUID is unknown.
bool SetOutputs(LUID luid, std::vector<HMONITOR> monitors) {
  auto& s = S();
  std::lock_guard lock(s.mutex);
  AdapterEntry* a = FindAdapter(s, luid);
  if (!a) return false;
  a->info.monitors = std::move(monitors);
  a->followsDisplays = false;
  return true;
}

void RemoveAdapter(LUID luid) {
  auto& s = S();
  std::lock_guard lock(s.mutex);
  // Takes effect at the next call that asks: devices report DXGI_ERROR_DEVICE_REMOVED and
  // enumeration skips the adapter.
  if (AdapterEntry* a = FindAdapter(s, luid)) a->removed = true;
}

void RestoreAdapter(LUID luid) {
  auto& s = S();
  std::lock_guard lock(s.mutex);
  // Only a removed adapter is restored. For a live one nothing happens, because a new generation
  // would cut off its working devices.
  if (AdapterEntry* a = FindAdapter(s, luid); a && a->removed) {
    a->removed = false;
    a->generation = ++s.generation;
  }
}

// Refuses textures that have all the given bind and misc bits; zero for both refuses every one. A
// later call replaces the pair, and the refusal lasts until the reset.
void RefuseTextures(UINT bindFlags, UINT miscFlags) {
  auto& s = S();
  std::lock_guard lock(s.mutex);
  s.refuse = true;
  s.refuseBind = bindFlags;
  s.refuseMisc = miscFlags;
}

// Applies to queries ended from now on: 0 completes at once, n answers S_FALSE n times, and -1
// never completes.
void SetQueryPending(int polls) {
  auto& s = S();
  std::lock_guard lock(s.mutex);
  s.queryPending = polls;
}

// Affects devices created afterwards; an existing one keeps the choice made at its creation.
void SetDebugLayer(bool on) {
  auto& s = S();
  std::lock_guard lock(s.mutex);
  s.debugLayer = on;
}

// Stored whether or not the device has the debug layer, though the interface to read the messages
// exists only with it. The text is kept beside the message, and GetMessage sets the description
// pointer itself.
void AddDebugMessage(ID3D11Device* device, const D3D11_MESSAGE& message, const std::string& text) {
  if (Device* d = AsDevice(device)) d->AddMessage({message, text});
}

void SetOutput(HMONITOR monitor, OutputSetup setup) {
  auto& s = S();
  std::lock_guard lock(s.mutex);
  // Read when an output is described or duplicated, so a running duplication keeps its format and
  // rotation.
  s.outputs[monitor] = setup;
}

void QueueDuplicationFrame(HMONITOR monitor, DuplicationFrame frame) {
  auto& s = S();
  std::shared_ptr<win32::detail::FrameBuffer> frames;
  {
    std::lock_guard lock(s.mutex);
    // Frames may be queued before anything duplicates the monitor; they wait for the first
    // acquisition. The buffer is woken after the lock is released, because the woken thread needs
    // that lock to take the frame.
    s.queuedFrames[monitor].push_back(std::move(frame));
    const auto it = s.duplicatedFrames.find(monitor);
    if (it != s.duplicatedFrames.end()) frames = it->second.lock();
  }
  // Acquisitions of the monitor sleep until its frame buffer wakes them.
  if (frames) frames->Wake();
}

void LoseAccess(HMONITOR monitor) {
  auto& s = S();
  std::lock_guard lock(s.mutex);
  // Nothing is woken here: a waiting acquisition finds the new count at its next access check, at
  // most about 20 ms later.
  ++s.accessLosses[monitor];
}

// Shortens long waits so that a caller with a generous timeout gets its answer sooner; it never
// lengthens one. An acquisition that has already begun keeps its deadline.
void SetAcquireWaitCap(UINT ms) {
  auto& s = S();
  std::lock_guard lock(s.mutex);
  s.acquireWaitCap = ms;
}

int LiveDuplications() {
  auto& s = S();
  std::lock_guard lock(s.mutex);
  return s.liveDuplications;
}

// Devices made since the last reset, including those already released.
int DevicesCreated() {
  auto& s = S();
  std::lock_guard lock(s.mutex);
  return s.devicesCreated;
}

int LiveObjects() { return win32::sim::LiveObjects(); }

// These three readers give the device's current settings; for null or a device of another
// implementation the answer is false or 0.
bool MultithreadProtected(ID3D11Device* device) {
  Device* d = AsDevice(device);
  return d && d->multithread;
}
int GpuThreadPriority(ID3D11Device* device) {
  Device* d = AsDevice(device);
  return d ? d->gpuPriority : 0;
}
UINT MaximumFrameLatency(ID3D11Device* device) {
  Device* d = AsDevice(device);
  return d ? d->frameLatency : 0;
}
int SchedulingPriorityClass() {
  auto& s = S();
  std::lock_guard lock(s.mutex);
  return s.schedulingClass;
}

}  // namespace sim
}  // namespace dx
