#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zarn {

// `count` bytes from a cryptographically secure generator (OpenSSL's RAND_bytes, the kernel's
// getrandom when OpenSSL cannot deliver). Fit for secrets: nonces, states, authorisation codes.
// Throws std::runtime_error only when neither source delivers.
std::vector<uint8_t> RandomBytes(size_t count);

}  // namespace zarn
