#pragma once

#include <cstdint>
#include <string>

#include "win32/Types.h"

namespace zarn {

// A block of memory shared between processes of one session, backed by a temporary file that
// disappears when its creator closes it. The creator sends the path to the consumer, which
// attaches by it. Used by one thread at a time; the users synchronise the bytes themselves.
class SharedMem {
 public:
  SharedMem() = default;
  virtual ~SharedMem();
  SharedMem(const SharedMem&) = delete;
  SharedMem& operator=(const SharedMem&) = delete;

  // A new block of `size` zero bytes; the creator owns its lifetime.
  bool Create(uint64_t size);
  // Maps the whole block another process created; Size() is the mapped region, whole pages.
  bool Attach(const std::string& path);
  // Attach for a path another process sent: only a regular file named as Create names its
  // blocks ("zarn-<uuid>.tmp"), lying directly in this account's temporary folder, reached
  // without a symbolic link. Size() is then the file's real length, not the page-rounded view,
  // so that a truncated block is caught by the size checks of its users. The file stays open
  // for LengthUnchanged.
  bool AttachSessionBlock(const std::string& path);
  // For a block attached by AttachSessionBlock: whether its file still has the length it had
  // when attached. The sender can shrink the file at any time, and reading a mapped page past
  // its end kills the reader, so users ask before each use. True for other blocks.
  bool LengthUnchanged() const;
  void Close();

  const std::string& Path() const { return path_; }
  void* Data() const { return data_; }
  uint64_t Size() const { return size_; }

 private:
  std::string path_;
  win32::HANDLE file_ = reinterpret_cast<win32::HANDLE>(~uintptr_t{0});
  win32::HANDLE mapping_ = nullptr;
  void* data_ = nullptr;
  uint64_t size_ = 0;
  int sessionFd_ = -1;             // the attached session block's file, kept for its length
  int64_t sessionFileLength_ = 0;  // that file's length when attached
};

}  // namespace zarn
