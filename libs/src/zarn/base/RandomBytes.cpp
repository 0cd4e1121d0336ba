/*
 * Fills a buffer from OpenSSL and turns to the kernel only if that fails; both helpers loop until
 * the whole count is written.
 */
#include "zarn/base/RandomBytes.h"

#include <sys/random.h>

#include <cerrno>
#include <climits>
#include <stdexcept>

#include <openssl/rand.h>

namespace zarn {
namespace {

bool FillFromKernel(uint8_t* target, size_t count) {
  while (count > 0) {
    // May deliver fewer bytes than asked, so the loop advances by n.
    const ssize_t n = ::getrandom(target, count, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    target += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool FillFromOpenSsl(uint8_t* target, size_t count) {
  while (count > 0) {
    // RAND_bytes takes an int length.
    const int chunk = count > INT_MAX ? INT_MAX : static_cast<int>(count);
    if (RAND_bytes(target, chunk) != 1) return false;
    target += chunk;
    count -= static_cast<size_t>(chunk);
  }
  return true;
}

}  // namespace

std::vector<uint8_t> RandomBytes(size_t count) {
  std::vector<uint8_t> bytes(count);
  if (count == 0) return bytes;
  // The fallback starts again at the first byte, overwriting any partial fill.
  if (!FillFromOpenSsl(bytes.data(), count) && !FillFromKernel(bytes.data(), count)) {
    throw std::runtime_error("No secure random source delivered bytes");
  }
  return bytes;
}

}  // namespace zarn
