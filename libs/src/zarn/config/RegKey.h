#pragma once

#include "win32/Registry.h"

namespace zarn {

// Owns one open registry key and closes it when it goes away. Owners open or create a key into
// it with the registry functions of their choice (access and view differ per site):
//
//   zarn::RegKey key;
//   win32::RegOpenKeyExW(root, path, 0, access, key.Receive());
//
// At most one key is held: Receive and Close close the held one first.
class RegKey {
 public:
  RegKey() = default;
  explicit RegKey(win32::HKEY key) : key_(key) {}
  virtual ~RegKey();
  RegKey(RegKey&& other) noexcept : key_(other.Release()) {}
  RegKey& operator=(RegKey&& other) noexcept;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;

  win32::HKEY Get() const { return key_; }
  bool IsOpen() const { return key_ != nullptr; }
  // Closes the held key and returns the slot a registry call writes the new handle to.
  win32::HKEY* Receive();
  // Closes the held key with RegCloseKey; nothing happens when none is held.
  void Close();
  // Gives up ownership without closing.
  win32::HKEY Release();

 private:
  win32::HKEY key_ = nullptr;
};

}  // namespace zarn
