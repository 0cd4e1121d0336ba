#pragma once

// Control side of the GPU runtime stand-ins, for tests and sim/host only. Statuses are scripted
// with win32::sim::FailNext under the call's name ("nvEncEncodePicture", "nvEncReconfigureEncoder",
// "NvEncodeAPIGetMaxSupportedVersion", ...) and the runtime's status code; every call is in
// win32::sim::Calls under the same name. win32::sim::Reset() uninstalls the runtimes and clears
// the journals.

#include <cstdint>
#include <string>
#include <vector>

#include "gpu/Amf.h"
#include "gpu/Nvenc.h"
#include "gpu/internal/CodecCore.h"

namespace gpu::sim {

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

}  // namespace gpu::sim
