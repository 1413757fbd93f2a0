#pragma once
#include <string>
#include <string_view>

#include "httpserver/reply_writer.h"
#include "platform/error.h"

namespace velmora::httpserver {

// The listening socket and the accept loop, shared by plain HTTP and HTTPS: opens the socket
// on addr (address/port/lookup/socket-step texts), then accepts on the calling thread with the
// back-off, applies the connection settings and hands each connection to `start` on a worker
// (one asio::io_context per hardware thread, round robin). Returns only with the error that
// ended it. The owner of this module gives the exact signature; see listener.cpp.

// Listens over plain HTTP on addr ("ip:port") and serves every connection with HTTP/1.x through
// the handler. Returns only with the error that ended it.
platform::Error ListenAndServe(std::string_view addr, Handler& handler);

}  // namespace velmora::httpserver
