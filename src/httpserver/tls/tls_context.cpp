/*
 * Builds the OpenSSL server configuration for HTTPS and lays this server's own negotiation rules
 * over the library's. Make creates a TLS 1.0 to 1.2 SSL_CTX with fixed ciphers, groups and
 * signature algorithms, ticket keys, and callbacks that receive the TlsContext pointer.
 * UseCertificate then loads the pair and sets key_ for later decisions. NewConnection attaches a
 * TlsConnectionState: OnClientHello stores a Negotiate error or the offered suites there, and
 * OnTicket checks a resumed session's suite against them.
 */
#include "httpserver/tls/tls_context.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/random.h"

namespace velmora::httpserver {
namespace {

constexpr const char* kProtoH2 = "h2";
constexpr const char* kProtoHttp11 = "http/1.1";
constexpr const char* kCurveList = "X25519:P-256:P-384:P-521";
constexpr const char* kSigalgList =
    "RSA+SHA256:RSA+SHA384:RSA+SHA1:ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA1";
constexpr std::size_t kTicketKeySize = 32;

// Prefixes "tls: " and appends the reason of the oldest queued library error, if any. It then
// empties the queue so stale errors do not leak into the next report.
platform::Error OpenSslError(std::string_view what) {
  std::string text = "tls: " + std::string(what);
  const unsigned long e = ERR_get_error();
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    if (reason != nullptr) text += std::string(": ") + reason;
  }
  ERR_clear_error();
  return platform::Error{std::move(text)};
}

// Maps a group code chosen by Negotiate to the library's NID. Only the four groups of kCurveList
// are known; anything else gives NID_undef.
int CurveNid(uint16_t curve) {
  switch (curve) {
    case 29:
      return NID_X25519;
    case 23:
      return NID_X9_62_prime256v1;
    case 24:
      return NID_secp384r1;
    case 25:
      return NID_secp521r1;
    default:
      return NID_undef;
  }
}

// The hash sits in the high byte of a signature-algorithm code, so 0x0401 gives 4, SHA-256; the
// low byte is ignored here.
int HashNid(uint16_t sigalg) {
  switch (sigalg >> 8) {
    case 2:
      return NID_sha1;
    case 4:
      return NID_sha256;
    case 5:
      return NID_sha384;
    default:
      return NID_undef;
  }
}

// An extension that is present but empty also returns an empty view; only present tells the two
// apart.
std::string_view Ext(SSL* ssl, unsigned type, bool& present) {
  const unsigned char* data = nullptr;
  std::size_t len = 0;
  present = SSL_client_hello_get0_ext(ssl, type, &data, &len) == 1;
  if (!present) return {};
  return {reinterpret_cast<const char*>(data), len};
}

// The session-ticket keys, derived from 32 random bytes made once per run: a key name, an HMAC
// key and an AES key, as the TLS library takes them.
bool InstallTicketKey(SSL_CTX* ctx) {
  // The 80-byte layout: bytes 0 to 15 are the first 16 bytes of SHA-256(key) as the key name, and
  // bytes 16 to 79 are the 64 bytes of SHA-512(key).
  std::array<unsigned char, kTicketKeySize> key{};
  if (!platform::RandomBytes(key.data(), key.size())) return false;
  std::array<unsigned char, 80> keys{};
  unsigned char name[EVP_MAX_MD_SIZE];
  unsigned char secrets[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(key.data(), key.size(), name, &n, EVP_sha256(), nullptr) != 1 ||
      EVP_Digest(key.data(), key.size(), secrets, &n, EVP_sha512(), nullptr) != 1) {
    return false;
  }
  std::memcpy(keys.data(), name, 16);
  std::memcpy(keys.data() + 16, secrets, 64);
  const bool ok = SSL_CTX_set_tlsext_ticket_keys(ctx, keys.data(), keys.size()) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(keys.data(), keys.size());
  OPENSSL_cleanse(secrets, sizeof secrets);
  return ok;
}

}  // namespace

platform::Result<std::shared_ptr<TlsContext>> TlsContext::Make(bool http2) {
  std::shared_ptr<TlsContext> c(new TlsContext());
  c->http2_ = http2;
  if (http2) c->protocols_.push_back(kProtoH2);
  c->protocols_.push_back(kProtoHttp11);
  // Each protocol is written as a length byte followed by its name. With http2 this gives
  // "\x02h2\x08http/1.1", 12 bytes.
  for (const auto& p : c->protocols_) {
    c->protocols_wire_ += static_cast<char>(p.size());
    c->protocols_wire_ += p;
  }
  c->non_ecdhe_ciphers_ = tls::OpenSslCipherList(false);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return OpenSslError("cannot make the TLS configuration");
  // Stored before any further setup so the destructor frees the context on each early return
  // below.
  c->ctx_ = ctx;
  // TLS 1.0 and 1.1 (and SHA-1 signatures) are refused by the library above level 0.
  SSL_CTX_set_security_level(ctx, 0);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, tls::OpenSslCipherList(true).c_str()) != 1 ||
      SSL_CTX_set1_groups_list(ctx, kCurveList) != 1 ||
      SSL_CTX_set1_sigalgs_list(ctx, kSigalgList) != 1) {
    return OpenSslError("cannot make the TLS configuration");
  }
  uint64_t options = SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_SSLv3;
  if (http2) options |= SSL_OP_CIPHER_SERVER_PREFERENCE;
  SSL_CTX_set_options(ctx, options);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // Resumption only through tickets: no session-id cache at all.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // If the random bytes or the key derivation fail, tickets are switched off rather than failing
  // the whole configuration.
  if (InstallTicketKey(ctx)) {
    SSL_CTX_set_session_ticket_cb(ctx, nullptr, &TlsContext::OnTicket, c.get());
  } else {
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  }
  ERR_clear_error();

  // The callbacks receive c.get() as a raw pointer, so this TlsContext must stay alive while ctx_
  // serves handshakes.
  SSL_CTX_set_client_hello_cb(ctx, &TlsContext::OnClientHello, c.get());
  SSL_CTX_set_alpn_select_cb(ctx, &TlsContext::OnAlpn, c.get());
  SSL_CTX_set_next_protos_advertised_cb(ctx, &TlsContext::OnNpnAdvertised, c.get());
  return c;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

std::optional<platform::Error> TlsContext::UseCertificate(const CertificatePair& pair) {
  if (pair.chain_der.empty() || !pair.key) return platform::Error{"tls: no certificate"};
  key_ = EVP_PKEY_get_base_id(pair.key.get()) == EVP_PKEY_EC ? tls::KeyType::kEcdsa
                                                             : tls::KeyType::kRsa;
  for (std::size_t i = 0; i < pair.chain_der.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(pair.chain_der[i].data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(pair.chain_der[i].size()));
    if (cert == nullptr) {
      // The library can only send what it can parse; an unreadable extra certificate is left out.
      if (i == 0) return OpenSslError("cannot use the certificate");
      ERR_clear_error();
      continue;
    }
    const int ok =
        i == 0 ? SSL_CTX_use_certificate(ctx_, cert) : SSL_CTX_add1_chain_cert(ctx_, cert);
    X509_free(cert);
    if (ok != 1) return OpenSslError("cannot use the certificate");
  }
  if (SSL_CTX_use_PrivateKey(ctx_, pair.key.get()) != 1) {
    return OpenSslError("cannot use the private key");
  }
  return std::nullopt;
}

SSL* TlsContext::NewConnection(TlsConnectionState* state) const {
  SSL* ssl = SSL_new(ctx_);
  // The state pointer is not owned; the callbacks read it through the app data and handle it being
  // null.
  if (ssl != nullptr) SSL_set_app_data(ssl, state);
  return ssl;
}

int TlsContext::OnClientHello(SSL* ssl, int* alert, void* arg) {
  const auto* self = static_cast<const TlsContext*>(arg);
  tls::ClientHello hello;
  hello.legacy_version = static_cast<uint16_t>(SSL_client_hello_get0_legacy_version(ssl));
  const unsigned char* data = nullptr;
  std::size_t len = SSL_client_hello_get0_ciphers(ssl, &data);
  // A parse failure of the cipher list or of the four list extensions sets hello.malformed.
  // Renegotiation info is copied after that and does not affect it.
  bool ok = tls::ParseCipherSuites({reinterpret_cast<const char*>(data), len}, hello.cipher_suites);
  len = SSL_client_hello_get0_compression_methods(ssl, &data);
  hello.compression_methods.assign(reinterpret_cast<const char*>(data), len);
  std::string_view body = Ext(ssl, 43, hello.has_supported_versions);
  if (hello.has_supported_versions) ok &= tls::ParseU16List(body, 1, hello.supported_versions);
  body = Ext(ssl, 10, hello.has_groups);
  if (hello.has_groups) ok &= tls::ParseU16List(body, 2, hello.groups);
  body = Ext(ssl, 11, hello.has_point_formats);
  if (hello.has_point_formats) ok &= tls::ParseU8List(body, hello.point_formats);
  body = Ext(ssl, 13, hello.has_sigalgs);
  if (hello.has_sigalgs) ok &= tls::ParseU16List(body, 2, hello.sigalgs);
  hello.malformed = !ok;
  body = Ext(ssl, 0xff01, hello.has_renegotiation_info);
  if (hello.has_renegotiation_info) hello.renegotiation_info.assign(body);

  auto* state = static_cast<TlsConnectionState*>(SSL_get_app_data(ssl));
  const tls::ServerPolicy policy{self->http2_, self->key_};
  const tls::Decision d = tls::Negotiate(hello, policy);
  // A nonzero alert aborts the handshake with that alert, after Negotiate's error text is stored
  // in the connection state when there is one.
  if (d.alert != 0) {
    if (state != nullptr) state->error = d.error;
    *alert = d.alert;
    return SSL_CLIENT_HELLO_ERROR;
  }
  if (d.suite == 0) return SSL_CLIENT_HELLO_SUCCESS;  // the library refuses it itself
  bool has_ticket = false;
  // Offered suites are recorded only when the ticket extension carries data, that is, when the
  // client tries to resume; OnTicket compares against them.
  if (!Ext(ssl, 35, has_ticket).empty() && state != nullptr) {
    len = SSL_client_hello_get0_ciphers(ssl, &data);
    state->offered_suites.assign(reinterpret_cast<const char*>(data), len);
  }

  // Steer the library where its own rules differ from ours, on this connection only.
  const bool ecdhe_suite = std::any_of(
      tls::kCipherSuites.begin(), tls::kCipherSuites.end(),
      [&](const auto& s) { return s.code == d.suite && s.kx != tls::KeyExchange::kRsa; });
  if (d.shared_curve && !d.ecdhe_usable) {
    // A shared curve but no uncompressed points: no ECDHE suite, which the library would allow.
    SSL_set_cipher_list(ssl, self->non_ecdhe_ciphers_.c_str());
  }
  if (ecdhe_suite && !policy.server_order) {
    // The library lets the client's order of curves win along with its order of suites.
    int nid = CurveNid(d.curve);
    // Restricts this connection to the single chosen group, so the library cannot pick another.
    SSL_set1_groups(ssl, &nid, 1);
  }
  if (ecdhe_suite && d.sigalg != 0 && hello.has_sigalgs && policy.server_order &&
      tls::FirstSigalg({tls::kSigalgs.begin(), tls::kSigalgs.end()}, hello.sigalgs, self->key_) !=
          d.sigalg) {
    // The client's first usable signature algorithm wins even when our order of suites does.
    int pair[2] = {HashNid(d.sigalg),
                   self->key_ == tls::KeyType::kRsa ? EVP_PKEY_RSA : EVP_PKEY_EC};
    SSL_set1_sigalgs(ssl, pair, 2);
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

SSL_TICKET_RETURN TlsContext::OnTicket(SSL* ssl, SSL_SESSION* session, const unsigned char*,
                                       std::size_t, SSL_TICKET_STATUS status, void*) {
  switch (status) {
    case SSL_TICKET_SUCCESS:
    case SSL_TICKET_SUCCESS_RENEW: {
      // A ticket resumes only while the client still offers its suite; otherwise it is ignored
      // and a full handshake follows (the library would refuse the connection instead).
      const auto* state = static_cast<const TlsConnectionState*>(SSL_get_app_data(ssl));
      // Without state the ticket is ignored, a full handshake follows, and a new ticket is issued.
      if (state == nullptr) return SSL_TICKET_RETURN_IGNORE_RENEW;
      const std::string& offered = state->offered_suites;
      const uint16_t suite = SSL_CIPHER_get_protocol_id(SSL_SESSION_get0_cipher(session));
      // Offered suites are read as big-endian pairs, so bytes C0 2F give 0xC02F; an odd final byte
      // is skipped.
      for (std::size_t i = 0; i + 1 < offered.size(); i += 2) {
        if ((static_cast<unsigned char>(offered[i]) << 8 |
             static_cast<unsigned char>(offered[i + 1])) == suite) {
          return status == SSL_TICKET_SUCCESS ? SSL_TICKET_RETURN_USE : SSL_TICKET_RETURN_USE_RENEW;
        }
      }
      return SSL_TICKET_RETURN_IGNORE_RENEW;
    }
    case SSL_TICKET_FATAL_ERR_MALLOC:
    case SSL_TICKET_FATAL_ERR_OTHER:
      // Library failures while handling the ticket abort the handshake. Other statuses, such as an
      // undecryptable or missing ticket, fall back to a full handshake.
      return SSL_TICKET_RETURN_ABORT;
    default:
      return SSL_TICKET_RETURN_IGNORE_RENEW;
  }
}

int TlsContext::OnAlpn(SSL*, const unsigned char** out, unsigned char* outlen,
                       const unsigned char* in, unsigned int inlen, void* arg) {
  const auto* self = static_cast<const TlsContext*>(arg);
  // Our order wins over the client's.
  for (const auto& proto : self->protocols_) {
    // The client list is length-prefixed, and a length running past inlen stops the scan for this
    // protocol. Example: with HTTP/2 on and the client sending http/1.1 then h2, h2 is chosen.
    for (unsigned int i = 0; i < inlen;) {
      const unsigned int n = in[i];
      if (i + 1 + n > inlen) break;
      if (n == proto.size() && std::memcmp(in + i + 1, proto.data(), n) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
  }
  // With no shared protocol the extension is left out of the reply, and the handshake does not
  // fail.
  return SSL_TLSEXT_ERR_NOACK;
}

int TlsContext::OnNpnAdvertised(SSL*, const unsigned char** out, unsigned int* outlen, void* arg) {
  const auto* self = static_cast<const TlsContext*>(arg);
  *out = reinterpret_cast<const unsigned char*>(self->protocols_wire_.data());
  *outlen = static_cast<unsigned int>(self->protocols_wire_.size());
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace velmora::httpserver
