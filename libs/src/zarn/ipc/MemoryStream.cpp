/*
 * Keeps unread bytes in one contiguous block between two offsets. Writing goes through Reserve and
 * Commit, which move the end; Skip moves the start and reclaims the space in front.
 */
#include "zarn/ipc/MemoryStream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace zarn {

namespace {

// An emptied buffer larger than this is given back instead of kept for the next round.
constexpr size_t kKeptBytes = 16 * 1024 * 1024;

}  // namespace

void MemoryStream::Skip(uint64_t count) {
  start_ += static_cast<size_t>(std::min<uint64_t>(count, Available()));
  if (start_ == end_) {
    start_ = end_ = 0;
    if (capacity_ > kKeptBytes) {
      bytes_.reset();
      capacity_ = 0;
    }
  } else if (start_ >= end_ / 2) {
    Compact();
  }
}

bool MemoryStream::Write(const void* bytes, uint64_t count) {
  if (count == 0) return true;
  if (count > SIZE_MAX / 2 - end_) return false;
  // May move or free the old block, so `bytes` must not point into this stream.
  uint8_t* room = Reserve(static_cast<size_t>(count));
  if (!room) return false;
  std::memcpy(room, bytes, static_cast<size_t>(count));
  Commit(static_cast<size_t>(count));
  return true;
}

uint8_t* MemoryStream::Reserve(size_t count) {
  if (capacity_ - end_ < count) Compact();
  if (capacity_ - end_ < count) {
    if (count > SIZE_MAX / 2 - end_) return nullptr;
    const size_t wanted = end_ + count;
    // Doubling keeps repeated appends cheap: capacity 8 with 6 unread bytes and 5 more wants 11
    // and gets 16. If that allocation fails, the exact size is tried.
    size_t grown = std::max(wanted, capacity_ * 2);
    std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[grown]);
    if (!bigger) {
      grown = wanted;
      bigger.reset(new (std::nothrow) uint8_t[grown]);
      if (!bigger) return nullptr;
    }
    if (end_ > 0) std::memcpy(bigger.get(), bytes_.get(), end_);
    bytes_ = std::move(bigger);
    capacity_ = grown;
  }
  return bytes_.get() + end_;
}

void MemoryStream::Truncate(uint64_t available) {
  if (available < Available()) end_ = start_ + static_cast<size_t>(available);
}

void MemoryStream::Compact() {
  if (start_ == 0) return;
  // The ranges can overlap, hence memmove.
  std::memmove(bytes_.get(), bytes_.get() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
}

}  // namespace zarn
