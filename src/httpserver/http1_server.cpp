#include "httpserver/http1_server.h"

namespace velmora::httpserver {

// The connection loop lands next; until then a connection is closed at once.
asio::awaitable<void> ServeHttp1(Stream& stream, Handler&) { co_await stream.Close(); }

}  // namespace velmora::httpserver
