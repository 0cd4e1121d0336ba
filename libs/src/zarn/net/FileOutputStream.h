#pragma once

#include <cstdint>
#include <cstdio>

#include "zarn/base/ByteStream.h"

namespace zarn {

// A byte output stream over a file the owner opened. The owner places the handle in `file` and
// may flush and close the file itself before the stream goes, setting `file` to null; otherwise
// the destructor closes it.
class FileOutputStream : public ByteOutputStream {
 public:
  FileOutputStream() = default;
  explicit FileOutputStream(FILE* f) : file(f) {}
  ~FileOutputStream() override;
  FileOutputStream(const FileOutputStream&) = delete;
  FileOutputStream& operator=(const FileOutputStream&) = delete;

  // Writes the block in one piece. False without an open file, for an empty block, and when the
  // block was not written whole.
  bool Write(const void* bytes, uint64_t count) override;

  FILE* file = nullptr;
};

}  // namespace zarn
