#pragma once
// The pure half of the TLS layer: screening of the first record, record framing for end-of-stream
// texts, the client-hello decisions (version, compression, renegotiation, fallback, cipher suite,
// curve, signature hash) and the names of alerts. No OpenSSL, no Asio, no I/O.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::httpserver::tls {

inline constexpr uint16_t kVersionTls10 = 0x0301;
inline constexpr uint16_t kVersionTls12 = 0x0303;

// Texts of refusals that the TLS library may also make in its own words.
inline constexpr std::string_view kErrNoSuite =
    "tls: no cipher suite supported by both client and server";
inline constexpr std::string_view kErrFallback =
    "tls: client using inappropriate protocol fallback";

// Alert codes we send ourselves.
inline constexpr int kAlertUnexpectedMessage = 10;
inline constexpr int kAlertHandshakeFailure = 40;
inline constexpr int kAlertDecodeError = 50;
inline constexpr int kAlertProtocolVersion = 70;
inline constexpr int kAlertInappropriateFallback = 86;

enum class KeyExchange { kEcdheRsa, kEcdheEcdsa, kRsa };
enum class KeyType { kRsa, kEcdsa };

struct CipherSuite {
  uint16_t code;
  const char* name;          // the IANA name
  const char* openssl_name;  // the TLS library's name, for its cipher list
  KeyExchange kx;
  bool tls12_only;
  bool enabled;  // the TLS library we link is built without the 3DES suites
};

// The server's suites in its order of preference.
inline constexpr std::array<CipherSuite, 16> kCipherSuites{{
    {0xCCA8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305",
     KeyExchange::kEcdheRsa, true, true},
    {0xCCA9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305",
     KeyExchange::kEcdheEcdsa, true, true},
    {0xC02F, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256",
     KeyExchange::kEcdheRsa, true, true},
    {0xC030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384",
     KeyExchange::kEcdheRsa, true, true},
    {0xC02B, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256",
     KeyExchange::kEcdheEcdsa, true, true},
    {0xC02C, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384",
     KeyExchange::kEcdheEcdsa, true, true},
    {0xC013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA", KeyExchange::kEcdheRsa,
     false, true},
    {0xC009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA",
     KeyExchange::kEcdheEcdsa, false, true},
    {0xC014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA", KeyExchange::kEcdheRsa,
     false, true},
    {0xC00A, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA",
     KeyExchange::kEcdheEcdsa, false, true},
    {0x009C, "TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256", KeyExchange::kRsa, true, true},
    {0x009D, "TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384", KeyExchange::kRsa, true, true},
    {0x002F, "TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA", KeyExchange::kRsa, false, true},
    {0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA", KeyExchange::kRsa, false, true},
    {0xC012, "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", "ECDHE-RSA-DES-CBC3-SHA",
     KeyExchange::kEcdheRsa, false, false},
    {0x000A, "TLS_RSA_WITH_3DES_EDE_CBC_SHA", "DES-CBC3-SHA", KeyExchange::kRsa, false, false},
}};

// Curves in the server's order: X25519, P-256, P-384, P-521.
inline constexpr std::array<uint16_t, 4> kCurves{29, 23, 24, 25};

// The TLS library's cipher list for the enabled suites (all, or only those without ECDHE).
std::string OpenSslCipherList(bool with_ecdhe);

// What the very first record of a connection looks like.
enum class FirstRecord { kNeedMore, kHandshake, kNotTls, kSslv2 };
FirstRecord ScreenFirstRecord(std::string_view bytes);

// Follows the record framing of what a peer sent, so that an end of stream can be told apart:
// at a record boundary ("EOF") or inside a record ("unexpected EOF").
class RecordTracker {
 public:
  void Feed(const unsigned char* data, std::size_t n);
  bool AtBoundary() const { return header_have_ == 0 && body_left_ == 0; }

 private:
  unsigned char header_[5]{};
  std::size_t header_have_ = 0;
  std::size_t body_left_ = 0;
};

// The parts of a client hello that the server's decisions depend on.
struct ClientHello {
  bool malformed = false;  // one of the lists below could not be parsed
  uint16_t legacy_version = 0;
  std::vector<uint16_t> cipher_suites;
  std::string compression_methods;
  bool has_supported_versions = false;
  std::vector<uint16_t> supported_versions;
  bool has_groups = false;
  std::vector<uint16_t> groups;
  bool has_point_formats = false;
  std::string point_formats;
  bool has_sigalgs = false;
  std::vector<uint16_t> sigalgs;
  bool has_renegotiation_info = false;
  std::string renegotiation_info;  // the extension's raw body
};

// Extension bodies: a list of 16-bit values behind a length of len_bytes (1 or 2) bytes, or a
// list of bytes behind a one-byte length. False when the body is malformed; every list we read
// must hold at least one entry.
bool ParseU16List(std::string_view body, int len_bytes, std::vector<uint16_t>& out);
bool ParseU8List(std::string_view body, std::string& out);
// The hello's cipher suites as the TLS library hands them over, without their length: false
// when there are none or the byte count is odd.
bool ParseCipherSuites(std::string_view bytes, std::vector<uint16_t>& out);

struct ServerPolicy {
  bool server_order = true;  // whose order of cipher suites wins
  KeyType key = KeyType::kRsa;
};

struct Decision {
  int alert = 0;      // 0: go on; otherwise the alert to send, with error
  std::string error;  // our text for the handshake log line
  uint16_t version = 0;
  uint16_t suite = 0;
  bool shared_curve = false;  // the hello lists one of our curves
  bool ecdhe_usable = false;  // ... and the uncompressed point format
  uint16_t curve = 0;         // for an ECDHE suite
  uint16_t sigalg = 0;        // for an ECDHE suite under TLS 1.2
};

// The server's decisions on a first client hello, in the order a handshake makes them.
Decision Negotiate(const ClientHello& hello, const ServerPolicy& policy);

// The first signature algorithm of `prefs` that is one of ours for the key and that `allowed`
// lists too; 0 when there is none.
uint16_t FirstSigalg(const std::vector<uint16_t>& prefs, const std::vector<uint16_t>& allowed,
                     KeyType key);

// Our signature algorithms for TLS 1.2 in the server's order: PKCS #1 RSA and ECDSA, each with
// SHA-256, SHA-384 and SHA-1.
inline constexpr std::array<uint16_t, 6> kSigalgs{0x0401, 0x0501, 0x0201, 0x0403, 0x0503, 0x0203};

// "remote error: tls: " + the description of the alert, or "alert(N)" without one.
std::string RemoteAlertText(int code);

// The record version of alerts sent before a version is agreed.
inline constexpr uint16_t kAlertRecordVersion = 0x0301;

// Rewrites the version of every record in `bytes` to 0x0301 when all of them are alerts; false
// (and nothing changed) otherwise.
bool RewriteEarlyAlerts(std::string& bytes);

}  // namespace velmora::httpserver::tls
