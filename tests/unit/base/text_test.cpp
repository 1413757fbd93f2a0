#include "base/text.h"

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

TEST(Quote, EscapesByCharacterClass) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc 127.0.0.1", R"("abc 127.0.0.1")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f", 3), R"("\x00\x01\x1f")"},
      {"\x7f", R"("\u007f")"},
      {"\xc2\x80", R"("\u0080")"},                   // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space: a separator, not printed
      {"\xc2\xad", R"("\u00ad")"},                   // soft hyphen: a format character
      {"\xe2\x80\xa8", R"("\u2028")"},               // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},               // byte order mark
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},       // language tag, above U+FFFF
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji: a symbol, printed
      {"caf\xc3\xa9 \xe4\xb8\xad", "\"caf\xc3\xa9 \xe4\xb8\xad\""},
      {"\xcc\x81", "\"\xcc\x81\""},  // combining mark alone: printed
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                        // cut sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // U+FFFD itself is a symbol
      {"\xf0\x90\x80\x80", "\"\xf0\x90\x80\x80\""},  // U+10000, a letter
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

TEST(FormatDuration, BackOffSteps) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds d;
    const char* text;
  };
  const Case cases[] = {
      {milliseconds(5), "5ms"},   {milliseconds(10), "10ms"},   {milliseconds(640), "640ms"},
      {milliseconds(1000), "1s"}, {milliseconds(1500), "1.5s"}, {nanoseconds(250000), "0.25ms"},
      {nanoseconds(0), "0s"},     {milliseconds(-5), "-5ms"},   {milliseconds(61000), "61s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text);
}

}  // namespace
}  // namespace velmora::platform
