/*
 * Checks the single-character UTF-8 helpers and trimming. ReadUtf8 sorts the bytes at an offset
 * into one of three cases: a valid sequence with its length, a cut-short start that more bytes
 * could still complete, or bytes no continuation could fix. DecodeUtf8 returns only a length,
 * which is zero for the last two cases alike. TrimUnicodeSpace strips white space characters from
 * both ends.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::platform {
namespace {

TEST(Utf8, ReadTellsCutShortFromInvalid) {
  struct Case {
    const char* bytes;
    Utf8 want;
    std::size_t len;
  } cases[] = {
      {"a", Utf8::kValid, 1},
      {"\xC3\xA9", Utf8::kValid, 2},
      {"\xF0\x9F\x98\x80", Utf8::kValid, 4},
      {"\xE2\x82", Utf8::kIncomplete, 0},  // could still become U+20AC
      {"\xF0\x9F", Utf8::kIncomplete, 0},
      {"\xE0\x80", Utf8::kInvalid, 0},      // overlong, whatever follows
      {"\xED\xA0\x80", Utf8::kInvalid, 0},  // surrogate
      {"\xF4\x90\x80\x80", Utf8::kInvalid, 0},
      {"\xC0\xAF", Utf8::kInvalid, 0},
      {"\x80", Utf8::kInvalid, 0},
  };
  for (const auto& c : cases) {
    const std::string_view s = c.bytes;
    char32_t cp = 0;
    std::size_t len = 0;
    EXPECT_EQ(ReadUtf8(s, 0, &cp, &len), c.want) << testing::PrintToString(s);
    // len is checked only for valid input, since nothing here fixes what ReadUtf8 leaves in it
    // otherwise.
    if (c.want == Utf8::kValid) {
      EXPECT_EQ(len, c.len);
    }
    // DecodeUtf8 cannot tell a cut-short sequence from an invalid one; only ReadUtf8's result
    // does.
    EXPECT_EQ(DecodeUtf8(s, 0, &cp), c.len) << testing::PrintToString(s);
  }
}

// Only characters that count as white space are trimmed; a stray continuation byte ends the trim
// like any other non-space.
TEST(Utf8, TrimUnicodeSpaceAtBothEnds) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {" \t\xC2\xA0x\xE3\x80\x80\xC2\x85", "x"},
      {"\xE2\x80\x8Ax y\xE2\x80\xAF", "x y"},
      {"x\xE2\x80\x8B", "x\xE2\x80\x8B"},  // zero width space is not white space
      {"x\xA0", "x\xA0"},                  // a lone continuation byte
      {"\xC2\xA0", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.want) << testing::PrintToString(std::string(c.in));
  }
}

}  // namespace
}  // namespace velmora::platform
