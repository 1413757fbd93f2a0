#pragma once
// Plain HTTP: the listener's connections served with HTTP/1.x.
#include <string_view>

#include "base/error.h"
#include "httpserver/http/reply_writer.h"

namespace velmora::httpserver {

// Listens over plain HTTP on addr ("ip:port") and serves every connection with HTTP/1.x through
// the handler. Returns only with the error that ended it.
platform::Error ListenAndServe(std::string_view addr, Handler& handler);

}  // namespace velmora::httpserver
