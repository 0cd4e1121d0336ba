#pragma once

#include <cstdint>
#include <memory>

#include "zarn/base/Logger.h"
#include "zarn/ipc/FilteringStream.h"

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace zarn {

// Filter frames, one per compressor call:
//   kind byte (0 raw payload, 1 zstd payload; readers look at bit 0 only),
//   size field (zero or more 0x00 bytes, then the payload size as a varint, within 5 bytes),
//   payload (the bytes themselves, or the next piece of the direction's one zstd stream).
// Inputs under 13 bytes go raw. A zstd frame's size field has the width of the varint of the
// input's compression bound, padded with leading zero bytes.

// The sending side: every call turns all bytes available in its input into one frame. One zstd
// compression stream (level 3) lives as long as the filter; each call ends with a flush, so every
// frame decodes without waiting for the next one. One thread at a time.
class CompressZSTD : public FilteringStream {
 public:
  static constexpr uint64_t kMaxInput = 0x2000000;  // 33,554,432
  static constexpr uint64_t kMaxBound = 0x2020000;  // the bound of kMaxInput bytes
  static constexpr uint64_t kRawBelow = 13;
  static constexpr int kLevel = 3;

  explicit CompressZSTD(const std::shared_ptr<Logger::LogComponent>& parent);
  ~CompressZSTD() override;
  CompressZSTD(const CompressZSTD&) = delete;
  CompressZSTD& operator=(const CompressZSTD&) = delete;

  bool Process(ByteInputStream& input, FilterBuffer& output) override;

 private:
  bool Fail();

  std::shared_ptr<Logger::LogComponent> log_;
  ZSTD_CCtx_s* stream_;
};

// The receiving side: decodes every complete frame of its input, skips exactly their bytes and
// leaves a split frame for the next call. One zstd decompression stream lives as long as the
// filter; raw and zstd frames may alternate. One thread at a time.
class DecompressZSTD : public FilteringStream {
 public:
  static constexpr uint64_t kMaxRawPayload = 256u << 17;         // 33,554,432
  static constexpr uint64_t kMaxCompressedPayload = 257u << 17;  // 33,685,504
  static constexpr uint64_t kMaxOutputPerCall = 0x2000000;
  static constexpr uint64_t kStep = 0x20000;  // output bytes per zstd call

  explicit DecompressZSTD(const std::shared_ptr<Logger::LogComponent>& parent);
  ~DecompressZSTD() override;
  DecompressZSTD(const DecompressZSTD&) = delete;
  DecompressZSTD& operator=(const DecompressZSTD&) = delete;

  bool Process(ByteInputStream& input, FilterBuffer& output) override;

 private:
  bool DecompressPayload(const uint8_t* payload, uint64_t size, FilterBuffer& output,
                         uint64_t start);
  bool Fail();

  std::shared_ptr<Logger::LogComponent> log_;
  ZSTD_DCtx_s* stream_;
};

}  // namespace zarn
