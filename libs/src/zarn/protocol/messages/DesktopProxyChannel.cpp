/*
 * Builds the initial message for the desktop proxy, converts the fixed 128-byte frame record to
 * and from bytes, and judges frame announcements and permission reports. CheckSharedMemoryFrame
 * takes a frame through DecodeFrameRecord, FrameBlockSizeNeeded and FramePlanesOf, and stops at
 * the first failure. ShapeOf is the one table of formats that both the size and the plane
 * computations draw on. Block sizes and plane ends are computed in 64 bits with overflow checks,
 * because width, height, offsets and strides come from the record itself.
 */
#include "zarn/protocol/messages/DesktopProxyChannel.h"

#include <cstring>

#include <fmt/format.h>

namespace zarn {

namespace {

// How a format's planes are laid out, as multiples of the frame's width and height.
struct FormatShape {
  enum class Kind { Planar, Nv12, Packed } kind;
  bool chromaHalved;        // 4:2:0
  uint32_t bytesPerSample;  // per plane sample; 4 per pixel for the packed formats
  const char* strideError;
};

std::optional<FormatShape> ShapeOf(uint32_t pixelFormat) {
  using K = FormatShape::Kind;
  switch (pixelFormat) {
    case kPixelFormatI420:
      return FormatShape{K::Planar, true, 1, "Bad i420 stride"};
    case kPixelFormatI42010:
      return FormatShape{K::Planar, true, 2, "Bad i42010bit stride"};
    case kPixelFormatI42012:
      return FormatShape{K::Planar, true, 2, "Bad i42012bit stride"};
    case kPixelFormatI444:
      return FormatShape{K::Planar, false, 1, "Bad i444 stride"};
    case kPixelFormatI44410:
      return FormatShape{K::Planar, false, 2, "Bad I44410bit stride"};
    case kPixelFormatI44412:
      return FormatShape{K::Planar, false, 2, "Bad I44410bit stride"};
    case kPixelFormatNV12:
      return FormatShape{K::Nv12, true, 1, "Bad nv12 stride"};
    case kPixelFormatRGBA:
    case kPixelFormatBGRA:
      return FormatShape{K::Packed, false, 4, "Bad argb stride"};
    // Formats without a case have no layout, so size, planes and frame check all refuse them; a
    // new format needs an entry here before any of them accepts it.
    default:
      return std::nullopt;
  }
}

// Both helpers return true on success, the reverse of the builtins, so calls chain with &&; after
// false, *out holds a wrapped value and must not be used.
bool Mul(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }
bool Add(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_add_overflow(a, b, out); }

template <typename T>
T Read(std::string_view bytes, size_t at) {
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    // The cast to uint8_t comes first because char may be signed, and a byte such as 0x80 would
    // otherwise spread ones into the higher bits. Building the value by shifts reads little-endian
    // whatever the host's own byte order.
    value |= static_cast<T>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
  }
  return value;
}

template <typename T>
void Write(std::string& bytes, size_t at, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// Whether one plane of `rows` rows of `rowBytes` bytes at `offset` with `stride` lies in the block.
// A plane ends at offset + stride x rows, its last row's padding included.
bool PlaneFits(uint64_t offset, uint64_t stride, uint64_t rowBytes, uint64_t rows,
               uint64_t blockSize) {
  if (stride < rowBytes) return false;
  uint64_t span = 0;
  uint64_t end = 0;
  // Overflow has to be caught before the comparison: an offset near 2^64 would otherwise wrap to a
  // small end and pass.
  return Mul(stride, rows, &span) && Add(offset, span, &end) && end <= blockSize;
}

}  // namespace

rtcproto::DesktopProxyServerMesg MakeInitClientMesg(const InitInputs& in) {
  rtcproto::DesktopProxyServerMesg message;
  auto* init = message.mutable_init();
  for (const auto& [key, value] : in.loggingFields) {
    auto* field = init->add_logging_fields();
    field->set_key(key);
    field->set_value(value);
  }
  // Interactive approval gives a reduced session: video stays on and audio input follows its own
  // flag, while input, clipboard, resolution change, virtual displays, screen control and
  // check_quit are off whatever the features allow.
  const bool full = !in.interactive;
  init->set_clipboard(full && in.allowClipboardSharing);
  init->set_video(true);
  init->set_input(full);
  init->set_set_display(full && in.allowResolutionChange);
  init->set_audio_input(in.allowAudioInput);
  init->set_virtual_displays(in.allowVirtualDisplays && full && in.maxVirtualDisplays > 0);
  init->set_physical_screen_control(full);
  init->set_max_audio_channels(in.useRtcV2 ? 8 : 2);
  if (in.config) init->set_config(*in.config);
  // Without an authentication result userHasOwnSession is ignored and neither lock flag is set.
  // lock_workstation is also dropped once a proxy has reported its start, while lock_screen_only
  // stays.
  const bool noOwnSession = in.hasAuthResult && !in.userHasOwnSession;
  init->set_lock_workstation(noOwnSession && !in.startReported);
  init->set_lock_screen_only(noOwnSession);
  init->set_check_quit(full);
  init->set_shared_memory_capture(!in.useRtcV2);
  return message;
}

std::string EncodeFrameRecord(const FrameRecord& r) {
  // The buffer starts zeroed because bytes 36 to 39, between the last stride and the pixel format,
  // are not written below. The colour space then fills 52 to 127, 76 bytes up to the record's end.
  std::string bytes(kFrameRecordSize, '\0');
  for (size_t i = 0; i < 3; ++i) {
    Write<uint64_t>(bytes, 8 * i, r.planeOffset[i]);
    Write<uint32_t>(bytes, 24 + 4 * i, r.planeStride[i]);
  }
  Write<uint32_t>(bytes, 40, r.pixelFormat);
  Write<uint32_t>(bytes, 44, r.width);
  Write<uint32_t>(bytes, 48, r.height);
  std::memcpy(bytes.data() + 52, r.colorSpace.data(), kFrameColorSpaceSize);
  return bytes;
}

std::optional<FrameRecord> DecodeFrameRecord(std::string_view layout) {
  if (layout.size() != kFrameRecordSize) return std::nullopt;
  FrameRecord r;
  for (size_t i = 0; i < 3; ++i) {
    r.planeOffset[i] = Read<uint64_t>(layout, 8 * i);
    r.planeStride[i] = Read<uint32_t>(layout, 24 + 4 * i);
  }
  r.pixelFormat = Read<uint32_t>(layout, 40);
  r.width = Read<uint32_t>(layout, 44);
  r.height = Read<uint32_t>(layout, 48);
  std::memcpy(r.colorSpace.data(), layout.data() + 52, kFrameColorSpaceSize);
  return r;
}

void SetPackedPlane(FrameRecord& record, uint64_t offset, uint32_t stride) {
  // The second offset slot carries the stride, and planeStride is cleared so that leftovers of an
  // earlier use are not encoded.
  record.planeOffset = {offset, stride, 0};
  record.planeStride = {};
}

void SetNv12Planes(FrameRecord& record, uint64_t lumaOffset, uint64_t chromaOffset,
                   uint32_t lumaStride, uint32_t chromaStride) {
  // chromaStride is widened before the shift, as shifting a 32-bit value by 32 is undefined.
  // Strides of 1920 (0x780) each give 0x0000078000000780, which little-endian encoding writes luma
  // first.
  record.planeOffset = {lumaOffset, chromaOffset, lumaStride | uint64_t{chromaStride} << 32};
  record.planeStride = {};
}

std::optional<FramePlaneList> FramePlanesOf(const FrameRecord& r) {
  const auto shape = ShapeOf(r.pixelFormat);
  if (!shape) return std::nullopt;
  const uint64_t w = r.width;
  const uint64_t h = r.height;
  // Halved chroma rounds up so that an odd last column or row still has samples: a 5x3 frame has
  // 3x2 chroma, and for nv12 a chroma row of 2 x 3 = 6 bytes.
  const uint64_t cw = shape->chromaHalved ? (w + 1) / 2 : w;
  const uint64_t ch = shape->chromaHalved ? (h + 1) / 2 : h;
  const uint64_t b = shape->bytesPerSample;
  FramePlaneList list;
  switch (shape->kind) {
    case FormatShape::Kind::Planar:
      list.count = 3;
      list.planes[0] = {r.planeOffset[0], r.planeStride[0], w * b, h};
      list.planes[1] = {r.planeOffset[1], r.planeStride[1], cw * b, ch};
      list.planes[2] = {r.planeOffset[2], r.planeStride[2], cw * b, ch};
      break;
    case FormatShape::Kind::Nv12:
      // Interleaved chroma: one row of U and V pairs for every two luma rows.
      list.count = 2;
      list.planes[0] = {r.planeOffset[0], r.planeOffset[2] & 0xFFFFFFFFu, w, h};
      list.planes[1] = {r.planeOffset[1], r.planeOffset[2] >> 32, 2 * cw, ch};
      break;
    case FormatShape::Kind::Packed:
      list.count = 1;
      list.planes[0] = {r.planeOffset[0], r.planeOffset[1], 4 * w, h};
      break;
  }
  return list;
}

std::optional<uint64_t> FrameBlockSizeNeeded(uint32_t pixelFormat, uint32_t width,
                                             uint32_t height) {
  const auto shape = ShapeOf(pixelFormat);
  if (!shape) return std::nullopt;
  uint64_t luma = 0;
  if (!Mul(width, height, &luma)) return std::nullopt;
  uint64_t chroma = 0;  // the packed formats have none
  if (shape->kind == FormatShape::Kind::Packed) {
  } else if (shape->chromaHalved) {
    const uint64_t cw = (uint64_t{width} + 1) / 2;
    const uint64_t ch = (uint64_t{height} + 1) / 2;
    if (!Mul(cw, ch, &chroma) || !Mul(chroma, 2, &chroma)) return std::nullopt;
  } else if (!Mul(luma, 2, &chroma)) {
    return std::nullopt;
  }
  // For a 1920x1080 i420 frame, 2073600 luma and 2 x 960 x 540 = 1036800 chroma samples at one
  // byte each, plus the 16448 header, need 3126848 bytes.
  uint64_t samples = 0;
  uint64_t bytes = 0;
  uint64_t needed = 0;
  if (!Add(luma, chroma, &samples) || !Mul(samples, shape->bytesPerSample, &bytes) ||
      !Add(bytes, kFrameBlockHeader, &needed)) {
    return std::nullopt;
  }
  return needed;
}

FrameCheck CheckSharedMemoryFrame(std::string_view layout, uint64_t blockSize) {
  FrameCheck check;
  auto refuse = [&](std::string error) {
    if (!error.empty()) check.errors.push_back(std::move(error));
    check.errors.emplace_back("Could not attach to i420 frame - dropping frame");
    return check;
  };
  const auto record = DecodeFrameRecord(layout);
  if (!record) return refuse(fmt::format("Bad size: {} {}", kFrameRecordSize, layout.size()));

  const auto shape = ShapeOf(record->pixelFormat);
  const auto needed = FrameBlockSizeNeeded(record->pixelFormat, record->width, record->height);
  if (!shape || !needed) {
    return refuse(fmt::format("Unsupported shared memory frame: format {} {}x{}",
                              record->pixelFormat, record->width, record->height));
  }
  if (blockSize < *needed) {
    return refuse(fmt::format("Bad shm info. Needed:{}, Actual:{}", *needed, blockSize));
  }

  // planes can be dereferenced without a test because a shape was found above for the same pixel
  // format.
  const auto planes = FramePlanesOf(*record);
  for (size_t p = 0; p < planes->count; ++p) {
    const FramePlane& plane = planes->planes[p];
    // Strides are 32-bit in the frame's accessors; a wider one is no valid record.
    if (plane.stride > UINT32_MAX ||
        !PlaneFits(plane.offset, plane.stride, plane.rowBytes, plane.rows, blockSize)) {
      return refuse(shape->strideError);
    }
  }
  if (blockSize < kMinFrameBlockSize) return refuse({});
  check.accepted = true;
  return check;
}

// Screen recording is tested first, so a report denying both rights ends in a disconnect. An
// absent field counts as no objection, so an empty report gives None.
PermissionsAction PermissionsReportAction(const rtcproto::ClientPermissionsReport& report) {
  if (report.has_can_record_screen() && !report.can_record_screen()) {
    return PermissionsAction::ForceDisconnect;
  }
  if (report.has_can_inject_input() && !report.can_inject_input()) {
    return PermissionsAction::LogNoInput;
  }
  return PermissionsAction::None;
}

}  // namespace zarn
