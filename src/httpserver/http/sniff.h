#pragma once
#include <string_view>

namespace velmora::httpserver {

// The media type sniffed from the first 512 bytes of a body; never empty, allocates nothing.
std::string_view SniffContentType(std::string_view data);

}  // namespace velmora::httpserver
