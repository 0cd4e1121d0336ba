/*
 * Ends ownership of a registry handle by swapping it for null, so closing again after Close,
 * Release or a move does nothing.
 */
#include "zarn/config/RegKey.h"

#include <utility>

namespace zarn {

RegKey::~RegKey() { Close(); }

RegKey& RegKey::operator=(RegKey&& other) noexcept {
  if (this != &other) {
    Close();
    key_ = other.Release();
  }
  return *this;
}

win32::HKEY* RegKey::Receive() {
  Close();
  return &key_;
}

void RegKey::Close() {
  if (key_) win32::RegCloseKey(std::exchange(key_, nullptr));
}

win32::HKEY RegKey::Release() { return std::exchange(key_, nullptr); }

}  // namespace zarn
