#pragma once
// Pure pieces of the HTTP/2 connection, exposed for the unit tests.
#include <cstdint>
#include <string>
#include <string_view>

#include "httpserver/http/request.h"

namespace velmora::httpserver::http2_internal {

// A GOAWAY frame for last stream 0 with the error code and the debug data.
std::string GoAwayFrame(uint32_t error_code, std::string_view debug);

// The debug data of the GOAWAY that refuses HTTP/2 over this TLS version and cipher suite, or an
// empty text when both are acceptable.
std::string TlsRefusal(int version, uint16_t cipher_suite);

// The name of an HTTP/2 error code ("PROTOCOL_ERROR").
std::string ErrorCodeName(uint32_t code);

// Splits a ":path" into the percent-decoded path and the raw query (as for an origin-form
// target); false when a "%" is not followed by two hexadecimal digits.
bool ParseRequestPath(std::string_view target, Url& url);

// A handler's "Content-Length": decimal digits only (white space around them allowed), at most
// 9,223,372,036,854,775,807.
bool ParseContentLength(std::string_view v, int64_t& out);

}  // namespace velmora::httpserver::http2_internal
