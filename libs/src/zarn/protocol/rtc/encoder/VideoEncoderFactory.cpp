/*
 * Gathers the host's video encoders once and answers format, list and creation requests from that
 * result. Methods that need it first call InitSupportedFormatsIfNeeded, which fills the
 * collections, descriptions, formats and router under mutex_; they do not change afterwards, so
 * later reads take no lock. CreateVideoEncoder wraps a proxy from the router, and the router gets
 * concrete encoders through its callback to CreateEncoderBackend, which asks the hook and then the
 * collections. SetControl and SetMaxEncoderThreads only store their value when they come before
 * that first use, and initialisation picks it up.
 */
#include "zarn/protocol/rtc/encoder/VideoEncoderFactory.h"

#include <algorithm>
#include <map>
#include <utility>

#include "zarn/platform/win/core/CpuFeatures.h"
#include "zarn/protocol/rtc/encoder/AV1AOMEncoder.h"
#include "zarn/protocol/rtc/encoder/RtcAMDEncoder.h"
#include "zarn/protocol/rtc/encoder/RtcIntelEncoder.h"
#include "zarn/protocol/rtc/encoder/RtcNVEncoder.h"
#include "zarn/protocol/rtc/encoder/RtcVPXEncoder.h"
#include "zarn/protocol/rtc/encoder/RtcVideoEncoderZRTCWrapper.h"

namespace zarn {

namespace {

const std::map<std::string, std::string>& EncoderAliases() {
  // Built on the first call and shared from then on. Whole ids are matched, case included:
  // "nv.h264" becomes "nv.1" and "amd.enc.av1" becomes "amd.enc.3", while "nv.1" is no key and so
  // stays as it is.
  static const std::map<std::string, std::string> aliases = [] {
    std::map<std::string, std::string> table;
    for (const char* family : {"vt.", "nv.", "amd.enc.", "intel.enc.", "inteld.", "nvd.", "amd."}) {
      table[std::string(family) + "h264"] = std::string(family) + "1";
      table[std::string(family) + "h265"] = std::string(family) + "2";
      table[std::string(family) + "av1"] = std::string(family) + "3";
    }
    return table;
  }();
  return aliases;
}

// By the format's number, named or not; 255 for a number without a depth, so that any depth
// limit leaves it out.
int BitsPerChannel(PixelFormat format) {
  switch (static_cast<int32_t>(format)) {
    case 1:
      return 1;
    case 2:
      return 2;
    case 3:
      return 4;
    case 6:
    case 7:
      return 5;
    case 4:
    case 5:
    case 8:
    case 9:
    case 10:
    case 11:
    case 14:
    case 15:
    case 16:
    case 17:
    case 25:
      return 8;
    case 18:
    case 19:
    case 20:
    case 26:
      return 10;
    case 21:
    case 22:
      return 12;
    case 27:
    case 28:
      return 16;
    default:
      return 255;
  }
}

// A format outside these six maps to Invalid, and GetVideoEncoders still adds that entry instead
// of skipping it.
rtcproto::SetDesktopCaptureDisplayMesg::EncodingFormat EncodingFormatOf(PixelFormat format) {
  using F = rtcproto::SetDesktopCaptureDisplayMesg;
  switch (format) {
    case PixelFormat::I420:
      return F::Format_420_8bit;
    case PixelFormat::I420_10bit:
      return F::Format_420_10bit;
    case PixelFormat::I420_12bit:
      return F::Format_420_12bit;
    case PixelFormat::I444:
      return F::Format_444_8bit;
    case PixelFormat::I444_10bit:
      return F::Format_444_10bit;
    case PixelFormat::I444_12bit:
      return F::Format_444_12bit;
    default:
      return F::Invalid;
  }
}

}  // namespace

std::string NormalizeEncoderId(const std::string& id) {
  const auto& aliases = EncoderAliases();
  auto it = aliases.find(id);
  return it == aliases.end() ? id : it->second;
}

VideoEncoderFactory::VideoEncoderFactory(LogComponentPtr parent)
    : log_(parent->CreateChild("rtc_venc_f")), defaultSoftwareOrder_(DefaultSoftwareEncoders()) {
  LogSoftwareOrder();
}

VideoEncoderFactory::VideoEncoderFactory(
    LogComponentPtr parent, std::vector<std::shared_ptr<RtcVideoEncoderCollection>> collections)
    : log_(parent->CreateChild("rtc_venc_f")),
      collectionsGiven_(true),
      collections_(std::move(collections)),
      defaultSoftwareOrder_(DefaultSoftwareEncoders()) {
  LogSoftwareOrder();
}

VideoEncoderFactory::~VideoEncoderFactory() = default;

void VideoEncoderFactory::LogSoftwareOrder() {
  if (!CpuHasFeature(kCpuAvx2)) {
    log_->Log(Logger::Info, "CPU doesn't support AVX2, prefer vpx as default");
  }
}

std::vector<std::pair<std::string, VideoCodec>> VideoEncoderFactory::DefaultSoftwareEncoders() {
  // AV1 is the better codec, but without AVX2 its encoder is too slow to lead.
  static const std::vector<std::pair<std::string, VideoCodec>> withAvx2 = {
      {AV1AOMEncoder::kId, VideoCodec::AV1}, {RtcVPXEncoder::kId, VideoCodec::VP8}};
  static const std::vector<std::pair<std::string, VideoCodec>> withoutAvx2 = {
      {RtcVPXEncoder::kId, VideoCodec::VP8}, {AV1AOMEncoder::kId, VideoCodec::AV1}};
  return CpuHasFeature(kCpuAvx2) ? withAvx2 : withoutAvx2;
}

namespace {

// Only H264 and H265 carry parameters. The other codecs get an empty map, so two encoders of one
// codec yield equal formats.
zrtc::SdpVideoFormat MakeSdpVideoFormat(VideoCodec codec) {
  std::map<std::string, std::string> parameters;
  if (codec == VideoCodec::H264) {
    parameters = {{"packetization-mode", "1"}, {"profile-level-id", "42e01f"}};
  } else if (codec == VideoCodec::H265) {
    parameters = {{"packetization-mode", "1"}, {"profile-level-id", "42001f"}};
  }
  return zrtc::SdpVideoFormat(EncoderIdRegistry::NameForId(codec), parameters);
}

}  // namespace

std::vector<std::shared_ptr<RtcVideoEncoderCollection>> VideoEncoderFactory::CreateCollections(
    const LogComponentPtr& logger, unsigned maxThreads) {
  return {std::make_shared<RtcNVEncoderFactory>(logger),
          std::make_shared<RtcAMDEncoderFactory>(logger),
          std::make_shared<RtcIntelEncoderFactory>(logger),
          std::make_shared<RtcVPXEncoderFactory>(logger, static_cast<int32_t>(maxThreads)),
          std::make_shared<RtcAV1AOMEncoderFactory>(logger)};
}

void VideoEncoderFactory::InitSupportedFormatsIfNeeded() {
  std::lock_guard lock(mutex_);
  // Checked under the lock, so a second caller waits until the first has filled everything and
  // then returns at once.
  if (initialised_) return;
  initialised_ = true;
  // The flag decides, not an empty list: a caller that passes no collections gets a factory
  // without local encoders.
  if (!collectionsGiven_) {
    // The lower bound of 1 also keeps a negative limit from turning into a huge unsigned number in
    // the cast.
    collections_ = CreateCollections(log_, static_cast<unsigned>(std::max(maxThreads_, 1)));
  }
  for (const auto& collection : collections_) {
    auto encoders = collection->GetEncoders();
    descriptions_.insert(descriptions_.end(), encoders.begin(), encoders.end());
  }
  for (const auto& description : descriptions_) {
    if (description.id != RtcVPXEncoder::kId && description.id != AV1AOMEncoder::kId) {
      log_->Log(Logger::Info, "Encoder: {}", description.id);
    }
  }
  // The default software encoders first, in their order, then every other encoder in
  // collection order: one format per encoder.
  std::vector<RtcVideoEncoderDescription> left = descriptions_;
  // Works on a copy, so descriptions_ keeps collection order for the other methods. With AVX2,
  // descriptions of H264, VP8 and AV1 encoders give the formats AV1, VP8, H264.
  for (const auto& [id, codec] : defaultSoftwareOrder_) {
    for (auto it = left.begin(); it != left.end();) {
      // An entry with codec None would match on the id alone.
      if (it->id == id && (codec == VideoCodec::None || it->codec == codec)) {
        supportedFormats_.push_back(MakeSdpVideoFormat(it->codec));
        // erase returns the next element, so the iterator advances by itself only when nothing was
        // removed.
        it = left.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& description : left) {
    supportedFormats_.push_back(MakeSdpVideoFormat(description.codec));
  }
  // The callback holds a bare this, so it may run only while the factory lives. It also locks
  // mutex_, which is held here and not recursive, so it must not run before this method returns.
  router_ = std::make_shared<EncoderRouter>(
      log_, descriptions_, [this](const std::string& id) { return CreateEncoderBackend(id); });
  // Covers a control that was set before the router existed; later ones reach the router straight
  // from SetControl.
  if (control_) router_->SetControl(control_);
}

// Only the format's name picks the codec; its parameters are not read here. The result is null for
// an unknown name and when the router has no proxy for the codec. Otherwise the wrapper owns the
// proxy.
std::unique_ptr<zrtc::ZarnVideoEncoder> VideoEncoderFactory::CreateVideoEncoder(
    zrtc::SdpVideoFormat& format) {
  InitSupportedFormatsIfNeeded();
  const std::string name = format.GetName();
  // Codec names are matched exactly: "h264" is no codec.
  const auto codec = static_cast<VideoCodec>(VideoCodecFromName(name));
  if (codec == VideoCodec::None) {
    log_->Log(Logger::Error, "Invalid codec: {}", name);
    return nullptr;
  }
  std::unique_ptr<EncoderRouterProxy> proxy = router_->CreateProxy(codec);
  if (!proxy) return nullptr;
  return std::make_unique<RtcVideoEncoderZRTCWrapper>(log_, std::move(proxy));
}

std::vector<zrtc::SdpVideoFormat> VideoEncoderFactory::GetSupportedFormats() {
  InitSupportedFormatsIfNeeded();
  return supportedFormats_;
}

void VideoEncoderFactory::SetControl(std::shared_ptr<RtcControl> control) {
  std::shared_ptr<EncoderRouter> router;
  {
    // The router is copied under the lock but called after it is released, because its callback
    // into CreateEncoderBackend takes the same mutex. Without a router yet, storing control_ is
    // enough.
    std::lock_guard lock(mutex_);
    control_ = control;
    router = router_;
  }
  if (router) router->SetControl(std::move(control));
}

rtcproto::VideoEncoders VideoEncoderFactory::GetVideoEncoders(int maxBitDepth) {
  InitSupportedFormatsIfNeeded();
  rtcproto::VideoEncoders encoders;
  for (const auto& description : descriptions_) {
    log_->Log(Logger::Debug, "Adding encoder id: {}", description.id);
    auto* info = encoders.add_encoders();
    info->set_id(description.id);
    // Kinds 1 and 2 are cast by number, so the description's values must agree with the message's
    // enum; any other kind is sent as unknown.
    info->set_encoder_type(
        description.kind == 1 || description.kind == 2
            ? static_cast<rtcproto::VideoEncoderInfo::EncoderType>(description.kind)
            : rtcproto::VideoEncoderInfo::EncoderTypeUnknown);
    const auto codec = static_cast<int32_t>(description.codec);
    // Codecs also go over by number: 1 to 5 are cast, while 0 or 6 becomes unknown.
    info->set_codec(codec >= 1 && codec <= 5
                        ? static_cast<rtcproto::VideoEncoderInfo::VideoCodec>(codec)
                        : rtcproto::VideoEncoderInfo::VideoCodecUnknown);
    for (PixelFormat format : description.pixelFormats) {
      // With a limit of 8, a 10-bit format is skipped (10 > 8) and an 8-bit one stays. A negative
      // limit skips the test, so even formats rated 255 are kept.
      if (maxBitDepth >= 0 && BitsPerChannel(format) > maxBitDepth) continue;
      info->add_encoding_formats(EncodingFormatOf(format));
    }
  }
  return encoders;
}

VideoCodec VideoEncoderFactory::GetCodecForEncoderId(const std::string& encoderId) {
  InitSupportedFormatsIfNeeded();
  for (const auto& description : descriptions_) {
    // The id is compared as given. Aliases are not resolved here, so a caller holding one needs
    // NormalizeEncoderId first.
    if (description.id == encoderId) return description.codec;
  }
  return VideoCodec::None;
}

// Does not trigger initialisation, since that is where the value is read, once, to make the
// collections.
void VideoEncoderFactory::SetMaxEncoderThreads(int maxThreads) {
  std::lock_guard lock(mutex_);
  maxThreads_ = maxThreads;
}

void VideoEncoderFactory::SetPreferredEncoders(const std::vector<std::string>& encoderIds) {
  // The router exists only after initialisation, so this call also fixes the thread limit.
  InitSupportedFormatsIfNeeded();
  router_->SetPreferredEncoders(encoderIds);
}

std::unique_ptr<RtcVideoEncoderInterface> VideoEncoderFactory::CreateEncoderBackend(
    const std::string& encoderId) {
  InitSupportedFormatsIfNeeded();
  std::unique_ptr<RtcVideoEncoderInterface> encoder;
  bool handled = false;
  // Raised without mutex_ held, so a slot may call back into the factory. An encoder left by a
  // slot that does not set handled is discarded on return, and the collections decide.
  CreateEncoderHook(encoderId, encoder, handled);
  if (handled) return encoder;
  // The first collection that returns an encoder wins, so their order settles any id that two of
  // them could make.
  for (const auto& collection : collections_) {
    if (auto created = collection->Create(encoderId)) return created;
  }
  log_->Log(Logger::Error, "Could not create encoder backend: {}", encoderId);
  return nullptr;
}

}  // namespace zarn
