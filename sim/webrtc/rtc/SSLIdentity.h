#pragma once

#include <cstddef>
#include <string>

namespace rtc {

// A key and its certificate, as PEM.
class SSLIdentity {
 public:
  virtual ~SSLIdentity() = default;
  // Null unless both parse; the key is not matched against the certificate.
  static SSLIdentity* FromPEMStrings(const std::string& private_key,
                                     const std::string& certificate);
  // PEM of DER bytes: the type's BEGIN and END lines around base64 in 64-character lines.
  static std::string DerToPem(const std::string& pem_type, const unsigned char* data,
                              size_t length);

  const std::string& private_key_pem() const { return key_pem_; }
  const std::string& certificate_pem() const { return cert_pem_; }

 protected:
  SSLIdentity(std::string key_pem, std::string cert_pem)
      : key_pem_(std::move(key_pem)), cert_pem_(std::move(cert_pem)) {}

 private:
  std::string key_pem_;
  std::string cert_pem_;
};

}  // namespace rtc
