/*
 * Holds a video frame in one or more Direct3D 11 textures, one per plane or one for the whole
 * frame, and gives the CPU typed access to its pixels. A storage is created from a pixel format,
 * wrapped around an existing texture, or opened on a second device from shared textures. The
 * access getters map the textures on first use and the mapping stays until UnmapTextures. Frames
 * the CPU cannot read are first copied into a staging storage, taken from a small cache that the
 * source frame keeps. The textures and their descriptions are parallel lists, and the first entry
 * gives the frame's size.
 */
#include "zarn/graphics/dx/DXBitmapStorage.h"

#include <algorithm>
#include <utility>

#include "win32/Handles.h"
#include "zarn/graphics/dx/DirectX.h"

namespace zarn {
namespace {

// One texture of a frame. Halves round up so that an odd last column or row keeps its chroma:
// 1921x1081 gives 961x541.
struct TextureLayout {
  dx::DXGI_FORMAT format;
  bool half;  // ((w + 1) / 2) x ((h + 1) / 2)
};

// The textures that hold a frame of each pixel format, in order; empty without a layout.
std::vector<TextureLayout> LayoutFor(PixelFormat format, bool separatePlanes) {
  using F = PixelFormat;
  // The order matters: the access getters and the copy methods address planes by index, with luma
  // first in the planar formats. A format that is not listed yields an empty list, which makes
  // Create fail.
  switch (format) {
    case F::RGBA:
    case F::BGRA:
      return {{dx::DXGI_FORMAT_B8G8R8A8_UNORM, false}};
    case F::I420:
      return {{dx::DXGI_FORMAT_R8_UNORM, false},
              {dx::DXGI_FORMAT_R8_UNORM, true},
              {dx::DXGI_FORMAT_R8_UNORM, true}};
    case F::NV12:
      // Only NV12 and P016 look at separatePlanes. The other formats have a single layout, so the
      // flag changes nothing for them.
      if (separatePlanes)
        return {{dx::DXGI_FORMAT_R8_UNORM, false}, {dx::DXGI_FORMAT_R8G8_UNORM, true}};
      return {{dx::DXGI_FORMAT_NV12, false}};
    case F::I444:
      return {{dx::DXGI_FORMAT_R8_UNORM, false},
              {dx::DXGI_FORMAT_R8_UNORM, false},
              {dx::DXGI_FORMAT_R8_UNORM, false}};
    case F::I444_10bit:
      return {{dx::DXGI_FORMAT_R16_UNORM, false},
              {dx::DXGI_FORMAT_R16_UNORM, false},
              {dx::DXGI_FORMAT_R16_UNORM, false}};
    case F::I420_10bit:
      return {{dx::DXGI_FORMAT_R16_UNORM, false},
              {dx::DXGI_FORMAT_R16_UNORM, true},
              {dx::DXGI_FORMAT_R16_UNORM, true}};
    case F::AB30:
      return {{dx::DXGI_FORMAT_R10G10B10A2_UNORM, false}};
    case F::AYUV:
      return {{dx::DXGI_FORMAT_AYUV, false}};
    case F::P010:
      return {{dx::DXGI_FORMAT_P010, false}};
    case F::P016:
      if (separatePlanes)
        return {{dx::DXGI_FORMAT_R16_UNORM, false}, {dx::DXGI_FORMAT_R16G16_UNORM, true}};
      return {{dx::DXGI_FORMAT_P016, false}};
    case F::RGBA16Float:
      return {{dx::DXGI_FORMAT_R16G16B16A16_FLOAT, false}};
    default:
      return {};
  }
}

// Used for wrapped textures, where the format must follow from a single texture. B8G8R8A8 is
// reported as RGBA, even if the texture was made for a BGRA frame; the copy methods compare
// formats exactly and treat the two as different.
std::optional<PixelFormat> FormatOfTexture(dx::DXGI_FORMAT format) {
  switch (format) {
    case dx::DXGI_FORMAT_R16G16B16A16_FLOAT:
      return PixelFormat::RGBA16Float;
    case dx::DXGI_FORMAT_R10G10B10A2_UNORM:
      return PixelFormat::AB30;
    case dx::DXGI_FORMAT_B8G8R8A8_UNORM:
      return PixelFormat::RGBA;
    case dx::DXGI_FORMAT_AYUV:
      return PixelFormat::AYUV;
    case dx::DXGI_FORMAT_NV12:
      return PixelFormat::NV12;
    case dx::DXGI_FORMAT_P010:
      return PixelFormat::P010;
    // An opaque 4:2:0 texture counts as I420 but stays one texture, so GetI420Access turns it
    // down.
    case dx::DXGI_FORMAT_420_OPAQUE:
      return PixelFormat::I420;
    default:
      return std::nullopt;
  }
}

std::string SizeText(const Size& size) {
  return fmt::format("(w:{}, h:{})", size.width, size.height);
}

// A planar frame of two planes in one mapped texture: the chroma after the luma rows.
template <class A>
const A* FillBiPlanar(A& access, const std::vector<dx::D3D11_MAPPED_SUBRESOURCE>& mapped,
                      const dx::D3D11_TEXTURE2D_DESC& first) {
  // With one texture both planes share its row pitch, and chroma starts after Height rows of that
  // pitch, not of the visible width. At 1080 rows with a pitch of 2048 it starts at byte 2211840.
  // With two textures each plane has its own pointer and pitch.
  auto* y = static_cast<uint8_t*>(mapped[0].pData);
  if (mapped.size() >= 2) {
    access = A(y, static_cast<uint8_t*>(mapped[1].pData), mapped[0].RowPitch, mapped[1].RowPitch);
  } else {
    access = A(y, y + static_cast<size_t>(first.Height) * mapped[0].RowPitch, mapped[0].RowPitch,
               mapped[0].RowPitch);
  }
  return &access;
}

// Reads three entries without checking; callers make sure that there are three textures and that
// Map succeeded.
template <class A>
const A* FillPlanar(A& access, const std::vector<dx::D3D11_MAPPED_SUBRESOURCE>& mapped) {
  access = A(static_cast<uint8_t*>(mapped[0].pData), static_cast<uint8_t*>(mapped[1].pData),
             static_cast<uint8_t*>(mapped[2].pData), mapped[0].RowPitch, mapped[1].RowPitch,
             mapped[2].RowPitch);
  return &access;
}

// The access object belongs to the storage and is refilled on each call. The returned pointer is
// useful only while the storage lives and its textures stay mapped, because the object holds raw
// addresses into the mapping.
template <class A>
const A* FillPacked(A& access, const std::vector<dx::D3D11_MAPPED_SUBRESOURCE>& mapped) {
  access = A(static_cast<uint8_t*>(mapped[0].pData), mapped[0].RowPitch);
  return &access;
}

}  // namespace

// Created on first use and shared by all storages; the language makes the initialization of a
// local static run once even with several threads.
LogComponentPtr DXBitmapStorage::Log() {
  static const LogComponentPtr log = Logger::Instance()->CreateComponent("dxbmp", {});
  return log;
}

std::shared_ptr<DXBitmapStorage> DXBitmapStorage::Create(PixelFormat format, int32_t width,
                                                         int32_t height, dx::ID3D11Device* device,
                                                         dx::D3D11_USAGE usage,
                                                         dx::UINT cpuAccessFlags,
                                                         dx::UINT bindFlags, dx::UINT miscFlags,
                                                         bool separatePlanes) {
  // Each refusal returns null. Only an unsupported format or a failed texture is logged; an
  // unknown format, a size below 1 or a missing device is silent.
  if (format == PixelFormat::Unknown || width <= 0 || height <= 0) return nullptr;
  const LogComponentPtr log = Log();
  const auto layout = LayoutFor(format, separatePlanes);
  if (layout.empty()) {
    log->Log(Logger::Error, "Unknown pf: {}", static_cast<int32_t>(format));
    return nullptr;
  }
  if (!device) return nullptr;
  std::shared_ptr<DXBitmapStorage> storage(new DXBitmapStorage);
  for (const TextureLayout& plane : layout) {
    dx::D3D11_TEXTURE2D_DESC desc{};
    // The cast comes before the addition, so rounding up the largest int32_t cannot overflow.
    desc.Width = plane.half ? (static_cast<dx::UINT>(width) + 1) / 2 : static_cast<dx::UINT>(width);
    desc.Height =
        plane.half ? (static_cast<dx::UINT>(height) + 1) / 2 : static_cast<dx::UINT>(height);
    desc.Format = plane.format;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.SampleDesc = {1, 0};
    desc.Usage = usage;
    desc.BindFlags = bindFlags;
    desc.CPUAccessFlags = cpuAccessFlags;
    desc.MiscFlags = miscFlags;
    dx::ComPtr<dx::ID3D11Texture2D> texture;
    const dx::HRESULT hr = device->CreateTexture2D(&desc, nullptr, texture.GetAddressOf());
    if (dx::FAILED(hr)) {
      log->Log(Logger::Error,
               "Failed to create texture (format={}, usage={}, bind=0x{:x}, size={}x{}): "
               "0x{:08X} (adapter: {})",
               static_cast<uint32_t>(plane.format), static_cast<uint32_t>(usage), bindFlags,
               desc.Width, desc.Height, static_cast<uint32_t>(hr),
               DxgiAdapterManager::DescribeDevice(device));
      return nullptr;  // the textures made so far go with the storage
    }
    // The description is kept next to the texture, at the same index, so that size, usage and
    // sharing flags can be checked later without asking the texture.
    dx::D3D11_TEXTURE2D_DESC actual{};
    texture->GetDesc(&actual);
    storage->descriptions_.push_back(actual);
    storage->textures_.push_back(std::move(texture));
  }
  storage->log_ = log;
  storage->device_ = device;
  device->GetImmediateContext(storage->context_.GetAddressOf());
  storage->format_ = format;
  return storage;
}

// Wraps the texture without copying pixels, so the storage and other users of the texture see the
// same contents. Device and context come from the texture itself. A format missing from
// FormatOfTexture gives null.
std::shared_ptr<DXBitmapStorage> DXBitmapStorage::FromTexture(dx::ID3D11Texture2D* texture) {
  if (!texture) return nullptr;
  std::shared_ptr<DXBitmapStorage> storage(new DXBitmapStorage);
  storage->log_ = Log();
  storage->textures_.emplace_back(texture);
  dx::D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  storage->descriptions_.push_back(desc);
  texture->GetDevice(storage->device_.GetAddressOf());
  storage->device_->GetImmediateContext(storage->context_.GetAddressOf());
  const auto format = FormatOfTexture(desc.Format);
  if (!format) {
    storage->log_->Log(Logger::Error, "Unsupported pixel format for DXBitmapStorage: {}",
                       static_cast<uint32_t>(desc.Format));
    return nullptr;
  }
  storage->format_ = *format;
  return storage;
}

// Gives a second device its own view of the same memory; no pixels are copied. It needs textures
// created with a sharing flag, and the flags of the first one decide for all. If one plane cannot
// be opened the whole call returns null, so a partial frame is never returned.
std::shared_ptr<DXBitmapStorage> DXBitmapStorage::OpenOnDevice(
    const std::shared_ptr<DXBitmapStorage>& source, dx::ID3D11Device1* device) {
  if (!source || source->textures_.empty() || !device) return nullptr;
  const dx::UINT misc = source->descriptions_[0].MiscFlags;
  // The two kinds of sharing need different calls: textures with the NT handle flag cannot use
  // GetSharedHandle, and the others cannot use CreateSharedHandle.
  const bool ntHandles = misc & dx::D3D11_RESOURCE_MISC_SHARED_NTHANDLE;
  if (!ntHandles && !(misc & dx::D3D11_RESOURCE_MISC_SHARED)) return nullptr;
  const LogComponentPtr log = Log();

  std::vector<dx::ComPtr<dx::ID3D11Texture2D>> opened;
  for (const auto& texture : source->textures_) {
    dx::ComPtr<dx::IDXGIResource1> resource;
    dx::HRESULT hr = texture.As(&resource);
    dx::ComPtr<dx::ID3D11Texture2D> result;
    if (ntHandles) {
      win32::HANDLE handle = nullptr;
      if (dx::SUCCEEDED(hr))
        hr = resource->CreateSharedHandle(nullptr, dx::DXGI_SHARED_RESOURCE_READ, nullptr, &handle);
      if (dx::FAILED(hr)) {
        log->Log(Logger::Error, "Could not create shared handle: {}", hr);
        return nullptr;
      }
      hr = device->OpenSharedResource1(handle, dx::ID3D11Texture2D::kIid,
                                       reinterpret_cast<void**>(result.GetAddressOf()));
      // The opened texture keeps the memory; the handle is not needed beyond the open.
      win32::CloseHandle(handle);
    } else {
      win32::HANDLE handle = nullptr;
      // This older kind of handle is not an NT handle and belongs to the texture, so it must not
      // be closed, unlike the one above.
      if (dx::SUCCEEDED(hr)) hr = resource->GetSharedHandle(&handle);
      if (dx::FAILED(hr)) {
        log->Log(Logger::Error, "Could not get shared handle: {}", hr);
        return nullptr;
      }
      hr = device->OpenSharedResource(handle, dx::ID3D11Texture2D::kIid,
                                      reinterpret_cast<void**>(result.GetAddressOf()));
    }
    if (dx::FAILED(hr) || !result) return nullptr;
    opened.push_back(std::move(result));
  }

  std::shared_ptr<DXBitmapStorage> storage(new DXBitmapStorage);
  storage->log_ = log;
  storage->textures_ = std::move(opened);
  storage->descriptions_ = source->descriptions_;
  storage->device_ = device;
  device->GetImmediateContext(storage->context_.GetAddressOf());
  storage->format_ = source->format_;
  return storage;
}

// Unmapping needs the context and the textures, so it has to happen before the members are
// destroyed.
DXBitmapStorage::~DXBitmapStorage() {
  UnmapTextures();
  stagingCache_.clear();
}

Size DXBitmapStorage::GetSize() const {
  if (descriptions_.empty()) return {};
  return {static_cast<int32_t>(descriptions_[0].Width),
          static_cast<int32_t>(descriptions_[0].Height)};
}

// Maps every texture or none. If the storage is already mapped, the call succeeds at once and the
// first mapping's type stands, so UnmapTextures must come before a change from reading to writing
// or before the GPU writes again.
bool DXBitmapStorage::Map(dx::D3D11_MAP type) const {
  if (!mapped_.empty() || textures_.empty()) return true;
  for (const auto& texture : textures_) {
    dx::D3D11_MAPPED_SUBRESOURCE entry{};
    const dx::HRESULT hr = context_->Map(texture.Get(), 0, type, 0, &entry);
    if (dx::FAILED(hr)) {
      log_->Log(Logger::Error, "Could not map texture: {}", hr);
      if (type == dx::D3D11_MAP_READ) {
        dx::ComPtr<dx::ID3D11Device> device;
        context_->GetDevice(device.GetAddressOf());
        LogD3D11DebugMessages(device.Get());
      }
      // Entries were added only for textures mapped so far, so this undoes exactly those and
      // leaves the storage unmapped for a new attempt.
      UnmapTextures();
      return false;
    }
    mapped_.push_back(entry);
  }
  return true;
}

// A read map waits until the GPU has finished the queued work that writes the texture, so a copy
// queued just before is complete when this returns.
bool DXBitmapStorage::MapForCPU() const { return Map(dx::D3D11_MAP_READ); }
// Direct3D allows a discarding map only on dynamic textures with CPU write access, and the old
// contents are lost.
bool DXBitmapStorage::MapForCopy() const { return Map(dx::D3D11_MAP_WRITE_DISCARD); }

// Can be called at any time: with nothing mapped it does nothing. It ends the validity of the
// addresses in access objects handed out earlier.
void DXBitmapStorage::UnmapTextures() const {
  for (size_t i = 0; i < mapped_.size() && i < textures_.size(); ++i)
    if (mapped_[i].pData) context_->Unmap(textures_[i].Get(), 0);
  mapped_.clear();
}

// Like the getters below, checks the format before mapping, so a request for the wrong type
// returns null and leaves the textures unmapped.
const ARGB8Access* DXBitmapStorage::GetARGB8Access() const {
  if ((format_ != PixelFormat::RGBA && format_ != PixelFormat::BGRA) || !MapForCPU())
    return nullptr;
  return FillPacked(argb_, mapped_);
}
const AB30Access* DXBitmapStorage::GetAB30Access() const {
  if (format_ != PixelFormat::AB30 || !MapForCPU()) return nullptr;
  return FillPacked(ab30_, mapped_);
}
const AYUVAccess* DXBitmapStorage::GetAYUVAccess() const {
  if (format_ != PixelFormat::AYUV || !MapForCPU()) return nullptr;
  return FillPacked(ayuv_, mapped_);
}
const RGBA16FloatAccess* DXBitmapStorage::GetRGBA16FloatAccess() const {
  if (format_ != PixelFormat::RGBA16Float || !MapForCPU()) return nullptr;
  return FillPacked(rgba16f_, mapped_);
}
// Three-plane formats need three textures: a wrapped 4:2:0 texture of the driver's own layout
// (one texture) has no planes the CPU could address.
const I420Access* DXBitmapStorage::GetI420Access() const {
  if (format_ != PixelFormat::I420 || textures_.size() != 3 || !MapForCPU()) return nullptr;
  return FillPlanar(i420_, mapped_);
}
const I42010bitAccess* DXBitmapStorage::GetI42010bitAccess() const {
  if (format_ != PixelFormat::I420_10bit || textures_.size() != 3 || !MapForCPU()) return nullptr;
  return FillPlanar(i42010_, mapped_);
}
const I444Access* DXBitmapStorage::GetI444Access() const {
  if (format_ != PixelFormat::I444 || textures_.size() != 3 || !MapForCPU()) return nullptr;
  return FillPlanar(i444_, mapped_);
}
const I44410bitAccess* DXBitmapStorage::GetI44410bitAccess() const {
  if (format_ != PixelFormat::I444_10bit || textures_.size() != 3 || !MapForCPU()) return nullptr;
  return FillPlanar(i44410_, mapped_);
}
// Serves both layouts, one NV12 texture or separate luma and chroma textures; FillBiPlanar tells
// them apart by the number of mappings.
const NV12Access* DXBitmapStorage::GetNV12Access() const {
  if (format_ != PixelFormat::NV12 || !MapForCPU()) return nullptr;
  return FillBiPlanar(nv12_, mapped_, descriptions_[0]);
}
const P016Access* DXBitmapStorage::GetP016Access() const {
  if (format_ != PixelFormat::P016 || !MapForCPU()) return nullptr;
  return FillBiPlanar(p016_, mapped_, descriptions_[0]);
}
const P010Access* DXBitmapStorage::GetP010Access() const {
  if (format_ != PixelFormat::P010 || !MapForCPU()) return nullptr;
  // P010 has only the one-texture layout, so chroma is always found behind the luma rows: 720 rows
  // with a pitch of 2560 put it at byte 1843200.
  auto* y = static_cast<uint8_t*>(mapped_[0].pData);
  p010_ = P010Access(y, y + static_cast<size_t>(descriptions_[0].Height) * mapped_[0].RowPitch,
                     mapped_[0].RowPitch, mapped_[0].RowPitch);
  return &p010_;
}

// Returns a CPU-readable storage of the same format and size, reused if possible. A cached copy is
// free when the cache holds the only reference; new references to it are handed out under the
// lock, so two callers cannot be given the same one.
std::shared_ptr<DXBitmapStorage> DXBitmapStorage::StagingCopy() {
  std::shared_ptr<DXBitmapStorage> staging;
  {
    std::lock_guard lock(stagingLock_);
    for (const auto& cached : stagingCache_) {
      if (cached.use_count() == 1) {
        staging = cached;
        break;
      }
    }
    if (!staging) {
      const Size size = GetSize();
      // Keeps the plane layout of this frame, since the copies go texture by texture: an NV12
      // frame in two textures needs a staging frame in two.
      staging = Create(format_, size.width, size.height, device_.Get(), dx::D3D11_USAGE_STAGING,
                       dx::D3D11_CPU_ACCESS_READ, 0, 0, textures_.size() >= 2);
      if (!staging) {
        log_->Log(Logger::Error, "Could not create staging texture for CPU access");
        return nullptr;
      }
      // At most four copies are kept. If all four are in use, a further one works the same but is
      // freed when its user lets go of it.
      if (stagingCache_.size() < 4) stagingCache_.push_back(staging);
    }
  }
  // The previous reader may have left it mapped. Direct3D cannot copy into a mapped texture, and
  // Map would otherwise keep the old mapping.
  staging->UnmapTextures();
  return staging;
}

namespace {

bool IsCPUReadable(const dx::D3D11_TEXTURE2D_DESC& desc) {
  return (desc.Usage == dx::D3D11_USAGE_DYNAMIC || desc.Usage == dx::D3D11_USAGE_STAGING) &&
         (desc.CPUAccessFlags & dx::D3D11_CPU_ACCESS_READ);
}

}  // namespace

// A frame the CPU can read already is returned itself, so later changes to it show through;
// otherwise the result is a separate copy. The copy is only queued here, and the wait falls to the
// first access getter.
std::shared_ptr<BitmapStorageInterface> DXBitmapStorage::CopyToCPUStorage() {
  if (descriptions_.empty()) return nullptr;
  if (IsCPUReadable(descriptions_[0])) return shared_from_this();
  std::shared_ptr<DXBitmapStorage> staging = StagingCopy();
  if (!staging) return nullptr;
  if (!staging->CopyFrom(*this)) {
    log_->Log(Logger::Error, "Could not copy resources to staging texture");
    return nullptr;
  }
  return staging;
}

// Like CopyToCPUStorage, but copies only the rows the regions touch. The remaining rows of the
// result hold leftovers from earlier use or undefined data, so callers must read only inside their
// regions.
std::shared_ptr<BitmapStorageInterface> DXBitmapStorage::CopyRegionsToCPUStorage(
    std::span<const Rect> regions) {
  if (descriptions_.empty()) return nullptr;
  if (IsCPUReadable(descriptions_[0])) return shared_from_this();
  std::shared_ptr<DXBitmapStorage> staging = StagingCopy();
  if (!staging) return nullptr;
  // Whole rows: a converter reads past a rectangle's sides to its own granule, and a 4:2:0 one
  // from the even row before it to the even row after it. Bands that meet are copied once.
  const int64_t height = descriptions_[0].Height;
  std::vector<std::pair<int64_t, int64_t>> bands;
  for (const Rect& r : regions) {
    if (r.width <= 0 || r.height <= 0) continue;
    // Widens to even rows and clips to the frame. A rectangle at y 3 with height 4 covers rows 3
    // to 6 and gives the band from 2 up to, not including, 8. One that lies wholly outside gives
    // an empty band and is dropped.
    const int64_t top = std::max<int64_t>(int64_t{r.y} & ~int64_t{1}, 0);
    const int64_t bottom = std::min<int64_t>((int64_t{r.y} + r.height + 1) & ~int64_t{1}, height);
    if (top < bottom) bands.emplace_back(top, bottom);
  }
  // Sorting by top row lets one pass join overlapping or touching bands: (4, 8) and (0, 4) become
  // (0, 8).
  std::sort(bands.begin(), bands.end());
  std::vector<std::pair<int64_t, int64_t>> merged;
  for (const auto& band : bands) {
    if (!merged.empty() && band.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, band.second);
    else
      merged.push_back(band);
  }
  for (size_t i = 0; i < textures_.size() && i < staging->textures_.size(); ++i) {
    // The chroma textures of a separate-plane 4:2:0 frame have half the rows; their rows are
    // the texture's own, whatever its width.
    const dx::D3D11_TEXTURE2D_DESC& plane = descriptions_[i];
    // Recognizes a half-height plane by its size, not by the format, so 4:4:4 planes keep shift 0.
    const int shift = i >= 1 && plane.Height < descriptions_[0].Height ? 1 : 0;
    for (const auto& [top, bottom] : merged) {
      const auto first = static_cast<dx::UINT>(top >> shift);
      // Rounds up for an odd frame height: in a frame of 1081 rows a band ending at 1081 ends at
      // chroma row 541, which takes in the last one. The band from 2 to 8 becomes chroma rows 1 to
      // 3.
      const auto last = static_cast<dx::UINT>(
          std::min<int64_t>((bottom + shift) >> shift, int64_t{plane.Height}));
      if (first >= last) continue;
      // Rows land at the same position in the staging texture, so callers use unchanged
      // coordinates.
      const dx::D3D11_BOX box{0, first, 0, plane.Width, last, 1};
      context_->CopySubresourceRegion(staging->textures_[i].Get(), 0, 0, first, 0,
                                      textures_[i].Get(), 0, &box);
    }
  }
  return staging;
}

// Copies a whole frame of the same format and size. The copy runs on this storage's context, so
// both storages must belong to the same device.
bool DXBitmapStorage::CopyFrom(const DXBitmapStorage& source) {
  if (format_ != source.format_) {
    log_->Log(Logger::Error, "Pixel format mismatch: {} vs {}", static_cast<int32_t>(format_),
              static_cast<int32_t>(source.format_));
    return false;
  }
  // A destination with fewer textures than the source could not take every plane.
  if (GetSize() != source.GetSize() || textures_.size() < source.textures_.size()) {
    log_->Log(Logger::Error, "Pixel size mismatch: {} vs {}", SizeText(GetSize()),
              SizeText(source.GetSize()));
    return false;
  }
  // CopyResource returns no status; true means that the checks passed and the copies were queued.
  for (size_t i = 0; i < source.textures_.size(); ++i)
    context_->CopyResource(textures_[i].Get(), source.textures_[i].Get());
  return true;
}

// Places the whole source frame with its top left corner at (x, y) in this one. It must fit
// completely; nothing is clipped.
bool DXBitmapStorage::CopyRegionFrom(const DXBitmapStorage& source, int32_t x, int32_t y) {
  if (format_ != source.format_) {
    log_->Log(Logger::Error, "Pixel format mismatch: {} vs {}", static_cast<int32_t>(format_),
              static_cast<int32_t>(source.format_));
    return false;
  }
  const Size size = GetSize();
  const Size sourceSize = source.GetSize();
  // Adds in 64 bits, so a large offset cannot wrap around and pass the check.
  if (x < 0 || y < 0 || static_cast<int64_t>(x) + sourceSize.width > size.width ||
      static_cast<int64_t>(y) + sourceSize.height > size.height) {
    log_->Log(Logger::Error, "Copy region out of bounds");
    return false;
  }
  if (textures_.size() < source.textures_.size()) {
    log_->Log(Logger::Error, "Pixel size mismatch: {} vs {}", SizeText(size), SizeText(sourceSize));
    return false;
  }
  for (size_t i = 0; i < source.textures_.size(); ++i) {
    // Second and third textures of 4:2:0 layouts are half size; so is the second texture of a
    // separate-plane p016 frame.
    int shift = 0;
    // Offsets and sizes are halved for the chroma textures: a 640x360 source placed at (64, 32)
    // puts 320x180 chroma samples at (32, 16). A frame held in one texture never gets here,
    // because its only index is 0.
    if (i >= 1) {
      switch (format_) {
        case PixelFormat::I420:
        case PixelFormat::NV12:
        case PixelFormat::I420_10bit:
        case PixelFormat::I420_12bit:
        case PixelFormat::P010:
        case PixelFormat::P016:
          shift = 1;
          break;
        default:
          break;
      }
    }
    const dx::D3D11_BOX box{0,
                            0,
                            0,
                            static_cast<dx::UINT>(sourceSize.width >> shift),
                            static_cast<dx::UINT>(sourceSize.height >> shift),
                            1};
    context_->CopySubresourceRegion(textures_[i].Get(), 0, static_cast<dx::UINT>(x >> shift),
                                    static_cast<dx::UINT>(y >> shift), 0, source.textures_[i].Get(),
                                    0, &box);
  }
  return true;
}

DXBitmapFactory::DXBitmapFactory(LogComponentPtr log) : log_(std::move(log)) {}

DXBitmapFactory::~DXBitmapFactory() {
  log_.reset();
  device_.Reset();
}

// Affects only storages created from now on; existing ones hold their own device.
void DXBitmapFactory::SetDevice(dx::ID3D11Device* device) {
  if (device_.Get() == device) return;
  device_ = device;
}

// The alignment is ignored, as the driver chooses the row pitch. Without a device the result is
// null. Usage, flags and plane layout come from the factory's public settings at the time of the
// call.
std::shared_ptr<BitmapStorageInterface> DXBitmapFactory::Create(PixelFormat format, Size size,
                                                                Align) {
  return DXBitmapStorage::Create(format, size.width, size.height, device_.Get(),
                                 textureDescription.Usage, textureDescription.CPUAccessFlags,
                                 textureDescription.BindFlags, textureDescription.MiscFlags,
                                 separatePlanes);
}

}  // namespace zarn
