#pragma once
#include <cstdint>

namespace velmora::httpserver {

// What the protocols above need to know of a TLS connection (HTTP/2 checks both).
struct TlsState {
  int version = 0;            // e.g. 0x0303 for TLS 1.2
  uint16_t cipher_suite = 0;  // IANA number, e.g. 0xC02F
};

}  // namespace velmora::httpserver
