#pragma once
// The TLS configuration in force under HTTPS: one SSL_CTX made once at start and then only read
// by all connections (TLS 1.0 to 1.2, our suites and curves, ALPN/NPN, tickets, the chain).
#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "httpserver/tls/certificates.h"
#include "httpserver/tls/tls_hello.h"

namespace velmora::httpserver {

// What one connection keeps beside its SSL object: the text of a refusal made while reading the
// client hello, for the handshake log line, and what a presented ticket is checked against.
struct TlsConnectionState {
  std::string error;
  std::string offered_suites;  // the hello's suites (two bytes each), kept when it holds a ticket
};

class TlsContext {
 public:
  // An empty configuration: with HTTP/2 prepared, the server's order of suites wins and the
  // protocols are "h2", "http/1.1"; without it the client's order and "http/1.1" alone.
  static platform::Result<std::shared_ptr<TlsContext>> Make(bool http2);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Installs the chain and key; the chain's further certificates are sent as they stand.
  std::optional<platform::Error> UseCertificate(const CertificatePair& pair);

  // A server-side connection object; state must outlive it.
  SSL* NewConnection(TlsConnectionState* state) const;

  bool http2() const { return http2_; }
  const std::vector<std::string>& protocols() const { return protocols_; }

 private:
  TlsContext() = default;
  static int OnClientHello(SSL* ssl, int* alert, void* arg);
  static int OnAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                    const unsigned char* in, unsigned int inlen, void* arg);
  static SSL_TICKET_RETURN OnTicket(SSL* ssl, SSL_SESSION* session, const unsigned char* name,
                                    std::size_t name_len, SSL_TICKET_STATUS status, void* arg);
  static int OnNpnAdvertised(SSL* ssl, const unsigned char** out, unsigned int* outlen, void* arg);

  SSL_CTX* ctx_ = nullptr;
  bool http2_ = false;
  tls::KeyType key_ = tls::KeyType::kRsa;
  std::vector<std::string> protocols_;
  std::string protocols_wire_;  // length-prefixed names, for NPN
  std::string non_ecdhe_ciphers_;
};

}  // namespace velmora::httpserver
