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

  // Every plane of an accepted frame lies wholly inside the block.
  const uint32_t f = record->pixelFormat;
  const bool halved = f == kPixelFormatI420 || f == kPixelFormatI42010 || f == kPixelFormatI42012;
  const uint64_t sample = (f == kPixelFormatI420 || f == kPixelFormatI444) ? 1 : 2;
  const uint64_t cw = halved ? (uint64_t{record->width} + 1) / 2 : record->width;
  const uint64_t ch = halved ? (uint64_t{record->height} + 1) / 2 : record->height;
  const uint64_t widths[3] = {record->width, cw, cw};
  const uint64_t rows[3] = {record->height, ch, ch};
  for (size_t p = 0; p < 3; ++p) {
    FUZZ_CHECK(PlaneInside(record->planeOffset[p], record->planeStride[p], widths[p] * sample,
                           rows[p], blockSize));
  }
  return 0;
}
