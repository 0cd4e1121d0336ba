#pragma once

// Control side of the GPU runtime stand-ins, for tests and sim/host only. Statuses are scripted
// with win32::sim::FailNext under the call's name ("nvEncEncodePicture", "nvEncReconfigureEncoder",
// "NvEncodeAPIGetMaxSupportedVersion", ...) and the runtime's status code; every call is in
// win32::sim::Calls under the same name. win32::sim::Reset() uninstalls the runtimes and clears
// the journals.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/Amf.h"
#include "gpu/Nvenc.h"
#include "gpu/Vpl.h"
#include "gpu/internal/CodecCore.h"

namespace gpu::sim {

// A machine with one GPU of `vendor` ("nvidia", "amd" or "intel"), as the sim host sets it up at
// start when ZARN_SIM_GPU names one: the vendor's runtime installed with its default
// capabilities, and the one adapter (no outputs, as the default one) of that vendor (0x10DE,
// 0x1002, 0x8086), so that the runtime's sessions open on it. False, changing nothing, for any
// other name.
bool InstallVendor(std::string_view vendor);

struct NvencCapabilities {
  // What NvEncodeAPIGetMaxSupportedVersion answers: major × 16 + minor (12.2: 194).
  uint32_t maxVersion = 194;
  // What the GPU encodes, in the order nvEncGetEncodeGUIDs lists them.
  std::vector<win32::GUID> encodeGuids = {
      nvenc::NV_ENC_CODEC_H264_GUID, nvenc::NV_ENC_CODEC_HEVC_GUID, nvenc::NV_ENC_CODEC_AV1_GUID};
};
// Makes "nvEncodeAPI64.dll" loadable with its two exports; sessions open on devices of vendor
// 0x10DE only.
void InstallNvenc(NvencCapabilities capabilities = {});
// New capabilities for the installed runtime (sessions opened later see them).
void SetCapabilities(NvencCapabilities capabilities);

// What the AMF runtime offers.
struct AmfCapabilities {
  // The newest version AMFInit accepts from a caller.
  uint64_t version = amf::AMF_FULL_VERSION;
  // The components CreateComponent makes, by name.
  std::vector<std::wstring> components = {L"AMFVideoEncoderVCE_AVC", L"AMFVideoEncoderHW_HEVC",
                                          L"AMFVideoEncoderHW_AV1"};
};
// Makes "amfrt64.dll" loadable with "AMFInit"; contexts take devices of vendor 0x1002 or 0x1022.
void InstallAmf(AmfCapabilities capabilities = {});

// What the next QueryOutput calls answer, in order (AMFInit's and the other calls' failures go
// through win32::sim::FailNext). Without a step: the submitted picture when there is one, else
// AMF_REPEAT.
enum class AmfOutput {
  Data,        // the submitted picture (AMF_OK with nothing when none is waiting)
  Nothing,     // AMF_OK without data
  Repeat,      // AMF_REPEAT
  Empty,       // AMF_OK with a buffer of 0 bytes
  NotABuffer,  // AMF_OK with data that is not a buffer
  Error,       // `error`
};
struct AmfOutputStep {
  AmfOutput kind = AmfOutput::Data;
  int32_t error = 0;
  int count = 1;  // answers of this step; 0: every answer from now on
};
void ScriptAmfOutput(std::vector<AmfOutputStep> steps);
// AMF objects (contexts, components, surfaces, buffers) not yet released.
int AmfLiveObjects();

// One session of any runtime, with the settings it was last given.
struct SessionRecord {
  std::string runtime;  // "nvenc", "amf"
  std::string codec;    // "h264", "hevc", "av1"
  int width = 0, height = 0;
  bool open = true;
  bool initialized = false;
  detail::CodecSettings settings;  // what reached the codec
  // Recorded only: the codec library has no such knob.
  std::string preset;
  uint32_t tuning = 0;
  uint32_t multiPass = 0;
  bool adaptiveQuantization = false;
  uint32_t vbvBufferSize = 0;
  uint32_t lookaheadDepth = 0;
  bool lookahead = false;
  int reconfigurations = 0;
  int registeredResources = 0;  // registered now
  int registrations = 0;        // registered ever
};
std::vector<SessionRecord> Sessions();

// One encoded picture of any runtime, in order.
struct EncodeRecord {
  std::string runtime;
  std::string codec;
  int width = 0, height = 0;
  bool keyFrame = false;
  int qp = 0;
  size_t bytes = 0;
};
std::vector<EncodeRecord> Encodes();

// ---- the Intel media runtime (oneVPL) ----

struct VplCapabilities {
  // The encoders the implementation lists, in order (MFX_CODEC_...).
  std::vector<uint32_t> encoders = {vpl::MFX_CODEC_AVC, vpl::MFX_CODEC_HEVC, vpl::MFX_CODEC_AV1};
  // H.265 range extensions (profile 4) list AYUV for the memory type `hevc444MemType`.
  bool hevc444 = false;
  uint32_t hevc444MemType = vpl::MFX_RESOURCE_DX11_TEXTURE;
  // What ImportFrameSurface reports when asked for it among others: MFX_SURFACE_FLAG_IMPORT_SHARED
  // or MFX_SURFACE_FLAG_IMPORT_COPY.
  uint32_t importMode = vpl::MFX_SURFACE_FLAG_IMPORT_SHARED;
  uint32_t impl = vpl::MFX_IMPL_TYPE_HARDWARE;
  uint32_t accelerationMode = vpl::MFX_ACCEL_MODE_VIA_D3D11;
  uint32_t apiVersion = 0x2000a;  // 2.10
  uint32_t vendorId = 0x8086;
};
// Makes the Intel implementation visible to vpl::MFXLoad (which fails while it is not
// installed); sessions take devices of vendor 0x8086 only. Statuses are scripted under the call's
// name ("MFXVideoENCODE_EncodeFrameAsync", "ImportFrameSurface", ...) with the mfxStatus.
void InstallVpl(VplCapabilities capabilities = {});
void SetVplCapabilities(VplCapabilities capabilities);

// What a session's encoder and VPP were last initialised or reset with (extension buffers
// copied, their pointers cleared).
struct VplSessionRecord {
  vpl::mfxVideoParam encode;
  bool codingOptions = false;  // both coding option buffers came
  vpl::mfxExtCodingOption codingOption;
  vpl::mfxExtCodingOption2 codingOption2;
  bool signalInfo = false;
  vpl::mfxExtVideoSignalInfo signal;
  vpl::mfxVideoParam vpp;
  bool vppSignalInfo = false;
  vpl::mfxExtVPPVideoSignalInfo vppSignal;
  int resets = 0;
  int imports = 0;
  // Times EncodeFrameAsync saw another bitstream buffer (address or size) than at its last call.
  int bitstreamChanges = 0;
  bool open = true;
};
std::vector<VplSessionRecord> VplSessions();
// Surfaces imported or made by the VPP and not released yet.
int VplLiveSurfaces();

}  // namespace gpu::sim
