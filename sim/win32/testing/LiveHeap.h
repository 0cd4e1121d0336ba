#pragma once

// The bytes the process holds on its heap now, for tests that check what long work keeps:
// freed memory that a sanitizer keeps aside for its checks does not count.

#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define ZARN_LIVE_HEAP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZARN_LIVE_HEAP_ASAN 1
#endif
#endif
#if ZARN_LIVE_HEAP_ASAN
// The sanitizer runtime's count of live heap bytes (its header is not installed with every
// compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace win32::sim {

inline uint64_t LiveHeapBytes() {
#if ZARN_LIVE_HEAP_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

}  // namespace win32::sim
