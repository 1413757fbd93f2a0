/*
 * Table-driven tests for the static-file helpers that parse Range headers, read entity tags, scan
 * tag lists, evaluate conditional-request preconditions and size multipart responses. Each test
 * builds a vector of cases and loops over it. SCOPED_TRACE tags each expectation with the case
 * input, so a failure names the row that broke. The helper F fills a ConditionalFields from
 * header-name pairs so that precondition rows can be written compactly.
 */
#include "staticfiles/ranges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::staticfiles {
namespace {

using httpserver::Instant;

// One ParseRange row: header value, entity size, expected status and expected ranges; each
// ByteRange is {start, length}, so "bytes=0-9" is {0, 10}.
struct RangeCase {
  std::string value;
  int64_t size;
  RangeStatus status;
  std::vector<ByteRange> ranges;
};

// With size 100, "bytes=-200" is clamped to the whole entity {0, 100}, and "bytes=0-999" is
// clamped to end 99, giving length 100. Unsatisfiable elements are dropped, and kNoOverlap appears
// only when none remain: "100-,0-0" still yields {0, 1}. Ranges come back in header order, neither
// sorted nor merged.
TEST(ParseRange, Table) {
  const auto kOk = RangeStatus::kOk;
  const auto kBad = RangeStatus::kInvalid;
  const auto kNone = RangeStatus::kNoOverlap;
  // An empty value or a list of only commas is kOk with no ranges, while a malformed prefix, sign
  // or number, or an overflowing number, is kInvalid.
  const std::vector<RangeCase> cases = {
      {"", 100, kOk, {}},
      {"bytes=0-9", 100, kOk, {{0, 10}}},
      {"bytes=-200", 100, kOk, {{0, 100}}},
      {"bytes=-1", 100, kOk, {{99, 1}}},
      {"bytes=50-", 100, kOk, {{50, 50}}},
      {"bytes=0-999", 100, kOk, {{0, 100}}},
      {"bytes=100-", 100, kNone, {}},
      {"bytes=100-,0-0", 100, kOk, {{0, 1}}},
      {"bytes=200-100", 100, kNone, {}},
      // A start past the end is passed over before its end text is read.
      {"bytes=100-abc", 100, kNone, {}},
      {"bytes=-0", 100, kNone, {}},
      {"bytes=0-0", 0, kNone, {}},
      {"bytes=-5", 0, kNone, {}},
      {"bytes=", 100, kOk, {}},
      {"bytes=,,", 100, kOk, {}},
      {"bytes= , ,", 100, kOk, {}},
      {"bytes=--5", 100, kBad, {}},
      {"bytes=5-2", 100, kBad, {}},
      {"bytes=abc", 100, kBad, {}},
      {"bytes=0-4,x", 100, kBad, {}},
      // The first invalid element decides, even after kept ranges or non-overlapping ones.
      {"bytes=0-4,100-,7", 100, kBad, {}},
      {"Bytes=0-4", 100, kBad, {}},
      {"bytes =0-4", 100, kBad, {}},
      {" bytes=0-4", 100, kBad, {}},
      {"items=0-4", 100, kBad, {}},
      {"bytes=0-4-5", 100, kBad, {}},
      {"bytes=-", 100, kBad, {}},
      {"bytes=0x1-2", 100, kBad, {}},
      {"bytes=99999999999999999999-", 100, kBad, {}},
      {"bytes=-99999999999999999999", 100, kBad, {}},
      {"bytes=0-9223372036854775807", 100, kOk, {{0, 100}}},
      {"bytes=- 3", 100, kOk, {{97, 3}}},
      {"bytes= 0 - 4 , 6-9", 100, kOk, {{0, 5}, {6, 4}}},
      {"bytes=+0-+4", 100, kOk, {{0, 5}}},
      {"bytes=-0-4", 100, kBad, {}},
      {"bytes=0--4", 100, kBad, {}},
      {"bytes=0-60,40-99", 100, kOk, {{0, 61}, {40, 60}}},
      {"bytes=20-29,0-9", 100, kOk, {{20, 10}, {0, 10}}},
      {"bytes=0-49,0-49", 100, kOk, {{0, 50}, {0, 50}}},
      // Unicode white space around elements and numbers: U+00A0, U+3000, U+2029, tab, VT.
      {"bytes=\xC2\xA0"
       "1-2\xE3\x80\x80,\t3\x0B-\xE2\x80\xA9"
       "4",
       100,
       kOk,
       {{1, 2}, {3, 2}}},
      // Not white space: U+200B and a lone continuation byte.
      {"bytes=\xE2\x80\x8B"
       "1-2",
       100,
       kBad,
       {}},
      {"bytes=1-2\x80", 100, kBad, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The status and the range list are both compared for every row, so a row expecting an error
    // also pins an empty range list.
    const RangeParse got = ParseRange(c.value, c.size);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.ranges, c.ranges);
  }
}

// Each row gives the input, whether a tag is found, the tag text including any "W/", the text left
// after it, and the weak flag.
TEST(ReadEntityTag, Table) {
  struct Case {
    std::string text;
    bool found;
    std::string tag;
    std::string rest;
    bool weak;
  };
  // Leading white space is skipped, and trailing white space is trimmed from rest. A space, tab or
  // DEL inside the quotes rejects the tag, as does a lower-case "w/", but bytes 0x80 and 0xFF are
  // kept. The tag ends at its second quote, so an adjacent tag stays in rest.
  const std::vector<Case> cases = {
      {"\"abc\"", true, "\"abc\"", "", false},
      {"  W/\"x y\"", false, "", "", false},
      {" W/\"xy\" ,rest ", true, "W/\"xy\"", " ,rest", true},
      {"\"\"", true, "\"\"", "", false},
      {"\"", false, "", "", false},
      {"\"abc", false, "", "", false},
      {"w/\"abc\"", false, "", "", false},
      {"abc", false, "", "", false},
      {"\"a\x7f\"", false, "", "", false},
      {"\"a\tb\"", false, "", "", false},
      {"\"!#~\x80\xff\"\"next\"", true, "\"!#~\x80\xff\"", "\"next\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ReadEntityTag(c.text);
    ASSERT_EQ(got.has_value(), c.found);
    if (!got) continue;
    EXPECT_EQ(got->tag, c.tag);
    EXPECT_EQ(got->rest, c.rest);
    EXPECT_EQ(got->weak, c.weak);
  }
}

// ListScanMatches is true once the scan reaches "*" or a tag that matches own; with no own tag,
// only "*" can match. The scan stops at the first element that is not a tag, so a later "*" is
// never seen.
TEST(ListScan, ReachesStarOrMatchingTag) {
  struct Case {
    std::string value;
    bool strong;
    std::optional<std::string> own;
    bool matches;
  };
  // strong selects the comparison: strong needs two non-weak, byte-equal tags, while weak ignores
  // "W/" but still compares case-sensitively.
  const std::vector<Case> cases = {
      {"*", true, std::nullopt, true},
      {"  *junk", false, std::nullopt, true},
      {",", false, std::nullopt, false},
      {" , ,*", false, std::nullopt, true},
      {"\"a\"", true, std::nullopt, false},
      {"\"a\", \"b\"", true, std::nullopt, false},
      {"\"a\",*", true, std::nullopt, true},
      {"\"a\"\"b\"*", true, std::nullopt, true},  // no comma needed between elements
      {"word,*", true, std::nullopt, false},      // the scan stops at the word
      {"\"a b\",*", true, std::nullopt, false},   // a space inside quotes: no tag
      {"\"a\",", false, std::nullopt, false},
      // Comparisons against a present tag: strong needs equal non-weak texts, weak drops "W/".
      {"\"x\", \"a\"", true, "\"a\"", true},
      {"W/\"a\"", true, "\"a\"", false},
      {"\"a\"", true, "W/\"a\"", false},
      {"W/\"a\"", false, "\"a\"", true},
      {"\"a\"", false, "W/\"a\"", true},
      {"\"A\"", false, "\"a\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The optional view points into the case's string, which lives as long as the loop iteration
    // that uses it.
    std::optional<std::string_view> own;
    if (c.own) own = *c.own;
    EXPECT_EQ(ListScanMatches(c.value, c.strong, own), c.matches);
  }
  // With no tags on either side, neither comparison matches.
  EXPECT_FALSE(StrongMatch(std::nullopt, std::nullopt));
  EXPECT_FALSE(WeakMatch(std::nullopt, std::nullopt));
}

// Conditional fields by their header names.
ConditionalFields F(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  ConditionalFields f;
  for (const auto& [name, value] : fields) {
    // Any name not listed falls through to if_range, and a repeated name overwrites the earlier
    // value.
    std::string_view* slot = name == "If-Match"              ? &f.if_match
                             : name == "If-Unmodified-Since" ? &f.if_unmodified_since
                             : name == "If-None-Match"       ? &f.if_none_match
                             : name == "If-Modified-Since"   ? &f.if_modified_since
                             : name == "Range"               ? &f.range
                                                             : &f.if_range;
    *slot = value;
  }
  return f;
}

// D is Sun, 06 Nov 1994 08:49:37 GMT.
constexpr int64_t kD = 784111777;
// kDText is kD written as an HTTP date; kBeforeD is one second earlier, used to test
// strictly-earlier comparisons.
constexpr const char* kDText = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* kBeforeD = "Sun, 06 Nov 1994 08:49:36 GMT";

// The rows pin the evaluation order. If-Match is checked before If-None-Match, and
// If-Unmodified-Since is ignored when If-Match is present. If-None-Match tags suppress
// If-Modified-Since. Date checks apply only to exact "GET" or "HEAD" and are skipped for an unset
// modification time.
TEST(Preconditions, Table) {
  struct Case {
    std::string name;
    std::string method;
    ConditionalFields f;
    Instant mod;
    Precondition outcome;
    std::string range;
  };
  const Instant d{kD, 0};
  // d_late is in the same second as d, so whole-second header dates still compare equal to it.
  const Instant d_late{kD, 900000000};
  // A zero instant counts as an unset modification time, which disables date comparisons.
  const Instant epoch{0, 0};
  const auto kGo = Precondition::kProceed;
  const auto k304 = Precondition::kNotModified;
  const auto k412 = Precondition::kFailed;
  auto ims = [](const char* v) { return F({{"If-Modified-Since", v}}); };
  // If-None-Match "*" gives 304 for GET and HEAD but 412 for other methods. Unparseable dates are
  // ignored.
  const std::vector<Case> cases = {
      {"nothing", "GET", {}, d, kGo, ""},
      {"ims equal", "GET", ims(kDText), d, k304, ""},
      {"ims equal head", "HEAD", ims(kDText), d, k304, ""},
      {"ims fraction counts as same second", "GET", ims(kDText), d_late, k304, ""},
      {"ims post", "POST", ims(kDText), d, kGo, ""},
      {"ims lower-case get", "get", ims(kDText), d, kGo, ""},
      {"ims one second before", "GET", ims(kBeforeD), d, kGo, ""},
      {"ims no date", "GET", ims("yesterday"), d, kGo, ""},
      {"ims epoch file", "GET", ims(kDText), epoch, kGo, ""},
      {"inm star get", "GET", F({{"If-None-Match", "*"}}), d, k304, ""},
      {"inm star head", "HEAD", F({{"If-None-Match", "*"}}), d, k304, ""},
      {"inm star post", "POST", F({{"If-None-Match", "*"}}), d, k412, ""},
      {"inm star delete", "DELETE", F({{"If-None-Match", "*"}}), d, k412, ""},
      {"inm tags skip ims", "GET",
       F({{"If-None-Match", "\"a\", W/\"b\""}, {"If-Modified-Since", kDText}}), d, kGo, ""},
      {"inm comma", "GET", F({{"If-None-Match", ","}}), d, kGo, ""},
      {"inm comma star", "GET", F({{"If-None-Match", ",*"}}), d, k304, ""},
      {"im star", "GET", F({{"If-Match", "*"}}), d, kGo, ""},
      {"im tag", "GET", F({{"If-Match", "\"a\""}}), d, k412, ""},
      {"im word", "GET", F({{"If-Match", "a"}}), d, k412, ""},
      {"im tag comma star", "GET", F({{"If-Match", "\"a\", *"}}), d, kGo, ""},
      {"ius before", "PUT", F({{"If-Unmodified-Since", kBeforeD}}), d, k412, ""},
      {"ius equal", "PUT", F({{"If-Unmodified-Since", kDText}}), d, kGo, ""},
      {"ius epoch file", "PUT", F({{"If-Unmodified-Since", kBeforeD}}), epoch, kGo, ""},
      {"ius beside im", "GET", F({{"If-Match", "*"}, {"If-Unmodified-Since", kBeforeD}}), d, kGo,
       ""},
      {"im fails before inm", "GET", F({{"If-Match", "\"a\""}, {"If-None-Match", "*"}}), d, k412,
       ""},
      {"range kept", "GET", F({{"Range", "bytes=0-9"}}), d, kGo, "bytes=0-9"},
      {"if-range same second", "GET", F({{"Range", "bytes=0-9"}, {"If-Range", kDText}}), d_late,
       kGo, "bytes=0-9"},
      {"if-range other date", "GET", F({{"Range", "bytes=0-9"}, {"If-Range", kBeforeD}}), d, kGo,
       ""},
      {"if-range tag", "GET", F({{"Range", "bytes=0-9"}, {"If-Range", " \"a\" junk"}}), d, kGo, ""},
      {"if-range no date", "GET", F({{"Range", "bytes=0-9"}, {"If-Range", "soon"}}), d, kGo, ""},
      {"if-range head ignored", "HEAD", F({{"Range", "bytes=0-9"}, {"If-Range", "\"a\""}}), d, kGo,
       "bytes=0-9"},
      {"if-range post ignored", "POST", F({{"Range", "bytes=0-9"}, {"If-Range", "soon"}}), d, kGo,
       "bytes=0-9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PreconditionResult got = EvaluatePreconditions(c.method, c.f, c.mod);
    EXPECT_EQ(got.outcome, c.outcome);
    // range is only meaningful when the request proceeds, so it is checked only then.
    if (got.outcome == Precondition::kProceed) {
      EXPECT_EQ(got.range, c.range);
    }
  }
}

// Both the zero instant and the large negative whole-second value count as unset; any nonzero
// nanoseconds or seconds otherwise do not.
TEST(Preconditions, UnsetTimes) {
  EXPECT_TRUE(IsUnsetOrEpoch({0, 0}));
  EXPECT_TRUE(IsUnsetOrEpoch({-62135596800, 0}));
  EXPECT_FALSE(IsUnsetOrEpoch({0, 500000000}));
  EXPECT_FALSE(IsUnsetOrEpoch({1, 0}));
}

// MultipartLength counts part heads, delimiters and range bodies for the given content type.
// SumLengthsUpTo returns the total of the range lengths, or -1 when the total exceeds the limit,
// as with 61 + 60 > 100. It also returns -1 when adding two INT64_MAX lengths would overflow,
// rather than wrapping.
TEST(MultipartLength, CountsHeadsDelimitersAndRanges) {
  const std::vector<ByteRange> two = {{0, 10}, {20, 10}};
  EXPECT_EQ(MultipartLength(two, 100, "text/html; charset=utf-8"), 364);
  EXPECT_EQ(SumLengthsUpTo(two, 100), 20);
  const std::vector<ByteRange> too_much = {{0, 61}, {40, 60}};
  EXPECT_EQ(SumLengthsUpTo(too_much, 100), -1);
  const int64_t big = INT64_MAX;
  const std::vector<ByteRange> huge = {{0, big}, {0, big}};
  EXPECT_EQ(SumLengthsUpTo(huge, big), -1);
}

}  // namespace
}  // namespace velmora::staticfiles
