// The control side's drivers: host objects driven the way the engine drives them.
#include <cstring>
#include <mutex>

#include "DataChannelObject.h"
#include "EncoderAdapter.h"
#include "EncoderFactoryAdapter.h"
#include "Engine.h"
#include "EventLogOutputAdapter.h"
#include "Export.h"
#include "Journal.h"
#include "NativeFrameBuffer.h"
#include "PeerConnectionObject.h"
#include "SelectorObject.h"
#include "StringObject.h"
#include "VideoSinkObject.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "zrtc/ZrtcSim.h"

namespace zrtcimpl {

// Declared outside the unnamed namespace so that it refers to the function defined elsewhere in
// zrtcimpl; inside, it would declare a separate local one.
void EngineLog(int32_t code, const std::string& text);

namespace {

// Stands in the engine's place towards one host encoder: it owns the adapter around that encoder,
// drives it through the webrtc::VideoEncoder interface and receives the output as the adapter's
// callback. The output is only counted, and Taken reports the counts.
class EncoderDriver final : public Object, public webrtc::EncodedImageCallback {
 public:
  static constexpr Kind kKind = Kind::SimDriver;
  explicit EncoderDriver(EncoderObject* encoder)
      : Object(kKind), encoder_(MakeEncoderAdapter(encoder)) {
    encoder_->RegisterEncodeCompleteCallback(this);
  }

  Result OnEncodedImage(const webrtc::EncodedImage& image,
                        const webrtc::CodecSpecificInfo* specific) override {
    // Images may be reported on another thread than the one calling Taken, so the counters are
    // kept under the mutex.
    std::lock_guard lock(mutex_);
    ++images_;
    // codecSpecific is a union, so its H264 member may be read only after the codec type has been
    // checked. An image of another codec leaves the last H.264 mode in place.
    if (specific && specific->codecType == webrtc::kVideoCodecH264)
      h264Packetization_ = specific->codecSpecific.H264.packetization_mode ==
                                   webrtc::H264PacketizationMode::SingleNalUnit
                               ? "single-nal-unit"
                               : "non-interleaved";
    keys_ += image._frameType == webrtc::VideoFrameType::kVideoFrameKey ? 1 : 0;
    bytes_ += image.size();
    return Result(Result::OK);
  }
  void OnDroppedFrame(DropReason) override {
    std::lock_guard lock(mutex_);
    ++drops_;
  }

  int32_t Init(int32_t codec, int32_t width, int32_t height, int32_t startKbps) {
    if (!encoder_) return ZRTC_UNINITIALIZED;
    webrtc::VideoCodec settings;
    settings.codecType = EngineCodec(codec);
    // The narrowing keeps the value because ZRTC_Sim_EncoderDriver_Init admits sizes from 1 to
    // 16384 only.
    settings.width = static_cast<uint16_t>(width);
    settings.height = static_cast<uint16_t>(height);
    settings.startBitrate = static_cast<unsigned>(startKbps);
    // The ceiling is four times the start rate: a start of 500 kbps allows up to 2000.
    settings.maxBitrate = static_cast<unsigned>(startKbps * 4);
    settings.maxFramerate = 30;
    settings.qpMax = 56;
    settings.mode = webrtc::VideoCodecMode::kScreensharing;
    // The settings say no loss notification, one core and a payload of at most 1200 bytes.
    return LibraryCode(encoder_->InitEncode(
        &settings,
        webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), 1, 1200)));
  }
  int32_t Encode(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer, int64_t timestampUs,
                 int32_t type) {
    if (!encoder_) return ZRTC_UNINITIALIZED;
    // RTP video time runs at 90 kHz, hence the factor 9 / 100 from microseconds: 1,000,000 us
    // gives 90,000 and 33,333 us gives 2,999. The cast to 32 bits wraps, as RTP timestamps do.
    webrtc::VideoFrame frame = webrtc::VideoFrame::Builder()
                                   .set_video_frame_buffer(std::move(buffer))
                                   .set_timestamp_us(timestampUs)
                                   .set_timestamp_rtp(static_cast<uint32_t>(timestampUs * 9 / 100))
                                   .build();
    // One entry, for the single stream. Type 1 asks for a key frame; any other number means a
    // delta frame.
    std::vector<webrtc::VideoFrameType> types{type == 1 ? webrtc::VideoFrameType::kVideoFrameKey
                                                        : webrtc::VideoFrameType::kVideoFrameDelta};
    return LibraryCode(encoder_->Encode(frame, &types));
  }
  void SetRates(int64_t bitrateBps, double fps) {
    if (!encoder_) return;
    webrtc::VideoBitrateAllocation allocation;
    // The whole rate goes to spatial layer 0, temporal layer 0, in bits per second, whereas Init
    // takes kilobits.
    allocation.SetBitrate(0, 0, static_cast<uint32_t>(bitrateBps));
    encoder_->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, fps));
  }
  // Gives text such as "images=3 keys=1 drops=0 bytes=4200 h264=single-nal-unit"; the last part is
  // absent until an H.264 image has come. The counts run from the driver's creation and are not
  // reset by reading.
  std::string Taken() {
    std::lock_guard lock(mutex_);
    return "images=" + std::to_string(images_) + " keys=" + std::to_string(keys_) +
           " drops=" + std::to_string(drops_) + " bytes=" + std::to_string(bytes_) +
           (h264Packetization_.empty() ? "" : " h264=" + h264Packetization_);
  }
  // Destroys the adapter while the driver and its counts live on: Taken still answers, Init and
  // Encode then return ZRTC_UNINITIALIZED, and SetRates does nothing.
  void Done() { encoder_.reset(); }

 private:
  ~EncoderDriver() override = default;
  // By member order encoder_ would be destroyed after the mutex and counters. Dropping it here
  // means that a callback made during its teardown still finds them alive.
  void LastReleased() override { encoder_.reset(); }

  std::unique_ptr<webrtc::VideoEncoder> encoder_;
  std::mutex mutex_;
  int64_t images_ = 0, keys_ = 0, drops_ = 0, bytes_ = 0;
  std::string h264Packetization_;  // how the engine packetises the last H.264 image
};

EncoderDriver* Driver(void* handle, const char* function) {
  return static_cast<EncoderDriver*>(CheckHandle(handle, Kind::SimDriver, function));
}

// Returns only after the task has run on the signalling thread, which is why the callers may
// capture their locals by reference.
void OnSignal(std::function<void()> task) {
  rtc::Thread* signal = Engine::Get().signal();
  if (signal->IsCurrent()) {
    task();
  } else {
    signal->BlockingCall(task);
  }
}

}  // namespace
}  // namespace zrtcimpl

using namespace zrtcimpl;

// True means that the event name was known, not that a callback was there to receive it, since
// Invoke's result is not used. The value is a state number for "connection" and "signaling", and
// the event id for "negotiation".
ZRTC_EXPORT bool ZRTC_Sim_FireConnection(ZRTC_PeerConnectionOpaque* pc, const char* event,
                                         int64_t value) {
  static constexpr const char* kFn = "ZRTC_Sim_FireConnection";
  auto* p = As<PeerConnectionObject>(pc, kFn);
  if (p == nullptr || event == nullptr) return false;
  const std::string e = event;
  const int state = static_cast<int>(value);
  if (e == "connection") {
    OnSignal([&] { p->onConnectionChange->Invoke(state); });
  } else if (e == "signaling") {
    OnSignal([&] { p->onSignalingChange->Invoke(state); });
  } else if (e == "negotiation") {
    OnSignal([&] { p->onNegotiationNeeded->Invoke(static_cast<uint32_t>(value)); });
  } else {
    JournalLine(std::string(kFn) + " refused: event " + e);
    return false;
  }
  return true;
}

ZRTC_EXPORT bool ZRTC_Sim_FireDataChannel(ZRTC_DataChannelOpaque* channel, const char* event,
                                          int64_t value, const void* data, uint64_t size) {
  static constexpr const char* kFn = "ZRTC_Sim_FireDataChannel";
  auto* d = As<DataChannelObject>(channel, kFn);
  if (d == nullptr || event == nullptr) return false;
  const std::string e = event;
  if (e == "state") {
    OnSignal([&] { d->onStateChange->Invoke(static_cast<int>(value)); });
  } else if (e == "bufferedAmount") {
    OnSignal([&] { d->onBufferedAmountChange->Invoke(static_cast<uint64_t>(value)); });
  } else if (e == "message" && (data != nullptr || size == 0)) {
    // As the engine does, a message waits until a message callback is registered.
    const webrtc::DataBuffer buffer(
        rtc::CopyOnWriteBuffer(static_cast<const uint8_t*>(data), static_cast<size_t>(size)),
        value != 0);
    // A nonzero value marks the message as binary. Null data is accepted with size 0, as an empty
    // message; null with a nonzero size matches no branch and is refused.
    OnSignal([&] { d->Arrive(buffer); });
  } else if (e == "sendError" && value >= 0 &&
             value <= static_cast<int64_t>(webrtc::RTCErrorType::OPERATION_ERROR_WITH_DATA) &&
             (data != nullptr || size == 0)) {
    // value: the engine's error type (0 is no error); the bytes: its text.
    webrtc::RTCError error(static_cast<webrtc::RTCErrorType>(value),
                           std::string(static_cast<const char*>(data),
                                       data == nullptr ? 0 : static_cast<size_t>(size)));
    OnSignal([&] { d->RaiseSendError(std::move(error)); });
  } else {
    JournalLine(std::string(kFn) + " refused: event " + e);
    return false;
  }
  return true;
}

// Unlike the connection and channel events, the frame is delivered on the caller's thread, and the
// result is what Invoke returned.
ZRTC_EXPORT bool ZRTC_Sim_FireSinkFrame(ZRTC_VideoSinkOpaque* sink,
                                        const ZRTC_VideoFrameInfo* frame) {
  auto* s = As<SinkObject>(sink, "ZRTC_Sim_FireSinkFrame");
  return s != nullptr && frame != nullptr && s->adapter->onFrame->Invoke(frame);
}

ZRTC_EXPORT ZRTC_PeerConnectionStatsOpaque* ZRTC_Sim_MakeStats(const char* json) {
  return MakeStats(json == nullptr ? std::string("[]") : std::string(json));
}

// Null means a bad handle or a question outside 0 to 2; an empty string means that the selector
// named no format.
ZRTC_EXPORT ZRTC_StringOpaque* ZRTC_Sim_AskSelector(ZRTC_ZarnVideoEncoderSelectorOpaque* selector,
                                                    int question, int64_t a, int64_t b) {
  auto* s = As<SelectorObject>(selector, "ZRTC_Sim_AskSelector");
  if (s == nullptr || question < 0 || question > 2) return nullptr;
  auto answer = s->Ask(question, a, b);
  return MakeString(answer ? answer->name : std::string());
}

ZRTC_EXPORT ZRTC_StringOpaque* ZRTC_Sim_EncoderFactorySupported(
    ZRTC_ZarnVideoEncoderFactoryOpaque* f) {
  auto* factory = As<EncoderFactoryObject>(f, "ZRTC_Sim_EncoderFactorySupported");
  if (factory == nullptr) return nullptr;
  std::string names;
  // The adapter is a temporary that may be gone before the first pass. The loop relies on
  // GetSupportedFormats returning its vector by value. The names are joined as in "H264,VP8".
  for (const auto& format : MakeEncoderFactoryAdapter(factory)->GetSupportedFormats()) {
    names += (names.empty() ? "" : ",") + format.name;
  }
  return MakeString(names);
}

ZRTC_EXPORT bool ZRTC_Sim_EncoderFactoryCreate(ZRTC_ZarnVideoEncoderFactoryOpaque* f,
                                               const char* name) {
  auto* factory = As<EncoderFactoryObject>(f, "ZRTC_Sim_EncoderFactoryCreate");
  if (factory == nullptr || name == nullptr) return false;
  // The format has a name and no parameters. The encoder made is destroyed at once; only whether
  // one came back is reported.
  return MakeEncoderFactoryAdapter(factory)->CreateVideoEncoder(webrtc::SdpVideoFormat(name)) !=
         nullptr;
}

ZRTC_EXPORT void* ZRTC_Sim_EncoderDriver_Create(ZRTC_ZarnVideoEncoderOpaque* encoder) {
  auto* e = As<EncoderObject>(encoder, "ZRTC_Sim_EncoderDriver_Create");
  // Converted to Object* before it becomes void*: the driver has two bases, and an untyped pointer
  // can only be turned back correctly if both sides agree on which base it addresses.
  return e == nullptr ? nullptr : static_cast<Object*>(new EncoderDriver(e));
}

ZRTC_EXPORT int32_t ZRTC_Sim_EncoderDriver_Init(void* driver, int32_t codec, int32_t width,
                                                int32_t height, int32_t startKbps) {
  auto* d = Driver(driver, "ZRTC_Sim_EncoderDriver_Init");
  // A bad handle and a bad size give the same code, and neither reaches the encoder.
  if (d == nullptr || width <= 0 || height <= 0 || width > 16384 || height > 16384) {
    return ZRTC_ERR_PARAMETER;
  }
  return d->Init(codec, width, height, startKbps);
}

ZRTC_EXPORT int32_t ZRTC_Sim_EncoderDriver_Encode(void* driver, ZRTC_VideoFrameBufferOpaque* buffer,
                                                  int64_t timestampUs, int32_t frameType) {
  static constexpr const char* kFn = "ZRTC_Sim_EncoderDriver_Encode";
  auto* d = Driver(driver, kFn);
  auto* b = As<BufferObject>(buffer, kFn);
  if (d == nullptr || b == nullptr) return ZRTC_ERR_PARAMETER;
  return d->Encode(b->buffer, timestampUs, frameType);
}

ZRTC_EXPORT void ZRTC_Sim_EncoderDriver_SetRates(void* driver, int64_t bitrateBps, double fps) {
  if (auto* d = Driver(driver, "ZRTC_Sim_EncoderDriver_SetRates")) d->SetRates(bitrateBps, fps);
}

ZRTC_EXPORT ZRTC_StringOpaque* ZRTC_Sim_EncoderDriver_Taken(void* driver) {
  auto* d = Driver(driver, "ZRTC_Sim_EncoderDriver_Taken");
  return d == nullptr ? nullptr : MakeString(d->Taken());
}

ZRTC_EXPORT void ZRTC_Sim_EncoderDriver_Done(void* driver) {
  if (auto* d = Driver(driver, "ZRTC_Sim_EncoderDriver_Done")) d->Done();
}

ZRTC_EXPORT bool ZRTC_Sim_EventLogWrite(ZRTC_EventLogOutputOpaque* output, const void* data,
                                        uint64_t size) {
  auto* o = As<EventLogOutputObject>(output, "ZRTC_Sim_EventLogWrite");
  if (o == nullptr || (data == nullptr && size != 0)) return false;
  // The adapter is made for this one write and does not outlive the call, so nothing of it carries
  // over to the next write.
  return MakeEventLogOutput(o)->Write(
      absl::string_view(static_cast<const char*>(data), static_cast<size_t>(size)));
}

ZRTC_EXPORT bool ZRTC_Sim_EventLogIsActive(ZRTC_EventLogOutputOpaque* output) {
  auto* o = As<EventLogOutputObject>(output, "ZRTC_Sim_EventLogIsActive");
  // False covers both an inactive output and a handle that fails the check.
  return o != nullptr && o->IsActive();
}

ZRTC_EXPORT void ZRTC_Sim_EventLogFlush(ZRTC_EventLogOutputOpaque* output) {
  if (auto* o = As<EventLogOutputObject>(output, "ZRTC_Sim_EventLogFlush")) o->flush->Invoke();
}

ZRTC_EXPORT void ZRTC_Sim_Log(int32_t code, const char* text) {
  EngineLog(code, text == nullptr ? std::string() : std::string(text));
}
