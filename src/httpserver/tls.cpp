/*
 * Defines ListenAndServeTLS; it ignores every argument and returns a fixed platform error.
 */
#include "httpserver/tls.h"

namespace velmora::httpserver {

platform::Error ListenAndServeTLS(std::string_view, std::string_view, std::string_view, Handler&) {
  return platform::Error{"listening over HTTPS is not built yet"};
}

}  // namespace velmora::httpserver
