/*
 * Models in-memory certificate stores, certificate contexts, chain building and the SSL chain
 * policy, with OpenSSL doing the decoding and verifying. The pointers handed to callers are keys
 * of the maps in State, which own the objects until they are freed or the simulation is reset.
 * CertGetCertificateChain verifies a certificate against the PEM roots on disk and keeps the
 * outcome in a ChainImpl; CertVerifyCertificateChainPolicy later turns that outcome into a policy
 * status. Revocation is not looked up: its results are two codes set through the sim side. The
 * lock of State and the lock of a store are never held together.
 */
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "win32/CertificatesSim.h"
#include "win32/Errors.h"
#include "win32/internal/Call.h"
#include "win32/internal/Store.h"

namespace win32 {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Reached through shared_ptr, so a store closed by one thread stays alive while another still adds
// to it or reads it.
struct StoreImpl {
  std::mutex mutex;
  std::vector<X509Ptr> certificates;  // guarded by mutex
};

// The context's encoded pointer refers to `der`, so the bytes must not change once MakeContext has
// set it.
struct ContextImpl {
  CERT_CONTEXT context{};
  std::vector<BYTE> der;
  std::shared_ptr<StoreImpl> store;  // keeps a store closed with the defer flag alive
};

// The public structures point at one another inside this object: context to simplePointer, to
// simple, to elementPointers, to elements, to certificates. It therefore has to stay at one
// address, and the vectors must not grow once they are wired up.
struct ChainImpl {
  CERT_CHAIN_CONTEXT context{};
  CERT_SIMPLE_CHAIN simple{};
  PCERT_SIMPLE_CHAIN simplePointer = nullptr;
  std::vector<CERT_CHAIN_ELEMENT> elements;
  std::vector<PCERT_CHAIN_ELEMENT> elementPointers;
  std::vector<std::unique_ptr<ContextImpl>> certificates;
  DWORD chainError = 0;  // the policy error of the chain itself, before revocation
  bool revocationChecked = false;
};

struct State {
  std::mutex mutex;
  // Looking a caller's pointer up as a key rejects an unknown or closed handle without ever
  // dereferencing it.
  std::map<const void*, std::shared_ptr<StoreImpl>> stores;
  std::map<const void*, std::unique_ptr<ContextImpl>> contexts;
  std::map<const void*, std::unique_ptr<ChainImpl>> chains;
  // The first code applies to the chain status and to a normal policy check; the second applies
  // when the policy check is told to ignore revocation problems.
  DWORD revocationFirst = 0;
  DWORD revocationRetried = 0;
};

// Created on first use together with its two hooks. The reset hook destroys whatever is still
// open, so pointers obtained before a reset are dead after it; the other hook lists what has not
// been freed.
State& Certs() {
  static State* state = [] {
    auto* s = new State;
    detail::OnReset([s] {
      std::lock_guard lock(s->mutex);
      s->stores.clear();
      s->contexts.clear();
      s->chains.clear();
      s->revocationFirst = s->revocationRetried = 0;
    });
    detail::OnListResources([s](std::vector<detail::Resource>& out) {
      std::lock_guard lock(s->mutex);
      for (const auto& [p, _] : s->stores)
        out.push_back({reinterpret_cast<uintptr_t>(p), "certstore", "CertOpenStore", {}});
      for (const auto& [p, _] : s->contexts)
        out.push_back(
            {reinterpret_cast<uintptr_t>(p), "certcontext", "CertCreateCertificateContext", {}});
      for (const auto& [p, _] : s->chains)
        out.push_back({reinterpret_cast<uintptr_t>(p), "certchain", "CertGetCertificateChain", {}});
    });
    return s;
  }();
  return *state;
}

// Decoding is the dearest step of a chain check under OpenSSL 3, and the same few certificates
// come back on every handshake: the last decoded ones are kept, as the platform keeps its own
// certificate cache. Certificates are never changed once decoded, so threads share them.
class DecodedCache {
 public:
  // The caller gets a reference of its own, so clearing the cache meanwhile does not destroy a
  // certificate in use.
  X509Ptr Find(const std::string& der) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(der);
    if (it == entries_.end()) return X509Ptr(nullptr, X509_free);
    X509_up_ref(it->second.get());
    return X509Ptr(it->second.get(), X509_free);
  }
  // When 64 entries are held, all are dropped before the next goes in. If another thread has just
  // added the same bytes, emplace keeps that entry and the extra reference is released.
  void Add(std::string der, X509* cert) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kCapacity) entries_.clear();
    X509_up_ref(cert);
    entries_.emplace(std::move(der), X509Ptr(cert, X509_free));
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  static constexpr size_t kCapacity = 64;
  std::mutex mutex_;
  // Keyed by the complete encoding, so a hit means identical bytes.
  std::map<std::string, X509Ptr> entries_;  // guarded by mutex_
};

DecodedCache& Decoded() {
  static DecodedCache* cache = [] {
    auto* c = new DecodedCache;
    detail::OnReset([c] { c->Clear(); });
    return c;
  }();
  return *cache;
}

// Returns null for bytes that are not exactly one certificate. The decoder moves `p` past what it
// has read: for a 900-byte certificate passed with size 901, `p` stops one byte before the end and
// the result is dropped. Failures are not cached, so bad input is decoded again each time.
X509Ptr ParseDer(const BYTE* der, DWORD size) {
  std::string key(reinterpret_cast<const char*>(der), size);
  if (X509Ptr cached = Decoded().Find(key)) return cached;
  const unsigned char* p = der;
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(size)), X509_free);
  if (cert && p != der + size) cert.reset();  // trailing bytes
  if (cert) Decoded().Add(std::move(key), cert.get());
  return cert;
}

// With a null pointer going in, OpenSSL allocates the output itself, so it has to be freed with
// OPENSSL_free after the copy. A failed encoding gives an empty vector.
std::vector<BYTE> ToDer(X509* cert) {
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert, &der);
  if (size <= 0) return {};
  std::vector<BYTE> out(der, der + size);
  OPENSSL_free(der);
  return out;
}

// The bytes are moved into the object first and their address taken afterwards. A context that
// belongs to no store gets a null store and handle.
std::unique_ptr<ContextImpl> MakeContext(std::vector<BYTE> der, DWORD encoding,
                                         std::shared_ptr<StoreImpl> store, HCERTSTORE handle) {
  auto impl = std::make_unique<ContextImpl>();
  impl->der = std::move(der);
  impl->store = std::move(store);
  impl->context.dwCertEncodingType = encoding;
  impl->context.pbCertEncoded = impl->der.data();
  impl->context.cbCertEncoded = static_cast<DWORD>(impl->der.size());
  impl->context.hCertStore = handle;
  return impl;
}

std::filesystem::path RootsDir() { return sim::Root() / "certstore" / "roots"; }

using StorePtr = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

// A store of every certificate of the PEM files in the roots folder. Rebuilt only when the
// folder's files (names, sizes, modification times) changed since the last call.
StorePtr Anchors() {
  // These outlive a reset of the simulation; the listing decides whether the cached store still
  // fits.
  static std::mutex mutex;
  static std::string cachedListing;
  static X509_STORE* cached = nullptr;  // guarded by mutex

  // Starts with the folder's own path, so a change of the simulation root forces a rebuild even
  // when both folders are empty. Each file then adds its name, size and time, such as
  // "|ab.pem:1200:" and the time. Another directory order costs no more than a rebuild.
  std::string listing = RootsDir().string();
  std::vector<std::filesystem::path> files;
  // With an error code a missing folder yields no entries instead of an exception, and the result
  // is a store without roots.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(RootsDir(), ec)) {
    if (entry.path().extension() != ".pem") continue;
    std::error_code statError;
    const auto size = entry.file_size(statError);
    const auto time = entry.last_write_time(statError).time_since_epoch().count();
    listing.append(1, '|').append(entry.path().filename().string());
    listing.append(1, ':').append(std::to_string(size));
    listing.append(1, ':').append(std::to_string(time));
    files.push_back(entry.path());
  }
  std::lock_guard lock(mutex);
  if (cached == nullptr || listing != cachedListing) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return StorePtr(nullptr, X509_STORE_free);
    for (const auto& path : files) {
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), BIO_free);
      if (!bio) continue;
      // One file may hold several certificates, so reading goes on until none is left. The store
      // takes its own reference to each, hence the free.
      while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
      }
    }
    // Drops just the cache's reference; a verification still running with the old store holds its
    // own.
    X509_STORE_free(cached);
    cached = store;
    cachedListing = std::move(listing);
  }
  // Taken under the lock, before another thread could replace and free the cached store.
  X509_STORE_up_ref(cached);
  return StorePtr(cached, X509_STORE_free);
}

// One verification result in two forms: bits for the chain's trust status, and the error code the
// policy check reports.
struct Outcome {
  DWORD trustBits;
  DWORD policyError;
};

// How the platform reports what OpenSSL found.
Outcome MapVerifyError(int error) {
  switch (error) {
    case X509_V_OK:
      return {CERT_TRUST_NO_ERROR, 0};
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return {CERT_TRUST_IS_NOT_TIME_VALID, CERT_E_EXPIRED};
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return {CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_E_UNTRUSTEDROOT};
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return {CERT_TRUST_IS_PARTIAL_CHAIN, CERT_E_CHAINING};
    case X509_V_ERR_INVALID_PURPOSE:
      return {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, CERT_E_WRONG_USAGE};
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
      return {CERT_TRUST_IS_NOT_SIGNATURE_VALID, TRUST_E_CERT_SIGNATURE};
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
      return {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, TRUST_E_BASIC_CONSTRAINTS};
    case X509_V_ERR_CERT_REVOKED:
      return {CERT_TRUST_IS_REVOKED, CRYPT_E_REVOKED};
    // An error not listed above still counts as untrusted, so an unexpected OpenSSL code cannot
    // pass as success.
    default:
      return {CERT_TRUST_IS_UNTRUSTED_ROOT, TRUST_E_FAIL};
  }
}

// An offline result sets two bits, since the status is then unknown as well; any other non-zero
// code apart from revoked means just unknown.
DWORD RevocationBits(DWORD code) {
  if (code == CRYPT_E_REVOKED) return CERT_TRUST_IS_REVOKED;
  if (code == CRYPT_E_REVOCATION_OFFLINE)
    return CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
  if (code != 0) return CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
  return 0;
}

// Each of these flags has the same effect here: it switches on the configured revocation result
// for the whole chain.
constexpr DWORD kRevocationFlags = CERT_CHAIN_REVOCATION_CHECK_END_CERT |
                                   CERT_CHAIN_REVOCATION_CHECK_CHAIN |
                                   CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;

}  // namespace

HCERTSTORE CertOpenStore(LPCSTR storeProvider, DWORD encodingType, HCRYPTPROV_LEGACY cryptProv,
                         DWORD flags, const void* para) {
  detail::ApiCall call("CertOpenStore");
  if (auto code = call.Fault()) return call.FailNull<HCERTSTORE>(*code);
  if (storeProvider != CERT_STORE_PROV_MEMORY || cryptProv != 0 || para != nullptr ||
      (flags & ~CERT_STORE_DEFER_CLOSE_UNTIL_LAST_FREE_FLAG)) {
    call.Unmodelled("provider or flags " + std::to_string(flags));
    return call.FailNull<HCERTSTORE>(ERROR_CALL_NOT_IMPLEMENTED);
  }
  (void)encodingType;  // ignored for memory stores, as on the platform
  auto store = std::make_shared<StoreImpl>();
  auto& s = Certs();
  std::lock_guard lock(s.mutex);
  // The handle is the address of the StoreImpl, and this entry keeps it alive until the store is
  // closed.
  s.stores[store.get()] = store;
  return call.Return(reinterpret_cast<HCERTSTORE>(store.get()));
}

BOOL CertCloseStore(HCERTSTORE store, DWORD flags) {
  detail::ApiCall call("CertCloseStore");
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (flags != 0) {
    call.Unmodelled("flags " + std::to_string(flags));
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  if (store == nullptr) return call.Return(TRUE);
  auto& s = Certs();
  std::lock_guard lock(s.mutex);
  // The handle stops working at once, but the store itself lives on while a context added to it
  // still refers to it. A second close finds no entry and fails.
  if (s.stores.erase(store) == 0) return call.FailBool(ERROR_INVALID_HANDLE);
  return call.Return(TRUE);
}

BOOL CertAddEncodedCertificateToStore(HCERTSTORE store, DWORD encodingType, const BYTE* encoded,
                                      DWORD encodedSize, DWORD addDisposition,
                                      PCCERT_CONTEXT* added) {
  detail::ApiCall call("CertAddEncodedCertificateToStore");
  if (auto code = call.Fault()) return call.FailBool(*code);
  // With this disposition nothing is compared, so adding a certificate twice gives two entries.
  if (addDisposition != CERT_STORE_ADD_ALWAYS) {
    call.Unmodelled("disposition " + std::to_string(addDisposition));
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  if (!(encodingType & X509_ASN_ENCODING) || encoded == nullptr)
    return call.FailBool(static_cast<DWORD>(E_INVALIDARG));
  // Copied out under the state lock, which is then released, so that decoding does not hold up
  // other calls and a close meanwhile cannot destroy the store.
  std::shared_ptr<StoreImpl> impl;
  {
    auto& s = Certs();
    std::lock_guard lock(s.mutex);
    auto it = s.stores.find(store);
    if (it == s.stores.end()) return call.FailBool(ERROR_INVALID_HANDLE);
    impl = it->second;
  }
  X509Ptr cert = ParseDer(encoded, encodedSize);
  if (!cert) return call.FailBool(CRYPT_E_ASN1_BADTAG);
  {
    std::lock_guard lock(impl->mutex);
    impl->certificates.push_back(std::move(cert));
  }
  // The context shares ownership of the store. Moving the unique_ptr into the map does not move
  // the object, so the address already given to the caller stays right.
  if (added) {
    auto context =
        MakeContext(std::vector<BYTE>(encoded, encoded + encodedSize), encodingType, impl, store);
    *added = &context->context;
    auto& s = Certs();
    std::lock_guard lock(s.mutex);
    s.contexts[*added] = std::move(context);
  }
  return call.Return(TRUE);
}

PCCERT_CONTEXT CertCreateCertificateContext(DWORD encodingType, const BYTE* encoded,
                                            DWORD encodedSize) {
  detail::ApiCall call("CertCreateCertificateContext");
  if (auto code = call.Fault()) return call.FailNull<PCCERT_CONTEXT>(*code);
  if (!(encodingType & X509_ASN_ENCODING) || encoded == nullptr)
    return call.FailNull<PCCERT_CONTEXT>(static_cast<DWORD>(E_INVALIDARG));
  // The decoded certificate is not kept in the context, but the call rejects bad bytes and leaves
  // the result in the cache for a later chain check.
  if (!ParseDer(encoded, encodedSize)) return call.FailNull<PCCERT_CONTEXT>(CRYPT_E_ASN1_BADTAG);
  auto context = MakeContext(std::vector<BYTE>(encoded, encoded + encodedSize), encodingType,
                             nullptr, nullptr);
  PCCERT_CONTEXT result = &context->context;
  auto& s = Certs();
  std::lock_guard lock(s.mutex);
  s.contexts[result] = std::move(context);
  return call.Return(result);
}

// Null and unknown pointers succeed without effect. Freeing a context may also release the last
// reference to a store that was closed earlier.
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
  detail::ApiCall call("CertFreeCertificateContext");
  if (context == nullptr) return call.Return(TRUE);
  auto& s = Certs();
  std::lock_guard lock(s.mutex);
  s.contexts.erase(context);
  return call.Return(TRUE);
}

// Returns TRUE for an untrusted or expired chain too: FALSE means that the check could not be
// made, while the verdict is in the trust status. The caller frees the result with
// CertFreeCertificateChain.
BOOL CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT certificate, const void* time,
                             HCERTSTORE additionalStore, const CERT_CHAIN_PARA* chainPara,
                             DWORD flags, LPVOID reserved, PCCERT_CHAIN_CONTEXT* chainContext) {
  detail::ApiCall call("CertGetCertificateChain");
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (chainContext == nullptr || certificate == nullptr || chainPara == nullptr)
    return call.FailBool(static_cast<DWORD>(E_INVALIDARG));
  *chainContext = nullptr;
  const CERT_ENHKEY_USAGE& usage = chainPara->RequestedUsage.Usage;
  // True when server authentication is the one usage asked for. No usage at all is accepted as
  // well and skips the purpose check; other combinations are reported as not modelled.
  const bool serverAuth =
      usage.cUsageIdentifier == 1 && usage.rgpszUsageIdentifier &&
      std::strcmp(usage.rgpszUsageIdentifier[0], szOID_PKIX_KP_SERVER_AUTH) == 0;
  if (engine != nullptr || time != nullptr || reserved != nullptr || (flags & ~kRevocationFlags) ||
      (usage.cUsageIdentifier != 0 && !serverAuth) ||
      (serverAuth && chainPara->RequestedUsage.dwType != USAGE_MATCH_TYPE_AND)) {
    call.Unmodelled("engine, time, usage or flags " + std::to_string(flags));
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }

  // Works from the encoded bytes in the context, so the pointer itself is not looked up among the
  // known contexts.
  X509Ptr leaf = ParseDer(certificate->pbCertEncoded, certificate->cbCertEncoded);
  if (!leaf) return call.FailBool(CRYPT_E_ASN1_BADTAG);

  // The deleter frees each certificate along with the stack, so whatever is pushed must bring a
  // reference of its own.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
      sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
  if (additionalStore != nullptr) {
    std::shared_ptr<StoreImpl> extra;
    {
      auto& s = Certs();
      std::lock_guard lock(s.mutex);
      auto it = s.stores.find(additionalStore);
      if (it == s.stores.end()) return call.FailBool(ERROR_INVALID_HANDLE);
      extra = it->second;
    }
    std::lock_guard lock(extra->mutex);
    for (const auto& cert : extra->certificates) {
      X509_up_ref(cert.get());
      sk_X509_push(untrusted.get(), cert.get());
    }
  }

  StorePtr anchors = Anchors();
  // Declared after the leaf, the untrusted stack and the anchors, and so destroyed before them; it
  // uses all three without owning them.
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  if (!anchors || !ctx) return call.FailBool(ERROR_NOT_ENOUGH_MEMORY);
  if (X509_STORE_CTX_init(ctx.get(), anchors.get(), leaf.get(), untrusted.get()) != 1)
    return call.FailBool(ERROR_NOT_ENOUGH_MEMORY);
  // Makes OpenSSL reject a certificate not meant for servers, which MapVerifyError reports as
  // wrong usage.
  if (serverAuth) X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  const bool verified = X509_verify_cert(ctx.get()) == 1;
  const Outcome outcome =
      MapVerifyError(verified ? X509_V_OK : X509_STORE_CTX_get_error(ctx.get()));

  auto chain = std::make_unique<ChainImpl>();
  chain->chainError = outcome.policyError;
  chain->revocationChecked = (flags & kRevocationFlags) != 0;
  std::vector<X509*> built;
  // The path is borrowed from the verification context, so its certificates are encoded into
  // copies below before that context goes. A failed verification may leave an incomplete path.
  if (STACK_OF(X509)* path = X509_STORE_CTX_get0_chain(ctx.get())) {
    for (int i = 0; i < sk_X509_num(path); ++i) built.push_back(sk_X509_value(path, i));
  }
  // Guarantees at least one element, the certificate itself, even when no path was built.
  if (built.empty()) built.push_back(leaf.get());
  DWORD bits = outcome.trustBits;
  // Revocation counts only for a chain that is otherwise good. An offline code then sets both the
  // unknown and the offline bit, while chainError stays 0 and the policy call applies the code
  // itself.
  if (outcome.policyError == 0 && chain->revocationChecked) {
    std::lock_guard lock(Certs().mutex);
    bits |= RevocationBits(Certs().revocationFirst);
  }
  // Sized before any address is taken, because growing the vector later would leave
  // elementPointers dangling.
  chain->elements.resize(built.size());
  for (size_t i = 0; i < built.size(); ++i) {
    // Each element gets its own copy of the encoding, so the caller may free the original
    // certificate and store while keeping the chain.
    chain->certificates.push_back(
        MakeContext(ToDer(built[i]), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, nullptr, nullptr));
    CERT_CHAIN_ELEMENT& element = chain->elements[i];
    element.cbSize = sizeof element;
    element.pCertContext = &chain->certificates.back()->context;
    element.TrustStatus = {};
  }
  for (auto& element : chain->elements) chain->elementPointers.push_back(&element);
  chain->simple.cbSize = sizeof chain->simple;
  chain->simple.TrustStatus = {bits, 0};
  chain->simple.cElement = static_cast<DWORD>(chain->elements.size());
  chain->simple.rgpElement = chain->elementPointers.data();
  chain->simplePointer = &chain->simple;
  chain->context.cbSize = sizeof chain->context;
  chain->context.TrustStatus = {bits, 0};
  chain->context.cChain = 1;
  chain->context.rgpChain = &chain->simplePointer;

  // Taken before the move into the map, after which `chain` is empty.
  PCCERT_CHAIN_CONTEXT result = &chain->context;
  {
    auto& s = Certs();
    std::lock_guard lock(s.mutex);
    s.chains[result] = std::move(chain);
  }
  *chainContext = result;
  return call.Return(TRUE);
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chainContext) {
  detail::ApiCall call("CertFreeCertificateChain");
  call.Return(0);
  if (chainContext == nullptr) return;
  auto& s = Certs();
  std::lock_guard lock(s.mutex);
  s.chains.erase(chainContext);
}

// TRUE means that the policy was evaluated, not that the chain passed: callers have to read
// dwError. It uses the outcome stored by CertGetCertificateChain and verifies nothing again.
BOOL CertVerifyCertificateChainPolicy(LPCSTR policyOid, PCCERT_CHAIN_CONTEXT chainContext,
                                      const CERT_CHAIN_POLICY_PARA* policyPara,
                                      CERT_CHAIN_POLICY_STATUS* policyStatus) {
  detail::ApiCall call("CertVerifyCertificateChainPolicy");
  if (auto code = call.Fault()) return call.FailBool(*code);
  if (chainContext == nullptr || policyStatus == nullptr)
    return call.FailBool(static_cast<DWORD>(E_INVALIDARG));
  const auto* extra =
      policyPara
          ? static_cast<const SSL_EXTRA_CERT_CHAIN_POLICY_PARA*>(policyPara->pvExtraPolicyPara)
          : nullptr;
  // Matching a host name is not modelled, so a request that carries one is refused rather than
  // answered as if the name had been compared.
  if (policyOid != CERT_CHAIN_POLICY_SSL || (policyPara && policyPara->dwFlags != 0) ||
      (extra && (extra->dwAuthType != AUTHTYPE_SERVER || extra->pwszServerName != nullptr ||
                 (extra->fdwChecks & ~SECURITY_FLAG_IGNORE_REVOCATION)))) {
    call.Unmodelled("policy, flags, client authentication or server name");
    return call.FailBool(ERROR_CALL_NOT_IMPLEMENTED);
  }
  const bool ignoreRevocation = extra && (extra->fdwChecks & SECURITY_FLAG_IGNORE_REVOCATION);
  auto& s = Certs();
  std::lock_guard lock(s.mutex);
  auto it = s.chains.find(chainContext);
  if (it == s.chains.end()) return call.FailBool(static_cast<DWORD>(E_INVALIDARG));
  const ChainImpl& chain = *it->second;
  // The chain's own error comes first, and revocation matters only when there is none. With a
  // first code of CRYPT_E_REVOCATION_OFFLINE and a retried code of 0, a normal check reports
  // offline and one that ignores revocation reports 0. The codes are read now, so changing them
  // after the chain was built changes this answer but not the chain's trust status.
  DWORD error = chain.chainError;
  if (error == 0 && chain.revocationChecked)
    error = ignoreRevocation ? s.revocationRetried : s.revocationFirst;
  policyStatus->dwError = error;
  // An error is pinned on element 0 of chain 0 whichever certificate caused it; -1 means that no
  // element is to blame.
  policyStatus->lChainIndex = error ? 0 : -1;
  policyStatus->lElementIndex = error ? 0 : -1;
  return call.Return(TRUE);
}

namespace sim {

// Names the file after the first 8 bytes of the certificate's SHA-256 digest, 16 hex digits, so
// adding the same root again rewrites the same file. A byte of 0xa3 becomes "a3". The text is
// stored whole, so further certificates in it become roots too. The next chain check sees the
// changed folder listing and reloads. Text without a readable certificate returns false and writes
// nothing.
bool AddTrustedRoot(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
  if (!cert) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(cert.get(), EVP_sha256(), digest, &size) != 1) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (unsigned int i = 0; i < 8; ++i) {
    name.push_back(kHex[digest[i] >> 4]);
    name.push_back(kHex[digest[i] & 0x0f]);
  }
  detail::StoreFile file(std::filesystem::path("certstore") / "roots" / (name + ".pem"));
  return file.Update([&](std::string& content) {
    content = pem;
    return true;
  });
}

void SetRevocationResult(DWORD first, std::optional<DWORD> retried) {
  auto& s = Certs();
  std::lock_guard lock(s.mutex);
  s.revocationFirst = first;
  // Without a second code both are equal, and ignoring revocation then makes no difference to the
  // policy result.
  s.revocationRetried = retried.value_or(first);
}

}  // namespace sim
}  // namespace win32
