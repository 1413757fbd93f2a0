/*
 * Plain-HTTP entry point; returns an error without opening any socket.
 */
#include "httpserver/listener.h"

namespace velmora::httpserver {

platform::Error ListenAndServe(std::string_view, Handler&) {
  return platform::Error{"listening over HTTP is not built yet"};
}

}  // namespace velmora::httpserver
