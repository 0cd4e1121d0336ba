// The zstd filters of the local pipes end to end: what the sending filter makes of a sequence of
// writes, read back in arbitrary pieces by the receiving filter, is exactly the bytes written.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "zarn/ipc/CompressZSTD.h"

using namespace zarn;
using namespace zarn::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputScope scope;
  if (size < 1) return 0;
  // A parent of the input's own: children of a parent that outlives them stay listed.
  const auto log = Logger::Instance()->CreateComponent("fuzz.zstd", {});
  // The first byte cuts the transport bytes into pieces of 1 to 256 bytes for the reader.
  const size_t read_piece = static_cast<size_t>(data[0]) + 1;
  const std::vector<std::string> writes = SplitPieces(data + 1, size - 1);

  CompressZSTD compress(log);
  FilterBuffer transport;
  std::string written;
  for (const auto& write : writes) {
    ArrivedBytes in;
    in.Append(write);
    FUZZ_CHECK(compress.Process(in, transport));
    FUZZ_CHECK(in.Available() == 0);
    written += write;
  }

  DecompressZSTD decompress(log);
  ArrivedBytes in;
  FilterBuffer out;
  std::string read;
  for (uint64_t offset = 0; offset < transport.size; offset += read_piece) {
    const size_t count =
        static_cast<size_t>(std::min<uint64_t>(read_piece, transport.size - offset));
    in.Append(std::string(reinterpret_cast<const char*>(transport.data) + offset, count));
    FUZZ_CHECK(decompress.Process(in, out));
    // The owner takes what was decoded.
    if (out.size) read.append(reinterpret_cast<const char*>(out.data), out.size);
    out.size = 0;
  }
  FUZZ_CHECK(in.Available() == 0);
  FUZZ_CHECK(read == written);
  return 0;
}
