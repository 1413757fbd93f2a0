#pragma once
#include <string_view>

namespace velmora::httpserver {

// The reason phrase of a status code; empty for a code outside the table.
std::string_view StatusText(int code);
// Statuses that allow a body: all but 100-199, 204 and 304.
inline bool StatusAllowsBody(int code) {
  return !((code >= 100 && code <= 199) || code == 204 || code == 304);
}

}  // namespace velmora::httpserver
