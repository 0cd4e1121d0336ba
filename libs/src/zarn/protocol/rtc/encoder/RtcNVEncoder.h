#pragma once

// H.264, H.265 and AV1 on an NVIDIA GPU through the driver's encoder runtime
// ("nvEncodeAPI64.dll", API 12.2), loaded by name and used only through its function table.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "gpu/Nvenc.h"
#include "zarn/protocol/rtc/encoder/HwVideoEncoder.h"
#include "zarn/protocol/rtc/encoder/RtcVideoEncoderCollection.h"

namespace zarn {

// The name of a runtime status as the published interface spells it (0 to 25), else
// "NV_ENC_ERR_UNKNOWN".
std::string NvEncStatusName(int32_t status);

// Loads the runtime into `functions`; false (with the reason logged) when it is missing, older
// than API 12.2 or incomplete.
bool LoadNvEncodeApi(const LogComponentPtr& log,
                     gpu::nvenc::NV_ENCODE_API_FUNCTION_LIST& functions);

// H.273 code points as the runtime's colour fields take them.
uint32_t ToNvEncColorPrimaries(int32_t primaries);
uint32_t ToNvEncTransferCharacteristics(int32_t transfer);
uint32_t ToNvEncMatrixCoefficients(int32_t matrix);

struct NvEncOutputFrame {
  std::vector<uint8_t> bytes;
  int32_t pictureType = 0;
  int32_t averageQp = 0;
};

class RtcNVEncoder : public HwVideoEncoder {
 public:
  static constexpr uint32_t kNvidiaVendor = 0x10de;

  // (bitrate threshold in bit/s, minimum QP) of every codec but AV1, and of AV1, with the
  // codecs' maximum QP.
  static const EncoderQualityTracker::QualityTable& MinQpTable(VideoCodec codec);
  static int32_t MaxQp(VideoCodec codec);

  // Textures of the encode size in the runtime's input format (NV12 or B8G8R8A8), whatever is
  // asked.
  class NVEncoderBitmapFactory : public BitmapStorageFactory {
   public:
    NVEncoderBitmapFactory(dx::ID3D11Device* device, gpu::nvenc::NV_ENC_BUFFER_FORMAT format,
                           Size size);
    std::shared_ptr<BitmapStorageInterface> Create(PixelFormat format, Size size,
                                                   Align align) override;

   private:
    dx::ComPtr<dx::ID3D11Device> device_;
    gpu::nvenc::NV_ENC_BUFFER_FORMAT format_;
    Size size_;
  };

  RtcNVEncoder(const LogComponentPtr& parent, VideoCodec codec);
  ~RtcNVEncoder() override;

  RtcVideoEncoderInfo GetEncoderInfo() override;
  void Release() override;

  bool InitEncoder(PixelFormat format, Size size, const colorspace::ColorSpaceInfo& colorSpace,
                   int64_t bitrate, int32_t frameRate) override;
  bool ConfigureSession(const gpu::nvenc::GUID& encodeGuid, const gpu::nvenc::GUID& presetGuid,
                        const colorspace::ColorSpaceInfo& colorSpace, int64_t bitrate,
                        int32_t frameRate);
  bool CreateBitstreamBuffer();
  bool EncodeTexture(dx::ID3D11Texture2D* texture, NvEncOutputFrame& out, bool keyFrame,
                     bool cacheRegistration);
  void Reconfigure(int32_t bitrate, int32_t frameRate) override;

  size_t RegisteredTextures() const { return registered_.size(); }
  const gpu::nvenc::NV_ENC_CONFIG& Config() const { return config_; }
  const gpu::nvenc::NV_ENC_INITIALIZE_PARAMS& InitializeParams() const { return initParams_; }

 protected:
  bool Initialised() const override { return initialized_; }
  const char* InitFailedText() const override { return "Could not init nvenc"; }
  HwEncoderCompositor* Compositor() override { return compositor_.get(); }
  bool EncodeTexture(dx::ID3D11Texture2D* texture, bool keyFrame, bool cache, Output& out) override;
  const char* EmptyOutputText() const override { return "empty out packet"; }

 private:
  int32_t MinQpForLevel() const;

  dx::ComPtr<dx::ID3D11Device> device_;
  void* session_ = nullptr;
  gpu::nvenc::NV_ENCODE_API_FUNCTION_LIST functions_{};
  gpu::nvenc::NV_ENC_INITIALIZE_PARAMS initParams_{};
  gpu::nvenc::NV_ENC_CONFIG config_{};
  gpu::nvenc::NV_ENC_BUFFER_FORMAT bufferFormat_ = gpu::nvenc::NV_ENC_BUFFER_FORMAT_UNDEFINED;
  gpu::nvenc::NV_ENC_OUTPUT_PTR bitstream_ = nullptr;
  bool initialized_ = false;
  std::unordered_map<dx::ID3D11Texture2D*, gpu::nvenc::NV_ENC_REGISTERED_PTR> registered_;
  int32_t lastBitrate_ = 0, lastFrameRate_ = 0;
  std::unique_ptr<HwEncoderCompositor> compositor_;
};

class RtcNVEncoderFactoryImpl {
 public:
  explicit RtcNVEncoderFactoryImpl(const LogComponentPtr& parent);
  std::unique_ptr<RtcVideoEncoderInterface> Create(const std::string& id);
  std::vector<RtcVideoEncoderDescription> GetEncoders();
  static std::vector<RtcVideoEncoderDescription> ProbeEncoders();

 private:
  LogComponentPtr log_;
  std::mutex mutex_;
  bool probed_ = false;
  std::vector<RtcVideoEncoderDescription> encoders_;
};

// The NVIDIA collection: "nv.1" (H.264), "nv.2" (H.265, also 4:4:4) and "nv.3" (AV1), as far as
// the GPU offers them; probed once.
class RtcNVEncoderFactory : public RtcVideoEncoderCollection {
 public:
  explicit RtcNVEncoderFactory(const LogComponentPtr& parent);
  std::unique_ptr<RtcVideoEncoderInterface> Create(const std::string& id) override;
  std::vector<RtcVideoEncoderDescription> GetEncoders() override;

 private:
  std::unique_ptr<RtcNVEncoderFactoryImpl> impl_;
};

}  // namespace zarn
