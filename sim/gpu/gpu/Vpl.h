/*
 * Declares the runtime's constants, structures and calls. Control runs from a loader, narrowed by
 * filters, to a session; the session is given a Direct3D 11 device, after which the encoder and
 * the VPP can be initialised on it. A texture enters through the memory interface as a surface,
 * the VPP turns it into a second surface, and the encoder writes that into the caller's bitstream,
 * whose completion is awaited through a sync point. The structures hold raw pointers and free
 * nothing, so ownership lies in paired calls such as load and unload, or AddRef and Release.
 */
#pragma once

// The Intel media runtime as the oneVPL 2.x interface shows it, dispatcher and runtime in one:
// the loader with its configurations and filter properties, implementation descriptions,
// sessions, the encoder, the video processing stage (VPP), sync points and the memory interface
// that imports Direct3D 11 textures as surfaces. Only the calls, structures and fields the host's
// encoder uses are declared; numeric values (statuses, four-character codes, flags, buffer ids)
// are those the published interface gives, so log lines print the same numbers.

#include <cstdint>

namespace gpu::vpl {

using mfxU8 = uint8_t;
using mfxU16 = uint16_t;
using mfxU32 = uint32_t;
using mfxI32 = int32_t;
using mfxU64 = uint64_t;
using mfxHDL = void*;

// The sign carries the class: negative values are errors, zero is success, positive values are
// warnings. A test for equality with MFX_ERR_NONE therefore takes a warning for a failure, while a
// test for "below zero" lets it pass.
enum mfxStatus : int32_t {
  MFX_ERR_NONE = 0,
  MFX_ERR_UNKNOWN = -1,
  MFX_ERR_NULL_PTR = -2,
  MFX_ERR_UNSUPPORTED = -3,
  MFX_ERR_MEMORY_ALLOC = -4,
  MFX_ERR_NOT_ENOUGH_BUFFER = -5,
  MFX_ERR_INVALID_HANDLE = -6,
  MFX_ERR_LOCK_MEMORY = -7,
  MFX_ERR_NOT_INITIALIZED = -8,
  MFX_ERR_NOT_FOUND = -9,
  MFX_ERR_MORE_DATA = -10,
  MFX_ERR_MORE_SURFACE = -11,
  MFX_ERR_ABORTED = -12,
  MFX_ERR_DEVICE_LOST = -13,
  MFX_ERR_INCOMPATIBLE_VIDEO_PARAM = -14,
  MFX_ERR_INVALID_VIDEO_PARAM = -15,
  MFX_ERR_UNDEFINED_BEHAVIOR = -16,
  MFX_ERR_DEVICE_FAILED = -17,
  MFX_WRN_IN_EXECUTION = 1,
  MFX_WRN_DEVICE_BUSY = 2,
  MFX_WRN_VIDEO_PARAM_CHANGED = 3,
  MFX_WRN_PARTIAL_ACCELERATION = 4,
  MFX_WRN_INCOMPATIBLE_VIDEO_PARAM = 5,
};

// Packs the first character into the lowest byte, so the code reads in order in little-endian
// memory: 'N', 'V', '1', '2' (4E 56 31 32) gives 0x3231564E. The inner cast to mfxU8 stops a
// negative char from sign-extending over the other bytes.
constexpr mfxU32 MFX_MAKEFOURCC(char a, char b, char c, char d) {
  return static_cast<mfxU32>(static_cast<mfxU8>(a)) |
         (static_cast<mfxU32>(static_cast<mfxU8>(b)) << 8) |
         (static_cast<mfxU32>(static_cast<mfxU8>(c)) << 16) |
         (static_cast<mfxU32>(static_cast<mfxU8>(d)) << 24);
}

// The trailing space is part of the code: it fills the top byte, giving 0x20435641.
inline constexpr mfxU32 MFX_CODEC_AVC = MFX_MAKEFOURCC('A', 'V', 'C', ' ');
inline constexpr mfxU32 MFX_CODEC_HEVC = MFX_MAKEFOURCC('H', 'E', 'V', 'C');
inline constexpr mfxU32 MFX_CODEC_AV1 = MFX_MAKEFOURCC('A', 'V', '1', ' ');
inline constexpr mfxU32 MFX_FOURCC_NV12 = MFX_MAKEFOURCC('N', 'V', '1', '2');
inline constexpr mfxU32 MFX_FOURCC_AYUV = MFX_MAKEFOURCC('A', 'Y', 'U', 'V');
inline constexpr mfxU32 MFX_FOURCC_RGB4 = MFX_MAKEFOURCC('R', 'G', 'B', '4');

inline constexpr mfxU16 MFX_CHROMAFORMAT_YUV420 = 1;
inline constexpr mfxU16 MFX_CHROMAFORMAT_YUV444 = 3;
inline constexpr mfxU16 MFX_PROFILE_HEVC_REXT = 4;
// The two patterns use separate bits because a VPP needs both, 0x01 | 0x10 = 0x11, while an
// encoder sets just the input one.
inline constexpr mfxU16 MFX_IOPATTERN_IN_VIDEO_MEMORY = 0x01;
inline constexpr mfxU16 MFX_IOPATTERN_OUT_VIDEO_MEMORY = 0x10;
inline constexpr mfxU16 MFX_TARGETUSAGE_BEST_SPEED = 7;
inline constexpr mfxU16 MFX_RATECONTROL_VBR = 2;
inline constexpr mfxU16 MFX_PICSTRUCT_PROGRESSIVE = 1;
// Both answers are non-zero, so a field left at 0 stays distinct from an explicit "off".
inline constexpr mfxU16 MFX_CODINGOPTION_ON = 0x10;
inline constexpr mfxU16 MFX_CODINGOPTION_OFF = 0x20;
// Bits to be combined: a forced IDR picture is I | REF | IDR, 0x01 | 0x40 | 0x80 = 0xC1.
inline constexpr mfxU16 MFX_FRAMETYPE_I = 0x01;
inline constexpr mfxU16 MFX_FRAMETYPE_P = 0x02;
inline constexpr mfxU16 MFX_FRAMETYPE_REF = 0x40;
inline constexpr mfxU16 MFX_FRAMETYPE_IDR = 0x80;
inline constexpr mfxU16 MFX_NOMINALRANGE_0_255 = 1;
inline constexpr mfxU16 MFX_NOMINALRANGE_16_235 = 2;
inline constexpr mfxU16 MFX_TRANSFERMATRIX_BT709 = 1;
inline constexpr mfxU16 MFX_TRANSFERMATRIX_BT601 = 2;

inline constexpr mfxU32 MFX_IMPL_TYPE_HARDWARE = 2;
inline constexpr mfxU32 MFX_ACCEL_MODE_VIA_D3D11 = 0x0300;
inline constexpr mfxU32 MFX_RESOURCE_DX11_TEXTURE = 5;

enum mfxHandleType : mfxU32 {
  MFX_HANDLE_D3D11_DEVICE = 3,
  MFX_HANDLE_MEMORY_INTERFACE = 1001,
};

// ---- extension buffers ----

inline constexpr mfxU32 MFX_EXTBUFF_CODING_OPTION = MFX_MAKEFOURCC('C', 'D', 'O', 'P');
inline constexpr mfxU32 MFX_EXTBUFF_CODING_OPTION2 = MFX_MAKEFOURCC('C', 'D', 'O', '2');
inline constexpr mfxU32 MFX_EXTBUFF_VIDEO_SIGNAL_INFO = MFX_MAKEFOURCC('V', 'S', 'I', 'N');
inline constexpr mfxU32 MFX_EXTBUFF_VPP_VIDEO_SIGNAL_INFO = MFX_MAKEFOURCC('V', 'V', 'S', 'I');
inline constexpr mfxU32 MFX_EXTBUFF_ENCODED_FRAME_INFO = MFX_MAKEFOURCC('E', 'N', 'F', 'I');

// Shared head of the extension buffers. Each one has it as its first member, so a pointer to the
// head is also the address of the whole structure; BufferId tells which type to cast back to and
// BufferSz gives the full size, head included. A new buffer type must keep its Header first.
struct mfxExtBuffer {
  mfxU32 BufferId = 0;
  mfxU32 BufferSz = 0;
};

struct mfxExtCodingOption {
  mfxExtBuffer Header;
  mfxU16 NalHrdConformance = 0;
  mfxU16 MaxDecFrameBuffering = 0;
};

struct mfxExtCodingOption2 {
  mfxExtBuffer Header;
  mfxU16 RepeatPPS = 0;
};

struct mfxExtVideoSignalInfo {
  mfxExtBuffer Header;
  mfxU16 VideoFormat = 0;
  mfxU16 VideoFullRange = 0;
  mfxU16 ColourDescriptionPresent = 0;
  mfxU16 ColourPrimaries = 0;
  mfxU16 TransferCharacteristics = 0;
  mfxU16 MatrixCoefficients = 0;
};

struct mfxExtVPPVideoSignalInfo {
  mfxExtBuffer Header;
  struct Side {
    mfxU16 TransferMatrix = 0;
    mfxU16 NominalRange = 0;
  };
  Side In, Out;
};

// Attached to a bitstream: what the encoder did with the frame.
struct mfxExtAVCEncodedFrameInfo {
  mfxExtBuffer Header;
  mfxU32 FrameOrder = 0;
  mfxU16 QP = 0;
};

// ---- parameters ----

struct mfxFrameInfo {
  mfxU32 FourCC = 0;
  mfxU16 Width = 0, Height = 0;
  // The crop is the visible picture inside the padded frame: a 72 x 40 picture sits in an 80 x 48
  // frame when sizes are rounded up to multiples of 16.
  mfxU16 CropX = 0, CropY = 0, CropW = 0, CropH = 0;
  // The rate is the fraction N / D, which lets 30000 / 1001 express 29.97 frames per second
  // without rounding.
  mfxU32 FrameRateExtN = 0, FrameRateExtD = 0;
  mfxU16 PicStruct = 0;
  mfxU16 ChromaFormat = 0;
  mfxU16 BitDepthLuma = 0, BitDepthChroma = 0;
};

struct mfxInfoMFX {
  mfxU32 CodecId = 0;
  mfxU16 CodecProfile = 0;
  mfxU16 TargetUsage = 0;
  mfxU16 GopPicSize = 0;
  mfxU16 GopRefDist = 0;
  mfxU16 IdrInterval = 0;
  mfxU16 RateControlMethod = 0;
  mfxU16 BufferSizeInKB = 0;
  mfxU16 TargetKbps = 0;  // 16 bits: at most 65,535 kbit/s
  mfxU16 MaxKbps = 0;
  mfxU16 NumRefFrame = 0;
  mfxFrameInfo FrameInfo;
};

struct mfxInfoVPP {
  mfxFrameInfo In, Out;
};

// One record serves both stages; a caller fills mfx or vpp and sets IOPattern to match. Copying it
// copies the ExtParam pointer and not the buffers, so the array and what it points to must outlive
// the copies in use.
struct mfxVideoParam {
  mfxU16 AsyncDepth = 0;
  mfxInfoMFX mfx;  // the encoder's
  mfxInfoVPP vpp;  // the VPP's
  mfxU16 IOPattern = 0;
  mfxExtBuffer** ExtParam = nullptr;
  mfxU16 NumExtParam = 0;
};

// Data points at memory the caller owns and MaxLength is its capacity. Whoever reallocates that
// memory has to set both again, since nothing here follows the move.
struct mfxBitstream {
  mfxU8* Data = nullptr;
  mfxU32 DataOffset = 0;
  mfxU32 DataLength = 0;
  mfxU32 MaxLength = 0;
  mfxU64 TimeStamp = 0;
  mfxU16 FrameType = 0;
  mfxExtBuffer** ExtParam = nullptr;
  mfxU16 NumExtParam = 0;
};

struct mfxEncodeCtrl {
  mfxU16 FrameType = 0;
  mfxExtBuffer** ExtParam = nullptr;
  mfxU16 NumExtParam = 0;
};

// ---- surfaces ----

struct mfxFrameSurface1;
// Reference counting through a function table: the surface passes itself, as in
// surface->FrameInterface->Release(surface). A holder drops its own reference and must not touch
// the surface afterwards.
struct mfxFrameSurfaceInterface {
  mfxStatus (*AddRef)(mfxFrameSurface1* surface) = nullptr;
  mfxStatus (*Release)(mfxFrameSurface1* surface) = nullptr;
};

struct mfxFrameData {
  mfxU8* Y = nullptr;  // NV12: luma, then chroma at UV; AYUV: the packed pixels (V, U, Y, A)
  mfxU8* UV = nullptr;
  // Bytes from one row to the next, so row r starts at Y + r * Pitch. Being 16 bits wide, it
  // limits packed 4-byte pixels to 16,383 per row.
  mfxU16 Pitch = 0;
};

struct mfxFrameSurface1 {
  mfxFrameSurfaceInterface* FrameInterface = nullptr;
  mfxFrameInfo Info;
  mfxFrameData Data;
};

enum mfxSurfaceType : mfxU32 { MFX_SURFACE_TYPE_D3D11_TEX2D = 2 };
enum mfxSurfaceComponent : mfxU32 {
  MFX_SURFACE_COMPONENT_ENCODE = 1,
  MFX_SURFACE_COMPONENT_VPP_INPUT = 3,
};
inline constexpr mfxU32 MFX_SURFACE_FLAG_IMPORT_SHARED = 0x10;
inline constexpr mfxU32 MFX_SURFACE_FLAG_IMPORT_COPY = 0x20;

// Leads the external descriptor as its first member, so an import call can take a pointer to this
// head and use SurfaceType and StructSize to tell what lies behind it.
struct mfxSurfaceHeader {
  mfxSurfaceType SurfaceType = MFX_SURFACE_TYPE_D3D11_TEX2D;
  mfxU32 SurfaceFlags = 0;  // asked import modes in; the mode used out
  mfxU16 StructSize = 0;
  mfxU16 NumExtParam = 0;
  mfxExtBuffer** ExtParam = nullptr;
};

// A Direct3D 11 2-D texture to import (StructSize 248).
struct mfxSurfaceD3D11Tex2D {
  mfxSurfaceHeader Header;
  mfxHDL Context = nullptr;
  mfxHDL texture2D = nullptr;  // dx::ID3D11Texture2D*
  mfxU32 reserved[52] = {};
};
// With 8-byte pointers the sum is 24 for the header (4 bytes of it padding before ExtParam), 16
// for the two handles and 52 * 4 = 208 reserved: 248. A field added above has to be taken out of
// the reserved array.
static_assert(sizeof(mfxSurfaceD3D11Tex2D) == 248);

struct mfxMemoryInterface {
  mfxHDL Context = nullptr;
  // The table passes itself as the first argument. `external` is both input and output, as its
  // flags come back changed, and a surface handed out has to be released by the caller.
  mfxStatus (*ImportFrameSurface)(mfxMemoryInterface* memory, mfxSurfaceComponent component,
                                  mfxSurfaceHeader* external, mfxFrameSurface1** surface) = nullptr;
};

// ---- the loader and implementation descriptions ----

struct mfxLoaderObject;
// Left incomplete on purpose of the handles below: callers can hold and pass pointers to these
// objects but cannot look inside or delete them.
struct mfxConfigObject;
struct mfxSessionObject;
struct mfxSyncPointObject;
using mfxLoader = mfxLoaderObject*;
using mfxConfig = mfxConfigObject*;
using mfxSession = mfxSessionObject*;
using mfxSyncPoint = mfxSyncPointObject*;

enum mfxVariantType : mfxU32 { MFX_VARIANT_TYPE_UNSET = 0, MFX_VARIANT_TYPE_U32 = 5 };
struct mfxVariant {
  mfxU16 Version = 0;
  mfxVariantType Type = MFX_VARIANT_TYPE_UNSET;
  // Type says which member is meant, so it has to be set together with the value. The empty braces
  // zero U32, the first member.
  union {
    mfxU32 U32;
    mfxU64 U64;
  } Data{};
};

// A tree of counted arrays: codecs, their profiles, the memory types of each profile and the
// colour formats of each memory type. Check each count before indexing the pointer beside it,
// which is null by default.
struct mfxEncoderDescription {
  struct encoder {
    struct encprofile {
      struct encmemdesc {
        mfxU32 MemHandleType = 0;  // MFX_RESOURCE_...
        mfxU16 NumColorFormats = 0;
        mfxU32* ColorFormats = nullptr;
      };
      mfxU32 Profile = 0;
      mfxU16 NumMemTypes = 0;
      encmemdesc* MemDesc = nullptr;
    };
    mfxU32 CodecID = 0;
    mfxU16 NumProfiles = 0;
    encprofile* Profiles = nullptr;
  };
  mfxU16 NumCodecs = 0;
  encoder* Codecs = nullptr;
};

struct mfxImplDescription {
  mfxU32 Impl = 0;              // MFX_IMPL_TYPE_...
  mfxU32 AccelerationMode = 0;  // MFX_ACCEL_MODE_...
  // With the major number in the high half, versions compare as plain integers: 2.1 is 0x20001,
  // above any 1.x.
  mfxU32 ApiVersion = 0;        // major << 16 | minor
  char ImplName[32] = {};
  mfxU32 VendorID = 0;
  mfxEncoderDescription Enc;
};

enum mfxImplCapsDeliveryFormat : mfxU32 { MFX_IMPLCAPS_IMPLDESCSTRUCTURE = 1 };

// ---- calls ----

// A loader, or null when no runtime is installed.
mfxLoader MFXLoad();
void MFXUnload(mfxLoader loader);
mfxConfig MFXCreateConfig(mfxLoader loader);
// Names: "mfxImplDescription.Impl", "mfxImplDescription.ApiVersion.Version" (the lowest API
// version), "mfxImplDescription.AccelerationMode", "mfxImplDescription.VendorID".
mfxStatus MFXSetConfigFilterProperty(mfxConfig config, const mfxU8* name, mfxVariant value);
// The `i`th implementation that passes every filter, or MFX_ERR_NOT_FOUND.
mfxStatus MFXEnumImplementations(mfxLoader loader, mfxU32 i, mfxImplCapsDeliveryFormat format,
                                 mfxHDL* description);
// Ends the life of a description from MFXEnumImplementations; its nested arrays must not be read
// after this.
mfxStatus MFXDispReleaseImplDescription(mfxLoader loader, mfxHDL description);
mfxStatus MFXCreateSession(mfxLoader loader, mfxU32 i, mfxSession* session);
mfxStatus MFXClose(mfxSession session);

// The device has to be set before the encoder is initialised, because the encoder works on that
// device's textures.
mfxStatus MFXVideoCORE_SetHandle(mfxSession session, mfxHandleType type, mfxHDL handle);
mfxStatus MFXVideoCORE_GetHandle(mfxSession session, mfxHandleType type, mfxHDL* handle);
mfxStatus MFXVideoCORE_SyncOperation(mfxSession session, mfxSyncPoint syncp, mfxU32 waitMs);

mfxStatus MFXVideoENCODE_Query(mfxSession session, mfxVideoParam* in, mfxVideoParam* out);
mfxStatus MFXVideoENCODE_Init(mfxSession session, mfxVideoParam* par);
mfxStatus MFXVideoENCODE_Reset(mfxSession session, mfxVideoParam* par);
// A null surface asks for pictures still held back, answered by MFX_ERR_MORE_DATA when there are
// none. After MFX_ERR_NOT_ENOUGH_BUFFER the caller repeats the call with the same surface and a
// larger bitstream.
mfxStatus MFXVideoENCODE_EncodeFrameAsync(mfxSession session, mfxEncodeCtrl* ctrl,
                                          mfxFrameSurface1* surface, mfxBitstream* bs,
                                          mfxSyncPoint* syncp);
mfxStatus MFXVideoENCODE_Close(mfxSession session);

mfxStatus MFXVideoVPP_Init(mfxSession session, mfxVideoParam* par);
mfxStatus MFXVideoVPP_ProcessFrameAsync(mfxSession session, mfxFrameSurface1* in,
                                        mfxFrameSurface1** out);
mfxStatus MFXVideoVPP_Close(mfxSession session);

// The session's memory interface (MFX_HANDLE_MEMORY_INTERFACE).
inline mfxStatus MFXGetMemoryInterface(mfxSession session, mfxMemoryInterface** memory) {
  mfxHDL handle = nullptr;
  const mfxStatus status = MFXVideoCORE_GetHandle(session, MFX_HANDLE_MEMORY_INTERFACE, &handle);
  // The output is written on MFX_ERR_NONE alone; an error or a warning leaves the caller's pointer
  // as it was, so it should start out null.
  if (status == MFX_ERR_NONE) *memory = static_cast<mfxMemoryInterface*>(handle);
  return status;
}

}  // namespace gpu::vpl
