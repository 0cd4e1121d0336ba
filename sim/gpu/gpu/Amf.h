#pragma once

// The AMD Advanced Media Framework runtime ("amfrt64.dll"), declared at version 1.5 with the
// entry point, interfaces and values the host's encoder uses: the factory, the context on a
// Direct3D 11 device, encoder components, surfaces over textures and output buffers, each a
// property store of variants addressed by name. Numeric values (results, versions, formats) are
// those the published interface gives, so log lines print the same numbers.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "win32/Types.h"

namespace gpu::amf {

enum AMF_RESULT : int32_t {
  AMF_OK = 0,
  AMF_FAIL = 1,
  AMF_UNEXPECTED = 2,
  AMF_ACCESS_DENIED = 3,
  AMF_INVALID_ARG = 4,
  AMF_OUT_OF_RANGE = 5,
  AMF_OUT_OF_MEMORY = 6,
  AMF_INVALID_POINTER = 7,
  AMF_NO_INTERFACE = 8,
  AMF_NOT_IMPLEMENTED = 9,
  AMF_NOT_SUPPORTED = 10,
  AMF_NOT_FOUND = 11,
  AMF_ALREADY_INITIALIZED = 12,
  AMF_NOT_INITIALIZED = 13,
  AMF_INVALID_FORMAT = 14,
  AMF_WRONG_STATE = 15,
  AMF_FILE_NOT_OPEN = 16,
  AMF_NO_DEVICE = 17,
  AMF_DIRECTX_FAILED = 18,
  AMF_EOF = 23,
  AMF_REPEAT = 24,
  AMF_INPUT_FULL = 25,
};

// major in bits 48-63, minor in 32-47, release in 16-31, build in 0-15.
constexpr uint64_t AMF_MAKE_FULL_VERSION(uint64_t major, uint64_t minor, uint64_t release,
                                         uint64_t build) {
  return (major << 48) | (minor << 32) | (release << 16) | build;
}
inline constexpr uint64_t AMF_FULL_VERSION = AMF_MAKE_FULL_VERSION(1, 5, 0, 0);

enum AMF_DX_VERSION : int32_t { AMF_DX9 = 90, AMF_DX11_0 = 110, AMF_DX11_1 = 111 };

enum AMF_SURFACE_FORMAT : int32_t {
  AMF_SURFACE_UNKNOWN = 0,
  AMF_SURFACE_NV12 = 1,
  AMF_SURFACE_YV12 = 2,
  AMF_SURFACE_BGRA = 3,
};

enum AMF_VARIANT_TYPE : int32_t {
  AMF_VARIANT_EMPTY = 0,
  AMF_VARIANT_BOOL = 1,
  AMF_VARIANT_INT64 = 2,
  AMF_VARIANT_DOUBLE = 3,
  AMF_VARIANT_RATE = 7,
  AMF_VARIANT_STRING = 10,
};

struct AMFRate {
  uint32_t num = 0, den = 0;
};

// A property value. A string's characters belong to the object that gave it and live as long as
// that object.
struct AMFVariantStruct {
  AMF_VARIANT_TYPE type = AMF_VARIANT_EMPTY;
  union {
    bool boolValue;
    int64_t int64Value;
    double doubleValue;
    AMFRate rateValue;
    const char* stringValue;
  };
  AMFVariantStruct() : int64Value(0) {}
};

inline AMFVariantStruct AMFVariantBool(bool value) {
  AMFVariantStruct v;
  v.type = AMF_VARIANT_BOOL;
  v.boolValue = value;
  return v;
}
inline AMFVariantStruct AMFVariantInt64(int64_t value) {
  AMFVariantStruct v;
  v.type = AMF_VARIANT_INT64;
  v.int64Value = value;
  return v;
}
inline AMFVariantStruct AMFVariantRate(uint32_t num, uint32_t den) {
  AMFVariantStruct v;
  v.type = AMF_VARIANT_RATE;
  v.rateValue = {num, den};
  return v;
}

// The variant conversion to a 64-bit integer: integers as they are, booleans 0 or 1, doubles
// truncated, texts in decimal or hexadecimal with a "0x" prefix. Another kind, or a text that is
// not wholly a number, is AMF_INVALID_ARG.
inline AMF_RESULT AMFVariantToInt64(const AMFVariantStruct& in, int64_t* out) {
  switch (in.type) {
    case AMF_VARIANT_EMPTY:
      *out = 0;
      return AMF_OK;
    case AMF_VARIANT_BOOL:
      *out = in.boolValue ? 1 : 0;
      return AMF_OK;
    case AMF_VARIANT_INT64:
      *out = in.int64Value;
      return AMF_OK;
    case AMF_VARIANT_DOUBLE:
      if (!(in.doubleValue > -9.2e18 && in.doubleValue < 9.2e18)) return AMF_INVALID_ARG;
      *out = static_cast<int64_t>(in.doubleValue);
      return AMF_OK;
    case AMF_VARIANT_STRING: {
      if (!in.stringValue || !*in.stringValue) return AMF_INVALID_ARG;
      const char* text = in.stringValue;
      int base = 10;
      if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text += 2;
        base = 16;
      }
      if (!*text) return AMF_INVALID_ARG;
      char* end = nullptr;
      errno = 0;
      const long long value = std::strtoll(text, &end, base);
      if (errno != 0 || !end || *end != '\0') return AMF_INVALID_ARG;
      *out = value;
      return AMF_OK;
    }
    default:
      return AMF_INVALID_ARG;
  }
}

// Interface ids for QueryInterface.
inline constexpr win32::GUID IID_AMFData = {
    0xa1159bf6, 0x9104, 0x4107, {0x8e, 0xaa, 0xc5, 0x3d, 0x5d, 0xba, 0xc5, 0x11}};
inline constexpr win32::GUID IID_AMFBuffer = {
    0xb04b7248, 0xb6f0, 0x4321, {0xb6, 0x91, 0xba, 0xa4, 0x74, 0x0f, 0x9f, 0xcb}};
inline constexpr win32::GUID IID_AMFSurface = {
    0x3075dbe3, 0x8718, 0x4cfa, {0x86, 0xfb, 0x21, 0x14, 0xc0, 0xa5, 0xa4, 0x51}};

// Reference-counted: a pointer handed out is held once by the receiver.
class AMFInterface {
 public:
  virtual long Acquire() = 0;
  virtual long Release() = 0;
  virtual AMF_RESULT QueryInterface(const win32::GUID& iid, void** out) = 0;

 protected:
  virtual ~AMFInterface() = default;
};

class AMFPropertyStorage : public AMFInterface {
 public:
  virtual AMF_RESULT SetProperty(const wchar_t* name, AMFVariantStruct value) = 0;
  // AMF_NOT_FOUND for a name that was never set.
  virtual AMF_RESULT GetProperty(const wchar_t* name, AMFVariantStruct* value) = 0;
};

class AMFData : public AMFPropertyStorage {
 public:
  virtual void SetPts(int64_t pts) = 0;
  virtual int64_t GetPts() = 0;
  virtual void SetDuration(int64_t duration) = 0;
  virtual int64_t GetDuration() = 0;
};

class AMFBuffer : public AMFData {
 public:
  virtual size_t GetSize() = 0;
  virtual void* GetNative() = 0;
};

class AMFSurface : public AMFData {
 public:
  virtual AMF_SURFACE_FORMAT GetFormat() = 0;
};

class AMFSurfaceObserver {
 public:
  virtual void OnSurfaceDataRelease(AMFSurface* surface) = 0;

 protected:
  virtual ~AMFSurfaceObserver() = default;
};

class AMFComponent : public AMFPropertyStorage {
 public:
  virtual AMF_RESULT Init(AMF_SURFACE_FORMAT format, int32_t width, int32_t height) = 0;
  virtual AMF_RESULT Terminate() = 0;
  virtual AMF_RESULT SubmitInput(AMFData* data) = 0;
  // AMF_OK with data or with none yet, AMF_REPEAT while the picture is not ready.
  virtual AMF_RESULT QueryOutput(AMFData** data) = 0;
};

class AMFContext : public AMFPropertyStorage {
 public:
  virtual AMF_RESULT Terminate() = 0;
  virtual AMF_RESULT InitDX11(void* device, AMF_DX_VERSION version) = 0;
  virtual AMF_RESULT CreateSurfaceFromDX11Native(void* texture, AMFSurface** surface,
                                                 AMFSurfaceObserver* observer) = 0;
};

// Lives as long as the runtime: not reference-counted.
class AMFFactory {
 public:
  virtual AMF_RESULT CreateContext(AMFContext** context) = 0;
  virtual AMF_RESULT CreateComponent(AMFContext* context, const wchar_t* id,
                                     AMFComponent** component) = 0;

 protected:
  virtual ~AMFFactory() = default;
};

// "AMFInit" of "amfrt64.dll": the factory for a caller built against `version`.
using AMFInit_Fn = AMF_RESULT (*)(uint64_t version, AMFFactory** factory);

// Holds one reference.
template <class T>
class AMFInterfacePtr_T {
 public:
  AMFInterfacePtr_T() = default;
  AMFInterfacePtr_T(const AMFInterfacePtr_T& other) : p_(other.p_) {
    if (p_) p_->Acquire();
  }
  AMFInterfacePtr_T& operator=(const AMFInterfacePtr_T& other) {
    if (this != &other) {
      if (other.p_) other.p_->Acquire();
      Release();
      p_ = other.p_;
    }
    return *this;
  }
  ~AMFInterfacePtr_T() { Release(); }
  void Release() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  // For out parameters: the reference given is taken over.
  T** operator&() {
    Release();
    return &p_;
  }
  T* operator->() const { return p_; }
  T* GetPtr() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace gpu::amf
