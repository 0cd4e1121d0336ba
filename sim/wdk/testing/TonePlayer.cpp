/*
 * Plays a sine wave through the default render endpoint and counts the frames it wrote. PlayTone
 * works through COM in a fixed order: enumerator, device, client, then the client's setup, so that
 * the event and the renderer are ready before the first fill and Start. After that each signal of
 * the event leads to another fill, until the time is up or a call fails.
 */
#include "wdk/testing/TonePlayer.h"

#include <cmath>
#include <memory>
#include <numbers>

#include "win32/Audio.h"
#include "win32/Com.h"
#include "win32/Handles.h"
#include "win32/Sync.h"

namespace wdk::testing {

namespace {

// Makes unique_ptr drop a COM reference instead of deleting the object; unique_ptr does not call
// it for a null pointer.
struct Release {
  void operator()(win32::IUnknown* object) const { object->Release(); }
};
template <class T>
using ComPtr = std::unique_ptr<T, Release>;
using win32::BYTE;
using win32::HANDLE;
using win32::UINT;
using win32::WORD;

}  // namespace

uint64_t PlayTone(double frequency, std::chrono::milliseconds duration,
                  std::chrono::steady_clock::time_point* started) {
  if (win32::CoInitializeEx(nullptr, win32::COINIT_MULTITHREADED) < 0) return 0;
  // Declared before the smart pointers and so destroyed after them: the client and the renderer
  // are released while COM is still up.
  struct Uninitialize {
    ~Uninitialize() { win32::CoUninitialize(); }
  } uninitialize;
  win32::IMMDeviceEnumerator* enumerator = nullptr;
  if (win32::CoCreateInstance(win32::CLSID_MMDeviceEnumerator, nullptr, win32::CLSCTX_ALL,
                              win32::IMMDeviceEnumerator::kIid,
                              reinterpret_cast<void**>(&enumerator)) != win32::S_OK)
    return 0;
  win32::IMMDevice* device = nullptr;
  enumerator->GetDefaultAudioEndpoint(win32::eRender, win32::eConsole, &device);
  enumerator->Release();
  if (!device) return 0;
  void* object = nullptr;
  device->Activate(win32::IAudioClient::kIid, win32::CLSCTX_ALL, nullptr, &object);
  device->Release();
  const ComPtr<win32::IAudioClient> client(static_cast<win32::IAudioClient*>(object));
  if (!client) return 0;
  win32::WAVEFORMATEX* mix = nullptr;
  if (client->GetMixFormat(&mix) != win32::S_OK) return 0;
  const win32::WAVEFORMATEXTENSIBLE format = *reinterpret_cast<win32::WAVEFORMATEXTENSIBLE*>(mix);
  win32::CoTaskMemFree(mix);
  HANDLE event = win32::CreateEventW(nullptr, win32::FALSE, win32::FALSE, nullptr);
  void* render = nullptr;
  UINT bufferFrames = 0;
  // 200 ms of sound ahead: this thread runs at an ordinary priority, and on a busy machine it
  // can be kept off the processor for longer than a short buffer lasts.
  if (client->Initialize(win32::AUDCLNT_SHAREMODE_SHARED, win32::AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                         2'000'000, 0, &format.Format, nullptr) != win32::S_OK ||
      client->SetEventHandle(event) != win32::S_OK ||
      client->GetService(win32::IAudioRenderClient::kIid, &render) != win32::S_OK ||
      client->GetBufferSize(&bufferFrames) != win32::S_OK) {
    win32::CloseHandle(event);
    return 0;
  }
  const ComPtr<win32::IAudioRenderClient> renderer(static_cast<win32::IAudioRenderClient*>(render));
  const WORD channels = format.Format.nChannels;
  // Runs on across fills, so the sine's phase does not jump where one fill ends and the next
  // begins.
  uint64_t frame = 0;
  auto fill = [&] {
    UINT padding = 0;
    BYTE* data = nullptr;
    if (client->GetCurrentPadding(&padding) != win32::S_OK) return false;
    // Only the free part is filled: of 9600 frames with 9120 still queued, 480 are written.
    const UINT frames = bufferFrames - padding;
    if (renderer->GetBuffer(frames, &data) != win32::S_OK) return false;
    auto* samples = reinterpret_cast<int32_t*>(data);
    for (UINT f = 0; f < frames; ++f, ++frame) {
      const double x = std::sin(2 * std::numbers::pi * frequency * static_cast<double>(frame) /
                                format.Format.nSamplesPerSec);
      // Each channel gets the same sample, at half of full scale: the peak is 2^30, well within 32
      // bits.
      for (WORD c = 0; c < channels; ++c)
        samples[f * channels + c] = static_cast<int32_t>(x * 0x40000000);
    }
    return renderer->ReleaseBuffer(frames, 0) == win32::S_OK;
  };
  bool ok = fill() && client->Start() == win32::S_OK;
  if (started) *started = std::chrono::steady_clock::now();
  const auto end = std::chrono::steady_clock::now() + duration;
  // A signal that stays away for a second ends the tone early rather than hanging the caller.
  while (ok && std::chrono::steady_clock::now() < end)
    ok = win32::WaitForSingleObject(event, 1000) == win32::WAIT_OBJECT_0 && fill();
  client->Stop();
  win32::CloseHandle(event);
  // Includes frames that were still queued at Stop, so it can exceed what was heard.
  return frame;
}

}  // namespace wdk::testing
