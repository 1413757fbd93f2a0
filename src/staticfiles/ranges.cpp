/*
 * Parses "Range" values into byte ranges clipped to a file size, reads entity tags, decides the
 * conditional request fields, and sizes multipart replies; every function is pure over its
 * arguments. ParseRange walks comma-separated elements and either keeps each one as a ByteRange or
 * sets a status that clears the list. EvaluatePreconditions checks the fields in a fixed order:
 * If-Match, or else If-Unmodified-Since; then If-None-Match, or else If-Modified-Since; then
 * If-Range. Tag fields go through ListScanMatches, ReadEntityTag and the two match functions, and
 * date fields through ParseHttpDate. SumLengthsUpTo and MultipartLength total lengths with
 * overflow checks.
 */
#include "staticfiles/ranges.h"

#include <limits>

#include "base/utf8.h"

namespace velmora::staticfiles {
namespace {

// Compared case-sensitively at the very start of the value, so "Bytes=0-1" or " bytes=0-1" is
// invalid.
constexpr std::string_view kBytesPrefix = "bytes=";

using platform::TrimUnicodeSpace;

// Only ASCII space, tab, CR and LF, unlike the Unicode trimming used on range elements.
bool IsTagSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimTagSpace(std::string_view s) {
  while (!s.empty() && IsTagSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsTagSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A signed 64-bit decimal: optional sign, one or more digits, nothing else. Negative values are
// refused like malformed ones.
std::optional<int64_t> ParseCount(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare sign or an empty text is refused.
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that the most negative value fits too.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Refuses when v * 10 - d would go below kMin; the negative quotient truncates toward zero, so
    // the test is exact. With v = -922337203685477580, d = 8 just fits, giving kMin; d = 9 is
    // refused.
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  // "-0" and "+0" both give 0; any other negative value is refused.
  if (negative) return v == 0 ? std::optional<int64_t>(0) : std::nullopt;
  // kMin is the digits 9223372036854775808, which has no positive 64-bit form.
  if (v == kMin) return std::nullopt;
  return -v;
}

// Gives 1 for 0 and for any negative value, because the loop is never entered; 1000 gives 4.
int DecimalDigits(int64_t v) {
  int n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

bool IsGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

}  // namespace

// An empty value gives kOk with no ranges. Ranges are kept in input order, with no merging or
// sorting, so overlapping or repeated ranges stay.
RangeParse ParseRange(std::string_view value, int64_t size) {
  RangeParse out;
  if (value.empty()) return out;
  if (value.substr(0, kBytesPrefix.size()) != kBytesPrefix) {
    out.status = RangeStatus::kInvalid;
    return out;
  }
  std::string_view rest = value.substr(kBytesPrefix.size());
  bool no_overlap = false;
  while (true) {
    const std::size_t comma = rest.find(',');
    // With no comma, substr(0, npos) takes the rest; empty elements, as in "bytes=0-1,,5-" or a
    // trailing comma, are skipped.
    const std::string_view element = TrimUnicodeSpace(rest.substr(0, comma));
    if (!element.empty()) {
      const std::size_t dash = element.find('-');
      if (dash == std::string_view::npos) {
        out.status = RangeStatus::kInvalid;
        out.ranges.clear();
        return out;
      }
      const std::string_view start_text = TrimUnicodeSpace(element.substr(0, dash));
      const std::string_view end_text = TrimUnicodeSpace(element.substr(dash + 1));
      std::optional<ByteRange> kept;
      bool invalid = false;
      if (start_text.empty()) {
        // Suffix range: the last N bytes.
        if (auto n = ParseCount(end_text)) {
          // The count is clipped to the size: "-500" on a 300-byte file keeps {0, 300}, and "-0"
          // or any suffix on an empty file keeps nothing.
          int64_t count = *n > size ? size : *n;
          if (count == 0) {
            no_overlap = true;
          } else {
            kept = ByteRange{size - count, count};
          }
        } else {
          invalid = true;
        }
      } else if (auto start = ParseCount(start_text)) {
        // On a 10-byte file, "12-abc" counts as no overlap, not invalid.
        if (*start >= size) {
          // Passed over before the end text is looked at.
          no_overlap = true;
        } else if (end_text.empty()) {
          // An open end runs to the last byte: "5-" on 10 bytes keeps {5, 5}.
          kept = ByteRange{*start, size - *start};
        } else if (auto end = ParseCount(end_text); end && *end >= *start) {
          // The end is clipped to the last byte: "2-99" on 10 bytes keeps {2, 8}; an end before
          // the start falls to invalid.
          const int64_t last = *end >= size ? size - 1 : *end;
          kept = ByteRange{*start, last - *start + 1};
        } else {
          invalid = true;
        }
      } else {
        invalid = true;
      }
      if (invalid) {
        out.status = RangeStatus::kInvalid;
        out.ranges.clear();
        return out;
      }
      if (kept) out.ranges.push_back(*kept);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // kNoOverlap needs every element to miss; one kept range leaves the status kOk.
  if (out.ranges.empty() && no_overlap) out.status = RangeStatus::kNoOverlap;
  return out;
}

std::optional<EntityTag> ReadEntityTag(std::string_view text) {
  text = TrimTagSpace(text);
  std::size_t i = 0;
  EntityTag t;
  if (text.size() >= 2 && text[0] == 'W' && text[1] == '/') {
    t.weak = true;
    i = 2;
  }
  // Needs an opening quote and at least one byte after it; i is 2 only when the size is at least
  // 2, so the subtraction cannot wrap.
  if (text.size() - i < 2 || text[i] != '"') return std::nullopt;
  for (std::size_t j = i + 1; j < text.size(); ++j) {
    const auto c = static_cast<unsigned char>(text[j]);
    if (c == '"') {
      // The tag keeps any "W/" and both quotes; rest is left untrimmed: `W/"ab" , "c"` gives
      // `W/"ab"` and ` , "c"`.
      t.tag = text.substr(0, j + 1);
      t.rest = text.substr(j + 1);
      return t;
    }
    // Allowed bytes are all visible ASCII except the quote, plus every byte from 0x80 up; space or
    // a control byte refuses the tag, as does a missing closing quote.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return std::nullopt;
  }
  return std::nullopt;
}

bool StrongMatch(const std::optional<std::string_view>& a,
                 const std::optional<std::string_view>& b) {
  // A nullopt on either side never matches, so a comparison with the default own tag is always
  // false.
  if (!a || !b) return false;
  auto weak = [](std::string_view s) { return s.substr(0, 2) == "W/"; };
  return *a == *b && !weak(*a) && !weak(*b);
}

bool WeakMatch(const std::optional<std::string_view>& a, const std::optional<std::string_view>& b) {
  if (!a || !b) return false;
  // Only one leading "W/" is stripped from each side, so `W/"a"` matches `"a"`.
  auto bare = [](std::string_view s) { return s.substr(0, 2) == "W/" ? s.substr(2) : s; };
  return bare(*a) == bare(*b);
}

// Since own defaults to nullopt, callers that pass no tag can only match through "*", e.g. `"a",
// *` gives true and `"a"` gives false.
bool ListScanMatches(std::string_view value, bool strong,
                     const std::optional<std::string_view>& own) {
  while (true) {
    value = TrimTagSpace(value);
    if (value.empty()) return false;
    if (value[0] == ',') {
      value.remove_prefix(1);
      continue;
    }
    if (value[0] == '*') return true;
    const auto tag = ReadEntityTag(value);
    // An unreadable element ends the scan with false, even if a "*" follows it.
    if (!tag) return false;
    if (strong ? StrongMatch(tag->tag, own) : WeakMatch(tag->tag, own)) return true;
    value = tag->rest;
  }
}

bool IsUnsetOrEpoch(httpserver::Instant t) {
  // 0001-01-01 00:00:00 UTC in Unix seconds.
  constexpr int64_t kUnsetSeconds = -62135596800;
  // A time with a nonzero nsec counts as set, even one nanosecond past either moment.
  return t.nsec == 0 && (t.sec == 0 || t.sec == kUnsetSeconds);
}

Decision IfModifiedSince(std::string_view method, std::string_view value,
                         httpserver::Instant mod_time) {
  // kNone when the field is empty, the method is not exactly GET or HEAD, the file time is unset
  // or epoch, or the date does not parse.
  if (value.empty() || !IsGetOrHead(method) || IsUnsetOrEpoch(mod_time)) return Decision::kNone;
  const auto date = httpserver::ParseHttpDate(value);
  if (!date) return Decision::kNone;
  return httpserver::ModifiedAtOrBefore(mod_time, *date) ? Decision::kFails : Decision::kHolds;
}

PreconditionResult EvaluatePreconditions(std::string_view method, const ConditionalFields& f,
                                         httpserver::Instant mod_time) {
  PreconditionResult out;
  if (!f.if_match.empty()) {
    // With own left as nullopt, only a "*" in If-Match lets the request pass.
    if (!ListScanMatches(f.if_match, /*strong=*/true)) {
      out.outcome = Precondition::kFailed;
      return out;
    }
  } else if (!f.if_unmodified_since.empty() && !IsUnsetOrEpoch(mod_time)) {
    const auto date = httpserver::ParseHttpDate(f.if_unmodified_since);
    if (date && !httpserver::ModifiedAtOrBefore(mod_time, *date)) {
      out.outcome = Precondition::kFailed;
      return out;
    }
  }
  if (!f.if_none_match.empty()) {
    if (ListScanMatches(f.if_none_match, /*strong=*/false)) {
      // A match stops GET and HEAD with kNotModified and any other method with kFailed.
      out.outcome = IsGetOrHead(method) ? Precondition::kNotModified : Precondition::kFailed;
      return out;
    }
  } else if (IfModifiedSince(method, f.if_modified_since, mod_time) == Decision::kFails) {
    out.outcome = Precondition::kNotModified;
    return out;
  }
  out.range = f.range;
  // If-Range is weighed only for GET with a Range; otherwise the Range value passes through
  // unchanged.
  if (!out.range.empty() && method == "GET" && !f.if_range.empty()) {
    if (const auto tag = ReadEntityTag(f.if_range)) {
      // The reply has no entity tag, so the strong comparison cannot succeed.
      if (!StrongMatch(tag->tag, std::nullopt)) out.range = {};
    } else {
      const auto date = httpserver::ParseHttpDate(f.if_range);
      // Only whole seconds are compared, so a file at 1000 s plus 500 ms keeps the range for a
      // date of 1000 s.
      if (!date || date->sec != mod_time.sec) out.range = {};
    }
  }
  return out;
}

int64_t SumLengthsUpTo(std::span<const ByteRange> ranges, int64_t limit) {
  int64_t sum = 0;
  for (const ByteRange& r : ranges) {
    // Compares against limit - sum instead of adding, so no sum can overflow: lengths 6 and 5
    // under a limit of 10 stop at the second one with -1. An empty list gives 0.
    if (r.length > limit - sum) return -1;
    sum += r.length;
  }
  return sum;
}

int64_t MultipartLength(std::span<const ByteRange> ranges, int64_t size,
                        std::string_view content_type) {
  // "--" boundary CRLF, then CRLF "--" boundary CRLF before every later part.
  constexpr int64_t kFirstDelimiter = 2 + 60 + 2;
  constexpr int64_t kLaterDelimiter = 2 + kFirstDelimiter;
  // "Content-Range: bytes " "-" "/" CRLF, "Content-Type: " CRLF, and the empty line.
  constexpr int64_t kPartHead = 21 + 1 + 1 + 2 + 14 + 2 + 2;
  // CRLF "--" boundary "--" CRLF.
  constexpr int64_t kClose = 2 + 2 + 60 + 2 + 2;
  static_assert(kFirstDelimiter == 64 && kLaterDelimiter == 66 && kPartHead == 43 && kClose == 68);
  int64_t total = kClose;
  // The per-part bytes shared by every part: head text, the digits of the total size after "/",
  // and the type; "text/plain" on a 100-byte file gives 43 + 3 + 10 = 56.
  const int64_t fixed = kPartHead + DecimalDigits(size) + static_cast<int64_t>(content_type.size());
  bool first = true;
  for (const ByteRange& r : ranges) {
    const int64_t part = (first ? kFirstDelimiter : kLaterDelimiter) + fixed +
                         DecimalDigits(r.start) + DecimalDigits(r.last());
    first = false;
    // For a single range {0, 10} from that example, the part is 64 + 56 + 1 + 1 = 122 and the
    // total is 68 + 122 + 10 = 200; with no ranges it is 68.
    if (__builtin_add_overflow(total, part, &total) ||
        __builtin_add_overflow(total, r.length, &total)) {
      return -1;
    }
  }
  return total;
}

}  // namespace velmora::staticfiles
