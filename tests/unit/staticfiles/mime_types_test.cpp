/*
 * Tests the MIME type support: extensions under Linux and Windows rules, Unicode lower-casing, and
 * parsing of media types with RFC 2231 parameters. It also tests the form a type is stored in, and
 * MimeTable, which layers built-in rows under system .types files or registry entries and looks an
 * extension up as written or lower-cased. Global operator new is replaced for the whole program to
 * count allocations, so one test can show that a lookup makes none. Table files go into a
 * temporary directory per test.
 */
#include "staticfiles/mime_types.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <new>
#include <thread>

// Counts every allocation of this program, so a test can show which lookups make none. The
// replacements pair malloc with free by design; GCC cannot see that through inlining.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Atomic, since the concurrency test allocates from several threads at once.
static std::atomic<long> g_allocations{0};

void* operator new(std::size_t n) {
  ++g_allocations;
  // A zero-size request still takes one byte, so a distinct pointer comes back. Failure throws
  // bad_alloc, as the standard form does.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// Both deletes free what malloc gave; the sized form ignores the size.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace velmora::staticfiles {
namespace {

using namespace std::string_literals;

// A fresh directory per test for fixture tables.
class MimeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = (std::filesystem::temp_directory_path() /
            ("vm_mime_" + std::string(info->name()) + "_" + std::to_string(std::time(nullptr))))
               .string();
    // Removing first clears what an earlier run in the same second left behind.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

TEST(MimeTypesTest, ExtensionOf) {
  struct Case {
    const char* name;
    const char* linux_ext;
    const char* windows_ext;
  };
  // The extension starts at the last dot after the last separator and keeps the dot; a leading dot
  // counts, and a trailing one is kept alone. Windows rules treat a backslash as a separator and
  // Linux rules don't, so 'dir.d\file' has '.d\file' only under Linux.
  const Case cases[] = {
      {"report.tar.gz", ".gz", ".gz"},
      {".profile", ".profile", ".profile"},
      {"name.", ".", "."},
      {"README", "", ""},
      {"", "", ""},
      {"a/b.c", ".c", ".c"},
      {"dir.d/file", "", ""},
      {"x.Ü", ".Ü", ".Ü"},
      {"a\\b.c", ".c", ".c"},
      {"dir.d\\file", ".d\\file", ""},
      {"dir.d\\", ".d\\", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtensionOf(c.name, platform::FileRules::kLinux), c.linux_ext) << c.name;
    EXPECT_EQ(ExtensionOf(c.name, platform::FileRules::kWindows), c.windows_ext) << c.name;
  }
  // With no rules given, the native ones apply.
  EXPECT_EQ(ExtensionOf("dir.d\\file"),
            platform::kNativeFileRules == platform::FileRules::kWindows ? "" : ".d\\file");
}

TEST(MimeTypesTest, UnicodeLower) {
  // Mappings go one character to one, yet byte lengths can change: the Kelvin sign, three bytes in
  // UTF-8, becomes the single byte 'k'.
  const std::pair<std::string, std::string> cases[] = {
      {"ABC.xyz", "abc.xyz"},
      {"ÀÉÎÕÜÞ", "àéîõüþ"},  // Latin-1
      {"ĀĂĄŁŸ", "āăąłÿ"},    // Latin Extended-A
      {"ǄǅǆǇƁ", "ǆǆǆǉɓ"},    // Latin Extended-B
      {"ΑΒΓΣΆ", "αβγσά"},    // Greek
      {"ЖЁІЩ", "жёіщ"},      // Cyrillic
      {"İ", "i"},            // simple mapping, not the two-character full one
      {"\u212A", "k"},       // Kelvin sign
      {"ẞ", "ß"},            // capital sharp s; the small one has no capital mapping
      {"ＡＢ", "ａｂ"},      // full width
      {"\U00010400", "\U00010428"},
      {"a\xff\xc3Z", "a\xff\xc3z"},  // bytes outside UTF-8 stay as they are
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(UnicodeLower(in), want) << in;
  }
}

TEST(MimeTypesTest, ParseMediaType) {
  struct Case {
    std::string text;
    std::string type;
    std::vector<std::pair<std::string, std::string>> params;
  };
  // Type and subtype are lower-cased, and surrounding whitespace, Unicode spaces included, is
  // trimmed. A type without a slash is accepted and a final ';' is allowed. Parameter names are
  // lower-cased and the parameters sorted by name.
  const Case valid[] = {
      {"text/plain", "text/plain", {}},
      {" TEXT/Plain ", "text/plain", {}},
      {"token", "token", {}},
      {"x-{weird}/y~", "x-{weird}/y~", {}},
      {"text/plain;", "text/plain", {}},
      {"text/plain ;  ", "text/plain", {}},
      {"text/plain;a=b;", "text/plain", {{"a", "b"}}},
      {"text/plain; B=2; a=\"1\"", "text/plain", {{"a", "1"}, {"b", "2"}}},
      {"\u00a0text/html\u2003;\u3000a\u00a0=\u00a0b", "text/html", {{"a", "b"}}},
      {"a/b; q=\"\"", "a/b", {{"q", ""}}},
      // Quoted strings: an escaped separator stands for itself, a backslash before a token
      // character stays.
      {R"(a/b; q="x y\"z\\w\v;")", "a/b", {{"q", "x y\"z\\w\\v;"}}},
      // RFC 2231 forms.
      {"a/b; t*=UTF-8'en'%C3%A9t%c3%a9", "a/b", {{"t", "été"}}},
      {"a/b; t*=us-ascii''a%20b", "a/b", {{"t", "a b"}}},
      {"a/b; t*=iso-8859-1''abc", "a/b", {{"t", ""}}},
      {"a/b; t*=utf-8''a%2", "a/b", {{"t", ""}}},
      {"a/b; t*=utf-8'a%41", "a/b", {{"t", ""}}},
      {"a/b; t*0=a; t*1*=%41; t*2=\"c d\"", "a/b", {{"t", "aAc d"}}},
      {"a/b; t*0*=utf-8''%41; t*1=%42", "a/b", {{"t", "A%42"}}},
      {"a/b; t*0*=koi8-r''%41; t*1=b", "a/b", {{"t", "b"}}},
      {"a/b; t*0=a; t*1*=%4; t*2=c", "a/b", {{"t", "ac"}}},
      {"a/b; t*0=a; t*2=c", "a/b", {{"t", "a"}}},
      {"a/b; t*1=x", "a/b", {}},
      {"a/b; t=plain; t*=utf-8''enc", "a/b", {{"t", "enc"}}},
      {"a/b; t*=utf-8''x; t*0=y", "a/b", {{"t", "x"}}},
  };
  // In the RFC 2231 rows, a 't*' value is percent-decoded when its charset is UTF-8 or US-ASCII;
  // any other charset, or a broken escape or quote form, leaves it empty. Pieces t*0, t*1, ...
  // join in order, decoding only those marked '*', and stop at a gap. Pieces without t*0 are
  // dropped, and a single t* outranks both plain t and the pieces.
  for (const Case& c : valid) {
    MediaType mt;
    ASSERT_TRUE(ParseMediaType(c.text, &mt)) << c.text;
    EXPECT_EQ(mt.type, c.type) << c.text;
    EXPECT_EQ(mt.params, c.params) << c.text;
  }
  // Refused: an empty type or subtype, a second slash, spaces inside the type, or a non-token
  // character such as '('. Also refused are an empty parameter, a missing name or value, text
  // after a value, an open quoted string or one ending in a backslash, CR or LF inside quotes, and
  // a name or piece given twice in any case.
  const std::string invalid[] = {
      "",
      "  ",
      "text/",
      "/plain",
      "text/plain/x",
      "text /plain",
      "text/ plain",
      "te(xt/plain",
      "text/plain x",
      ";a=b",
      "text/plain;;",
      "text/plain; ;",
      "text/plain; a=b;;",
      "text/plain; a",
      "text/plain; a=",
      "text/plain; =b",
      "text/plain; a b=c",
      "text/plain; a=b c",
      "text/plain; a=b\"c\"",
      "text/plain; a=\"unterminated",
      "text/plain; a=\"ends in backslash\\",
      "text/plain; a=\"x\ry\"",
      "text/plain; a=\"x\ny\"",
      "text/plain; a=1; A=2",
      "text/plain; t*0=1; t*0=2",
  };
  for (const std::string& text : invalid) {
    MediaType mt;
    EXPECT_FALSE(ParseMediaType(text, &mt)) << '"' << text << '"';
  }
}

TEST(MimeTypesTest, StoredMediaType) {
  // Only text that begins exactly with 'text/' and names no non-empty charset is rewritten:
  // lower-cased, given charset=utf-8, its parameters sorted, and values that are not tokens quoted
  // and escaped. Any other valid text is kept byte for byte. Invalid text, or a decoded value that
  // would put CR, LF or NUL into a reply head, gives nullopt.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"text/plain", "text/plain; charset=utf-8"},
      {"text/plain;", "text/plain; charset=utf-8"},
      {"text/plain; charset=\"\"", "text/plain; charset=utf-8"},
      {"text/x-a;level=1", "text/x-a; charset=utf-8; level=1"},
      {"text/x-Note;level=1", "text/x-note; charset=utf-8; level=1"},
      {"text/x; Z=\"a b\"; aa=\"q\\\"\"", "text/x; aa=\"q\\\"\"; charset=utf-8; z=\"a b\""},
      {"text/x; e=\"\\é\"", "text/x; charset=utf-8; e=\"é\""},
      {"text/x; t*=utf-8''%C3%A9", "text/x; charset=utf-8; t=\"é\""},
      // Stored exactly as read.
      {"text/html;charset=latin1", "text/html;charset=latin1"},
      {"text/html; CHARSET=Latin1", "text/html; CHARSET=Latin1"},
      {"TEXT/plain", "TEXT/plain"},
      {" text/plain", " text/plain"},
      {"application/javascript", "application/javascript"},
      {"Image/X-Thing ; a=\"b\"", "Image/X-Thing ; a=\"b\""},
      {"token", "token"},
      // Invalid, or unsafe in a reply head.
      {"text/", std::nullopt},
      {"/plain", std::nullopt},
      {"text/plain;;", std::nullopt},
      {"text/x; t*=utf-8''a%0D%0Ab", std::nullopt},
      {"text/x; t*=utf-8''%00", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(StoredMediaType(text), want) << text;
  }
}

TEST_F(MimeFiles, BuiltInRowsAndCaseFolding) {
  // The absent file adds nothing, leaving the built-in rows. The leading dot is needed, and ASCII
  // case is ignored.
  MimeTable table({dir_ + "/absent"});
  const std::pair<const char*, const char*> cases[] = {
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpg", "image/jpeg"},
      {".js", "application/x-javascript"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".xml", "text/xml; charset=utf-8"},
      {".PNG", "image/png"},
      {".HtMl", "text/html; charset=utf-8"},
      {"", ""},
      {".", ""},
      {".txt", ""},
      {"png", ""},
  };
  for (const auto& [ext, want] : cases) {
    EXPECT_EQ(table.Lookup(ext), want) << ext;
  }
}

TEST_F(MimeFiles, SystemTableLines) {
  // A line holds a media type then extensions, split by spaces, tabs or Unicode spaces, and CR LF
  // endings are accepted. A line starting with '#' after optional spaces is a comment, a field
  // starting with '#' ends the line, and '#' within a field is kept. Lines of one field or with an
  // invalid type add nothing; valid types are stored as StoredMediaType gives them.
  const std::string first = Write("first.types",
                                  "# a comment line\n"
                                  "image/x-one JPG\n"
                                  "application/javascript js\n"
                                  "text/html;charset=latin1 lat\n"
                                  "onlyonefield\n"
                                  "   # text/plain indented\n"
                                  "#text/plain cmt\n"
                                  "\n"
                                  "text/plain txt #c asc\n"
                                  "text/plain hash#c\n"
                                  "text/ png\n"
                                  "/plain png\n"
                                  "text/plain;; png\n"
                                  "token tok\n"
                                  "text/plain\tTabbed\u00a0Nbsp\u2003Em\r\n"
                                  "text/x-Note;level=1 note\n"
                                  "text/plain;charset=\"\" emptycs\n"
                                  "TEXT/plain upper\n"
                                  "image/x-1 Foo\n"
                                  "image/x-2 FOO\n"
                                  "image/x-e ÉXT ΣΑ ЖУК Łódź\n"
                                  "image/x-early twice\n"
                                  "image/x-late twice\n"
                                  "image/x-first both\n"
                                  "image/x-last-line-without-feed nolf");
  const std::string second = Write("second.types", "image/x-second both\n");
  MimeTable table({dir_ + "/absent", first, second});
  // Lookup tries the extension as written, then its lower-case form. So '.Jpg' finds the file's
  // row under 'jpg', while '.jpg' matches the built-in row as written. For Foo and FOO the later
  // line owns 'foo', and a later line or file replaces an earlier one.
  const std::pair<const char*, const char*> cases[] = {
      {".JPG", "image/x-one"},
      {".Jpg", "image/x-one"},
      {".jpg", "image/jpeg"},
      {".js", "application/javascript"},
      {".lat", "text/html;charset=latin1"},
      {".onlyonefield", ""},
      {".cmt", ""},
      {".txt", "text/plain; charset=utf-8"},
      {".#c", ""},
      {".asc", ""},
      {".hash#c", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".tok", "token"},
      {".Tabbed", "text/plain; charset=utf-8"},
      {".Nbsp", "text/plain; charset=utf-8"},
      {".Em", "text/plain; charset=utf-8"},
      {".note", "text/x-note; charset=utf-8; level=1"},
      {".emptycs", "text/plain; charset=utf-8"},
      {".upper", "TEXT/plain"},
      // Each table replaces under its own key.
      {".Foo", "image/x-1"},
      {".FOO", "image/x-2"},
      {".foo", "image/x-2"},
      {".fOO", "image/x-2"},
      // Unicode extensions fall through to the lower-case table.
      {".ÉXT", "image/x-e"},
      {".éxt", "image/x-e"},
      {".Éxt", "image/x-e"},
      {".σα", "image/x-e"},
      {".Жук", "image/x-e"},
      {".łÓdŹ", "image/x-e"},
      {".twice", "image/x-late"},
      {".both", "image/x-second"},
      {".nolf", "image/x-last-line-without-feed"},
  };
  for (const auto& [ext, want] : cases) {
    EXPECT_EQ(table.Lookup(ext), want) << ext;
  }
}

// 'image/x-long ' is 13 bytes, so the line is exactly `bytes` long; for example, 65536 gives 65523
// letters.
std::string LongLine(size_t bytes) { return "image/x-long " + std::string(bytes - 13, 'l'); }

TEST_F(MimeFiles, LineLimit) {
  const struct {
    size_t bytes;   // the line's bytes before its line feed
    bool feed;      // whether a line feed ends it
    bool accepted;  // whether the line, the rest of its file and the next file are read
  } cases[] = {{65535, true, true},
               {65536, true, false},
               {65535, false, true},
               {65536, false, false},
               {65534, true, true}};
  // A line of up to 65535 bytes before the feed is read, with or without a feed. At 65536 that
  // line is dropped and loading stops, so neither the rest of its file nor the next file is read,
  // while earlier lines and built-in rows stay.
  for (const auto& c : cases) {
    std::string content = "image/x-before before\n" + LongLine(c.bytes);
    if (c.feed) content += "\nimage/x-after after\n";
    const std::string first = Write("long.types", content);
    const std::string next = Write("next.types", "image/x-next next\n");
    MimeTable table({first, next});
    const std::string trace = std::to_string(c.bytes) + (c.feed ? " with feed" : " at end");
    EXPECT_EQ(table.Lookup(".before"), "image/x-before") << trace;
    EXPECT_EQ(table.Lookup("." + std::string(c.bytes - 13, 'l')), c.accepted ? "image/x-long" : "")
        << trace;
    if (c.feed) {
      EXPECT_EQ(table.Lookup(".after"), c.accepted ? "image/x-after" : "") << trace;
    }
    EXPECT_EQ(table.Lookup(".next"), c.accepted ? "image/x-next" : "") << trace;
    EXPECT_EQ(table.Lookup(".png"), "image/png") << trace;
  }
}

TEST_F(MimeFiles, UnreadableFileEndsTheLoading) {
  const std::string first = Write("first.types", "image/x-first first\n");
  const std::string last = Write("last.types", "image/x-last last\n");
  // A directory opens but cannot be read.
  MimeTable table({first, dir_, last});
  EXPECT_EQ(table.Lookup(".first"), "image/x-first");
  // Loading stops at the directory, so the file after it is never read.
  EXPECT_EQ(table.Lookup(".last"), "");
  EXPECT_EQ(table.Lookup(".gif"), "image/gif");
}

// Tables fill on the first lookup, so eight threads race to it on a fresh table each round. Each
// must find the last of 5000 rows through the lower-case key 'e4999', so no thread may see a
// half-filled table.
TEST_F(MimeFiles, ConcurrentFirstLookupsSeeFullTables) {
  std::string content;
  for (int i = 0; i < 5000; ++i)
    content += "image/x-" + std::to_string(i) + " e" + std::to_string(i) + "\n";
  const std::string file = Write("many.types", content);
  for (int round = 0; round < 5; ++round) {
    MimeTable table({file});
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        if (table.Lookup(".E4999") != "image/x-4999") ++wrong;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
  }
}

TEST_F(MimeFiles, LowerCaseAsciiLookupAllocatesNothing) {
  // Keys longer than the short-string buffer, so that building a key would allocate.
  MimeTable table({Write("t.types", "image/x-a abcdefghijklmnopq\n")});
  EXPECT_EQ(table.Lookup(".abcdefghijklmnopq"), "image/x-a");  // loads
  const long before = g_allocations.load();
  size_t total = 0;
  // A hit as written, a built-in hit and a miss: none may allocate.
  for (const char* ext : {".abcdefghijklmnopq", ".png", ".no-such-extension-at-all"}) {
    total += table.Lookup(ext).size();
  }
  EXPECT_EQ(g_allocations.load(), before);
  // 'image/x-a' and 'image/png' are 9 bytes each, and the miss adds 0.
  EXPECT_EQ(total, 9u + 9u);
}

std::optional<std::vector<platform::RegistryContentType>> SomeRegistry() {
  return std::vector<platform::RegistryContentType>{
      {".vmt", "text/plain"},             // gets its charset
      {".VmU", "image/x-upper"},          // case tables as with files
      {".js", "application/javascript"},  // overrides a built-in row
      {".png", "text/"},                  // invalid: the built-in row stays
      {".lat", "text/html; charset=latin1"},
      {".vmt2", "text/x-a;level=1"},
      {".vmt2", "image/x-later"},  // a later entry replaces an earlier one
  };
}
std::optional<std::vector<platform::RegistryContentType>> UnreadableRegistry() {
  return std::nullopt;
}

TEST(MimeTypesTest, RegistryEntriesFollowTheAddingRules) {
  // The table reads its rows through the function given, applying the same rules as for file
  // lines.
  MimeTable table(&SomeRegistry);
  const std::pair<const char*, const char*> cases[] = {
      {".vmt", "text/plain; charset=utf-8"},
      {".VMT", "text/plain; charset=utf-8"},
      {".VmU", "image/x-upper"},
      {".vmu", "image/x-upper"},
      {".js", "application/javascript"},
      {".png", "image/png"},
      {".lat", "text/html; charset=latin1"},
      {".vmt2", "image/x-later"},
      {".gif", "image/gif"},
      {".none", ""},
  };
  for (const auto& [ext, want] : cases) {
    EXPECT_EQ(table.Lookup(ext), want) << ext;
  }
  // Names that cannot be read leave the built-in rows alone.
  MimeTable unreadable(&UnreadableRegistry);
  // With no rows returned, .js keeps its built-in type.
  EXPECT_EQ(unreadable.Lookup(".js"), "application/x-javascript");
  EXPECT_EQ(unreadable.Lookup(".vmt"), "");
}

TEST(MimeTypesTest, SystemLookup) {
  // The running system's table is used, so only what holds everywhere is checked: nothing for ''
  // and '.', something for .png, and case ignored.
  EXPECT_EQ(TypeByExtension(""), "");
  EXPECT_EQ(TypeByExtension("."), "");
  EXPECT_FALSE(TypeByExtension(".png").empty());
  EXPECT_EQ(TypeByExtension(".PNG"), TypeByExtension(".png"));
}

}  // namespace
}  // namespace velmora::staticfiles
