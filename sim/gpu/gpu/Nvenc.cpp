// The NVIDIA encoder runtime: sessions on vendor 0x10DE stand-in devices, registered textures
// read from their CPU memory, every picture encoded by the shared codec core.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "dx/internal/Textures.h"
#include "gpu/GpuSim.h"
#include "gpu/internal/CodecCore.h"
#include "gpu/internal/Journal.h"
#include "win32/LoaderSim.h"
#include "win32/internal/Call.h"

namespace gpu {
namespace {

using namespace nvenc;

constexpr uint32_t kNvidia = 0x10de;

// One texture a client registered; its address serves as both the registered and the mapped
// handle. The texture pointer holds no reference, so the client has to keep the texture alive
// until it unregisters it.
struct Registration {
  dx::ID3D11Texture2D* texture = nullptr;
  NV_ENC_BUFFER_FORMAT format = NV_ENC_BUFFER_FORMAT_UNDEFINED;
  uint32_t width = 0, height = 0;
  bool mapped = false;
};

// An output buffer that moves from empty to ready (EncodePicture) to locked (LockBitstream) and
// back to empty (UnlockBitstream). A ready buffer that is not locked may be encoded into again,
// which replaces its picture.
struct Bitstream {
  detail::EncodedPicture picture;
  bool ready = false;
  bool locked = false;
};

// One open encoder; its address is the handle the client holds. After initialisation
// init.encodeConfig points at this object's own config, so a Session must stay where it was
// allocated and not be copied. `record` is its index in the journal.
struct Session {
  dx::ComPtr<dx::ID3D11Device> device;
  size_t record = 0;
  bool initialized = false;
  detail::Codec codec = detail::Codec::H264;
  NV_ENC_INITIALIZE_PARAMS init{};
  NV_ENC_CONFIG config{};
  std::unique_ptr<detail::CodecCore> core;
  bool idrNext = false;
  std::set<std::unique_ptr<Registration>> registrations;  // owned; handles are the pointers
  std::set<std::unique_ptr<Bitstream>> bitstreams;
};

// The mutex guards the capabilities and all sessions with their contents, and each call holds it
// to its end, so encodes of different sessions run one after another. The journal's mutex is taken
// while this one is held, so a journal update must not call back into this runtime.
struct State {
  std::mutex mutex;
  sim::NvencCapabilities caps;
  std::map<void*, std::unique_ptr<Session>> sessions;
};

// Allocated once and never freed, so it stays usable during static destruction. The reset hook
// puts the default capabilities back and destroys the open sessions, so handles from before a
// reset are no longer found.
State& S() {
  static State* state = [] {
    auto* s = new State;
    detail::OnGpuReset([s] {
      std::lock_guard lock(s->mutex);
      s->caps = {};
      s->sessions.clear();
    });
    return s;
  }();
  return *state;
}

// Compares addresses without dereferencing the handle, so a null, stale or foreign one just gives
// null. The scan is linear because the set is ordered by unique_ptr and cannot be searched with a
// raw pointer.
template <class T>
T* Find(const std::set<std::unique_ptr<T>>& items, const void* handle) {
  for (const auto& item : items)
    if (item.get() == handle) return item.get();
  return nullptr;
}

std::optional<detail::Codec> CodecOf(const GUID& guid) {
  if (guid == NV_ENC_CODEC_H264_GUID) return detail::Codec::H264;
  if (guid == NV_ENC_CODEC_HEVC_GUID) return detail::Codec::HEVC;
  if (guid == NV_ENC_CODEC_AV1_GUID) return detail::Codec::AV1;
  return std::nullopt;
}

// Separate from CodecOf, since a test may offer fewer codecs than the code knows, or list a GUID
// that CodecOf cannot map. Callers need both answers before they go on.
bool Offered(const State& s, const GUID& guid) {
  for (const auto& g : s.caps.encodeGuids)
    if (g == guid) return true;
  return false;
}

// Starts a journalled call: the session (or null with the status) after a scripted fault.
#define NVENC_CALL(name)                                                             \
  win32::detail::ApiCall call(name);                                                 \
  if (auto code = call.Fault()) return call.Return(static_cast<NVENCSTATUS>(*code)); \
  auto& s = S();                                                                     \
  std::lock_guard lock(s.mutex)

// Needs `call` and `s` from NVENC_CALL and a parameter named `encoder`, so it has to follow that
// macro. It leaves `found`, which DestroyEncoder erases by, and `session`. The handle is only used
// as a map key, so one that is already destroyed gets an error instead of being read.
#define NVENC_SESSION()                                                                \
  auto found = s.sessions.find(encoder);                                               \
  if (found == s.sessions.end()) return call.Return(NV_ENC_ERR_INVALID_ENCODERDEVICE); \
  Session& session = *found->second

// The codec settings of initialise parameters.
detail::CodecSettings SettingsOf(detail::Codec codec, const NV_ENC_INITIALIZE_PARAMS& init,
                                 const NV_ENC_CONFIG& config) {
  detail::CodecSettings settings;
  settings.codec = codec;
  settings.width = static_cast<int>(init.encodeWidth);
  settings.height = static_cast<int>(init.encodeHeight);
  settings.bitrate = config.rcParams.averageBitRate;
  // Whole frames per second, rounded down: 60/1 gives 60, 30000/1001 gives 29. A zero denominator
  // gives 0 instead of a division by zero.
  settings.frameRate = init.frameRateDen ? init.frameRateNum / init.frameRateDen : 0;
  // One floor serves all picture types, taken from the intra value; the values for other picture
  // types are not read. 0 stands for no floor asked for.
  settings.minQp = config.rcParams.enableMinQP ? config.rcParams.minQP.qpIntra : 0;
  // H.264 and HEVC describe colour with the same VUI structure, so one helper fills the settings
  // for both.
  const auto vui = [&](const NV_ENC_CONFIG_H264_VUI_PARAMETERS& v) {
    settings.colour.present = v.colourDescriptionPresentFlag != 0;
    settings.colour.fullRange = v.videoFullRangeFlag != 0;
    settings.colour.primaries = v.colourPrimaries;
    settings.colour.transfer = v.transferCharacteristics;
    settings.colour.matrix = v.colourMatrix;
  };
  const NV_ENC_CODEC_CONFIG& c = config.encodeCodecConfig;
  switch (codec) {
    case detail::Codec::H264:
      vui(c.h264Config.h264VUIParameters);
      break;
    case detail::Codec::HEVC:
      vui(c.hevcConfig.hevcVUIParameters);
      // A chroma format of 3 is 4:4:4; other values leave the setting at its default.
      settings.chroma444 = c.hevcConfig.chromaFormatIDC == 3;
      break;
    case detail::Codec::AV1:
      // The AV1 configuration is read without a presence flag, so its colour description always
      // counts as given.
      settings.colour.present = true;
      settings.colour.fullRange = c.av1Config.colorRange != 0;
      settings.colour.primaries = c.av1Config.colorPrimaries;
      settings.colour.transfer = c.av1Config.transferCharacteristics;
      settings.colour.matrix = c.av1Config.matrixCoefficients;
      break;
  }
  return settings;
}

// ---- the function table ----

NVENCSTATUS OpenEncodeSessionEx(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* params, void** encoder) {
  // Opens a session that can be asked about codecs and presets at once, but needs
  // InitializeEncoder before it takes buffers or pictures. On failure nothing is added and the
  // client's handle is left untouched.
  NVENC_CALL("nvEncOpenEncodeSessionEx");
  if (!params || !encoder) return call.Return(NV_ENC_ERR_INVALID_PTR);
  if (params->version != NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER)
    return call.Return(NV_ENC_ERR_INVALID_VERSION);
  // The API version has its major in the low byte and its minor in bits 24 to 27, while the
  // maximum is major × 16 + minor. A client built for 12.2 passes 0x0200000c, giving 12 × 16 + 2 =
  // 194, which the default maximum just admits; 13.0 gives 208 and is refused.
  const uint32_t asked = (params->apiVersion & 0xff) * 16 + ((params->apiVersion >> 24) & 0xf);
  if (asked > s.caps.maxVersion) return call.Return(NV_ENC_ERR_INVALID_VERSION);
  if (params->deviceType != NV_ENC_DEVICE_TYPE_DIRECTX || !params->device)
    return call.Return(NV_ENC_ERR_INVALID_DEVICE);
  auto* device = static_cast<dx::ID3D11Device*>(params->device);
  if (dx::detail::DeviceVendor(device) != kNvidia) return call.Return(NV_ENC_ERR_NO_ENCODE_DEVICE);
  auto session = std::make_unique<Session>();
  // The ComPtr takes a reference, so the device outlives the client's own pointer for as long as
  // the session exists. RegisterResource later compares textures against it.
  session->device = device;
  sim::SessionRecord record;
  record.runtime = "nvenc";
  record.initialized = false;
  // The journal entry starts without codec or size; InitializeEncoder fills them in through this
  // index.
  session->record = detail::AddSession(record);
  *encoder = session.get();
  // std::move is only a cast here: the pointer leaves `session` inside emplace, after
  // session.get() has been evaluated for the key.
  s.sessions.emplace(session.get(), std::move(session));
  return call.Return(NV_ENC_SUCCESS);
}

// Reads the shared capabilities at each call, so SetCapabilities also changes the answer for a
// session that is already open.
NVENCSTATUS GetEncodeGUIDCount(void* encoder, uint32_t* count) {
  NVENC_CALL("nvEncGetEncodeGUIDCount");
  NVENC_SESSION();
  (void)session;
  if (!count) return call.Return(NV_ENC_ERR_INVALID_PTR);
  *count = static_cast<uint32_t>(s.caps.encodeGuids.size());
  return call.Return(NV_ENC_SUCCESS);
}

NVENCSTATUS GetEncodeGUIDs(void* encoder, GUID* guids, uint32_t arraySize, uint32_t* count) {
  NVENC_CALL("nvEncGetEncodeGUIDs");
  NVENC_SESSION();
  (void)session;
  if (!guids || !count) return call.Return(NV_ENC_ERR_INVALID_PTR);
  // A short array is refused before anything is written: with the three default codecs, room for
  // two gives an error and not a partial list.
  if (arraySize < s.caps.encodeGuids.size()) return call.Return(NV_ENC_ERR_INVALID_PARAM);
  for (size_t i = 0; i < s.caps.encodeGuids.size(); ++i) guids[i] = s.caps.encodeGuids[i];
  *count = static_cast<uint32_t>(s.caps.encodeGuids.size());
  return call.Return(NV_ENC_SUCCESS);
}

// Gives a client the configuration to start from. Both versions must be set by the caller
// beforehand, P1 is the one preset known, and the tuning only has to be defined; neither it nor
// the codec changes the values returned.
NVENCSTATUS GetEncodePresetConfigEx(void* encoder, GUID encodeGUID, GUID presetGUID,
                                    NV_ENC_TUNING_INFO tuning, NV_ENC_PRESET_CONFIG* preset) {
  NVENC_CALL("nvEncGetEncodePresetConfigEx");
  NVENC_SESSION();
  (void)session;
  if (!preset) return call.Return(NV_ENC_ERR_INVALID_PTR);
  if (preset->version != NV_ENC_PRESET_CONFIG_VER || preset->presetCfg.version != NV_ENC_CONFIG_VER)
    return call.Return(NV_ENC_ERR_INVALID_VERSION);
  if (!CodecOf(encodeGUID) || !Offered(s, encodeGUID) || !(presetGUID == NV_ENC_PRESET_P1_GUID) ||
      tuning == NV_ENC_TUNING_INFO_UNDEFINED)
    return call.Return(NV_ENC_ERR_UNSUPPORTED_PARAM);
  NV_ENC_CONFIG& c = preset->presetCfg;
  // Clears whatever the caller had in the configuration, its version too, which is why the version
  // is written again next. InitializeEncoder checks that version when the client hands the
  // configuration back.
  c = NV_ENC_CONFIG{};
  c.version = NV_ENC_CONFIG_VER;
  c.gopLength = 250;
  c.frameIntervalP = 1;
  c.rcParams.rateControlMode = NV_ENC_PARAMS_RC_VBR;
  c.rcParams.averageBitRate = 5'000'000;
  c.rcParams.maxQP = {51, 51, 51};
  c.encodeCodecConfig.h264Config.idrPeriod = 250;
  // A chroma format of 1 is 4:2:0, which passes InitializeEncoder's chroma check for each of the
  // three codecs. A client that wants HEVC 4:4:4 has to change it to 3.
  c.encodeCodecConfig.h264Config.chromaFormatIDC = 1;
  c.encodeCodecConfig.hevcConfig.idrPeriod = 250;
  c.encodeCodecConfig.hevcConfig.chromaFormatIDC = 1;
  c.encodeCodecConfig.av1Config.idrPeriod = 250;
  c.encodeCodecConfig.av1Config.chromaFormatIDC = 1;
  c.encodeCodecConfig.av1Config.colorPrimaries = 2;
  c.encodeCodecConfig.av1Config.transferCharacteristics = 2;
  c.encodeCodecConfig.av1Config.matrixCoefficients = 2;
  return call.Return(NV_ENC_SUCCESS);
}

// Checks everything and creates the codec core before it touches the session, so a failed call
// leaves the session uninitialised and the client can try again with other parameters.
NVENCSTATUS InitializeEncoder(void* encoder, NV_ENC_INITIALIZE_PARAMS* params) {
  NVENC_CALL("nvEncInitializeEncoder");
  NVENC_SESSION();
  if (!params || !params->encodeConfig) return call.Return(NV_ENC_ERR_INVALID_PTR);
  if (params->version != NV_ENC_INITIALIZE_PARAMS_VER ||
      params->encodeConfig->version != NV_ENC_CONFIG_VER)
    return call.Return(NV_ENC_ERR_INVALID_VERSION);
  // A session is initialised once; later changes of rate go through ReconfigureEncoder.
  if (session.initialized) return call.Return(NV_ENC_ERR_INVALID_CALL);
  const auto codec = CodecOf(params->encodeGUID);
  if (!codec || !Offered(s, params->encodeGUID)) return call.Return(NV_ENC_ERR_UNSUPPORTED_PARAM);
  // The maximum size must be filled in even when the size will never change: left at 0 it is below
  // any valid encode size and the call fails.
  if (params->enableEncodeAsync || !params->frameRateNum || !params->frameRateDen ||
      !params->encodeWidth || !params->encodeHeight ||
      params->maxEncodeWidth < params->encodeWidth ||
      params->maxEncodeHeight < params->encodeHeight)
    return call.Return(NV_ENC_ERR_INVALID_PARAM);
  const NV_ENC_CONFIG& config = *params->encodeConfig;
  const auto& cc = config.encodeCodecConfig;
  // AV1 takes 4:2:0 only and H.264 refuses 4:4:4. HEVC is not checked, since SettingsOf turns its
  // format into the 4:4:4 setting.
  if ((*codec == detail::Codec::AV1 && cc.av1Config.chromaFormatIDC != 1) ||
      (*codec == detail::Codec::H264 && cc.h264Config.chromaFormatIDC == 3))
    return call.Return(NV_ENC_ERR_UNSUPPORTED_PARAM);
  detail::CodecSettings settings = SettingsOf(*codec, *params, config);
  std::string error;
  auto core = detail::CodecCore::Create(settings, &error);
  if (!core) return call.Return(NV_ENC_ERR_INVALID_PARAM);
  session.core = std::move(core);
  session.codec = *codec;
  session.init = *params;
  session.config = config;
  // The copied parameters still point at the caller's configuration, which may be gone after this
  // call, so the pointer is turned to the session's own copy.
  session.init.encodeConfig = &session.config;
  session.initialized = true;
  // Journals the requested settings, along with values such as multi-pass, lookahead and the VBV
  // size that do not go into the core's settings.
  detail::UpdateSession(session.record, [&](sim::SessionRecord& r) {
    r.codec = detail::CodecName(*codec);
    r.width = settings.width;
    r.height = settings.height;
    r.initialized = true;
    r.settings = settings;
    r.preset = "P1";
    r.tuning = params->tuningInfo;
    r.multiPass = config.rcParams.multiPass;
    r.adaptiveQuantization = config.rcParams.enableAQ != 0;
    r.vbvBufferSize = config.rcParams.vbvBufferSize;
    r.lookahead = config.rcParams.enableLookahead != 0;
    r.lookaheadDepth = config.rcParams.lookaheadDepth;
  });
  return call.Return(NV_ENC_SUCCESS);
}

NVENCSTATUS CreateBitstreamBuffer(void* encoder, NV_ENC_CREATE_BITSTREAM_BUFFER* params) {
  NVENC_CALL("nvEncCreateBitstreamBuffer");
  NVENC_SESSION();
  if (!params) return call.Return(NV_ENC_ERR_INVALID_PTR);
  if (params->version != NV_ENC_CREATE_BITSTREAM_BUFFER_VER)
    return call.Return(NV_ENC_ERR_INVALID_VERSION);
  if (!session.initialized) return call.Return(NV_ENC_ERR_ENCODER_NOT_INITIALIZED);
  auto buffer = std::make_unique<Bitstream>();
  // The handle is the address of the heap object, which does not change when ownership passes to
  // the set on the next line.
  params->bitstreamBuffer = buffer.get();
  session.bitstreams.insert(std::move(buffer));
  return call.Return(NV_ENC_SUCCESS);
}

// Frees the picture bytes along with the buffer, so a pointer obtained from LockBitstream ends
// here as well.
NVENCSTATUS DestroyBitstreamBuffer(void* encoder, NV_ENC_OUTPUT_PTR buffer) {
  NVENC_CALL("nvEncDestroyBitstreamBuffer");
  NVENC_SESSION();
  for (auto it = session.bitstreams.begin(); it != session.bitstreams.end(); ++it)
    if (it->get() == buffer) {
      // Erasing invalidates the iterator, so the function returns from inside the loop and does
      // not step on.
      session.bitstreams.erase(it);
      return call.Return(NV_ENC_SUCCESS);
    }
  return call.Return(NV_ENC_ERR_INVALID_PTR);
}

// Makes a texture usable as encoder input. Registering the same texture twice gives two
// independent handles, each of which has to be unregistered.
NVENCSTATUS RegisterResource(void* encoder, NV_ENC_REGISTER_RESOURCE* params) {
  NVENC_CALL("nvEncRegisterResource");
  NVENC_SESSION();
  if (!params || !params->resourceToRegister) return call.Return(NV_ENC_ERR_INVALID_PTR);
  if (params->version != NV_ENC_REGISTER_RESOURCE_VER)
    return call.Return(NV_ENC_ERR_INVALID_VERSION);
  if (params->resourceType != NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX ||
      params->bufferUsage != NV_ENC_INPUT_IMAGE || params->subResourceIndex != 0)
    return call.Return(NV_ENC_ERR_INVALID_PARAM);
  if (params->bufferFormat != NV_ENC_BUFFER_FORMAT_ARGB)
    return call.Return(NV_ENC_ERR_UNSUPPORTED_PARAM);
  auto* texture = static_cast<dx::ID3D11Texture2D*>(params->resourceToRegister);
  dx::D3D11_TEXTURE2D_DESC desc{};
  // The callback only copies the description; the pixels are read later, at encode time, so the
  // client may draw into the texture after registering it.
  const bool isTexture = dx::detail::ReadTextureMemory(
      texture, [&](const dx::D3D11_TEXTURE2D_DESC& d, const uint8_t*, dx::UINT) { desc = d; });
  // GetDevice hands out a new reference, which the ComPtr releases on return.
  dx::ComPtr<dx::ID3D11Device> owner;
  if (isTexture) texture->GetDevice(owner.GetAddressOf());
  // The texture must come from the session's own device and be BGRA, the memory order that NVENC
  // calls ARGB. It may be larger than registered: a 1920×1088 texture passes for 1920×1080, while
  // a 1280×720 one does not.
  if (!isTexture || owner.Get() != session.device.Get() ||
      desc.Format != dx::DXGI_FORMAT_B8G8R8A8_UNORM || desc.Width < params->width ||
      desc.Height < params->height)
    return call.Return(NV_ENC_ERR_RESOURCE_REGISTER_FAILED);
  auto registration = std::make_unique<Registration>();
  registration->texture = texture;
  registration->format = params->bufferFormat;
  registration->width = params->width;
  registration->height = params->height;
  params->registeredResource = registration.get();
  session.registrations.insert(std::move(registration));
  detail::UpdateSession(session.record, [](sim::SessionRecord& r) {
    ++r.registeredResources;
    ++r.registrations;
  });
  return call.Return(NV_ENC_SUCCESS);
}

NVENCSTATUS UnregisterResource(void* encoder, NV_ENC_REGISTERED_PTR resource) {
  NVENC_CALL("nvEncUnregisterResource");
  NVENC_SESSION();
  for (auto it = session.registrations.begin(); it != session.registrations.end(); ++it)
    if (it->get() == resource) {
      // A mapped resource stays registered: the client has to unmap it first, and the failed call
      // changes nothing.
      if ((*it)->mapped) return call.Return(NV_ENC_ERR_INVALID_CALL);
      session.registrations.erase(it);
      detail::UpdateSession(session.record, [](sim::SessionRecord& r) { --r.registeredResources; });
      return call.Return(NV_ENC_SUCCESS);
    }
  return call.Return(NV_ENC_ERR_RESOURCE_NOT_REGISTERED);
}

// Marks a registration as ready for EncodePicture. It can be mapped once at a time, so a second
// call fails until UnmapInputResource has run.
NVENCSTATUS MapInputResource(void* encoder, NV_ENC_MAP_INPUT_RESOURCE* params) {
  NVENC_CALL("nvEncMapInputResource");
  NVENC_SESSION();
  if (!params) return call.Return(NV_ENC_ERR_INVALID_PTR);
  if (params->version != NV_ENC_MAP_INPUT_RESOURCE_VER)
    return call.Return(NV_ENC_ERR_INVALID_VERSION);
  Registration* r = Find(session.registrations, params->registeredResource);
  if (!r) return call.Return(NV_ENC_ERR_RESOURCE_NOT_REGISTERED);
  if (r->mapped) return call.Return(NV_ENC_ERR_MAP_FAILED);
  r->mapped = true;
  // The mapped handle is the registration's own address, which lets EncodePicture and
  // UnmapInputResource look it up in the same set.
  params->mappedResource = r;
  params->mappedBufferFmt = r->format;
  return call.Return(NV_ENC_SUCCESS);
}

NVENCSTATUS UnmapInputResource(void* encoder, NV_ENC_INPUT_PTR mapped) {
  NVENC_CALL("nvEncUnmapInputResource");
  NVENC_SESSION();
  Registration* r = Find(session.registrations, mapped);
  if (!r || !r->mapped) return call.Return(NV_ENC_ERR_RESOURCE_NOT_MAPPED);
  r->mapped = false;
  return call.Return(NV_ENC_SUCCESS);
}

// Encodes one mapped texture into one output buffer before it returns, so the client can lock the
// buffer straight away. The checks come before the encode, so a refused call leaves the core and
// the output buffer as they were.
NVENCSTATUS EncodePicture(void* encoder, NV_ENC_PIC_PARAMS* params) {
  NVENC_CALL("nvEncEncodePicture");
  NVENC_SESSION();
  if (!params) return call.Return(NV_ENC_ERR_INVALID_PTR);
  if (params->version != NV_ENC_PIC_PARAMS_VER) return call.Return(NV_ENC_ERR_INVALID_VERSION);
  if (!session.initialized) return call.Return(NV_ENC_ERR_ENCODER_NOT_INITIALIZED);
  Registration* input = Find(session.registrations, params->inputBuffer);
  Bitstream* output = Find(session.bitstreams, params->outputBitstream);
  if (!input || !input->mapped) return call.Return(NV_ENC_ERR_RESOURCE_NOT_MAPPED);
  if (!output) return call.Return(NV_ENC_ERR_INVALID_PTR);
  // While the buffer is locked the client may still be reading its bytes, and a new picture would
  // replace them under its pointer.
  if (output->locked) return call.Return(NV_ENC_ERR_LOCK_BUSY);
  if (params->completionEvent) return call.Return(NV_ENC_ERR_INVALID_EVENT);  // synchronous only
  // The picture must have the size the encoder was initialised with; the registered size plays no
  // part in this check.
  if (params->inputWidth != session.init.encodeWidth ||
      params->inputHeight != session.init.encodeHeight || params->bufferFmt != input->format ||
      params->pictureStruct != NV_ENC_PIC_STRUCT_FRAME)
    return call.Return(NV_ENC_ERR_INVALID_PARAM);
  // A key frame comes either from this picture's flag or from an earlier ReconfigureEncoder call
  // that asked for one.
  const bool idr = (params->encodePicFlags & NV_ENC_PIC_FLAG_FORCEIDR) || session.idrNext;
  std::string error;
  if (!detail::EncodeTexture(*session.core, input->texture, idr, &output->picture, &error))
    return call.Return(NV_ENC_ERR_GENERIC);
  // Cleared only after a successful encode, so a key frame asked for by ReconfigureEncoder is
  // still due on the next picture when this one fails.
  session.idrNext = false;
  output->ready = true;
  const detail::EncodedPicture& picture = output->picture;
  // The values follow the member order of EncodeRecord. Only an IDR picture counts as a key frame;
  // a plain intra picture does not.
  detail::RecordEncode(
      {"nvenc", detail::CodecName(session.codec), static_cast<int>(session.init.encodeWidth),
       static_cast<int>(session.init.encodeHeight), picture.type == detail::PictureType::Idr,
       picture.averageQp, picture.bytes.size()});
  return call.Return(NV_ENC_SUCCESS);
}

NVENCSTATUS LockBitstream(void* encoder, NV_ENC_LOCK_BITSTREAM* params) {
  NVENC_CALL("nvEncLockBitstream");
  NVENC_SESSION();
  if (!params) return call.Return(NV_ENC_ERR_INVALID_PTR);
  if (params->version != NV_ENC_LOCK_BITSTREAM_VER) return call.Return(NV_ENC_ERR_INVALID_VERSION);
  Bitstream* b = Find(session.bitstreams, params->outputBitstream);
  if (!b) return call.Return(NV_ENC_ERR_INVALID_PTR);
  if (b->locked) return call.Return(NV_ENC_ERR_LOCK_BUSY);
  // Encoding is synchronous: a buffer without a picture would wait for ever.
  if (!b->ready) return call.Return(NV_ENC_ERR_INVALID_CALL);
  b->locked = true;
  // Points straight into the buffer's own storage without a copy. The client should be done with
  // it before UnlockBitstream, since the next encode into this buffer may move or overwrite the
  // bytes.
  params->bitstreamBufferPtr = b->picture.bytes.data();
  params->bitstreamSizeInBytes = static_cast<uint32_t>(b->picture.bytes.size());
  params->pictureType = b->picture.type == detail::PictureType::Idr     ? NV_ENC_PIC_TYPE_IDR
                        : b->picture.type == detail::PictureType::Intra ? NV_ENC_PIC_TYPE_I
                                                                        : NV_ENC_PIC_TYPE_P;
  params->frameAvgQP = static_cast<uint32_t>(b->picture.averageQp);
  return call.Return(NV_ENC_SUCCESS);
}

NVENCSTATUS UnlockBitstream(void* encoder, NV_ENC_OUTPUT_PTR buffer) {
  NVENC_CALL("nvEncUnlockBitstream");
  NVENC_SESSION();
  Bitstream* b = Find(session.bitstreams, buffer);
  if (!b) return call.Return(NV_ENC_ERR_INVALID_PTR);
  if (!b->locked) return call.Return(NV_ENC_ERR_INVALID_CALL);
  b->locked = false;
  // Each picture can be locked once: after this, LockBitstream fails until EncodePicture has
  // filled the buffer again.
  b->ready = false;
  return call.Return(NV_ENC_SUCCESS);
}

// Changes bitrate, frame rate and minimum QP on the running core. Other values in the new
// configuration, colour for example, are stored with the session but not passed to the core.
NVENCSTATUS ReconfigureEncoder(void* encoder, NV_ENC_RECONFIGURE_PARAMS* params) {
  NVENC_CALL("nvEncReconfigureEncoder");
  NVENC_SESSION();
  if (!params || !params->reInitEncodeParams.encodeConfig)
    return call.Return(NV_ENC_ERR_INVALID_PTR);
  if (params->version != NV_ENC_RECONFIGURE_PARAMS_VER ||
      params->reInitEncodeParams.version != NV_ENC_INITIALIZE_PARAMS_VER)
    return call.Return(NV_ENC_ERR_INVALID_VERSION);
  if (!session.initialized) return call.Return(NV_ENC_ERR_ENCODER_NOT_INITIALIZED);
  const NV_ENC_INITIALIZE_PARAMS& p = params->reInitEncodeParams;
  // Size, codec and chroma stay; a new size would need a new session here.
  if (!(p.encodeGUID == session.init.encodeGUID) || p.encodeWidth != session.init.encodeWidth ||
      p.encodeHeight != session.init.encodeHeight || !p.frameRateNum || !p.frameRateDen)
    return call.Return(NV_ENC_ERR_INVALID_PARAM);
  const detail::CodecSettings settings = SettingsOf(session.codec, p, *p.encodeConfig);
  // Comes before the session's copies are replaced, so a refusal by the core leaves the stored
  // parameters as they were.
  if (!session.core->Reconfigure(settings.bitrate, settings.frameRate, settings.minQp))
    return call.Return(NV_ENC_ERR_INVALID_PARAM);
  session.config = *p.encodeConfig;
  session.init = p;
  // Copying the parameters brought the caller's pointer in again, so it is turned back to the
  // session's copy as in InitializeEncoder.
  session.init.encodeConfig = &session.config;
  // Only ever sets the request: a second reconfiguration without forceIDR, made before the next
  // picture, does not cancel it.
  if (params->forceIDR) session.idrNext = true;
  detail::UpdateSession(session.record, [&](sim::SessionRecord& r) {
    // Taken from the core and not from the request, so the journal shows the settings the core
    // itself reports.
    r.settings = session.core->Settings();
    r.vbvBufferSize = session.config.rcParams.vbvBufferSize;
    ++r.reconfigurations;
  });
  return call.Return(NV_ENC_SUCCESS);
}

NVENCSTATUS DestroyEncoder(void* encoder) {
  NVENC_CALL("nvEncDestroyEncoder");
  NVENC_SESSION();
  // Has to precede the erase, which destroys `session` and the index in it. The journal entry
  // stays, marked closed, so tests can still inspect it.
  detail::UpdateSession(session.record, [](sim::SessionRecord& r) {
    r.open = false;
    r.registeredResources = 0;
  });
  // Frees the core, registrations and output buffers and releases the device, whether or not the
  // client unregistered or unlocked them first.
  s.sessions.erase(found);
  return call.Return(NV_ENC_SUCCESS);
}

// ---- the exports ----

NVENCSTATUS GetMaxSupportedVersion(uint32_t* version) {
  NVENC_CALL("NvEncodeAPIGetMaxSupportedVersion");
  if (!version) return call.Return(NV_ENC_ERR_INVALID_PTR);
  *version = s.caps.maxVersion;
  return call.Return(NV_ENC_SUCCESS);
}

// Fills in the functions a client calls from then on. With a wrong version the list is left
// untouched, and entries not assigned here keep what the caller had in them.
NVENCSTATUS CreateInstance(NV_ENCODE_API_FUNCTION_LIST* list) {
  NVENC_CALL("NvEncodeAPICreateInstance");
  if (!list) return call.Return(NV_ENC_ERR_INVALID_PTR);
  if (list->version != NV_ENCODE_API_FUNCTION_LIST_VER)
    return call.Return(NV_ENC_ERR_INVALID_VERSION);
  list->nvEncOpenEncodeSessionEx = &OpenEncodeSessionEx;
  list->nvEncGetEncodeGUIDCount = &GetEncodeGUIDCount;
  list->nvEncGetEncodeGUIDs = &GetEncodeGUIDs;
  list->nvEncGetEncodePresetConfigEx = &GetEncodePresetConfigEx;
  list->nvEncInitializeEncoder = &InitializeEncoder;
  list->nvEncCreateBitstreamBuffer = &CreateBitstreamBuffer;
  list->nvEncDestroyBitstreamBuffer = &DestroyBitstreamBuffer;
  list->nvEncRegisterResource = &RegisterResource;
  list->nvEncUnregisterResource = &UnregisterResource;
  list->nvEncMapInputResource = &MapInputResource;
  list->nvEncUnmapInputResource = &UnmapInputResource;
  list->nvEncEncodePicture = &EncodePicture;
  list->nvEncLockBitstream = &LockBitstream;
  list->nvEncUnlockBitstream = &UnlockBitstream;
  list->nvEncReconfigureEncoder = &ReconfigureEncoder;
  list->nvEncDestroyEncoder = &DestroyEncoder;
  return call.Return(NV_ENC_SUCCESS);
}

}  // namespace

namespace sim {

// Sets the capabilities before the module becomes loadable, so a client that loads it at once
// already sees them. The exports are registered under the names a client looks up and are cast to
// the generic FARPROC, which the client casts back.
void InstallNvenc(NvencCapabilities capabilities) {
  SetCapabilities(std::move(capabilities));
  win32::sim::RegisterModule(
      "nvEncodeAPI64.dll",
      {{"NvEncodeAPIGetMaxSupportedVersion",
        reinterpret_cast<win32::FARPROC>(&GetMaxSupportedVersion)},
       {"NvEncodeAPICreateInstance", reinterpret_cast<win32::FARPROC>(&CreateInstance)}});
}

// Replaces the whole set and leaves running encoders alone: the capabilities are read when a
// session is opened, queried or initialised, not when it encodes.
void SetCapabilities(NvencCapabilities capabilities) {
  auto& s = S();
  std::lock_guard lock(s.mutex);
  s.caps = std::move(capabilities);
}

}  // namespace sim
}  // namespace gpu
