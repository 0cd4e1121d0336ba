/*
 * Builds a small certificate hierarchy with OpenSSL for TLS tests and writes it out as PEM. The
 * constructor makes a root with two intermediates, one of them around a key loaded from disk, plus
 * an unrelated root with its own intermediate. It then walks kAll and issues one leaf per kind by
 * changing a default profile. MakeCert builds and signs, Pem turns the result into text, and
 * WriteFile stores that same text, so memory and disk agree. Shared() wraps one instance around a
 * temporary folder, which the destructor removes.
 */
#include "cloud/TestPki.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace cloud::sim {
namespace {

namespace fs = std::filesystem;

// One stateless deleter with an overload per OpenSSL type, so the three pointer aliases stay as
// small as raw pointers.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;

constexpr long kHour = 3600;
constexpr long kDay = 24 * kHour;

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("TestPki: " + what); }

KeyPtr NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) Fail("key generation failed");
  return key;
}

KeyPtr LoadKey(const fs::path& file) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(file.c_str(), "r"), std::fclose);
  if (!f) Fail("cannot open " + file.string());
  // No password callback is passed, so the key file has to be unencrypted; for an encrypted one
  // OpenSSL's default callback would ask on the terminal.
  KeyPtr key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
  if (!key) Fail("cannot read the key in " + file.string());
  return key;
}

// The defaults describe a leaf that is valid now, so each kind only has to override the property
// it is meant to get wrong.
struct CertProfile {
  std::string commonName;
  static CertProfile Ca(std::string name) {
    CertProfile profile;
    profile.commonName = std::move(name);
    profile.isCa = true;
    // Ten years of 365 days, 315,360,000 seconds.
    profile.notAfter = 3650 * 24 * 3600L;
    return profile;
  }
  bool isCa = false;
  // Starting an hour in the past keeps a fresh certificate valid for a checker whose clock runs
  // slightly behind.
  long notBefore = -kHour;  // seconds from now
  long notAfter = 30 * kDay;
  std::string san;  // empty: none
  std::string eku;  // empty: none
};

// `value` uses OpenSSL's configuration syntax, where a "critical," prefix sets the critical flag.
// X509_add_ext stores a copy, so the extension made here is freed afterwards.
void AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (ext == nullptr) Fail("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Signs with `issuerKey` under `issuer`; both null makes the certificate self-signed.
CertPtr MakeCert(const CertProfile& profile, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  CertPtr cert(X509_new());
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // BN_bin2bn reads the bytes as unsigned. Clearing the top bit, for example 0xff to 0x7f, spares
  // the DER form an extra leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), profile.notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), profile.notAfter);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Zarn Sim Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(profile.commonName.c_str()), -1,
                             -1, 0);
  // A self-signed certificate is its own signer. The subject has to be complete by now, because
  // the next line copies it as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  X509_set_pubkey(cert.get(), key);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells the extension code which certificates to read: the subject key identifier
  // hashes the subject's public key, so the key must be set before this point, and the authority
  // key identifier comes from the signer.
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  AddExtension(cert.get(), &ctx, NID_basic_constraints,
               profile.isCa ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExtension(cert.get(), &ctx, NID_key_usage,
               profile.isCa ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  AddExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  // "keyid:always" fails unless the signer has a subject key identifier; MakeCert gives one to
  // every certificate, so any issuer made here qualifies.
  if (issuer != nullptr)
    AddExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  if (!profile.san.empty()) AddExtension(cert.get(), &ctx, NID_subject_alt_name, profile.san);
  if (!profile.eku.empty()) AddExtension(cert.get(), &ctx, NID_ext_key_usage, profile.eku);

  // Signing comes last because the signature covers all the fields and extensions above. X509_sign
  // returns the signature size, or 0 on failure.
  if (X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) <= 0) {
    Fail("signing " + profile.commonName + " failed");
  }
  return cert;
}

std::string Pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own buffer, so the text is copied out before `bio` is destroyed.
  return std::string(data, size_t(size));
}

std::string Pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher leaves the private key unencrypted, which is why the constructor writes key
  // files with ownerOnly set.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(size));
}

void WriteFile(const fs::path& file, const std::string& text, bool ownerOnly) {
  {
    // The inner scope flushes and closes the stream before the permissions are changed.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) Fail("cannot write " + file.string());
    out << text;
  }
  if (ownerOnly) fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

// Drives the constructor's loop. A new kind must be added here too, or Files() throws
// std::out_of_range for it.
constexpr ServerCert kAll[] = {
    ServerCert::Good,
    ServerCert::Expired,
    ServerCert::NotYetValid,
    ServerCert::WrongSan,
    ServerCert::NoServerAuth,
    ServerCert::SelfSigned,
    ServerCert::UnknownCa,
    ServerCert::BlockedKeyInIntermediate,
    ServerCert::BlockedKeyInLeaf,
};

}  // namespace

// The names are also file name stems, as in good.chain.pem and good.key.pem, so two kinds must not
// share one.
const char* ToString(ServerCert kind) {
  switch (kind) {
    case ServerCert::Good:
      return "good";
    case ServerCert::Expired:
      return "expired";
    case ServerCert::NotYetValid:
      return "not-yet-valid";
    case ServerCert::WrongSan:
      return "wrong-san";
    case ServerCert::NoServerAuth:
      return "no-server-auth";
    case ServerCert::SelfSigned:
      return "self-signed";
    case ServerCert::UnknownCa:
      return "unknown-ca";
    case ServerCert::BlockedKeyInIntermediate:
      return "blocked-intermediate";
    case ServerCert::BlockedKeyInLeaf:
      return "blocked-leaf";
  }
  return "?";
}

fs::path TestPki::BlockedKeyFile() { return ZARN_SIM_CLOUD_BLOCKED_KEY; }

TestPki::TestPki(fs::path dir) : dir_(std::move(dir)) {
  fs::create_directories(dir_);

  const std::string goodSan = "DNS:localhost,IP:127.0.0.1";
  KeyPtr caKey = NewKey();
  CertPtr ca = MakeCert(CertProfile::Ca("Zarn Sim Test CA"), caKey.get(), nullptr, nullptr);
  KeyPtr interKey = NewKey();
  CertPtr inter =
      MakeCert(CertProfile::Ca("Zarn Sim Test Intermediate"), interKey.get(), ca.get(), caKey.get());
  // This key is used twice: under the blocked intermediate, where it lands at chain index 1, and
  // as the server key of BlockedKeyInLeaf, at index 0.
  KeyPtr blockedKey = LoadKey(BlockedKeyFile());
  CertPtr blockedInter = MakeCert(CertProfile::Ca("Zarn Sim Blocked Intermediate"), blockedKey.get(),
                                  ca.get(), caKey.get());
  // This root is never written out. Only its intermediate travels in the UnknownCa chain, so a
  // checker cannot find that intermediate's issuer.
  KeyPtr otherCaKey = NewKey();
  CertPtr otherCa =
      MakeCert(CertProfile::Ca("Zarn Sim Unknown CA"), otherCaKey.get(), nullptr, nullptr);
  KeyPtr otherInterKey = NewKey();
  CertPtr otherInter = MakeCert(CertProfile::Ca("Zarn Sim Unknown Intermediate"), otherInterKey.get(),
                                otherCa.get(), otherCaKey.get());

  caPem_ = Pem(ca.get());
  caFile_ = dir_ / "ca.pem";
  WriteFile(caFile_, caPem_, false);

  for (ServerCert kind : kAll) {
    CertProfile profile;
    profile.commonName = "localhost";
    profile.san = goodSan;
    profile.eku = "serverAuth";
    EVP_PKEY* signerKey = interKey.get();
    X509* signer = inter.get();
    KeyPtr ownKey = NewKey();
    // A borrowed pointer: BlockedKeyInLeaf redirects it to blockedKey, while both owners outlive
    // the iteration's use of it.
    EVP_PKEY* key = ownKey.get();
    switch (kind) {
      case ServerCert::Good:
        break;
      case ServerCert::Expired:
        // A window of 29 days that closed one day ago.
        profile.notBefore = -30 * kDay;
        profile.notAfter = -kDay;
        break;
      case ServerCert::NotYetValid:
        profile.notBefore = kDay;
        profile.notAfter = 30 * kDay;
        break;
      case ServerCert::WrongSan:
        // The common name changes along with the SAN, so a checker that falls back to the common
        // name finds no match either.
        profile.commonName = "wrong.zarn.test";
        profile.san = "DNS:wrong.zarn.test";
        break;
      case ServerCert::NoServerAuth:
        profile.eku = "clientAuth";
        break;
      case ServerCert::SelfSigned:
        // With both null, MakeCert signs the leaf with its own key and the chain file holds a
        // single certificate.
        signer = nullptr;
        signerKey = nullptr;
        break;
      case ServerCert::UnknownCa:
        signer = otherInter.get();
        signerKey = otherInterKey.get();
        break;
      case ServerCert::BlockedKeyInIntermediate:
        signer = blockedInter.get();
        signerKey = blockedKey.get();
        break;
      case ServerCert::BlockedKeyInLeaf:
        key = blockedKey.get();
        break;
    }
    CertPtr leaf = MakeCert(profile, key, signer, signerKey);
    TlsFiles files;
    files.certPem = Pem(leaf.get());
    // Leaf first, then its signer, the order TLS servers send. The root is left out, since the
    // checking side must already have it.
    if (signer != nullptr) files.certPem += Pem(signer);
    files.keyPem = Pem(key);
    files.caPem = caPem_;
    files.caFile = caFile_;
    files.certFile = dir_ / (std::string(ToString(kind)) + ".chain.pem");
    files.keyFile = dir_ / (std::string(ToString(kind)) + ".key.pem");
    WriteFile(files.certFile, files.certPem, false);
    WriteFile(files.keyFile, files.keyPem, true);
    files_[kind] = std::move(files);
  }
}

TestPki::~TestPki() {
  if (removeOnExit_) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
}

const TestPki& TestPki::Shared() {
  static std::unique_ptr<TestPki> shared;
  static std::once_flag once;
  // If generation throws, the flag stays unset and the next call tries again. The static pointer
  // is destroyed at normal program exit, which triggers the folder's removal.
  std::call_once(once, [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zarn-sim-pki-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, null-terminated buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) Fail("cannot make a temporary folder");
    shared = std::make_unique<TestPki>(fs::path(buffer.data()));
    shared->removeOnExit_ = true;
  });
  return *shared;
}

TlsFiles TestPki::Files(ServerCert kind) const { return files_.at(kind); }

// The file name is fixed, so repeated calls for one root overwrite the same file. Only the root
// goes in; intermediates come from the server's chain.
fs::path TestPki::Trust(const fs::path& simRoot) const {
  const fs::path roots = simRoot / "certstore" / "roots";
  fs::create_directories(roots);
  const fs::path file = roots / "zarn-sim-test-ca.pem";
  WriteFile(file, caPem_, false);
  return file;
}

}  // namespace cloud::sim
