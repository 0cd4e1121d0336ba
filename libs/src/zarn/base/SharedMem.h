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
  // A new block of `size` zero bytes for another process to attach with AttachSessionBlock:
  // memory of its own (no file in a folder), sealed so that its length can never change again,
  // whoever holds it. Path() names it through this process ("/proc/<pid>/fd/<n>"); it goes
  // away with the last holder.
  bool CreateSealed(uint64_t size);
  // Attach for a path another process sent: only a block made by CreateSealed, whose length is
  // sealed against shrinking, so that no page of the mapping can vanish under its users while
  // they hold it (reading a mapped page past a file's end kills the reader). Size() is the
  // block's real length.
  bool AttachSessionBlock(const std::string& path);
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
  int sealedFd_ = -1;  // a sealed block's descriptor, kept while it is mapped
};

}  // namespace zarn
