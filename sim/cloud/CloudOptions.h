#pragma once

#include <filesystem>
#include <string>

namespace cloud::sim {

// A server certificate chain and its key, as files and as PEM text, plus the CA that issued it.
struct TlsFiles {
  std::filesystem::path certFile;  // leaf first, then any intermediate
  std::filesystem::path keyFile;
  std::filesystem::path caFile;
  std::string certPem;
  std::string keyPem;
  std::string caPem;
};

}  // namespace cloud::sim
