#pragma once

// Audio endpoints: the default render and capture endpoint per role, and the policy object that
// sets them. The endpoints and defaults live in audio.json under the root, shared by every
// process. A render endpoint activates an audio client (shared mode) when an audio engine runs
// in the process (win32/internal/AudioEngine.h): the driver frameworks' stand-in has one, which
// streams to the endpoint's driver. Also the audio resampler class (created only to learn that the audio stack works) and
// the media platform's start-up export of "mfplat.dll" (looked up, never needed to run).

#include "win32/Com.h"

namespace win32 {

enum EDataFlow : int { eRender = 0, eCapture = 1 };
enum ERole : int { eConsole = 0, eMultimedia = 1, eCommunications = 2 };

constexpr CLSID CLSID_MMDeviceEnumerator = {
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
constexpr CLSID CLSID_PolicyConfig = {
    0x870AF99C, 0x171D, 0x4F9E, {0xAF, 0x0D, 0xE6, 0x3D, 0xF4, 0x0C, 0x2B, 0xC9}};

// The audio resampler; the stand-in's object answers IUnknown only.
constexpr CLSID CLSID_CResamplerMediaObject = {
    0xf447b69e, 0x1884, 0x4a7e, {0x80, 0x55, 0x34, 0x6f, 0x74, 0xd6, 0xed, 0xb3}};

constexpr ULONG MF_VERSION = 0x00020070;
constexpr DWORD MFSTARTUP_FULL = 0;
// Exported by "mfplat.dll" (hide the module or the export to play a system without the media
// platform); S_OK, or the fault's code.
HRESULT MFStartup(ULONG version, DWORD flags);

using REFERENCE_TIME = LONGLONG;  // in 100 ns

#pragma pack(push, 1)
struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
};
struct WAVEFORMATEXTENSIBLE {
  WAVEFORMATEX Format;
  union {
    WORD wValidBitsPerSample;
    WORD wSamplesPerBlock;
    WORD wReserved;
  } Samples;
  DWORD dwChannelMask;
  GUID SubFormat;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);

constexpr WORD WAVE_FORMAT_PCM = 1;
constexpr WORD WAVE_FORMAT_IEEE_FLOAT = 3;
constexpr WORD WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

enum AUDCLNT_SHAREMODE : int { AUDCLNT_SHAREMODE_SHARED = 0, AUDCLNT_SHAREMODE_EXCLUSIVE = 1 };
constexpr DWORD AUDCLNT_STREAMFLAGS_EVENTCALLBACK = 0x00040000;
constexpr DWORD AUDCLNT_BUFFERFLAGS_SILENT = 0x2;

constexpr HRESULT AUDCLNT_E_NOT_INITIALIZED = static_cast<HRESULT>(0x88890001);
constexpr HRESULT AUDCLNT_E_ALREADY_INITIALIZED = static_cast<HRESULT>(0x88890002);
constexpr HRESULT AUDCLNT_E_DEVICE_INVALIDATED = static_cast<HRESULT>(0x88890004);
constexpr HRESULT AUDCLNT_E_NOT_STOPPED = static_cast<HRESULT>(0x88890005);
constexpr HRESULT AUDCLNT_E_BUFFER_TOO_LARGE = static_cast<HRESULT>(0x88890006);
constexpr HRESULT AUDCLNT_E_OUT_OF_ORDER = static_cast<HRESULT>(0x88890007);
constexpr HRESULT AUDCLNT_E_UNSUPPORTED_FORMAT = static_cast<HRESULT>(0x88890008);
constexpr HRESULT AUDCLNT_E_INVALID_SIZE = static_cast<HRESULT>(0x88890009);
constexpr HRESULT AUDCLNT_E_DEVICE_IN_USE = static_cast<HRESULT>(0x8889000A);
constexpr HRESULT AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED = static_cast<HRESULT>(0x8889000E);
constexpr HRESULT AUDCLNT_E_ENDPOINT_CREATE_FAILED = static_cast<HRESULT>(0x8889000F);
constexpr HRESULT AUDCLNT_E_SERVICE_NOT_RUNNING = static_cast<HRESULT>(0x88890010);
constexpr HRESULT AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED = static_cast<HRESULT>(0x88890011);
constexpr HRESULT AUDCLNT_E_EVENTHANDLE_NOT_SET = static_cast<HRESULT>(0x88890014);
constexpr HRESULT AUDCLNT_E_BUFFER_SIZE_ERROR = static_cast<HRESULT>(0x88890016);

// A stream to a render endpoint, shared mode (the engine mixes; here each client has its own
// stream on the endpoint's driver). Methods not listed are left out of the stand-in.
struct IAudioClient : IUnknown {
  static constexpr IID kIid = {
      0x1CB9AD4C, 0xDBFA, 0x4C32, {0xB1, 0x78, 0xC2, 0xF5, 0x68, 0xA7, 0x03, 0xB2}};
  virtual HRESULT Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags,
                             REFERENCE_TIME bufferDuration, REFERENCE_TIME periodicity,
                             const WAVEFORMATEX* format, const GUID* session) = 0;
  virtual HRESULT GetBufferSize(UINT* frames) = 0;
  virtual HRESULT GetCurrentPadding(UINT* frames) = 0;
  // The endpoint's format, in memory from CoTaskMemAlloc (a WAVEFORMATEXTENSIBLE).
  virtual HRESULT GetMixFormat(WAVEFORMATEX** format) = 0;
  virtual HRESULT Start() = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT SetEventHandle(HANDLE event) = 0;
  virtual HRESULT GetService(const IID& iid, void** object) = 0;
};

struct IAudioRenderClient : IUnknown {
  static constexpr IID kIid = {
      0xF294ACFC, 0x3146, 0x4483, {0xA7, 0xBF, 0xAD, 0xDC, 0xA7, 0xC2, 0x60, 0xE2}};
  virtual HRESULT GetBuffer(UINT frames, BYTE** data) = 0;
  virtual HRESULT ReleaseBuffer(UINT frames, DWORD flags) = 0;
};

struct IMMDevice : IUnknown {
  static constexpr IID kIid = {
      0xD666063F, 0x1587, 0x4E43, {0x81, 0xF1, 0xB9, 0x48, 0xE8, 0x07, 0x36, 0x3F}};
  // IAudioClient on a render endpoint; AUDCLNT_E_SERVICE_NOT_RUNNING without an audio engine
  // in the process, E_NOINTERFACE for anything else.
  virtual HRESULT Activate(const IID& iid, DWORD clsContext, void* parameters, void** object) = 0;
  // The endpoint's id in memory from CoTaskMemAlloc.
  virtual HRESULT GetId(LPWSTR* id) = 0;
};

struct IMMDeviceEnumerator : IUnknown {
  static constexpr IID kIid = {
      0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
  // HRESULT_FROM_WIN32(ERROR_NOT_FOUND) when the flow has no default for the role.
  virtual HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** device) = 0;
};

struct IPolicyConfig : IUnknown {
  static constexpr IID kIid = {
      0xF8679F50, 0x850A, 0x41CF, {0x9C, 0x72, 0x43, 0x0F, 0x29, 0x02, 0x90, 0xC8}};
  // Makes the endpoint the default of its flow for the role; an unknown id gives
  // HRESULT_FROM_WIN32(ERROR_NOT_FOUND).
  virtual HRESULT SetDefaultEndpoint(LPCWSTR id, ERole role) = 0;
};

}  // namespace win32
