// The shared-memory frame record the desktop proxy announces, checked against the block it
// attached: the first 8 bytes give the block size, the rest is the record.
#include <cstring>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "zarn/protocol/messages/DesktopProxyChannel.h"

using namespace zarn;

namespace {

// Whether `rows` rows of `rowBytes` at `offset`, `stride` apart, lie wholly in `blockSize`,
// computed in 128 bits so that nothing wraps.
bool PlaneInside(uint64_t offset, uint64_t stride, uint64_t rowBytes, uint64_t rows,
                 uint64_t blockSize) {
  if (stride < rowBytes) return false;
  if (rows == 0 || rowBytes == 0) return offset <= blockSize;
  const unsigned __int128 end = static_cast<unsigned __int128>(offset) +
                                static_cast<unsigned __int128>(stride) * (rows - 1) + rowBytes;
  return end <= blockSize;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t blockSize = 0;
  std::memcpy(&blockSize, data, 8);
  const std::string_view layout(reinterpret_cast<const char*>(data) + 8, size - 8);

  const FrameCheck check = CheckSharedMemoryFrame(layout, blockSize);
  const auto record = DecodeFrameRecord(layout);
  FUZZ_CHECK(record.has_value() == (layout.size() == kFrameRecordSize));
  if (!check.accepted) {
    FUZZ_CHECK(!check.errors.empty());
    return 0;
  }
  FUZZ_CHECK(check.errors.empty());
  FUZZ_CHECK(record.has_value());
  // Every field is read back as announced (bytes 36 to 39 are padding).
  std::string reencoded = EncodeFrameRecord(*record);
  std::memcpy(reencoded.data() + 36, layout.data() + 36, 4);
  FUZZ_CHECK(reencoded == layout);
  const auto needed = FrameBlockSizeNeeded(record->pixelFormat, record->width, record->height);
  FUZZ_CHECK(needed.has_value() && *needed <= blockSize && blockSize >= kMinFrameBlockSize);

  // Every plane of an accepted frame lies wholly inside the block, with a 32-bit stride.
  struct Plane {
    uint64_t offset, stride, rowBytes, rows;
  };
  const uint32_t f = record->pixelFormat;
  const uint64_t w = record->width, h = record->height;
  const auto& off = record->planeOffset;
  const auto& st = record->planeStride;
  Plane planes[3] = {};
  size_t count = 0;
  if (f == kPixelFormatNV12) {
    planes[count++] = {off[0], off[2] & 0xFFFFFFFFu, w, h};
    planes[count++] = {off[1], off[2] >> 32, 2 * ((w + 1) / 2), (h + 1) / 2};
  } else if (f == kPixelFormatRGBA || f == kPixelFormatBGRA) {
    planes[count++] = {off[0], off[1], 4 * w, h};
  } else {
    const bool halved = f == kPixelFormatI420 || f == kPixelFormatI42010 || f == kPixelFormatI42012;
    const uint64_t sample = (f == kPixelFormatI420 || f == kPixelFormatI444) ? 1 : 2;
    const uint64_t cw = halved ? (w + 1) / 2 : w;
    const uint64_t ch = halved ? (h + 1) / 2 : h;
    planes[count++] = {off[0], st[0], w * sample, h};
    planes[count++] = {off[1], st[1], cw * sample, ch};
    planes[count++] = {off[2], st[2], cw * sample, ch};
  }
  for (size_t p = 0; p < count; ++p) {
    FUZZ_CHECK(planes[p].stride <= UINT32_MAX);
    FUZZ_CHECK(PlaneInside(planes[p].offset, planes[p].stride, planes[p].rowBytes, planes[p].rows,
                           blockSize));
  }
  return 0;
}
