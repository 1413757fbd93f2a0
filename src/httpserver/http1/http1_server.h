#pragma once
#include <asio/awaitable.hpp>
#include <memory>

#include "httpserver/http/reply_writer.h"
#include "httpserver/http1/http1_reply_writer.h"
#include "httpserver/net/stream.h"

namespace velmora::httpserver {

// What an HTTP/1.x connection keeps between requests: its read-ahead bytes (released while
// idle) and whether the last request was a POST. For callers that wait for readability without
// a coroutine of their own, so that an idle connection costs next to nothing.
class Http1Connection {
 public:
  Http1Connection(Stream& stream, Handler& handler);
  // Call when the stream is readable: serves requests while bytes are at hand. True: the
  // connection is idle and open (call again once readable); false: it has been closed.
  asio::awaitable<bool> ServeReady();

 private:
  ConnInput in_;
  Handler& handler_;
  bool after_post_ = false;
};

}  // namespace velmora::httpserver
