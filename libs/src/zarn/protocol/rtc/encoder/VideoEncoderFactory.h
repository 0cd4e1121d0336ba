#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/config/StaticTables.h"
#include "zarn/protocol/messages/session_info.pb.h"
#include "zarn/protocol/rtc/encoder/EncoderRouter.h"
#include "zarn/protocol/rtc/encoder/RtcVideoEncoderCollection.h"
#include "zarn/protocol/rtc/encoder/RtcVideoEncoderInterface.h"
#include "zarn/protocol/rtc/encoder/VideoEncoderFactoryInterface.h"
#include "zarn/protocol/rtc/peer/ZrtcPlugins.h"
#include "zarn/protocol/rtc/session/RtcControlExtension.h"
#include "zarn/protocol/rtc/session/video/VideoDecoderFactory.h"

namespace zarn {

class RtcControl;

// The id an encoder alias stands for: the aliases ending ".h264", ".h265" and ".av1" of the
// known encoder families become the numbered ids ending ".1", ".2" and ".3"; any other text comes
// back unchanged.
std::string NormalizeEncoderId(const std::string& id);

// The session's video encoder factory, handed to the zrtc library. It gathers the local encoder
// collections, tells the library which formats the host sends, and answers each of the library's
// encoder requests with a zrtc encoder wrapper around a router proxy, which makes (and switches
// between) the encoders of the format's codec. Before it tries its own collections for a
// concrete encoder it raises CreateEncoderHook, so that a remote encoder (one that runs in the
// desktop proxy) can answer first. The collections are made once, on first use.
class VideoEncoderFactory : public VideoEncoderFactoryInterface {
 public:
  explicit VideoEncoderFactory(LogComponentPtr parent);
  // With the given collections instead of those of CreateCollections (tests).
  VideoEncoderFactory(LogComponentPtr parent,
                      std::vector<std::shared_ptr<RtcVideoEncoderCollection>> collections);
  ~VideoEncoderFactory() override;

  // The local encoder collections, each a fresh object, in the order NVIDIA, AMD, Intel, VP8
  // (which takes `maxThreads` as its thread limit), AV1. Making them probes nothing: a hardware
  // collection looks for its GPU runtime when first asked for its encoders.
  static std::vector<std::shared_ptr<RtcVideoEncoderCollection>> CreateCollections(
      const LogComponentPtr& logger, unsigned maxThreads);

  std::unique_ptr<zrtc::ZarnVideoEncoder> CreateVideoEncoder(zrtc::SdpVideoFormat& format) override;
  std::vector<zrtc::SdpVideoFormat> GetSupportedFormats() override;

  // The software encoders in the order they are offered: AV1 first on a processor with AVX2,
  // VP8 first otherwise.
  static std::vector<std::pair<std::string, VideoCodec>> DefaultSoftwareEncoders();

  // RtcControlExtension: the control the encoders it creates report to.
  void SetControl(std::shared_ptr<RtcControl> control) override;

  rtcproto::VideoEncoders GetVideoEncoders(int maxBitDepth) override;
  VideoCodec GetCodecForEncoderId(const std::string& encoderId) override;
  void SetMaxEncoderThreads(int maxThreads) override;
  void SetPreferredEncoders(const std::vector<std::string>& encoderIds) override;

  // The concrete encoder for one id: CreateEncoderHook first (a slot that sets `handled`
  // decides, even with no encoder), then the collections in order; none when nothing makes it.
  std::unique_ptr<RtcVideoEncoderInterface> CreateEncoderBackend(const std::string& encoderId);

 private:
  // Without AVX2, says once per factory why VP8 leads.
  void LogSoftwareOrder();
  // Makes the collections, descriptions, formats and router once; concurrent first callers wait.
  void InitSupportedFormatsIfNeeded();

  LogComponentPtr log_;
  std::mutex mutex_;
  std::shared_ptr<RtcControl> control_;
  int maxThreads_ = 16;
  bool initialised_ = false;
  bool collectionsGiven_ = false;
  std::vector<std::shared_ptr<RtcVideoEncoderCollection>> collections_;
  std::vector<RtcVideoEncoderDescription> descriptions_;
  std::vector<zrtc::SdpVideoFormat> supportedFormats_;
  std::shared_ptr<EncoderRouter> router_;
  const std::vector<std::pair<std::string, VideoCodec>> defaultSoftwareOrder_;
};

// The decoder factory handed to the library beside the encoder factory: the host decodes no
// video, so it makes no decoder, offers no format and ignores its settings.
class NullVideoDecoderFactory : public VideoDecoderFactory {
 public:
  std::unique_ptr<zrtc::ZarnVideoDecoder> CreateVideoDecoder(zrtc::SdpVideoFormat&) override {
    return nullptr;
  }
  std::vector<zrtc::SdpVideoFormat> GetSupportedFormats() override { return {}; }
  void SetThreads(int, bool) override {}
  void SetBitmapStorageFactory(std::shared_ptr<BitmapStorageFactory>) override {}
  void SetControl(std::shared_ptr<RtcControl>) override {}
};

}  // namespace zarn
