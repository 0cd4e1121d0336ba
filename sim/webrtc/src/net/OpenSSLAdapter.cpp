/*
 * Runs a TLS client session over a wrapped AsyncSocket. StartSSL records the host name and either
 * begins the handshake or waits for the socket's connect event. BeginSSL builds the context,
 * session and BIO, and read and write events then drive ContinueSSL until the session is up or
 * Error closes it. Once connected, Send and Recv go through OpenSSL, whose own I/O reaches the
 * socket through the BIO callbacks. In state SSL_NONE, calls and events pass straight through. The
 * verification callback and the added roots are shared by all adapters.
 */
#include "rtc/OpenSSLAdapter.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <vector>

#include "rtc/Logging.h"
#include "rtc/NetSim.h"
#include "rtc/SSLIdentity.h"
#include "zarn/crypto/tlskeyblocklist/TlsKeyBlockList.h"

namespace rtc {

namespace {

std::atomic<VerificationCallback> g_callback{nullptr};

// The adapter's own roots: empty unless a test adds one.
std::mutex g_roots_mutex;
std::vector<X509*>& Roots() {
  static auto* roots = new std::vector<X509*>();
  return *roots;
}

// The static reserves one ex-data slot per process; VerifyCallback uses it to get from an SSL back
// to its adapter.
int AdapterIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// A BIO over the wrapped AsyncSocket: would-block becomes a retry.
int SocketWrite(BIO* b, const char* data, int len) {
  auto* socket = static_cast<AsyncSocket*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const int result = socket->Send(data, static_cast<size_t>(len));
  // Without the retry flag OpenSSL would take a full socket buffer for a fatal error instead of
  // reporting SSL_ERROR_WANT_WRITE.
  if (result < 0 && IsBlockingError(socket->GetError())) BIO_set_retry_write(b);
  return result;
}

int SocketRead(BIO* b, char* out, int len) {
  auto* socket = static_cast<AsyncSocket*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const int result = socket->Recv(out, static_cast<size_t>(len));
  if (result < 0 && IsBlockingError(socket->GetError())) BIO_set_retry_read(b);
  return result;
}

// OpenSSL flushes the BIO during the handshake and needs a positive answer to go on. Nothing is
// buffered here, so there is nothing else to do.
long SocketCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rtc socket");
    BIO_meth_set_write(m, SocketWrite);
    BIO_meth_set_read(m, SocketRead);
    BIO_meth_set_ctrl(m, SocketCtrl);
    return m;
  }();
  return method;
}

bool IsBlocked(X509* cert) { return cert && zarn::IsTlsKeyBlocked(cert); }

}  // namespace

// May be called again to replace the callback; repeating the OpenSSL initialisation is harmless.
bool InitializeSSL(VerificationCallback callback) {
  g_callback.store(callback);
  return OPENSSL_init_ssl(0, nullptr) == 1;
}

bool CleanupSSL() {
  g_callback.store(nullptr);
  return true;
}

// With len 0 the seed is not read and may be null; the generator is then seeded from the system.
bool InitRandom(const char* seed, size_t len) {
  if (len == 0) {
    if (RAND_poll() == 1) return true;
    LogMessage::Log(LS_ERROR, "Failed to seed the random generator");
    return false;
  }
  RAND_seed(seed, static_cast<int>(len));
  return true;
}

SSLAdapter* SSLAdapter::Create(AsyncSocket* socket) { return new OpenSSLAdapter(socket); }

OpenSSLAdapter::OpenSSLAdapter(AsyncSocket* socket) : SSLAdapter(socket) {}

// Runs before the base class deletes the wrapped socket, so the session is freed while its BIO
// still points at a live one. Clearing the flag tells event handlers further up the stack that the
// adapter is gone.
OpenSSLAdapter::~OpenSSLAdapter() {
  *alive_ = false;
  Cleanup();
}

// Returns -1 if a session was already asked for. Before the socket connects it only notes the
// request, and OnConnectEvent starts the handshake later.
int OpenSSLAdapter::StartSSL(const char* hostname, bool restartable) {
  if (state_ != SSL_NONE) return -1;
  host_ = hostname ? hostname : "";
  restartable_ = restartable;
  if (socket_->GetState() != CS_CONNECTED) {
    state_ = SSL_WAIT;
    return 0;
  }
  state_ = SSL_WAIT;
  return BeginSSL();
}

// Returns -1 only when the setup fails. A handshake that fails at once still returns 0, because
// ContinueSSL reports it through the close event.
int OpenSSLAdapter::BeginSSL() {
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) return -1;
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, &OpenSSLAdapter::VerifyCallback);
  {
    std::lock_guard<std::mutex> lock(g_roots_mutex);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
    // The store takes its own reference, so the shared list can be cleared while this context
    // lives.
    for (X509* root : Roots()) X509_STORE_add_cert(store, root);
  }
  ssl_ = SSL_new(ctx_);
  BIO* bio = BIO_new(SocketMethod());
  if (!ssl_ || !bio) {
    // The session does not own the BIO until SSL_set_bio, so it is freed separately on this path.
    BIO_free(bio);
    Cleanup();
    return -1;
  }
  BIO_set_data(bio, socket_);
  // OpenSSL refuses to read or write through a BIO that is not marked initialised.
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_ex_data(ssl_, AdapterIndex(), this);
  // Server name indication carries DNS names only, so an IP literal is left out.
  if (!host_.empty() && !SocketAddress(host_, 0).IsLiteralAddress()) {
    SSL_set_tlsext_host_name(ssl_, host_.c_str());
  }
  SSL_set_connect_state(ssl_);
  state_ = SSL_CONNECTING;
  ContinueSSL();
  return 0;
}

// Each call moves the handshake as far as the socket allows. If OpenSSL wants more I/O the state
// stays SSL_CONNECTING, and the next read or write event calls this again.
void OpenSSLAdapter::ContinueSSL() {
  const int result = SSL_connect(ssl_);
  if (result == 1) {
    // The chain has passed by now, perhaps thanks to the application callback, but that says
    // nothing about the name. Only ignore_bad_cert skips this test.
    if (!ignore_bad_cert() && !HostMatches()) {
      LogMessage::Log(LS_ERROR, "TLS certificate does not match the host name " + host_);
      Error(EPROTO);
      return;
    }
    state_ = SSL_CONNECTED;
    // Kept as the last step because a handler may delete the adapter.
    SignalConnectEvent(this);
    return;
  }
  const int code = SSL_get_error(ssl_, result);
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return;
  // SSL_get_error looks at the thread's error queue, so entries left behind could spoil the
  // verdict on a later call.
  ERR_clear_error();
  Error(EPROTO);
}

bool OpenSSLAdapter::HostMatches() const {
  // A borrowed pointer, which must not be freed here.
  X509* leaf = SSL_get0_peer_certificate(ssl_);
  // An empty host name matches nothing, so such a session needs ignore_bad_cert to connect.
  if (!leaf || host_.empty()) return false;
  if (SocketAddress(host_, 0).IsLiteralAddress()) {
    return X509_check_ip_asc(leaf, host_.c_str(), 0) == 1;
  }
  return X509_check_host(leaf, host_.data(), host_.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                         nullptr) == 1;
}

// OpenSSL calls this as it checks the chain, with ok carrying its own verdict. Order matters: a
// blocked key refuses whatever else holds; after that OpenSSL's approval, the application callback
// or ignore_bad_cert can each accept. For an unknown CA, ok is 0 and a callback returning true
// makes the result 1.
int OpenSSLAdapter::VerifyCallback(int ok, X509_STORE_CTX* store) {
  SSL* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* adapter = static_cast<OpenSSLAdapter*>(SSL_get_ex_data(ssl, AdapterIndex()));
  X509* cert = X509_STORE_CTX_get_current_cert(store);

  bool blocked = IsBlocked(cert);
  // Looks through what the peer sent as well, since a blocked key may sit in a certificate other
  // than the current one.
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; !blocked && i < sk_X509_num(sent); ++i)
      blocked = IsBlocked(sk_X509_value(sent, i));
  }
  if (blocked) {
    LogMessage::Log(LS_ERROR, "Refusing a certificate chain with a blocked key");
    return 0;
  }
  if (ok) return 1;
  if (VerificationCallback callback = g_callback.load(); callback && cert && callback(store)) {
    LogMessage::Log(LS_INFO, "validated certificate using custom callback");
    return 1;
  }
  if (adapter && adapter->ignore_bad_cert()) {
    LogMessage::Log(LS_WARNING, "Ignoring cert error while verifying cert chain");
    return 1;
  }
  return 0;
}

int OpenSSLAdapter::RefuseOutsideSession() {
  // Waiting for the handshake is a would-block, so callers retry once it is done.
  SetError(state_ == SSL_ERROR ? EPROTO : kWouldBlockError);
  return -1;
}

int OpenSSLAdapter::Send(const void* data, size_t size) {
  if (state_ == SSL_NONE) return socket_->Send(data, size);
  if (state_ != SSL_CONNECTED) return RefuseOutsideSession();
  // Answered here because a result of 0 from SSL_write is handled as a failure below.
  if (size == 0) return 0;
  write_needs_read_ = false;
  // SSL_write takes an int, so a larger size is cut to INT_MAX and the caller sees a short write.
  const int result = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(size, INT_MAX)));
  if (result > 0) return result;
  const int code = SSL_get_error(ssl_, result);
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
    // TLS may have to read before it can write. The flag makes the next read event also signal
    // writability, so the caller retries.
    write_needs_read_ = code == SSL_ERROR_WANT_READ;
    SetError(kWouldBlockError);
    return -1;
  }
  ERR_clear_error();
  SetError(EPROTO);
  return -1;
}

int OpenSSLAdapter::Recv(void* data, size_t size) {
  if (state_ == SSL_NONE) return socket_->Recv(data, size);
  if (state_ != SSL_CONNECTED) return RefuseOutsideSession();
  if (size == 0) return 0;
  read_needs_write_ = false;
  const int result = SSL_read(ssl_, data, static_cast<int>(std::min<size_t>(size, INT_MAX)));
  if (result > 0) return result;
  const int code = SSL_get_error(ssl_, result);
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
    // The mirror case: the read is waiting for room to write, so OnWriteEvent will signal
    // readability.
    read_needs_write_ = code == SSL_ERROR_WANT_WRITE;
    SetError(kWouldBlockError);
    return -1;
  }
  ERR_clear_error();
  if (code == SSL_ERROR_ZERO_RETURN || socket_->GetState() != CS_CONNECTED) return 0;
  // A peer that drops the connection without a close-notify: the socket's own close event
  // follows, so this is reported as the end of the stream.
  if (code == SSL_ERROR_SYSCALL || code == SSL_ERROR_SSL) {
    if (socket_->GetError() == 0 || socket_->GetError() == kWouldBlockError) return 0;
  }
  SetError(EPROTO);
  return -1;
}

int OpenSSLAdapter::Close() {
  Cleanup();
  state_ = restartable_ ? SSL_WAIT : SSL_NONE;
  return socket_->Close();
}

// Callers see CS_CONNECTING until the handshake ends, even though the socket below is already
// connected.
AsyncSocket::ConnState OpenSSLAdapter::GetState() const {
  const ConnState inner = socket_->GetState();
  if ((state_ == SSL_WAIT || state_ == SSL_CONNECTING) && inner != CS_CLOSED) return CS_CONNECTING;
  if (state_ == SSL_ERROR) return CS_CLOSED;
  return inner;
}

void OpenSSLAdapter::OnConnectEvent(AsyncSocket*) {
  if (state_ == SSL_NONE) {
    SignalConnectEvent(this);
    return;
  }
  if (state_ != SSL_WAIT) return;
  if (BeginSSL() != 0) Error(EPROTO);
}

void OpenSSLAdapter::OnReadEvent(AsyncSocket*) {
  if (state_ == SSL_NONE) {
    SignalReadEvent(this);
    return;
  }
  if (state_ == SSL_CONNECTING) {
    ContinueSSL();
    return;
  }
  if (state_ != SSL_CONNECTED) return;
  // This copy outlives the adapter. If the write handler deletes it, the flag reads false and no
  // member is touched afterwards.
  std::shared_ptr<bool> alive = alive_;
  if (write_needs_read_) SignalWriteEvent(this);
  if (*alive && state_ == SSL_CONNECTED) SignalReadEvent(this);
}

void OpenSSLAdapter::OnWriteEvent(AsyncSocket*) {
  if (state_ == SSL_NONE) {
    SignalWriteEvent(this);
    return;
  }
  if (state_ == SSL_CONNECTING) {
    ContinueSSL();
    return;
  }
  if (state_ != SSL_CONNECTED) return;
  std::shared_ptr<bool> alive = alive_;
  if (read_needs_write_) SignalReadEvent(this);
  if (*alive && state_ == SSL_CONNECTED) SignalWriteEvent(this);
}

void OpenSSLAdapter::OnCloseEvent(AsyncSocket*, int err) {
  // Must be read before the state is reset below.
  const bool handshaking = state_ == SSL_WAIT || state_ == SSL_CONNECTING;
  Cleanup();
  state_ = restartable_ ? SSL_WAIT : SSL_NONE;
  // A peer that hangs up during the handshake is a failed handshake.
  SignalCloseEvent(this, handshaking && err == 0 ? EPROTO : err);
}

// The state changes before the signal, so a handler that asks GetState sees CS_CLOSED. The signal
// comes last because the handler may delete the adapter.
void OpenSSLAdapter::Error(int err) {
  Cleanup();
  state_ = SSL_ERROR;
  socket_->Close();
  SetError(err);
  SignalCloseEvent(this, err);
}

void OpenSSLAdapter::Cleanup() {
  if (ssl_) SSL_free(ssl_);  // frees the BIO too
  ssl_ = nullptr;
  if (ctx_) SSL_CTX_free(ctx_);
  ctx_ = nullptr;
  read_needs_write_ = write_needs_read_ = false;
}

std::string SSLIdentity::DerToPem(const std::string& pem_type, const unsigned char* data,
                                  size_t length) {
  // Base64 turns every 3 bytes or part of them into 4 characters, and EVP_EncodeBlock adds a
  // terminating null. For 100 bytes that is 4*34 + 1 = 137.
  std::vector<unsigned char> b64(4 * ((length + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(b64.data(), data, static_cast<int>(length));
  std::string pem = "-----BEGIN " + pem_type + "-----\n";
  // Breaks the text into lines of 64: 136 characters give 64, 64 and 8.
  for (int i = 0; i < n; i += 64) {
    pem.append(reinterpret_cast<const char*>(b64.data()) + i,
               static_cast<size_t>(std::min(64, n - i)));
    pem += '\n';
  }
  pem += "-----END " + pem_type + "-----\n";
  return pem;
}

namespace {

class PemIdentity : public SSLIdentity {
 public:
  PemIdentity(std::string key, std::string cert) : SSLIdentity(std::move(key), std::move(cert)) {}
};

}  // namespace

// Parses both strings only to learn whether they can be read; the identity keeps the text itself.
// Returns null if either fails, otherwise an object the caller owns.
SSLIdentity* SSLIdentity::FromPEMStrings(const std::string& private_key,
                                         const std::string& certificate) {
  BIO* key_bio = BIO_new_mem_buf(private_key.data(), static_cast<int>(private_key.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  BIO* cert_bio = BIO_new_mem_buf(certificate.data(), static_cast<int>(certificate.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  const bool ok = key && cert;
  EVP_PKEY_free(key);
  X509_free(cert);
  ERR_clear_error();
  return ok ? new PemIdentity(private_key, certificate) : nullptr;
}

namespace sim {

bool AddTrustedCertificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  if (!cert) return false;
  std::lock_guard<std::mutex> lock(g_roots_mutex);
  // The list keeps this reference until ClearTrustedCertificates frees it.
  Roots().push_back(cert);
  return true;
}

void ClearTrustedCertificates() {
  std::lock_guard<std::mutex> lock(g_roots_mutex);
  for (X509* cert : Roots()) X509_free(cert);
  Roots().clear();
}

}  // namespace sim

}  // namespace rtc
