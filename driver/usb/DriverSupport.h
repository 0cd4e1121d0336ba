#pragma once

// What every part of the USB emulation driver uses: its log, its pool allocations and its small
// containers. Containers are plain structures owned by their holder and not thread-safe: the
// owning object's spin lock guards them. Every allocation is non-paged pool under the driver's
// tag.

#include "wdk/Kernel.h"
#include "wdk/Wdf.h"

namespace zarn::usbdriver {

using namespace wdk;

// "TvZr" in memory order.
inline constexpr ULONG kPoolTag = 'T' | ('v' << 8) | ('Z' << 16) | (static_cast<ULONG>('r') << 24);

// ---- Log ----
inline constexpr ULONG kLevelErr = 16;
inline constexpr ULONG kLevelInf = 32;
inline constexpr ULONG kLevelDbg = 48;
inline constexpr ULONG kLevelVer = 64;
// Fixed at build time: Err and Inf lines print, Dbg and Ver lines do not.
inline constexpr ULONG kLogLevel = kLevelInf;

// One line: "ZarnUsbUde[0x<log level>][<level name>]:" then the message and a line break.
void Log(ULONG level, const char* format, ...);
const char* LevelName(ULONG level);
// Bytes as lines of 32 when the level prints: "<line number>: " then each byte in hex, a wider
// gap after every eight.
void LogHexDump(ULONG level, const void* data, size_t size);

// ---- Pool ----
// Zero-filled; null when the pool is out of memory.
void* PoolAlloc(size_t size);
void PoolFree(void* block);

// Counted bytes: copy-in replaces the contents, reallocating only to grow.
struct PoolBuffer {
  size_t size;
  size_t capacity;
  uint8_t* data;
};
// A buffer of `capacity` bytes and size 0; false when out of memory.
bool PoolBufferInit(PoolBuffer* buffer, size_t capacity);
bool PoolBufferCopyIn(PoolBuffer* buffer, const void* data, size_t size);
void PoolBufferFree(PoolBuffer* buffer);

// One reference-counted object and its destroy routine. Counts change under the owner's lock;
// the last release only says so, and the caller destroys after letting the lock go, so that no
// object is torn down under a spin lock.
struct RefHolder {
  void* object;
  ULONG count;
  void (*destroy)(void* object);
};
RefHolder* RefHolderCreate(void* object, void (*destroy)(void* object));
void RefHolderAddRef(RefHolder* holder);
// True when this was the last reference: destroy it with RefHolderDestroy.
bool RefHolderRelease(RefHolder* holder);
// Destroys the object, then the holder.
void RefHolderDestroy(RefHolder* holder);

// 64 chains keyed by a 32-bit key; a key may be inserted twice.
inline constexpr ULONG kHashBuckets = 64;
struct DriverHashEntry {
  ULONG key;
  void* value;
  DriverHashEntry* next;
};
struct DriverHashTable {
  DriverHashEntry* buckets[kHashBuckets];
  ULONG count;
};
ULONG DriverHashBucket(ULONG key);
bool DriverHashInsert(DriverHashTable* table, ULONG key, void* value);
DriverHashEntry* DriverHashFind(DriverHashTable* table, ULONG key);
// Unlinks and frees the first entry of the key; its value, or null when none.
bool DriverHashRemove(DriverHashTable* table, ULONG key, void** value);
// Frees every entry, calling `release` on each value first when given.
void DriverHashClear(DriverHashTable* table, void (*release)(void* value));

// Doubly linked, appended at the tail.
struct DriverListEntry {
  void* value;
  DriverListEntry* previous;
  DriverListEntry* next;
};
struct DriverList {
  DriverListEntry* head;
  DriverListEntry* tail;
  ULONG count;
};
bool DriverListAppend(DriverList* list, void* value);
void DriverListUnlink(DriverList* list, DriverListEntry* entry);

// A FIFO ring of pointers that grows by 32 slots whenever it is full.
inline constexpr ULONG kRingGrowth = 32;
struct RingQueue {
  void** slots;
  ULONG capacity;
  ULONG count;
  ULONG head;
  ULONG tail;
};
bool RingQueueInit(RingQueue* ring);
// False (nothing changed) when the ring is full and cannot grow.
bool RingQueuePush(RingQueue* ring, void* value);
void* RingQueuePop(RingQueue* ring);
void RingQueueFree(RingQueue* ring);

// Slots that keep their index: insertion reuses the first empty slot below the high-water mark.
struct SlotArray {
  void** slots;
  ULONG capacity;
  ULONG highWater;
  ULONG live;
  ULONG step;
};
bool SlotArrayInit(SlotArray* array, ULONG capacity);
// The slot's index, or -1 when out of memory.
LONG SlotArrayInsert(SlotArray* array, void* value);
void* SlotArrayRemove(SlotArray* array, ULONG index);
void SlotArrayFree(SlotArray* array);

}  // namespace zarn::usbdriver
