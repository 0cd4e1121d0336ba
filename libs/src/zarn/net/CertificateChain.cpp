/*
 * Decides whether a server's TLS certificate is acceptable, using the Windows chain engine and its
 * SSL policy plus a list of blocked keys. The OpenSSL callbacks gather the certificates into a
 * CertificateChainCheck, the server's own first, and VerifyCertificateChain does the rest: it puts
 * them in a temporary store, builds a chain from the first one, looks for blocked keys in the
 * result and then asks the policy for a verdict. A step that fails logs and returns false, and the
 * unique_ptr deleters free the platform objects on each way out.
 */
#include "zarn/net/CertificateChain.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>

#include "win32/Errors.h"
#include "zarn/base/Logger.h"
#include "zarn/crypto/tlskeyblocklist/TlsKeyBlockList.h"

namespace zarn {
namespace {

const LogComponentPtr& CertLog() {
  // Kept for the life of the process: threads that are never stopped may log during exit.
  static const LogComponentPtr& log =
      *new LogComponentPtr(Logger::Instance()->CreateComponent("net.cert", {}));
  return log;
}

// The store is declared before the context and the chain in VerifyCertificateChain, so it is
// closed after both are freed.
struct StoreCloser {
  void operator()(win32::HCERTSTORE__* store) const { win32::CertCloseStore(store, 0); }
};
struct ContextFreer {
  void operator()(const win32::CERT_CONTEXT* context) const {
    win32::CertFreeCertificateContext(context);
  }
};
struct ChainFreer {
  void operator()(const win32::CERT_CHAIN_CONTEXT* chain) const {
    win32::CertFreeCertificateChain(chain);
  }
};

// Only the answers meaning that revocation could not be determined. A certificate known to be
// revoked gives CRYPT_E_REVOKED, which is not among them and is therefore never tolerated.
bool IsRevocationOffline(win32::DWORD error) {
  return error == win32::CRYPT_E_NO_REVOCATION_CHECK || error == win32::CRYPT_E_REVOCATION_OFFLINE;
}

}  // namespace

bool ChainHasBlockedCertificateKey(win32::PCCERT_CHAIN_CONTEXT chain) {
  // What cannot be inspected counts as blocked, here and for the null checks below, so the caller
  // rejects it.
  if (chain == nullptr) return true;
  for (win32::DWORD c = 0; c < chain->cChain; ++c) {
    const win32::CERT_SIMPLE_CHAIN* simple = chain->rgpChain[c];
    for (win32::DWORD e = 0; e < simple->cElement; ++e) {
      const win32::CERT_CONTEXT* context = simple->rgpElement[e]->pCertContext;
      if (context == nullptr) return true;
      if (context->pbCertEncoded == nullptr) return true;
      if (IsTlsKeyBlockedDer({context->pbCertEncoded, context->cbCertEncoded})) return true;
    }
  }
  return false;
}

bool VerifyCertificateChain(const CertificateChainCheck& check) {
  const LogComponentPtr& log = CertLog();
  std::unique_ptr<win32::HCERTSTORE__, StoreCloser> store(
      win32::CertOpenStore(win32::CERT_STORE_PROV_MEMORY, 0, 0,
                           win32::CERT_STORE_DEFER_CLOSE_UNTIL_LAST_FREE_FLAG, nullptr));
  if (!store) {
    log->Log(Logger::Error, "CertOpenStore failed: {:X}", win32::GetLastError());
    return false;
  }
  std::string der;
  // The engine takes missing intermediates from this store, so everything presented goes in.
  for (const CertificateHolder& holder : check.certificates) {
    if (!holder.GetDer(der)) {
      log->Log(Logger::Error, "Could not convert to der");
      return false;
    }
    // ADD_ALWAYS accepts duplicates, so a server that presents the same certificate twice is not
    // refused for it. The null last argument asks for no context back, which leaves nothing to
    // free.
    if (!win32::CertAddEncodedCertificateToStore(
            store.get(), win32::X509_ASN_ENCODING, reinterpret_cast<const win32::BYTE*>(der.data()),
            static_cast<win32::DWORD>(der.size()), win32::CERT_STORE_ADD_ALWAYS, nullptr)) {
      log->Log(Logger::Error, "CertAddEncodedCertificateToStore failed: {:X}",
               win32::GetLastError());
      return false;
    }
  }

  // After the loop der holds the last certificate: for a server certificate followed by two
  // others, that is the third. The first must be fetched again, and the empty test has to precede
  // front().
  if (check.certificates.empty() || !check.certificates.front().GetDer(der)) {
    log->Log(Logger::Error, "Could not convert to der");
    return false;
  }
  std::unique_ptr<const win32::CERT_CONTEXT, ContextFreer> context(
      win32::CertCreateCertificateContext(win32::X509_ASN_ENCODING | win32::PKCS_7_ASN_ENCODING,
                                          reinterpret_cast<const win32::BYTE*>(der.data()),
                                          static_cast<win32::DWORD>(der.size())));
  if (!context) {
    log->Log(Logger::Error, "Could not create certificate context: {:X}", win32::GetLastError());
    return false;
  }

  win32::LPSTR usages[] = {const_cast<win32::LPSTR>(win32::szOID_PKIX_KP_SERVER_AUTH)};
  win32::CERT_CHAIN_PARA chainPara{};
  chainPara.cbSize = sizeof chainPara;
  // With a single usage listed, AND means the chain must be valid for server authentication; a
  // certificate issued only for other purposes fails the policy later.
  chainPara.RequestedUsage.dwType = win32::USAGE_MATCH_TYPE_AND;
  chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
  chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  win32::PCCERT_CHAIN_CONTEXT rawChain = nullptr;
  // Success means only that a chain was built. An expired certificate or an untrusted root is
  // recorded in the chain itself and comes out in the policy check. The null engine and null time
  // select the default engine and the current time.
  if (!win32::CertGetCertificateChain(nullptr, context.get(), nullptr, store.get(), &chainPara,
                                      win32::CERT_CHAIN_REVOCATION_CHECK_CHAIN, nullptr,
                                      &rawChain)) {
    log->Log(Logger::Error, "CertGetCertificateChain failed: {:X}", win32::GetLastError());
    return false;
  }
  std::unique_ptr<const win32::CERT_CHAIN_CONTEXT, ChainFreer> chain(rawChain);

  // This looks at the chain the engine built, not just at what was presented, so it also covers
  // certificates the engine added itself. It comes before the policy, so a blocked key rejects the
  // chain whatever the policy would say.
  if (check.checkBlockList && ChainHasBlockedCertificateKey(chain.get())) {
    log->Log(Logger::Error, "TLS certificate chain rejected: blocked certificate key");
    return false;
  }

  // Zeroed, so the server name stays null and the policy compares no host name.
  win32::SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = win32::AUTHTYPE_SERVER;
  win32::CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  // policy keeps a pointer to ssl, which is how the change to fdwChecks below reaches the second
  // call.
  policy.pvExtraPolicyPara = &ssl;
  win32::CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  // The return value tells only whether the check could run; the verdict is in status.dwError, and
  // both must be looked at.
  if (!win32::CertVerifyCertificateChainPolicy(win32::CERT_CHAIN_POLICY_SSL, chain.get(), &policy,
                                               &status)) {
    log->Log(Logger::Error, "CertVertifyCertificateChainPolicy failed: {:X}",
             win32::GetLastError());
    return false;
  }

  // The policy reports a single error, so an offline answer may hide another fault. Asking again
  // without revocation brings that fault out, and it then falls through to the rejection at the
  // end.
  if (check.ignoreRevocationOffline && IsRevocationOffline(status.dwError)) {
    log->Log(Logger::Info, "CRL check failed with {} - retrying while ignoring crl failure ",
             status.dwError);
    ssl.fdwChecks = win32::SECURITY_FLAG_IGNORE_REVOCATION;
    if (!win32::CertVerifyCertificateChainPolicy(win32::CERT_CHAIN_POLICY_SSL, chain.get(), &policy,
                                                 &status)) {
      log->Log(Logger::Error, "CertVertifyCertificateChainPolicy failed: {:X}",
               win32::GetLastError());
      return false;
    }
    // Some chains still give the offline answer on the second call; with no other error reported,
    // it is accepted here.
    if (IsRevocationOffline(status.dwError)) {
      log->Log(Logger::Info, "Ignore crl error: {:X}", status.dwError);
      return true;
    }
  }

  if (status.dwError == 0) return true;
  log->Log(Logger::Error, "Could not verify policy - error: {:X}", status.dwError);
  return false;
}

bool VerifyRtcPeerCertificate(const X509* certificate) {
  // Tested before any chain is built, so a blocked key is refused even if the platform calls would
  // fail.
  if (IsTlsKeyBlocked(certificate)) {
    CertLog()->Log(Logger::Error, "TLS certificate rejected: blocked certificate key");
    return false;
  }
  CertificateChainCheck check;
  check.certificates.emplace_back();
  if (!check.certificates.back().Set(certificate)) {
    CertLog()->Log(Logger::Error, "Could not copy cert");
    return false;
  }
  check.ignoreRevocationOffline = true;
  check.checkBlockList = true;
  return VerifyCertificateChain(check);
}

namespace {

// The chain of a handshake as the server presented it, its own certificate first, checked with
// unreachable revocation servers tolerated and the block list consulted.
bool VerifyPresentedChain(X509_STORE_CTX* context) {
  CertificateChainCheck check;
  check.ignoreRevocationOffline = true;
  check.checkBlockList = true;
  if (context == nullptr) return VerifyCertificateChain(check);  // rejects: no certificate
  // The get0 functions return borrowed pointers, so nothing here is freed.
  STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(context);
  // The handshake owns the presented certificates and leaves them unchanged while it waits for
  // this check, so they are shared rather than copied.
  if (presented != nullptr && sk_X509_num(presented) > 0) {
    check.certificates.resize(static_cast<size_t>(sk_X509_num(presented)));
    for (int i = 0; i < sk_X509_num(presented); ++i) {
      check.certificates[static_cast<size_t>(i)].Share(sk_X509_value(presented, i));
    }
  } else if (X509* own = X509_STORE_CTX_get0_cert(context)) {
    // Without a presented list the certificate under verification stands alone. If that is missing
    // too, the list stays empty and VerifyCertificateChain rejects it.
    check.certificates.emplace_back();
    check.certificates.back().Share(own);
  }
  return VerifyCertificateChain(check);
}

}  // namespace

bool VerifyRtcPeerCertificateChain(X509_STORE_CTX* context) {
  // This is the certificate OpenSSL is at, which need not be the server's own. A null context
  // skips the test and is rejected by VerifyPresentedChain.
  const X509* current = context ? X509_STORE_CTX_get_current_cert(context) : nullptr;
  if (current && IsTlsKeyBlocked(current)) {
    CertLog()->Log(Logger::Error, "TLS certificate rejected: blocked certificate key");
    return false;
  }
  return VerifyPresentedChain(context);
}

// The block list guards the REST API as it guards the signalling connection.
bool VerifyHttpServerCertificateChain(X509_STORE_CTX* context) {
  return VerifyPresentedChain(context);
}

}  // namespace zarn
