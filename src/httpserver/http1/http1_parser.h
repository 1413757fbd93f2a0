#pragma once
// The pure HTTP/1.x request-head reader: bytes in, a request or a refusal out. No I/O.
#include <cstddef>
#include <string_view>

#include "httpserver/http/request.h"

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

// What the reader learned about a head that is still arriving. The caller keeps one per head
// (reset to {} when a new head begins) and passes it with a buffer that only grew at its end
// since the last call, so that a head arriving in many small reads is scanned once, not once
// per read. Malformed lines are refused as soon as they are seen, before the head is complete.
struct HeadScan {
  std::size_t line_start = 0;   // start of the line not yet complete
  std::size_t search_from = 0;  // no LF between line_start and here
  std::size_t fields_start = 0;
  bool request_line_read = false;
  bool request_line_checked = false;
  bool in_field = false;    // a field line was seen (lines starting with SP or HT continue it)
  bool colon_seen = false;  // the current field line, with its continuations, holds a ":"
};

// Reads one request head from the start of buf. at_eof: the stream has ended after buf (an
// unfinished head is then malformed; an empty buf too, which the caller answers with nothing).
// `scan` may be null when buf is read in one piece.
HeadResult ParseRequestHead(std::string_view buf, bool at_eof, Request& out,
                            HeadScan* scan = nullptr);

}  // namespace velmora::httpserver
