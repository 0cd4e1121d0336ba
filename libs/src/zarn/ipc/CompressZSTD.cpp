/*
 * Packs bytes into frames of a kind byte, a size field and a payload, and unpacks them again. The
 * compressor writes one frame per call: short input goes raw, longer input through a zstd stream
 * that is flushed but not ended. Later payloads can therefore refer to earlier ones, and
 * compressed frames must reach the decompressor complete and in order. The decompressor handles as
 * many whole frames as the input holds and leaves a cut-off one for the next call. After a zstd
 * error each side restarts its stream.
 */
#include "zarn/ipc/CompressZSTD.h"

#include <google/protobuf/io/coded_stream.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>

#include "zarn/base/StaticMemoryStream.h"

namespace zarn {

namespace {

constexpr char kComponent[] = "compress_zstd";
constexpr uint8_t kKindRaw = 0;
constexpr uint8_t kKindZstd = 1;

// The cast drops the upper 32 bits, so callers check their value against a limit first. A varint
// holds 7 bits per byte: 127 takes one byte, 128 takes two.
size_t VarintSize(uint64_t value) {
  return google::protobuf::io::CodedOutputStream::VarintSize32(static_cast<uint32_t>(value));
}

int ErrorCode(size_t result) { return static_cast<int>(ZSTD_getErrorCode(result)); }

}  // namespace

// A stream that could not be created is not reported here. Process reports it when a payload needs
// compressing, and raw frames still work without it.
CompressZSTD::CompressZSTD(const std::shared_ptr<Logger::LogComponent>& parent)
    : log_(parent->CreateChild(kComponent)), stream_(ZSTD_createCStream()) {
  if (stream_) ZSTD_initCStream(stream_, kLevel);
}

CompressZSTD::~CompressZSTD() { ZSTD_freeCStream(stream_); }

bool CompressZSTD::Process(ByteInputStream& input, FilterBuffer& output) {
  const uint64_t n = input.Available();
  if (n == 0) return true;
  if (n > kMaxInput) {
    log_->Log(Logger::Error, "Compress data size too big:{}", n);
    return false;
  }
  const uint8_t* bytes = input.Data();

  if (n < kRawBelow) {
    log_->Log(Logger::Trace, "Sending uncompressed: {} payload", n);
    // The 1 is the kind byte: 100 bytes of input make a frame of 1 + 1 + 100 = 102 bytes.
    const uint64_t total = n + VarintSize(n) + 1;
    uint8_t* frame = output.Grow(total);
    if (!frame) {
      log_->Log(Logger::Error, "Could not allocate {} bytes for uncompressed output", total);
      return false;
    }
    StaticMemoryStream writer(static_cast<void*>(frame), total);
    writer.Write(&kKindRaw, 1);
    WriteVarint32(static_cast<uint32_t>(n), writer);
    writer.Write(bytes, n);
    output.Advance(total);
    input.Skip(n);
    return true;
  }

  if (!stream_) {
    log_->Log(Logger::Error, "Could not create compression stream");
    return false;
  }
  const size_t bound = ZSTD_compressBound(static_cast<size_t>(n));
  if (ZSTD_isError(bound)) {
    log_->Log(Logger::Error, "Could not get compression upper bound: {} ({})",
              ZSTD_getErrorName(bound), ErrorCode(bound));
    return false;
  }
  if (bound > kMaxBound) {
    log_->Log(Logger::Error, "Compressed payload bound too big: {}", bound);
    return false;
  }
  // The payload is compressed straight into its final place, so the width of the size field must
  // be fixed before the size is known. The bound is the largest size accepted, so its width is
  // enough for the real one.
  const size_t width = VarintSize(bound);
  const uint64_t total = bound + 1 + width;
  uint8_t* frame = output.Grow(total);
  if (!frame) {
    log_->Log(Logger::Error, "Could not allocate {} bytes for compressed output", total);
    return Fail();
  }
  // The size field is filled in once the payload's length is known.
  frame[0] = kKindZstd;
  std::memset(frame + 1, 0, width);
  ZSTD_outBuffer out{frame + 1 + width, bound, 0};
  ZSTD_inBuffer in{bytes, static_cast<size_t>(n), 0};

  // A call that moves neither window means the payload would outgrow the room its size field was
  // sized for; the bound makes that impossible, but a loop must not spin on it.
  auto stuck = [&](size_t in_before, size_t out_before) {
    if (in.pos != in_before || out.pos != out_before) return false;
    log_->Log(Logger::Error, "Compressed payload does not fit its bound: {}", bound);
    return true;
  };
  while (in.pos < in.size) {
    const size_t in_before = in.pos;
    const size_t out_before = out.pos;
    const size_t result = ZSTD_compressStream(stream_, &out, &in);
    if (ZSTD_isError(result)) {
      log_->Log(Logger::Error, "Failed to compress: {} ({})", ZSTD_getErrorName(result),
                ErrorCode(result));
      return Fail();
    }
    if (stuck(in_before, out_before)) return Fail();
  }
  // Flush until zstd holds nothing back: a frame must decode without waiting for the next one.
  for (;;) {
    const size_t out_before = out.pos;
    // Returns how much is still held back, so 0 ends the loop. Flushing keeps the compression
    // history, whereas ending the zstd frame would discard it.
    const size_t remaining = ZSTD_flushStream(stream_, &out);
    if (ZSTD_isError(remaining)) {
      log_->Log(Logger::Error, "Flush failed: {} ({})", ZSTD_getErrorName(remaining),
                ErrorCode(remaining));
      return Fail();
    }
    if (remaining == 0) break;
    if (stuck(in.pos, out_before)) return Fail();
  }

  const size_t m = out.pos;
  if (m == 0 || m > bound) {
    log_->Log(Logger::Error, "Could not write size");
    return Fail();
  }
  const size_t digits = VarintSize(m);
  // The size is right-aligned in its field, behind the zeros written earlier. With a width of 3
  // and a payload of 300 bytes the field is 00 AC 02. A plain varint reader would stop at the
  // first zero, so the size parser has to take leading zeros as padding.
  StaticMemoryStream field(static_cast<void*>(frame + 1 + (width - digits)), digits);
  if (!WriteVarint32(static_cast<uint32_t>(m), field)) {
    log_->Log(Logger::Error, "Could not write size");
    return Fail();
  }
  log_->Log(Logger::Trace, "Sending compressed input:{}, payload:{}", in.pos, m);
  output.Advance(1 + width + m);
  input.Skip(n);
  return true;
}

// Called only after the stream_ check, so the stream exists. The reset is needed because zstd may
// already have taken in bytes that the peer will not receive, and later payloads could refer to
// them. Returns false so that callers can reset and fail in one statement.
bool CompressZSTD::Fail() {
  // The next zstd payload starts a new zstd frame, which the peer's stream decodes from scratch.
  const size_t result = ZSTD_initCStream(stream_, kLevel);
  if (ZSTD_isError(result)) {
    log_->Log(Logger::Error, "Failed to reset compression stream: {} ({})",
              ZSTD_getErrorName(result), ErrorCode(result));
  }
  return false;
}

DecompressZSTD::DecompressZSTD(const std::shared_ptr<Logger::LogComponent>& parent)
    : log_(parent->CreateChild(kComponent)), stream_(ZSTD_createDStream()) {}

DecompressZSTD::~DecompressZSTD() { ZSTD_freeDStream(stream_); }

bool DecompressZSTD::Process(ByteInputStream& input, FilterBuffer& output) {
  // The output may already hold data, so the limit is measured from here and covers all frames of
  // this call together.
  const uint64_t start = output.size;
  const uint8_t* data = input.Data();
  const uint64_t available = input.Available();
  uint64_t p = 0;
  while (p < available) {
    const uint8_t kind = data[p];
    const uint64_t field_room = available - p - 1;
    uint32_t size;
    size_t field;
    if (!ParseFrameSize(data + p + 1, field_room, size, field)) {
      // Five bytes that hold no varint end will never become a size: waiting for more input
      // would stall the stream for good.
      if (field_room >= kFrameSizeFieldMax) {
        log_->Log(Logger::Error, "Bad payload size field: no end within {} bytes",
                  kFrameSizeFieldMax);
        return Fail();
      }
      break;
    }
    // Only the lowest bit of the kind byte is looked at.
    const bool compressed = (kind & 1) != 0;
    const uint64_t max = compressed ? kMaxCompressedPayload : kMaxRawPayload;
    if (size > max) {
      log_->Log(Logger::Error, "Bad payload size: {}, compressed: {}, max: {}", size,
                compressed ? 1 : 0, max);
      return Fail();
    }
    const uint64_t body = p + 1 + field;
    // Subtracting avoids an overflow in body + size; body cannot exceed available, because the
    // size field was parsed within the bytes present.
    if (available - body < size) {
      log_->Log(Logger::Trace, "Did not get full payload yet: currentsize:{}, payload:{}",
                available - body, size);
      break;
    }
    const uint64_t before = output.size;
    if (compressed) {
      if (!DecompressPayload(data + body, size, output, start)) return Fail();
    } else {
      const uint64_t total = size + before - start;
      if (total > kMaxOutputPerCall) {
        log_->Log(Logger::Error, "Decompressed output exceeds max total size: {}", total);
        return Fail();
      }
      if (size > 0) {
        uint8_t* room = output.Grow(size);
        if (!room) {
          log_->Log(Logger::Error, "Could not allocate {} bytes for raw payload", size);
          return Fail();
        }
        std::memcpy(room, data + body, size);
        output.Advance(size);
      }
    }
    log_->Log(Logger::Trace, "Decompressed frame: compressed:{} payload:{} bytes decomp:{}",
              compressed, size, output.size - before);
    p = body + size;
  }
  // p is the end of the last whole frame. With 500 bytes of which the first frame takes 102 and
  // the second is cut off, 102 are skipped and 398 wait for the rest.
  input.Skip(p);
  log_->Log(Logger::Trace, "Processed compressed payload: {}, decompressed size: {}", p,
            output.size);
  return true;
}

bool DecompressZSTD::DecompressPayload(const uint8_t* payload, uint64_t size, FilterBuffer& output,
                                       uint64_t start) {
  if (!stream_) {
    log_->Log(Logger::Error, "Could not create decompression stream");
    return false;
  }
  ZSTD_inBuffer in{payload, static_cast<size_t>(size), 0};
  bool window_filled = false;
  do {
    // Both payload paths fail once the limit is passed, so `produced` is at most kMaxOutputPerCall
    // here and the step below is at least 1.
    const uint64_t produced = output.size - start;
    // Room for one byte past the limit: a message of exactly the largest size the compressor
    // accepts must decode, and a byte beyond it shows that the payload is too large.
    const uint64_t step = std::min(kMaxOutputPerCall + 1 - produced, kStep);
    uint8_t* room = output.Grow(step);
    if (!room) {
      log_->Log(Logger::Error, "Could not allocate {} bytes for decompression output", step);
      return false;
    }
    ZSTD_outBuffer out{room, static_cast<size_t>(step), 0};
    const size_t in_before = in.pos;
    const size_t result = ZSTD_decompressStream(stream_, &out, &in);
    if (ZSTD_isError(result)) {
      log_->Log(Logger::Error, "decomp failed: {} ({})", ZSTD_getErrorName(result),
                ErrorCode(result));
      return false;
    }
    output.Advance(out.pos);
    if (output.size - start > kMaxOutputPerCall) {
      log_->Log(Logger::Error, "Decompressed output exceeds max total size: {}",
                output.size - start);
      return false;
    }
    // A full window may mean that zstd still holds decoded bytes although the input is used up, so
    // the loop runs again until a window is left partly empty.
    window_filled = out.pos == out.size;
    if (in.pos == in_before && out.pos == 0 && in.pos < in.size) {
      log_->Log(Logger::Error, "decomp failed: no progress on {} payload bytes", in.size - in.pos);
      return false;
    }
  } while (in.pos < in.size || window_filled);
  return true;
}

// Prepares the decoder for a new zstd frame, which is what the compressor starts after its own
// reset. The null check matters because bad raw frames also end here, with or without a stream.
bool DecompressZSTD::Fail() {
  if (stream_) ZSTD_initDStream(stream_);
  return false;
}

}  // namespace zarn
