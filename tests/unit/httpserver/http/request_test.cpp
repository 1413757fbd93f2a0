/*
 * Tests header names, the token byte set, the Header container and HasToken. CanonicalHeaderKey
 * upper-cases the first letter and each letter after a dash and lowercases the rest, but returns a
 * name with any non-token byte unchanged. Header keeps fields in the order they were first added,
 * each with a list of values. Its name lookups canonicalize, so spellings that differ in letter
 * case meet in one field, while a non-token name matches only as written. Clear keeps storage for
 * reuse, and the tests check that no old value shows through and that copies stay whole.
 */
#include "httpserver/http/request.h"

#include <gtest/gtest.h>

namespace velmora::httpserver {
namespace {

// Only a dash starts a new word. "1a-2b" stays as it is because a digit takes the first place and
// b follows a digit, and "x_y.z" only gains the capital X.
TEST(CanonicalHeaderKey, Table) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"content-length", "Content-Length"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-FORWARDED-for", "X-Forwarded-For"},
      {"etag", "Etag"},
      {"www-authenticate", "Www-Authenticate"},
      {"-a-", "-A-"},
      {"a--b", "A--B"},
      {"1a-2b", "1a-2b"},
      {"x_y.z", "X_y.z"},
      {"!#$%&'*+-.^_`|~", "!#$%&'*+-.^_`|~"},
      {"", ""},
      // A name with any byte outside the token set stays as it is.
      {"content length", "content length"},
      {"content-length\t", "content-length\t"},
      {"x(y)", "x(y)"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(IsTokenByte, ExactlyTheTokenSet) {
  std::string tokens;
  // Walking all 256 byte values means any byte added to or dropped from the set changes the
  // collected string.
  for (int c = 0; c < 256; ++c) {
    if (IsTokenByte(static_cast<unsigned char>(c))) tokens.push_back(static_cast<char>(c));
  }
  EXPECT_EQ(tokens,
            "!#$%&'*+-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ^_`abcdefghijklmnopqrstuvwxyz|~");
}

// Every value of a field, in order; none when the field is absent.
std::vector<std::string> ValuesOf(const Header& h, std::string_view name) {
  std::vector<std::string> out;
  // Find returns nullptr for an absent field; Values walks one field's values in the order they
  // were added.
  if (const Header::Field* f = h.Find(name)) {
    for (std::string_view v : h.Values(*f)) out.emplace_back(v);
  }
  return out;
}

TEST(Header, NamesInAnyLetterCaseMeetInOneField) {
  Header h;
  h.Add("x-a", "1");
  h.Add("X-A", "2");
  h.Set("content-type", "text/plain");
  h.Add("bad name", "3");
  ASSERT_EQ(h.fields().size(), 3u);
  EXPECT_EQ(h.fields()[0].name(), "X-A");
  EXPECT_EQ(h.fields()[1].name(), "Content-Type");
  EXPECT_EQ(h.fields()[2].name(), "bad name");
  // Get returns the first value. It returns an empty string for a missing field and, as "BAD NAME"
  // shows, for a non-token name spelled differently.
  EXPECT_EQ(h.Get("x-A"), "1");
  EXPECT_EQ(ValuesOf(h, "X-a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(h.Get("bad name"), "3");
  EXPECT_EQ(h.Get("BAD NAME"), "");
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_EQ(h.Find("missing"), nullptr);

  // Set replaces every value of the field with the single new one.
  h.Set("X-A", "only");
  EXPECT_EQ(ValuesOf(h, "x-a"), (std::vector<std::string>{"only"}));
  EXPECT_TRUE(h.Has("CONTENT-TYPE"));
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  h.Del("not there");
  // Del removed the second field and the later fields moved up, while deleting an absent name
  // changed nothing.
  ASSERT_EQ(h.fields().size(), 2u);
  EXPECT_EQ(h.fields()[1].name(), "bad name");

  // AddField returns the new field, so AddValue can append to it without another lookup.
  Header::Field& etag = h.AddField("Etag", "\"a\"");
  h.AddValue(etag, "\"b\"");
  EXPECT_EQ(ValuesOf(h, "ETAG"), (std::vector<std::string>{"\"a\"", "\"b\""}));
  h.Clear();
  EXPECT_TRUE(h.empty());
}

TEST(Header, StorageKeptByClearNeverLeaksOldValues) {
  Header h;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 100; ++i) {
      // i % 70 gives 70 names per round, and i and i + 70 share a name for i below 30. So field 3
      // holds lengths 3 and 73 % 40 = 33, and field 69 holds only length 29. Each round fills
      // values with a new letter, so a value left from an earlier round would show the wrong
      // letter.
      const std::string name = "X-" + std::to_string(round) + "-" + std::to_string(i % 70);
      const std::string value(static_cast<std::size_t>(i % 40), static_cast<char>('a' + round));
      // The names built here are already canonical, since only X, digits and dashes appear.
      if (Header::Field* f = h.FindCanonical(name)) {
        h.AddValue(*f, value);
      } else {
        h.AddField(name, value);
      }
    }
    ASSERT_EQ(h.fields().size(), 70u);
    EXPECT_EQ(h.fields()[3].name(), "X-" + std::to_string(round) + "-3");
    EXPECT_EQ(ValuesOf(h, h.fields()[3].name()),
              (std::vector<std::string>{std::string(3, static_cast<char>('a' + round)),
                                        std::string(33, static_cast<char>('a' + round))}));
    // The copy still has its 70 fields after h is cleared, so it does not share h's fields.
    const Header copy = h;
    EXPECT_EQ(copy.fields().size(), 70u);
    EXPECT_EQ(copy.Get(h.fields()[69].name()), std::string(29, static_cast<char>('a' + round)));
    // A removed field's storage is kept too: what is added next shows none of its values.
    h.Del(h.fields()[3].name());
    h.Add("Y-After-Del", "new");
    // Del plus Add leaves the count at 70.
    EXPECT_EQ(h.fields().size(), 70u);
    EXPECT_EQ(ValuesOf(h, "Y-After-Del"), std::vector<std::string>{"new"});
    h.Clear();
    EXPECT_TRUE(h.empty());
    EXPECT_EQ(copy.fields().size(), 70u);
  }
}

// Set and Add reuse what Clear kept; names still canonical, values exact, and a value taken
// from the header itself survives the reuse.
TEST(Header, SetAndAddAfterClearReuseStorage) {
  Header h;
  const std::string long_value(3000, 'v');
  const std::string long_name = "x-" + std::string(2000, 'n');
  for (int round = 0; round < 3; ++round) {
    const std::string tag = std::to_string(round);
    h.Set("content-TYPE", "text/plain; charset=utf-8 " + tag);
    h.Add("x-many", "first-value-longer-than-inline-" + tag);
    h.Add("X-MANY", "second-value-longer-than-inline-" + tag);
    h.Set(long_name, long_value);
    h.Set("bad name", tag);
    h.Set("X-Copy", "copied-from-another-field-value-" + tag);
    // Five named fields plus these forty give 45. x-n39 holds letter 'a' + 39 % 26 = 'a' + 13,
    // which is 'n'.
    for (int i = 0; i < 40; ++i) h.Set("x-n" + std::to_string(i), std::string(20, 'a' + i % 26));

    EXPECT_EQ(h.Get("Content-Type"), "text/plain; charset=utf-8 " + tag);
    EXPECT_EQ(h.fields()[0].name(), "Content-Type");
    EXPECT_EQ(h.fields()[1].name(), "X-Many");
    EXPECT_EQ(h.fields()[2].name(), CanonicalHeaderKey(long_name));
    EXPECT_EQ(h.Get(long_name), long_value);
    EXPECT_EQ(h.fields()[3].name(), "bad name");
    EXPECT_EQ(h.Get("X-N39"), std::string(20, 'a' + 39 % 26));
    ASSERT_EQ(h.fields().size(), 45u);

    // Set with a value that is one of the field's own values, then with another field's.
    const std::string second = "second-value-longer-than-inline-" + tag;
    const std::string_view many_first = h.Get("X-Many");
    // The new value is a view into the field's own second value, yet it comes out intact after
    // Set.
    h.Set("X-Many", *std::next(h.Values(*h.Find("X-Many")).begin()));
    EXPECT_EQ(ValuesOf(h, "X-Many"), std::vector<std::string>{second});
    // A value read before the header grew stays where it was until the header is cleared.
    EXPECT_EQ(many_first, "first-value-longer-than-inline-" + tag);
    h.Set("X-New-" + tag, h.Get("X-Copy"));
    EXPECT_EQ(h.Get("X-New-" + tag), "copied-from-another-field-value-" + tag);

    // A built-in name meets the field a name from outside made, and adds one.
    h.Set(field::kContentType, h.Get("X-Copy"));
    EXPECT_EQ(ValuesOf(h, "content-type"),
              std::vector<std::string>{"copied-from-another-field-value-" + tag});
    // kLastModified names no field yet, so Set adds one at the end.
    h.Set(field::kLastModified, h.Get("X-N0"));
    EXPECT_EQ(h.fields().back().name(), "Last-Modified");
    EXPECT_EQ(h.Get("last-modified"), std::string(20, 'a'));
    h.Clear();
    EXPECT_TRUE(h.empty());
    EXPECT_FALSE(h.Has("Content-Type"));
  }
}

TEST(HasToken, Table) {
  struct Case {
    std::string_view value, token;
    bool want;
  };
  // A token matches whole and in any letter case, bounded by commas, spaces, tabs or the ends of
  // the value. "close-it" does not match because a dash is part of the token.
  const Case cases[] = {
      {"close", "close", true},
      {"Close", "close", true},
      {"keep-alive, Upgrade", "upgrade", true},
      {"foo,close", "close", true},
      {"foo\tclose ,bar", "close", true},
      {"  CLOSE  ", "close", true},
      {"closed", "close", false},
      {"unclose", "close", false},
      {"close-it, x", "close", false},
      {"", "close", false},
      {"clos", "close", false},
      {"x 100-continue", "100-continue", true},
      {"100-continuex", "100-continue", false},
      // A later occurrence counts even when an earlier one is not bounded.
      {"closex close", "close", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasToken(c.value, c.token), c.want) << c.value << " / " << c.token;
  }
}

}  // namespace
}  // namespace velmora::httpserver
