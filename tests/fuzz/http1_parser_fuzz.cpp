// Request heads from arbitrary bytes: whole, in pieces, and with the stream ending after them.
// The first byte picks the piece size; the reader must give the same answer either way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "httpserver/http1/http1_parser.h"

using velmora::httpserver::HeadResult;
using velmora::httpserver::HeadScan;
using velmora::httpserver::HeadStatus;
using velmora::httpserver::ParseRequestHead;
using velmora::httpserver::Request;

namespace {

// std::abort ends the run, which the fuzzing engine reports as a crash.
void Check(bool ok) {
  if (!ok) std::abort();
}

// Heads that are not complete are not checked here; complete ones must end at a "\n" inside the
// buffer and leave no "Host" field. Chunked must go with a length of -1, and the protocol must be
// HTTP/1 or major 2 with the method "PRI".
void CheckComplete(const HeadResult& res, std::string_view buf, const Request& r) {
  if (res.status != HeadStatus::kComplete) return;
  Check(res.consumed > 0 && res.consumed <= buf.size() && buf[res.consumed - 1] == '\n');
  Check(!r.header.Has("Host"));
  Check(r.chunked == (r.content_length == -1));
  Check(r.content_length >= -1);
  Check(r.proto_major == 1 || (r.proto_major == 2 && r.method == "PRI"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks a piece size from 1 to 16 (byte 35 gives 4); the remaining bytes are the
  // head.
  const std::size_t piece = 1 + data[0] % 16;
  const std::string_view buf(reinterpret_cast<const char*>(data + 1), size - 1);

  Request whole;
  const HeadResult one = ParseRequestHead(buf, false, whole);
  CheckComplete(one, buf, whole);

  Request inc;
  HeadScan scan;
  HeadResult res;
  // The first call sees an empty prefix; later ones grow by a piece, clamped at the buffer's end,
  // reusing the same scan state, until a result other than kNeedMore appears or the whole buffer
  // has been seen.
  for (std::size_t n = 0;; n = std::min(n + piece, buf.size())) {
    res = ParseRequestHead(buf.substr(0, n), false, inc, &scan);
    if (res.status != HeadStatus::kNeedMore || n == buf.size()) break;
  }
  Check(res.status == one.status && res.reason == one.reason && res.consumed == one.consumed);
  if (one.status == HeadStatus::kComplete) {
    Check(inc.url.path == whole.url.path &&
          inc.header.fields().size() == whole.header.fields().size());
  }

  Request at_end;
  // At the end of the stream a head must end up complete, with the same length as before, or bad,
  // never still waiting.
  const HeadResult eof = ParseRequestHead(buf, true, at_end);
  Check(eof.status != HeadStatus::kNeedMore);
  if (one.status == HeadStatus::kComplete) {
    Check(eof.status == HeadStatus::kComplete && eof.consumed == one.consumed);
  } else {
    Check(eof.status == HeadStatus::kBad);
  }
  return 0;
}
