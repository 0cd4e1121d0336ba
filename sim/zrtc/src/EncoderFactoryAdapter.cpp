/*
 * Lets host code stand in as the engine's video encoder factory, and lists the formats of the
 * engine's own built-in factory. When the engine asks for formats or an encoder, the adapter calls
 * the host's registered callbacks and turns the handles they write back into engine values.
 * Handles carry references across this border, so each path must balance them: TakeFormats
 * releases what the host wrote, and GiveFormats hands new references to the caller. Callbacks are
 * registered on the host's factory object, which the adapter keeps alive with a reference of its
 * own.
 */
#include <vector>

#include "EncoderAdapter.h"
#include "EncoderFactoryAdapter.h"
#include "Export.h"
#include "Journal.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"

namespace zrtcimpl {
namespace {

// Both the length of the handle array and the room told to the callback, so the two must stay
// equal.
constexpr int32_t kFormatRoom = 64;

class EncoderFactoryAdapter final : public webrtc::VideoEncoderFactory {
 public:
  explicit EncoderFactoryAdapter(EncoderFactoryObject* factory) : factory_(factory) {
    factory_->AddRef();
  }
  ~EncoderFactoryAdapter() override { factory_->Release(); }

  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    // Zeroed because TakeFormats reads all 64 entries: one the host leaves unwritten must be null,
    // and if nothing is written the list is empty.
    ZRTC_SdpVideoFormatOpaque* handles[kFormatRoom] = {};
    factory_->supported->Invoke(kFormatRoom, handles);
    return TakeFormats(handles, kFormatRoom, "ZarnVideoEncoderFactory supported formats");
  }

  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(
      const webrtc::SdpVideoFormat& format) override {
    // The creation reference is held across the callback and dropped right after it, so a host
    // that keeps the format longer needs a reference of its own.
    auto* lent = new FormatObject(format);
    ZRTC_ZarnVideoEncoderOpaque* out = nullptr;
    factory_->create->Invoke(Give<ZRTC_SdpVideoFormatOpaque>(lent), &out);
    lent->Release();
    if (out == nullptr) {
      JournalLine("ZarnVideoEncoderFactory made no encoder for " + format.name);
      return nullptr;
    }
    auto* encoder = As<EncoderObject>(out, "ZarnVideoEncoderFactory create");
    if (encoder == nullptr) {
      return nullptr;
    }
    JournalLine("ZarnVideoEncoderFactory made an encoder for " + format.name);
    return MakeEncoderAdapter(encoder);
  }

 private:
  EncoderFactoryObject* const factory_;
};

// Built on the first call and then kept for the whole process, so the returned reference stays
// valid and the count and the list given to the host agree.
const std::vector<webrtc::SdpVideoFormat>& BuiltInFormats() {
  static const auto* formats = new std::vector<webrtc::SdpVideoFormat>(
      webrtc::CreateBuiltinVideoEncoderFactory()->GetSupportedFormats());
  return *formats;
}

}  // namespace

std::vector<webrtc::SdpVideoFormat> TakeFormats(ZRTC_SdpVideoFormatOpaque* const* handles,
                                                int32_t room, const char* who) {
  std::vector<webrtc::SdpVideoFormat> formats;
  bool ended = false;
  // Runs through the whole room even after a null. With room 3 and entries A, null, B, the result
  // is just A, but both A and B are released.
  for (int32_t i = 0; i < room; ++i) {
    if (handles[i] == nullptr) {
      ended = true;
      continue;
    }
    // Every written format carries a reference, also those after the first null.
    auto* f = As<FormatObject>(handles[i], who);
    if (f != nullptr) {
      // The format is copied out before Release, which may destroy the object that holds it.
      if (!ended) formats.push_back(f->format);
      f->Release();
    }
  }
  return formats;
}

int32_t GiveFormats(const std::vector<webrtc::SdpVideoFormat>& formats, int32_t count,
                    ZRTC_SdpVideoFormatOpaque** out, const char* function) {
  // A count of 0 with a null array is accepted and writes nothing.
  if (count < 0 || (count > 0 && out == nullptr)) {
    JournalLine(std::string(function) + " refused: room " + std::to_string(count));
    return 0;
  }
  int32_t written = 0;
  // Stops at the smaller of the two sizes: of 5 formats, count 3 writes 3, while count 8 writes 5
  // and leaves the last three entries untouched.
  for (; written < count && written < static_cast<int32_t>(formats.size()); ++written) {
    out[written] = Give<ZRTC_SdpVideoFormatOpaque>(new FormatObject(formats[written]));
  }
  return written;
}

std::unique_ptr<webrtc::VideoEncoderFactory> MakeEncoderFactoryAdapter(
    EncoderFactoryObject* factory) {
  return std::make_unique<EncoderFactoryAdapter>(factory);
}

}  // namespace zrtcimpl

using namespace zrtcimpl;

ZRTC_EXPORT ZRTC_ZarnVideoEncoderFactoryOpaque* ZRTC_ZarnVideoEncoderFactory_Create(void) {
  if (ShouldFail("ZRTC_ZarnVideoEncoderFactory_Create")) {
    return nullptr;
  }
  return Give<ZRTC_ZarnVideoEncoderFactoryOpaque>(new EncoderFactoryObject);
}

ZRTC_EXPORT void* ZRTC_AddCallback_ZarnVideoEncoderFactory_OnCreateVideoEncoder(
    ZRTC_ZarnVideoEncoderFactoryOpaque* factory, void* context,
    ZRTC_ZarnVideoEncoderFactory_OnCreateVideoEncoder fn) {
  auto* f = As<EncoderFactoryObject>(
      factory, "ZRTC_AddCallback_ZarnVideoEncoderFactory_OnCreateVideoEncoder");
  return f == nullptr || fn == nullptr ? nullptr : f->create->Register(context, fn);
}

ZRTC_EXPORT void* ZRTC_AddCallback_ZarnVideoEncoderFactory_OnGetSupportedFormats(
    ZRTC_ZarnVideoEncoderFactoryOpaque* factory, void* context,
    ZRTC_ZarnVideoEncoderFactory_OnGetSupportedFormats fn) {
  auto* f = As<EncoderFactoryObject>(
      factory, "ZRTC_AddCallback_ZarnVideoEncoderFactory_OnGetSupportedFormats");
  return f == nullptr || fn == nullptr ? nullptr : f->supported->Register(context, fn);
}

ZRTC_EXPORT int32_t ZRTC_ZarnVideoEncoderFactory_GetNumBuiltInSupportedVideoFormats(void) {
  return static_cast<int32_t>(BuiltInFormats().size());
}

ZRTC_EXPORT int32_t ZRTC_ZarnVideoEncoderFactory_GetBuiltInSupportedVideoFormats(
    int32_t count, ZRTC_SdpVideoFormatOpaque** formats) {
  return GiveFormats(BuiltInFormats(), count, formats,
                     "ZRTC_ZarnVideoEncoderFactory_GetBuiltInSupportedVideoFormats");
}
