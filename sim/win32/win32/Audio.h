#pragma once

// Audio endpoints: the default render and capture endpoint per role, and the policy object that
// sets them. The endpoints and defaults live in audio.json under the root, shared by every
// process. Also the audio resampler class (created only to learn that the audio stack works) and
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

struct IMMDevice : IUnknown {
  static constexpr IID kIid = {
      0xD666063F, 0x1587, 0x4E43, {0x81, 0xF1, 0xB9, 0x48, 0xE8, 0x07, 0x36, 0x3F}};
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
