#pragma once

// A TLS server for tests of clients that speak https: it listens on a free port of 127.0.0.1,
// takes each connection's TLS handshake with a certificate of its own, and passes the decrypted
// bytes to a plain TCP port of 127.0.0.1 (an HttpPeer's) and that port's answers back, so that
// a test's peer is reached over https. The certificate is made anew for each instance, names
// 127.0.0.1 and is signed by its own key; a client that trusts ca_file() verifies it.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/testing/temp_dir.hpp"
#include "http/testing/stream_server.hpp"

namespace vesk::http::testing {

class TlsFront {
 public:
  // Passes every connection to 127.0.0.1:`backend_port`. Throws when it cannot listen or make
  // its certificate.
  explicit TlsFront(int backend_port);
  // Ends every connection, then removes the certificate file.
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  int port() const { return server_->port(); }
  // "https://127.0.0.1:<port><path>".
  std::string url(std::string_view path) const;
  // The certificate in PEM form, the one trust anchor a client needs.
  const std::string& ca_file() const { return ca_file_; }
  // How many TLS handshakes have completed.
  int handshakes() const { return handshakes_.load(); }

  struct Tls;

 private:
  void relay(int client);

  int backend_port_;
  base::testing::TempDir dir_;
  std::string ca_file_;
  std::unique_ptr<Tls> tls_;
  std::atomic<int> handshakes_{0};
  // Made last, once the certificate is ready; gone first, before what its threads use.
  std::optional<StreamServer> server_;
};

}  // namespace vesk::http::testing
