/*
 * Relays decrypted bytes between a TLS client and a plain TCP backend. The constructor makes a
 * key, then a self-signed certificate, then the server settings from both, and starts the listener
 * last, because relay() runs on the listener's threads and reads tls_ and backend_port_. relay()
 * closes neither socket: the StreamServer owns the accepted descriptor and, after track(), the
 * backend one. It therefore ends a connection with shutdown(2) and frees just its own SSL object.
 */
#include "http/testing/tls_front.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <stdexcept>

namespace vesk::http::testing {

namespace {

[[noreturn]] void fail_tls(const std::string& what) {
  // ERR_get_error() takes the oldest entry off this thread's OpenSSL error queue; a longer text is
  // cut to the buffer and still ends with a zero byte.
  std::array<char, 256> reason{};
  ERR_error_string_n(ERR_get_error(), reason.data(), reason.size());
  throw std::runtime_error("TlsFront: " + what + ": " + reason.data());
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

}  // namespace

// The server's key, its certificate and the TLS settings made from them.
struct TlsFront::Tls {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  SSL_CTX* ctx = nullptr;
  Tls() = default;
  Tls(const Tls&) = delete;
  Tls& operator=(const Tls&) = delete;
  // The constructor of TlsFront fills the pointers one by one, so a throw part-way leaves some of
  // them null, which the OpenSSL free functions accept. The SSL_CTX holds references of its own to
  // the key and certificate.
  ~Tls() {
    SSL_CTX_free(ctx);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TlsFront::TlsFront(int backend_port)
    : backend_port_(backend_port),
      dir_("vesk-tls-front"),
      ca_file_(dir_ / "ca.pem"),
      tls_(std::make_unique<Tls>()) {
  // Ed25519 signs without a separate digest.
  tls_->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (tls_->key == nullptr) fail_tls("key");
  X509* cert = tls_->cert = X509_new();
  X509_NAME* name = cert != nullptr ? X509_get_subject_name(cert) : nullptr;
  X509V3_CTX ext_ctx;
  X509V3_set_ctx(&ext_ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* names =
      cert != nullptr ? X509V3_EXT_conf_nid(nullptr, &ext_ctx, NID_subject_alt_name, "IP:127.0.0.1")
                      : nullptr;
  // The chain stops at the first failure, and a null `cert` leaves `name` null, so the calls that
  // need a certificate are not reached. Version 2 is how X.509 v3 is encoded, which extensions
  // require. Validity starts 3600 seconds back, to tolerate a clock that differs a little, and
  // ends a day from now. Issuer and subject are the same name, as a self-signed certificate needs.
  const bool made =
      name != nullptr && names != nullptr && X509_set_version(cert, 2) == 1 &&
      ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(cert), 86400) != nullptr &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("vesk test store"), -1, -1,
                                 0) == 1 &&
      X509_set_issuer_name(cert, name) == 1 && X509_add_ext(cert, names, -1) == 1 &&
      X509_set_pubkey(cert, tls_->key) == 1 && X509_sign(cert, tls_->key, nullptr) > 0;
  // X509_add_ext() stored a copy, so this one is freed whether or not the chain succeeded.
  X509_EXTENSION_free(names);
  if (!made) fail_tls("certificate");
  std::FILE* pem = std::fopen(ca_file_.c_str(), "w");
  const bool written = pem != nullptr && PEM_write_X509(pem, cert) == 1;
  // Closing flushes the buffered PEM text, so a failure here also means that the file may be
  // incomplete.
  if (pem != nullptr && std::fclose(pem) != 0) fail_tls("write " + ca_file_);
  if (!written) fail_tls("write " + ca_file_);

  tls_->ctx = SSL_CTX_new(TLS_server_method());
  if (tls_->ctx == nullptr || SSL_CTX_use_certificate(tls_->ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey(tls_->ctx, tls_->key) != 1) {
    fail_tls("settings");
  }

  server_.emplace("", [this](int fd, int /*connection*/) { relay(fd); });
}

TlsFront::~TlsFront() {
  server_.reset();
}

std::string TlsFront::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

// One connection: the handshake, then bytes both ways until either side ends.
void TlsFront::relay(int client) {
  // libssl writes with write(2): a client that has gone must fail the write, not signal the
  // process. A blocked SIGPIPE that a write raised stays with this thread and ends with it.
  sigset_t sigpipe;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &sigpipe, nullptr);
  const int backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // track() takes the descriptor even when it returns false, so there is nothing to close on this
  // path.
  if (backend >= 0 && !server_->track(backend)) return;
  const sockaddr_in addr = loopback(backend_port_);
  if (backend < 0 ||
      ::connect(backend, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::shutdown(client, SHUT_RDWR);
    return;
  }
  SSL* ssl = SSL_new(tls_->ctx);
  // SSL_set_fd() leaves the descriptor's ownership alone, so SSL_free() does not close `client`.
  if (ssl == nullptr || SSL_set_fd(ssl, client) != 1 || SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(backend, SHUT_RDWR);
    return;
  }
  ++handshakes_;
  std::array<char, 16384> buf{};
  for (;;) {
    std::array<pollfd, 2> fds{{{client, POLLIN, 0}, {backend, POLLIN, 0}}};
    // Bytes that libssl has already decrypted are invisible to poll(2), so waiting while some are
    // pending could hang. When the poll is skipped, both `revents` are still 0 and this pass
    // serves just the client's side.
    if (SSL_pending(ssl) == 0 && ::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (SSL_pending(ssl) > 0 || fds[0].revents != 0) {
      const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0 || !send_all(backend, std::string_view(buf.data(), static_cast<std::size_t>(n)))) {
        break;
      }
    }
    // Testing for a nonzero value rather than POLLIN also catches POLLHUP and POLLERR; the read
    // that follows then reports the end or the error and the loop stops.
    if (fds[1].revents != 0) {
      const ssize_t n = ::recv(backend, buf.data(), buf.size(), 0);
      if (n <= 0 || SSL_write(ssl, buf.data(), static_cast<int>(n)) <= 0) break;
    }
  }
  (void)SSL_shutdown(ssl);
  SSL_free(ssl);
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(backend, SHUT_RDWR);
}

}  // namespace vesk::http::testing
