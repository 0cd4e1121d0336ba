// Base64 as the system reads it (settings, certificates, cloud payloads): measuring agrees with
// decoding, and what decodes is written back and read back the same.
#include <algorithm>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "zarn/base/Base64.h"

using namespace zarn;
using namespace zarn::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // Any bytes are encoded and decoded back unchanged.
  const std::string encoded = Base64Encode(text);
  FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4);
  if (size <= 2 * 1024 * 1024) FUZZ_CHECK(Base64DecodeToString(encoded) == text);

  // Text: the measured length is what decoding writes (decoding alone also refuses non-zero
  // leftover bits); a target one byte short is refused.
  const int measured = b64_pton(text.c_str(), nullptr, 0);
  std::vector<uint8_t> target(static_cast<size_t>(std::max(measured, 0)) + 4);
  const int written_bytes =
      measured < 0 ? -1 : b64_pton(text.c_str(), target.data(), target.size());
  FUZZ_CHECK(written_bytes == measured || written_bytes == -1);
  if (written_bytes < 0) {
    FUZZ_CHECK(Base64DecodeToString(text).empty());
    return 0;
  }
  if (measured > 0) {
    std::vector<uint8_t> short_target(static_cast<size_t>(measured) + 4);
    FUZZ_CHECK(b64_pton(text.c_str(), short_target.data(), static_cast<size_t>(measured) - 1) ==
               -1);
  }
  const std::string decoded(reinterpret_cast<const char*>(target.data()),
                            static_cast<size_t>(measured));
  if (decoded.size() <= 2 * 1024 * 1024) FUZZ_CHECK(Base64DecodeToString(text) == decoded);
  std::vector<char> again(decoded.size() / 3 * 4 + 8);
  const int written = b64_ntop(target.data(), decoded.size(), again.data(), again.size());
  FUZZ_CHECK(written >= 0);
  FUZZ_CHECK(b64_pton(again.data(), nullptr, 0) == measured);
  return 0;
}
