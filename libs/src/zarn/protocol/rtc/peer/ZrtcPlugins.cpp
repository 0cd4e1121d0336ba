/*
 * Connects library callbacks to the virtual operations of the plug-in bases. Each SetupCallbacks
 * runs from its base's constructor and registers lambdas that capture `this`; results travel back
 * through out pointers, because the callbacks themselves return nothing. Two helpers move format
 * lists across the boundary, one in each direction. References change hands here, so whether a
 * handle is adopted, retained or detached decides if it is released exactly once.
 */
#include "zarn/protocol/rtc/peer/ZrtcPlugins.h"

namespace zrtc {
namespace {

// Moves the first `count` formats into `out`, each with its reference; the rest are released
// with the vector.
void HandOver(std::vector<SdpVideoFormat> formats, int32_t count, ZRTC_SdpVideoFormatOpaque** out) {
  // Without an array nothing is detached, so every format is released with the vector.
  if (out == nullptr) return;
  // Stops at the shorter of the two. With count 3 and two formats, out[0] and out[1] are written
  // and out[2] is left as the library passed it; a negative count writes nothing.
  for (int32_t i = 0; i < count && static_cast<size_t>(i) < formats.size(); ++i) {
    out[i] = formats[static_cast<size_t>(i)].Detach();
  }
}

// Asks for the number first, then has `get` fill an array of that size. The encoder and decoder
// factories share it by passing their own pair of library functions.
template <typename Count, typename Get>
std::vector<SdpVideoFormat> BuiltIn(Count count, Get get) {
  const int32_t n = count();
  if (n <= 0) return {};
  // Slots start as null, so one that `get` does not fill becomes an empty wrapper and the entries
  // after it keep their index.
  std::vector<ZRTC_SdpVideoFormatOpaque*> handles(static_cast<size_t>(n), nullptr);
  get(n, handles.data());
  std::vector<SdpVideoFormat> formats;
  formats.reserve(handles.size());
  // False adopts the reference that comes with each handle; retaining here would leave one too
  // many on every format.
  for (ZRTC_SdpVideoFormatOpaque* h : handles) formats.emplace_back(h, false);
  return formats;
}

}  // namespace

// The lambdas call pure virtual operations on `this`, so the handle must not reach the library
// until the derived constructor has finished.
void ZarnVideoEncoderBase::SetupCallbacks() {
  ZRTC_ZarnVideoEncoderOpaque* h = handle();
  // If creation gave no handle, nothing is registered and the object stays inert.
  if (h == nullptr) return;
  encode_.Register(h, &ZRTC_AddCallback_ZarnVideoEncoder_Encode,
                   [this](const ZRTC_EncodeInfo* info, ZRTC_Video_ErrorCode* result) {
                     *result = Encode(info);
                   });
  initEncode_.Register(h, &ZRTC_AddCallback_ZarnVideoEncoder_InitEncode,
                       [this](const ZRTC_VideoEncoderInitInfo* info, ZRTC_Video_ErrorCode* result) {
                         *result = InitEncode(info);
                       });
  setRates_.Register(h, &ZRTC_AddCallback_ZarnVideoEncoder_SetRates,
                     [this](const ZRTC_RateControlParameters* rates) { SetRates(rates); });
  packetLossRateUpdate_.Register(h, &ZRTC_AddCallback_ZarnVideoEncoder_PacketLossRateUpdate,
                                 [this](float rate) { OnPacketLossRateUpdate(rate); });
  rttUpdate_.Register(h, &ZRTC_AddCallback_ZarnVideoEncoder_RttUpdate,
                      [this](int64_t rtt) { OnRttUpdate(rtt); });
  lossNotification_.Register(
      h, &ZRTC_AddCallback_ZarnVideoEncoder_LossNotification,
      [this](const ZRTC_PacketLossNotification* loss) { OnLossNotification(loss); });
  // Only forwards the library's request; it does not destroy this object. For encoders made by the
  // factory below, that happens in the done call.
  release_.Register(h, &ZRTC_AddCallback_ZarnVideoEncoder_Release, [this] { Release(); });
}

std::vector<SdpVideoFormat> ZarnVideoEncoderFactory::GetBuiltInSupportedVideoFormats() {
  return BuiltIn(&ZRTC_ZarnVideoEncoderFactory_GetNumBuiltInSupportedVideoFormats,
                 &ZRTC_ZarnVideoEncoderFactory_GetBuiltInSupportedVideoFormats);
}

void ZarnVideoEncoderFactoryBase::SetupCallbacks() {
  ZRTC_ZarnVideoEncoderFactoryOpaque* h = handle();
  if (h == nullptr) return;
  create_.Register(h, &ZRTC_AddCallback_ZarnVideoEncoderFactory_OnCreateVideoEncoder,
                   [this](ZRTC_SdpVideoFormatOpaque* format, ZRTC_ZarnVideoEncoderOpaque** out) {
                     *out = nullptr;
                     std::unique_ptr<ZarnVideoEncoder> encoder;
                     {
                       // The handle is borrowed from the library, so the wrapper retains it and
                       // gives that reference back when the inner block ends, before the encoder
                       // is handed over.
                       SdpVideoFormat wrapped(format, true);
                       encoder = CreateVideoEncoder(wrapped);
                     }
                     if (encoder == nullptr) return;
                     // Leaves the unique_ptr without deleting; otherwise the encoder would be
                     // destroyed when this lambda returns, with its handle already passed out.
                     ZarnVideoEncoder* raw = encoder.release();
                     // The library owns the encoder from here; its done call ends it.
                     raw->OnWebrtcDone([raw] { delete raw; });
                     *out = raw->handle();
                   });
  supportedFormats_.Register(h, &ZRTC_AddCallback_ZarnVideoEncoderFactory_OnGetSupportedFormats,
                             [this](int32_t count, ZRTC_SdpVideoFormatOpaque** out) {
                               // The list is built afresh on every request, and the formats that
                               // fit are detached from it, so the library ends up with their
                               // references.
                               HandOver(GetSupportedFormats(), count, out);
                             });
}

std::vector<SdpVideoFormat> ZarnVideoDecoderFactory::GetBuiltInSupportedVideoFormats() {
  return BuiltIn(&ZRTC_ZarnVideoDecoderFactory_GetNumBuiltInSupportedVideoFormats,
                 &ZRTC_ZarnVideoDecoderFactory_GetBuiltInSupportedVideoFormats);
}

// Follows the encoder factory step for step, including the null result when no decoder is made.
void ZarnVideoDecoderFactoryBase::SetupCallbacks() {
  ZRTC_ZarnVideoDecoderFactoryOpaque* h = handle();
  if (h == nullptr) return;
  create_.Register(h, &ZRTC_AddCallback_ZarnVideoDecoderFactory_OnCreateVideoDecoder,
                   [this](ZRTC_SdpVideoFormatOpaque* format, ZRTC_ZarnVideoDecoderOpaque** out) {
                     *out = nullptr;
                     std::unique_ptr<ZarnVideoDecoder> decoder;
                     {
                       SdpVideoFormat wrapped(format, true);
                       decoder = CreateVideoDecoder(wrapped);
                     }
                     if (decoder == nullptr) return;
                     ZarnVideoDecoder* raw = decoder.release();
                     // Nothing on this side holds the decoder any longer, so the done call is what
                     // deletes it.
                     raw->OnWebrtcDone([raw] { delete raw; });
                     *out = raw->handle();
                   });
  supportedFormats_.Register(h, &ZRTC_AddCallback_ZarnVideoDecoderFactory_OnGetSupportedFormats,
                             [this](int32_t count, ZRTC_SdpVideoFormatOpaque** out) {
                               HandOver(GetSupportedFormats(), count, out);
                             });
}

void ZarnVideoEncoderSelectorBase::SetupCallbacks() {
  ZRTC_ZarnVideoEncoderSelectorOpaque* h = handle();
  if (h == nullptr) return;
  // The format is passed on as a bare handle, with no reference taken for the implementer.
  currentEncoder_.Register(h, &ZRTC_AddCallback_ZarnVideoEncoderSelector_OnCurrentEncoder,
                           [this](ZRTC_SdpVideoFormatOpaque* format) { OnCurrentEncoder(format); });
  // The returned handle is written as it is, with no reference added, so the one it carries passes
  // to the library. Null is passed on too.
  availableBitrate_.Register(
      h, &ZRTC_AddCallback_ZarnVideoEncoderSelector_OnAvailableBitrate,
      [this](int64_t bps, ZRTC_SdpVideoFormatOpaque** out) { *out = OnAvailableBitrate(bps); });
  resolutionChange_.Register(h, &ZRTC_AddCallback_ZarnVideoEncoderSelector_OnResolutionChange,
                             [this](int32_t w, int32_t hgt, ZRTC_SdpVideoFormatOpaque** out) {
                               *out = OnResolutionChange(w, hgt);
                             });
  encoderBroken_.Register(h, &ZRTC_AddCallback_ZarnVideoEncoderSelector_OnEncoderBroken,
                          [this](ZRTC_SdpVideoFormatOpaque** out) { *out = OnEncoderBroken(); });
}

void EventLogOutputBase::SetupCallbacks() {
  ZRTC_EventLogOutputOpaque* h = handle();
  if (h == nullptr) return;
  // The callback has no result slot, so the bool from Write ends here; IsActive is the one answer
  // an output gives the library.
  write_.Register(h, &ZRTC_AddCallback_EventLogOutput_OnWrite,
                  [this](const uint8_t* data, uint64_t size) { Write(data, size); });
  isActive_.Register(h, &ZRTC_AddCallback_EventLogOutput_IsActive,
                     [this](bool* active) { *active = IsActive(); });
  flush_.Register(h, &ZRTC_AddCallback_EventLogOutput_OnFlush, [this] { Flush(); });
}

}  // namespace zrtc
