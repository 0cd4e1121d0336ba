/*
 * Encodes pictures to H.264, H.265 or AV1 with openh264, x265 and libaom behind one interface.
 * CodecCore::Create checks the settings and opens the core for the codec; only an opened core may
 * encode or be reconfigured. A BGRA or YUV picture first becomes planes in the shared planes_
 * member, then the codec's EncodePlanes fills the output with bytes, picture type and quantizer.
 * The cores are set up to give key pictures on request and to hold no pictures back. EncodeTexture
 * feeds a core straight from a Direct3D texture's memory.
 */
#include "gpu/internal/CodecCore.h"

#include <aom/aom_encoder.h>
// Its typed control wrappers call libaom directly; the codec core goes through AomControl.
#undef AOM_CTRL_USE_TYPE
// Each use in aomcx.h now expands to a typedef named after the control, so the header still
// compiles without defining functions that need libaom at link time.
#define AOM_CTRL_USE_TYPE(id, typ) typedef typ aom_codec_control_type_##id;
#include <aom/aomcx.h>
#include <libyuv.h>
#include <wels/codec_api.h>
#include <x265.h>

#include <algorithm>
#include <cstring>

#include "dx/internal/Textures.h"
#include "gpu/internal/CodecLibraries.h"

namespace gpu::detail {
namespace {

// The picture as planar YUV in buffers of its own, converted from BGRA.
class Planes {
 public:
  // Sizes the planes with strides equal to their widths. Subsampled chroma rounds up so that an
  // odd last column or row keeps its sample: a width of 5 gives (5 + 1) / 2 = 3.
  void Resize(int width, int height, bool chroma444) {
    width_ = width;
    height_ = height;
    chromaWidth_ = chroma444 ? width : (width + 1) / 2;
    chromaHeight_ = chroma444 ? height : (height + 1) / 2;
    chroma444_ = chroma444;
    y_.assign(static_cast<size_t>(width) * height, 0);
    u_.assign(static_cast<size_t>(chromaWidth_) * chromaHeight_, 0);
    v_.assign(u_.size(), 0);
  }
  void From(const uint8_t* bgra, int stride) {
    // Without this, Y() would still point at the luma of an earlier NV12 picture.
    lumaIn_ = nullptr;
    // libyuv names formats by the little-endian word, so its ARGB is B, G, R, A in memory.
    if (chroma444_)
      libyuv::ARGBToI444(bgra, stride, y_.data(), width_, u_.data(), chromaWidth_, v_.data(),
                         chromaWidth_, width_, height_);
    else
      libyuv::ARGBToI420(bgra, stride, y_.data(), width_, u_.data(), chromaWidth_, v_.data(),
                         chromaWidth_, width_, height_);
  }
  // False when the layout does not match the planes' chroma.
  bool FromYuv(YuvLayout layout, const uint8_t* y, const uint8_t* uv, int stride) {
    lumaIn_ = nullptr;
    if (layout == YuvLayout::NV12) {
      if (chroma444_) return false;
      // The codecs read the luma rows where they are (they copy the picture or finish with it
      // before the call returns); only the interleaved chroma is split.
      lumaIn_ = y;
      // Y() and YStride() switch to the caller's rows together; the pointer is good only while the
      // caller's picture is.
      lumaInStride_ = stride;
      libyuv::SplitUVPlane(uv, stride, u_.data(), chromaWidth_, v_.data(), chromaWidth_,
                           chromaWidth_, chromaHeight_);
      return true;
    }
    // Any other layout is read as packed 4:4:4, four bytes a pixel in the order V, U, Y and one
    // that is skipped. It all comes from y; uv is not used.
    if (!chroma444_) return false;
    for (int row = 0; row < height_; ++row) {
      const uint8_t* p = y + static_cast<size_t>(row) * stride;
      const size_t at = static_cast<size_t>(row) * width_;
      for (int x = 0; x < width_; ++x, p += 4) {
        v_[at + x] = p[0];
        u_[at + x] = p[1];
        y_[at + x] = p[2];
      }
    }
    return true;
  }
  // The codec structures take non-const pointers, hence the cast; borrowed luma belongs to the
  // caller and must not be written through this.
  uint8_t* Y() { return lumaIn_ ? const_cast<uint8_t*>(lumaIn_) : y_.data(); }
  uint8_t* U() { return u_.data(); }
  uint8_t* V() { return v_.data(); }
  int YStride() const { return lumaIn_ ? lumaInStride_ : width_; }
  int CStride() const { return chromaWidth_; }

 private:
  int width_ = 0, height_ = 0, chromaWidth_ = 0, chromaHeight_ = 0;
  bool chroma444_ = false;
  std::vector<uint8_t> y_, u_, v_;
  const uint8_t* lumaIn_ = nullptr;  // the caller's luma rows of the picture being encoded
  int lumaInStride_ = 0;
};

// A codec that encodes the picture's planes: BGRA and YUV pictures become planes first.
class PlanarCore : public CodecCore {
 public:
  // Final, like EncodeYuv, so every picture passes through planes_ and a codec supplies only
  // EncodePlanes.
  bool Encode(const uint8_t* bgra, int stride, bool forceIdr, EncodedPicture* out) final {
    planes_.From(bgra, stride);
    return EncodePlanes(forceIdr, out);
  }
  bool EncodeYuv(YuvLayout layout, const uint8_t* y, const uint8_t* uv, int stride, bool forceIdr,
                 EncodedPicture* out) final {
    // A layout that does not fit stops here: the codec does not see the picture and out is left
    // alone.
    return planes_.FromYuv(layout, y, uv, stride) && EncodePlanes(forceIdr, out);
  }

 protected:
  explicit PlanarCore(const CodecSettings& s) : CodecCore(s) {}
  virtual bool EncodePlanes(bool forceIdr, EncodedPicture* out) = 0;

  // Each core's Open gives the planes their size; until then they are empty.
  Planes planes_;
};

// ---- H.264: openh264 ----

class H264Core final : public PlanarCore {
 public:
  explicit H264Core(const CodecSettings& s) : PlanarCore(s) {}
  // The encoder exists even when Open failed at InitializeExt, so the test is on the pointer and
  // not on a successful Open.
  ~H264Core() override {
    if (encoder_) {
      encoder_->Uninitialize();
      WelsDestroySVCEncoder(encoder_);
    }
  }

  bool Open(std::string* error) {
    if (WelsCreateSVCEncoder(&encoder_) != 0 || !encoder_) {
      *error = "openh264: no encoder";
      return false;
    }
    int quiet = WELS_LOG_QUIET;
    encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    SEncParamExt p;
    // The defaults fill the whole structure first; the lines below change only what differs.
    encoder_->GetDefaultParams(&p);
    p.iUsageType = SCREEN_CONTENT_REAL_TIME;
    p.iPicWidth = settings_.width;
    p.iPicHeight = settings_.height;
    p.iTargetBitrate = static_cast<int>(settings_.bitrate);
    p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = static_cast<float>(settings_.frameRate);
    p.iSpatialLayerNum = 1;
    p.iTemporalLayerNum = 1;
    p.uiIntraPeriod = 0;  // key frames only when asked
    p.iMinQp = static_cast<int>(settings_.minQp);
    p.iMaxQp = 51;
    p.bEnableFrameSkip = false;  // every picture gives a frame
    p.iMultipleThreadIdc = 1;
    p.iEntropyCodingModeFlag = 0;  // CAVLC, as the slice reader below expects
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    // The one spatial layer carries its own size, rate and colour fields, so they repeat the
    // values of the whole picture.
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = settings_.width;
    layer.iVideoHeight = settings_.height;
    layer.fFrameRate = p.fMaxFrameRate;
    layer.iSpatialBitrate = p.iTargetBitrate;
    layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
    // SliceQp takes the first slice as the whole picture's, which holds only with one slice per
    // picture.
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    const ColourDescription& c = settings_.colour;
    layer.bVideoSignalTypePresent = c.present;
    layer.uiVideoFormat = VF_UNDEF;
    layer.bFullRange = c.fullRange;
    layer.bColorDescriptionPresent = c.present;
    layer.uiColorPrimaries = static_cast<unsigned char>(c.primaries);
    layer.uiTransferCharacteristics = static_cast<unsigned char>(c.transfer);
    layer.uiColorMatrix = static_cast<unsigned char>(c.matrix);
    if (encoder_->InitializeExt(&p) != 0) {
      *error = "openh264: parameters refused";
      return false;
    }
    int format = videoFormatI420;
    encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    // This core is 4:2:0 whatever the settings say about chroma, so FromYuv accepts NV12 here and
    // refuses the packed layout.
    planes_.Resize(settings_.width, settings_.height, false);
    return true;
  }

  // The settings change only after openh264 has taken both values; EncodePlanes derives its
  // timestamps from the frame rate kept here.
  bool Reconfigure(uint32_t bitrate, uint32_t frameRate, uint32_t minQp) override {
    SBitrateInfo rate{SPATIAL_LAYER_ALL, static_cast<int>(bitrate)};
    float fps = static_cast<float>(frameRate);
    if (encoder_->SetOption(ENCODER_OPTION_BITRATE, &rate) != 0 ||
        encoder_->SetOption(ENCODER_OPTION_FRAME_RATE, &fps) != 0)
      return false;
    settings_.bitrate = bitrate;
    settings_.frameRate = frameRate;
    // openh264 takes its quantizer floor only at initialisation; it is kept as asked.
    settings_.minQp = minQp;
    return true;
  }

 private:
  bool EncodePlanes(bool forceIdr, EncodedPicture* out) override {
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = settings_.width;
    pic.iPicHeight = settings_.height;
    pic.iStride[0] = planes_.YStride();
    pic.iStride[1] = pic.iStride[2] = planes_.CStride();
    pic.pData[0] = planes_.Y();
    pic.pData[1] = planes_.U();
    pic.pData[2] = planes_.V();
    pic.uiTimeStamp = timestamp_;
    // Timestamps are in milliseconds: 30 frames a second advance by 1000 / 30 = 33. The lower
    // bound of 1 keeps the division valid for a rate of 0.
    timestamp_ += 1000 / std::max<uint32_t>(settings_.frameRate, 1);
    if (forceIdr) encoder_->ForceIntraFrame(true);
    SFrameBSInfo info{};
    if (encoder_->EncodeFrame(&pic, &info) != cmResultSuccess) return false;
    out->bytes.clear();
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      size_t size = 0;
      // A layer's NAL units lie back to back in one buffer, so their summed lengths give the span
      // to copy: lengths 20 and 8 mean 28 bytes.
      for (int n = 0; n < layer.iNalCount; ++n) size += layer.pNalLengthInByte[n];
      out->bytes.insert(out->bytes.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    out->type = info.eFrameType == videoFrameTypeIDR ? PictureType::Idr
                : info.eFrameType == videoFrameTypeI ? PictureType::Intra
                                                     : PictureType::Inter;
    // Needs the complete bytes, since parameter sets in front of the slice change how its header
    // is read.
    out->averageQp = SliceQp(out->bytes);
    return true;
  }

 private:
  // openh264 does not report its quantizer: it is read from the first slice header, which in
  // this encoder's single-slice streams is the picture's.
  int SliceQp(const std::vector<uint8_t>& bytes);

  ISVCEncoder* encoder_ = nullptr;
  long long timestamp_ = 0;
  // These values, and those below, outlive a call: a picture that brings no parameter sets is read
  // with the last ones seen.
  int picInitQp_ = 26;
  int log2MaxFrameNum_ = 4, pocType_ = 0, log2MaxPocLsb_ = 4;
};

// Exp-Golomb reader over one NAL unit's payload, emulation prevention bytes removed.
class Bits {
 public:
  Bits(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      // The encoder puts a 3 after two zero bytes so that the payload cannot imitate a start code;
      // 00 00 03 01 becomes 00 00 01 again.
      if (i >= 2 && data[i] == 3 && data[i - 1] == 0 && data[i - 2] == 0) continue;
      rbsp_.push_back(data[i]);
    }
  }
  // Reads the highest bit of a byte first. Past the end it returns 0 and stays put, so a short
  // unit cannot cause a read outside the buffer.
  uint32_t Bit() {
    if (pos_ >= rbsp_.size() * 8) return 0;
    uint32_t b = (rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return b;
  }
  uint32_t Read(int n) {
    uint32_t v = 0;
    while (n-- > 0) v = (v << 1) | Bit();
    return v;
  }
  // Unsigned code: count the zeros before the first 1, then read that many more bits. For 00101
  // there are two zeros and the rest is 01, so the value is (4 - 1) + 1 = 4.
  uint32_t Ue() {
    int zeros = 0;
    while (Bit() == 0 && zeros < 32) ++zeros;
    return (1u << zeros) - 1 + Read(zeros);
  }
  // Signed code over Ue: 1, 2, 3, 4 stand for 1, -1, 2, -2.
  int32_t Se() {
    uint32_t k = Ue();
    return k & 1 ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }

 private:
  std::vector<uint8_t> rbsp_;
  size_t pos_ = 0;
};

// Walks the NAL units, remembers the fields of parameter sets that later headers depend on, and
// returns at the first slice. The fields are of variable length, so each one before the quantizer
// must be read in order even where its value is dropped.
int H264Core::SliceQp(const std::vector<uint8_t>& bytes) {
  // NAL units between 00 00 01 start codes.
  size_t i = 0;
  // Gives the index just after the next start code, or the size when there is none. In 00 00 00 01
  // 67 the match begins at index 1 and the result is 4.
  auto next = [&](size_t from) {
    for (size_t k = from; k + 2 < bytes.size(); ++k)
      if (bytes[k] == 0 && bytes[k + 1] == 0 && bytes[k + 2] == 1) return k + 3;
    return bytes.size();
  };
  for (i = next(0); i < bytes.size();) {
    size_t end = next(i);
    // The unit ends before the next start code's three bytes. The loop after this strips trailing
    // zeros, among them the extra leading zero of a four-byte start code.
    size_t size = (end < bytes.size() ? end - 3 : end) - i;
    while (size > 0 && bytes[i + size - 1] == 0) --size;
    // A lone header byte has no payload to read; i must still move on or the loop would not end.
    if (size < 2) {
      i = end;
      continue;
    }
    // The low five bits are the unit type: 0x67 gives 7, 0x65 gives 5.
    const int type = bytes[i] & 0x1f;
    Bits b(bytes.data() + i + 1, size - 1);
    if (type == 7) {  // sequence parameter set (baseline/main profile as openh264 writes it)
      // Profile, constraint flags and level, eight bits each.
      b.Read(24);
      b.Ue();
      log2MaxFrameNum_ = static_cast<int>(b.Ue()) + 4;
      pocType_ = static_cast<int>(b.Ue());
      // The low-bits length is present only for order type 0, and the slice header has the
      // matching field under the same condition.
      if (pocType_ == 0) log2MaxPocLsb_ = static_cast<int>(b.Ue()) + 4;
    } else if (type == 8) {  // picture parameter set
      b.Ue();
      b.Ue();
      b.Read(2);
      b.Ue();  // one slice group
      b.Ue();
      b.Ue();
      b.Read(3);
      // The stream stores the initial quantizer as its difference from 26.
      picInitQp_ = 26 + b.Se();
    } else if (type == 1 || type == 5) {
      b.Ue();  // first macroblock
      // Types 5 to 9 repeat 0 to 4 with the promise that all slices of the picture are alike, so 5
      // is a P slice just as 0 is.
      const uint32_t sliceType = b.Ue() % 5;
      b.Ue();                    // picture parameter set
      b.Read(log2MaxFrameNum_);  // frame number
      if (type == 5) b.Ue();     // IDR picture id
      if (pocType_ == 0) b.Read(log2MaxPocLsb_);
      if (sliceType == 0) {  // P: reference count override, then list modifications
        if (b.Bit()) b.Ue();
        // Each modification command is followed by one value and 3 ends the list; the bound of 6
        // stops the loop on a number that is no command.
        if (b.Bit())
          for (uint32_t idc = b.Ue(); idc != 3 && idc < 6; idc = b.Ue()) b.Ue();
      }
      // Bits 5 and 6 of the header byte say whether the picture is a reference; marking syntax is
      // present only if they are not zero.
      if (((bytes[i] >> 5) & 3) == 0) {
        // not a reference picture: no marking
      } else if (type == 5) {
        b.Read(2);           // no output of prior pictures, long-term reference
      } else if (b.Bit()) {  // adaptive reference marking
        // Commands carry different operands: 1, 2, 4 and 6 have one, 3 has two and 5 has none.
        // Reading the wrong number would shift the quantizer that follows.
        for (uint32_t op = b.Ue(); op != 0; op = b.Ue()) {
          if (op == 1 || op == 3) b.Ue();
          if (op == 2) b.Ue();
          if (op == 3 || op == 6) b.Ue();
          if (op == 4) b.Ue();
        }
      }
      // The slice holds a difference from the parameter set's value: 26 with a difference of 4
      // gives 30.
      return picInitQp_ + b.Se();
    }
    i = end;
  }
  // No slice was found, so there is no quantizer to report.
  return 0;
}

// ---- H.265: x265 ----

class HevcCore final : public PlanarCore {
 public:
  explicit HevcCore(const CodecSettings& s) : PlanarCore(s) {}
  // Open can stop at any step, so each pointer is tested by itself.
  ~HevcCore() override {
    if (encoder_) x265_encoder_close(encoder_);
    if (picture_) x265_picture_free(picture_);
    if (param_) x265_param_free(param_);
  }

  bool Open(std::string* error) {
    param_ = x265_param_alloc();
    // The preset overwrites many fields, so it has to come before the settings below.
    if (!param_ || x265_param_default_preset(param_, "ultrafast", "zerolatency") != 0) {
      *error = "x265: no parameters";
      return false;
    }
    param_->logLevel = X265_LOG_NONE;
    param_->sourceWidth = settings_.width;
    param_->sourceHeight = settings_.height;
    param_->internalCsp = settings_.chroma444 ? X265_CSP_I444 : X265_CSP_I420;
    param_->fpsNum = settings_.frameRate;
    param_->fpsDenom = 1;
    param_->keyframeMax = -1;  // key frames only when asked
    param_->bOpenGOP = 0;
    param_->bframes = 0;
    // Parameter sets go out with each key picture, so decoding can start at any of them.
    param_->bRepeatHeaders = 1;
    param_->bAnnexB = 1;
    // Several frame threads would delay the output by some pictures; with one, and no B-frames,
    // each call can return its own picture.
    param_->frameNumThreads = 1;
    param_->rc.rateControlMode = X265_RC_ABR;
    SetRate(param_, settings_.bitrate, settings_.minQp);
    const ColourDescription& c = settings_.colour;
    param_->vui.bEnableVideoSignalTypePresentFlag = c.present;
    param_->vui.videoFormat = 5;
    param_->vui.bEnableVideoFullRangeFlag = c.fullRange;
    param_->vui.bEnableColorDescriptionPresentFlag = c.present;
    param_->vui.colorPrimaries = static_cast<int>(c.primaries);
    param_->vui.transferCharacteristics = static_cast<int>(c.transfer);
    param_->vui.matrixCoeffs = static_cast<int>(c.matrix);
    // The profile comes last because it checks and limits the parameters set so far.
    if (x265_param_apply_profile(param_, settings_.chroma444 ? "main444-8" : "main") != 0) {
      *error = "x265: profile refused";
      return false;
    }
    encoder_ = x265_encoder_open(param_);
    picture_ = x265_picture_alloc();
    // Both are checked together; the destructor frees whichever one was made.
    if (!encoder_ || !picture_) {
      *error = "x265: parameters refused";
      return false;
    }
    x265_picture_init(param_, picture_);
    // This is the one core that can have 4:4:4 planes, and then it takes the packed layout and
    // refuses NV12.
    planes_.Resize(settings_.width, settings_.height, settings_.chroma444);
    return true;
  }

  bool Reconfigure(uint32_t bitrate, uint32_t frameRate, uint32_t minQp) override {
    // x265 copies what it takes from the parameters; it keeps the frame rate of its opening.
    SetRate(param_, bitrate, minQp);
    if (x265_encoder_reconfig(encoder_, param_) != 0) {
      // param_ already holds the refused values, so the accepted ones are put back to keep it in
      // step with settings_.
      SetRate(param_, settings_.bitrate, settings_.minQp);
      return false;
    }
    settings_.bitrate = bitrate;
    settings_.frameRate = frameRate;
    settings_.minQp = minQp;
    return true;
  }

 private:
  bool EncodePlanes(bool forceIdr, EncodedPicture* out) override {
    picture_->colorSpace = param_->internalCsp;
    picture_->bitDepth = 8;
    picture_->planes[0] = planes_.Y();
    picture_->planes[1] = planes_.U();
    picture_->planes[2] = planes_.V();
    picture_->stride[0] = planes_.YStride();
    picture_->stride[1] = picture_->stride[2] = planes_.CStride();
    // AUTO leaves the choice to x265, which with keyframeMax at -1 starts no periodic key
    // pictures.
    picture_->sliceType = forceIdr ? X265_TYPE_IDR : X265_TYPE_AUTO;
    picture_->pts = pts_++;
    x265_nal* nals = nullptr;
    uint32_t count = 0;
    x265_picture result;
    x265_picture_init(param_, &result);
    // Negative is an error, 0 means no picture came out, and a positive value means result was
    // filled in.
    const int got = x265_encoder_encode(encoder_, &nals, &count, picture_, &result);
    if (got < 0) return false;
    out->bytes.clear();
    // The NAL memory belongs to the encoder and is reused by later calls, hence the copy.
    for (uint32_t n = 0; n < count; ++n)
      out->bytes.insert(out->bytes.end(), nals[n].payload, nals[n].payload + nals[n].sizeBytes);
    out->type = result.sliceType == X265_TYPE_IDR ? PictureType::Idr
                : result.sliceType == X265_TYPE_I ? PictureType::Intra
                                                  : PictureType::Inter;
    // Adding 0.5 rounds the average to the nearest integer, so 29.6 is reported as 30.
    out->averageQp = got > 0 ? static_cast<int>(result.frameData.qp + 0.5) : 0;
    return true;
  }

 private:
  // x265 counts in kilobits: 2,000,000 becomes 2000, and anything below 1000 is raised to 1 so
  // that the rate is not zero. The equal buffer size allows one second of data at the target rate.
  static void SetRate(x265_param* p, uint32_t bitrate, uint32_t minQp) {
    const int kbps = std::max(1, static_cast<int>(bitrate / 1000));
    p->rc.bitrate = kbps;
    p->rc.vbvMaxBitrate = kbps;
    p->rc.vbvBufferSize = kbps;
    p->rc.qpMin = static_cast<int>(minQp);
  }

  x265_param* param_ = nullptr;
  x265_encoder* encoder_ = nullptr;
  x265_picture* picture_ = nullptr;
  int64_t pts_ = 0;
};

// ---- AV1: libaom ----

class Av1Core final : public PlanarCore {
 public:
  explicit Av1Core(const CodecSettings& s) : PlanarCore(s) {}
  ~Av1Core() override {
    // codec_ is a plain structure with no null state, so open_ records whether there is anything
    // to destroy.
    if (open_) aom_codec_destroy(&codec_);
  }

  bool Open(std::string* error) {
    if (aom_codec_enc_config_default(aom_codec_av1_cx(), &config_, AOM_USAGE_REALTIME) !=
        AOM_CODEC_OK) {
      *error = "libaom: no configuration";
      return false;
    }
    config_.g_w = static_cast<unsigned>(settings_.width);
    config_.g_h = static_cast<unsigned>(settings_.height);
    // Timestamps and durations are in units of 1/90000 second.
    config_.g_timebase = {1, 90000};
    config_.g_threads = 1;
    // No lookahead, so each picture's packet is ready right after its encode call.
    config_.g_lag_in_frames = 0;
    config_.g_error_resilient = 0;
    config_.rc_end_usage = AOM_CBR;
    config_.rc_dropframe_thresh = 0;
    // libaom places no key pictures by itself; later ones come from the force flag in
    // EncodePlanes.
    config_.kf_mode = AOM_KF_DISABLED;
    // The rate fields must be in config_ before it is handed to aom_codec_enc_init.
    SetRate(settings_.bitrate, settings_.minQp);
    if (aom_codec_enc_init(&codec_, aom_codec_av1_cx(), &config_, 0) != AOM_CODEC_OK) {
      *error = "libaom: configuration refused";
      return false;
    }
    open_ = true;
    const ColourDescription& c = settings_.colour;
    // Controls act on an initialised codec, so they follow the init call.
    AomControl(&codec_, AOME_SET_CPUUSED, 10);
    AomControl(&codec_, AV1E_SET_COLOR_PRIMARIES, static_cast<int>(c.primaries));
    AomControl(&codec_, AV1E_SET_TRANSFER_CHARACTERISTICS, static_cast<int>(c.transfer));
    AomControl(&codec_, AV1E_SET_MATRIX_COEFFICIENTS, static_cast<int>(c.matrix));
    AomControl(&codec_, AV1E_SET_COLOR_RANGE, c.fullRange ? 1 : 0);
    planes_.Resize(settings_.width, settings_.height, false);
    return true;
  }

  // Only the rate goes to libaom here. The frame rate takes effect through the picture durations
  // that EncodePlanes computes from settings_.
  bool Reconfigure(uint32_t bitrate, uint32_t frameRate, uint32_t minQp) override {
    SetRate(bitrate, minQp);
    if (aom_codec_enc_config_set(&codec_, &config_) != AOM_CODEC_OK) return false;
    settings_.bitrate = bitrate;
    settings_.frameRate = frameRate;
    settings_.minQp = minQp;
    return true;
  }

 private:
  bool EncodePlanes(bool forceIdr, EncodedPicture* out) override {
    aom_image_t image;
    // The wrap sets up format and size but assumes all planes share one buffer. Ours are separate,
    // so the pointers and strides are replaced below.
    if (!aom_img_wrap(&image, AOM_IMG_FMT_I420, config_.g_w, config_.g_h, 1, planes_.Y()))
      return false;
    image.planes[AOM_PLANE_Y] = planes_.Y();
    image.planes[AOM_PLANE_U] = planes_.U();
    image.planes[AOM_PLANE_V] = planes_.V();
    image.stride[AOM_PLANE_Y] = planes_.YStride();
    image.stride[AOM_PLANE_U] = image.stride[AOM_PLANE_V] = planes_.CStride();
    // At 30 frames a second a picture lasts 90000 / 30 = 3000 units.
    const aom_codec_pts_t duration = 90000 / std::max<uint32_t>(settings_.frameRate, 1);
    if (aom_codec_encode(&codec_, &image, pts_, duration, forceIdr ? AOM_EFLAG_FORCE_KF : 0) !=
        AOM_CODEC_OK)
      return false;
    // Moved on only after a successful encode, so a failed picture leaves no gap in the
    // timestamps.
    pts_ += duration;
    out->bytes.clear();
    bool key = false;
    aom_codec_iter_t iter = nullptr;
    // One call may give several packets; the null iterator starts the walk and a null packet ends
    // it. The data stays libaom's and is copied.
    while (const aom_codec_cx_pkt_t* pkt = aom_codec_get_cx_data(&codec_, &iter)) {
      if (pkt->kind != AOM_CODEC_CX_FRAME_PKT) continue;
      const auto* data = static_cast<const uint8_t*>(pkt->data.frame.buf);
      out->bytes.insert(out->bytes.end(), data, data + pkt->data.frame.sz);
      key = key || (pkt->data.frame.flags & AOM_FRAME_IS_KEY);
    }
    out->type = key ? PictureType::Idr : PictureType::Inter;
    // This control reports the quantizer index on AV1's 0-255 scale, so averageQp is not
    // comparable with the 0-51 values of the other two cores.
    int qindex = 0;
    AomControl(&codec_, AOME_GET_LAST_QUANTIZER, &qindex);
    out->averageQp = qindex;
    return true;
  }

 private:
  // The floor is rounded up so that it is not below the one asked for: 26 gives (26 + 3) / 4 = 7,
  // which stands for index 28. 255 would give 64 and is held to 63.
  void SetRate(uint32_t bitrate, uint32_t minQindex) {
    config_.rc_target_bitrate = std::max(1u, bitrate / 1000);
    // libaom's floor is on its 0-63 scale, four quantizer indices a step.
    config_.rc_min_quantizer = std::min(63u, (minQindex + 3) / 4);
    config_.rc_max_quantizer = 63;
  }

  aom_codec_ctx_t codec_{};
  aom_codec_enc_cfg_t config_{};
  bool open_ = false;
  aom_codec_pts_t pts_ = 0;
};

// On failure the core's own Open has set the error, and destroying the core frees what was made up
// to that point.
template <class Core>
std::unique_ptr<CodecCore> Open(const CodecSettings& settings, std::string* error) {
  auto core = std::make_unique<Core>(settings);
  if (!core->Open(error)) return nullptr;
  return core;
}

}  // namespace

const char* CodecName(Codec codec) {
  switch (codec) {
    case Codec::H264:
      return "h264";
    case Codec::HEVC:
      return "hevc";
    case Codec::AV1:
      return "av1";
  }
  return "?";
}

std::unique_ptr<CodecCore> CodecCore::Create(const CodecSettings& settings, std::string* error) {
  // Checked before any library is touched, so the cores can rely on a positive size of at most
  // 8192 a side and a nonzero frame rate at opening.
  if (settings.width <= 0 || settings.height <= 0 || settings.width > 8192 ||
      settings.height > 8192 || settings.frameRate == 0) {
    *error = "unsupported size or frame rate";
    return nullptr;
  }
  switch (settings.codec) {
    case Codec::H264:
      return Open<H264Core>(settings, error);
    case Codec::HEVC:
      return Open<HevcCore>(settings, error);
    case Codec::AV1:
      return Open<Av1Core>(settings, error);
  }
  return nullptr;
}

// Encodes while the texture's memory is being read, so the rows are not copied first. ok and read
// stay apart because the memory can be read and the picture still be refused.
bool EncodeTexture(CodecCore& core, dx::ID3D11Texture2D* texture, bool forceIdr,
                   EncodedPicture* out, std::string* error) {
  bool ok = false;
  const bool read = dx::detail::ReadTextureMemory(
      texture, [&](const dx::D3D11_TEXTURE2D_DESC& desc, const uint8_t* bytes, dx::UINT pitch) {
        // A larger texture is accepted: the core reads only its own width and height from the top
        // left and uses the pitch to step between rows.
        if (desc.Format != dx::DXGI_FORMAT_B8G8R8A8_UNORM ||
            desc.Width < static_cast<dx::UINT>(core.Settings().width) ||
            desc.Height < static_cast<dx::UINT>(core.Settings().height)) {
          *error = "texture is not B8G8R8A8 of the encode size";
          return;
        }
        ok = core.Encode(bytes, static_cast<int>(pitch), forceIdr, out);
        if (!ok) *error = "the codec failed";
      });
  if (!read) *error = "not a texture";
  return read && ok;
}

}  // namespace gpu::detail
