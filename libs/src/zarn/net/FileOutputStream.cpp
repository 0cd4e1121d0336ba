/*
 * Writes each block as a single fwrite item, so a partial write counts as failure.
 */
#include "zarn/net/FileOutputStream.h"

namespace zarn {

FileOutputStream::~FileOutputStream() {
  if (file) std::fclose(file);
}

bool FileOutputStream::Write(const void* bytes, uint64_t count) {
  if (!file) return false;
  return std::fwrite(bytes, static_cast<size_t>(count), 1, file) == 1;
}

}  // namespace zarn
