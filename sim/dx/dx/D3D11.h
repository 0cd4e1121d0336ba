/*
 * Declares the slice of the Direct3D 11 interface that callers compile against: constants, plain
 * description structs and abstract COM interfaces, with no implementation or state.
 * D3D11CreateDevice hands out a device and its immediate context. The device turns descriptions
 * into textures, buffers, views, samplers, shaders and queries, and the context binds those to
 * slots and runs them with Dispatch or Draw. Results come back by copying to a staging resource
 * and mapping it, with an event query to tell when earlier work is done. Creating calls report
 * failure through their HRESULT, whereas binding calls return nothing.
 */
#pragma once

// Direct3D 11 on CPU memory: devices, 2-D textures and buffers, views, samplers, event queries,
// shaders (run by the CPU model registered for their bytecode's tag, ShaderModels.h), the
// immediate context, multithread protection and the debug layer's message queue.

#include "dx/Dxgi.h"
#include "dx/Formats.h"
#include "dx/Unknown.h"

namespace dx {

// Direct3D 11 ties usage to CPU access: DYNAMIC goes with CPU_ACCESS_WRITE, while STAGING may be
// read or written by the CPU but takes no bind flags.
enum D3D11_USAGE : uint32_t {
  D3D11_USAGE_DEFAULT = 0,
  D3D11_USAGE_IMMUTABLE = 1,
  D3D11_USAGE_DYNAMIC = 2,
  D3D11_USAGE_STAGING = 3,
};
// Bind flags are single bits joined with OR: a texture that one shader writes and another samples
// has 0x80 | 0x8 = 0x88.
constexpr UINT D3D11_BIND_CONSTANT_BUFFER = 0x4;
constexpr UINT D3D11_BIND_SHADER_RESOURCE = 0x8;
constexpr UINT D3D11_BIND_RENDER_TARGET = 0x20;
constexpr UINT D3D11_BIND_UNORDERED_ACCESS = 0x80;
// The access asked for at creation limits later Map calls: a read map needs the READ bit, and
// READ_WRITE needs both bits.
constexpr UINT D3D11_CPU_ACCESS_WRITE = 0x10000;
constexpr UINT D3D11_CPU_ACCESS_READ = 0x20000;
// SHARED and SHARED_KEYEDMUTEX exclude each other in Direct3D 11. NTHANDLE joins the keyed mutex
// bit, 0x100 | 0x800 = 0x900, and decides which open call fits: OpenSharedResource1 instead of
// OpenSharedResource.
constexpr UINT D3D11_RESOURCE_MISC_SHARED = 0x2;
constexpr UINT D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX = 0x100;
constexpr UINT D3D11_RESOURCE_MISC_SHARED_NTHANDLE = 0x800;
constexpr UINT D3D11_CREATE_DEVICE_DEBUG = 0x2;
constexpr UINT D3D11_CREATE_DEVICE_BGRA_SUPPORT = 0x20;  // every device here supports BGRA
constexpr UINT D3D11_SDK_VERSION = 7;

enum D3D_DRIVER_TYPE : int32_t { D3D_DRIVER_TYPE_UNKNOWN = 0, D3D_DRIVER_TYPE_HARDWARE = 1 };
// The top hex digit is the major version (b = 11) and the next the minor, so levels can be ordered
// by comparing them as integers.
enum D3D_FEATURE_LEVEL : uint32_t { D3D_FEATURE_LEVEL_11_0 = 0xb000 };
// READ and WRITE combine as bits (1 | 2 = 3), but 4 and 5 are separate modes. Testing bit 1 would
// take WRITE_NO_OVERWRITE (5) for a read, so compare whole values. After WRITE_DISCARD the old
// contents are undefined, so the caller must write everything it needs.
enum D3D11_MAP : uint32_t {
  D3D11_MAP_READ = 1,
  D3D11_MAP_WRITE = 2,
  D3D11_MAP_READ_WRITE = 3,
  D3D11_MAP_WRITE_DISCARD = 4,
  D3D11_MAP_WRITE_NO_OVERWRITE = 5,
};
enum D3D11_SRV_DIMENSION : uint32_t {
  D3D11_SRV_DIMENSION_TEXTURE2D = 4,
  D3D11_SRV_DIMENSION_TEXTURE2DARRAY = 5,
};
enum D3D11_UAV_DIMENSION : uint32_t { D3D11_UAV_DIMENSION_TEXTURE2D = 4 };
enum D3D11_RTV_DIMENSION : uint32_t { D3D11_RTV_DIMENSION_TEXTURE2D = 4 };
// Linear filtering has one bit per stage: 0x10 for min, 0x4 for mag and 0x1 for mip, which add up
// to 0x15.
enum D3D11_FILTER : uint32_t {
  D3D11_FILTER_MIN_MAG_MIP_POINT = 0,
  D3D11_FILTER_MIN_MAG_MIP_LINEAR = 0x15,
};
enum D3D11_TEXTURE_ADDRESS_MODE : uint32_t {
  D3D11_TEXTURE_ADDRESS_WRAP = 1,
  D3D11_TEXTURE_ADDRESS_CLAMP = 3,
  D3D11_TEXTURE_ADDRESS_BORDER = 4,
};
enum D3D11_COMPARISON_FUNC : uint32_t { D3D11_COMPARISON_NEVER = 1 };
enum D3D11_QUERY : uint32_t { D3D11_QUERY_EVENT = 0 };
enum D3D11_PRIMITIVE_TOPOLOGY : uint32_t { D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST = 4 };
// The largest finite float; as MaxLOD it leaves the mip range without an upper limit.
constexpr float D3D11_FLOAT32_MAX = 3.402823466e+38f;

// A texture without multisampling has Count 1 and Quality 0. A zeroed struct is not enough, since
// Count 0 is invalid.
struct DXGI_SAMPLE_DESC {
  UINT Count;
  UINT Quality;
};
struct D3D11_TEXTURE2D_DESC {
  UINT Width;
  UINT Height;
  // Subresource indexes run through the mips of one slice before the next: index = mip + slice *
  // MipLevels. With 3 mips, mip 1 of slice 2 is 1 + 2 * 3 = 7.
  UINT MipLevels;
  UINT ArraySize;
  DXGI_FORMAT Format;
  DXGI_SAMPLE_DESC SampleDesc;
  D3D11_USAGE Usage;
  UINT BindFlags;
  UINT CPUAccessFlags;
  UINT MiscFlags;
};
struct D3D11_SUBRESOURCE_DATA {
  const void* pSysMem;
  // Bytes from the start of one row to the next, not pixels: a tightly packed row of 64 four-byte
  // pixels has a pitch of 256.
  UINT SysMemPitch;
  UINT SysMemSlicePitch;
};
struct D3D11_BUFFER_DESC {
  // For a constant buffer Direct3D 11 wants a multiple of 16, so 20 bytes of constants need a
  // ByteWidth of 32.
  UINT ByteWidth;
  D3D11_USAGE Usage;
  UINT BindFlags;
  UINT CPUAccessFlags;
  UINT MiscFlags;
  UINT StructureByteStride;
};
// Step through rows by RowPitch, which may be larger than the pixel data. With 10 four-byte pixels
// and a pitch of 64, row 2 starts at byte 128, not 80. The pointer is valid only until Unmap.
struct D3D11_MAPPED_SUBRESOURCE {
  void* pData;
  UINT RowPitch;
  UINT DepthPitch;
};
// Right, bottom and back are exclusive, and all three near edges come before the far ones. A whole
// 64 by 48 texture is {0, 0, 0, 64, 48, 1}; leaving back at 0 makes the box empty.
struct D3D11_BOX {
  UINT left, top, front, right, bottom, back;
};
struct D3D11_TEX2D_SRV {
  UINT MostDetailedMip;
  UINT MipLevels;
};
struct D3D11_TEX2D_ARRAY_SRV {
  UINT MostDetailedMip;
  UINT MipLevels;
  UINT FirstArraySlice;
  UINT ArraySize;
};
// ViewDimension tells which member applies. The members lie side by side here, not in a union as
// in the Windows header, so filling one never sets the other.
struct D3D11_SHADER_RESOURCE_VIEW_DESC {
  DXGI_FORMAT Format;
  D3D11_SRV_DIMENSION ViewDimension;
  D3D11_TEX2D_SRV Texture2D;
  D3D11_TEX2D_ARRAY_SRV Texture2DArray;
};
struct D3D11_TEX2D_SRV1 {
  UINT MostDetailedMip;
  UINT MipLevels;
  // Selects the plane of a planar format: for NV12, 0 is luma and 1 is chroma.
  UINT PlaneSlice;
};
struct D3D11_SHADER_RESOURCE_VIEW_DESC1 {
  DXGI_FORMAT Format;
  D3D11_SRV_DIMENSION ViewDimension;
  D3D11_TEX2D_SRV1 Texture2D;
  // The array form has no PlaneSlice, so a plane can be named only through Texture2D.
  D3D11_TEX2D_ARRAY_SRV Texture2DArray;
};
struct D3D11_TEX2D_UAV {
  UINT MipSlice;
};
struct D3D11_UNORDERED_ACCESS_VIEW_DESC {
  DXGI_FORMAT Format;
  D3D11_UAV_DIMENSION ViewDimension;
  D3D11_TEX2D_UAV Texture2D;
};
struct D3D11_TEX2D_UAV1 {
  UINT MipSlice;
  UINT PlaneSlice;
};
struct D3D11_UNORDERED_ACCESS_VIEW_DESC1 {
  DXGI_FORMAT Format;
  D3D11_UAV_DIMENSION ViewDimension;
  D3D11_TEX2D_UAV1 Texture2D;
};
struct D3D11_TEX2D_RTV {
  UINT MipSlice;
};
struct D3D11_RENDER_TARGET_VIEW_DESC {
  DXGI_FORMAT Format;
  D3D11_RTV_DIMENSION ViewDimension;
  D3D11_TEX2D_RTV Texture2D;
};
// Zeroing is not a usable default: address modes and comparison functions have no value 0, so
// those fields must be set. BorderColor matters only with the BORDER address mode.
struct D3D11_SAMPLER_DESC {
  D3D11_FILTER Filter;
  D3D11_TEXTURE_ADDRESS_MODE AddressU;
  D3D11_TEXTURE_ADDRESS_MODE AddressV;
  D3D11_TEXTURE_ADDRESS_MODE AddressW;
  FLOAT MipLODBias;
  UINT MaxAnisotropy;
  D3D11_COMPARISON_FUNC ComparisonFunc;
  FLOAT BorderColor[4];
  FLOAT MinLOD;
  FLOAT MaxLOD;
};
struct D3D11_QUERY_DESC {
  D3D11_QUERY Query;
  UINT MiscFlags;
};
// Measured in pixels, with depth normally from 0 to 1. A zeroed viewport has no area, so nothing
// would be drawn.
struct D3D11_VIEWPORT {
  FLOAT TopLeftX;
  FLOAT TopLeftY;
  FLOAT Width;
  FLOAT Height;
  FLOAT MinDepth;
  FLOAT MaxDepth;
};
struct D3D11_MESSAGE {
  uint32_t Category;
  uint32_t Severity;
  uint32_t ID;
  // Points into the block that GetMessage filled, so a copy of the struct alone is valid only
  // while that block lives.
  const char* pDescription;
  SIZE_T DescriptionByteLength;
};

struct ID3D11Device;
struct ID3D11ClassInstance;

// The argument becomes the last byte of the id and is all that separates one interface from
// another, so a new interface needs an unused number. These ids are not those of the Windows SDK.
#define ZARN_DX_IID(n)                                     \
  {                                                        \
    0x7a6e0002, 0xd3, 0x11, { 0xd, 0x3, 0, 0, 0, 0, 0, n } \
  }

// Each derived interface declares its own kIid to hide the inherited one. Without it, T::kIid
// would still compile but name the parent, and a query would ask for the wrong interface.
struct ID3D11DeviceChild : IUnknown {
  static constexpr IID kIid = ZARN_DX_IID(1);
  virtual void GetDevice(ID3D11Device** device) = 0;
};
struct ID3D11Resource : ID3D11DeviceChild {
  static constexpr IID kIid = ZARN_DX_IID(2);
};
struct ID3D11Texture2D : ID3D11Resource {
  static constexpr IID kIid = ZARN_DX_IID(3);
  virtual void GetDesc(D3D11_TEXTURE2D_DESC* desc) = 0;
};
struct ID3D11Buffer : ID3D11Resource {
  static constexpr IID kIid = ZARN_DX_IID(4);
  virtual void GetDesc(D3D11_BUFFER_DESC* desc) = 0;
};
struct ID3D11View : ID3D11DeviceChild {
  static constexpr IID kIid = ZARN_DX_IID(5);
  // By COM convention the returned pointer carries a reference that the caller must release.
  virtual void GetResource(ID3D11Resource** resource) = 0;
};
struct ID3D11ShaderResourceView : ID3D11View {
  static constexpr IID kIid = ZARN_DX_IID(6);
};
struct ID3D11UnorderedAccessView : ID3D11View {
  static constexpr IID kIid = ZARN_DX_IID(7);
};
struct ID3D11RenderTargetView : ID3D11View {
  static constexpr IID kIid = ZARN_DX_IID(8);
};
struct ID3D11DepthStencilView : ID3D11View {
  static constexpr IID kIid = ZARN_DX_IID(9);
};
struct ID3D11SamplerState : ID3D11DeviceChild {
  static constexpr IID kIid = ZARN_DX_IID(10);
};
struct ID3D11Asynchronous : ID3D11DeviceChild {
  static constexpr IID kIid = ZARN_DX_IID(11);
};
struct ID3D11Query : ID3D11Asynchronous {
  static constexpr IID kIid = ZARN_DX_IID(12);
};
struct ID3D11ComputeShader : ID3D11DeviceChild {
  static constexpr IID kIid = ZARN_DX_IID(13);
};
struct ID3D11VertexShader : ID3D11DeviceChild {
  static constexpr IID kIid = ZARN_DX_IID(14);
};
struct ID3D11PixelShader : ID3D11DeviceChild {
  static constexpr IID kIid = ZARN_DX_IID(15);
};
struct ID3D11ClassLinkage : IUnknown {
  static constexpr IID kIid = ZARN_DX_IID(16);
};
struct ID3D11InputLayout : ID3D11DeviceChild {
  static constexpr IID kIid = ZARN_DX_IID(17);
};

struct ID3D11DeviceContext : ID3D11DeviceChild {
  static constexpr IID kIid = ZARN_DX_IID(20);
  // Flags 0: waits for the GPU work pending on the resource (the work is done at once here).
  virtual HRESULT Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP type, UINT flags,
                      D3D11_MAPPED_SUBRESOURCE* mapped) = 0;
  // Pairs with a successful Map of the same subresource, and must come before the GPU uses the
  // resource again.
  virtual void Unmap(ID3D11Resource* resource, UINT subresource) = 0;
  virtual void CopyResource(ID3D11Resource* destination, ID3D11Resource* source) = 0;
  // The destination comes first, and x, y, z are its corner; the size comes from the source box.
  // Box {4, 4, 0, 10, 8, 1} copies 6 by 4 pixels. A null box means the whole source subresource.
  virtual void CopySubresourceRegion(ID3D11Resource* destination, UINT destinationSubresource,
                                     UINT x, UINT y, UINT z, ID3D11Resource* source,
                                     UINT sourceSubresource, const D3D11_BOX* box) = 0;
  virtual void CSSetShader(ID3D11ComputeShader* shader, ID3D11ClassInstance* const* instances,
                           UINT count) = 0;
  // Entries fill consecutive slots, so slot 2 with count 3 sets slots 2, 3 and 4. A null entry
  // unbinds its slot.
  virtual void CSSetSamplers(UINT slot, UINT count, ID3D11SamplerState* const* samplers) = 0;
  virtual void CSSetConstantBuffers(UINT slot, UINT count, ID3D11Buffer* const* buffers) = 0;
  virtual void CSSetShaderResources(UINT slot, UINT count,
                                    ID3D11ShaderResourceView* const* views) = 0;
  virtual void CSSetUnorderedAccessViews(UINT slot, UINT count,
                                         ID3D11UnorderedAccessView* const* views,
                                         const UINT* initialCounts) = 0;
  // Counts thread groups, not pixels, so round up: with groups 8 pixels wide, a width of 50 needs
  // (50 + 7) / 8 = 7 groups.
  virtual void Dispatch(UINT x, UINT y, UINT z) = 0;
  virtual void VSSetShader(ID3D11VertexShader* shader, ID3D11ClassInstance* const* instances,
                           UINT count) = 0;
  virtual void VSSetConstantBuffers(UINT slot, UINT count, ID3D11Buffer* const* buffers) = 0;
  virtual void PSSetShader(ID3D11PixelShader* shader, ID3D11ClassInstance* const* instances,
                           UINT count) = 0;
  virtual void PSSetSamplers(UINT slot, UINT count, ID3D11SamplerState* const* samplers) = 0;
  virtual void PSSetShaderResources(UINT slot, UINT count,
                                    ID3D11ShaderResourceView* const* views) = 0;
  virtual void OMSetRenderTargets(UINT count, ID3D11RenderTargetView* const* views,
                                  ID3D11DepthStencilView* depthStencil) = 0;
  virtual void RSSetViewports(UINT count, const D3D11_VIEWPORT* viewports) = 0;
  // There is no call here to bind vertex buffers, so a vertex shader has to work from the vertex
  // index and its constant buffers.
  virtual void IASetInputLayout(ID3D11InputLayout* layout) = 0;
  virtual void IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology) = 0;
  virtual void Draw(UINT vertexCount, UINT startVertex) = 0;
  // An event query has no Begin; End marks the point to wait for. S_FALSE from GetData is a
  // success code, so a polling loop must compare with S_OK, not use SUCCEEDED.
  virtual void End(ID3D11Asynchronous* query) = 0;
  // S_FALSE while the work before End is pending (as scripted), then S_OK with TRUE.
  virtual HRESULT GetData(ID3D11Asynchronous* query, void* data, UINT size, UINT flags) = 0;
};

struct ID3D11Device : IUnknown {
  static constexpr IID kIid = ZARN_DX_IID(30);
  // Initial data is an array with one entry per subresource, or null. An IMMUTABLE texture needs
  // it, because it cannot be written later.
  virtual HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc,
                                  const D3D11_SUBRESOURCE_DATA* initial,
                                  ID3D11Texture2D** texture) = 0;
  virtual HRESULT CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial,
                               ID3D11Buffer** buffer) = 0;
  // A null description views the whole resource in its own format, which does not work for a
  // typeless one.
  virtual HRESULT CreateShaderResourceView(ID3D11Resource* resource,
                                           const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                           ID3D11ShaderResourceView** view) = 0;
  virtual HRESULT CreateUnorderedAccessView(ID3D11Resource* resource,
                                            const D3D11_UNORDERED_ACCESS_VIEW_DESC* desc,
                                            ID3D11UnorderedAccessView** view) = 0;
  virtual HRESULT CreateRenderTargetView(ID3D11Resource* resource,
                                         const D3D11_RENDER_TARGET_VIEW_DESC* desc,
                                         ID3D11RenderTargetView** view) = 0;
  virtual HRESULT CreateSamplerState(const D3D11_SAMPLER_DESC* desc,
                                     ID3D11SamplerState** sampler) = 0;
  virtual HRESULT CreateQuery(const D3D11_QUERY_DESC* desc, ID3D11Query** query) = 0;
  virtual HRESULT CreateComputeShader(const void* bytecode, SIZE_T length,
                                      ID3D11ClassLinkage* linkage,
                                      ID3D11ComputeShader** shader) = 0;
  virtual HRESULT CreateVertexShader(const void* bytecode, SIZE_T length,
                                     ID3D11ClassLinkage* linkage, ID3D11VertexShader** shader) = 0;
  virtual HRESULT CreatePixelShader(const void* bytecode, SIZE_T length,
                                    ID3D11ClassLinkage* linkage, ID3D11PixelShader** shader) = 0;
  // A legacy shared handle (IDXGIResource::GetSharedHandle).
  virtual HRESULT OpenSharedResource(HANDLE handle, const IID& iid, void** resource) = 0;
  virtual void GetImmediateContext(ID3D11DeviceContext** context) = 0;
};
struct ID3D11Device1 : ID3D11Device {
  static constexpr IID kIid = ZARN_DX_IID(31);
  // An NT handle (IDXGIResource1::CreateSharedHandle).
  virtual HRESULT OpenSharedResource1(HANDLE handle, const IID& iid, void** resource) = 0;
};
// Adds no methods, but keeps its place in the chain so that it can be queried for by its own id.
struct ID3D11Device2 : ID3D11Device1 {
  static constexpr IID kIid = ZARN_DX_IID(32);
};
// The views come back as the base view types, so they bind through the same context calls as those
// from the older methods.
struct ID3D11Device3 : ID3D11Device2 {
  static constexpr IID kIid = ZARN_DX_IID(33);
  virtual HRESULT CreateShaderResourceView1(ID3D11Resource* resource,
                                            const D3D11_SHADER_RESOURCE_VIEW_DESC1* desc,
                                            ID3D11ShaderResourceView** view) = 0;
  virtual HRESULT CreateUnorderedAccessView1(ID3D11Resource* resource,
                                             const D3D11_UNORDERED_ACCESS_VIEW_DESC1* desc,
                                             ID3D11UnorderedAccessView** view) = 0;
};

struct ID3D10Multithread : IUnknown {
  static constexpr IID kIid = ZARN_DX_IID(40);
  virtual BOOL SetMultithreadProtected(BOOL protect) = 0;  // recorded; answers the old state
};

// Present on devices made with the debug layer (D3D11_CREATE_DEVICE_DEBUG, or every device
// while dx::sim::SetDebugLayer(true)).
struct ID3D11InfoQueue : IUnknown {
  static constexpr IID kIid = ZARN_DX_IID(41);
  // Read messages by index from 0 to this count less one, calling GetMessage twice for each: first
  // for the length, then with a block of that size. Clearing makes earlier indexes meaningless.
  virtual UINT64 GetNumStoredMessages() = 0;
  // With a null message: the byte length needed. Otherwise the message (its text follows it in
  // the same block).
  virtual HRESULT GetMessage(UINT64 index, D3D11_MESSAGE* message, SIZE_T* length) = 0;
  virtual void ClearStoredMessages() = 0;
};

#undef ZARN_DX_IID

using PFN_D3D11_CREATE_DEVICE = HRESULT (*)(IDXGIAdapter*, D3D_DRIVER_TYPE, win32::HMODULE, UINT,
                                            const D3D_FEATURE_LEVEL*, UINT, UINT, ID3D11Device**,
                                            D3D_FEATURE_LEVEL*, ID3D11DeviceContext**);

// A device on an explicit adapter (driver type UNKNOWN) or on the first adapter (HARDWARE).
HRESULT D3D11CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driverType,
                          win32::HMODULE software, UINT flags, const D3D_FEATURE_LEVEL* levels,
                          UINT levelCount, UINT sdkVersion, ID3D11Device** device,
                          D3D_FEATURE_LEVEL* level, ID3D11DeviceContext** context);

}  // namespace dx
