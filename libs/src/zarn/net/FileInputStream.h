#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "zarn/base/StaticMemoryStream.h"

namespace zarn {

// Owns a file opened for reading in binary mode ("rb") while it is read: the destructor closes
// the file unless the reader set `file` to null after closing it.
class FileInputStream {
 public:
  FileInputStream() = default;
  explicit FileInputStream(FILE* f) : file(f) {}
  virtual ~FileInputStream();
  FileInputStream(const FileInputStream&) = delete;
  FileInputStream& operator=(const FileInputStream&) = delete;

  FILE* file = nullptr;
};

// The largest file ReadWholeFile reads.
inline constexpr uint64_t kMaxWholeFileSize = 262144;

// All bytes of the file at `path` in a stream that owns them, or null when the file is missing,
// cannot be read, is larger than kMaxWholeFileSize or gives fewer bytes than its size. An empty
// file gives an empty stream.
std::unique_ptr<StaticMemoryStream> ReadWholeFile(const std::string& path);

}  // namespace zarn
