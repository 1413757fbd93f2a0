#include "base/utf16.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::platform {
namespace {

TEST(Utf16ToUtf8, PairsAndUnpairedSurrogates) {
  struct Case {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"", ""},
      {u"velmora.exe", "velmora.exe"},
      {u"C:\\S\u00e9ite\\\u20ac", "C:\\S\xc3\xa9ite\\\xe2\x82\xac"},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},          // a pair
      {std::u16string(1, 0xD83D), "\xef\xbf\xbd"},  // lone high surrogate at the end
      {std::u16string{0xDE00, u'a'},
       "\xef\xbf\xbd"
       "a"},  // lone low surrogate
      {std::u16string{0xD83D, 0xD83D, 0xDE00}, "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {std::u16string(1, 0), std::string(1, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf16ToUtf8(c.in), c.out);
}

TEST(Utf8ToUtf16, EachBadByteBecomesOneReplacement) {
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"abc", u"abc"},
      {"\xc3\xa9\xe2\x82\xac", u"\u00e9\u20ac"},
      {"\xf0\x9f\x98\x80", u"\U0001F600"},
      {"\xff", u"\uFFFD"},
      {"\xe2\x82"
       "A",
       u"\uFFFD\uFFFDA"},                                 // cut sequence in the middle
      {"\xc0\xaf", u"\uFFFD\uFFFD"},                      // overlong
      {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
      {"\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xe2\x82", u"\uFFFD\uFFFD"},  // incomplete at the end, nothing held back here
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToUtf16(c.in), c.out) << c.in;
}

TEST(DecodeUtf8Prefix, HoldsBackOnlyAValidIncompleteEnd) {
  struct Case {
    std::string in;
    std::u16string out;
    std::size_t used;
  } cases[] = {
      {"ab\n", u"ab\n", 3},
      {"a\xe2\x82", u"a", 1},      // held back: two bytes of a three-byte sequence
      {"a\xf0\x9f\x98", u"a", 1},  // three of four
      {"\xf0", u"", 0},
      {"\xff", u"\uFFFD", 1},              // never a start: replaced, not held
      {"a\xe0\x80", u"a\uFFFD\uFFFD", 3},  // cannot become valid (overlong)
      {"\xed\xa0", u"\uFFFD\uFFFD", 2},    // cannot become valid (surrogate)
      {"\x80", u"\uFFFD", 1},
  };
  for (const auto& c : cases) {
    std::u16string out;
    EXPECT_EQ(DecodeUtf8Prefix(c.in, &out), c.used) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(DecodeUtf8Prefix, SequenceSplitAcrossWritesComesOutWhole) {
  const std::string text = "x\xe2\x82\xac\xf0\x9f\x98\x80y\n";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    std::u16string out;
    std::string held;
    for (const std::string& piece : {text.substr(0, cut), text.substr(cut)}) {
      const std::string bytes = held + piece;
      held = bytes.substr(DecodeUtf8Prefix(bytes, &out));
    }
    EXPECT_EQ(out, u"x\u20ac\U0001F600y\n") << cut;
    EXPECT_EQ(held, "");
  }
}

TEST(ChunkUnits, CountsCharactersAndKeepsPairsWhole) {
  const std::u16string pairs = u"\U0001F600\U0001F600\U0001F600";
  EXPECT_EQ(ChunkUnits(pairs, 2), 4u);
  EXPECT_EQ(ChunkUnits(u"abcdef", 4), 4u);
  EXPECT_EQ(ChunkUnits(u"ab", 16000), 2u);
  EXPECT_EQ(ChunkUnits(u"", 16000), 0u);
  // A 40000-character text goes out in chunks of 16000, 16000 and 8000.
  std::u16string big(40000, u'a');
  std::u16string_view rest = big;
  std::vector<std::size_t> chunks;
  while (!rest.empty()) {
    const std::size_t n = ChunkUnits(rest, 16000);
    chunks.push_back(n);
    rest.remove_prefix(n);
  }
  EXPECT_EQ(chunks, (std::vector<std::size_t>{16000, 16000, 8000}));
}

}  // namespace
}  // namespace velmora::platform
