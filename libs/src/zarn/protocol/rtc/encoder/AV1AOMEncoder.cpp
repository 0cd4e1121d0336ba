/*
 * Encodes video frames to AV1 in software through a libaom that is loaded at run time. InitEncode
 * and the rate, loss, round-trip and frame-rate setters just feed control_; the codec itself is
 * built inside Encode, once the first frame shows its format, size and colour space, and is
 * rebuilt when one of these changes. Each Encode call asks pipeline_ to admit the frame, updates
 * rates and the active map, wraps the planes without copying, encodes, and hands the packet back
 * to pipeline_. config_, speed_ and pts_ carry state between frames and have to match the live
 * codec. A factory at the end creates the encoder by id and lists the formats it takes.
 */
#include "zarn/protocol/rtc/encoder/AV1AOMEncoder.h"

// libaom is bound at run time: its typed control wrappers, which call it directly, are left out.
#undef AOM_CTRL_USE_TYPE
// aomcx.h expands this macro for its control ids, so the redefinition has to stand before that
// include. Keeping just a typedef leaves no reference to aom_codec_control for the linker to
// resolve.
#define AOM_CTRL_USE_TYPE(id, typ) typedef typ aom_codec_control_type_##id;
#include <aom/aomcx.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "win32/Windows.h"
#include "zarn/base/ProcessHelpers.h"
#include "zarn/platform/win/core/CPUInfo.h"
#include "zarn/trace/perfetto/TraceEvent.h"

namespace zarn {

// libaom's own names for the control ids the configuration uses. Id 171 (anti-aliased screen
// content) is newer than the libaom the build is made against and has no name to check.
static_assert(AOME_SET_ACTIVEMAP == 9);
static_assert(AOME_SET_CPUUSED == 13);
static_assert(AOME_GET_LAST_QUANTIZER_64 == 20);
static_assert(AV1E_SET_ROW_MT == 32);
static_assert(AV1E_SET_TILE_COLUMNS == 33);
static_assert(AV1E_SET_TILE_ROWS == 34);
static_assert(AV1E_SET_ENABLE_TPL_MODEL == 35);
static_assert(AV1E_SET_AQ_MODE == 40);
static_assert(AV1E_SET_NOISE_SENSITIVITY == 42);
static_assert(AV1E_SET_TUNE_CONTENT == 43);
static_assert(AV1E_SET_CDF_UPDATE_MODE == 44);
static_assert(AV1E_SET_COLOR_PRIMARIES == 45);
static_assert(AV1E_SET_TRANSFER_CHARACTERISTICS == 46);
static_assert(AV1E_SET_MATRIX_COEFFICIENTS == 47);
static_assert(AV1E_SET_COLOR_RANGE == 52);
static_assert(AV1E_SET_SUPERBLOCK_SIZE == 56);
static_assert(AV1E_SET_ENABLE_CDEF == 58);
static_assert(AV1E_SET_ENABLE_RESTORATION == 59);
static_assert(AV1E_SET_ENABLE_OBMC == 61);
static_assert(AV1E_SET_ENABLE_QM == 63);
static_assert(AV1E_SET_ENABLE_RECT_PARTITIONS == 73);
static_assert(AV1E_SET_ENABLE_ORDER_HINT == 79);
static_assert(AV1E_SET_ENABLE_TX64 == 80);
static_assert(AV1E_SET_ENABLE_REF_FRAME_MVS == 84);
static_assert(AV1E_SET_ENABLE_SMOOTH_INTERINTRA == 91);
static_assert(AV1E_SET_ENABLE_GLOBAL_MOTION == 95);
static_assert(AV1E_SET_ENABLE_WARPED_MOTION == 96);
static_assert(AV1E_SET_ALLOW_WARPED_MOTION == 97);
static_assert(AV1E_SET_ENABLE_FILTER_INTRA == 98);
static_assert(AV1E_SET_ENABLE_SMOOTH_INTRA == 99);
static_assert(AV1E_SET_ENABLE_PAETH_INTRA == 100);
static_assert(AV1E_SET_ENABLE_CFL_INTRA == 101);
static_assert(AV1E_SET_ENABLE_PALETTE == 104);
static_assert(AV1E_SET_ENABLE_INTRABC == 105);
static_assert(AV1E_SET_ENABLE_ANGLE_DELTA == 106);
static_assert(AV1E_SET_DELTAQ_MODE == 107);
static_assert(AV1E_SET_INTRA_DEFAULT_TX_ONLY == 121);
static_assert(AV1E_SET_MAX_REFERENCE_FRAMES == 124);
static_assert(AOM_USAGE_REALTIME == 1);

// Owns the loaded module and the entry points found in it. The pointers are dead once the module
// is freed, so a codec created through them has to be destroyed before this object goes; the
// encoder's destructor does that by calling Release in its body, ahead of the destruction of its
// members.
struct AomLibrary {
  win32::HMODULE module = nullptr;
  decltype(&::aom_codec_av1_cx) av1Cx = nullptr;
  decltype(&::aom_codec_enc_config_default) configDefault = nullptr;
  decltype(&::aom_codec_enc_init_ver) init = nullptr;
  decltype(&::aom_codec_enc_config_set) configSet = nullptr;
  decltype(&::aom_codec_control) control = nullptr;
  decltype(&::aom_codec_encode) encode = nullptr;
  decltype(&::aom_codec_get_cx_data) getCxData = nullptr;
  decltype(&::aom_codec_destroy) destroy = nullptr;
  decltype(&::aom_img_wrap) imgWrap = nullptr;
  decltype(&::aom_img_free) imgFree = nullptr;
  decltype(&::aom_codec_err_to_string) errToString = nullptr;
  decltype(&::aom_codec_error) error = nullptr;
  decltype(&::aom_codec_error_detail) errorDetail = nullptr;

  ~AomLibrary() {
    if (module) win32::FreeLibrary(module);
  }

  // Loads the library from the core's folder and looks up every call; false (nothing kept) when
  // any is missing. By full path only: a bare name would let the search path (the current
  // directory, PATH) supply a library of the same name.
  bool Bind() {
    const std::u16string folder = GetCoreFolder();
    // With no folder the path would shrink to a separator and the file name, which is a different
    // place, so binding stops here.
    if (folder.empty()) return false;
    module = win32::LoadLibraryW((folder + kPathSeparator + u"aom.dll").c_str());
    if (!module) return false;
    // The chain stops at the first name that is missing. Configure discards the whole object when
    // Bind returns false, and a later frame starts again with a new one.
    const bool all =
        Find(av1Cx, "aom_codec_av1_cx") && Find(configDefault, "aom_codec_enc_config_default") &&
        Find(init, "aom_codec_enc_init_ver") && Find(configSet, "aom_codec_enc_config_set") &&
        Find(control, "aom_codec_control") && Find(encode, "aom_codec_encode") &&
        Find(getCxData, "aom_codec_get_cx_data") && Find(destroy, "aom_codec_destroy") &&
        Find(imgWrap, "aom_img_wrap") && Find(imgFree, "aom_img_free") &&
        Find(errToString, "aom_codec_err_to_string") && Find(error, "aom_codec_error") &&
        Find(errorDetail, "aom_codec_error_detail");
    if (!all) {
      win32::FreeLibrary(module);
      module = nullptr;
    }
    return all;
  }

 private:
  // The pointer type comes from libaom's header through decltype, while the export is found by
  // name alone, so a library with another signature is not noticed here. The ABI version handed to
  // init in Configure is what lets libaom refuse a mismatch.
  template <typename Function>
  bool Find(Function& function, const char* name) {
    function = reinterpret_cast<Function>(win32::GetProcAddress(module, name));
    return function != nullptr;
  }
};

namespace {

// Top of libaom's 0 to 63 quantizer scale. It serves both as the rate control's upper limit and as
// the scale given to the quality tracker, which fits the 0 to 63 value read back after each frame.
constexpr int32_t kMaxQuantizer = 63;
// 3 * 1024 * 1024, in the same 1024-based units as the other bitrates here.
constexpr int64_t kFastSpeedBps = 3145728;

struct FormatShape {
  unsigned profile;
  unsigned bitDepth;
};

// Picks the AV1 profile and bit depth for a pixel format: profile 0 covers 4:2:0 and profile 1
// covers 4:4:4, both at 8 or 10 bits, and 12-bit content needs profile 2. An empty result makes
// Configure fail before a codec is created.
std::optional<FormatShape> ShapeOf(PixelFormat format) {
  switch (format) {
    case PixelFormat::I420:
      return FormatShape{0, 8};
    case PixelFormat::I420_10bit:
      return FormatShape{0, 10};
    case PixelFormat::I444:
      return FormatShape{1, 8};
    case PixelFormat::I444_10bit:
      return FormatShape{1, 10};
    case PixelFormat::I420_12bit:
    case PixelFormat::I444_12bit:
      return FormatShape{2, 12};
    default:
      return std::nullopt;
  }
}

// The three Map functions keep the code points that the AV1 colour description defines and turn
// the rest into 2, which means unspecified. For primaries, 9 stays 9, while 3 (reserved) and 13
// both become 2. ApplyControls then leaves the matching control unset.
int32_t MapPrimaries(int32_t code) {
  return code == 1 || (code >= 4 && code <= 12) || code == 22 ? code : 2;
}
int32_t MapTransfer(int32_t code) { return code == 1 || (code >= 4 && code <= 18) ? code : 2; }
// Unlike the other two, the matrix accepts 0, the identity matrix used for RGB-like content, so 0
// must not be treated as "not given" here.
int32_t MapMatrix(int32_t code) {
  return code == 0 || code == 1 || (code >= 4 && code <= 14) ? code : 2;
}

// Three planes of a frame, as an image header takes them.
struct Planes {
  uint8_t* data[3];
  int stride[3];
};

// Access is the typed view for one pixel format; a missing storage or a region the view rejects
// gives an empty result. The plane pointers are kept raw after the view is gone, so the caller has
// to hold the storage while it uses them.
template <typename Access>
std::optional<Planes> PlanesOf(const std::shared_ptr<BitmapStorageInterface>& storage,
                               const Rect& region) {
  if (!storage) return std::nullopt;
  const std::optional<Access> access = Access::FromRegion(*storage, region);
  if (!access) return std::nullopt;
  return Planes{{access->DataY(), access->DataU(), access->DataV()},
                {static_cast<int>(access->StrideY()), static_cast<int>(access->StrideU()),
                 static_cast<int>(access->StrideV())}};
}

}  // namespace

// Pairs of bitrate and quantizer, from 20000 * 1024 with 12 to 30000 * 1024 with 6: the higher the
// bitrate, the lower the quantizer. The value the tracker picks becomes the codec's minimum
// quantizer in UpdateRates.
const EncoderQualityTracker::QualityTable& AV1AOMEncoder::QualityTable() {
  static const EncoderQualityTracker::QualityTable table = {
      {20480000, 12}, {23552000, 10}, {27648000, 8}, {30720000, 6}};
  return table;
}

// Splits the threads into tiles. The results are base-2 logarithms, as the tile controls expect. n
// is the largest power with 2^n <= threads, and the odd step goes to the first value for landscape
// or square frames and to the second for portrait. With 8 threads n is 3 and half is 2, so
// 1920x1080 gives {2, 1} and 1080x1920 gives {1, 2}; 6 threads give n = 2 and {1, 1}; one thread
// gives {0, 0}.
AV1AOMEncoder::Tiles AV1AOMEncoder::TilesFor(int32_t threads, int32_t width, int32_t height) {
  int32_t n = 0;
  while (threads > 1 && (int64_t{1} << (n + 1)) <= threads) ++n;
  const int32_t half = (n + 1) / 2;
  if (height <= width) return {half, n - half};
  return {n - half, half};
}

AV1AOMEncoder::AV1AOMEncoder(const LogComponentPtr& parent, int32_t maxThreads)
    : log_(parent->CreateChild("rtc.enc_av1")),
      maxThreads_(maxThreads),
      control_(parent),
      pipeline_(parent, control_, *this) {}

AV1AOMEncoder::~AV1AOMEncoder() { Release(); }

void AV1AOMEncoder::SetControl(std::shared_ptr<RtcControl> control) {
  control_.SetControl(std::move(control));
}

RtcVideoEncoderInterface::RtcVideoEncoderInfo AV1AOMEncoder::GetEncoderInfo() {
  return {kId, false};
}

// No codec is created here, because the pixel format and size are not known until a frame arrives.
// The rate is stored in bits with 1024 to the kilobit, so 300 becomes 307200, and Configure
// divides by 1024 again.
ZRTC_Video_ErrorCode AV1AOMEncoder::InitEncode(const ZRTC_VideoEncoderInitInfo& info) {
  const int32_t startKbps = info.startBitrateKbps;  // packed
  control_.SetTargetBps(int64_t{startKbps} * 1024);
  control_.ResetBandwidthMonitor();
  return ZRTC_OK;
}

// Does nothing unless a codec is live, so it can be called repeatedly and before the library is
// bound. The library stays loaded for the next Configure; pts_ restarts because a new codec begins
// its own timeline.
void AV1AOMEncoder::Release() {
  if (!codecInitialised_) return;
  aom_->destroy(&codec_);
  codecInitialised_ = false;
  pts_ = 0;
  pipeline_.Release();
  colorSpace_ = colorspace::ColorSpaceInfo();
}

// Joins the code's text with the codec's own last error, so it has to run before another call on
// codec_ replaces that state. libaom may return null for either string, hence the fallbacks.
std::string AV1AOMEncoder::ErrorText(aom_codec_err_t code) {
  const char* detail = aom_->errorDetail(&codec_);
  const char* error = aom_->error(&codec_);
  return fmt::format("Error: {}, {}, {}", aom_->errToString(code), error ? error : "",
                     detail ? detail : "No details");
}

// A refused control is logged and reported, but ApplyControls ignores the result: the encoder then
// runs with the library's own setting for that control. The value goes through a variadic call, so
// this helper suits controls that take an int.
bool AV1AOMEncoder::SetCodecControl(const char* label, int id, int value) {
  const aom_codec_err_t result = aom_->control(&codec_, id, value);
  if (result != AOM_CODEC_OK) {
    log_->Log(Logger::Error, "Failed to set codec ctrl {}: {}", label, static_cast<int>(result));
    return false;
  }
  return true;
}

// Replaces the codec with one for the given shape. codecInitialised_ stays false on each failing
// path, so the next admitted frame tries again. colorSpace must not refer to colorSpace_, since
// Release resets that member before the argument is read.
bool AV1AOMEncoder::Configure(PixelFormat format, Size size,
                              const colorspace::ColorSpaceInfo& colorSpace) {
  control_.ActiveMap().SetAll(1);
  Release();
  const int32_t logical = CPUInfo::GetLogicalCoreCount();
  // The smaller of the configured limit and the logical cores, but at least 1: a limit of 8 on 4
  // logical cores gives 4, and a limit of 0 gives 1.
  const int32_t threads = std::max(1, std::min(maxThreads_, logical));
  auto& quality = control_.QualityTracker();
  quality.SetQualityTable(QualityTable());
  quality.SetQpScale(kMaxQuantizer);
  log_->Log(Logger::Info, "Using threads:{}, logical:{}, pcores:{}, max:{}", threads, logical,
            CPUInfo::GetCoreCount(), maxThreads_);

  // Binding happens once; later reconfigurations reuse the library. aom_ is set after Bind
  // succeeds, so a non-null aom_ has all its entry points.
  if (!aom_) {
    auto library = std::make_unique<AomLibrary>();
    if (!library->Bind()) {
      log_->Log(Logger::Error, "Could not load aom.dll");
      return false;
    }
    aom_ = std::move(library);
  }
  aom_codec_iface_t* const iface = aom_->av1Cx();
  // Fills the whole structure with the real-time defaults, so it has to come before the
  // assignments below, which it would otherwise overwrite.
  const aom_codec_err_t defaults = aom_->configDefault(iface, &config_, AOM_USAGE_REALTIME);
  if (defaults != AOM_CODEC_OK) {
    log_->Log(Logger::Error, "Failed to initialize codec: {}", static_cast<int>(defaults));
    return false;
  }
  const std::optional<FormatShape> shape = ShapeOf(format);
  if (!shape) {
    log_->Log(Logger::Error, "Unsupported pixel format: {}", static_cast<int32_t>(format));
    return false;
  }
  config_.g_threads = static_cast<unsigned>(threads);
  config_.g_profile = shape->profile;
  config_.g_w = static_cast<unsigned>(size.width);
  config_.g_h = static_cast<unsigned>(size.height);
  config_.g_bit_depth = static_cast<aom_bit_depth_t>(shape->bitDepth);
  config_.g_input_bit_depth = shape->bitDepth;
  // Timestamps and durations passed to encode count in 1/90000 s; one frame at 30 fps lasts 3000
  // ticks.
  config_.g_timebase = {1, 90000};
  config_.g_error_resilient = 0;
  config_.g_pass = AOM_RC_ONE_PASS;
  // No lookahead and, below, no dropped frames: the codec does not hold a frame back, so Encode
  // can collect the packet right after submitting the picture.
  config_.g_lag_in_frames = 0;
  config_.rc_dropframe_thresh = 0;
  config_.rc_end_usage = AOM_VBR;
  // libaom takes kilobits per second. UpdateRates divides by the same 1024, so that its comparison
  // with this field holds.
  config_.rc_target_bitrate = static_cast<unsigned>(control_.TargetBps() / 1024);
  config_.rc_min_quantizer = 12;
  config_.rc_max_quantizer = kMaxQuantizer;
  config_.rc_undershoot_pct = 50;
  config_.rc_overshoot_pct = 100;
  // The three buffer sizes are in milliseconds of data at the target bitrate, not in bytes.
  config_.rc_buf_sz = 3000;
  config_.rc_buf_initial_sz = 2100;
  config_.rc_buf_optimal_sz = 1500;
  // The codec places no key frames of its own after the first. Encode forces them by flag, which
  // is why it can report its own keyFrame value with the output.
  config_.kf_mode = AOM_KF_DISABLED;

  // libaom needs this flag to read 16-bit samples, which the 10-bit and 12-bit formats use.
  const aom_codec_flags_t flags = shape->bitDepth > 8 ? AOM_CODEC_USE_HIGHBITDEPTH : 0;
  const aom_codec_err_t initialised =
      aom_->init(&codec_, iface, &config_, flags, AOM_ENCODER_ABI_VERSION);
  if (initialised != AOM_CODEC_OK) {
    log_->Log(Logger::Error, "Failed to initialize codec: {}", static_cast<int>(initialised));
    return false;
  }
  codecInitialised_ = true;
  colorSpace_ = colorSpace;
  // Controls need a live codec, and the choices for high bit depth read config_, so this comes
  // after both are set up.
  ApplyControls(threads, size, colorSpace);
  control_.ResetBandwidthMonitor();
  return true;
}

void AV1AOMEncoder::ApplyControls(int32_t threads, Size size,
                                  const colorspace::ColorSpaceInfo& colorSpace) {
  // With four threads or fewer the superblock size is left to the library.
  if (threads > 4) SetCodecControl("sb size", AV1E_SET_SUPERBLOCK_SIZE, AOM_SUPERBLOCK_SIZE_64X64);
  SetCodecControl("row mt", AV1E_SET_ROW_MT, 1);
  const Tiles tiles = TilesFor(threads, size.width, size.height);
  SetCodecControl("tile columns", AV1E_SET_TILE_COLUMNS, tiles.columns);
  SetCodecControl("tile rows", AV1E_SET_TILE_ROWS, tiles.rows);

  const int32_t primaries = MapPrimaries(colorSpace.primaries);
  // 2 is "unspecified"; skipping the call keeps the library's default, and the same holds for
  // transfer and matrix below.
  if (primaries != 2) {
    log_->Log(Logger::Debug, "Set colorspace primaries: {}", primaries);
    SetCodecControl("color primaries", AV1E_SET_COLOR_PRIMARIES, primaries);
  }
  const int32_t transfer = MapTransfer(colorSpace.transfer);
  if (transfer != 2) {
    log_->Log(Logger::Debug, "Set colorspace transfer: {}", transfer);
    SetCodecControl("transfer characteristics", AV1E_SET_TRANSFER_CHARACTERISTICS, transfer);
  }
  const int32_t matrix = MapMatrix(colorSpace.matrix);
  if (matrix != 2) {
    log_->Log(Logger::Debug, "Set colorspace matrix: {}", matrix);
    SetCodecControl("matrix coefficients", AV1E_SET_MATRIX_COEFFICIENTS, matrix);
  }
  // Not given means full range; limited and anything unknown mean studio range.
  int32_t range = 1;
  if (colorSpace.range != 0) {
    range = colorSpace.range == 2 ? 1 : 0;
    log_->Log(Logger::Debug, "Set colorspace range: {}", colorSpace.range);
  }
  SetCodecControl("color range", AV1E_SET_COLOR_RANGE, range);

  // libaom 3.6 crashes on high-bit-depth frames tuned as screen content as soon as the content
  // moves: its real-time screen tools copy blocks with an aligned store into misaligned
  // prediction buffers (an assertion, or a fault where assertions are compiled out), whatever the
  // source image's size or alignment. Those frames are therefore tuned as ordinary content.
  SetCodecControl("screen content", AV1E_SET_TUNE_CONTENT,
                  config_.g_input_bit_depth > 8 ? AOM_CONTENT_DEFAULT : AOM_CONTENT_SCREEN);
  // A library that does not know this id refuses it; SetCodecControl logs that and the setup goes
  // on.
  SetCodecControl("aa screen content", 171, 2);
  SetCodecControl("aq", AV1E_SET_AQ_MODE, 0);
  SetCodecControl("palette", AV1E_SET_ENABLE_PALETTE, 1);
  SetCodecControl("intrabc", AV1E_SET_ENABLE_INTRABC, 0);
  SetCodecControl("tpl model", AV1E_SET_ENABLE_TPL_MODEL, 0);
  SetCodecControl("order hint", AV1E_SET_ENABLE_ORDER_HINT, 0);
  SetCodecControl("obmc", AV1E_SET_ENABLE_OBMC, 0);
  SetCodecControl("allow warped motion", AV1E_SET_ALLOW_WARPED_MOTION, 0);
  SetCodecControl("enable warped motion", AV1E_SET_ENABLE_WARPED_MOTION, 0);
  SetCodecControl("global motion", AV1E_SET_ENABLE_GLOBAL_MOTION, 0);
  SetCodecControl("ref frame mvs", AV1E_SET_ENABLE_REF_FRAME_MVS, 0);
  SetCodecControl("angle delta", AV1E_SET_ENABLE_ANGLE_DELTA, 0);
  SetCodecControl("filter intra", AV1E_SET_ENABLE_FILTER_INTRA, 0);
  SetCodecControl("paeth intra", AV1E_SET_ENABLE_PAETH_INTRA, 0);
  SetCodecControl("delta q mode", AV1E_SET_DELTAQ_MODE, 0);
  SetCodecControl("cdef", AV1E_SET_ENABLE_CDEF, 3);
  SetCodecControl("cdf update mode", AV1E_SET_CDF_UPDATE_MODE, 2);
  SetCodecControl("cfl intra", AV1E_SET_ENABLE_CFL_INTRA, 0);
  SetCodecControl("smooth intra", AV1E_SET_ENABLE_SMOOTH_INTRA, 0);
  SetCodecControl("default tx only", AV1E_SET_INTRA_DEFAULT_TX_ONLY, 1);
  SetCodecControl("tx64", AV1E_SET_ENABLE_TX64, 0);
  SetCodecControl("noise sensitivity", AV1E_SET_NOISE_SENSITIVITY, 0);
  SetCodecControl("quantization matrices", AV1E_SET_ENABLE_QM, 0);
  SetCodecControl("rectangular partitions", AV1E_SET_ENABLE_RECT_PARTITIONS, 0);
  SetCodecControl("restoration", AV1E_SET_ENABLE_RESTORATION, 0);
  SetCodecControl("smooth interintra", AV1E_SET_ENABLE_SMOOTH_INTERINTRA, 0);
  SetCodecControl("max reference frames", AV1E_SET_MAX_REFERENCE_FRAMES, 3);
  // A new codec knows nothing of the speed chosen earlier. UpdateRates sends the speed just when
  // it changes, so the current one has to be applied again here.
  SetCodecControl("cpu speed", AOME_SET_CPUUSED, speed_);
  // High-bit-depth frames are tuned as ordinary content, and these calls reverse three of the
  // settings above. They have to stay after them, as the last value set wins.
  if (config_.g_input_bit_depth > 8) {
    SetCodecControl("smooth intra", AV1E_SET_ENABLE_SMOOTH_INTRA, 1);
    SetCodecControl("default tx only", AV1E_SET_INTRA_DEFAULT_TX_ONLY, 0);
    SetCodecControl("tx64", AV1E_SET_ENABLE_TX64, 1);
  }
}

// Brings the live codec in line with the frame's bitrate (in bits per second) before that frame is
// encoded. Target and minimum quantizer are gathered first, so one configSet covers both.
void AV1AOMEncoder::UpdateRates(int64_t bitrate) {
  bool changed = false;
  const int64_t target = bitrate / 1024;
  const int64_t current = config_.rc_target_bitrate;
  // Moves within 3 % of the configured target are not worth a reconfiguration.
  if (std::llabs(target - current) * 100 > current * 3) {
    // Clamped before the cast, because a negative target would wrap to a huge unsigned rate.
    config_.rc_target_bitrate = static_cast<unsigned>(std::max<int64_t>(target, 0));
    changed = true;
  }
  const auto floor = static_cast<unsigned>(control_.QualityTracker().ValueForLevel());
  if (floor != config_.rc_min_quantizer) {
    config_.rc_min_quantizer = floor;
    changed = true;
  }
  if (changed && aom_->configSet(&codec_, &config_) != AOM_CODEC_OK) {
    log_->Log(Logger::Error, "Could not update codec config");
  }
  // A higher number makes libaom faster at the cost of compression. 3145727 bit/s still gets 10,
  // and 3145728 gets 12.
  const int32_t speed = bitrate < kFastSpeedBps ? 10 : 12;
  if (speed != speed_) {
    speed_ = speed;
    SetCodecControl("cpu speed", AOME_SET_CPUUSED, speed_);
  }
}

// Encodes one frame synchronously: the result is either delivered to pipeline_ before the return
// or reported as a return code. The order inside matters: the codec must fit the frame before
// rates and active map are set, and both must be set before the picture is submitted.
ZRTC_Video_ErrorCode AV1AOMEncoder::Encode(const RtcEncodeInfo& info) {
  const bool traced = IsTraceCategoryEnabled(TraceCategory::Encode);
  if (traced) TraceBegin(TraceCategory::Encode, "aom-av1", this);
  // Ends the trace slice on every return path. It keeps the flag read at the start, so begin and
  // end stay paired even if the category is switched in between.
  struct SliceEnd {
    const void* track;
    bool traced;
    ~SliceEnd() {
      if (traced) TraceEnd(TraceCategory::Encode, track);
    }
  } sliceEnd{this, traced};

  ZRTC_Video_ErrorCode result = ZRTC_OK;
  auto admitted = pipeline_.Admit(info, result);
  // pipeline_ decides whether the frame is encoded at all; when it is not, the code it put in
  // result is passed on.
  if (!admitted) return result;
  // Just the frame is moved out; the dirty rectangles and the bitrate of admitted are still read
  // below.
  BitmapBuffer frame = std::move(admitted->frame);
  const PixelFormat format = frame.GetPixelFormat();
  const Size size = frame.GetSize();
  const colorspace::ColorSpaceInfo colorSpace =
      frame.GetColorSpace().value_or(colorspace::ColorSpaceInfo());

  bool keyFrame = info.keyFrameRequested;
  // The first frame, and each change of format, size or colour space, needs a new codec. format_
  // and size_ are stored after Configure succeeds.
  if (!codecInitialised_ || format != format_ || size != size_ || !(colorSpace == colorSpace_)) {
    log_->Log(Logger::Debug, "Initialize codec due to frame shape or colorspace change");
    if (!Configure(format, size, colorSpace)) {
      log_->Log(Logger::Error, "Failed to initialize encoder");
      return ZRTC_UNINITIALIZED;
    }
    format_ = format;
    size_ = size;
    // A new codec has no reference frames, so its first picture must be a key frame whether or not
    // one was requested.
    keyFrame = true;
  }
  EncoderActiveMap& activeMap = control_.ActiveMap();
  activeMap.MarkDirtyRects(admitted->dirtyRects, size.width, size.height);
  control_.OnEncodeStart(SoftwareFramePipeline::TraceId(info.info));
  UpdateRates(admitted->bitrate);
  // A key frame has to carry the whole picture, so this overrides the dirty marks set above;
  // blocks left inactive would not be coded afresh.
  if (keyFrame) activeMap.SetAll(1);

  if (!SoftwareFramePipeline::OverlayEnabled()) {
    // An empty map is not sent. A refused map is logged and the frame is still encoded.
    if (activeMap.BlocksAcross() * activeMap.BlocksDown() > 0) {
      aom_active_map_t map{};
      map.active_map = activeMap.Data();
      map.rows = static_cast<unsigned>(activeMap.BlocksDown());
      map.cols = static_cast<unsigned>(activeMap.BlocksAcross());
      const aom_codec_err_t set = aom_->control(&codec_, AOME_SET_ACTIVEMAP, &map);
      if (set != AOM_CODEC_OK) {
        log_->Log(Logger::Error, "failed to set activem: {} (size: {})", ErrorText(set),
                  fmt::format("(w:{}, h:{})", map.cols, map.rows));
      }
    }
  } else {
    // With the overlay on, the map is applied to the bitmap instead of being given to the codec.
    // The frame may be a different one from here on, so format, storage and visible area are read
    // from it afresh below.
    frame = activeMap.ApplyToBitmap(frame);
  }

  // This reference is held until the function returns, since the image below points straight at
  // the planes.
  const auto storage = frame.GetStorage();
  const Rect visible = frame.GetVisibleRect();
  std::optional<Planes> planes;
  aom_img_fmt_t imageFormat = AOM_IMG_FMT_NONE;
  const char* wrongProfile = nullptr;
  // Chooses the image layout and plane view, and checks that the profile the codec was configured
  // with can carry that format.
  switch (frame.GetPixelFormat()) {
    case PixelFormat::I420:
      imageFormat = AOM_IMG_FMT_I420;
      if (config_.g_profile != 0) wrongProfile = "Wrong profile for i420";
      planes = PlanesOf<I420Access>(storage, visible);
      break;
    case PixelFormat::I420_10bit:
      imageFormat = AOM_IMG_FMT_I42016;
      if (config_.g_profile != 0) wrongProfile = "Wrong profile for i420";
      planes = PlanesOf<I42010bitAccess>(storage, visible);
      break;
    case PixelFormat::I444:
      imageFormat = AOM_IMG_FMT_I444;
      if (config_.g_profile != 1) wrongProfile = "Wrong profile for i444";
      planes = PlanesOf<I444Access>(storage, visible);
      break;
    case PixelFormat::I444_10bit:
      imageFormat = AOM_IMG_FMT_I44416;
      // 10-bit and 12-bit 4:4:4 share one 16-bit image format, so the bit depth is compared too.
      if (config_.g_profile != 1 || config_.g_bit_depth != AOM_BITS_10)
        wrongProfile = "Wrong profile for i144416";
      planes = PlanesOf<I44410bitAccess>(storage, visible);
      break;
    case PixelFormat::I444_12bit:
      imageFormat = AOM_IMG_FMT_I44416;
      if (config_.g_profile != 2 || config_.g_bit_depth != AOM_BITS_12)
        wrongProfile = "Wrong profile for i144416";
      planes = PlanesOf<I44412bitAccess>(storage, visible);
      break;
    default:
      log_->Log(Logger::Error, "Can not handle image format: {}",
                static_cast<int32_t>(frame.GetPixelFormat()));
      return ZRTC_UNINITIALIZED;
  }
  if (wrongProfile) {
    log_->Log(Logger::Error, wrongProfile);
    return ZRTC_UNINITIALIZED;
  }
  aom_image_t image;
  if (!planes ||
      !aom_->imgWrap(&image, imageFormat, config_.g_w, config_.g_h, 1, planes->data[0])) {
    log_->Log(Logger::Error, "Could not create image");
    return ZRTC_UNINITIALIZED;
  }
  // The planes of a frame may lie apart and have padded rows, so the derived addresses and strides
  // are replaced with the real ones.
  for (int plane = 0; plane < 3; ++plane) {
    image.planes[plane] = planes->data[plane];
    image.stride[plane] = planes->stride[plane];
  }

  const uint32_t duration = pipeline_.FrameDuration();
  const aom_codec_err_t encoded =
      aom_->encode(&codec_, &image, pts_, duration, keyFrame ? AOM_EFLAG_FORCE_KF : 0);
  // Advanced before the result is checked, so the next picture gets a later timestamp after a
  // failure as well; libaom expects timestamps to rise.
  pts_ += duration;
  // Releases what the wrap set up; the pixels belong to the storage and stay. Done before the
  // error check so that both paths pass through it.
  aom_->imgFree(&image);
  if (encoded != AOM_CODEC_OK) {
    log_->Log(Logger::Error, "Encode failed: {}", ErrorText(encoded));
    return ZRTC_ERROR;
  }

  const aom_codec_cx_pkt_t* packet = nullptr;
  aom_codec_iter_t iter = nullptr;
  // The codec can return other kinds of packet, such as statistics; the first frame packet ends
  // the search.
  while ((packet = aom_->getCxData(&codec_, &iter)) != nullptr) {
    if (packet->kind == AOM_CODEC_CX_FRAME_PKT) break;
  }
  RtcEncodedFrame output;
  if (packet != nullptr && packet->data.frame.sz > 0) {
    output.data = zrtc::DataBuffer::Create(packet->data.frame.sz);
  }
  // Reached with no buffer when there was no frame packet, or an empty one. pipeline_ is told, and
  // the caller gets a "no output" code rather than an error.
  if (!output.data) {
    pipeline_.DropEmpty();
    return ZRTC_NO_OUTPUT;
  }
  // The packet's memory belongs to the codec and is valid just until its next use, so the bytes
  // are copied out.
  std::memcpy(output.data.data(), packet->data.frame.buf, packet->data.frame.sz);
  output.data.SetSize(packet->data.frame.sz);
  output.encodeInfo = info;
  output.keyFrame = keyFrame;
  output.codecSpecificInfo = CodecSpecificInfoFor(VideoCodec::AV1);
  int qp = -1;
  // The quantizer is for information, so a failed query gives -1 and the frame is still delivered.
  if (aom_->control(&codec_, AOME_GET_LAST_QUANTIZER_64, &qp) != AOM_CODEC_OK) qp = -1;
  output.qp = qp;
  pipeline_.Deliver(std::move(output), !admitted->dirtyRects.empty());
  return ZRTC_OK;
}

// Like the three setters below, this passes the value to control_ and makes no libaom call; the
// codec's settings are changed from Encode.
void AV1AOMEncoder::SetRates(const ZRTC_RateControlParameters& rates) {
  const uint64_t bps = rates.bitrateBps;  // packed
  control_.OnSetRates(static_cast<int64_t>(bps));
}

void AV1AOMEncoder::OnPacketLossRateUpdate(float lossRate) {
  control_.OnPacketLossRateUpdate(lossRate);
}

void AV1AOMEncoder::OnRttUpdate(int64_t rttMs) { control_.AddRttSample(rttMs); }

void AV1AOMEncoder::SetMaxFPS(double fps) { control_.SetMaxFps(fps); }

RtcAV1AOMEncoderFactory::RtcAV1AOMEncoderFactory(LogComponentPtr logger)
    : logger_(std::move(logger)) {}

// The caller owns the encoder. An id other than this encoder's gives null, and creation does not
// load libaom, so a missing library shows up at the first encoded frame.
std::unique_ptr<RtcVideoEncoderInterface> RtcAV1AOMEncoderFactory::Create(const std::string& id) {
  if (id != AV1AOMEncoder::kId) return nullptr;
  return std::make_unique<AV1AOMEncoder>(logger_, maxThreads_);
}

// The formats listed need both a shape in ShapeOf and a case in Encode's image switch; a format
// added here without them would fail on its first frame.
std::vector<RtcVideoEncoderDescription> RtcAV1AOMEncoderFactory::GetEncoders() {
  return {{VideoCodec::AV1,
           1,
           AV1AOMEncoder::kId,
           "",
           {PixelFormat::I420, PixelFormat::I420_10bit, PixelFormat::I444, PixelFormat::I444_10bit,
            PixelFormat::I444_12bit}}};
}

}  // namespace zarn
