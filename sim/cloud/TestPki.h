#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "cloud/CloudOptions.h"

namespace cloud::sim {

// The server certificates a TLS test can present. Every chain but SelfSigned and UnknownCa
// leads to the test CA.
enum class ServerCert {
  Good,  // SAN DNS:localhost and IP:127.0.0.1, EKU serverAuth
  Expired,
  NotYetValid,
  WrongSan,      // SAN DNS:wrong.zarn.test only
  NoServerAuth,  // EKU clientAuth only
  SelfSigned,
  UnknownCa,                 // issued under a CA nobody trusts
  BlockedKeyInIntermediate,  // testdata/blocked_key.pem is the intermediate's key
  BlockedKeyInLeaf,          // testdata/blocked_key.pem is the server's key
};

const char* ToString(ServerCert kind);

// A test CA with an intermediate and one server certificate of each kind, written as PEM files
// into a folder (keys owner-only) and kept in memory.
class TestPki {
 public:
  // Generates everything into `dir` (created when missing).
  explicit TestPki(std::filesystem::path dir);
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // One per executable, generated on first use into a temporary folder removed at exit.
  static const TestPki& Shared();

  TlsFiles Files(ServerCert kind = ServerCert::Good) const;
  const std::filesystem::path& CaFile() const { return caFile_; }
  const std::string& CaPem() const { return caPem_; }
  const std::filesystem::path& Dir() const { return dir_; }

  // Writes the CA into `simRoot`/certstore/roots/, the folder the certificate-check stand-in
  // trusts, and returns the file written.
  std::filesystem::path Trust(const std::filesystem::path& simRoot) const;

  // The key whose digest is on the host's block list.
  static std::filesystem::path BlockedKeyFile();

 private:
  std::filesystem::path dir_;
  bool removeOnExit_ = false;
  std::filesystem::path caFile_;
  std::string caPem_;
  std::map<ServerCert, TlsFiles> files_;
};

}  // namespace cloud::sim
