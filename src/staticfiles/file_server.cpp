#include "staticfiles/file_server.h"

namespace velmora::staticfiles {

asio::awaitable<void> FileServer::Serve(httpserver::ReplyWriter& w, httpserver::Request&) {
  co_await httpserver::ErrorReply(w, "500 Internal Server Error", 500);
}

}  // namespace velmora::staticfiles
