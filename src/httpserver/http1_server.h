#pragma once
#include <asio/awaitable.hpp>

#include "httpserver/reply_writer.h"
#include "httpserver/stream.h"

namespace velmora::httpserver {

// Serves one HTTP/1.x connection until it is closed: request heads, refusals, Expect, dispatch
// (through Dispatch of router.h), reply finishing, body drain, keep or close. Closes the stream.
asio::awaitable<void> ServeHttp1(Stream& stream, Handler& handler);

}  // namespace velmora::httpserver
