/*
 * Tests for turning command-line arguments into UTF-8 strings. A UTF-16 argument is first cut to
 * 8192 code units and then converted, and an unpaired surrogate becomes U+FFFD. On Windows a whole
 * command line is split by the system's rules, and the process's own list starts with the program
 * path. Elsewhere the argument vector is copied unchanged, byte for byte.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::platform {
namespace {

TEST(ArgumentFromUtf16, CutAfter8192UnitsThenConverted) {
  EXPECT_EQ(ArgumentFromUtf16(u"-port"), "-port");
  EXPECT_EQ(ArgumentFromUtf16(u""), "");
  EXPECT_EQ(ArgumentFromUtf16(u"C:\\S\u00e9ite"), "C:\\S\xc3\xa9ite");
  // The lone low surrogate 0xDC00 becomes the three UTF-8 bytes of U+FFFD.
  EXPECT_EQ(ArgumentFromUtf16(std::u16string{u'a', 0xDC00}), "a\xef\xbf\xbd");
  // 9000 units reach the options cut to 8192.
  EXPECT_EQ(ArgumentFromUtf16(std::u16string(9000, u'x')), std::string(8192, 'x'));
  EXPECT_EQ(ArgumentFromUtf16(std::u16string(8192, u'x')), std::string(8192, 'x'));
  // The cut counts units: 8192 units of two-byte characters make 16384 bytes.
  EXPECT_EQ(ArgumentFromUtf16(std::u16string(9000, u'\u00e9')).size(), 16384u);
  // A pair cut in two leaves an unpaired surrogate, which becomes U+FFFD.
  std::u16string split(8191, u'x');
  // The pair takes units 8192 and 8193, so the cut keeps only its high surrogate.
  split += u"\U0001F600";
  EXPECT_EQ(ArgumentFromUtf16(split), std::string(8191, 'x') + "\xef\xbf\xbd");
}

#ifdef _WIN32
// Backslashes are literal except before a quote. So a\"b gives a"b, "c\\" gives c\, "" gives an
// empty argument, and a\\b stays as it is. Tabs separate arguments too, and a 9000-unit argument
// is cut to 8192.
TEST(SplitCommandLine, TheSystemsRulesForQuotesAndSpaces) {
  struct Case {
    std::u16string line;
    std::vector<std::string> args;
  } cases[] = {
      {u"velmora.exe -port 80", {"velmora.exe", "-port", "80"}},
      {u"\"C:\\Program Files\\site\\velmora.exe\" -ip \"127.0.0.1\"",
       {"C:\\Program Files\\site\\velmora.exe", "-ip", "127.0.0.1"}},
      {u"v.exe \"a b\" a\\\"b \"c\\\\\" \"\"", {"v.exe", "a b", "a\"b", "c\\", ""}},
      {u"v.exe   x\ty  a\\\\b", {"v.exe", "x", "y", "a\\\\b"}},
      {u"v.exe -schema=h\u00e9 \U0001F600", {"v.exe", "-schema=h\xc3\xa9", "\xf0\x9f\x98\x80"}},
      {u"v.exe " + std::u16string(9000, u'y'), {"v.exe", std::string(8192, 'y')}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args);
  // The process's own list: the program path first.
  const std::vector<std::string> own = ProcessArguments(0, nullptr);
  ASSERT_FALSE(own.empty());
  EXPECT_NE(own[0].find("process_test"), std::string::npos) << own[0];
}
#else
TEST(ProcessArguments, TheArgumentVectorUnchanged) {
  char a0[] = "./velmora";
  char a1[] = "-port";
  // A byte that is not valid UTF-8 and a newline must both come through untouched.
  char a2[] = "\xff\n";
  char* argv[] = {a0, a1, a2, nullptr};
  EXPECT_EQ(ProcessArguments(3, argv), (std::vector<std::string>{"./velmora", "-port", "\xff\n"}));
  // A count of zero gives an empty list.
  EXPECT_TRUE(ProcessArguments(0, argv + 3).empty());
}
#endif

}  // namespace
}  // namespace velmora::platform
