/*
 * Plays the remote end of a connection for tests, in plain TCP or TLS. The constructor opens the
 * listening socket, UseTls may then load a certificate, and Accept takes a client that Read and
 * Write work on. Whether ssl_ is set decides between OpenSSL and plain socket calls. UseTls has to
 * come before the Accept it should affect.
 */
#include "testing/LoopbackServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace rtc::test {

LoopbackServer::LoopbackServer(int timeout_ms) : timeout_ms_(timeout_ms) {
  // OpenSSL writes to the descriptor without MSG_NOSIGNAL: a client that has already hung up
  // must fail the write, not end the test process.
  signal(SIGPIPE, SIG_IGN);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The port in addr is zero, so the system picks a free one and getsockname reads it back. On
  // failure port_ stays 0.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 8) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
}

LoopbackServer::~LoopbackServer() {
  CloseClient();
  if (ctx_) SSL_CTX_free(ctx_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

bool LoopbackServer::UseTls(const std::string& chain_pem, const std::string& key_pem) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_) return false;
  BIO* chain = BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size()));
  X509* leaf = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr);
  bool ok = leaf && SSL_CTX_use_certificate(ctx_, leaf) == 1;
  // The context holds its own reference to the leaf, so ours is released whether or not it was
  // accepted. Null is fine here.
  X509_free(leaf);
  while (ok) {
    X509* extra = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr);
    if (!extra) break;
    ok = SSL_CTX_add_extra_chain_cert(ctx_, extra) == 1;  // takes ownership
  }
  BIO_free(chain);
  // The loop ends normally by failing to find another certificate, which leaves an error in
  // OpenSSL's queue that later calls could mistake for their own.
  ERR_clear_error();
  BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  ok = ok && key && SSL_CTX_use_PrivateKey(ctx_, key) == 1;
  EVP_PKEY_free(key);
  BIO_free(key_bio);
  return ok;
}

bool LoopbackServer::Accept() {
  CloseClient();
  pollfd p{listen_fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms_) != 1) return false;
  client_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client_fd_ < 0) return false;
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. The limits also
  // bound the handshake, as it runs on this descriptor.
  timeval tv{timeout_ms_ / 1000, (timeout_ms_ % 1000) * 1000};
  setsockopt(client_fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(client_fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  if (!ctx_) return true;
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, client_fd_);
  // After a failed handshake the client stays open until the next CloseClient, which Accept and
  // the destructor also call.
  if (SSL_accept(ssl_) != 1) {
    ERR_clear_error();
    return false;
  }
  return true;
}

std::string LoopbackServer::Read(size_t n) {
  std::string out;
  char buf[16384];
  while (out.size() < n && client_fd_ >= 0) {
    // Never asks for more than is still missing, so later bytes stay for the next call. With
    // SIZE_MAX the buffer size is the limit.
    const size_t want = std::min(sizeof(buf), n - out.size());
    const int got = ssl_ ? SSL_read(ssl_, buf, static_cast<int>(want))
                         : static_cast<int>(::recv(client_fd_, buf, want, 0));
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  ERR_clear_error();
  return out;
}

// Reads one byte at a time so that nothing behind the delimiter is consumed. An empty delimiter
// returns at once.
std::string LoopbackServer::ReadUntil(const std::string& delimiter) {
  std::string out;
  while (out.size() < delimiter.size() ||
         out.compare(out.size() - delimiter.size(), delimiter.size(), delimiter) != 0) {
    const std::string byte = Read(1);
    if (byte.empty()) break;
    out += byte;
  }
  return out;
}

std::string LoopbackServer::ReadToEnd() { return Read(SIZE_MAX); }

// Repeats after partial sends. Without a client it returns false, except for an empty string,
// which counts as done.
bool LoopbackServer::Write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size() && client_fd_ >= 0) {
    const int sent =
        ssl_ ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
             : static_cast<int>(
                   ::send(client_fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL));
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return done == bytes.size();
}

void LoopbackServer::CloseClient() {
  // SSL_free does not close a descriptor given through SSL_set_fd, so it is closed separately,
  // after the TLS object that uses it.
  if (ssl_) SSL_free(ssl_);
  ssl_ = nullptr;
  if (client_fd_ >= 0) ::close(client_fd_);
  client_fd_ = -1;
}

}  // namespace rtc::test
