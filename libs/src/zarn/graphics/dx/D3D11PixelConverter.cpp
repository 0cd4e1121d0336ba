/*
 * Converts one Direct3D 11 texture into another, with compute shaders or a plain copy, and can
 * rotate it on the way. Init makes the shaders, constant buffer, sampler and query once. Convert
 * checks both textures and picks a path by their formats; a shader path makes writable views of
 * the destination, fills a Pass and gives it to Run, which binds, dispatches and unbinds. Success
 * means that the commands were issued, so a caller who needs finished pixels calls
 * WaitForCompletion afterwards. The paths share one constant buffer and the immediate context,
 * which is not thread-safe, so calls must not overlap.
 */
#include "zarn/graphics/dx/D3D11PixelConverter.h"

#include <cstring>

#include "zarn/graphics/dx/ConverterCommon.h"
#include "zarn/graphics/dx/PixelConvertShaders.h"

namespace zarn {
namespace {

// Full-range BT.709.
constexpr float kY709[4] = {0.2126f, 0.7152f, 0.0722f, 0.0f};
// Each chroma row sums to 0, so grey has no chroma: -0.1146 - 0.3854 + 0.5 = 0. Results run from
// -0.5 to 0.5, and the shift to unsigned storage is not part of these numbers.
constexpr float kU709[4] = {-0.1146f, -0.3854f, 0.5f, 0.0f};
constexpr float kV709[4] = {0.5f, -0.4542f, -0.0458f, 0.0f};

// The bytes of the constant buffer as the shaders read them. HLSL packs constants into 16-byte
// registers: the four scalars fill the first, and y, u and v take one each, 16 + 3 * 16 = 64. A
// new field has to respect those borders.
struct Params {
  uint32_t sourceWidth, sourceHeight;
  int32_t rotation;
  // 0 for BGRA output, 1 for NV12 and 2 for AYUV, as set by the paths below.
  uint32_t outputFormat;
  float y[4], u[4], v[4];
};
// Init creates the buffer with a literal 64 and Run copies sizeof(Params) bytes into it, so the
// two must change together.
static_assert(sizeof(Params) == 64);

}  // namespace

// What distinguishes the four paths: shader, destination views, constants and messages.
struct D3D11PixelConverter::Pass {
  // Borrowed from the converter's member; a Pass lives for a single call.
  dx::ID3D11ComputeShader* shader;
  // Holds the references while Run works. The position in the vector becomes the UAV slot, so the
  // order has to fit the shader.
  std::vector<dx::ComPtr<dx::ID3D11UnorderedAccessView>> views;
  const char* srvMessage;  // null: none
  uint32_t outputFormat;
  // Copied unchanged into Params. The Float16 path puts the SDR white level in y[0] instead of a
  // luma weight.
  float y[4], u[4], v[4];
};

// A null ownerLog still gives a working log, made as a component of its own. The Direct3D objects
// come later, in Init.
D3D11PixelConverter::D3D11PixelConverter(const LogComponentPtr& ownerLog)
    : log_(ownerLog ? ownerLog->CreateSubComponent("pc_dx")
                    : Logger::Instance()->CreateComponent("pc_dx", {})),
      outputFactory_(ownerLog) {}

// Releases what was made from the device first, then the context, and the device last. The
// explicit order does not depend on how the members are declared.
D3D11PixelConverter::~D3D11PixelConverter() {
  query_.Reset();
  sampler_.Reset();
  constants_.Reset();
  hdrShader_.Reset();
  ayuvShader_.Reset();
  argbShader_.Reset();
  nv12Shader_.Reset();
  context_.Reset();
  device_.Reset();
}

// Creates everything the paths need and stops at the first failure. ReleaseAndGetAddressOf drops
// an object from an earlier call before the new one is stored, so a repeated Init does not leak.
bool D3D11PixelConverter::Init(dx::ID3D11Device* device) {
  if (!device) {
    log_->Log(Logger::Error, "Init failed: Invalid arguments provided.");
    return false;
  }
  // The Device3 interface is needed for the View1 calls, whose descriptors carry a plane index;
  // this is how the two planes of an NV12 texture get separate views.
  dx::HRESULT hr = device->QueryInterface(
      dx::ID3D11Device3::kIid, reinterpret_cast<void**>(device_.ReleaseAndGetAddressOf()));
  if (dx::FAILED(hr)) {
    log_->Log(Logger::Error, "Failed to query ID3D11Device3 interface. HR={}", hr);
    return false;
  }
  const struct {
    const char* tag;
    dx::ComPtr<dx::ID3D11ComputeShader>* shader;
    const char* message;
  } shaders[] = {
      {pixelconvert::kNV12Shader, &nv12Shader_,
       "Failed to create NV12 Compute Shader from pre-compiled blob. HR={}"},
      {pixelconvert::kARGBShader, &argbShader_,
       "Failed to create ARGB Compute Shader from pre-compiled blob. HR={}"},
      {pixelconvert::kAYUVShader, &ayuvShader_,
       "Failed to create AYUV Compute Shader from pre-compiled blob. HR={}"},
      {pixelconvert::kHdrToSdrShader, &hdrShader_,
       "Failed to create HDR-to-SDR Compute Shader from pre-compiled blob. HR={}"},
  };
  for (const auto& s : shaders) {
    const std::string& bytecode = pixelconvert::ShaderBytecode(s.tag);
    hr = device->CreateComputeShader(bytecode.data(), bytecode.size(), nullptr,
                                     s.shader->ReleaseAndGetAddressOf());
    if (dx::FAILED(hr)) {
      log_->Log(Logger::Error, s.message, hr);
      return false;
    }
  }
  // Dynamic with CPU write access because Run maps it for each pass.
  const dx::D3D11_BUFFER_DESC bufferDesc{
      64, dx::D3D11_USAGE_DYNAMIC, dx::D3D11_BIND_CONSTANT_BUFFER, dx::D3D11_CPU_ACCESS_WRITE, 0,
      0};
  hr = device->CreateBuffer(&bufferDesc, nullptr, constants_.ReleaseAndGetAddressOf());
  if (dx::FAILED(hr)) {
    log_->Log(Logger::Error, "Failed to create Constant Buffer. HR={}", hr);
    return false;
  }
  hr = CreateBorderSampler(device, dx::D3D11_FILTER_MIN_MAG_MIP_LINEAR,
                           sampler_.ReleaseAndGetAddressOf());
  if (dx::FAILED(hr)) {
    log_->Log(Logger::Error, "Failed to create Sampler State. HR={}", hr);
    return false;
  }
  hr = CreateEventQuery(device, query_.ReleaseAndGetAddressOf());
  if (dx::FAILED(hr)) {
    log_->Log(Logger::Error, "Failed to create event query. HR={}", hr);
    return false;
  }
  // Fetched after every step that can fail: Convert takes an empty context_ as the sign that Init
  // has not succeeded, so a first Init that fails leaves the converter refusing work.
  device->GetImmediateContext(context_.ReleaseAndGetAddressOf());
  DXBitmapFactory& factory = outputFactory_.Inner();
  factory.SetDevice(device);
  factory.textureDescription = {};
  // Unordered access lets these textures pass Convert's check on destinations, and the shader
  // resource flag lets later shaders read the result.
  factory.textureDescription.BindFlags =
      dx::D3D11_BIND_SHADER_RESOURCE | dx::D3D11_BIND_UNORDERED_ACCESS;
  // Convert accepts exactly one texture per storage, so both planes of a frame have to share one.
  factory.separatePlanes = false;
  return true;
}

// Checks from the outside in, storage, texture count, flags, size and then formats, so nothing is
// issued on the context for a pair that is refused. `rotation` is in degrees.
bool D3D11PixelConverter::Convert(BitmapBuffer source, BitmapBuffer destination, int32_t rotation) {
  auto sourceStorage = std::static_pointer_cast<DXBitmapStorage>(
      BitmapStorageInterface::GetDXBitmapStorage(source.GetStorage()));
  auto destinationStorage = std::static_pointer_cast<DXBitmapStorage>(
      BitmapStorageInterface::GetDXBitmapStorage(destination.GetStorage()));
  if (!sourceStorage || !destinationStorage) {
    log_->Log(Logger::Error, "Source or destination storage is not DXBitmapStorage.");
    return false;
  }
  const auto sourceTextures = sourceStorage->GetTextures();
  const auto destinationTextures = destinationStorage->GetTextures();
  // An NV12 texture counts as one here, since its planes are told apart by views and not by
  // separate textures.
  if (sourceTextures.size() != 1 || destinationTextures.size() != 1) {
    log_->Log(Logger::Error, "Source and destination must have exactly one texture each.");
    return false;
  }
  if (!context_) return false;  // Init has not succeeded: nothing to convert with
  dx::D3D11_TEXTURE2D_DESC sourceDesc{}, destinationDesc{};
  sourceTextures[0]->GetDesc(&sourceDesc);
  destinationTextures[0]->GetDesc(&destinationDesc);
  // Asked of every destination, even for the unrotated BGRA copy, which makes no view. For the
  // other paths it gives a clearer message than a failed view creation would.
  if (!(destinationDesc.BindFlags & dx::D3D11_BIND_UNORDERED_ACCESS)) {
    log_->Log(Logger::Error, "Destination texture must have D3D11_BIND_UNORDERED_ACCESS bind flag");
    return false;
  }
  // A quarter turn swaps the sides: a 1920x1080 source turned by 90 needs a 1080x1920 destination.
  // Nothing is scaled, so another size is refused.
  const bool swap = rotation == 90 || rotation == 270;
  const dx::UINT expectedWidth = swap ? sourceDesc.Height : sourceDesc.Width;
  const dx::UINT expectedHeight = swap ? sourceDesc.Width : sourceDesc.Height;
  if (destinationDesc.Width != expectedWidth || destinationDesc.Height != expectedHeight) {
    log_->Log(Logger::Error, "Destination size mismatch. Expected: {}x{}, Actual: {}x{}",
              expectedWidth, expectedHeight, destinationDesc.Width, destinationDesc.Height);
    return false;
  }
  // Each branch below either sets this or returns, so it is not null at the call.
  Path path = nullptr;
  if (sourceDesc.Format == dx::DXGI_FORMAT_R16G16B16A16_FLOAT) {
    if (destinationDesc.Format != dx::DXGI_FORMAT_B8G8R8A8_UNORM) {
      log_->Log(Logger::Error, "Float16 source only supports B8G8R8A8_UNORM dest, got {}",
                static_cast<uint32_t>(destinationDesc.Format));
      return false;
    }
    path = &D3D11PixelConverter::ConvertFloat16ToARGB8;
  } else if (sourceDesc.Format == dx::DXGI_FORMAT_B8G8R8A8_UNORM) {
    switch (destinationDesc.Format) {
      case dx::DXGI_FORMAT_B8G8R8A8_UNORM:
        path = &D3D11PixelConverter::ConvertARGB8ToARGB8;
        break;
      case dx::DXGI_FORMAT_AYUV:
        path = &D3D11PixelConverter::ConvertARGB8ToAYUV;
        break;
      case dx::DXGI_FORMAT_NV12:
        path = &D3D11PixelConverter::ConvertARGB8ToNV12;
        break;
      default:
        log_->Log(Logger::Error,
                  "Unsupported destination format {}. Supported formats: DXGI_FORMAT_NV12, "
                  "DXGI_FORMAT_B8G8R8A8_UNORM, DXGI_FORMAT_AYUV",
                  static_cast<uint32_t>(destinationDesc.Format));
        return false;
    }
  } else {
    log_->Log(Logger::Error, "Unsupported source format: {}",
              static_cast<uint32_t>(sourceDesc.Format));
    return false;
  }
  return (this->*path)(sourceTextures[0].Get(), destinationTextures[0].Get(), sourceDesc,
                       destinationDesc, rotation);
}

// Makes a destination as large as the source texture and converts into it without rotation. The
// factory has to supply single-texture DX storage with unordered access, or Convert refuses the
// result. On failure the answer is nullopt and the new storage is dropped.
std::optional<BitmapBuffer> D3D11PixelConverter::ConvertToNewStorage(
    BitmapBuffer source, PixelFormat format, BitmapStorageFactory& factory) {
  auto storage = std::static_pointer_cast<DXBitmapStorage>(
      BitmapStorageInterface::GetDXBitmapStorage(source.GetStorage()));
  if (!storage) {
    log_->Log(Logger::Error, "Source storage is not DXBitmapStorage. Cannot convert.");
    return std::nullopt;
  }
  const auto textures = storage->GetTextures();
  if (textures.size() != 1) {
    log_->Log(Logger::Error, "Source must have exactly one texture for conversion.");
    return std::nullopt;
  }
  // The size is taken from the texture and not from the BitmapBuffer, which can carry a smaller
  // rectangle; Convert compares whole textures as well.
  dx::D3D11_TEXTURE2D_DESC desc{};
  textures[0]->GetDesc(&desc);
  // CreateChecked refuses sizes no frame can have before they reach the factory.
  auto created = factory.CreateChecked(
      format, {static_cast<int32_t>(desc.Width), static_cast<int32_t>(desc.Height)});
  if (!created) {
    log_->Log(Logger::Error, "Failed to create destination storage.");
    return std::nullopt;
  }
  BitmapBuffer destination(std::move(created));
  // The destination goes in as a copy that shares its storage, so the pixels written through it
  // are those of the buffer returned below.
  if (!Convert(std::move(source), destination, 0)) return std::nullopt;
  return destination;
}

// Returns at once before Init, when context and query are null. An error or a timeout is only
// logged, so returning does not prove that the GPU has finished.
void D3D11PixelConverter::WaitForCompletion() { WaitForGpu(context_.Get(), query_.Get(), *log_); }

// Makes the view through which a shader reads the source, in the texture's own format and limited
// to mip 0. On failure it logs and returns null, which Run turns into false.
dx::ComPtr<dx::ID3D11ShaderResourceView> D3D11PixelConverter::CreateSourceView(
    dx::ID3D11Texture2D* texture) {
  dx::D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  dx::D3D11_SHADER_RESOURCE_VIEW_DESC1 viewDesc{};
  viewDesc.Format = desc.Format;
  if (desc.ArraySize <= 1) {
    viewDesc.ViewDimension = dx::D3D11_SRV_DIMENSION_TEXTURE2D;
    viewDesc.Texture2D = {0, 1, 0};
  } else {
    viewDesc.ViewDimension = dx::D3D11_SRV_DIMENSION_TEXTURE2DARRAY;
    // Mip 0, one mip level, first slice 0, then the slice count: an array of 4 exposes slices 0 to
    // 3. The plane index that follows stays 0.
    viewDesc.Texture2DArray = {0, 1, 0, desc.ArraySize};
  }
  dx::ComPtr<dx::ID3D11ShaderResourceView> view;
  const dx::HRESULT hr =
      device_->CreateShaderResourceView1(texture, &viewDesc, view.GetAddressOf());
  if (dx::FAILED(hr)) {
    log_->Log(Logger::Error, "Failed to create SRV. HR={}", hr);
    return nullptr;
  }
  return view;
}

// The common end of the shader paths. The source size and rotation go to the shader as constants,
// while the destination size sets the number of thread groups. If the view or the mapping fails,
// it returns before changing any binding.
bool D3D11PixelConverter::Run(const Pass& pass, dx::ID3D11Texture2D* source,
                              const dx::D3D11_TEXTURE2D_DESC& sourceDesc,
                              const dx::D3D11_TEXTURE2D_DESC& destinationDesc, int32_t rotation) {
  auto srv = CreateSourceView(source);
  if (!srv) {
    // CreateSourceView has already logged the HRESULT; this adds which path was running.
    if (pass.srvMessage) log_->Log(Logger::Error, pass.srvMessage);
    return false;
  }
  dx::D3D11_MAPPED_SUBRESOURCE mapped{};
  const dx::HRESULT hr =
      context_->Map(constants_.Get(), 0, dx::D3D11_MAP_WRITE_DISCARD, 0, &mapped);
  if (dx::FAILED(hr)) {
    log_->Log(Logger::Error, "Failed to map constant buffer. HR={}", hr);
    return false;
  }
  Params params{sourceDesc.Width, sourceDesc.Height, rotation, pass.outputFormat, {}, {}, {}};
  std::memcpy(params.y, pass.y, sizeof params.y);
  std::memcpy(params.u, pass.u, sizeof params.u);
  std::memcpy(params.v, pass.v, sizeof params.v);
  std::memcpy(mapped.pData, &params, sizeof params);
  // Must come before Dispatch, as the GPU cannot use the buffer while it is mapped.
  context_->Unmap(constants_.Get(), 0);

  context_->CSSetShader(pass.shader, nullptr, 0);
  dx::ID3D11SamplerState* samplers[] = {sampler_.Get()};
  context_->CSSetSamplers(0, 1, samplers);
  dx::ID3D11Buffer* buffers[] = {constants_.Get()};
  context_->CSSetConstantBuffers(0, 1, buffers);
  dx::ID3D11ShaderResourceView* views[] = {srv.Get()};
  context_->CSSetShaderResources(0, 1, views);
  // The API wants an array of raw pointers; pass.views keeps the references.
  std::vector<dx::ID3D11UnorderedAccessView*> uavs;
  for (const auto& view : pass.views) uavs.push_back(view.Get());
  context_->CSSetUnorderedAccessViews(0, static_cast<dx::UINT>(uavs.size()), uavs.data(), nullptr);
  // One group for each started block of 8x8 destination pixels, rounded up so the right and bottom
  // edges are covered: 1080 rows give 1087 / 8 = 135 groups, 1081 rows give 1088 / 8 = 136.
  context_->Dispatch((destinationDesc.Width + 7) / 8, (destinationDesc.Height + 7) / 8, 1);

  // Direct3D 11 does not keep a resource bound for reading and writing at once: with the
  // destination left in its UAV slot, a later attempt to bind it as a shader input would end up as
  // null.
  std::vector<dx::ID3D11UnorderedAccessView*> none(uavs.size(), nullptr);
  context_->CSSetUnorderedAccessViews(0, static_cast<dx::UINT>(none.size()), none.data(), nullptr);
  // The source is unbound for the same reason, so that it can be rendered to or written again.
  dx::ID3D11ShaderResourceView* noViews[] = {nullptr};
  context_->CSSetShaderResources(0, 1, noViews);
  return true;
}

namespace {

// Makes a writable view of mip 0 of one plane. On failure it returns null and the caller logs the
// code left in *hr, so hr must not be null.
dx::ComPtr<dx::ID3D11UnorderedAccessView> MakeUav(dx::ID3D11Device3* device,
                                                  dx::ID3D11Texture2D* texture,
                                                  dx::DXGI_FORMAT format, dx::UINT plane,
                                                  dx::HRESULT* hr) {
  dx::D3D11_UNORDERED_ACCESS_VIEW_DESC1 desc{};
  // May differ from the texture's own format: planes of an NV12 texture are written as R8 and
  // R8G8.
  desc.Format = format;
  desc.ViewDimension = dx::D3D11_UAV_DIMENSION_TEXTURE2D;
  desc.Texture2D = {0, plane};
  dx::ComPtr<dx::ID3D11UnorderedAccessView> view;
  *hr = device->CreateUnorderedAccessView1(texture, &desc, view.GetAddressOf());
  return dx::SUCCEEDED(*hr) ? view : nullptr;
}

}  // namespace

// Fills both planes in a single dispatch, through one view per plane of the same texture.
bool D3D11PixelConverter::ConvertARGB8ToNV12(dx::ID3D11Texture2D* source,
                                             dx::ID3D11Texture2D* destination,
                                             const dx::D3D11_TEXTURE2D_DESC& sourceDesc,
                                             const dx::D3D11_TEXTURE2D_DESC& destinationDesc,
                                             int32_t rotation) {
  Pass pass{nv12Shader_.Get(),
            {},
            "Failed to create source SRV in ConvertARGB8ToNV12 method.",
            1,
            {},
            {},
            {}};
  dx::HRESULT hr;
  auto luma = MakeUav(device_.Get(), destination, dx::DXGI_FORMAT_R8_UNORM, 0, &hr);
  if (!luma) {
    log_->Log(Logger::Error, "Failed to create Y-plane UAV for NV12. HR={}", hr);
    return false;
  }
  // Chroma has half the width and height, with U and V side by side in one texel: 1920x1080 luma
  // goes with 960x540 texels of two bytes.
  auto chroma = MakeUav(device_.Get(), destination, dx::DXGI_FORMAT_R8G8_UNORM, 1, &hr);
  if (!chroma) {
    log_->Log(Logger::Error, "Failed to create UV-plane UAV for NV12. HR={}", hr);
    return false;
  }
  // Luma lands in slot 0 and chroma in slot 1; swapping them would bind each plane to the other's
  // output.
  pass.views = {luma, chroma};
  std::memcpy(pass.y, kY709, sizeof kY709);
  std::memcpy(pass.u, kU709, sizeof kU709);
  std::memcpy(pass.v, kV709, sizeof kV709);
  return Run(pass, source, sourceDesc, destinationDesc, rotation);
}

bool D3D11PixelConverter::ConvertARGB8ToARGB8(dx::ID3D11Texture2D* source,
                                              dx::ID3D11Texture2D* destination,
                                              const dx::D3D11_TEXTURE2D_DESC& sourceDesc,
                                              const dx::D3D11_TEXTURE2D_DESC& destinationDesc,
                                              int32_t rotation) {
  // Without rotation no shader is needed: Convert has checked that size and format match, which
  // CopyResource requires. The call reports no result, so true only says that the copy was issued.
  if (rotation == 0) {
    context_->CopyResource(destination, source);
    return true;
  }
  dx::HRESULT hr;
  auto view = MakeUav(device_.Get(), destination, destinationDesc.Format, 0, &hr);
  if (!view) {
    log_->Log(Logger::Error, "Failed to create ARGB UAV. HR={}", hr);
    return false;
  }
  // The colours stay RGB, so the coefficient rows are left at zero.
  Pass pass{argbShader_.Get(),
            {view},
            "Failed to create source SRV in ConvertARGB8ToARGB8 method.",
            0,
            {},
            {},
            {}};
  return Run(pass, source, sourceDesc, destinationDesc, rotation);
}

// AYUV keeps all four channels of a pixel together at full resolution, so unlike NV12 it needs
// just one view.
bool D3D11PixelConverter::ConvertARGB8ToAYUV(dx::ID3D11Texture2D* source,
                                             dx::ID3D11Texture2D* destination,
                                             const dx::D3D11_TEXTURE2D_DESC& sourceDesc,
                                             const dx::D3D11_TEXTURE2D_DESC& destinationDesc,
                                             int32_t rotation) {
  dx::HRESULT hr;
  // The view treats the packed pixel as four plain 8-bit channels; placing Y, U, V and alpha in
  // the right ones is up to the shader.
  auto view = MakeUav(device_.Get(), destination, dx::DXGI_FORMAT_R8G8B8A8_UNORM, 0, &hr);
  if (!view) {
    log_->Log(Logger::Error, "Failed to create AYUV UAV. HR={}", hr);
    return false;
  }
  // With a null message, a failed source view is reported by CreateSourceView alone.
  Pass pass{ayuvShader_.Get(), {view}, nullptr, 2, {}, {}, {}};
  std::memcpy(pass.y, kY709, sizeof kY709);
  std::memcpy(pass.u, kU709, sizeof kU709);
  std::memcpy(pass.v, kV709, sizeof kV709);
  return Run(pass, source, sourceDesc, destinationDesc, rotation);
}

// Runs the shader even at rotation 0, since a resource copy cannot turn 16-bit floats into 8-bit
// channels.
bool D3D11PixelConverter::ConvertFloat16ToARGB8(dx::ID3D11Texture2D* source,
                                                dx::ID3D11Texture2D* destination,
                                                const dx::D3D11_TEXTURE2D_DESC& sourceDesc,
                                                const dx::D3D11_TEXTURE2D_DESC& destinationDesc,
                                                int32_t rotation) {
  dx::HRESULT hr;
  auto view = MakeUav(device_.Get(), destination, dx::DXGI_FORMAT_B8G8R8A8_UNORM, 0, &hr);
  if (!view) {
    log_->Log(Logger::Error, "Failed to create ARGB UAV for HDR-to-SDR. HR={}", hr);
    return false;
  }
  // The white level travels in y[0] and the other coefficients are zero. It is read on each call,
  // so a changed level applies from the next conversion.
  Pass pass{hdrShader_.Get(),
            {view},
            "Failed to create source SRV in ConvertFloat16ToARGB8.",
            0,
            {sdrWhiteLevel_, 0, 0, 0},
            {},
            {}};
  return Run(pass, source, sourceDesc, destinationDesc, rotation);
}

}  // namespace zarn
