/*
 * Holds a password behind a polymorphic implementation that CryptString owns and clones through
 * Copy, so no two strings share one. Constructors and Clear install an object, which lets copying
 * dereference impl_ without a null test.
 */
#include "rtc/CryptString.h"

#include <cstring>

namespace rtc {

// The caller's buffer must hold the password's size, plus one byte when nullterminate is set.
void InsecureCryptStringImpl::CopyTo(char* dest, bool nullterminate) const {
  std::memcpy(dest, password_.data(), password_.size());
  if (nullterminate) dest[password_.size()] = '\0';
}

CryptStringImpl* InsecureCryptStringImpl::Copy() const {
  auto* copy = new InsecureCryptStringImpl();
  copy->password_ = password_;
  return copy;
}

void InsecureCryptStringImpl::CopyRawTo(std::vector<unsigned char>* dest) const {
  dest->assign(password_.begin(), password_.end());
}

CryptString::CryptString() : impl_(new InsecureCryptStringImpl()) {}
CryptString::CryptString(const CryptStringImpl& impl) : impl_(impl.Copy()) {}
CryptString::CryptString(const CryptString& other) : impl_(other.impl_->Copy()) {}

CryptString& CryptString::operator=(const CryptString& other) {
  if (this != &other) impl_.reset(other.impl_->Copy());
  return *this;
}

void CryptString::Clear() { impl_.reset(new InsecureCryptStringImpl()); }

}  // namespace rtc
