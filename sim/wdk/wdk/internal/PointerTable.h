#pragma once

// A table keyed by address for the stand-in's books that the drivers consult on every call (live
// objects, pool blocks): open addressing in one array, so a lookup is a probe or two and adding
// or removing an entry allocates nothing. Not thread-safe: its owner's lock guards it.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace wdk::detail {

template <class Value>
class PointerTable {
 public:
  // The value of `key`; null when it has none (or is null).
  Value* Find(const void* key) {
    if (!key || count_ == 0) return nullptr;
    for (size_t i = Home(key);; i = (i + 1) & mask_) {
      if (slots_[i].key == key) return &slots_[i].value;
      if (!slots_[i].key) return nullptr;
    }
  }
  bool Contains(const void* key) { return Find(key) != nullptr; }

  // Adds `key` or replaces its value. A null key is never held.
  void Insert(const void* key, Value value) {
    if (!key) return;
    if ((count_ + 1) * 2 > slots_.size()) Grow();
    size_t i = Home(key);
    while (slots_[i].key && slots_[i].key != key) i = (i + 1) & mask_;
    if (!slots_[i].key) {
      slots_[i].key = key;
      ++count_;
    }
    slots_[i].value = std::move(value);
  }

  // False when `key` has no entry.
  bool Erase(const void* key) {
    if (!key || count_ == 0) return false;
    size_t hole = Home(key);
    while (slots_[hole].key != key) {
      if (!slots_[hole].key) return false;
      hole = (hole + 1) & mask_;
    }
    // The entries after the hole that probed past it move back into it, so that every entry
    // stays reachable from its home slot without markers of removed ones.
    for (size_t next = (hole + 1) & mask_; slots_[next].key; next = (next + 1) & mask_) {
      const size_t home = Home(slots_[next].key);
      const bool homeBetween = hole < next ? (home > hole && home <= next)
                                           : (home > hole || home <= next);
      if (homeBetween) continue;
      slots_[hole] = std::move(slots_[next]);
      hole = next;
    }
    slots_[hole] = Slot{};
    --count_;
    return true;
  }

  template <class Visit>
  void ForEach(Visit&& visit) const {
    for (const Slot& slot : slots_)
      if (slot.key) visit(slot.key, slot.value);
  }
  size_t Size() const { return count_; }
  void Clear() {
    slots_.clear();
    mask_ = 0;
    count_ = 0;
  }

 private:
  struct Slot {
    const void* key = nullptr;
    Value value{};
  };

  size_t Home(const void* key) const {
    // Allocations share their low bits: the address is mixed before it picks a slot.
    uint64_t x = reinterpret_cast<uintptr_t>(key);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<size_t>(x) & mask_;
  }

  void Grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    const size_t capacity = old.size() < 16 ? 16 : old.size() * 2;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    count_ = 0;
    for (Slot& slot : old)
      if (slot.key) Insert(slot.key, std::move(slot.value));
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

}  // namespace wdk::detail
