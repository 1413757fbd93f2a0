#pragma once
#include <asio/awaitable.hpp>
#include <cstdint>

#include "httpserver/reply_writer.h"
#include "httpserver/stream.h"

namespace velmora::httpserver {

// What the HTTP/2 side needs to know of the TLS connection for its two checks.
struct TlsState {
  int version = 0;            // e.g. 0x0303 for TLS 1.2
  uint16_t cipher_suite = 0;  // IANA number, e.g. 0xC02F
};

// Serves one HTTP/2 connection (after ALPN/NPN agreed "h2") until it ends. Every stream's request
// goes through Dispatch of router.h on its own coroutine on this connection's executor.
asio::awaitable<void> ServeHttp2(Stream& stream, const TlsState& tls, Handler& handler);

}  // namespace velmora::httpserver
