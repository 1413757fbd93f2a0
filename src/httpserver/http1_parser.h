#pragma once
// The pure HTTP/1.x request-head reader: bytes in, a request or a refusal out. No I/O.
#include <cstddef>
#include <string_view>

#include "httpserver/request.h"

namespace velmora::httpserver {

enum class HeadStatus {
  kComplete,  // `out` holds the request; `consumed` bytes of buf were the head
  kNeedMore,  // the head is not complete yet
  kBad,       // refused with 400; `reason` is "" for the plain reply, else the test's reason
};

struct HeadResult {
  HeadStatus status = HeadStatus::kNeedMore;
  std::size_t consumed = 0;
  std::string_view reason;  // points to a static text
};

// Reads one request head from the start of buf. at_eof: the stream has ended after buf (bytes
// that did not end in LF then count as a last line, and an unfinished head is malformed).
HeadResult ParseRequestHead(std::string_view buf, bool at_eof, Request& out);

}  // namespace velmora::httpserver
