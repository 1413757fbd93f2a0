#pragma once
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "httpserver/http/reply_writer.h"
#include "httpserver/tls/tls_context.h"

namespace velmora::httpserver {

// True unless VELMORA_DEBUG (comma-separated debugging settings) holds "http2server=0".
bool Http2Enabled(const char* debug_settings);

// The handshake and the hand-over of one accepted connection, on its own coroutine: a failed
// handshake is logged ("http: TLS handshake error from %s: %v"); then HTTP/1.x for no protocol,
// "http/1.1" or "http/1.0", HTTP/2 for "h2" when it is prepared, and a close for anything else.
asio::awaitable<void> ServeTlsConnection(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                         std::shared_ptr<const TlsContext> context,
                                         Handler& handler);

// Listens over HTTPS: HTTP/2 preparation (off when VELMORA_DEBUG holds "http2server=0"), TLS
// configuration, certificate pair (always loaded, before any socket), then the accept loop.
platform::Error ListenAndServeTLS(std::string_view addr, std::string_view cert_file,
                                  std::string_view key_file, Handler& handler);

}  // namespace velmora::httpserver
