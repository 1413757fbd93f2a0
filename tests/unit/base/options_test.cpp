/*
 * Checks ParseInteger and OptionSet against tables of inputs and their exact output. ParseInteger
 * is tried on signs, decimal, octal and hex forms and the int64 edges, and each error text is
 * matched in full. Each OptionSet case builds a fresh Fixture, whose output callback records every
 * write as a separate piece. It then runs Parse and checks the bound variables, the Outcome and
 * those pieces. Accepted input must write nothing; a refusal writes one error line before the
 * usage block, and a help request writes the usage block alone.
 */
#include "base/options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velmora::platform {
namespace {

// A leading 0x or 0X picks base 16 and a lone leading 0 picks base 8, so "017" is 15 and "08"
// fails. One sign is allowed before the prefix, and nothing else, not even a space, may surround
// the digits. The range limits are exact: INT64_MAX and INT64_MIN pass, and one past either fails.
TEST(ParseInteger, SyntaxBasesAndRange) {
  struct Case {
    std::string in;
    int64_t value;      // when ok
    const char* error;  // nullptr when ok, else the reason
  };
  const Case cases[] = {
      {"8080", 8080, nullptr},
      {"+80", 80, nullptr},
      {"-0", 0, nullptr},
      {"-1", -1, nullptr},
      {"0", 0, nullptr},
      {"0x1F90", 8080, nullptr},
      {"0X1f90", 8080, nullptr},
      {"-0x10", -16, nullptr},
      {"017", 15, nullptr},
      {"00", 0, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"0x7fffffffffffffff", INT64_MAX, nullptr},
      {"4294976185", 4294976185, nullptr},  // 2^32 + 8889 is kept whole
      {"", 0, "invalid syntax"},
      {"+", 0, "invalid syntax"},
      {"-", 0, "invalid syntax"},
      {"0x", 0, "invalid syntax"},
      {"-0X", 0, "invalid syntax"},
      {"08", 0, "invalid syntax"},
      {"0b101", 0, "invalid syntax"},
      {"1_000", 0, "invalid syntax"},
      {"--80", 0, "invalid syntax"},
      {"+-80", 0, "invalid syntax"},
      {" 80", 0, "invalid syntax"},
      {"80 ", 0, "invalid syntax"},
      {"abc", 0, "invalid syntax"},
      {"12a", 0, "invalid syntax"},
      {"0xg", 0, "invalid syntax"},
      {"8\xc3\xa9", 0, "invalid syntax"},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"18446744073709551615", 0, "value out of range"},
      // Past 2^64-1 the overflow is reported at once, before the bad character.
      {"18446744073709551616x", 0, "value out of range"},
      {"99999999999999999999", 0, "value out of range"},
      {"1844674407370955161x", 0, "invalid syntax"},
      {"0x10000000000000000", 0, "value out of range"},
  };
  for (const auto& c : cases) {
    const auto r = ParseInteger(c.in);
    if (c.error == nullptr) {
      // ASSERT stops the test at the first wrong case, and the streamed error text shows why a
      // good input was refused.
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text;
      EXPECT_EQ(r.value(), c.value) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      // The reason is wrapped with the input quoted, so an empty input fails as: ParseInteger:
      // parsing "": invalid syntax.
      EXPECT_EQ(r.error().text, "ParseInteger: parsing \"" + c.in + "\": " + c.error) << c.in;
    }
  }
  // The message shows the input with escapes: the newline and tab appear as \n and \t and the
  // stray byte as \xff, which is why a raw string is compared.
  EXPECT_EQ(ParseInteger("1\n\t\xff").error().text,
            R"(ParseInteger: parsing "1\n\t\xff": invalid syntax)");
}

// The program's five options on a fresh set whose output is collected piece by piece.
struct Fixture {
  std::vector<std::string> writes;
  std::string schema, cert, key, ip;
  int64_t port = 0;
  // writes is declared before set, so the vector exists when set is built; the callback captures
  // this and appends each piece the set emits to this Fixture's writes.
  OptionSet set{"./velmora", [this](std::string_view s) { writes.emplace_back(s); }};
  Fixture() {
    // Options are registered in the order schema, cert, key, ip, port, while kUsage lists them by
    // name, so the usage block sorts options rather than keeping this order.
    set.StringVar(&schema, "schema", "http", "schema default is \"http\"");
    set.StringVar(&cert, "cert", "", "cert default is \"\"");
    set.StringVar(&key, "key", "", "key default is \"\"");
    set.StringVar(&ip, "ip", "127.0.0.1", "ip default is \"127.0.0.1\"");
    set.IntVar(&port, "port", 8889, "port default is \"8889\"");
  }
  // Joins the pieces for checks where only the total text matters, such as the newline count
  // below.
  std::string Output() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }
};

// There is one entry per write: a header, then for each option a line with dash, name and type,
// and a tab-indented help line. A default note is appended only when the default is not empty or
// zero; string defaults show quoted and int defaults bare, so cert and key carry no note.
const std::vector<std::string> kUsage = {
    "Usage of ./velmora:\n",
    "  -cert string\n    \tcert default is \"\"\n",
    "  -ip string\n    \tip default is \"127.0.0.1\" (default \"127.0.0.1\")\n",
    "  -key string\n    \tkey default is \"\"\n",
    "  -port int\n    \tport default is \"8889\" (default 8889)\n",
    "  -schema string\n    \tschema default is \"http\" (default \"http\")\n",
};

// One or two dashes name the same flag, a value may follow as the next argument or after '=', and
// a later setting wins. Parsing stops quietly at the first argument that is not a flag, such as
// "x" or "", or at "--" or a lone "-", and later flags are left unapplied. A string flag takes the
// next argument even when it looks like a flag, so "-schema -port 80" sets schema to "-port" and
// then stops at "80".
TEST(OptionSet, AcceptedArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string schema;
    int64_t port;
    // Defaults to the fixture's ip, so only the case that sets ip needs to name it.
    std::string ip = "127.0.0.1";
  };
  const Case cases[] = {
      {{}, "http", 8889},
      {{"-port", "8080"}, "http", 8080},
      {{"-port=8080"}, "http", 8080},
      {{"--port", "8080"}, "http", 8080},
      {{"--port=8080"}, "http", 8080},
      {{"-port", "80", "-port", "81"}, "http", 81},
      {{"-schema", "-port", "80"}, "-port", 8889},
      {{"x", "-port", "80"}, "http", 8889},
      {{"", "-port", "80"}, "http", 8889},
      {{"-port", "80", "--", "-port", "81"}, "http", 80},
      {{"-port", "80", "-", "-port", "81"}, "http", 80},
      {{"-schema="}, "", 8889},
      {{"-schema=a=b"}, "a=b", 8889},
      {{"-schema", "--"}, "--", 8889},
      {{"-schema", "-h"}, "-h", 8889},
      {{"-schema", ""}, "", 8889},
      {{"-ip", "", "-port", "-1"}, "http", -1, ""},
      {{"-port", "0x1F90"}, "http", 8080},
      {{"-port", "017"}, "http", 15},
      {{"-port", "-9223372036854775808"}, "http", INT64_MIN},
      {{"-port", "4294976185"}, "http", 4294976185},
  };
  for (const auto& c : cases) {
    // A fresh Fixture per case keeps values and writes from carrying over between cases.
    Fixture f;
    const auto outcome = f.set.Parse(c.args);
    std::string label;
    // Brackets make empty arguments visible in failure messages.
    for (const auto& a : c.args) label += "[" + a + "]";
    EXPECT_EQ(outcome, OptionSet::Outcome::kDone) << label;
    EXPECT_EQ(f.schema, c.schema) << label;
    EXPECT_EQ(f.port, c.port) << label;
    EXPECT_EQ(f.ip, c.ip) << label;
    // Success writes nothing at all, not even the usage block.
    EXPECT_TRUE(f.writes.empty()) << label;
  }
}

// Messages always name the flag with one dash, whatever the input used, and flag names match
// letter case exactly. A name that is empty, or that begins with a third dash, is bad syntax. Any
// dash form of h or help is a help request, even with "=no" attached, and it ends parsing before
// the later "-x" is seen.
TEST(OptionSet, RefusalsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    const char* message;  // nullptr: a request for help, usage block alone
  };
  const Case cases[] = {
      {{"-ip"}, "flag needs an argument: -ip"},
      {{"--port"}, "flag needs an argument: -port"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-PORT", "80"}, "flag provided but not defined: -PORT"},
      {{"-H"}, "flag provided but not defined: -H"},
      {{"-?"}, "flag provided but not defined: -?"},
      {{"---port", "80"}, "bad flag syntax: ---port"},
      {{"-=80"}, "bad flag syntax: -=80"},
      {{"--=80"}, "bad flag syntax: --=80"},
      {{"-port", "abc"},
       "invalid value \"abc\" for flag -port: ParseInteger: parsing \"abc\": invalid syntax"},
      {{"--port=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -port: ParseInteger: parsing "
       "\"9223372036854775808\": value out of range"},
      {{"-port", "1\n\t\xff"},
       R"(invalid value "1\n\t\xff" for flag -port: ParseInteger: parsing "1\n\t\xff": invalid syntax)"},
      {{"-port", "80", "-x", "-y"}, "flag provided but not defined: -x"},  // stops at the first
      // The usage block shows the registered default 8889, not the value just parsed.
      {{"-port", "80", "-bad"}, "flag provided but not defined: -bad"},
      {{"-h"}, nullptr},
      {{"-help"}, nullptr},
      {{"--h"}, nullptr},
      {{"--help"}, nullptr},
      {{"-help=no"}, nullptr},
      {{"-h", "-x"}, nullptr},
  };
  for (const auto& c : cases) {
    Fixture f;
    const auto outcome = f.set.Parse(c.args);
    std::vector<std::string> want;
    // The message is a write of its own ending in a newline, followed by the same usage pieces
    // that help produces.
    if (c.message) want.push_back(std::string(c.message) + "\n");
    want.insert(want.end(), kUsage.begin(), kUsage.end());
    EXPECT_EQ(outcome, c.message ? OptionSet::Outcome::kFailed : OptionSet::Outcome::kHelp)
        << c.args[0];
    // Comparing the vectors checks how the output is split into writes, not only the joined text.
    EXPECT_EQ(f.writes, want) << c.args[0];
  }
}

// Only non-empty, non-zero defaults get the "(default ...)" note: "" and 0 show none, while -5
// shows bare. Both string options bind the same variable a, which does not change the listing.
TEST(OptionSet, UsageBlockAnnotations) {
  std::vector<std::string> writes;
  OptionSet set("/p", [&](std::string_view s) { writes.emplace_back(s); });
  std::string a, b;
  int64_t zero, neg;
  // Registered before "a" but printed after it, because the listing follows name order.
  set.StringVar(&a, "b", "", "u");
  set.StringVar(&a, "a", "x\ty", "u");  // a default with a tab shows quoted
  set.IntVar(&zero, "z", 0, "u");
  set.IntVar(&neg, "n", -5, "u");
  set.PrintUsage();
  const std::vector<std::string> want = {
      "Usage of /p:\n",         "  -a string\n    \tu (default \"x\\ty\")\n",
      "  -b string\n    \tu\n", "  -n int\n    \tu (default -5)\n",
      "  -z int\n    \tu\n",
  };
  EXPECT_EQ(writes, want);
  Fixture f;
  f.set.PrintUsage();
  const std::string full = f.Output();
  // The fixture's block has one header line plus two lines for each of its five options: 1 + 5 × 2
  // = 11.
  EXPECT_EQ(std::count(full.begin(), full.end(), '\n'), 11);
}

}  // namespace
}  // namespace velmora::platform
