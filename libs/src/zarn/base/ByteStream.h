#pragma once

#include <cstdint>
#include <string>

namespace zarn {

// Unread bytes that framing code reads from. Pipe, socket and channel adapters implement it
// over their own buffers; streams are single-threaded objects.
class ByteInputStream {
 public:
  virtual ~ByteInputStream() = default;

  virtual const uint8_t* Peek() { return Data(); }
  // The first unread byte; Available() bytes may be read there.
  virtual const uint8_t* Data() = 0;
  virtual uint64_t Available() = 0;
  // Consumes bytes, never past the end.
  virtual void Skip(uint64_t count) = 0;
  // The offset of the first match of `needle` that ends before the last available byte, or -1.
  virtual int64_t Find(const char* needle);
  // Moves the bytes before `delimiter` into `out` and consumes them and the delimiter; false
  // (consuming nothing) when the delimiter is not found.
  virtual bool ReadUntil(std::string& out, const char* delimiter);
};

// Bytes that framing code writes to.
class ByteOutputStream {
 public:
  virtual ~ByteOutputStream() = default;
  // Appends all of the bytes or none, and says which.
  virtual bool Write(const void* bytes, uint64_t count) = 0;
};

}  // namespace zarn
