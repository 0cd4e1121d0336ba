/*
 * Holds the CPU-side work on frames: naming pixel formats and colour codes for logs, dumping
 * planes to a file, filling storages with black, and packing colour spaces into a fixed record.
 * The storage's pixel format drives nearly all of it: a switch picks the accessor that gives the
 * plane pointers and strides, and row helpers then walk the planes. Accessors may map memory, so
 * DumpRaw unmaps once its rows are written, while FillBlack and the access queries leave that to
 * their caller. DumpRaw and RawDumpSize must agree on each format's layout, as must
 * PackColorSpaceInfo and UnpackColorSpaceInfo on the order of fields.
 */
#include "zarn/graphics/BitmapBuffer.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/printf.h>

namespace zarn {

BitmapBuffer::BitmapBuffer(std::shared_ptr<BitmapStorageInterface> storage,
                           std::optional<Rect> visible) {
  SetStorage(std::move(storage), visible);
}

// Scale and colour space are left as they were. A given visible rectangle is taken as it is,
// without clipping it to the storage.
void BitmapBuffer::SetStorage(std::shared_ptr<BitmapStorageInterface> storage,
                              std::optional<Rect> visible) {
  storage_ = std::move(storage);
  // Tests the member, since the parameter has been moved from. Without a storage the visible
  // rectangle becomes empty even when the caller passed one.
  if (storage_ == nullptr) {
    visible_ = Rect{};
  } else if (visible) {
    visible_ = *visible;
  } else {
    const Size size = storage_->GetSize();
    visible_ = Rect{0, 0, size.width, size.height};
  }
}

// ARGB and ABGR have enumerators but no case here, so they print as "Unknown" too.
std::string PixelFormatToString(PixelFormat format) {
  switch (format) {
    case PixelFormat::RGBA:
      return "32BitRGBA";
    case PixelFormat::BGRA:
      return "32BitBGRA";
    case PixelFormat::OneBitMask:
      return "1BitMask";
    case PixelFormat::I420:
      return "I420";
    case PixelFormat::NV12:
      return "NV12";
    case PixelFormat::I444:
      return "I444";
    case PixelFormat::I444BiPlanar:
      return "I444BiPlanar";
    case PixelFormat::I444_10bit:
      return "I44410bit";
    case PixelFormat::I444_10bitBiPlanar:
      return "I44410bitBiPlanar";
    case PixelFormat::I420_10bit:
      return "I42010bit";
    case PixelFormat::I420_12bit:
      return "I42012bit";
    case PixelFormat::I444_12bit:
      return "I44412bit";
    case PixelFormat::AR30:
      return "AR30";
    case PixelFormat::AB30:
      return "AB30";
    case PixelFormat::AYUV:
      return "AYUV";
    case PixelFormat::P010:
      return "P010";
    case PixelFormat::P016:
      return "P016";
    case PixelFormat::RGBA16Float:
      return "RGBA16Float";
    default:
      return "Unknown";
  }
}

// The named formats are the ones DumpRaw can write, so a format added there needs a case here as
// well.
std::string FormatPixelFormatName(int32_t pixelFormat, uint32_t width, uint32_t height) {
  const char* name = "unknown";
  // The enumeration has a fixed underlying type, so casting any integer is well defined and an
  // unlisted value reaches the default.
  switch (static_cast<PixelFormat>(pixelFormat)) {
    case PixelFormat::RGBA:
      name = "rgba";
      break;
    case PixelFormat::BGRA:
      name = "bgra";
      break;
    case PixelFormat::I420:
      name = "i420";
      break;
    case PixelFormat::NV12:
      name = "nv12";
      break;
    case PixelFormat::I444:
      name = "i444";
      break;
    case PixelFormat::I444_10bit:
      name = "i44410bit";
      break;
    case PixelFormat::I420_10bit:
      name = "i42010bit";
      break;
    case PixelFormat::I420_12bit:
      name = "i42012bit";
      break;
    case PixelFormat::I444_12bit:
      name = "i44412bit";
      break;
    case PixelFormat::AR30:
      name = "ar30";
      break;
    case PixelFormat::AB30:
      name = "ab30";
      break;
    case PixelFormat::P010:
      name = "p010";
      break;
    case PixelFormat::P016:
      name = "p016";
      break;
    default:
      break;
  }
  return fmt::format("{}_{}x{}", name, width, height);
}

namespace {

// Hands the rows to the file where they lie in the frame: gather writes of up to IOV_MAX pieces
// of rows on the stream's descriptor, so each byte is copied once, by the kernel (a 4K frame is
// thousands of rows; a stream call per row, or gathering them into a block first, costs more
// than that copy). The stream is flushed first and its position set after the rows, so the
// stream's own writes before and after stay in order. A descriptor that cannot seek (a pipe)
// and a failing write take the stream's path for the rest, where the stream reports the error.
class RawPlaneWriter {
 public:
  explicit RawPlaneWriter(std::FILE* file) : file_(file) {}
  RawPlaneWriter(const RawPlaneWriter&) = delete;
  RawPlaneWriter& operator=(const RawPlaneWriter&) = delete;

  // A row longer than kPieceBytes is handed over in equal pieces no longer than that, each
  // starting on a cache line when the row does. The kernel copies each piece with one string
  // move, and on some processors (AMD Zen here) a move of a little over 2 KiB up to several KiB
  // costs noticeably more per byte than shorter ones: with its 3,840-byte luma rows in two
  // pieces a 4K frame was written 5-10 % faster in most runs measured.
  void Plane(const uint8_t* data, int64_t stride, int64_t rows, int64_t rowBytes) {
    // An empty plane adds no pieces: a 4:2:0 frame one row high, for instance, has no chroma rows.
    if (data == nullptr || rows <= 0 || rowBytes <= 0) return;
    // Rounds up to the fewest pieces that hold the row, then rounds their length up to whole
    // 64-byte lines. A row of 3,840 bytes gives two pieces of 1,920; one of 5,000 gives three,
    // with a length of 1,667 rounded up to 1,728, so the pieces are 1,728, 1,728 and 1,544 bytes.
    const int64_t pieces = (rowBytes + kPieceBytes - 1) / kPieceBytes;
    const int64_t piece = std::min(kPieceBytes, ((rowBytes + pieces - 1) / pieces + 63) / 64 * 64);
    // Rounding the length up can only lower the number of pieces, so this reservation is an upper
    // bound and the loop does not reallocate.
    pieces_.reserve(pieces_.size() + static_cast<size_t>(rows * pieces));
    for (int64_t row = 0; row < rows; ++row) {
      // iovec has no const pointer; the cast is sound because writev only reads from the memory.
      uint8_t* start = const_cast<uint8_t*>(data + row * stride);
      for (int64_t at = 0; at < rowBytes; at += piece) {
        pieces_.push_back({start + at, static_cast<size_t>(std::min(piece, rowBytes - at))});
      }
    }
  }

  // The stream stays locked across both paths, so another thread's stdio calls cannot land between
  // the rows. The lock is recursive, so the stdio calls made inside do not block on it.
  void Write() {
    flockfile(file_);
    const size_t written = WriteToDescriptor();
    WriteThroughStream(written);
    funlockfile(file_);
  }

 private:
  // The number of pieces written whole; a piece written in part is left with its rest.
  size_t WriteToDescriptor() {
    // The stream's buffered bytes must reach the file before the rows do. If the flush fails,
    // nothing goes to the descriptor and every piece takes the stream's path.
    if (pieces_.empty() || std::fflush(file_) != 0) return 0;
    const int fd = ::fileno(file_);
    // A failing seek marks a pipe or similar, where the stream's position could not be set after
    // the rows.
    if (fd < 0 || ::lseek(fd, 0, SEEK_CUR) < 0) return 0;
    size_t next = 0;
    while (next < pieces_.size()) {
      // writev rejects more than IOV_MAX pieces in one call, so a long list goes out in several.
      const int count = static_cast<int>(std::min<size_t>(IOV_MAX, pieces_.size() - next));
      const ssize_t n = ::writev(fd, &pieces_[next], count);
      // An interrupted call has written nothing and is repeated with the same pieces. Any other
      // failure, or no progress, leaves the loop and the remaining pieces to the stream.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // A write may stop anywhere, even inside a piece. With pieces of 1,920 bytes and 2,500
      // written, the first is passed over and 580 bytes remain; the second then starts 580 bytes
      // further on and keeps 1,340. Testing `left` first also stops the loop before it indexes
      // past the last piece.
      auto left = static_cast<size_t>(n);
      while (left > 0 && left >= pieces_[next].iov_len) left -= pieces_[next++].iov_len;
      if (left > 0) {
        pieces_[next].iov_base = static_cast<uint8_t*>(pieces_[next].iov_base) + left;
        pieces_[next].iov_len -= left;
      }
    }
    // The stream still holds the position from before the rows.
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end >= 0) ::fseeko(file_, end, SEEK_SET);
    return next;
  }

  // The pieces from `first` on, gathered into blocks for the stream.
  void WriteThroughStream(size_t first) {
    if (first >= pieces_.size()) return;
    std::vector<uint8_t> block;
    block.reserve(kBlockBytes);
    const auto flush = [&] {
      if (!block.empty()) std::fwrite(block.data(), 1, block.size(), file_);
      block.clear();
    };
    for (size_t i = first; i < pieces_.size(); ++i) {
      const auto* start = static_cast<const uint8_t*>(pieces_[i].iov_base);
      const size_t bytes = pieces_[i].iov_len;
      // Emptying the block before a piece would overflow it keeps the block within its reserved 1
      // MiB, and keeps the bytes in order.
      if (block.size() + bytes > kBlockBytes) flush();
      if (bytes >= kBlockBytes) {
        std::fwrite(start, 1, bytes, file_);
      } else {
        block.insert(block.end(), start, start + bytes);
      }
    }
    flush();
  }

  // One mebibyte: the size of the block gathered for a single stream call.
  static constexpr size_t kBlockBytes = size_t{1} << 20;
  // A multiple of 64, so rounding a piece up to whole cache lines never takes it past this limit.
  static constexpr int64_t kPieceBytes = 2048;
  std::FILE* file_;
  std::vector<iovec> pieces_;
};

}  // namespace

// Chooses the accessor and sample size by format, queues the planes in file order and writes them
// in one go. True means that the planes were available, not that the bytes reached the file; a
// frame with a zero side also returns true and writes nothing.
bool BitmapBuffer::DumpRaw(const BitmapBuffer& frame, std::FILE* file) {
  const std::shared_ptr<BitmapStorageInterface>& storage = frame.GetStorage();
  if (!storage || file == nullptr) return false;
  const Size size = storage->GetSize();
  const int64_t w = size.width;
  const int64_t h = size.height;
  if (w < 0 || h < 0) return false;
  // Odd sides round down, so a 5x5 I420 frame has 2x2 chroma planes and the dump holds 25 + 4 + 4
  // = 33 bytes.
  const int64_t w2 = w / 2;
  const int64_t h2 = h / 2;

  const PackedAccess* packed = nullptr;
  const YuvPlanarAccess* planar = nullptr;
  const BiPlanarAccess* biPlanar = nullptr;
  int64_t sampleBytes = 1;
  bool halved = false;
  switch (storage->GetPixelFormat()) {
    case PixelFormat::RGBA:
    case PixelFormat::BGRA:
      packed = storage->GetARGB8Access();
      break;
    case PixelFormat::AR30:
      packed = storage->GetAR30Access();
      break;
    case PixelFormat::AB30:
      packed = storage->GetAB30Access();
      break;
    case PixelFormat::I420:
      planar = storage->GetI420Access();
      halved = true;
      break;
    case PixelFormat::I420_10bit:
      planar = storage->GetI42010bitAccess();
      halved = true;
      sampleBytes = 2;
      break;
    case PixelFormat::I420_12bit:
      planar = storage->GetI42012bitAccess();
      halved = true;
      sampleBytes = 2;
      break;
    case PixelFormat::I444:
      planar = storage->GetI444Access();
      break;
    case PixelFormat::I444_10bit:
      planar = storage->GetI44410bitAccess();
      sampleBytes = 2;
      break;
    case PixelFormat::I444_12bit:
      planar = storage->GetI44412bitAccess();
      sampleBytes = 2;
      break;
    case PixelFormat::NV12:
      biPlanar = storage->GetNV12Access();
      break;
    case PixelFormat::P010:
      biPlanar = storage->GetP010Access();
      sampleBytes = 2;
      break;
    case PixelFormat::P016:
      biPlanar = storage->GetP016Access();
      sampleBytes = 2;
      break;
    default:
      // No accessor has been called on this path, so there is no mapping to end.
      return false;
  }
  // An accessor was asked but gave no planes. The storage is still unmapped, so that the call
  // leaves no mapping behind.
  if (packed == nullptr && planar == nullptr && biPlanar == nullptr) {
    storage->Unmap();
    return false;
  }
  {
    RawPlaneWriter writer(file);
    if (packed) {
      writer.Plane(packed->Data(), packed->Stride(), h, w * 4);
    } else if (planar) {
      const int64_t cw = halved ? w2 : w;
      const int64_t ch = halved ? h2 : h;
      writer.Plane(planar->DataY(), planar->StrideY(), h, w * sampleBytes);
      writer.Plane(planar->DataU(), planar->StrideU(), ch, cw * sampleBytes);
      writer.Plane(planar->DataV(), planar->StrideV(), ch, cw * sampleBytes);
    } else {
      writer.Plane(biPlanar->DataY(), biPlanar->StrideY(), h, w * sampleBytes);
      // One interleaved row holds w/2 pairs of two samples, written here as w samples. With an odd
      // width this takes one sample more than the pairs fill, and RawDumpSize counts it the same
      // way.
      writer.Plane(biPlanar->DataUV(), biPlanar->StrideUV(), h2, w * sampleBytes);
    }
    // The writer holds only pointers into the planes, so everything must be written before Unmap
    // ends the mapping.
    writer.Write();
  }
  storage->Unmap();
  return true;
}

// Mirrors the plane sizes of DumpRaw, including the rounding of odd sides: 5x5 gives 33 bytes for
// I420 and 25 + 5 * 2 = 35 for NV12. A change to one layout must be made in both.
uint64_t BitmapBuffer::RawDumpSize(PixelFormat format, Size size) {
  if (size.width < 0 || size.height < 0) return 0;
  // Widened before multiplying, since a product such as 65,536 by 65,536 no longer fits in 32
  // bits.
  const auto w = static_cast<uint64_t>(size.width);
  const auto h = static_cast<uint64_t>(size.height);
  const uint64_t quarter = (w / 2) * (h / 2);
  switch (format) {
    case PixelFormat::RGBA:
    case PixelFormat::BGRA:
    case PixelFormat::AR30:
    case PixelFormat::AB30:
      return w * h * 4;
    case PixelFormat::I420:
      return w * h + 2 * quarter;
    case PixelFormat::I420_10bit:
    case PixelFormat::I420_12bit:
      return 2 * (w * h + 2 * quarter);
    case PixelFormat::NV12:
      return w * h + w * (h / 2);
    case PixelFormat::P010:
    case PixelFormat::P016:
      return 2 * (w * h + w * (h / 2));
    case PixelFormat::I444:
      return 3 * w * h;
    case PixelFormat::I444_10bit:
    case PixelFormat::I444_12bit:
      return 6 * w * h;
    default:
      return 0;
  }
}

// The size printed is the visible rectangle's, not the storage's, and a frame without a colour
// space prints nothing after the last colon.
std::string FormatBitmapBuffer(const BitmapBuffer& frame) {
  const Rect& visible = frame.GetVisibleRect();
  const auto& colorSpace = frame.GetColorSpace();
  // A frame without storage has no format of its own: it prints as "Unknown".
  return fmt::format("(size:(w:{}, h:{}),scale:{},pf:{},colorspace:{})", visible.width,
                     visible.height, frame.GetScale(), PixelFormatToString(frame.GetPixelFormat()),
                     colorSpace ? colorspace::ColorSpaceInfoToString(*colorSpace) : std::string());
}

namespace colorspace {

std::string PrimariesToString(int32_t primaries) {
  switch (static_cast<Primaries>(primaries)) {
    case Primaries::BT709:
      return "BT709";
    case Primaries::BT470M:
      return "BT470M";
    case Primaries::BT470BG:
      return "BT470BG";
    case Primaries::BT601:
      return "BT601";
    case Primaries::SMPTE240M:
      return "SMPTE240M";
    case Primaries::FILM:
      return "FILM";
    case Primaries::BT2020:
      return "BT2020";
    case Primaries::SMPTEST428:
      return "SMPTEST428";
    case Primaries::SMPTEST431:
      return "SMPTEST431";
    case Primaries::SMPTEST432:
      return "SMPTEST432";
    case Primaries::JEDECP22:
      return "JEDECP22";
    default:
      return "Unknown";  // 2, unspecified, included
  }
}

// Unlike the primaries, code 2 has its own text here, so a default ColorSpaceInfo prints "Unknown"
// primaries but an "Unspecified" transfer and matrix.
std::string TransferToString(int32_t transfer) {
  switch (static_cast<Transfer>(transfer)) {
    case Transfer::BT709:
      return "BT709";
    case Transfer::Unspecified:
      return "Unspecified";
    case Transfer::GAMMA22:
      return "GAMMA22";
    case Transfer::GAMMA28:
      return "GAMMA28";
    case Transfer::BT601:
      return "BT601";
    case Transfer::SMPTE240M:
      return "SMPTE240M";
    case Transfer::LINEAR:
      return "LINEAR";
    case Transfer::LOG:
      return "LOG";
    case Transfer::LOG_SQRT:
      return "LOG_SQRT";
    case Transfer::IEC61966_2_4:
      return "IEC61966_2_4";
    case Transfer::BT1361_ECG:
      return "BT1361_ECG";
    case Transfer::IEC61966_2_1:
      return "IEC61966_2_1";
    case Transfer::BT2020_10:
      return "BT2020_10";
    case Transfer::BT2020_12:
      return "BT2020_12";
    case Transfer::SMPTEST2084:
      return "SMPTEST2084";
    case Transfer::SMPTEST428:
      return "SMPTEST428";
    case Transfer::ARIB_STD_B67:
      return "ARIB_STD_B67";
    default:
      return "Unknown";
  }
}

// Code 0 is a real value, RGB, so a zeroed matrix field does not print as unspecified.
std::string MatrixToString(int32_t matrix) {
  switch (static_cast<Matrix>(matrix)) {
    case Matrix::RGB:
      return "RGB";
    case Matrix::BT709:
      return "BT709";
    case Matrix::Unspecified:
      return "Unspecified";
    case Matrix::FCC:
      return "FCC";
    case Matrix::BT470BG:
      return "BT470BG";
    case Matrix::BT601:
      return "BT601";
    case Matrix::SMPTE240M:
      return "SMPTE240M";
    case Matrix::COCG:
      return "COCG";
    case Matrix::BT2020_NCL:
      return "BT2020_NCL";
    case Matrix::BT2020_CL:
      return "BT2020_CL";
    case Matrix::SMPTE2085:
      return "SMPTE2085";
    case Matrix::CDNCLS:
      return "CDNCLS";
    case Matrix::CDCLS:
      return "CDCLS";
    case Matrix::BT2100_ICTCP:
      return "BT2100_ICTCP";
    default:
      return "Unknown";
  }
}

std::string ChromaSitingToString(int32_t siting) {
  switch (static_cast<ChromaSiting>(siting)) {
    case ChromaSiting::Unspecified:
      return "Unspecified";
    case ChromaSiting::Collocated:
      return "Collocated";
    case ChromaSiting::Half:
      return "Half";
    default:
      return "Unknown";
  }
}

namespace {

std::string RangeToString(int32_t range) {
  switch (static_cast<Range>(range)) {
    case Range::Invalid:
      return "Invalid";
    case Range::Limited:
      return "Limited";
    case Range::Full:
      return "Full";
    case Range::Derived:
      return "Derived";
    default:
      return "Unknown";
  }
}

// The record is little-endian on every platform the system runs on; the check keeps a port to
// another one from silently writing a different record.
static_assert(std::endian::native == std::endian::little);

// Writes as many bytes as T has and moves `at` past them, so the argument's type decides the
// record's layout. The copy goes through memcpy because fields after the one-byte flag are not
// aligned. There is no bounds check: the caller's fields must add up to the array's size.
template <typename T>
void Put(PackedColorSpace& out, size_t& at, T value) {
  std::memcpy(out.data() + at, &value, sizeof value);
  at += sizeof value;
}

// The counterpart of Put, equally unchecked: UnpackColorSpaceInfo tests the length before its
// first call.
template <typename T>
T Take(std::span<const uint8_t> in, size_t& at) {
  T value;
  std::memcpy(&value, in.data() + at, sizeof value);
  at += sizeof value;
  return value;
}

}  // namespace

// "%f" gives six decimals whatever the value, so 0.3127 prints as 0.312700; the doubled braces
// print as single ones.
std::string ChromaticityToString(const Chromaticity& chromaticity) {
  return fmt::format("Chromaticity: {{x: {}, y: {}}}", fmt::sprintf("%f", chromaticity.x),
                     fmt::sprintf("%f", chromaticity.y));
}

std::string HdrMasteringMetadataToString(const HdrMasteringMetadata& metadata) {
  return fmt::format(
      "HdrMasteringMetadata: PrimaryR: {}, PrimaryG: {}, PrimaryB: {}, WhitePoint: {}, "
      "LuminanceMax: {}, LuminanceMin: {}",
      ChromaticityToString(metadata.primaryR), ChromaticityToString(metadata.primaryG),
      ChromaticityToString(metadata.primaryB), ChromaticityToString(metadata.whitePoint),
      fmt::sprintf("%f", metadata.luminanceMax), fmt::sprintf("%f", metadata.luminanceMin));
}

// The mastering metadata is printed even when HasHDR is 0, in which case it may be just the zero
// defaults.
std::string ColorSpaceInfoToString(const ColorSpaceInfo& info) {
  return fmt::format(
      "ColorSpaceInfo: Primaries: {}, Transfer: {}, Matrix: {}, Range: {}, "
      "ChromaSitingHorizontal: {}, ChromaSitingVertical: {}, HasHDR: {}, {}, "
      "MaxContentLightLevel: {}, MaxFrameAverageLightLevel: {}",
      PrimariesToString(info.primaries), TransferToString(info.transfer),
      MatrixToString(info.matrix), RangeToString(info.range),
      ChromaSitingToString(info.chromaSitingHorizontal),
      ChromaSitingToString(info.chromaSitingVertical), info.hasHDR ? 1 : 0,
      HdrMasteringMetadataToString(info.masteringMetadata), info.maxContentLightLevel,
      info.maxFrameAverageLightLevel);
}

// The offsets follow from the order of the calls: six codes fill bytes 0 to 23, the flag is byte
// 24, four chromaticities take 25 to 56, two luminances 57 to 64 and two light levels 65 to 72,
// which makes 73 bytes. Metadata is written without HDR too, so the length never varies.
PackedColorSpace PackColorSpaceInfo(const ColorSpaceInfo& info) {
  PackedColorSpace out{};
  size_t at = 0;
  for (int32_t code : {info.primaries, info.transfer, info.matrix, info.range,
                       info.chromaSitingHorizontal, info.chromaSitingVertical}) {
    Put(out, at, code);
  }
  // The explicit type matters: the conditional yields an int, which would otherwise take four
  // bytes and shift every later field.
  Put<uint8_t>(out, at, info.hasHDR ? 1 : 0);
  const HdrMasteringMetadata& m = info.masteringMetadata;
  for (const Chromaticity& c : {m.primaryR, m.primaryG, m.primaryB, m.whitePoint}) {
    Put(out, at, c.x);
    Put(out, at, c.y);
  }
  Put(out, at, m.luminanceMax);
  Put(out, at, m.luminanceMin);
  Put(out, at, info.maxContentLightLevel);
  Put(out, at, info.maxFrameAverageLightLevel);
  return out;
}

// Reads in exactly the order PackColorSpaceInfo writes. Codes are taken unchecked; the text
// functions print those they do not know as "Unknown".
std::optional<ColorSpaceInfo> UnpackColorSpaceInfo(std::span<const uint8_t> bytes) {
  // This one test covers all the reads below, which together consume exactly the record's length.
  if (bytes.size() != kPackedColorSpaceSize) return std::nullopt;
  ColorSpaceInfo info;
  size_t at = 0;
  for (int32_t* code : {&info.primaries, &info.transfer, &info.matrix, &info.range,
                        &info.chromaSitingHorizontal, &info.chromaSitingVertical}) {
    *code = Take<int32_t>(bytes, at);
  }
  // Any nonzero byte counts as true, so packing the result again writes 1.
  info.hasHDR = Take<uint8_t>(bytes, at) != 0;
  HdrMasteringMetadata& m = info.masteringMetadata;
  for (Chromaticity* c : {&m.primaryR, &m.primaryG, &m.primaryB, &m.whitePoint}) {
    c->x = Take<float>(bytes, at);
    c->y = Take<float>(bytes, at);
  }
  m.luminanceMax = Take<float>(bytes, at);
  m.luminanceMin = Take<float>(bytes, at);
  info.maxContentLightLevel = Take<uint32_t>(bytes, at);
  info.maxFrameAverageLightLevel = Take<uint32_t>(bytes, at);
  return info;
}

}  // namespace colorspace

}  // namespace zarn

namespace zarn {

namespace {

// Sets `bytes` bytes in each row and leaves any padding up to the stride as it was. A missing or
// empty plane is skipped.
void FillRows(uint8_t* plane, int64_t stride, int64_t rows, int64_t bytes, uint8_t value) {
  if (plane == nullptr || bytes <= 0 || rows <= 0) return;
  // Rows that follow each other without a gap are one fill.
  if (bytes == stride) {
    std::memset(plane, value, static_cast<size_t>(bytes * rows));
    return;
  }
  for (int64_t row = 0; row < rows; ++row) {
    std::memset(plane + row * stride, value, static_cast<size_t>(bytes));
  }
}

void FillRows16(uint8_t* plane, int64_t stride, int64_t rows, int64_t samples, uint16_t value) {
  if (plane == nullptr) return;
  // Low byte first, as the planes store 16-bit samples: 512 becomes 0 then 2, and 2048 becomes 0
  // then 8. Copying bytes also works for a plane that is not aligned to two bytes.
  const uint8_t sample[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  for (int64_t row = 0; row < rows; ++row) {
    uint8_t* line = plane + row * stride;
    for (int64_t i = 0; i < samples; ++i) std::memcpy(line + 2 * i, sample, 2);
  }
}

// Black for deep planar layouts: luma 0 and both chroma planes at `neutral`, the middle of the
// sample range. `cw` and `ch` give the chroma size, which is halved by the caller for 4:2:0. Null,
// from a storage without such planes, does nothing.
void FillPlanar16(const YuvPlanarAccess* p, int64_t w, int64_t h, int64_t cw, int64_t ch,
                  uint16_t neutral) {
  if (p == nullptr) return;
  FillRows16(p->DataY(), p->StrideY(), h, w, 0);
  FillRows16(p->DataU(), p->StrideU(), ch, cw, neutral);
  FillRows16(p->DataV(), p->StrideV(), ch, cw, neutral);
}

}  // namespace

// Asks only the accessor that matches the storage's own format, so a packed or biplanar storage
// gives null. On a mapped storage the pointer is good only until Unmap.
const YuvPlanarAccess* BitmapStorageInterface::GetPlanarAccess() const {
  switch (GetPixelFormat()) {
    case PixelFormat::I420:
      return GetI420Access();
    case PixelFormat::I420_10bit:
      return GetI42010bitAccess();
    case PixelFormat::I420_12bit:
      return GetI42012bitAccess();
    case PixelFormat::I444:
      return GetI444Access();
    case PixelFormat::I444_10bit:
      return GetI44410bitAccess();
    case PixelFormat::I444_12bit:
      return GetI44412bitAccess();
    default:
      return nullptr;
  }
}

// Finds out by calling the accessor itself, so on a storage that maps on access the mapping may
// stay until the caller calls Unmap.
bool BitmapStorageInterface::HasPlaneAccess() const {
  switch (GetPixelFormat()) {
    case PixelFormat::RGBA:
    case PixelFormat::BGRA:
      return GetARGB8Access() != nullptr;
    case PixelFormat::NV12:
      return GetNV12Access() != nullptr;
    case PixelFormat::I444BiPlanar:
      return GetI444BiPlanarAccess() != nullptr;
    case PixelFormat::AR30:
      return GetAR30Access() != nullptr;
    case PixelFormat::AB30:
      return GetAB30Access() != nullptr;
    case PixelFormat::AYUV:
      return GetAYUVAccess() != nullptr;
    case PixelFormat::P010:
      return GetP010Access() != nullptr;
    case PixelFormat::P016:
      return GetP016Access() != nullptr;
    case PixelFormat::RGBA16Float:
      return GetRGBA16FloatAccess() != nullptr;
    default:
      // Covers the planar layouts; formats without an accessor also come here and get null, hence
      // false.
      return GetPlanarAccess() != nullptr;
  }
}

void BitmapStorageInterface::FillBlack() {
  const Size size = GetSize();
  if (size.width <= 0 || size.height <= 0) return;
  const int64_t w = size.width, h = size.height;
  switch (GetPixelFormat()) {
    case PixelFormat::RGBA:
    case PixelFormat::BGRA:
      // All four bytes are cleared, alpha included, so the pixels are transparent as well as
      // black.
      if (const auto* p = GetARGB8Access()) FillRows(p->Data(), p->Stride(), h, 4 * w, 0);
      return;
    case PixelFormat::I420:
      if (const auto* p = GetI420Access()) {
        // The whole luma stride, so that padding never shows up as garbage in an encoder that
        // reads whole rows.
        FillRows(p->DataY(), p->StrideY(), h, p->StrideY(), 0);
        // 128 is the middle of the 8-bit range, meaning no colour; zero here would tint the
        // picture green.
        FillRows(p->DataU(), p->StrideU(), h / 2, w / 2, 128);
        FillRows(p->DataV(), p->StrideV(), h / 2, w / 2, 128);
      }
      return;
    case PixelFormat::I444:
      if (const auto* p = GetI444Access()) {
        FillRows(p->DataY(), p->StrideY(), h, w, 0);
        FillRows(p->DataU(), p->StrideU(), h, w, 128);
        FillRows(p->DataV(), p->StrideV(), h, w, 128);
      }
      return;
    case PixelFormat::I444_10bit:
      // The neutral value is half the number of sample levels: 512 of 1,024 for 10 bits, and 2,048
      // of 4,096 for 12 bits below.
      return FillPlanar16(GetI44410bitAccess(), w, h, w, h, 512);
    case PixelFormat::I444_12bit:
      return FillPlanar16(GetI44412bitAccess(), w, h, w, h, 2048);
    case PixelFormat::I420_10bit:
      return FillPlanar16(GetI42010bitAccess(), w, h, w / 2, h / 2, 512);
    case PixelFormat::I420_12bit:
      return FillPlanar16(GetI42012bitAccess(), w, h, w / 2, h / 2, 2048);
    default:
      return;
  }
}

std::shared_ptr<BitmapStorageInterface> BitmapStorageInterface::FindStorageOfType(
    const std::shared_ptr<BitmapStorageInterface>& storage, uint32_t type) {
  // Wrappers nest only a few deep; the bound keeps a chain that loops from hanging the caller.
  constexpr int kMaxDepth = 32;
  // Holds a reference of its own to each storage on the way, so a wrapper handing out a temporary
  // reference cannot leave the loop with a dead object.
  std::shared_ptr<BitmapStorageInterface> current = storage;
  for (int depth = 0; current && depth < kMaxDepth; ++depth) {
    if (current->GetStorageType() == type) return current;
    auto next = current->GetBackingStorage();
    // A storage that wraps nothing returns itself by default, which marks the end of the chain.
    if (next == current) break;
    current = std::move(next);
  }
  return nullptr;
}

}  // namespace zarn
