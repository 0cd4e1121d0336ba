/*
 * Each plug-in comes in two layers. The lower class adopts a new library object and holds
 * protected callback slots; for all but the decoder, a Base class above it fills those slots from
 * its constructor, leaving the operations to the implementer. A factory links the layers at run
 * time: it makes an encoder or decoder on request and gives it to the library, whose done call
 * later deletes it.
 */
#pragma once

// Plug-in objects through which the zrtc library asks the host for video encoders, decoders,
// formats, encoder switches and event-log storage. Each base creates its library object,
// registers one callback per operation and forwards each call to a pure virtual operation.
// Every call arrives on a library thread; the bases neither post nor lock.

#include <memory>
#include <vector>

#include "zarn/protocol/rtc/peer/ZrtcObjects.h"

namespace zrtc {

class ZarnVideoEncoder : public Object<ZRTC_ZarnVideoEncoderOpaque> {
 public:
  // False adopts the reference that the create function returns, so the wrapper's own release
  // balances it.
  ZarnVideoEncoder() : Object(ZRTC_ZarnVideoEncoder_Create(), false) {}
  // Registered lambdas hold the address of this object, so a copy would leave the callbacks
  // pointing at the original. Declaring these also suppresses the implicit moves.
  ZarnVideoEncoder(const ZarnVideoEncoder&) = delete;
  ZarnVideoEncoder& operator=(const ZarnVideoEncoder&) = delete;

  // Raised once when the library is done with the encoder.
  void OnWebrtcDone(std::function<void()> fn) {
    // For an encoder made through ZarnVideoEncoderFactoryBase, the factory puts its deleting
    // function here after CreateVideoEncoder returns. Treat the slot as taken in that case.
    onWebrtcDone_.Register(handle(), &ZRTC_AddCallback_ZarnVideoEncoder_OnWebrtcDone,
                           std::move(fn));
  }

 protected:
  // Each slot holds one registration, and its template arguments must match the library's callback
  // signature. A trailing non-const pointer is where the answer is written.
  ScopedCallback<const ZRTC_EncodeInfo*, ZRTC_Video_ErrorCode*> encode_;
  ScopedCallback<const ZRTC_VideoEncoderInitInfo*, ZRTC_Video_ErrorCode*> initEncode_;
  ScopedCallback<const ZRTC_RateControlParameters*> setRates_;
  ScopedCallback<float> packetLossRateUpdate_;
  ScopedCallback<int64_t> rttUpdate_;
  ScopedCallback<const ZRTC_PacketLossNotification*> lossNotification_;
  ScopedCallback<ZRTC_EncoderInfo*> getEncoderInfo_;  // not registered: the encoder pushes it
  ScopedCallback<> release_;
  ScopedCallback<> onWebrtcDone_;
};

// One encoder. Outputs go back through ZRTC_ZarnVideoEncoder_OnEncodedImage,
// ZRTC_ZarnVideoEncoder_OnDroppedFrame and ZRTC_ZarnVideoEncoder_SetEncoderInfo on handle().
class ZarnVideoEncoderBase : public ZarnVideoEncoder {
 public:
  // The slots belong to the base class, so they are already constructed when this fills them.
  ZarnVideoEncoderBase() { SetupCallbacks(); }
  // The override shows that the destructor is virtual further down, which lets the factory delete
  // an encoder through a ZarnVideoEncoder pointer.
  ~ZarnVideoEncoderBase() override = default;

  // The returned code goes straight into the library's result slot when the call returns; it is
  // separate from any encoded image, which is delivered through the functions named above.
  virtual ZRTC_Video_ErrorCode Encode(const ZRTC_EncodeInfo* info) = 0;
  virtual ZRTC_Video_ErrorCode InitEncode(const ZRTC_VideoEncoderInitInfo* info) = 0;
  virtual void SetRates(const ZRTC_RateControlParameters* rates) = 0;
  virtual void OnPacketLossRateUpdate(float lossRate) = 0;
  virtual void OnRttUpdate(int64_t rttMs) = 0;
  virtual void OnLossNotification(const ZRTC_PacketLossNotification* loss) = 0;
  // A request from the library to the encoder, not the end of this object, which must still be
  // usable until the done call.
  virtual void Release() = 0;

 private:
  void SetupCallbacks();
};

class ZarnVideoDecoder : public Object<ZRTC_ZarnVideoDecoderOpaque> {
 public:
  ZarnVideoDecoder() : Object(ZRTC_ZarnVideoDecoder_Create(), false) {}
  ZarnVideoDecoder(const ZarnVideoDecoder&) = delete;
  ZarnVideoDecoder& operator=(const ZarnVideoDecoder&) = delete;

  // Carries the same duty as the encoder's: the decoder factory registers the function that
  // deletes the decoder here.
  void OnWebrtcDone(std::function<void()> fn) {
    onWebrtcDone_.Register(handle(), &ZRTC_AddCallback_ZarnVideoDecoder_OnWebrtcDone,
                           std::move(fn));
  }

 protected:
  // Nothing in this class fills these two slots; a derived decoder registers them on handle()
  // itself. Both answer through their last pointer, a bool for configure and an error code for
  // decode.
  ScopedCallback<const ZRTC_VideoDecoderSettings*, bool*> configure_;
  ScopedCallback<const ZRTC_DecodeInfo*, ZRTC_Video_ErrorCode*> decode_;
  ScopedCallback<> onWebrtcDone_;
};

class ZarnVideoEncoderFactory : public Object<ZRTC_ZarnVideoEncoderFactoryOpaque> {
 public:
  ZarnVideoEncoderFactory() : Object(ZRTC_ZarnVideoEncoderFactory_Create(), false) {}
  ZarnVideoEncoderFactory(const ZarnVideoEncoderFactory&) = delete;
  ZarnVideoEncoderFactory& operator=(const ZarnVideoEncoderFactory&) = delete;

  // The engine's own encoder formats, null entries kept in place.
  static std::vector<SdpVideoFormat> GetBuiltInSupportedVideoFormats();

 protected:
  // The first argument is a format handle borrowed for the call, the second receives the new
  // encoder's handle or null.
  ScopedCallback<ZRTC_SdpVideoFormatOpaque*, ZRTC_ZarnVideoEncoderOpaque**> create_;
  ScopedCallback<int32_t, ZRTC_SdpVideoFormatOpaque**> supportedFormats_;
};

class ZarnVideoEncoderFactoryBase : public ZarnVideoEncoderFactory {
 public:
  ZarnVideoEncoderFactoryBase() { SetupCallbacks(); }
  ~ZarnVideoEncoderFactoryBase() override = default;

  // The library owns what is returned; null: no encoder for this format.
  virtual std::unique_ptr<ZarnVideoEncoder> CreateVideoEncoder(SdpVideoFormat& format) = 0;
  // Put the preferred formats first: the library states how many it has room for, and those beyond
  // that number are released and never reach it.
  virtual std::vector<SdpVideoFormat> GetSupportedFormats() = 0;

 private:
  void SetupCallbacks();
};

class ZarnVideoDecoderFactory : public Object<ZRTC_ZarnVideoDecoderFactoryOpaque> {
 public:
  ZarnVideoDecoderFactory() : Object(ZRTC_ZarnVideoDecoderFactory_Create(), false) {}
  ZarnVideoDecoderFactory(const ZarnVideoDecoderFactory&) = delete;
  ZarnVideoDecoderFactory& operator=(const ZarnVideoDecoderFactory&) = delete;

  // Built the same way as the encoder list: a slot the library leaves unfilled stays in place as
  // an empty entry, so check an entry before using it.
  static std::vector<SdpVideoFormat> GetBuiltInSupportedVideoFormats();

 protected:
  ScopedCallback<ZRTC_SdpVideoFormatOpaque*, ZRTC_ZarnVideoDecoderOpaque**> create_;
  ScopedCallback<int32_t, ZRTC_SdpVideoFormatOpaque**> supportedFormats_;
};

class ZarnVideoDecoderFactoryBase : public ZarnVideoDecoderFactory {
 public:
  ZarnVideoDecoderFactoryBase() { SetupCallbacks(); }
  ~ZarnVideoDecoderFactoryBase() override = default;

  // Ownership is as for encoders: the result passes to the library, and null means no decoder. The
  // wrapper behind `format` ends right after the call, so copy it to keep the format and do not
  // store the reference.
  virtual std::unique_ptr<ZarnVideoDecoder> CreateVideoDecoder(SdpVideoFormat& format) = 0;
  virtual std::vector<SdpVideoFormat> GetSupportedFormats() = 0;

 private:
  void SetupCallbacks();
};

class ZarnVideoEncoderSelector : public Object<ZRTC_ZarnVideoEncoderSelectorOpaque> {
 public:
  ZarnVideoEncoderSelector() : Object(ZRTC_ZarnVideoEncoderSelector_Create(), false) {}
  ZarnVideoEncoderSelector(const ZarnVideoEncoderSelector&) = delete;
  ZarnVideoEncoderSelector& operator=(const ZarnVideoEncoderSelector&) = delete;

 protected:
  // A notification with no answer; the other three slots each end in a pointer for the format to
  // switch to.
  ScopedCallback<ZRTC_SdpVideoFormatOpaque*> currentEncoder_;
  ScopedCallback<int64_t, ZRTC_SdpVideoFormatOpaque**> availableBitrate_;
  ScopedCallback<int32_t, int32_t, ZRTC_SdpVideoFormatOpaque**> resolutionChange_;
  ScopedCallback<ZRTC_SdpVideoFormatOpaque**> encoderBroken_;
};

// Answers return a format handle carrying one reference for the library, or null to stay.
class ZarnVideoEncoderSelectorBase : public ZarnVideoEncoderSelector {
 public:
  ZarnVideoEncoderSelectorBase() { SetupCallbacks(); }
  ~ZarnVideoEncoderSelectorBase() override = default;

  // The handle is borrowed. Wrap it with SdpVideoFormat(format, true) to keep it beyond the call.
  virtual void OnCurrentEncoder(ZRTC_SdpVideoFormatOpaque* format) = 0;
  // To answer with a format held in an SdpVideoFormat, return its Detach(), which gives up the
  // wrapper's reference together with the handle. Returning handle() from a local wrapper would
  // release that reference before the library sees it.
  virtual ZRTC_SdpVideoFormatOpaque* OnAvailableBitrate(int64_t bitrateBps) = 0;
  virtual ZRTC_SdpVideoFormatOpaque* OnResolutionChange(int32_t width, int32_t height) = 0;
  virtual ZRTC_SdpVideoFormatOpaque* OnEncoderBroken() = 0;

 private:
  void SetupCallbacks();
};

class EventLogOutput : public Object<ZRTC_EventLogOutputOpaque> {
 public:
  EventLogOutput() : Object(ZRTC_EventLogOutput_Create(), false) {}
  EventLogOutput(const EventLogOutput&) = delete;
  EventLogOutput& operator=(const EventLogOutput&) = delete;

 protected:
  // The data arrives as a pointer and a byte count, not as a terminated string.
  ScopedCallback<const uint8_t*, uint64_t> write_;
  ScopedCallback<bool*> isActive_;
  ScopedCallback<> flush_;
};

class EventLogOutputBase : public EventLogOutput {
 public:
  EventLogOutputBase() { SetupCallbacks(); }
  ~EventLogOutputBase() override = default;

  // The result is not passed on to the library, so an output that can no longer store data has to
  // say so through IsActive.
  virtual bool Write(const uint8_t* data, uint64_t size) = 0;
  virtual bool IsActive() = 0;
  virtual void Flush() = 0;

 private:
  void SetupCallbacks();
};

}  // namespace zrtc
