/*
 * Prints the driver's debug lines and implements its pool allocations and small containers. The
 * containers take their memory through PoolAlloc and return it through PoolFree, so both sides use
 * one tag. Those that store pointers free only their own nodes or slots; the values stay the
 * caller's, except where DriverHashClear is given a release routine or a RefHolder a destroy
 * routine. Growth allocates the new block before dropping the old one, so a failed allocation
 * leaves the contents as they were.
 */
#include "DriverSupport.h"

#include <cstdarg>
#include <cstring>

namespace zarn::usbdriver {

// A level between two named ones takes the higher name: 33 is over kLevelInf (32) but within
// kLevelDbg (48), so it reads "Dbg".
const char* LevelName(ULONG level) {
  if (level == 0) return "???";
  if (level <= kLevelErr) return "Err";
  if (level <= kLevelInf) return "Inf";
  if (level <= kLevelDbg) return "Dbg";
  return "Ver";
}

void Log(ULONG level, const char* format, ...) {
  if (level > kLogLevel) return;
  // The number in the prefix is the driver's threshold, not this line's level: an error line shows
  // 0x00000020 too, and only the name tells it apart.
  DbgPrint("ZarnUsbUde[0x%.8x][%s]:", kLogLevel, LevelName(level));
  va_list args;
  va_start(args, format);
  vDbgPrintEx(0, 0, format, args);
  va_end(args);
  DbgPrint("\n");
}

void LogHexDump(ULONG level, const void* data, size_t size) {
  if (level > kLogLevel) return;
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t line = 0; line * 32 < size; ++line) {
    DbgPrint("%04x: ", static_cast<unsigned>(line));
    for (size_t i = line * 32; i < size && i < line * 32 + 32; ++i)
      DbgPrint((i % 8) == 7 ? "%02x  " : "%02x ", bytes[i]);
    DbgPrint("\n");
  }
}

void* PoolAlloc(size_t size) { return ExAllocatePool2(POOL_FLAG_NON_PAGED, size, kPoolTag); }

void PoolFree(void* block) {
  if (block) ExFreePoolWithTag(block, kPoolTag);
}

// ---- PoolBuffer ----

bool PoolBufferInit(PoolBuffer* buffer, size_t capacity) {
  *buffer = {};
  if (capacity == 0) return true;
  buffer->data = static_cast<uint8_t*>(PoolAlloc(capacity));
  if (!buffer->data) return false;
  buffer->capacity = capacity;
  return true;
}

bool PoolBufferCopyIn(PoolBuffer* buffer, const void* data, size_t size) {
  if (size > buffer->capacity) {
    // The old block is freed only once the new one exists, so failure keeps the old contents.
    // `data` must not point into this buffer, since growing frees that block before the copy.
    auto* block = static_cast<uint8_t*>(PoolAlloc(size));
    if (!block) return false;
    PoolFree(buffer->data);
    buffer->data = block;
    buffer->capacity = size;
  }
  if (size) std::memcpy(buffer->data, data, size);
  buffer->size = size;
  return true;
}

void PoolBufferFree(PoolBuffer* buffer) {
  PoolFree(buffer->data);
  *buffer = {};
}

// ---- RefHolder ----

RefHolder* RefHolderCreate(void* object, void (*destroy)(void* object)) {
  // The count starts at 1, and that reference is the caller's. On failure the object is not
  // destroyed and stays with the caller.
  auto* holder = static_cast<RefHolder*>(PoolAlloc(sizeof(RefHolder)));
  if (!holder) return nullptr;
  *holder = {object, 1, destroy};
  return holder;
}

void RefHolderAddRef(RefHolder* holder) { ++holder->count; }

bool RefHolderRelease(RefHolder* holder) { return --holder->count == 0; }

void RefHolderDestroy(RefHolder* holder) {
  if (holder->destroy) holder->destroy(holder->object);
  PoolFree(holder);
}

// ---- DriverHashTable ----

ULONG DriverHashBucket(ULONG key) { return (key ^ 0x050C5D1Fu) % kHashBuckets; }

bool DriverHashInsert(DriverHashTable* table, ULONG key, void* value) {
  auto* entry = static_cast<DriverHashEntry*>(PoolAlloc(sizeof(DriverHashEntry)));
  if (!entry) return false;
  // The bucket is the low six bits after the XOR: key 0 gives 31, key 1 gives 30 and key 64 gives
  // 31 again. New entries go to the front of the chain, so of two with one key the later is found
  // and removed first.
  DriverHashEntry*& head = table->buckets[DriverHashBucket(key)];
  *entry = {key, value, head};
  head = entry;
  ++table->count;
  return true;
}

DriverHashEntry* DriverHashFind(DriverHashTable* table, ULONG key) {
  for (DriverHashEntry* e = table->buckets[DriverHashBucket(key)]; e; e = e->next)
    if (e->key == key) return e;
  return nullptr;
}

bool DriverHashRemove(DriverHashTable* table, ULONG key, void** value) {
  // `link` is the pointer that leads to the entry, either the bucket head or the previous entry's
  // `next`, so removing the first entry needs no special case.
  for (DriverHashEntry** link = &table->buckets[DriverHashBucket(key)]; *link;
       link = &(*link)->next) {
    DriverHashEntry* e = *link;
    if (e->key != key) continue;
    *link = e->next;
    if (value) *value = e->value;
    PoolFree(e);
    --table->count;
    return true;
  }
  return false;
}

void DriverHashClear(DriverHashTable* table, void (*release)(void* value)) {
  for (DriverHashEntry*& head : table->buckets) {
    while (DriverHashEntry* e = head) {
      head = e->next;
      if (release) release(e->value);
      PoolFree(e);
    }
  }
  table->count = 0;
}

// ---- DriverList ----

bool DriverListAppend(DriverList* list, void* value) {
  auto* entry = static_cast<DriverListEntry*>(PoolAlloc(sizeof(DriverListEntry)));
  if (!entry) return false;
  *entry = {value, list->tail, nullptr};
  if (list->tail) {
    list->tail->next = entry;
  } else {
    list->head = entry;
  }
  list->tail = entry;
  ++list->count;
  return true;
}

// The entry must belong to this list. It is freed here but its value is not, so the caller reads
// the value first.
void DriverListUnlink(DriverList* list, DriverListEntry* entry) {
  (entry->previous ? entry->previous->next : list->head) = entry->next;
  (entry->next ? entry->next->previous : list->tail) = entry->previous;
  --list->count;
  PoolFree(entry);
}

// ---- RingQueue ----

bool RingQueueInit(RingQueue* ring) {
  *ring = {};
  ring->slots = static_cast<void**>(PoolAlloc(kRingGrowth * sizeof(void*)));
  if (!ring->slots) return false;
  ring->capacity = kRingGrowth;
  return true;
}

bool RingQueuePush(RingQueue* ring, void* value) {
  if (ring->count == ring->capacity) {
    const ULONG capacity = ring->capacity + kRingGrowth;
    auto** slots = static_cast<void**>(PoolAlloc(capacity * sizeof(void*)));
    if (!slots) return false;
    // Growing also straightens the ring: with 32 full slots and the head at 5, old slots 5 to 31
    // and then 0 to 4 land in 0 to 31, so the head becomes 0 and the tail 32.
    for (ULONG i = 0; i < ring->count; ++i)
      slots[i] = ring->slots[(ring->head + i) % ring->capacity];
    PoolFree(ring->slots);
    ring->slots = slots;
    ring->capacity = capacity;
    ring->head = 0;
    ring->tail = ring->count;
  }
  ring->slots[ring->tail] = value;
  ring->tail = (ring->tail + 1) % ring->capacity;
  ++ring->count;
  return true;
}

void* RingQueuePop(RingQueue* ring) {
  if (ring->count == 0) return nullptr;
  void* value = ring->slots[ring->head];
  ring->slots[ring->head] = nullptr;
  ring->head = (ring->head + 1) % ring->capacity;
  --ring->count;
  return value;
}

void RingQueueFree(RingQueue* ring) {
  PoolFree(ring->slots);
  *ring = {};
}

// ---- SlotArray ----

bool SlotArrayInit(SlotArray* array, ULONG capacity) {
  *array = {};
  array->capacity = capacity ? capacity : 32;
  array->step = 32;
  array->slots = static_cast<void**>(PoolAlloc(array->capacity * sizeof(void*)));
  return array->slots != nullptr;
}

LONG SlotArrayInsert(SlotArray* array, void* value) {
  // Null marks a free slot, so a value must not be null. With slots 0 to 2 filled and 1 removed,
  // the next insert returns 1; the high-water mark moves up only when no hole is left.
  for (ULONG i = 0; i < array->highWater; ++i) {
    if (!array->slots[i]) {
      array->slots[i] = value;
      ++array->live;
      return static_cast<LONG>(i);
    }
  }
  if (array->highWater == array->capacity) {
    const ULONG capacity = array->capacity + array->step;
    auto** slots = static_cast<void**>(PoolAlloc(capacity * sizeof(void*)));
    if (!slots) return -1;
    // Values keep their positions, so indexes given out earlier stay valid; the pool's zero fill
    // leaves the added slots empty.
    std::memcpy(slots, array->slots, array->capacity * sizeof(void*));
    PoolFree(array->slots);
    array->slots = slots;
    array->capacity = capacity;
  }
  array->slots[array->highWater] = value;
  ++array->live;
  return static_cast<LONG>(array->highWater++);
}

void* SlotArrayRemove(SlotArray* array, ULONG index) {
  if (index >= array->highWater || !array->slots[index]) return nullptr;
  void* value = array->slots[index];
  array->slots[index] = nullptr;
  --array->live;
  return value;
}

void SlotArrayFree(SlotArray* array) {
  PoolFree(array->slots);
  *array = {};
}

}  // namespace zarn::usbdriver
