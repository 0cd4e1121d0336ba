// The Intel media runtime behind the oneVPL calls: one hardware implementation filtered by the
// loader's properties, sessions on vendor 0x8086 stand-in devices, textures imported as
// surfaces, a VPP that really converts BGRA to NV12 or AYUV, and an encoder that hands those
// pictures to the shared codec core.

#include <libyuv.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "dx/internal/Textures.h"
#include "gpu/GpuSim.h"
#include "gpu/internal/CodecCore.h"
#include "gpu/internal/Journal.h"
#include "win32/internal/Call.h"

namespace gpu {

namespace vpl {
// Property name to required value. Setting a property twice on one config keeps the last value,
// while two configs naming the same property must both hold.
struct mfxConfigObject {
  std::map<std::string, mfxU32> filters;
};
// Owns its configs, so the mfxConfig pointers handed out die with the loader. The unique_ptr keeps
// each config's address fixed when the vector grows.
struct mfxLoaderObject {
  std::vector<std::unique_ptr<mfxConfigObject>> configs;
};
// Carries no data: its address alone identifies a pending operation.
struct mfxSyncPointObject {};
}  // namespace vpl

namespace {

using namespace vpl;

constexpr uint32_t kIntel = 0x8086;

// A surface the runtime owns: an imported texture (BGRA, shared or copied) or a VPP output
// (NV12 or AYUV in memory). Deleted at its last Release.
struct Surface : mfxFrameSurface1 {
  // Starts at one for the caller that receives the surface.
  int references = 1;
  dx::ComPtr<dx::ID3D11Texture2D> texture;  // shared import
  std::vector<uint8_t> bgra;                // copied import
  // Row stride of bgra in bytes. Stays 0 for a shared import, whose pitch is read from the texture
  // at conversion.
  uint32_t bgraPitch = 0;
  // Being non-empty is what marks a surface as encoder input; imports leave it empty.
  std::vector<uint8_t> pixels;  // VPP output
};

mfxStatus SurfaceAddRef(mfxFrameSurface1* surface);
mfxStatus SurfaceRelease(mfxFrameSurface1* surface);
// One table serves every surface, since both functions get the surface as an argument.
mfxFrameSurfaceInterface kSurfaceInterface{&SurfaceAddRef, &SurfaceRelease};

// The mfxSession a caller holds is this object's address, used as the key in State::sessions. The
// encoder and the VPP are initialised and closed independently, but both need the device first.
struct Session {
  dx::ComPtr<dx::ID3D11Device> device;
  size_t record = 0;  // in the shared sessions journal
  // Index into State::records. An index survives the vector's reallocation when later sessions are
  // added, which a pointer would not.
  size_t vplRecord = 0;
  // Its Context holds the session handle, which is how ImportFrameSurface finds its session.
  mfxMemoryInterface memory{};
  bool encodeInit = false;
  // The last accepted parameters, without the extension buffer pointers, because those buffers
  // belong to the caller.
  mfxVideoParam encode{};
  detail::Codec codec = detail::Codec::H264;
  std::unique_ptr<detail::CodecCore> core;
  // An encoded picture that did not fit the caller's bitstream yet.
  std::optional<detail::EncodedPicture> pending;
  bool vppInit = false;
  mfxVideoParam vpp{};
  // Handed out by EncodeFrameAsync and not waited for yet; SyncOperation removes the one it finds.
  std::set<std::unique_ptr<mfxSyncPointObject>> syncPoints;
  // Compared with the next call's bitstream to count buffer changes, never read through.
  const mfxU8* lastData = nullptr;
  mfxU32 lastMaxLength = 0;
};

// Everything the calls share, guarded by mutex. Helpers taking a State& expect the lock to be held
// already. SurfaceAddRef and SurfaceRelease lock it themselves, so code under the lock must not
// call them: std::mutex is not recursive.
struct State {
  std::mutex mutex;
  bool installed = false;
  sim::VplCapabilities caps;
  std::map<mfxSession, std::unique_ptr<Session>> sessions;
  // Live surfaces by address. Membership is the test for a valid pointer, and the set does not own
  // what it lists.
  std::set<Surface*> surfaces;
  std::vector<sim::VplSessionRecord> records;
  std::set<mfxImplDescription*> descriptions;
  // Pixel buffers of released VPP outputs, reused as a runtime reuses its surface pool.
  std::vector<std::vector<uint8_t>> freePixels;
};

// The state is built at first use and never deleted. Its reset hook is registered in the same
// one-time initialiser, so it is added once.
State& S() {
  static State* state = [] {
    auto* s = new State;
    detail::OnGpuReset([s] {
      std::lock_guard lock(s->mutex);
      s->installed = false;
      s->caps = {};
      // Sessions and records go together: a session that outlived the records would hold an index
      // into an empty vector.
      s->sessions.clear();
      s->records.clear();
      s->freePixels.clear();
      // Surfaces and descriptions still held by a caller stay valid until it releases them.
    });
    return s;
  }();
  return *state;
}

// Opens a status-returning call. A fault code is passed back before arguments are checked or the
// lock is taken, so a faulted call changes nothing. Leaves call, s and lock in scope, which holds
// the lock until the function returns.
#define VPL_CALL(name)                                                             \
  win32::detail::ApiCall call(name);                                               \
  if (auto code = call.Fault()) return call.Return(static_cast<mfxStatus>(*code)); \
  auto& s = S();                                                                   \
  std::lock_guard lock(s.mutex)

// Goes after VPL_CALL and needs a variable named session. The handle is looked up by value, so one
// missing from the map is refused without being dereferenced. Leaves state for the body and found
// for MFXClose to erase by.
#define VPL_SESSION()                                                        \
  auto found = s.sessions.find(session);                                     \
  if (found == s.sessions.end()) return call.Return(MFX_ERR_INVALID_HANDLE); \
  Session& state = *found->second

// The lookup compares addresses only, so nothing is read from the surface until it is known to be
// live.
mfxStatus SurfaceAddRef(mfxFrameSurface1* surface) {
  auto& s = S();
  std::lock_guard lock(s.mutex);
  auto* own = static_cast<Surface*>(surface);
  if (!s.surfaces.count(own)) return MFX_ERR_INVALID_HANDLE;
  ++own->references;
  return MFX_ERR_NONE;
}

// With two references a release only lowers the count to 1; the next one reaches 0, takes the
// surface out of the live set and deletes it.
mfxStatus SurfaceRelease(mfxFrameSurface1* surface) {
  auto& s = S();
  std::lock_guard lock(s.mutex);
  auto* own = static_cast<Surface*>(surface);
  if (!s.surfaces.count(own)) return MFX_ERR_INVALID_HANDLE;
  if (--own->references == 0) {
    s.surfaces.erase(own);
    // The pool holds at most four buffers; with four waiting, a further one is freed with its
    // surface. Imports have no pixels and add nothing.
    if (!own->pixels.empty() && s.freePixels.size() < 4)
      s.freePixels.push_back(std::move(own->pixels));
    delete own;
  }
  return MFX_ERR_NONE;
}

// Registers the surface as live with one reference. Whoever abandons it before handing it out must
// erase it from the set as well as delete it.
Surface* NewSurface(State& s) {
  auto* surface = new Surface;
  surface->FrameInterface = &kSurfaceInterface;
  s.surfaces.insert(surface);
  return surface;
}

// Gives null for a null pointer and for an address that is not live, so callers need one check
// before using Surface's own fields.
Surface* Owned(State& s, mfxFrameSurface1* surface) {
  auto* own = static_cast<Surface*>(surface);
  return surface && s.surfaces.count(own) ? own : nullptr;
}

// Every filter of every config must hold, so a loader without filters passes.
bool PassesFilters(const State& s, const mfxLoaderObject& loader) {
  for (const auto& config : loader.configs)
    for (const auto& [name, value] : config->filters) {
      const sim::VplCapabilities& c = s.caps;
      if (name == "mfxImplDescription.Impl" && value != c.impl) return false;
      if (name == "mfxImplDescription.AccelerationMode" && value != c.accelerationMode)
        return false;
      if (name == "mfxImplDescription.VendorID" && value != c.vendorId) return false;
      // The version is a minimum, unlike the exact matches above: against an apiVersion of 7, a
      // filter of 5 passes and one of 8 fails.
      if (name == "mfxImplDescription.ApiVersion.Version" && value > c.apiVersion) return false;
    }
  return true;
}

bool Lists(const State& s, mfxU32 codec) {
  for (mfxU32 c : s.caps.encoders)
    if (c == codec) return true;
  return false;
}

// The empty result lets EncodeSupported turn down an unknown id before SettingsOf dereferences the
// optional.
std::optional<detail::Codec> CodecOf(mfxU32 id) {
  if (id == MFX_CODEC_AVC) return detail::Codec::H264;
  if (id == MFX_CODEC_HEVC) return detail::Codec::HEVC;
  if (id == MFX_CODEC_AV1) return detail::Codec::AV1;
  return std::nullopt;
}

// Finds the first extension buffer with this id whose BufferSz is exactly sizeof(T), because the
// cast relies on that size. A null list, a null entry or another size counts as absent. The result
// points into the caller's memory, so copy what must outlive the call.
template <class T>
const T* FindExt(const mfxVideoParam& par, mfxU32 id) {
  for (mfxU16 i = 0; par.ExtParam && i < par.NumExtParam; ++i)
    if (par.ExtParam[i] && par.ExtParam[i]->BufferId == id &&
        par.ExtParam[i]->BufferSz == sizeof(T))
      return reinterpret_cast<const T*>(par.ExtParam[i]);
  return nullptr;
}

// Width and Height are the allocated size in steps of 16, and the crop is the visible picture
// inside it. A 1080-row picture needs Height 1088 with CropH 1080: 1088 % 16 is 0, but 1080 % 16
// is 8 and would fail. The non-zero FrameRateExtD is what allows SettingsOf to divide by it.
bool ValidFrame(const mfxFrameInfo& f) {
  return f.Width > 0 && f.Height > 0 && f.Width % 16 == 0 && f.Height % 16 == 0 && f.CropW > 0 &&
         f.CropH > 0 && f.CropX + f.CropW <= f.Width && f.CropY + f.CropH <= f.Height &&
         f.FrameRateExtN > 0 && f.FrameRateExtD > 0 && f.PicStruct == MFX_PICSTRUCT_PROGRESSIVE;
}

// Whether the implementation encodes these parameters.
bool EncodeSupported(const State& s, const mfxVideoParam& par) {
  const mfxInfoMFX& m = par.mfx;
  const mfxFrameInfo& f = m.FrameInfo;
  // CodecOf tells whether the id is known at all, Lists whether the current capabilities offer it.
  if (!CodecOf(m.CodecId) || !Lists(s, m.CodecId) || !ValidFrame(f)) return false;
  if (par.IOPattern != MFX_IOPATTERN_IN_VIDEO_MEMORY || f.BitDepthLuma != 8 ||
      f.BitDepthChroma != 8 || m.RateControlMethod != MFX_RATECONTROL_VBR || m.TargetKbps == 0)
    return false;
  // 4:2:0 passes for whichever codec got this far, without a look at the profile.
  if (f.FourCC == MFX_FOURCC_NV12 && f.ChromaFormat == MFX_CHROMAFORMAT_YUV420) return true;
  // 4:4:4 only as H.265 range extensions, where the implementation lists it for textures.
  return f.FourCC == MFX_FOURCC_AYUV && f.ChromaFormat == MFX_CHROMAFORMAT_YUV444 &&
         m.CodecId == MFX_CODEC_HEVC && m.CodecProfile == MFX_PROFILE_HEVC_REXT && s.caps.hevc444 &&
         s.caps.hevc444MemType == MFX_RESOURCE_DX11_TEXTURE;
}

// Call only after EncodeSupported accepted par: the codec is dereferenced and the frame rate
// divided without further checks.
detail::CodecSettings SettingsOf(const mfxVideoParam& par) {
  const mfxInfoMFX& m = par.mfx;
  detail::CodecSettings settings;
  settings.codec = *CodecOf(m.CodecId);
  // The crop is what gets coded, so a 1088-row frame with CropH 1080 yields a 1080-row stream.
  settings.width = m.FrameInfo.CropW;
  settings.height = m.FrameInfo.CropH;
  // Kilobits to bits per second: 5000 becomes 5,000,000.
  settings.bitrate = uint32_t{m.TargetKbps} * 1000;
  // Integer division drops the fraction, so 30000/1001 gives 29. A rate below one per second would
  // give 0 and is raised to 1.
  settings.frameRate = std::max<uint32_t>(1, m.FrameInfo.FrameRateExtN / m.FrameInfo.FrameRateExtD);
  settings.chroma444 = m.FrameInfo.ChromaFormat == MFX_CHROMAFORMAT_YUV444;
  if (const auto* signal = FindExt<mfxExtVideoSignalInfo>(par, MFX_EXTBUFF_VIDEO_SIGNAL_INFO)) {
    settings.colour.present = signal->ColourDescriptionPresent != 0;
    settings.colour.fullRange = signal->VideoFullRange != 0;
    settings.colour.primaries = signal->ColourPrimaries;
    settings.colour.transfer = signal->TransferCharacteristics;
    settings.colour.matrix = signal->MatrixCoefficients;
  }
  return settings;
}

// Copies the parameters with their extension buffers into the session's record.
void RecordEncodeParams(sim::VplSessionRecord& r, const mfxVideoParam& par) {
  // The caller's list may be gone once the call returns, so the record drops the pointer and keeps
  // the known buffers by value.
  r.encode = par;
  r.encode.ExtParam = nullptr;
  const auto* co = FindExt<mfxExtCodingOption>(par, MFX_EXTBUFF_CODING_OPTION);
  const auto* co2 = FindExt<mfxExtCodingOption2>(par, MFX_EXTBUFF_CODING_OPTION2);
  // True only with both buffers present, though either one is still copied alone.
  r.codingOptions = co && co2;
  if (co) r.codingOption = *co;
  if (co2) r.codingOption2 = *co2;
  const auto* signal = FindExt<mfxExtVideoSignalInfo>(par, MFX_EXTBUFF_VIDEO_SIGNAL_INFO);
  // Read r.signal only when this is true: without the buffer, a Reset leaves the earlier value
  // there.
  r.signalInfo = signal != nullptr;
  if (signal) r.signal = *signal;
}

// Owns the arrays that the C structure points into. A std::list keeps its elements in place as
// more are added, so references to the inner vectors stay valid while the tree is built.
struct Description : mfxImplDescription {
  std::vector<mfxEncoderDescription::encoder> codecs;
  std::list<std::vector<mfxEncoderDescription::encoder::encprofile>> profiles;
  std::list<std::vector<mfxEncoderDescription::encoder::encprofile::encmemdesc>> memories;
  std::list<std::vector<mfxU32>> formats;
};

// Returns an owning pointer that the caller registers in State::descriptions. The tree is filled
// from the leaves up, and an array's data() is stored only once that array has stopped growing,
// because a later push_back could move it.
Description* Describe(const sim::VplCapabilities& caps) {
  auto* d = new Description;
  d->Impl = caps.impl;
  d->AccelerationMode = caps.accelerationMode;
  d->ApiVersion = caps.apiVersion;
  std::strncpy(d->ImplName, "Sim Intel media runtime", sizeof(d->ImplName) - 1);
  d->VendorID = caps.vendorId;
  using Profile = mfxEncoderDescription::encoder::encprofile;
  // The entry borrows the format array, which d owns, so it is valid as long as d.
  const auto memory = [&](mfxU32 type, std::vector<mfxU32> formats) {
    auto& list = d->formats.emplace_back(std::move(formats));
    return Profile::encmemdesc{type, static_cast<mfxU16>(list.size()), list.data()};
  };
  for (mfxU32 codec : caps.encoders) {
    auto& profiles = d->profiles.emplace_back();
    profiles.push_back({1, 0, nullptr});  // main
    auto& main = d->memories.emplace_back();
    main.push_back(memory(MFX_RESOURCE_DX11_TEXTURE, {MFX_FOURCC_NV12}));
    profiles.back().NumMemTypes = 1;
    profiles.back().MemDesc = main.data();
    // HEVC then reports two profiles instead of one. The memory type comes from the capabilities
    // and may differ from the DX11 texture EncodeSupported demands; 4:4:4 is then listed but
    // refused.
    if (codec == MFX_CODEC_HEVC && caps.hevc444) {
      auto& rext = d->memories.emplace_back();
      rext.push_back(memory(caps.hevc444MemType, {MFX_FOURCC_NV12, MFX_FOURCC_AYUV}));
      profiles.push_back({MFX_PROFILE_HEVC_REXT, 1, rext.data()});
    }
    // Taken after the last push_back to profiles, whose growth could have moved the array.
    d->codecs.push_back({codec, static_cast<mfxU16>(profiles.size()), profiles.data()});
  }
  d->Enc.NumCodecs = static_cast<mfxU16>(d->codecs.size());
  d->Enc.Codecs = d->codecs.data();
  return d;
}

// ---- the memory interface ----

mfxStatus ImportFrameSurface(mfxMemoryInterface* memory, mfxSurfaceComponent component,
                             mfxSurfaceHeader* external, mfxFrameSurface1** surface) {
  // Picks shared or copied import, reads the texture once to check it and, for a copy, to take its
  // pixels, then registers the surface. A refused import creates nothing and leaves the caller's
  // header as it was.
  VPL_CALL("ImportFrameSurface");
  if (!memory || !external || !surface) return call.Return(MFX_ERR_NULL_PTR);
  auto session = static_cast<mfxSession>(memory->Context);
  VPL_SESSION();
  if (component != MFX_SURFACE_COMPONENT_VPP_INPUT ||
      external->SurfaceType != MFX_SURFACE_TYPE_D3D11_TEX2D ||
      external->StructSize != sizeof(mfxSurfaceD3D11Tex2D))
    return call.Return(MFX_ERR_UNSUPPORTED);
  auto* texture = static_cast<dx::ID3D11Texture2D*>(
      reinterpret_cast<mfxSurfaceD3D11Tex2D*>(external)->texture2D);
  // The configured mode wins if the caller allows it, then the other one, and 0 means neither was
  // allowed. With importMode SHARED, asking for SHARED and COPY gives SHARED, while asking for
  // COPY alone gives COPY.
  const mfxU32 asked = external->SurfaceFlags;
  const mfxU32 other = s.caps.importMode == MFX_SURFACE_FLAG_IMPORT_SHARED
                           ? MFX_SURFACE_FLAG_IMPORT_COPY
                           : MFX_SURFACE_FLAG_IMPORT_SHARED;
  const mfxU32 mode = (asked & s.caps.importMode) ? s.caps.importMode : (asked & other) ? other : 0;
  if (!texture || mode == 0) return call.Return(MFX_ERR_UNSUPPORTED);
  dx::ComPtr<dx::ID3D11Device> owner;
  dx::D3D11_TEXTURE2D_DESC desc{};
  std::vector<uint8_t> copy;
  uint32_t pitch = 0;
  // The byte pointer is available inside the callback, so a copying import takes its pixels here:
  // pitch times Height bytes, row padding included.
  const bool isTexture = dx::detail::ReadTextureMemory(
      texture, [&](const dx::D3D11_TEXTURE2D_DESC& d, const uint8_t* bytes, dx::UINT p) {
        desc = d;
        if (mode == MFX_SURFACE_FLAG_IMPORT_COPY && d.Format == dx::DXGI_FORMAT_B8G8R8A8_UNORM) {
          copy.assign(bytes, bytes + size_t{p} * d.Height);
          pitch = p;
        }
      });
  if (isTexture) texture->GetDevice(owner.GetAddressOf());
  // The texture must live on the very device given to SetHandle; another device of the same vendor
  // does not do.
  if (!isTexture || owner.Get() != state.device.Get() ||
      desc.Format != dx::DXGI_FORMAT_B8G8R8A8_UNORM)
    return call.Return(MFX_ERR_UNSUPPORTED);
  Surface* imported = NewSurface(s);
  // A shared import holds the texture and no pixels, so drawing done before the VPP call still
  // shows up. A copied import is a snapshot of this moment.
  if (mode == MFX_SURFACE_FLAG_IMPORT_SHARED) imported->texture = texture;
  imported->bgra = std::move(copy);
  imported->bgraPitch = pitch;
  imported->Info.FourCC = MFX_FOURCC_RGB4;
  imported->Info.ChromaFormat = MFX_CHROMAFORMAT_YUV444;
  // The texture's size is taken as it is, without ValidFrame's multiple of 16. Convert only needs
  // it to cover the crop.
  imported->Info.Width = imported->Info.CropW = static_cast<mfxU16>(desc.Width);
  imported->Info.Height = imported->Info.CropH = static_cast<mfxU16>(desc.Height);
  // Reports the mode used by overwriting the flags asked for, so a header reused for another
  // import must have them set again.
  external->SurfaceFlags = mode;
  ++s.records[state.vplRecord].imports;
  *surface = imported;
  return call.Return(MFX_ERR_NONE);
}

// Converts the imported picture's visible part into the VPP's output format (the padding
// beyond the crop is left as the pooled buffer had it).
bool Convert(State& s, const Surface& in, const mfxFrameInfo& info, Surface& out) {
  // The crop sets how much is converted, while strides and plane offsets follow the full Width and
  // Height.
  const int width = info.CropW, height = info.CropH;
  const bool ayuv = info.FourCC == MFX_FOURCC_AYUV;
  const size_t pitch = ayuv ? size_t{info.Width} * 4 : info.Width;
  // Takes the most recently released buffer whatever its size; the resize below makes it fit.
  if (!s.freePixels.empty()) {
    out.pixels = std::move(s.freePixels.back());
    s.freePixels.pop_back();
  }
  // For 1920x1088, NV12 has a pitch of 1920 and takes 1920 * 1088 * 3 / 2 = 3,133,440 bytes. AYUV
  // has a pitch of 7680 and takes 8,355,840.
  out.pixels.resize(ayuv ? pitch * info.Height : pitch * info.Height * 3 / 2);
  out.Info = info;
  out.Data.Pitch = static_cast<mfxU16>(pitch);
  out.Data.Y = out.pixels.data();
  // NV12's interleaved chroma starts after all Height luma rows, padding included: at byte
  // 2,088,960 for 1920x1088. AYUV is packed and has no second plane.
  out.Data.UV = ayuv ? nullptr : out.pixels.data() + pitch * info.Height;
  // Used for both kinds of import. A source smaller than the crop is refused, since converting it
  // would read past its rows or columns; a larger one is read from its top left corner.
  const auto convert = [&](const uint8_t* bgra, size_t stride, uint32_t w, uint32_t h) {
    if (w < static_cast<uint32_t>(width) || h < static_cast<uint32_t>(height)) return false;
    if (!ayuv) {
      // libyuv names ARGB after the little-endian 32-bit word, so its bytes in memory are B, G, R,
      // A, just as the texture stores them.
      libyuv::ARGBToNV12(bgra, static_cast<int>(stride), out.Data.Y, static_cast<int>(pitch),
                         out.Data.UV, static_cast<int>(pitch), width, height);
      return true;
    }
    // Single-row planes: each row is converted to separate Y, U and V and then interleaved.
    std::vector<uint8_t> y(width), u(width), v(width);
    for (int row = 0; row < height; ++row) {
      // The strides can be 0 because each call converts a single row.
      libyuv::ARGBToI444(bgra + row * stride, 0, y.data(), 0, u.data(), 0, v.data(), 0, width, 1);
      uint8_t* p = out.Data.Y + row * pitch;
      for (int x = 0; x < width; ++x, p += 4) {
        // AYUV lies in memory as V, U, Y, A; alpha is set to opaque.
        p[0] = v[x];
        p[1] = u[x];
        p[2] = y[x];
        p[3] = 0xff;
      }
    }
    return true;
  };
  if (in.texture) {
    // Stays false if the texture cannot be read and the callback never runs.
    bool ok = false;
    dx::detail::ReadTextureMemory(
        in.texture.Get(), [&](const dx::D3D11_TEXTURE2D_DESC& d, const uint8_t* bytes, dx::UINT p) {
          ok = convert(bytes, p, d.Width, d.Height);
        });
    return ok;
  }
  return convert(in.bgra.data(), in.bgraPitch, in.Info.Width, in.Info.Height);
}

}  // namespace

namespace vpl {

// Returns a pointer, so it can't use VPL_CALL: a fault and a runtime that is not installed both
// come back as null.
mfxLoader MFXLoad() {
  win32::detail::ApiCall call("MFXLoad");
  if (call.Fault()) return call.Return(static_cast<mfxLoader>(nullptr));
  auto& s = S();
  std::lock_guard lock(s.mutex);
  if (!s.installed) return call.Return(static_cast<mfxLoader>(nullptr));
  return call.Return(new mfxLoaderObject);
}

// Frees the configs with the loader, and a null loader is harmless to delete. Sessions keep no
// link to their loader and stay open.
void MFXUnload(mfxLoader loader) {
  win32::detail::ApiCall call("MFXUnload");
  delete loader;
  call.Return(0);
}

// The loader owns the config, so the result must not be used after MFXUnload.
mfxConfig MFXCreateConfig(mfxLoader loader) {
  win32::detail::ApiCall call("MFXCreateConfig");
  if (call.Fault() || !loader) return call.Return(static_cast<mfxConfig>(nullptr));
  auto& s = S();
  std::lock_guard lock(s.mutex);
  return call.Return(loader->configs.emplace_back(std::make_unique<mfxConfigObject>()).get());
}

mfxStatus MFXSetConfigFilterProperty(mfxConfig config, const mfxU8* name, mfxVariant value) {
  // Copied before the null check because the call record wants the name, and building a
  // std::string from a null pointer is undefined.
  const std::string property = name ? reinterpret_cast<const char*>(name) : "";
  win32::detail::ApiCall call("MFXSetConfigFilterProperty", property);
  if (auto code = call.Fault()) return call.Return(static_cast<mfxStatus>(*code));
  if (!config || !name) return call.Return(MFX_ERR_NULL_PTR);
  // These are the names PassesFilters compares. Reporting any other one keeps a filter from being
  // accepted and then ignored.
  if (property != "mfxImplDescription.Impl" &&
      property != "mfxImplDescription.ApiVersion.Version" &&
      property != "mfxImplDescription.AccelerationMode" &&
      property != "mfxImplDescription.VendorID")
    return call.Return(MFX_ERR_NOT_FOUND);
  if (value.Type != MFX_VARIANT_TYPE_U32) return call.Return(MFX_ERR_UNSUPPORTED);
  auto& s = S();
  std::lock_guard lock(s.mutex);
  config->filters[property] = value.Data.U32;
  return call.Return(MFX_ERR_NONE);
}

mfxStatus MFXEnumImplementations(mfxLoader loader, mfxU32 i, mfxImplCapsDeliveryFormat format,
                                 mfxHDL* description) {
  VPL_CALL("MFXEnumImplementations");
  if (!loader || !description) return call.Return(MFX_ERR_NULL_PTR);
  if (format != MFX_IMPLCAPS_IMPLDESCSTRUCTURE) return call.Return(MFX_ERR_UNSUPPORTED);
  // There is a single implementation, at index 0. A filter it fails makes even that index not
  // found.
  if (i != 0 || !s.installed || !PassesFilters(s, *loader)) return call.Return(MFX_ERR_NOT_FOUND);
  // Each successful call builds a new description, which the caller gives back through
  // MFXDispReleaseImplDescription.
  Description* d = Describe(s.caps);
  s.descriptions.insert(d);
  *description = static_cast<mfxImplDescription*>(d);
  return call.Return(MFX_ERR_NONE);
}

mfxStatus MFXDispReleaseImplDescription(mfxLoader loader, mfxHDL description) {
  VPL_CALL("MFXDispReleaseImplDescription");
  // The void pointer was made from the mfxImplDescription base, so it returns to that type before
  // the lookup. The delete below goes through Description, whose destructor frees the arrays.
  auto* d = static_cast<mfxImplDescription*>(description);
  if (!loader || !s.descriptions.count(d)) return call.Return(MFX_ERR_INVALID_HANDLE);
  s.descriptions.erase(d);
  delete static_cast<Description*>(d);
  return call.Return(MFX_ERR_NONE);
}

mfxStatus MFXCreateSession(mfxLoader loader, mfxU32 i, mfxSession* session) {
  VPL_CALL("MFXCreateSession");
  if (!loader || !session) return call.Return(MFX_ERR_NULL_PTR);
  // The same test as in MFXEnumImplementations, so a session can be created exactly when index 0
  // would be listed.
  if (i != 0 || !s.installed || !PassesFilters(s, *loader)) return call.Return(MFX_ERR_NOT_FOUND);
  auto state = std::make_unique<Session>();
  sim::SessionRecord record;
  record.runtime = "vpl";
  // Each session gets an entry in the journal shared with other runtimes and one in this file's
  // own records.
  state->record = detail::AddSession(record);
  // The size before the append is the new record's index: with two records present, the new one is
  // number 2.
  state->vplRecord = s.records.size();
  s.records.emplace_back();
  // Taken before the move into the map, which passes on ownership without changing the object's
  // address.
  auto handle = reinterpret_cast<mfxSession>(state.get());
  state->memory.Context = handle;
  state->memory.ImportFrameSurface = &ImportFrameSurface;
  s.sessions.emplace(handle, std::move(state));
  *session = handle;
  return call.Return(MFX_ERR_NONE);
}

mfxStatus MFXClose(mfxSession session) {
  VPL_CALL("MFXClose");
  VPL_SESSION();
  // Both records stay readable after the close and are only marked as closed.
  detail::UpdateSession(state.record, [](sim::SessionRecord& r) { r.open = false; });
  s.records[state.vplRecord].open = false;
  // Comes last because state refers to the object this destroys. Surfaces belong to State, so they
  // outlive the session.
  s.sessions.erase(found);
  return call.Return(MFX_ERR_NONE);
}

mfxStatus MFXVideoCORE_SetHandle(mfxSession session, mfxHandleType type, mfxHDL handle) {
  VPL_CALL("MFXVideoCORE_SetHandle");
  VPL_SESSION();
  if (!handle) return call.Return(MFX_ERR_NULL_PTR);
  if (type != MFX_HANDLE_D3D11_DEVICE) return call.Return(MFX_ERR_UNSUPPORTED);
  // The device is set once per session; a second call fails even with the same device.
  if (state.device) return call.Return(MFX_ERR_UNDEFINED_BEHAVIOR);
  auto* device = static_cast<dx::ID3D11Device*>(handle);
  if (dx::detail::DeviceVendor(device) != kIntel) return call.Return(MFX_ERR_UNSUPPORTED);
  state.device = device;
  return call.Return(MFX_ERR_NONE);
}

// The pointers are borrowed: the memory interface is a member of the session and ends with it, and
// no reference is added to the device. The interface is available before a device is set.
mfxStatus MFXVideoCORE_GetHandle(mfxSession session, mfxHandleType type, mfxHDL* handle) {
  VPL_CALL("MFXVideoCORE_GetHandle");
  VPL_SESSION();
  if (!handle) return call.Return(MFX_ERR_NULL_PTR);
  if (type == MFX_HANDLE_MEMORY_INTERFACE) {
    *handle = &state.memory;
    return call.Return(MFX_ERR_NONE);
  }
  if (type == MFX_HANDLE_D3D11_DEVICE && state.device) {
    *handle = state.device.Get();
    return call.Return(MFX_ERR_NONE);
  }
  return call.Return(MFX_ERR_NOT_FOUND);
}

// The picture is complete when EncodeFrameAsync returns, so this does not wait and ignores the
// timeout. It retires the sync point, which a second wait then fails to find.
mfxStatus MFXVideoCORE_SyncOperation(mfxSession session, mfxSyncPoint syncp, mfxU32) {
  VPL_CALL("MFXVideoCORE_SyncOperation");
  VPL_SESSION();
  // A scan, because a set keyed by unique_ptr has no direct lookup for a raw pointer.
  for (auto it = state.syncPoints.begin(); it != state.syncPoints.end(); ++it)
    if (it->get() == syncp) {
      state.syncPoints.erase(it);
      return call.Return(MFX_ERR_NONE);
    }
  return call.Return(MFX_ERR_NULL_PTR);
}

mfxStatus MFXVideoENCODE_Query(mfxSession session, mfxVideoParam* in, mfxVideoParam* out) {
  VPL_CALL("MFXVideoENCODE_Query");
  VPL_SESSION();
  (void)state;
  if (!in || !out) return call.Return(MFX_ERR_NULL_PTR);
  if (!EncodeSupported(s, *in)) return call.Return(MFX_ERR_UNSUPPORTED);
  // Saved around the structure copy so that out keeps its own extension list instead of pointing
  // at the buffers of in. The contents of those buffers are not copied.
  mfxExtBuffer** ext = out->ExtParam;
  const mfxU16 count = out->NumExtParam;
  *out = *in;
  out->ExtParam = ext;
  out->NumExtParam = count;
  return call.Return(MFX_ERR_NONE);
}

mfxStatus MFXVideoENCODE_Init(mfxSession session, mfxVideoParam* par) {
  VPL_CALL("MFXVideoENCODE_Init");
  VPL_SESSION();
  if (!par) return call.Return(MFX_ERR_NULL_PTR);
  // Video memory needs the device the textures live on.
  if (state.encodeInit || !state.device) return call.Return(MFX_ERR_UNDEFINED_BEHAVIOR);
  if (!EncodeSupported(s, *par)) return call.Return(MFX_ERR_INVALID_VIDEO_PARAM);
  const detail::CodecSettings settings = SettingsOf(*par);
  std::string error;
  // Created before the session is touched, so a failed Init leaves it as it was and can be
  // repeated with other parameters.
  auto core = detail::CodecCore::Create(settings, &error);
  if (!core) return call.Return(MFX_ERR_INVALID_VIDEO_PARAM);
  state.core = std::move(core);
  state.codec = settings.codec;
  state.encode = *par;
  state.encode.ExtParam = nullptr;
  state.encode.NumExtParam = 0;
  state.pending.reset();
  state.encodeInit = true;
  RecordEncodeParams(s.records[state.vplRecord], *par);
  detail::UpdateSession(state.record, [&](sim::SessionRecord& r) {
    r.codec = detail::CodecName(settings.codec);
    r.width = settings.width;
    r.height = settings.height;
    r.initialized = true;
    r.settings = settings;
  });
  return call.Return(MFX_ERR_NONE);
}

mfxStatus MFXVideoENCODE_Reset(mfxSession session, mfxVideoParam* par) {
  VPL_CALL("MFXVideoENCODE_Reset");
  VPL_SESSION();
  if (!par) return call.Return(MFX_ERR_NULL_PTR);
  if (!state.encodeInit) return call.Return(MFX_ERR_NOT_INITIALIZED);
  const mfxFrameInfo& was = state.encode.mfx.FrameInfo;
  const mfxFrameInfo& now = par->mfx.FrameInfo;
  if (!EncodeSupported(s, *par)) return call.Return(MFX_ERR_INVALID_VIDEO_PARAM);
  // Reset goes on with the existing core, so codec, format and size must match Init. Going from
  // 5000 to 8000 kbps at the same size passes this check; going from 1080 to 720 rows does not.
  if (par->mfx.CodecId != state.encode.mfx.CodecId || now.FourCC != was.FourCC ||
      now.Width != was.Width || now.Height != was.Height || now.CropW != was.CropW ||
      now.CropH != was.CropH)
    return call.Return(MFX_ERR_INCOMPATIBLE_VIDEO_PARAM);
  const detail::CodecSettings settings = SettingsOf(*par);
  // Session and records change only after the core has accepted the new rates, so a refused Reset
  // leaves the old parameters in force.
  if (!state.core->Reconfigure(settings.bitrate, settings.frameRate, 0))
    return call.Return(MFX_ERR_INCOMPATIBLE_VIDEO_PARAM);
  state.encode = *par;
  state.encode.ExtParam = nullptr;
  state.encode.NumExtParam = 0;
  sim::VplSessionRecord& record = s.records[state.vplRecord];
  RecordEncodeParams(record, *par);
  ++record.resets;
  detail::UpdateSession(state.record, [&](sim::SessionRecord& r) {
    // Read back from the core, so the journal shows what it runs with rather than what was asked
    // for.
    r.settings = state.core->Settings();
    ++r.reconfigurations;
  });
  return call.Return(MFX_ERR_NONE);
}

mfxStatus MFXVideoENCODE_EncodeFrameAsync(mfxSession session, mfxEncodeCtrl* ctrl,
                                          mfxFrameSurface1* surface, mfxBitstream* bs,
                                          mfxSyncPoint* syncp) {
  VPL_CALL("MFXVideoENCODE_EncodeFrameAsync");
  VPL_SESSION();
  if (!bs || !syncp) return call.Return(MFX_ERR_NULL_PTR);
  if (!state.encodeInit) return call.Return(MFX_ERR_NOT_INITIALIZED);
  // Address and capacity both count, so a buffer with the same address but another MaxLength is a
  // change. The first buffer is not, as lastData is still null.
  if (bs->Data != state.lastData || bs->MaxLength != state.lastMaxLength) {
    if (state.lastData) ++s.records[state.vplRecord].bitstreamChanges;
    state.lastData = bs->Data;
    state.lastMaxLength = bs->MaxLength;
  }
  if (!surface && !state.pending) return call.Return(MFX_ERR_MORE_DATA);  // nothing to drain
  // A picture left from a call that ran out of space is delivered before anything new is encoded,
  // and the surface passed now is not looked at. The caller can thus repeat the call with a larger
  // buffer without encoding the picture twice.
  if (!state.pending) {
    Surface* in = Owned(s, surface);
    const mfxFrameInfo& f = state.encode.mfx.FrameInfo;
    // Imports have no pixels, so only VPP output gets through, and its format and aligned size
    // must match Init.
    if (!in || in->pixels.empty() || in->Info.FourCC != f.FourCC || in->Info.Width != f.Width ||
        in->Info.Height != f.Height)
      return call.Return(MFX_ERR_UNDEFINED_BEHAVIOR);
    const bool ayuv = f.FourCC == MFX_FOURCC_AYUV;
    const bool idr = ctrl && (ctrl->FrameType & MFX_FRAMETYPE_IDR);
    detail::EncodedPicture picture;
    if (!state.core->EncodeYuv(ayuv ? detail::YuvLayout::AYUV : detail::YuvLayout::NV12, in->Data.Y,
                               in->Data.UV, in->Data.Pitch, idr, &picture))
      return call.Return(MFX_ERR_DEVICE_FAILED);
    // Recorded once per encoded picture rather than per delivery, so a retry with a larger buffer
    // adds nothing.
    detail::RecordEncode({"vpl", detail::CodecName(state.codec), f.CropW, f.CropH,
                          picture.type == detail::PictureType::Idr, picture.averageQp,
                          picture.bytes.size()});
    state.pending = std::move(picture);
  }
  const detail::EncodedPicture& picture = *state.pending;
  // Added as size_t so that two 32-bit values cannot wrap. The check then subtracts used, which is
  // known by then to be no larger than MaxLength. With MaxLength 1000, DataOffset 100 and
  // DataLength 300, used is 400: 600 bytes fit, while 601 give an error and stay pending.
  const size_t used = size_t{bs->DataOffset} + bs->DataLength;
  if (!bs->Data || used > bs->MaxLength || picture.bytes.size() > bs->MaxLength - used)
    return call.Return(MFX_ERR_NOT_ENOUGH_BUFFER);
  // Appends after data already in the buffer, so a caller that wants just this picture resets
  // DataLength first.
  std::memcpy(bs->Data + used, picture.bytes.data(), picture.bytes.size());
  bs->DataLength += static_cast<mfxU32>(picture.bytes.size());
  bs->FrameType = picture.type == detail::PictureType::Idr
                      ? MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR
                  : picture.type == detail::PictureType::Intra
                      ? MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF
                      : MFX_FRAMETYPE_P | MFX_FRAMETYPE_REF;
  // The average QP is written only if the caller attached the buffer. The AVC structure is filled
  // for whichever codec is running.
  for (mfxU16 i = 0; bs->ExtParam && i < bs->NumExtParam; ++i)
    if (bs->ExtParam[i] && bs->ExtParam[i]->BufferId == MFX_EXTBUFF_ENCODED_FRAME_INFO &&
        bs->ExtParam[i]->BufferSz == sizeof(mfxExtAVCEncodedFrameInfo))
      reinterpret_cast<mfxExtAVCEncodedFrameInfo*>(bs->ExtParam[i])->QP =
          static_cast<mfxU16>(picture.averageQp);
  // picture refers into pending, so this comes after its last use.
  state.pending.reset();
  *syncp = state.syncPoints.insert(std::make_unique<mfxSyncPointObject>()).first->get();
  return call.Return(MFX_ERR_NONE);
}

mfxStatus MFXVideoENCODE_Close(mfxSession session) {
  VPL_CALL("MFXVideoENCODE_Close");
  VPL_SESSION();
  if (!state.encodeInit) return call.Return(MFX_ERR_NOT_INITIALIZED);
  // Device and VPP are untouched, so a new Init may follow. A picture still pending is lost.
  state.core.reset();
  state.pending.reset();
  state.encodeInit = false;
  return call.Return(MFX_ERR_NONE);
}

mfxStatus MFXVideoVPP_Init(mfxSession session, mfxVideoParam* par) {
  VPL_CALL("MFXVideoVPP_Init");
  VPL_SESSION();
  if (!par) return call.Return(MFX_ERR_NULL_PTR);
  if (state.vppInit || !state.device) return call.Return(MFX_ERR_UNDEFINED_BEHAVIOR);
  const mfxFrameInfo& in = par->vpp.In;
  const mfxFrameInfo& out = par->vpp.Out;
  // The two output layouts Convert can write, each with its matching chroma format.
  const bool outOk =
      (out.FourCC == MFX_FOURCC_NV12 && out.ChromaFormat == MFX_CHROMAFORMAT_YUV420) ||
      (out.FourCC == MFX_FOURCC_AYUV && out.ChromaFormat == MFX_CHROMAFORMAT_YUV444);
  // The VPP converts colour and does not scale, so both sides need equal frame and crop sizes. The
  // input crop must start at 0,0 because Convert reads from the top left corner.
  if (par->IOPattern != (MFX_IOPATTERN_IN_VIDEO_MEMORY | MFX_IOPATTERN_OUT_VIDEO_MEMORY) ||
      in.FourCC != MFX_FOURCC_RGB4 || in.ChromaFormat != MFX_CHROMAFORMAT_YUV444 || !outOk ||
      !ValidFrame(in) || !ValidFrame(out) || in.Width != out.Width || in.Height != out.Height ||
      in.CropW != out.CropW || in.CropH != out.CropH || in.CropX != 0 || in.CropY != 0)
    return call.Return(MFX_ERR_INVALID_VIDEO_PARAM);
  state.vpp = *par;
  state.vpp.ExtParam = nullptr;
  state.vpp.NumExtParam = 0;
  state.vppInit = true;
  sim::VplSessionRecord& record = s.records[state.vplRecord];
  record.vpp = state.vpp;
  // Kept for the record only: Convert does not look at it.
  const auto* signal = FindExt<mfxExtVPPVideoSignalInfo>(*par, MFX_EXTBUFF_VPP_VIDEO_SIGNAL_INFO);
  record.vppSignalInfo = signal != nullptr;
  if (signal) record.vppSignal = *signal;
  return call.Return(MFX_ERR_NONE);
}

mfxStatus MFXVideoVPP_ProcessFrameAsync(mfxSession session, mfxFrameSurface1* in,
                                        mfxFrameSurface1** out) {
  VPL_CALL("MFXVideoVPP_ProcessFrameAsync");
  VPL_SESSION();
  if (!in || !out) return call.Return(MFX_ERR_NULL_PTR);
  if (!state.vppInit) return call.Return(MFX_ERR_NOT_INITIALIZED);
  Surface* input = Owned(s, in);
  // Imports carry RGB4, so a VPP output passed back in is refused here.
  if (!input || input->Info.FourCC != MFX_FOURCC_RGB4)
    return call.Return(MFX_ERR_UNDEFINED_BEHAVIOR);
  // The output's single reference goes to the caller. The input is read within this call and not
  // kept, so it may be released right afterwards.
  Surface* output = NewSurface(s);
  if (!Convert(s, *input, state.vpp.vpp.Out, *output)) {
    // Undone by hand, because SurfaceRelease would lock the mutex this call already holds.
    s.surfaces.erase(output);
    delete output;
    return call.Return(MFX_ERR_UNDEFINED_BEHAVIOR);
  }
  *out = output;
  return call.Return(MFX_ERR_NONE);
}

mfxStatus MFXVideoVPP_Close(mfxSession session) {
  VPL_CALL("MFXVideoVPP_Close");
  VPL_SESSION();
  if (!state.vppInit) return call.Return(MFX_ERR_NOT_INITIALIZED);
  // Outputs already handed out stay valid until their own release.
  state.vppInit = false;
  return call.Return(MFX_ERR_NONE);
}

}  // namespace vpl

namespace sim {

void InstallVpl(VplCapabilities capabilities) {
  // Called before taking the lock, because it locks the same mutex itself.
  SetVplCapabilities(std::move(capabilities));
  auto& s = S();
  std::lock_guard lock(s.mutex);
  s.installed = true;
}

// Does not change whether the runtime is installed. Open sessions are affected too, as the
// capabilities are read afresh by each query, init, reset and import.
void SetVplCapabilities(VplCapabilities capabilities) {
  auto& s = S();
  std::lock_guard lock(s.mutex);
  s.caps = std::move(capabilities);
}

// Returns a copy, so the caller can read it without the lock. Records are in order of creation and
// include closed sessions.
std::vector<VplSessionRecord> VplSessions() {
  auto& s = S();
  std::lock_guard lock(s.mutex);
  return s.records;
}

// Counts unreleased surfaces across all sessions, closed ones included. A reset does not bring it
// to 0, since it leaves held surfaces alive.
int VplLiveSurfaces() {
  auto& s = S();
  std::lock_guard lock(s.mutex);
  return static_cast<int>(s.surfaces.size());
}

}  // namespace sim
}  // namespace gpu
