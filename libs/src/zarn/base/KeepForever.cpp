/*
 * Adds each pointer, under a lock, to a heap vector that is never emptied or freed.
 */
#include "zarn/base/KeepForever.h"

#include <mutex>
#include <vector>

namespace zarn {

void KeepForever(const void* object) {
  static std::mutex mutex;
  static auto* kept = new std::vector<const void*>();  // never destroyed either
  std::lock_guard<std::mutex> lock(mutex);
  kept->push_back(object);
}

}  // namespace zarn
