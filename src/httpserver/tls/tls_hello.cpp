/*
 * Holds the TLS logic that touches no library or socket: parsers turn extension bodies into lists,
 * ScreenFirstRecord and RecordTracker read record headers, and Negotiate checks a parsed
 * ClientHello in handshake order against the header's suite, curve and signature tables. Each
 * parser clears its output and returns false on malformed input. Negotiate stops at the first
 * refusal, setting alert and error in the Decision it returns. RemoteAlertText and
 * RewriteEarlyAlerts shape log text and outgoing alerts.
 */
#include "httpserver/tls/tls_hello.h"

#include <algorithm>
#include <cstdio>

namespace velmora::httpserver::tls {
namespace {

constexpr std::string_view kErrUnsupportedVersion =
    "tls: client offered an unsupported, maximum protocol version of %x";
constexpr std::string_view kErrNoCompression =
    "tls: client does not support uncompressed connections";
constexpr std::string_view kErrRenegotiation =
    "tls: initial handshake had non-empty renegotiation extension";
constexpr std::string_view kErrNoHash = "tls: client doesn't support any common hash functions";
constexpr std::string_view kErrMalformed = "tls: client sent a malformed hello";
constexpr std::string_view kRemoteError = "remote error";

// The fallback signalling value, looked for among the offered suites.
constexpr uint16_t kFallbackScsv = 0x5600;
// TLS record content types: alert and handshake.
constexpr int kRecordAlert = 21;
constexpr int kRecordHandshake = 22;

bool Contains(const std::vector<uint16_t>& v, uint16_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

std::string Hex(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

// RSA and ECDHE-RSA suites need an RSA key, ECDHE-ECDSA suites an ECDSA key; the final return
// covers values outside the enum.
bool KeyFits(KeyExchange kx, KeyType key) {
  switch (kx) {
    case KeyExchange::kEcdheRsa:
    case KeyExchange::kRsa:
      return key == KeyType::kRsa;
    case KeyExchange::kEcdheEcdsa:
      return key == KeyType::kEcdsa;
  }
  return false;
}

// A non-empty run of 16-bit values, appended to out; false when empty or of odd length.
bool U16Values(std::string_view bytes, std::vector<uint16_t>& out) {
  // Big-endian pairs: bytes 00 2F C0 13 append 0x002F and 0xC013.
  if (bytes.empty() || bytes.size() % 2 != 0) return false;
  out.reserve(out.size() + bytes.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    out.push_back(static_cast<uint16_t>(static_cast<unsigned char>(bytes[i]) << 8 |
                                        static_cast<unsigned char>(bytes[i + 1])));
  }
  return true;
}

// A disabled suite counts as unknown, so the client's order never picks a 3DES suite.
const CipherSuite* FindSuite(uint16_t code) {
  for (const auto& s : kCipherSuites) {
    if (s.code == code && s.enabled) return &s;
  }
  return nullptr;
}

}  // namespace

// Without ECDHE this gives "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA", since the
// RSA 3DES suite is disabled.
std::string OpenSslCipherList(bool with_ecdhe) {
  std::string out;
  for (const auto& s : kCipherSuites) {
    if (!s.enabled || (!with_ecdhe && s.kx != KeyExchange::kRsa)) continue;
    if (!out.empty()) out += ':';
    out += s.openssl_name;
  }
  return out;
}

FirstRecord ScreenFirstRecord(std::string_view bytes) {
  if (bytes.empty()) return FirstRecord::kNeedMore;
  const auto type = static_cast<unsigned char>(bytes[0]);
  // Checked before the record type, because 0x80 is neither 21 nor 22.
  if (type == 0x80) return FirstRecord::kSslv2;
  if (type != kRecordHandshake && type != kRecordAlert) return FirstRecord::kNotTls;
  if (bytes.size() < 3) return FirstRecord::kNeedMore;
  const unsigned version =
      static_cast<unsigned char>(bytes[1]) << 8 | static_cast<unsigned char>(bytes[2]);
  // Only three bytes are needed. A record starting 16 03 01 passes, while 16 followed by text such
  // as 0x48 0x54 gives 0x4854 and counts as not TLS.
  return version >= 0x1000 ? FirstRecord::kNotTls : FirstRecord::kHandshake;
}

// Header bytes are gathered across calls; once all five are in, bytes 3 and 4 give the body length
// to skip. A zero-length body leaves the tracker at a boundary at once.
void RecordTracker::Feed(const unsigned char* data, std::size_t n) {
  while (n > 0) {
    if (body_left_ > 0) {
      const std::size_t k = std::min(n, body_left_);
      body_left_ -= k;
      data += k;
      n -= k;
      continue;
    }
    header_[header_have_++] = *data++;
    --n;
    if (header_have_ == sizeof header_) {
      body_left_ = std::size_t{header_[3]} << 8 | header_[4];
      header_have_ = 0;
    }
  }
}

// With len_bytes 2, body 00 04 00 1D 00 17 yields {29, 23}. A stated length of zero fails because
// U16Values refuses an empty run.
bool ParseU16List(std::string_view body, int len_bytes, std::vector<uint16_t>& out) {
  out.clear();
  if (body.size() < static_cast<std::size_t>(len_bytes)) return false;
  std::size_t len = static_cast<unsigned char>(body[0]);
  if (len_bytes == 2) len = len << 8 | static_cast<unsigned char>(body[1]);
  body.remove_prefix(len_bytes);
  return len == body.size() && U16Values(body, out);
}

bool ParseCipherSuites(std::string_view bytes, std::vector<uint16_t>& out) {
  out.clear();
  return U16Values(bytes, out);
}

bool ParseU8List(std::string_view body, std::string& out) {
  out.clear();
  if (body.empty()) return false;
  const std::size_t len = static_cast<unsigned char>(body[0]);
  // The length must cover exactly the rest of the body: 01 00 gives a single zero byte.
  if (len == 0 || len != body.size() - 1) return false;
  out.assign(body.substr(1));
  return true;
}

uint16_t FirstSigalg(const std::vector<uint16_t>& prefs, const std::vector<uint16_t>& allowed,
                     KeyType key) {
  // The low byte names the signature: 1 for RSA, 3 for ECDSA. With an RSA key, prefs {0x0403,
  // 0x0401} skip 0x0403 and return 0x0401 if it is allowed.
  const unsigned sig = key == KeyType::kRsa ? 1 : 3;
  for (uint16_t a : prefs) {
    if ((a & 0xff) != sig) continue;
    if (std::find(kSigalgs.begin(), kSigalgs.end(), a) == kSigalgs.end()) continue;
    if (Contains(allowed, a)) return a;
  }
  return 0;
}

Decision Negotiate(const ClientHello& hello, const ServerPolicy& policy) {
  Decision d;
  // Returns a copy of d, so fields already decided, such as the version, stay in the refusal.
  auto fail = [&d](int alert, std::string text) {
    d.alert = alert;
    d.error = std::move(text);
    return d;
  };
  // A hello that cannot be parsed is refused as such before any decision is made on its content.
  if (hello.malformed) return fail(kAlertDecodeError, std::string(kErrMalformed));
  if (hello.legacy_version < kVersionTls10) {
    std::string text(kErrUnsupportedVersion);
    // A legacy version of 0x0300 reads "...maximum protocol version of 300".
    text.replace(text.find("%x"), 2, Hex(hello.legacy_version));
    return fail(kAlertProtocolVersion, std::move(text));
  }
  // The highest version the client offers, capped at ours; the supported_versions list, where
  // the client sends one, is what the TLS library goes by.
  uint16_t client_max = hello.legacy_version;
  if (hello.has_supported_versions) {
    // Versions outside 0x0301..0x0303 are ignored: {0x0304, 0x0303} gives 0x0303.
    client_max = 0;
    for (uint16_t v : hello.supported_versions) {
      if (v >= kVersionTls10 && v <= kVersionTls12) client_max = std::max(client_max, v);
    }
    // Nothing we speak: the TLS library refuses it in its own words.
    if (client_max == 0) return d;
  }
  d.version = std::min(client_max, kVersionTls12);

  // The null compression method, byte 0, must be offered.
  if (hello.compression_methods.find('\0') == std::string::npos) {
    return fail(kAlertHandshakeFailure, std::string(kErrNoCompression));
  }
  // On a first handshake the extension body must be exactly one zero byte, an empty renegotiated
  // connection.
  if (hello.has_renegotiation_info && hello.renegotiation_info != std::string(1, '\0')) {
    return fail(kAlertHandshakeFailure, std::string(kErrRenegotiation));
  }
  // The fallback value combined with a maximum below TLS 1.2 marks a downgraded retry.
  if (Contains(hello.cipher_suites, kFallbackScsv) && client_max < kVersionTls12) {
    return fail(kAlertInappropriateFallback, std::string(kErrFallback));
  }

  if (hello.has_groups) {
    // The server's curve order wins: groups {23, 29} choose 29 because it comes first in kCurves.
    for (uint16_t c : kCurves) {
      if (Contains(hello.groups, c)) {
        d.shared_curve = true;
        d.curve = c;
        break;
      }
    }
  }
  // ECDHE also needs the uncompressed point format (0); without the extension, only RSA suites
  // remain.
  d.ecdhe_usable = d.shared_curve && hello.has_point_formats &&
                   hello.point_formats.find('\0') != std::string::npos;

  auto usable = [&](const CipherSuite& s) {
    if (!KeyFits(s.kx, policy.key)) return false;
    if (s.tls12_only && d.version != kVersionTls12) return false;
    if (s.kx != KeyExchange::kRsa && !d.ecdhe_usable) return false;
    return true;
  };
  const CipherSuite* chosen = nullptr;
  // Server order walks kCipherSuites; client order walks the hello's list through FindSuite.
  if (policy.server_order) {
    for (const auto& s : kCipherSuites) {
      if (s.enabled && Contains(hello.cipher_suites, s.code) && usable(s)) {
        chosen = &s;
        break;
      }
    }
  } else {
    for (uint16_t code : hello.cipher_suites) {
      const CipherSuite* s = FindSuite(code);
      if (s != nullptr && usable(*s)) {
        chosen = s;
        break;
      }
    }
  }
  if (chosen == nullptr) return fail(kAlertHandshakeFailure, std::string(kErrNoSuite));
  d.suite = chosen->code;
  if (chosen->kx == KeyExchange::kRsa) {
    // RSA key exchange uses no curve, so a curve set above is cleared.
    d.curve = 0;
    return d;
  }
  // Signature algorithms are chosen only under TLS 1.2; older versions leave sigalg at 0.
  if (d.version == kVersionTls12) {
    if (!hello.has_sigalgs) {
      // Without the extension, the SHA-1 entry of kSigalgs for the key is used.
      d.sigalg = policy.key == KeyType::kRsa ? 0x0201 : 0x0203;
    } else {
      // Every entry of kSigalgs is allowed, so the client's order decides among those that fit the
      // key.
      d.sigalg = FirstSigalg(hello.sigalgs, {kSigalgs.begin(), kSigalgs.end()}, policy.key);
      if (d.sigalg == 0) return fail(kAlertHandshakeFailure, std::string(kErrNoHash));
    }
  }
  return d;
}

std::string RemoteAlertText(int code) {
  struct Name {
    int code;
    const char* text;
  };
  static constexpr Name kNames[] = {
      {0, "close notify"},
      {10, "unexpected message"},
      {20, "bad record MAC"},
      {21, "decryption failed"},
      {22, "record overflow"},
      {30, "decompression failure"},
      {40, "handshake failure"},
      {42, "bad certificate"},
      {43, "unsupported certificate"},
      {44, "revoked certificate"},
      {45, "expired certificate"},
      {46, "unknown certificate"},
      {47, "illegal parameter"},
      {48, "unknown certificate authority"},
      {49, "access denied"},
      {50, "error decoding message"},
      {51, "error decrypting message"},
      {60, "export restriction"},
      {70, "protocol version not supported"},
      {71, "insufficient security level"},
      {80, "internal error"},
      {86, "inappropriate fallback"},
      {90, "user canceled"},
      {100, "no renegotiation"},
      {109, "missing extension"},
      {110, "unsupported extension"},
      {112, "unrecognized name"},
      {116, "certificate required"},
      {120, "no application protocol"},
  };
  std::string text = std::string(kRemoteError) + ": tls: ";
  for (const auto& n : kNames) {
    if (n.code == code) return text + n.text;
  }
  // Code 40 gives "remote error: tls: handshake failure", and code 200 gives "remote error: tls:
  // alert(200)".
  return text + "alert(" + std::to_string(code) + ")";
}

bool RewriteEarlyAlerts(std::string& bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // The first pass checks that the bytes are whole alert records back to back. Bytes 15 03 03 00
    // 02 02 28 form one record ending at position 7, equal to the size. An empty string passes
    // unchanged.
    if (bytes.size() - pos < 5 || static_cast<unsigned char>(bytes[pos]) != kRecordAlert) {
      return false;
    }
    const std::size_t len = static_cast<unsigned char>(bytes[pos + 3]) << 8 |
                            static_cast<unsigned char>(bytes[pos + 4]);
    pos += 5 + len;
  }
  if (pos != bytes.size()) return false;
  // Record boundaries were checked above, so each header read here lies within the string.
  for (pos = 0; pos < bytes.size();) {
    bytes[pos + 1] = static_cast<char>(kAlertRecordVersion >> 8);
    bytes[pos + 2] = static_cast<char>(kAlertRecordVersion & 0xff);
    pos += 5 + (static_cast<unsigned char>(bytes[pos + 3]) << 8 |
                static_cast<unsigned char>(bytes[pos + 4]));
  }
  return true;
}

}  // namespace velmora::httpserver::tls
