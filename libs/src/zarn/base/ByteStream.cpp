/*
 * Searches and splits the unread bytes through Data(), Available() and Skip() alone, so an adapter
 * that keeps these defaults gets delimiter framing over its own buffer.
 */
#include "zarn/base/ByteStream.h"

#include <cstring>

namespace zarn {

int64_t ByteInputStream::Find(const char* needle) {
  const uint64_t length = std::strlen(needle);
  const uint64_t available = Available();
  // Also keeps the unsigned available - length below from wrapping.
  if (available <= length) return -1;
  const uint8_t* data = Data();
  const uint8_t first = static_cast<uint8_t>(needle[0]);
  for (uint64_t p = 0; p < available - length; ++p) {
    if (data[p] == first && std::memcmp(data + p, needle, length) == 0) {
      return static_cast<int64_t>(p);
    }
  }
  return -1;
}

bool ByteInputStream::ReadUntil(std::string& out, const char* delimiter) {
  const int64_t offset = Find(delimiter);
  if (offset < 0) return false;
  out.assign(reinterpret_cast<const char*>(Data()), static_cast<size_t>(offset));
  // Comes after the copy, because skipping moves what Data() points at.
  Skip(static_cast<uint64_t>(offset) + std::strlen(delimiter));
  return true;
}

}  // namespace zarn
