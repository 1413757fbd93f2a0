// Range values and conditional fields against a file size taken from the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "staticfiles/ranges.h"

using velmora::staticfiles::ByteRange;
using velmora::staticfiles::ConditionalFields;

namespace {

// Next line of the input (up to "\n"), or what is left.
std::string_view NextLine(std::string_view& in) {
  const std::size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  // Without a newline the rest is taken whole, and later calls return empty texts, which read as
  // absent fields.
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t raw;
  std::memcpy(&raw, data, 8);
  // Small sizes most of the time, huge ones sometimes.
  const int64_t file_size =
      (raw & 1) ? static_cast<int64_t>(raw >> 1) : static_cast<int64_t>((raw >> 1) % 1000);
  std::string_view in(reinterpret_cast<const char*>(data + 8), size - 8);

  ConditionalFields f;
  // Lines in order: method, Range, If-Range, If-Match, If-Unmodified-Since, If-None-Match,
  // If-Modified-Since.
  const std::string_view method = NextLine(in);
  f.range = NextLine(in);
  f.if_range = NextLine(in);
  f.if_match = NextLine(in);
  f.if_unmodified_since = NextLine(in);
  f.if_none_match = NextLine(in);
  f.if_modified_since = NextLine(in);

  const auto parsed = velmora::staticfiles::ParseRange(f.range, file_size);
  // Each kept range must satisfy the ByteRange invariant: inside the file and at least one byte
  // long.
  if (parsed.status != velmora::staticfiles::RangeStatus::kOk && !parsed.ranges.empty()) abort();
  for (const ByteRange& r : parsed.ranges) {
    if (r.start < 0 || r.length < 1 || r.start >= file_size || r.length > file_size - r.start) {
      abort();
    }
  }
  // Sized only when two or more ranges fit within the file size; the method line stands in as the
  // content type, and a result of 0 would mean nothing was counted.
  if (velmora::staticfiles::SumLengthsUpTo(parsed.ranges, file_size) >= 0 &&
      parsed.ranges.size() > 1 &&
      velmora::staticfiles::MultipartLength(parsed.ranges, file_size, method) == 0) {
    abort();
  }

  if (const auto tag = velmora::staticfiles::ReadEntityTag(f.if_match)) {
    if (tag->tag.size() < 2 || tag->tag.back() != '"') abort();
  }
  // The result is discarded; the scan only has to finish without fault.
  velmora::staticfiles::ListScanMatches(f.if_none_match, false);

  // Whole seconds below 4000000000 with nsec 0; 0 gives the epoch, which the date tests skip.
  const velmora::httpserver::Instant mod{static_cast<int64_t>(raw % 4000000000), 0};
  const auto pre = velmora::staticfiles::EvaluatePreconditions(method, f, mod);
  // When proceeding, the range is either dropped or exactly the request's Range value.
  if (!pre.range.empty() && pre.range != f.range) abort();
  return 0;
}
