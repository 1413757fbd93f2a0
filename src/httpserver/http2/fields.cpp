// Field rules of the HTTP/2 side: request fields as received, reply fields as sent.
#include "httpserver/http2/session.h"

namespace velmora::httpserver::http2_detail {

std::string_view TrimSpace(std::string_view v) {
  return platform::TrimBlanks(v, platform::Blanks::kSpaceTab);
}

bool IsConnectionSpecific(std::string_view canonical) {
  return canonical == "Connection" || canonical == "Keep-Alive" ||
         canonical == "Proxy-Connection" || canonical == "Transfer-Encoding" ||
         canonical == "Upgrade";
}

std::string_view LowerCaseLiteral(std::string_view canonical) {
  // The names a file reply carries, picked by length first.
  switch (canonical.size()) {
    case 4:
      if (canonical == "Date") return "date";
      break;
    case 8:
      if (canonical == "Location") return "location";
      break;
    case 12:
      if (canonical == "Content-Type") return "content-type";
      break;
    case 13:
      if (canonical == "Last-Modified") return "last-modified";
      if (canonical == "Accept-Ranges") return "accept-ranges";
      if (canonical == "Content-Range") return "content-range";
      break;
    case 14:
      if (canonical == "Content-Length") return "content-length";
      break;
    case 22:
      if (canonical == "X-Content-Type-Options") return "x-content-type-options";
      break;
    default:
      break;
  }
  return {};
}

// Adds a received field as Header::Add does, canonicalising the name into `canonical` first so
// that the header looks it up by exact comparison.
void AddRequestField(Header& h, std::string_view name, std::string_view value,
                     std::string& canonical) {
  if (!CanonicalizeInto(name, canonical)) {
    h.Add(name, value);  // kept as it is: not a name to canonicalise
    return;
  }
  if (Header::Field* f = h.FindCanonical(canonical)) {
    h.AddValue(*f, value);
    return;
  }
  h.AddField(canonical, value);
}

}  // namespace velmora::httpserver::http2_detail
