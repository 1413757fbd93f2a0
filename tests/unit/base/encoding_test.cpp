/*
 * Unit tests for base/encoding: length digits under two rule sets, percent decoding and escaping,
 * and blank trimming. Each test runs a table of cases or fixed texts and compares results with
 * expected values.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace velmora::platform {
namespace {

TEST(LengthDigits, EachRuleTakesOnlyItsOwnForms) {
  // From the cases: the first rule takes a "+" sign and any count of digits, and the second
  // refuses "+" and twenty digits; both refuse a value above INT64_MAX.
  const LengthDigits http1{.plus_sign = true};
  const LengthDigits http2{.max_digits = 19};
  struct Case {
    const char* text;
    bool http1_ok, http2_ok;
    int64_t want;
  } cases[] = {
      {"0", true, true, 0},
      {"+12", true, false, 12},
      {"9223372036854775807", true, true, INT64_MAX},
      {"9223372036854775808", false, false, 0},
      {"00000000000000000001", true, false, 1},  // 20 digits
      {"", false, false, 0},
      {"+", false, false, 0},
      {"-1", false, false, 0},
      {"1 ", false, false, 0},
      {"0x10", false, false, 0},
  };
  for (const auto& c : cases) {
    // The value is checked only on success; what the call leaves in it on failure is not tested.
    int64_t v = -7;
    EXPECT_EQ(ParseLengthDigits(c.text, http1, v), c.http1_ok) << c.text;
    if (c.http1_ok) {
      EXPECT_EQ(v, c.want) << c.text;
    }
    v = -7;
    EXPECT_EQ(ParseLengthDigits(c.text, http2, v), c.http2_ok) << c.text;
    if (c.http2_ok) {
      EXPECT_EQ(v, c.want) << c.text;
    }
  }
}

TEST(PercentForms, DecodingAndEscaping) {
  using namespace std::string_literals;
  struct Case {
    const char* in;
    bool ok;
    std::string want;
  } cases[] = {
      {"/a%20b", true, "/a b"},    {"%2f%2F", true, "//"},
      {"plain", true, "plain"},    {"%", false, ""},
      {"%4", false, ""},           {"a%4g", false, ""},
      {"%00%ff", true, "\0\xff"s},
  };
  for (const auto& c : cases) {
    // Starts at "x" to show decoding appends to the output rather than replacing it.
    std::string out = "x";
    EXPECT_EQ(AppendPercentDecoded(c.in, out), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, "x" + c.want) << c.in;
    }
  }
  std::string out;
  AppendPercentEscaped("a b/\xC3\xA9?", IsPathByteKept, HexCase::kUpper, out);
  EXPECT_EQ(out, "a%20b/%C3%A9%3F");
  // The table-driven path form agrees with the general one on every byte.
  std::string every_byte;
  // Bytes 1 to 255; NUL is left out.
  for (int c = 1; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
  std::string general, path;
  AppendPercentEscaped(every_byte, IsPathByteKept, HexCase::kUpper, general);
  AppendPathEscaped(every_byte, path);
  EXPECT_EQ(path, general);
  // Expects 180 of the 255 bytes escaped, so 75 are kept as they are.
  EXPECT_EQ(std::count(path.begin(), path.end(), '%'), 255 - 62 - 13);
  out.clear();
  // A predicate keeping ASCII escapes only the two bytes of "é", in lower-case hex.
  AppendPercentEscaped(
      "a b\xC3\xA9", [](unsigned char c) { return c < 0x80; }, HexCase::kLower, out);
  EXPECT_EQ(out, "a b%c3%a9");
}

TEST(Blanks, TrimKeepsWhatTheRuleDoesNotName) {
  // kSpaceTab trims only space and tab, so CR and LF stay; kAsciiSpace also trims \v, \r, \n and
  // \f; the UTF-8 no-break space is not ASCII and stays.
  EXPECT_EQ(TrimBlanks(" \t1\r\n", Blanks::kSpaceTab), "1\r\n");
  EXPECT_EQ(TrimBlanks(" \t\v1\r\n\f", Blanks::kAsciiSpace), "1");
  EXPECT_EQ(TrimBlanks("\xC2\xA0"
                       "1",
                       Blanks::kAsciiSpace),
            "\xC2\xA0"
            "1");
}

}  // namespace
}  // namespace velmora::platform
