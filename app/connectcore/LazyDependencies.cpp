// OpenSSL and libzip, opened the first time the core calls them. Every process role loads this
// library, and linking them made each one map and bind OpenSSL (some four thousand symbols,
// bound at load) and libzip (which brings OpenSSL too) at start, though --help, the tool modes
// and a service that makes no connection never call them. The core's calls land on the
// forwarders below, which the link resolves before the libraries; the test programs link the
// libraries themselves.
//
// Without a library each call fails the way the real one does on a fault: no object, an error
// code. A comparison of secrets never reports "equal", a wipe still wipes, and an error text is
// never null.
#include <link.h>
#include <string.h>

#include <string>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
// Declared without libzip's default visibility: the forwarders defined here stay hidden.
#define ZIP_STATIC
#include <zip.h>

#include "LazyLibrary.h"

// The sonames are plain strings that the compiler cannot compare with the headers. The forwarders
// take their signatures and constants from the headers, but the code they reach comes from
// whatever file the soname finds at run time. Headers of another major version could declare a
// function differently from the library that is opened, and the call would then go through a wrong
// signature, so the build stops here instead. A move to another major version has to change this
// check, both OpenSSL sonames below and the libcrypto name compared in CONF_modules_unload
// together.
static_assert(OPENSSL_VERSION_MAJOR == 3, "the sonames below are OpenSSL 3's");

namespace {

// Each line gives a library a short name, used below in two ways: as the first argument of a
// forwarder, and as a call such as Crypto(), whose result is the handle that Resolve searches.
// Each function must be listed under the library that exports it. The SSL_ and TLS_ functions are
// in libssl, while the BIO, EVP, X509 and ERR functions are in libcrypto. libssl itself depends on
// libcrypto, and the loader keeps one copy per soname, so an error queued during SSL_connect is
// found by ERR_get_error through the other handle.
ZARN_LAZY_LIBRARY(Ssl, "libssl.so.3")
ZARN_LAZY_LIBRARY(Crypto, "libcrypto.so.3")
ZARN_LAZY_LIBRARY(Zip, "libzip.so.4")

constexpr const char* kNoZip = "libzip could not be loaded";

}  // namespace

static_assert(LIBZIP_VERSION_MAJOR == 1, "libzip.so.4 is libzip 1's soname");

// The arguments are the library, the result without it, the return type, the name, the parameters
// and the same parameters as passed on. The second must be a value callers take as failure, which
// is not always 0. CRYPTO_memcmp gives 1, since 0 means equal. X509_STORE_CTX_get_error gives
// X509_V_ERR_UNSPECIFIED, since 0 is X509_V_OK. SSL_connect gives -1 and SSL_get_error then
// SSL_ERROR_SSL, so a handshake loop ends instead of waiting for more data. Macros such as
// OPENSSL_free and SSL_set_tlsext_host_name need the function behind them here, CRYPTO_free and
// SSL_ctrl.
ZARN_LAZY_FORWARD(Ssl, 0, int, OPENSSL_init_ssl, (uint64_t a0, const OPENSSL_INIT_SETTINGS* a1),
                  (a0, a1))
ZARN_LAZY_FORWARD(Ssl, 0, long, SSL_CTX_ctrl, (SSL_CTX * a0, int a1, long a2, void* a3),
                  (a0, a1, a2, a3))
ZARN_LAZY_FORWARD(Ssl, 0, void, SSL_CTX_free, (SSL_CTX * a0), (a0))
ZARN_LAZY_FORWARD(Ssl, 0, X509_STORE*, SSL_CTX_get_cert_store, (const SSL_CTX* a0), (a0))
ZARN_LAZY_FORWARD(Ssl, 0, pem_password_cb*, SSL_CTX_get_default_passwd_cb, (SSL_CTX * a0), (a0))
ZARN_LAZY_FORWARD(Ssl, 0, void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX * a0), (a0))
ZARN_LAZY_FORWARD(Ssl, 0, void*, SSL_CTX_get_ex_data, (const SSL_CTX* a0, int a1), (a0, a1))
ZARN_LAZY_FORWARD(Ssl, 0, SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* a0), (a0))
ZARN_LAZY_FORWARD(Ssl, 0, void, SSL_CTX_set_cert_verify_callback,
                  (SSL_CTX * a0, int (*a1)(X509_STORE_CTX*, void*), void* a2), (a0, a1, a2))
ZARN_LAZY_FORWARD(Ssl, 0, void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX * a0, void* a1),
                  (a0, a1))
ZARN_LAZY_FORWARD(Ssl, 0, int, SSL_CTX_set_ex_data, (SSL_CTX * a0, int a1, void* a2), (a0, a1, a2))
ZARN_LAZY_FORWARD(Ssl, 0, uint64_t, SSL_CTX_set_options, (SSL_CTX * a0, uint64_t a1), (a0, a1))
ZARN_LAZY_FORWARD(Ssl, 0, void, SSL_CTX_set_verify, (SSL_CTX * a0, int a1, SSL_verify_cb a2),
                  (a0, a1, a2))
ZARN_LAZY_FORWARD(Ssl, 0, int, SSL_CTX_use_PrivateKey, (SSL_CTX * a0, EVP_PKEY* a1), (a0, a1))
ZARN_LAZY_FORWARD(Ssl, 0, int, SSL_CTX_use_certificate, (SSL_CTX * a0, X509* a1), (a0, a1))
ZARN_LAZY_FORWARD(Ssl, 0, int, SSL_CTX_use_certificate_ASN1,
                  (SSL_CTX * a0, int a1, const unsigned char* a2), (a0, a1, a2))
ZARN_LAZY_FORWARD(Ssl, -1, int, SSL_accept, (SSL * a0), (a0))
ZARN_LAZY_FORWARD(Ssl, -1, int, SSL_connect, (SSL * a0), (a0))
ZARN_LAZY_FORWARD(Ssl, 0, long, SSL_ctrl, (SSL * a0, int a1, long a2, void* a3), (a0, a1, a2, a3))
ZARN_LAZY_FORWARD(Ssl, 0, void, SSL_free, (SSL * a0), (a0))
ZARN_LAZY_FORWARD(Ssl, 0, X509*, SSL_get0_peer_certificate, (const SSL* a0), (a0))
ZARN_LAZY_FORWARD(Ssl, SSL_ERROR_SSL, int, SSL_get_error, (const SSL* a0, int a1), (a0, a1))
ZARN_LAZY_FORWARD(Ssl, 0, void*, SSL_get_ex_data, (const SSL* a0, int a1), (a0, a1))
ZARN_LAZY_FORWARD(Ssl, -1, int, SSL_get_ex_data_X509_STORE_CTX_idx, (), ())
ZARN_LAZY_FORWARD(Ssl, 0, int, SSL_get_shutdown, (const SSL* a0), (a0))
ZARN_LAZY_FORWARD(Ssl, 0, SSL*, SSL_new, (SSL_CTX * a0), (a0))
ZARN_LAZY_FORWARD(Ssl, -1, int, SSL_read, (SSL * a0, void* a1, int a2), (a0, a1, a2))
ZARN_LAZY_FORWARD(Ssl, 0, void, SSL_set_bio, (SSL * a0, BIO* a1, BIO* a2), (a0, a1, a2))
ZARN_LAZY_FORWARD(Ssl, 0, void, SSL_set_connect_state, (SSL * a0), (a0))
ZARN_LAZY_FORWARD(Ssl, 0, int, SSL_set_ex_data, (SSL * a0, int a1, void* a2), (a0, a1, a2))
ZARN_LAZY_FORWARD(Ssl, -1, int, SSL_write, (SSL * a0, const void* a1, int a2), (a0, a1, a2))
ZARN_LAZY_FORWARD(Ssl, 0, const SSL_METHOD*, TLS_client_method, (), ())
ZARN_LAZY_FORWARD(Ssl, 0, const SSL_METHOD*, TLS_method, (), ())
ZARN_LAZY_FORWARD(Ssl, 0, const SSL_METHOD*, TLS_server_method, (), ())

ZARN_LAZY_FORWARD(Crypto, 0, int, ASN1_INTEGER_set, (ASN1_INTEGER * a0, long a1), (a0, a1))
ZARN_LAZY_FORWARD(Crypto, 0, void, BIO_clear_flags, (BIO * a0, int a1), (a0, a1))
ZARN_LAZY_FORWARD(Crypto, 0, long, BIO_ctrl, (BIO * a0, int a1, long a2, void* a3),
                  (a0, a1, a2, a3))
ZARN_LAZY_FORWARD(Crypto, 0, size_t, BIO_ctrl_pending, (BIO * a0), (a0))
ZARN_LAZY_FORWARD(Crypto, 0, int, BIO_free, (BIO * a0), (a0))
ZARN_LAZY_FORWARD(Crypto, 0, void*, BIO_get_data, (BIO * a0), (a0))
ZARN_LAZY_FORWARD(Crypto, -1, int, BIO_get_new_index, (), ())
ZARN_LAZY_FORWARD(Crypto, 0, BIO_METHOD*, BIO_meth_new, (int a0, const char* a1), (a0, a1))
ZARN_LAZY_FORWARD(Crypto, 0, int, BIO_meth_set_ctrl,
                  (BIO_METHOD * a0, long (*a1)(BIO*, int, long, void*)), (a0, a1))
ZARN_LAZY_FORWARD(Crypto, 0, int, BIO_meth_set_read, (BIO_METHOD * a0, int (*a1)(BIO*, char*, int)),
                  (a0, a1))
ZARN_LAZY_FORWARD(Crypto, 0, int, BIO_meth_set_write,
                  (BIO_METHOD * a0, int (*a1)(BIO*, const char*, int)), (a0, a1))
ZARN_LAZY_FORWARD(Crypto, 0, BIO*, BIO_new, (const BIO_METHOD* a0), (a0))
ZARN_LAZY_FORWARD(Crypto, 0, int, BIO_new_bio_pair, (BIO * *a0, size_t a1, BIO** a2, size_t a3),
                  (a0, a1, a2, a3))
ZARN_LAZY_FORWARD(Crypto, 0, BIO*, BIO_new_file, (const char* a0, const char* a1), (a0, a1))
ZARN_LAZY_FORWARD(Crypto, 0, BIO*, BIO_new_mem_buf, (const void* a0, int a1), (a0, a1))
ZARN_LAZY_FORWARD(Crypto, -1, int, BIO_read, (BIO * a0, void* a1, int a2), (a0, a1, a2))
ZARN_LAZY_FORWARD(Crypto, 0, const BIO_METHOD*, BIO_s_mem, (), ())
ZARN_LAZY_FORWARD(Crypto, 0, void, BIO_set_data, (BIO * a0, void* a1), (a0, a1))
ZARN_LAZY_FORWARD(Crypto, 0, void, BIO_set_flags, (BIO * a0, int a1), (a0, a1))
ZARN_LAZY_FORWARD(Crypto, 0, void, BIO_set_init, (BIO * a0, int a1), (a0, a1))
ZARN_LAZY_FORWARD(Crypto, -1, int, BIO_write, (BIO * a0, const void* a1, int a2), (a0, a1, a2))
ZARN_LAZY_FORWARD(Crypto, 0, void, BN_free, (BIGNUM * a0), (a0))
ZARN_LAZY_FORWARD(Crypto, 0, BIGNUM*, BN_new, (), ())
ZARN_LAZY_FORWARD(Crypto, 0, int, BN_set_word, (BIGNUM * a0, long unsigned a1), (a0, a1))
ZARN_LAZY_FORWARD(Crypto, 0, void, CRYPTO_clear_free, (void* a0, size_t a1, const char* a2, int a3),
                  (a0, a1, a2, a3))
ZARN_LAZY_FORWARD(Crypto, 0, void, CRYPTO_free, (void* a0, const char* a1, int a2), (a0, a1, a2))
ZARN_LAZY_FORWARD(Crypto, -1, int, CRYPTO_get_ex_new_index,
                  (int a0, long a1, void* a2, CRYPTO_EX_new(*a3), CRYPTO_EX_dup(*a4),
                   CRYPTO_EX_free(*a5)),
                  (a0, a1, a2, a3, a4, a5))
ZARN_LAZY_FORWARD(Crypto, 1, int, CRYPTO_memcmp, (const void* a0, const void* a1, size_t a2),
                  (a0, a1, a2))
ZARN_LAZY_FORWARD(Crypto, 0, void, ERR_clear_error, (), ())
ZARN_LAZY_FORWARD(Crypto, 0, long unsigned int, ERR_get_error, (), ())
ZARN_LAZY_FORWARD(Crypto, 0, const char*, ERR_lib_error_string, (long unsigned a0), (a0))
ZARN_LAZY_FORWARD(Crypto, 0, const char*, ERR_reason_error_string, (long unsigned a0), (a0))
ZARN_LAZY_FORWARD(Crypto, 0, int, EVP_CIPHER_CTX_ctrl,
                  (EVP_CIPHER_CTX * a0, int a1, int a2, void* a3), (a0, a1, a2, a3))
ZARN_LAZY_FORWARD(Crypto, 0, void, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX * a0), (a0))
ZARN_LAZY_FORWARD(Crypto, 0, EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, (), ())
ZARN_LAZY_FORWARD(Crypto, 0, int, EVP_DecryptFinal_ex,
                  (EVP_CIPHER_CTX * a0, unsigned char* a1, int* a2), (a0, a1, a2))
ZARN_LAZY_FORWARD(Crypto, 0, int, EVP_DecryptInit_ex,
                  (EVP_CIPHER_CTX * a0, const EVP_CIPHER* a1, ENGINE* a2, const unsigned char* a3,
                   const unsigned char* a4),
                  (a0, a1, a2, a3, a4))
ZARN_LAZY_FORWARD(Crypto, 0, int, EVP_DecryptUpdate,
                  (EVP_CIPHER_CTX * a0, unsigned char* a1, int* a2, const unsigned char* a3,
                   int a4),
                  (a0, a1, a2, a3, a4))
ZARN_LAZY_FORWARD(Crypto, 0, int, EVP_Digest,
                  (const void* a0, size_t a1, unsigned char* a2, unsigned* a3, const EVP_MD* a4,
                   ENGINE* a5),
                  (a0, a1, a2, a3, a4, a5))
ZARN_LAZY_FORWARD(Crypto, 0, int, EVP_EncodeBlock,
                  (unsigned char* a0, const unsigned char* a1, int a2), (a0, a1, a2))
ZARN_LAZY_FORWARD(Crypto, 0, int, EVP_EncryptFinal_ex,
                  (EVP_CIPHER_CTX * a0, unsigned char* a1, int* a2), (a0, a1, a2))
ZARN_LAZY_FORWARD(Crypto, 0, int, EVP_EncryptInit_ex,
                  (EVP_CIPHER_CTX * a0, const EVP_CIPHER* a1, ENGINE* a2, const unsigned char* a3,
                   const unsigned char* a4),
                  (a0, a1, a2, a3, a4))
ZARN_LAZY_FORWARD(Crypto, 0, int, EVP_EncryptUpdate,
                  (EVP_CIPHER_CTX * a0, unsigned char* a1, int* a2, const unsigned char* a3,
                   int a4),
                  (a0, a1, a2, a3, a4))
ZARN_LAZY_FORWARD(Crypto, 0, void, EVP_PKEY_CTX_free, (EVP_PKEY_CTX * a0), (a0))
ZARN_LAZY_FORWARD(Crypto, 0, EVP_PKEY_CTX*, EVP_PKEY_CTX_new_id, (int a0, ENGINE* a1), (a0, a1))
ZARN_LAZY_FORWARD(Crypto, 0, int, EVP_PKEY_CTX_set1_rsa_keygen_pubexp,
                  (EVP_PKEY_CTX * a0, BIGNUM* a1), (a0, a1))
ZARN_LAZY_FORWARD(Crypto, 0, int, EVP_PKEY_CTX_set_rsa_keygen_bits, (EVP_PKEY_CTX * a0, int a1),
                  (a0, a1))
ZARN_LAZY_FORWARD(Crypto, 0, void, EVP_PKEY_free, (EVP_PKEY * a0), (a0))
ZARN_LAZY_FORWARD(Crypto, 0, int, EVP_PKEY_keygen, (EVP_PKEY_CTX * a0, EVP_PKEY** a1), (a0, a1))
ZARN_LAZY_FORWARD(Crypto, 0, int, EVP_PKEY_keygen_init, (EVP_PKEY_CTX * a0), (a0))
ZARN_LAZY_FORWARD(Crypto, 0, const EVP_CIPHER*, EVP_aes_256_gcm, (), ())
ZARN_LAZY_FORWARD(Crypto, 0, const EVP_MD*, EVP_sha256, (), ())
ZARN_LAZY_FORWARD(Crypto, 0, OPENSSL_STACK*, OPENSSL_sk_new_null, (), ())
ZARN_LAZY_FORWARD(Crypto, -1, int, OPENSSL_sk_num, (const OPENSSL_STACK* a0), (a0))
ZARN_LAZY_FORWARD(Crypto, 0, void, OPENSSL_sk_pop_free, (OPENSSL_STACK * a0, void (*a1)(void*)),
                  (a0, a1))
ZARN_LAZY_FORWARD(Crypto, 0, int, OPENSSL_sk_push, (OPENSSL_STACK * a0, const void* a1), (a0, a1))
ZARN_LAZY_FORWARD(Crypto, 0, void*, OPENSSL_sk_value, (const OPENSSL_STACK* a0, int a1), (a0, a1))
ZARN_LAZY_FORWARD(Crypto, 0, EVP_PKEY*, PEM_read_bio_PrivateKey,
                  (BIO * a0, EVP_PKEY** a1, pem_password_cb(*a2), void* a3), (a0, a1, a2, a3))
ZARN_LAZY_FORWARD(Crypto, 0, X509*, PEM_read_bio_X509,
                  (BIO * a0, X509** a1, pem_password_cb(*a2), void* a3), (a0, a1, a2, a3))
ZARN_LAZY_FORWARD(Crypto, 0, int, PEM_write_bio_PrivateKey,
                  (BIO * a0, const EVP_PKEY* a1, const EVP_CIPHER* a2, const unsigned char* a3,
                   int a4, pem_password_cb(*a5), void* a6),
                  (a0, a1, a2, a3, a4, a5, a6))
ZARN_LAZY_FORWARD(Crypto, 0, int, PEM_write_bio_X509, (BIO * a0, const X509* a1), (a0, a1))
ZARN_LAZY_FORWARD(Crypto, 0, int, PKCS5_PBKDF2_HMAC,
                  (const char* a0, int a1, const unsigned char* a2, int a3, int a4,
                   const EVP_MD* a5, int a6, unsigned char* a7),
                  (a0, a1, a2, a3, a4, a5, a6, a7))
ZARN_LAZY_FORWARD(Crypto, 0, int, RAND_bytes, (unsigned char* a0, int a1), (a0, a1))
ZARN_LAZY_FORWARD(Crypto, 0, int, RAND_poll, (), ())
ZARN_LAZY_FORWARD(Crypto, 0, void, RAND_seed, (const void* a0, int a1), (a0, a1))
ZARN_LAZY_FORWARD(Crypto, 0, unsigned char*, SHA256,
                  (const unsigned char* a0, size_t a1, unsigned char* a2), (a0, a1, a2))
ZARN_LAZY_FORWARD(Crypto, 0, int, X509_NAME_add_entry_by_txt,
                  (X509_NAME * a0, const char* a1, int a2, const unsigned char* a3, int a4, int a5,
                   int a6),
                  (a0, a1, a2, a3, a4, a5, a6))
ZARN_LAZY_FORWARD(Crypto, 0, void, X509_NAME_free, (X509_NAME * a0), (a0))
ZARN_LAZY_FORWARD(Crypto, 0, X509_NAME*, X509_NAME_new, (), ())
ZARN_LAZY_FORWARD(Crypto, 0, void, X509_STORE_CTX_free, (X509_STORE_CTX * a0), (a0))
ZARN_LAZY_FORWARD(Crypto, 0, X509*, X509_STORE_CTX_get0_cert, (const X509_STORE_CTX* a0), (a0))
ZARN_LAZY_FORWARD(Crypto, 0, struct stack_st_X509*, X509_STORE_CTX_get0_chain,
                  (const X509_STORE_CTX* a0), (a0))
ZARN_LAZY_FORWARD(Crypto, 0, struct stack_st_X509*, X509_STORE_CTX_get0_untrusted,
                  (const X509_STORE_CTX* a0), (a0))
ZARN_LAZY_FORWARD(Crypto, 0, X509*, X509_STORE_CTX_get_current_cert, (const X509_STORE_CTX* a0),
                  (a0))
ZARN_LAZY_FORWARD(Crypto, X509_V_ERR_UNSPECIFIED, int, X509_STORE_CTX_get_error,
                  (const X509_STORE_CTX* a0), (a0))
ZARN_LAZY_FORWARD(Crypto, 0, void*, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX* a0, int a1),
                  (a0, a1))
ZARN_LAZY_FORWARD(Crypto, 0, int, X509_STORE_CTX_init,
                  (X509_STORE_CTX * a0, X509_STORE* a1, X509* a2, struct stack_st_X509* a3),
                  (a0, a1, a2, a3))
ZARN_LAZY_FORWARD(Crypto, 0, X509_STORE_CTX*, X509_STORE_CTX_new, (), ())
ZARN_LAZY_FORWARD(Crypto, 0, void, X509_STORE_CTX_set_error, (X509_STORE_CTX * a0, int a1),
                  (a0, a1))
ZARN_LAZY_FORWARD(Crypto, 0, int, X509_STORE_CTX_set_purpose, (X509_STORE_CTX * a0, int a1),
                  (a0, a1))
ZARN_LAZY_FORWARD(Crypto, 0, int, X509_STORE_add_cert, (X509_STORE * a0, X509* a1), (a0, a1))
ZARN_LAZY_FORWARD(Crypto, 0, void, X509_STORE_free, (X509_STORE * a0), (a0))
ZARN_LAZY_FORWARD(Crypto, 0, X509_STORE*, X509_STORE_new, (), ())
ZARN_LAZY_FORWARD(Crypto, 0, int, X509_STORE_up_ref, (X509_STORE * a0), (a0))
ZARN_LAZY_FORWARD(Crypto, -1, int, X509_check_host,
                  (X509 * a0, const char* a1, size_t a2, unsigned a3, char** a4),
                  (a0, a1, a2, a3, a4))
ZARN_LAZY_FORWARD(Crypto, -1, int, X509_check_ip_asc, (X509 * a0, const char* a1, unsigned a2),
                  (a0, a1, a2))
ZARN_LAZY_FORWARD(Crypto, 0, int, X509_check_private_key, (const X509* a0, const EVP_PKEY* a1),
                  (a0, a1))
ZARN_LAZY_FORWARD(Crypto, 0, int, X509_digest,
                  (const X509* a0, const EVP_MD* a1, unsigned char* a2, unsigned* a3),
                  (a0, a1, a2, a3))
ZARN_LAZY_FORWARD(Crypto, 0, X509*, X509_dup, (const X509* a0), (a0))
ZARN_LAZY_FORWARD(Crypto, 0, void, X509_free, (X509 * a0), (a0))
ZARN_LAZY_FORWARD(Crypto, 0, X509_PUBKEY*, X509_get_X509_PUBKEY, (const X509* a0), (a0))
ZARN_LAZY_FORWARD(Crypto, 0, ASN1_INTEGER*, X509_get_serialNumber, (X509 * a0), (a0))
ZARN_LAZY_FORWARD(Crypto, 0, ASN1_TIME*, X509_getm_notAfter, (const X509* a0), (a0))
ZARN_LAZY_FORWARD(Crypto, 0, ASN1_TIME*, X509_getm_notBefore, (const X509* a0), (a0))
ZARN_LAZY_FORWARD(Crypto, 0, ASN1_TIME*, X509_gmtime_adj, (ASN1_TIME * a0, long a1), (a0, a1))
ZARN_LAZY_FORWARD(Crypto, 0, X509*, X509_new, (), ())
ZARN_LAZY_FORWARD(Crypto, 0, int, X509_set_issuer_name, (X509 * a0, const X509_NAME* a1), (a0, a1))
ZARN_LAZY_FORWARD(Crypto, 0, int, X509_set_pubkey, (X509 * a0, EVP_PKEY* a1), (a0, a1))
ZARN_LAZY_FORWARD(Crypto, 0, int, X509_set_subject_name, (X509 * a0, const X509_NAME* a1), (a0, a1))
ZARN_LAZY_FORWARD(Crypto, 0, int, X509_set_version, (X509 * a0, long a1), (a0, a1))
ZARN_LAZY_FORWARD(Crypto, 0, int, X509_sign, (X509 * a0, EVP_PKEY* a1, const EVP_MD* a2),
                  (a0, a1, a2))
ZARN_LAZY_FORWARD(Crypto, 0, int, X509_up_ref, (X509 * a0), (a0))
ZARN_LAZY_FORWARD(Crypto, -1, int, X509_verify_cert, (X509_STORE_CTX * a0), (a0))
ZARN_LAZY_FORWARD(Crypto, 0, EVP_PKEY*, d2i_AutoPrivateKey,
                  (EVP_PKEY * *a0, const unsigned char** a1, long a2), (a0, a1, a2))
ZARN_LAZY_FORWARD(Crypto, 0, EVP_PKEY*, d2i_PrivateKey,
                  (int a0, EVP_PKEY** a1, const unsigned char** a2, long a3), (a0, a1, a2, a3))
ZARN_LAZY_FORWARD(Crypto, 0, EVP_PKEY*, d2i_PrivateKey_bio, (BIO * a0, EVP_PKEY** a1), (a0, a1))
ZARN_LAZY_FORWARD(Crypto, 0, X509*, d2i_X509, (X509 * *a0, const unsigned char** a1, long a2),
                  (a0, a1, a2))
ZARN_LAZY_FORWARD(Crypto, -1, int, i2d_PrivateKey, (const EVP_PKEY* a0, unsigned char** a1),
                  (a0, a1))
ZARN_LAZY_FORWARD(Crypto, -1, int, i2d_X509, (const X509* a0, unsigned char** a1), (a0, a1))
ZARN_LAZY_FORWARD(Crypto, -1, int, i2d_X509_PUBKEY, (const X509_PUBKEY* a0, unsigned char** a1),
                  (a0, a1))

ZARN_LAZY_FORWARD(Zip, -1, int, zip_close, (zip_t * a0), (a0))
ZARN_LAZY_FORWARD(Zip, -1, zip_int64_t, zip_dir_add, (zip_t * a0, const char* a1, zip_flags_t a2),
                  (a0, a1, a2))
ZARN_LAZY_FORWARD(Zip, 0, void, zip_discard, (zip_t * a0), (a0))
ZARN_LAZY_FORWARD(Zip, 0, void, zip_error_fini, (zip_error_t * a0), (a0))
ZARN_LAZY_FORWARD(Zip, 0, void, zip_error_init, (zip_error_t * a0), (a0))
ZARN_LAZY_FORWARD(Zip, 0, void, zip_error_init_with_code, (zip_error_t * a0, int a1), (a0, a1))
ZARN_LAZY_FORWARD(Zip, 0, void, zip_error_set, (zip_error_t * a0, int a1, int a2), (a0, a1, a2))
ZARN_LAZY_FORWARD(Zip, -1, zip_int64_t, zip_error_to_data,
                  (const zip_error_t* a0, void* a1, zip_uint64_t a2), (a0, a1, a2))
ZARN_LAZY_FORWARD(Zip, -1, zip_int64_t, zip_file_add,
                  (zip_t * a0, const char* a1, zip_source_t* a2, zip_flags_t a3), (a0, a1, a2, a3))
ZARN_LAZY_FORWARD(Zip, -1, int, zip_file_set_mtime,
                  (zip_t * a0, zip_uint64_t a1, time_t a2, zip_flags_t a3), (a0, a1, a2, a3))
ZARN_LAZY_FORWARD(Zip, 0, zip_error_t*, zip_get_error, (zip_t * a0), (a0))
ZARN_LAZY_FORWARD(Zip, -1, zip_int64_t, zip_get_num_entries, (zip_t * a0, zip_flags_t a1), (a0, a1))
ZARN_LAZY_FORWARD(Zip, 0, zip_t*, zip_open, (const char* a0, int a1, int* a2), (a0, a1, a2))
ZARN_LAZY_FORWARD(Zip, -1, int, zip_set_file_compression,
                  (zip_t * a0, zip_uint64_t a1, zip_int32_t a2, zip_uint32_t a3), (a0, a1, a2, a3))
ZARN_LAZY_FORWARD(Zip, 0, void, zip_source_free, (zip_source_t * a0), (a0))
ZARN_LAZY_FORWARD(Zip, 0, zip_source_t*, zip_source_function,
                  (zip_t * a0, zip_source_callback a1, void* a2), (a0, a1, a2))
ZARN_LAZY_FORWARD(Zip, -1, zip_int64_t, zip_source_seek_compute_offset,
                  (zip_uint64_t a0, zip_uint64_t a1, void* a2, zip_uint64_t a3, zip_error_t* a4),
                  (a0, a1, a2, a3, a4))
ZARN_LAZY_FORWARD(Zip, 0, void, zip_stat_init, (zip_stat_t * a0), (a0))

extern "C" __attribute__((visibility("hidden"))) void OPENSSL_cleanse(void* ptr, size_t len) {
  // Written by hand because its fallback has to do work, not just return a value. The static is
  // set once, on the first call, and the language makes other threads wait for that, so later
  // calls only read the pointer. A null result is kept as well: if the first attempt finds
  // nothing, the fallback is used for the rest of the process. decltype takes the pointer type
  // from the OpenSSL header, so the signature cannot drift from the declaration, but the name in
  // the string has to be kept equal by hand.
  static const auto real =
      ::zarn::lazy::Resolve<decltype(&::OPENSSL_cleanse)>(Crypto(), "OPENSSL_cleanse");
  // Callers use this on keys and passwords they are about to release, so returning without a write
  // would leave the secret in memory. explicit_bzero is used because a compiler may drop a plain
  // memset of memory that is not read again. A 32-byte key is thus overwritten in full on either
  // branch.
  if (real)
    real(ptr, len);
  else
    explicit_bzero(ptr, len);
}

// asio's OpenSSL set-up calls this when the process ends, whether or not anything used OpenSSL:
// with no OpenSSL in the process there is nothing to unload, and opening it only to unload
// would make every process end slower than it started.
extern "C" __attribute__((visibility("hidden"))) void CONF_modules_unload(int all) {
  // Found among the loaded objects by their names: asking the loader for the soname, even not to
  // load it, makes it open the file to compare it with them.
  std::string path;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* found) {
        // The walk visits every object in the process, the main program included. A null name is
        // replaced by a string, since strrchr and strcmp must not be given null.
        const char* name = info->dlpi_name ? info->dlpi_name : "";
        // Objects are listed by the path they were loaded from, so only the part after the last
        // slash is compared: /usr/lib/libcrypto.so.3 gives libcrypto.so.3. A name without a slash
        // is compared whole.
        const char* slash = ::strrchr(name, '/');
        // The whole last part has to match, so libcrypto.so.1.1, a different OpenSSL that may be
        // in the same process, is passed over. Returning 0 tells dl_iterate_phdr to go on with the
        // next object. On a match the full path is copied out, not the last part, because the
        // dlopen below needs it.
        if (::strcmp(slash ? slash + 1 : name, "libcrypto.so.3") != 0) return 0;
        *static_cast<std::string*>(found) = name;
        // A non-zero result ends the walk, so the first match is the one used. The copy in path
        // stays valid after the callback returns, and the library is opened only once the walk is
        // over.
        return 1;
      },
      &path);
  // An empty path means that no object of that name is loaded, as in a run that only prints its
  // help. Crypto() must not be used for this test, since it would open the library. The walk also
  // finds a libcrypto that some other library brought in, not just one opened through the
  // forwarders.
  if (path.empty()) return;
  // RTLD_NOLOAD gives a handle only for an object already in the process, so if the library has
  // gone since the walk, the result is null and nothing is done. RTLD_NOW is there because dlopen
  // requires either it or RTLD_LAZY in the flags. The path is passed exactly as the loader listed
  // it, which lets the loader match it by name. Success adds a reference to the library, which is
  // why each handle obtained here needs the dlclose below.
  if (void* loaded = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    // Unlike in the other hand-written forwarders, the pointer is not static: it comes from a
    // handle that is given back a few lines down, and is used only while that handle is held. If
    // the symbol is not found, the call is skipped and dlclose still runs.
    if (auto real =
            ::zarn::lazy::Resolve<decltype(&::CONF_modules_unload)>(loaded, "CONF_modules_unload"))
      real(all);
    ::dlclose(loaded);  // drops only the reference taken here
  }
}

// Written by hand so that the fallback is a text. A null here would reach callers that print the
// message or build a std::string from it, and neither accepts null. The caller must not free or
// change the result, which belongs to the error object or is a constant.
extern "C" __attribute__((visibility("hidden"))) const char* zip_error_strerror(zip_error_t* ze) {
  // This may be the first libzip call of the process, in which case Zip() opens the library here.
  // The outcome is kept, found or not.
  static const auto real =
      ::zarn::lazy::Resolve<decltype(&::zip_error_strerror)>(Zip(), "zip_error_strerror");
  // The fallback does not read ze. Without the library, zip_error_init and its relatives have
  // nothing to fill the object with, so its contents may be indeterminate. The fixed text also
  // names the true cause, where an error code would not.
  return real ? real(ze) : kNoZip;
}

// The same arrangement for the last error of an open archive instead of a separate error object.
// Without the library zip_open returns null, so a null archive can arrive here, and the fallback
// does not touch it.
extern "C" __attribute__((visibility("hidden"))) const char* zip_strerror(zip_t* archive) {
  // Each function keeps its own pointer, as the symbols differ, though both take them from the
  // handle that Zip() gives.
  static const auto real = ::zarn::lazy::Resolve<decltype(&::zip_strerror)>(Zip(), "zip_strerror");
  // kNoZip lasts as long as the process. The text from libzip belongs to the archive, so it should
  // be used or copied before zip_close or zip_discard.
  return real ? real(archive) : kNoZip;
}
