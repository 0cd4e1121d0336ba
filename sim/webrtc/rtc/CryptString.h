#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace rtc {

// The storage behind a CryptString.
class CryptStringImpl {
 public:
  virtual ~CryptStringImpl() = default;
  virtual size_t GetLength() const = 0;
  // Copies the bytes to `dest` (which holds GetLength() bytes, plus one with `nullterminate`).
  virtual void CopyTo(char* dest, bool nullterminate) const = 0;
  virtual CryptStringImpl* Copy() const = 0;
  virtual void CopyRawTo(std::vector<unsigned char>* dest) const = 0;
};

// Keeps the text as it is; only the interface hides it.
class InsecureCryptStringImpl : public CryptStringImpl {
 public:
  std::string& password() { return password_; }
  const std::string& password() const { return password_; }
  size_t GetLength() const override { return password_.size(); }
  void CopyTo(char* dest, bool nullterminate) const override;
  CryptStringImpl* Copy() const override;
  void CopyRawTo(std::vector<unsigned char>* dest) const override;

 private:
  std::string password_;
};

// A secret (a proxy password) with no way to print it: it is read only by copying it out.
class CryptString {
 public:
  CryptString();
  explicit CryptString(const CryptStringImpl& impl);
  CryptString(const CryptString& other);
  CryptString& operator=(const CryptString& other);

  size_t GetLength() const { return impl_->GetLength(); }
  void CopyTo(char* dest, bool nullterminate) const { impl_->CopyTo(dest, nullterminate); }
  void CopyRawTo(std::vector<unsigned char>* dest) const { impl_->CopyRawTo(dest); }
  void Clear();

 private:
  std::unique_ptr<CryptStringImpl> impl_;
};

}  // namespace rtc
