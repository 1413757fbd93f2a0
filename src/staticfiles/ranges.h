#pragma once
// Byte ranges and conditional request headers of file replies: pure functions over header texts.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "httpserver/http/httpdate.h"

namespace velmora::staticfiles {

// A kept range always lies inside the file and has a length of at least 1.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  int64_t last() const { return start + length - 1; }
  bool operator==(const ByteRange&) const = default;
};

enum class RangeStatus {
  kOk,         // ranges holds the list (empty: send the whole file)
  kInvalid,    // "invalid range"
  kNoOverlap,  // "invalid range: failed to overlap"
};

struct RangeParse {
  RangeStatus status = RangeStatus::kOk;
  std::vector<ByteRange> ranges;
};

// Parses a "Range" value against a file of `size` bytes.
RangeParse ParseRange(std::string_view value, int64_t size);

// One entity tag read from the start of a text (white space trimmed first).
struct EntityTag {
  std::string_view tag;   // from the "W/" or the opening quote to the closing quote
  std::string_view rest;  // what follows the closing quote
  bool weak = false;
};
std::optional<EntityTag> ReadEntityTag(std::string_view text);

// Tag comparisons. An absent tag (nullopt) equals no tag.
bool StrongMatch(const std::optional<std::string_view>& a,
                 const std::optional<std::string_view>& b);
bool WeakMatch(const std::optional<std::string_view>& a, const std::optional<std::string_view>& b);

// The list scan of "If-Match" (strong) and "If-None-Match" (weak): true when it reaches "*" or a
// tag that matches `own` (the reply's tag; file replies never have one).
bool ListScanMatches(std::string_view value, bool strong,
                     const std::optional<std::string_view>& own = std::nullopt);

// The unset time (year 1) or exactly the Unix epoch: date tests and "Last-Modified" skip these.
bool IsUnsetOrEpoch(httpserver::Instant t);

enum class Decision { kNone, kHolds, kFails };

// The If-Modified-Since test: kFails means "not modified".
Decision IfModifiedSince(std::string_view method, std::string_view value,
                         httpserver::Instant mod_time);

// First values of the request's conditional fields; empty means absent.
struct ConditionalFields {
  std::string_view if_match;
  std::string_view if_unmodified_since;
  std::string_view if_none_match;
  std::string_view if_modified_since;
  std::string_view range;
  std::string_view if_range;
};

enum class Precondition { kProceed, kNotModified, kFailed };

struct PreconditionResult {
  Precondition outcome = Precondition::kProceed;
  std::string_view range;  // the "Range" value to use (empty: none), when proceeding
};

// Evaluates the preconditions in their fixed order for a file modified at mod_time.
PreconditionResult EvaluatePreconditions(std::string_view method, const ConditionalFields& f,
                                         httpserver::Instant mod_time);

// Sum of the range lengths, or -1 once it exceeds `limit` (no overflow on huge values).
int64_t SumLengthsUpTo(std::span<const ByteRange> ranges, int64_t limit);

// The exact length of a multipart body over these ranges with 60-character boundaries; -1 when
// it does not fit in 64 bits (only files within a few KiB of the largest size come near).
int64_t MultipartLength(std::span<const ByteRange> ranges, int64_t size,
                        std::string_view content_type);

}  // namespace velmora::staticfiles
