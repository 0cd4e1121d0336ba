/*
 * Declares the constants, versioned parameter structures and function table through which a caller
 * drives an NVIDIA encode session. The caller resolves the two exports, has one of them fill the
 * table, opens a session on a Direct3D device and passes the resulting opaque handle to the other
 * table entries. Setup goes from a preset's configuration to the initialize call; each picture is
 * then registered, mapped, encoded, locked, copied, unlocked, unmapped and unregistered. Version
 * fields default to zero, so the caller fills each with its matching constant before a call. Only
 * the used fields are declared, so caller and callee must be built against these same layouts.
 */
#pragma once

// The NVIDIA video encoder runtime ("nvEncodeAPI64.dll"), declared at API version 12.2 with the
// calls, structures and fields the host's encoder uses. Numeric values (statuses, versions, flags,
// formats, GUIDs) are those the published interface gives, so log lines print the same numbers.

#include <cstdint>

#include "win32/Types.h"

namespace gpu::nvenc {

using win32::GUID;

inline constexpr uint32_t NVENCAPI_MAJOR_VERSION = 12;
inline constexpr uint32_t NVENCAPI_MINOR_VERSION = 2;
// Major sits in the low bits and minor starts at bit 24, so 12.2 becomes 0x0200000C.
inline constexpr uint32_t NVENCAPI_VERSION =
    NVENCAPI_MAJOR_VERSION | (NVENCAPI_MINOR_VERSION << 24);
// Adds a structure's own revision at bit 16 and a fixed 0x7 in bits 28 to 30 to the API version:
// revision 4 gives 0x7204000C. A revision of 256 or more would spill into the minor version at bit
// 24.
constexpr uint32_t NVENCAPI_STRUCT_VERSION(uint32_t version) {
  return NVENCAPI_VERSION | (version << 16) | (0x7u << 28);
}

// Success is zero and the enum is unscoped, so a status can be tested directly in an if, where a
// nonzero value means the call did not succeed.
enum NVENCSTATUS : int32_t {
  NV_ENC_SUCCESS = 0,
  NV_ENC_ERR_NO_ENCODE_DEVICE = 1,
  NV_ENC_ERR_UNSUPPORTED_DEVICE = 2,
  NV_ENC_ERR_INVALID_ENCODERDEVICE = 3,
  NV_ENC_ERR_INVALID_DEVICE = 4,
  NV_ENC_ERR_DEVICE_NOT_EXIST = 5,
  NV_ENC_ERR_INVALID_PTR = 6,
  NV_ENC_ERR_INVALID_EVENT = 7,
  NV_ENC_ERR_INVALID_PARAM = 8,
  NV_ENC_ERR_INVALID_CALL = 9,
  NV_ENC_ERR_OUT_OF_MEMORY = 10,
  NV_ENC_ERR_ENCODER_NOT_INITIALIZED = 11,
  NV_ENC_ERR_UNSUPPORTED_PARAM = 12,
  NV_ENC_ERR_LOCK_BUSY = 13,
  NV_ENC_ERR_NOT_ENOUGH_BUFFER = 14,
  NV_ENC_ERR_INVALID_VERSION = 15,
  NV_ENC_ERR_MAP_FAILED = 16,
  NV_ENC_ERR_NEED_MORE_INPUT = 17,
  NV_ENC_ERR_ENCODER_BUSY = 18,
  NV_ENC_ERR_EVENT_NOT_REGISTERD = 19,
  NV_ENC_ERR_GENERIC = 20,
  NV_ENC_ERR_INCOMPATIBLE_CLIENT_KEY = 21,
  NV_ENC_ERR_UNIMPLEMENTED = 22,
  NV_ENC_ERR_RESOURCE_REGISTER_FAILED = 23,
  NV_ENC_ERR_RESOURCE_NOT_REGISTERED = 24,
  NV_ENC_ERR_RESOURCE_NOT_MAPPED = 25,
};

// Codec, preset and profile identities.
inline constexpr GUID NV_ENC_CODEC_H264_GUID{
    0x6bc82762, 0x4e63, 0x4ca4, {0xaa, 0x85, 0x1e, 0x50, 0xf3, 0x21, 0xf6, 0xbf}};
inline constexpr GUID NV_ENC_CODEC_HEVC_GUID{
    0x790cdc88, 0x4522, 0x4d7b, {0x94, 0x25, 0xbd, 0xa9, 0x97, 0x5f, 0x76, 0x03}};
inline constexpr GUID NV_ENC_CODEC_AV1_GUID{
    0x0a352289, 0x0aa7, 0x4759, {0x86, 0x2d, 0x5d, 0x15, 0xcd, 0x16, 0xd2, 0x54}};
inline constexpr GUID NV_ENC_PRESET_P1_GUID{
    0xfc0a8d3e, 0x45f8, 0x4cf8, {0x80, 0xc7, 0x29, 0x88, 0x71, 0x59, 0x0e, 0xbf}};

enum NV_ENC_DEVICE_TYPE : uint32_t { NV_ENC_DEVICE_TYPE_DIRECTX = 0 };
enum NV_ENC_INPUT_RESOURCE_TYPE : uint32_t { NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX = 0 };
enum NV_ENC_BUFFER_USAGE : uint32_t { NV_ENC_INPUT_IMAGE = 0 };
enum NV_ENC_BUFFER_FORMAT : uint32_t {
  NV_ENC_BUFFER_FORMAT_UNDEFINED = 0,
  NV_ENC_BUFFER_FORMAT_NV12 = 0x1,
  // Named by 32-bit word order; in little-endian memory the bytes run B, G, R, A, which is the
  // layout of DXGI_FORMAT_B8G8R8A8_UNORM.
  NV_ENC_BUFFER_FORMAT_ARGB = 0x1000000,
};
enum NV_ENC_TUNING_INFO : uint32_t {
  NV_ENC_TUNING_INFO_UNDEFINED = 0,
  NV_ENC_TUNING_INFO_HIGH_QUALITY = 1,
  NV_ENC_TUNING_INFO_LOW_LATENCY = 2,
  NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY = 3,
};
enum NV_ENC_PARAMS_RC_MODE : uint32_t { NV_ENC_PARAMS_RC_CONSTQP = 0, NV_ENC_PARAMS_RC_VBR = 1 };
enum NV_ENC_MULTI_PASS : uint32_t {
  NV_ENC_MULTI_PASS_DISABLED = 0,
  NV_ENC_TWO_PASS_QUARTER_RESOLUTION = 1,
  NV_ENC_TWO_PASS_FULL_RESOLUTION = 2,
};
enum NV_ENC_PIC_STRUCT : uint32_t { NV_ENC_PIC_STRUCT_FRAME = 1 };
// P is zero, so a value-initialized variable already reads as P. The type means something only
// after a successful lock has filled it.
enum NV_ENC_PIC_TYPE : uint32_t {
  NV_ENC_PIC_TYPE_P = 0,
  NV_ENC_PIC_TYPE_B = 1,
  NV_ENC_PIC_TYPE_I = 2,
  NV_ENC_PIC_TYPE_IDR = 3,
};
// Separate bits that may be combined: both together give 0x6. The result of the OR is an integer
// and fits encodePicFlags without a cast.
enum NV_ENC_PIC_FLAGS : uint32_t {
  NV_ENC_PIC_FLAG_FORCEINTRA = 0x2,
  NV_ENC_PIC_FLAG_FORCEIDR = 0x4,
};
// With this length no key picture comes round periodically; later ones appear when the caller
// forces them through the picture flags.
inline constexpr uint32_t NVENC_INFINITE_GOPLENGTH = 0xffffffff;

// The scale depends on the codec: 8-bit H.264 and HEVC use 0 to 51, AV1 uses 0 to 255. A value
// chosen for one codec therefore has to be rescaled for another.
struct NV_ENC_QP {
  uint32_t qpInterP = 0;
  uint32_t qpInterB = 0;
  uint32_t qpIntra = 0;
};

struct NV_ENC_RC_PARAMS {
  uint32_t version = 0;
  NV_ENC_PARAMS_RC_MODE rateControlMode = NV_ENC_PARAMS_RC_CONSTQP;
  NV_ENC_QP constQP;
  // In bits per second: 4,000,000 at 30 frames/s leaves about 133,000 bits, or 16.7 kB, for an
  // average picture.
  uint32_t averageBitRate = 0;
  uint32_t maxBitRate = 0;
  // In bits, not bytes or milliseconds. Divided by the bit rate it gives the buffer's duration:
  // 200,000 at 2,000,000 bits/s is 0.1 s.
  uint32_t vbvBufferSize = 0;
  uint32_t vbvInitialDelay = 0;
  uint32_t enableMinQP = 0;
  uint32_t enableMaxQP = 0;
  uint32_t enableAQ = 0;
  uint32_t enableLookahead = 0;
  uint32_t disableBadapt = 0;
  uint32_t zeroReorderDelay = 0;
  // A floor or ceiling takes effect together with its enable field above, so set both.
  NV_ENC_QP minQP;
  NV_ENC_QP maxQP;
  uint16_t lookaheadDepth = 0;
  uint8_t lowDelayKeyFrameScale = 0;
  NV_ENC_MULTI_PASS multiPass = NV_ENC_MULTI_PASS_DISABLED;
};

// In the H.264 and HEVC syntax the colour description is nested inside the video signal type. Both
// present flags must be 1 before primaries, transfer and matrix are written to the stream.
struct NV_ENC_CONFIG_H264_VUI_PARAMETERS {
  uint32_t videoSignalTypePresentFlag = 0;
  uint32_t videoFormat = 0;
  uint32_t videoFullRangeFlag = 0;
  uint32_t colourDescriptionPresentFlag = 0;
  uint32_t colourPrimaries = 0;
  uint32_t transferCharacteristics = 0;
  uint32_t colourMatrix = 0;
  uint32_t chromaSampleLocationFlag = 0;
};
using NV_ENC_CONFIG_HEVC_VUI_PARAMETERS = NV_ENC_CONFIG_H264_VUI_PARAMETERS;

struct NV_ENC_CONFIG_H264 {
  uint32_t idrPeriod = 0;
  uint32_t repeatSPSPPS = 0;
  // Uses the codec standards' numbering: 1 is 4:2:0 and 3 is 4:4:4.
  uint32_t chromaFormatIDC = 0;
  NV_ENC_CONFIG_H264_VUI_PARAMETERS h264VUIParameters;
};
struct NV_ENC_CONFIG_HEVC {
  uint32_t idrPeriod = 0;
  uint32_t repeatSPSPPS = 0;
  uint32_t chromaFormatIDC = 0;
  NV_ENC_CONFIG_HEVC_VUI_PARAMETERS hevcVUIParameters;
};
// Colour codes sit directly in this structure with no present flags, so filling the H.264 or HEVC
// VUI does nothing for AV1.
struct NV_ENC_CONFIG_AV1 {
  uint32_t idrPeriod = 0;
  uint32_t chromaFormatIDC = 0;
  uint32_t colorPrimaries = 0;
  uint32_t transferCharacteristics = 0;
  uint32_t matrixCoefficients = 0;
  uint32_t colorRange = 0;
};
// The codec part that belongs to the session's encode GUID is read; the others are ignored.
struct NV_ENC_CODEC_CONFIG {
  // The parts are separate members, not a union, so one configuration can carry settings for
  // several codecs without one overwriting another.
  NV_ENC_CONFIG_H264 h264Config;
  NV_ENC_CONFIG_HEVC hevcConfig;
  NV_ENC_CONFIG_AV1 av1Config;
};

// Bit 31 is set on top of the usual structure version, giving 0xF208000C. Not every structure here
// has it, so use each one's own constant.
inline constexpr uint32_t NV_ENC_CONFIG_VER = NVENCAPI_STRUCT_VERSION(8) | (1u << 31);
struct NV_ENC_CONFIG {
  uint32_t version = 0;
  GUID profileGUID{};
  uint32_t gopLength = 0;
  int32_t frameIntervalP = 0;
  NV_ENC_RC_PARAMS rcParams;
  NV_ENC_CODEC_CONFIG encodeCodecConfig;
};

inline constexpr uint32_t NV_ENC_PRESET_CONFIG_VER = NVENCAPI_STRUCT_VERSION(4) | (1u << 31);
// The nested presetCfg has a version of its own; set both before asking for a preset.
struct NV_ENC_PRESET_CONFIG {
  uint32_t version = 0;
  NV_ENC_CONFIG presetCfg;
};

inline constexpr uint32_t NV_ENC_INITIALIZE_PARAMS_VER = NVENCAPI_STRUCT_VERSION(6) | (1u << 31);
// encodeConfig is a plain pointer: the configuration must be alive during the call, and a copy of
// this structure still refers to the same configuration. The frame rate is a fraction, 30/1 or
// 30000/1001 for example.
struct NV_ENC_INITIALIZE_PARAMS {
  uint32_t version = 0;
  GUID encodeGUID{};
  GUID presetGUID{};
  uint32_t encodeWidth = 0;
  uint32_t encodeHeight = 0;
  uint32_t darWidth = 0;
  uint32_t darHeight = 0;
  uint32_t frameRateNum = 0;
  uint32_t frameRateDen = 0;
  uint32_t enableEncodeAsync = 0;
  uint32_t enablePTD = 0;
  uint32_t maxEncodeWidth = 0;
  uint32_t maxEncodeHeight = 0;
  NV_ENC_CONFIG* encodeConfig = nullptr;
  NV_ENC_TUNING_INFO tuningInfo = NV_ENC_TUNING_INFO_UNDEFINED;
  NV_ENC_BUFFER_FORMAT bufferFormat = NV_ENC_BUFFER_FORMAT_UNDEFINED;
  uint32_t enableOutputInVidmem = 0;
};

inline constexpr uint32_t NV_ENC_RECONFIGURE_PARAMS_VER = NVENCAPI_STRUCT_VERSION(1) | (1u << 31);
// Carries a complete set of initialize parameters, not a list of changes, so start from the values
// in use and alter what should differ.
struct NV_ENC_RECONFIGURE_PARAMS {
  uint32_t version = 0;
  NV_ENC_INITIALIZE_PARAMS reInitEncodeParams;
  uint32_t resetEncoder = 0;
  uint32_t forceIDR = 0;
};

inline constexpr uint32_t NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER = NVENCAPI_STRUCT_VERSION(1);
struct NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS {
  uint32_t version = 0;
  NV_ENC_DEVICE_TYPE deviceType = NV_ENC_DEVICE_TYPE_DIRECTX;
  void* device = nullptr;  // the ID3D11Device
  // Takes plain NVENCAPI_VERSION, not a structure version; it states which API the caller was
  // built for.
  uint32_t apiVersion = 0;
};

using NV_ENC_INPUT_PTR = void*;
using NV_ENC_OUTPUT_PTR = void*;
using NV_ENC_REGISTERED_PTR = void*;

inline constexpr uint32_t NV_ENC_CREATE_BITSTREAM_BUFFER_VER = NVENCAPI_STRUCT_VERSION(1);
// The caller sets the version and the runtime returns the buffer handle, which is later released
// with nvEncDestroyBitstreamBuffer.
struct NV_ENC_CREATE_BITSTREAM_BUFFER {
  uint32_t version = 0;
  NV_ENC_OUTPUT_PTR bitstreamBuffer = nullptr;
};

inline constexpr uint32_t NV_ENC_REGISTER_RESOURCE_VER = NVENCAPI_STRUCT_VERSION(4);
// registeredResource is an output. It goes to the map call and finally to nvEncUnregisterResource.
struct NV_ENC_REGISTER_RESOURCE {
  uint32_t version = 0;
  NV_ENC_INPUT_RESOURCE_TYPE resourceType = NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t pitch = 0;
  uint32_t subResourceIndex = 0;
  void* resourceToRegister = nullptr;  // the ID3D11Texture2D
  NV_ENC_REGISTERED_PTR registeredResource = nullptr;
  NV_ENC_BUFFER_FORMAT bufferFormat = NV_ENC_BUFFER_FORMAT_UNDEFINED;
  NV_ENC_BUFFER_USAGE bufferUsage = NV_ENC_INPUT_IMAGE;
};

inline constexpr uint32_t NV_ENC_MAP_INPUT_RESOURCE_VER = NVENCAPI_STRUCT_VERSION(4);
// Takes the registered handle and returns a mapped one. Encoding and unmapping use the mapped
// handle, unregistering the registered one; all are void*, so the compiler cannot catch a swap.
struct NV_ENC_MAP_INPUT_RESOURCE {
  uint32_t version = 0;
  NV_ENC_REGISTERED_PTR registeredResource = nullptr;
  NV_ENC_INPUT_PTR mappedResource = nullptr;
  NV_ENC_BUFFER_FORMAT mappedBufferFmt = NV_ENC_BUFFER_FORMAT_UNDEFINED;
};

inline constexpr uint32_t NV_ENC_PIC_PARAMS_VER = NVENCAPI_STRUCT_VERSION(6) | (1u << 31);
struct NV_ENC_PIC_PARAMS {
  uint32_t version = 0;
  uint32_t inputWidth = 0;
  uint32_t inputHeight = 0;
  uint32_t inputPitch = 0;
  // Zero leaves the picture type to the encoder; otherwise an OR of NV_ENC_PIC_FLAGS.
  uint32_t encodePicFlags = 0;
  uint32_t frameIdx = 0;
  uint64_t inputTimeStamp = 0;
  uint64_t inputDuration = 0;
  NV_ENC_INPUT_PTR inputBuffer = nullptr;
  NV_ENC_OUTPUT_PTR outputBitstream = nullptr;
  void* completionEvent = nullptr;
  NV_ENC_BUFFER_FORMAT bufferFmt = NV_ENC_BUFFER_FORMAT_UNDEFINED;
  NV_ENC_PIC_STRUCT pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
};

inline constexpr uint32_t NV_ENC_LOCK_BITSTREAM_VER = NVENCAPI_STRUCT_VERSION(1) | (1u << 31);
// bitstreamBufferPtr points into memory of the runtime and may be read only between lock and
// unlock, so copy bitstreamSizeInBytes bytes out before unlocking.
struct NV_ENC_LOCK_BITSTREAM {
  uint32_t version = 0;
  uint32_t doNotWait = 0;
  NV_ENC_OUTPUT_PTR outputBitstream = nullptr;
  void* bitstreamBufferPtr = nullptr;
  uint32_t bitstreamSizeInBytes = 0;
  NV_ENC_PIC_TYPE pictureType = NV_ENC_PIC_TYPE_P;
  uint32_t frameAvgQP = 0;
};

// The function table NvEncodeAPICreateInstance fills.
inline constexpr uint32_t NV_ENCODE_API_FUNCTION_LIST_VER = NVENCAPI_STRUCT_VERSION(2);
// Entries are null until the create call succeeds, and calling one earlier is a call through a
// null pointer. Set version first.
struct NV_ENCODE_API_FUNCTION_LIST {
  uint32_t version = 0;
  NVENCSTATUS(*nvEncOpenEncodeSessionEx)
  (NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* params, void** encoder) = nullptr;
  NVENCSTATUS (*nvEncGetEncodeGUIDCount)(void* encoder, uint32_t* count) = nullptr;
  // arraySize is the capacity of guids in elements; count receives how many were written.
  NVENCSTATUS(*nvEncGetEncodeGUIDs)
  (void* encoder, GUID* guids, uint32_t arraySize, uint32_t* count) = nullptr;
  NVENCSTATUS(*nvEncGetEncodePresetConfigEx)
  (void* encoder, GUID encodeGUID, GUID presetGUID, NV_ENC_TUNING_INFO tuningInfo,
   NV_ENC_PRESET_CONFIG* presetConfig) = nullptr;
  NVENCSTATUS (*nvEncInitializeEncoder)(void* encoder, NV_ENC_INITIALIZE_PARAMS* params) = nullptr;
  NVENCSTATUS(*nvEncCreateBitstreamBuffer)
  (void* encoder, NV_ENC_CREATE_BITSTREAM_BUFFER* params) = nullptr;
  NVENCSTATUS (*nvEncDestroyBitstreamBuffer)(void* encoder, NV_ENC_OUTPUT_PTR buffer) = nullptr;
  NVENCSTATUS (*nvEncRegisterResource)(void* encoder, NV_ENC_REGISTER_RESOURCE* params) = nullptr;
  NVENCSTATUS (*nvEncUnregisterResource)(void* encoder, NV_ENC_REGISTERED_PTR resource) = nullptr;
  NVENCSTATUS (*nvEncMapInputResource)(void* encoder, NV_ENC_MAP_INPUT_RESOURCE* params) = nullptr;
  NVENCSTATUS (*nvEncUnmapInputResource)(void* encoder, NV_ENC_INPUT_PTR mapped) = nullptr;
  NVENCSTATUS (*nvEncEncodePicture)(void* encoder, NV_ENC_PIC_PARAMS* params) = nullptr;
  NVENCSTATUS (*nvEncLockBitstream)(void* encoder, NV_ENC_LOCK_BITSTREAM* params) = nullptr;
  NVENCSTATUS (*nvEncUnlockBitstream)(void* encoder, NV_ENC_OUTPUT_PTR buffer) = nullptr;
  NVENCSTATUS(*nvEncReconfigureEncoder)
  (void* encoder, NV_ENC_RECONFIGURE_PARAMS* params) = nullptr;
  // Ends the session; the handle must not be used afterwards.
  NVENCSTATUS (*nvEncDestroyEncoder)(void* encoder) = nullptr;
};

// The runtime's two exports, resolved by name.
using PNVENCODEAPIGETMAXSUPPORTEDVERSION = NVENCSTATUS (*)(uint32_t* version);
using PNVENCODEAPICREATEINSTANCE = NVENCSTATUS (*)(NV_ENCODE_API_FUNCTION_LIST* functionList);

}  // namespace gpu::nvenc
