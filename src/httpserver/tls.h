#pragma once
#include <string_view>

#include "httpserver/reply_writer.h"
#include "platform/error.h"

namespace velmora::httpserver {

// Listens over HTTPS: HTTP/2 preparation (off when VELMORA_DEBUG holds "http2server=0"), TLS
// configuration, certificate pair (always loaded, before any socket), then the accept loop.
platform::Error ListenAndServeTLS(std::string_view addr, std::string_view cert_file,
                                  std::string_view key_file, Handler& handler);

}  // namespace velmora::httpserver
