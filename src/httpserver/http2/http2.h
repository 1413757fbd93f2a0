#pragma once
#include <asio/awaitable.hpp>
#include <cstdint>

#include "httpserver/http/reply_writer.h"
#include "httpserver/net/stream.h"
#include "httpserver/tls/tls_state.h"

namespace velmora::httpserver {

// Serves one HTTP/2 connection (after ALPN/NPN agreed "h2") until it ends. Every stream's request
// goes through Dispatch of router.h on its own coroutine on this connection's executor.
asio::awaitable<void> ServeHttp2(Stream& stream, const TlsState& tls, Handler& handler);

}  // namespace velmora::httpserver
