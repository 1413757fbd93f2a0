/*
 * Pure helpers for an HTTP/2 connection: they build a GOAWAY frame's bytes, choose the debug text
 * that refuses a TLS setup, name error codes, and parse a request's ":path" and a handler's
 * Content-Length, each working only on its arguments.
 */
#include "httpserver/http2/http2_internal.h"

#include "httpserver/http2/session.h"

namespace velmora::httpserver::http2_internal {

using http2_detail::kErrorCodeNames;
using http2_detail::kMinTlsVersion;
using http2_detail::kProhibitedSuite;
using http2_detail::kProhibitedSuites;
using http2_detail::kTlsVersionTooLow;
using http2_detail::TrimSpace;

std::string GoAwayFrame(uint32_t error_code, std::string_view debug) {
  // The payload is the 4-byte last stream id, the 4-byte error code and the debug text, so 19
  // debug bytes give a length of 27 in the 24-bit length field.
  const std::size_t len = 8 + debug.size();
  std::string f;
  f.reserve(9 + len);
  f.push_back(static_cast<char>((len >> 16) & 0xff));
  f.push_back(static_cast<char>((len >> 8) & 0xff));
  f.push_back(static_cast<char>(len & 0xff));
  f.push_back(static_cast<char>(NGHTTP2_GOAWAY));
  f.push_back(0);     // flags
  f.append(4, '\0');  // stream 0
  f.append(4, '\0');  // last stream 0
  // The error code goes big-endian, most significant byte first.
  for (int shift = 24; shift >= 0; shift -= 8)
    f.push_back(static_cast<char>((error_code >> shift) & 0xff));
  f.append(debug);
  return f;
}

std::string TlsRefusal(int version, uint16_t cipher_suite) {
  if (version < kMinTlsVersion) return std::string(kTlsVersionTooLow);
  for (uint16_t s : kProhibitedSuites) {
    if (s == cipher_suite) {
      char hex[8];
      // The suite is shown in lower-case hex without leading zeros: 0x002F gives "2f".
      std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(cipher_suite));
      return std::string(kProhibitedSuite) + hex;
    }
  }
  return std::string();
}

std::string ErrorCodeName(uint32_t code) {
  // Codes 0 to 13 index the name table, and larger ones get a numeric text.
  if (code < std::size(kErrorCodeNames)) return std::string(kErrorCodeNames[code]);
  return "unknown error code " + std::to_string(code);
}

bool ParseRequestPath(std::string_view target, Url& url) {
  if (target == "*") {
    url.path = "*";
    return true;
  }
  std::string_view path = target;
  const auto q = target.find('?');
  // Only the first "?" splits. The query stays undecoded, and force_query marks it present even
  // when empty: "/a?" gives an empty raw_query.
  if (q != std::string_view::npos) {
    path = target.substr(0, q);
    url.raw_query.assign(target.substr(q + 1));
    url.force_query = true;
  }
  url.path.clear();
  return platform::AppendPercentDecoded(path, url.path);
}

bool ParseContentLength(std::string_view v, int64_t& out) {
  // Nineteen digits is enough for the largest int64 value.
  return platform::ParseLengthDigits(TrimSpace(v), {.max_digits = 19}, out);
}

}  // namespace velmora::httpserver::http2_internal
