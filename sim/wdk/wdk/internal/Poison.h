#pragma once

// Memory the stand-in keeps for reuse (pool blocks, a freed request's context block) stays
// unreadable under AddressSanitizer while it waits, so a driver that touches memory it freed is
// still caught. Without the sanitizer these do nothing.

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define ZARN_WDK_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZARN_WDK_POISON 1
#endif
#endif

#if ZARN_WDK_POISON
// The sanitizer's own calls (its header is not installed with every compiler).
extern "C" void __asan_poison_memory_region(void const volatile* address, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile* address, size_t size);
#endif

namespace wdk::detail {

inline void PoisonKept([[maybe_unused]] const void* block, [[maybe_unused]] size_t size) {
#if ZARN_WDK_POISON
  __asan_poison_memory_region(block, size);
#endif
}

inline void UnpoisonKept([[maybe_unused]] const void* block, [[maybe_unused]] size_t size) {
#if ZARN_WDK_POISON
  __asan_unpoison_memory_region(block, size);
#endif
}

}  // namespace wdk::detail
