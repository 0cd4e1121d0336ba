// The receiving zstd filter of the local pipes, fed transport bytes in arbitrary pieces: its
// output per call stays within the limit, and a stream that failed is not read on.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "zarn/ipc/CompressZSTD.h"

using namespace zarn;
using namespace zarn::fuzz;

namespace {

struct Result {
  std::string output;
  bool failed = false;
};

Result Decode(const std::vector<std::string>& pieces) {
  // A parent of the input's own: children of a parent that outlives them stay listed.
  const auto log = Logger::Instance()->CreateComponent("fuzz.zstd", {});
  DecompressZSTD filter(log);
  ArrivedBytes in;
  FilterBuffer out;
  Result result;
  for (const auto& piece : pieces) {
    in.Append(piece);
    const bool ok = filter.Process(in, out);
    // One byte past the limit is how an over-long payload shows itself.
    FUZZ_CHECK(out.size <= DecompressZSTD::kMaxOutputPerCall + (ok ? 0 : 1));
    FUZZ_CHECK(out.size <= out.capacity);
    if (!ok) {
      result.failed = true;
      break;  // the owner closes the pipe: nothing more is read
    }
    // The owner takes what was decoded.
    if (out.size) result.output.append(reinterpret_cast<const char*>(out.data), out.size);
    out.size = 0;
  }
  return result;
}

// Whether the bytes reach a frame header the filter must refuse: a size field without its end
// within 5 bytes, or a payload size over the limit of its kind. Payloads are not looked into.
bool ReachesRefusedHeader(const std::string& bytes) {
  size_t offset = 0;
  while (offset < bytes.size()) {
    const bool compressed = static_cast<uint8_t>(bytes[offset]) & 1;
    const size_t field = offset + 1;
    size_t i = 0;
    while (i < 5 && field + i < bytes.size() && bytes[field + i] == 0) ++i;
    uint64_t size = 0;
    bool ended = false;
    for (unsigned shift = 0; i < 5 && field + i < bytes.size(); ++i, shift += 7) {
      const uint8_t byte = static_cast<uint8_t>(bytes[field + i]);
      size |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) {
        ended = true;
        ++i;
        break;
      }
    }
    if (!ended) return bytes.size() - field >= 5;
    size &= 0xffffffffu;
    const uint64_t max =
        compressed ? DecompressZSTD::kMaxCompressedPayload : DecompressZSTD::kMaxRawPayload;
    if (size > max) return true;
    if (bytes.size() - field - i < size) return false;
    offset = field + i + static_cast<size_t>(size);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputScope scope;
  const std::vector<std::string> pieces = SplitPieces(data, size);
  const Result split = Decode(pieces);
  std::string all;
  for (const auto& piece : pieces) all += piece;
  const Result whole = Decode({all});
  // Frames are decoded only once complete: how the bytes arrive does not change the result.
  if (!split.failed && !whole.failed) FUZZ_CHECK(split.output == whole.output);
  // A header over the limits ends the stream however the bytes arrive (a payload that does not
  // decode may end it before).
  if (ReachesRefusedHeader(all)) FUZZ_CHECK(split.failed && whole.failed);
  return 0;
}
