/*
 * Holds bytes in one heap block that it owns. Copying and appending go through SetSize, which gets
 * room from EnsureCapacityKeeping, the one place that allocates. Growing past the capacity
 * replaces the block, so pointers taken from data() earlier dangle.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace rtc {

// A byte buffer with a size and a capacity. Growing sets the capacity to exactly the new size;
// shrinking keeps the capacity.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(size_t size) { SetSize(size); }
  Buffer(const void* data, size_t size) { SetData(data, size); }
  Buffer(const Buffer& other) { SetData(other.data(), other.size()); }
  Buffer(Buffer&& other) noexcept
      : data_(std::move(other.data_)), size_(other.size_), capacity_(other.capacity_) {
    // The moved-from pointer is null, so a leftover capacity would let a later SetSize write
    // through it.
    other.size_ = other.capacity_ = 0;
  }
  Buffer& operator=(const Buffer& other) {
    // SetData drops the size and zero-fills before copying, which would wipe the source on
    // self-assignment.
    if (this != &other) SetData(other.data(), other.size());
    return *this;
  }
  Buffer& operator=(Buffer&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.size_ = other.capacity_ = 0;
    return *this;
  }

  const uint8_t* data() const { return data_.get(); }
  uint8_t* data() { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }

  void SetData(const void* data, size_t size) {
    size_ = 0;
    AppendData(data, size);
  }
  void AppendData(const void* data, size_t size) {
    if (size == 0) return;
    const size_t old = size_;
    SetSize(old + size);
    std::memcpy(data_.get() + old, data, size);
  }
  // New bytes are zero.
  void SetSize(size_t size) {
    EnsureCapacityKeeping(size);
    // Kept storage may hold old bytes: going from size 8 to 3 to 6 reallocates nothing and zeroes
    // bytes 3 to 5.
    if (size > size_) std::memset(data_.get() + size_, 0, size - size_);
    size_ = size;
  }
  void EnsureCapacity(size_t capacity) { EnsureCapacityKeeping(capacity); }
  void Clear() { size_ = 0; }

  friend bool operator==(const Buffer& a, const Buffer& b) {
    // Capacity is not compared, and empty buffers, whose pointers may be null, never reach memcmp.
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
  }

 private:
  void EnsureCapacityKeeping(size_t capacity) {
    if (capacity <= capacity_) return;
    std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
    // Only the first size_ bytes carry over; the rest stay uninitialized until SetSize fills them.
    if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
  }

  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace rtc
