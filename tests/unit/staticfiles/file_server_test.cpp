/*
 * Runs FileServer on a temporary tree, built afresh for each test, and checks its replies. The
 * checks cover redirects to canonical paths, the mapping of file-system errors to 404, 403 and
 * 500, files and index files, and directory listings with their order, escaping and write sizes.
 * They also cover conditionals on directories and that no descriptors stay open. Get builds the
 * request as the prefix-stripping wrapper passes it on, runs Serve to its end into a FakeWriter
 * and keeps the request, so a test can see how Serve changed it. The Listing tests call
 * AppendListing directly.
 */
#include "staticfiles/file_server.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../fake_writer.h"

namespace velmora::staticfiles {
namespace {

using fakes::FakeWriter;
using fakes::RunToEnd;

namespace fs = std::filesystem;

constexpr const char* kDText = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr int64_t kD = 784111777;
// Expected results for backslashes, device names and links differ between Windows rules and the
// others.
constexpr bool kWindows = platform::kNativeFileRules == platform::FileRules::kWindows;

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const fs::path dir =
        fs::temp_directory_path() / ("velmora_file_server_" + std::string(info->name()) + "_" +
                                     std::to_string(std::time(nullptr)));
    fs::remove_all(dir);
    fs::create_directories(dir);
    root_ = dir.string();
    // In the tree, idxdir holds a directory named index.html, and sorted mixes upper case, a name
    // and its prefix, and a subdirectory.
    File("notes.txt", "some notes\n");
    Dir("docs");
    File("docs/data.json", "{}");
    Dir("a");
    File("a/notes.txt", "a notes");
    Dir("My Docs");
    Dir("withindex");
    File("withindex/index.html", "<p>index</p>");
    Dir("idxdir");
    Dir("idxdir/index.html");
    File("idxdir/index.html/x.txt", "x");
    Dir("sorted");
    File("sorted/B", "");
    Dir("sorted/a");
    File("sorted/a-b", "");
#ifndef _WIN32
    // The target is relative to sorted/, so the link reaches docs. loop names itself, so it can
    // never be resolved.
    ASSERT_EQ(::symlink("../docs", (root_ + "/sorted/link-to-dir").c_str()), 0);
    ASSERT_EQ(::symlink("loop", (root_ + "/loop").c_str()), 0);
#endif
    Dir("empty");
    // Fixed times on these two directories let tests expect kDText.
    SetTime("idxdir/index.html", kD);
    SetTime("sorted", kD);
  }

  void TearDown() override { fs::remove_all(root_); }

  void File(const std::string& rel, const std::string& content) {
    std::ofstream out(fs::path(root_) / rel, std::ios::binary);
    ASSERT_TRUE(out.write(content.data(), static_cast<std::streamsize>(content.size())));
  }
  // create_directory returns false for an existing entry, so each name must be new.
  void Dir(const std::string& rel) { ASSERT_TRUE(fs::create_directory(fs::path(root_) / rel)); }
  void SetTime(const std::string& rel, int64_t t) {
    const std::string path = root_ + "/" + rel;
#ifdef _WIN32
    // Directories too: backup semantics opens them.
    const HANDLE h = ::CreateFileW(fs::path(path).wstring().c_str(), FILE_WRITE_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Seconds become 100-nanosecond ticks with a fixed offset added, are split into the low and
    // high halves of a FILETIME, and are set as both access and write time.
    const uint64_t ticks = static_cast<uint64_t>(t) * 10000000u + 116444736000000000u;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ticks);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    EXPECT_TRUE(::SetFileTime(h, nullptr, &ft, &ft));
    ::CloseHandle(h);
#else
    // Both access and modification times are set to t; flags 0 follows a symbolic link.
    const struct timespec times[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
#endif
  }

  // Serves a path as the prefix-stripping wrapper hands it on (first "/" removed).
  FakeWriter Get(std::string path, std::string query = "", std::string method = "GET",
                 const std::map<std::string, std::string>& fields = {}) {
    // The request lives in a member so a test can inspect it after Serve. A new FileServer serves
    // each call.
    last_request_ = httpserver::Request();
    last_request_.method = std::move(method);
    last_request_.url.path = std::move(path);
    last_request_.url.raw_query = std::move(query);
    for (const auto& [k, v] : fields) last_request_.header.Add(k, v);
    FileServer server(root_);
    FakeWriter w;
    RunToEnd(server.Serve(w, last_request_));
    if (w.status == 0) w.status = 200;  // what the server layer writes when the handler returns
    return w;
  }

  std::string root_;
  httpserver::Request last_request_;
};

TEST_F(FileServerTest, LocalRedirects) {
  struct Case {
    std::string path;
    std::string query;
    std::string location;
  };
  // A directory without a trailing slash gains one, and a file with one loses it via its parent,
  // as in '../notes.txt'. A path ending in '/index.html' goes to './', even when missing or
  // holding a NUL byte. '..' steps are resolved, and a query is kept after '?'. Locations stay
  // relative and unescaped.
  std::vector<Case> cases = {
      {"docs", "", "docs/"},
      {"docs", "x=1", "docs/?x=1"},
      {"a/notes.txt/", "", "../notes.txt"},
      {"a/index.html", "", "./"},
      {"index.html", "lang=en", "./?lang=en"},
      {"missing/index.html", "", "./"},
      {std::string("a\0b/index.html", 14), "", "./"},
      {"My Docs", "", "My Docs/"},
      {"/docs", "", "docs/"},  // the path arrived as "//docs"
      {"a/../docs", "q", "docs/?q"},
  };
  // A symbolic link to a directory is redirected like the directory itself.
  if (!kWindows) cases.push_back({"sorted/link-to-dir", "", "link-to-dir/"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const FakeWriter w = Get(c.path, c.query);
    EXPECT_EQ(w.status, 301);
    EXPECT_EQ(w.Sent("Location"), c.location);
    // A redirect sends Location and nothing else, with an empty body.
    EXPECT_EQ(w.sent.fields().size(), 1u);
    EXPECT_TRUE(w.body.empty());
  }
  Get("docs");
  // After Serve the request path carries a leading '/', though Get passed 'docs'.
  EXPECT_EQ(last_request_.url.path, "/docs");
}

TEST_F(FileServerTest, ErrorMapping) {
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const std::string k404 = "404 page not found\n";
  const std::string k500 = "500 Internal Server Error\n";
  // A missing entry gives 404. Other failures, a NUL byte among them, give 500 with a generic
  // text, and every error reply sends exactly two fields.
  std::vector<Case> cases = {
      {"missing", 404, k404},
      {"docs/missing.txt", 404, k404},
      {"missing-dir/x.txt", 404, k404},
      {std::string("a\0b", 3), 500, k500},
  };
  if (kWindows) {
    cases.push_back({"notes.txt/x", 404, k404});  // the path is not found
    // Refused like a refused byte: a "\" and device names never reach the system.
    for (const char* refused : {"a\\..\\notes.txt", "docs\\data.json", "CON", "nul.txt", "docs/aux",
                                "Com1.log", "lpt9", "con . .", "docs/PRN/x"}) {
      cases.push_back({refused, 500, k500});
    }
  } else {
    cases.push_back({"notes.txt/x", 500, k500});          // ENOTDIR
    cases.push_back({"loop", 500, k500});                 // ELOOP
    cases.push_back({std::string(300, 'x'), 500, k500});  // ENAMETOOLONG
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const FakeWriter w = Get(c.path);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.Sent("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.Sent("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.sent.fields().size(), 2u);
  }
}

#ifndef _WIN32
TEST_F(FileServerTest, UnreadableEntries) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  File("secret.txt", "x");
  ::chmod((root_ + "/secret.txt").c_str(), 0);
  // With no permissions at all, the file is refused with 403 rather than 500.
  EXPECT_EQ(Get("secret.txt").status, 403);
  // An unreadable index file falls back to the listing.
  ::chmod((root_ + "/withindex/index.html").c_str(), 0);
  const FakeWriter listing = Get("withindex/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.body, "<pre>\n<a href=\"index.html\">index.html</a>\n</pre>\n");
  // Readable but not searchable: every status query is refused.
  ::chmod((root_ + "/docs").c_str(), 0444);
  const FakeWriter refused = Get("docs/");
  ::chmod((root_ + "/docs").c_str(), 0755);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "Error reading directory\n");
  // Unlike the other errors, a failed directory read still carries Last-Modified.
  EXPECT_TRUE(refused.Has("Last-Modified"));
}
#endif

TEST_F(FileServerTest, FilesAndIndexFiles) {
  const FakeWriter file = Get("a/notes.txt");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "a notes");
  EXPECT_EQ(file.Sent("Content-Type"), "text/plain; charset=utf-8");

  const FakeWriter index = Get("withindex/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<p>index</p>");
  EXPECT_EQ(index.Sent("Content-Type"), "text/html; charset=utf-8");
  // The request path still names the directory, not its index file.
  EXPECT_EQ(last_request_.url.path, "/withindex/");

  // An index entry that is a directory is listed under the parent's path, with its own time.
  const FakeWriter sub = Get("idxdir/");
  EXPECT_EQ(sub.body, "<pre>\n<a href=\"x.txt\">x.txt</a>\n</pre>\n");
  EXPECT_EQ(sub.Sent("Last-Modified"), kDText);

  // An empty directory lists only the pre tags.
  EXPECT_EQ(Get("empty/").body, "<pre>\n</pre>\n");
  // DELETE is answered like GET, with the file's bytes.
  EXPECT_EQ(Get("notes.txt", "", "DELETE").body, "some notes\n");
}

int OpenDescriptors() {
  // Counts open descriptors among 0 to 1023. Equal counts before and after show that nothing
  // leaked, as long as nothing else opens or closes one meanwhile.
  int n = 0;
#ifdef _WIN32
  for (int fd = 0; fd < 1024; ++fd) n += ::_get_osfhandle(fd) != -1;
#else
  for (int fd = 0; fd < 1024; ++fd) n += ::fcntl(fd, F_GETFD) != -1;
#endif
  return n;
}

TEST_F(FileServerTest, HandlesAreClosedWhicheverWayTheRequestEnds) {
  const int before = OpenDescriptors();
  // The paths end as a file, an index file, a listed index directory, a listing, a redirect, a
  // 404, a slash redirect and a link loop. Each is asked plainly, with two ranges, and as a
  // conditional HEAD.
  for (const char* path : {"notes.txt", "withindex/", "idxdir/", "sorted/", "docs", "missing",
                           "a/notes.txt/", "loop"}) {
    Get(path);
    Get(path, "", "GET", {{"Range", "bytes=0-1,3-4"}});
    Get(path, "", "HEAD", {{"If-None-Match", "*"}});
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(FileServerTest, ListingOrder) {
  const FakeWriter w = Get("sorted/");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Sent("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.Sent("Last-Modified"), kDText);
  // Sorted before "/" is added: "a" < "a-b"; a link to a directory is not a directory.
  const std::string link = kWindows ? "" : "<a href=\"link-to-dir\">link-to-dir</a>\n";
  // B comes first because upper case sorts before lower case.
  EXPECT_EQ(w.body,
            "<pre>\n"
            "<a href=\"B\">B</a>\n"
            "<a href=\"a/\">a/</a>\n"
            "<a href=\"a-b\">a-b</a>\n" +
                link + "</pre>\n");
}

TEST_F(FileServerTest, DirectoryConditionals) {
  struct Case {
    std::string method;
    std::map<std::string, std::string> fields;
    int status;
  };
  // Only If-Modified-Since applies to a directory, and only for GET and HEAD. If-None-Match,
  // If-Match and Range are ignored, and the listing comes back whole.
  const std::vector<Case> cases = {
      {"GET", {{"If-Modified-Since", kDText}}, 304},
      {"HEAD", {{"If-Modified-Since", kDText}}, 304},
      {"POST", {{"If-Modified-Since", kDText}}, 200},
      {"GET", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}}, 200},
      {"GET", {{"If-None-Match", "*"}}, 200},
      {"PUT", {{"If-Match", "\"nope\""}}, 200},
      {"GET", {{"Range", "bytes=0-3"}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.fields.begin()->first);
    const FakeWriter w = Get("sorted/", "", c.method, c.fields);
    EXPECT_EQ(w.status, c.status);
    // A 304 for a directory sends no Last-Modified, unlike a 304 for a file, and only the 304 has
    // no body.
    EXPECT_EQ(w.Has("Last-Modified"), c.status == 200);
    EXPECT_EQ(w.body.empty(), c.status == 304);
  }
  // A directory of the epoch always carries its "Last-Modified" and is never "not modified".
  SetTime("empty", 0);
  const FakeWriter epoch = Get("empty/", "", "GET", {{"If-Modified-Since", kDText}});
  EXPECT_EQ(epoch.status, 200);
  EXPECT_EQ(epoch.Sent("Last-Modified"), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST_F(FileServerTest, ListingGoesOutInSlices) {
  Dir("many");
  for (int i = 0; i < 100; ++i) File("many/entry-with-a-longish-name-" + std::to_string(i), "");
  const FakeWriter w = Get("many/");
  // 100 long names make a listing over 4096 bytes. Every write but the last must be exactly 2048
  // bytes, and all writes together must add up to the body.
  ASSERT_GT(w.body.size(), 2048u * 2);
  ASSERT_GT(w.writes.size(), 2u);
  std::size_t total = 0;
  for (std::size_t i = 0; i < w.writes.size(); ++i) {
    total += w.writes[i];
    if (i + 1 < w.writes.size()) {
      EXPECT_EQ(w.writes[i], 2048u);
    }
  }
  EXPECT_EQ(total, w.body.size());
}

#ifdef _WIN32
TEST_F(FileServerTest, WindowsNamesAndAttributes) {
  // Names match regardless of case, but only the exact "/index.html" is redirected.
  EXPECT_EQ(Get("A/NOTES.TXT").body, "a notes");
  const FakeWriter index = Get("withindex/INDEX.HTML");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<p>index</p>");
  EXPECT_EQ(index.Sent("Content-Type"), "text/html; charset=utf-8");
  // Hidden and system entries are listed like any other.
  File("sorted/h.txt", "");
  ASSERT_TRUE(::SetFileAttributesW((fs::path(root_) / "sorted" / "h.txt").wstring().c_str(),
                                   FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  EXPECT_NE(Get("sorted/").body.find("<a href=\"h.txt\">h.txt</a>\n"), std::string::npos);
}
#endif

TEST(Listing, LinkTargetsAndTexts) {
  struct Case {
    std::string name;
    bool is_dir;
    std::string line;
  };
  // Each entry becomes one link line. The href percent-escapes bytes that don't belong in a URL
  // path, and the text escapes HTML's special characters. A directory gains a trailing slash, and
  // a name with ':' is prefixed with './', keeping it a relative path.
  const std::vector<Case> cases = {
      {"notes.txt", false, "<a href=\"notes.txt\">notes.txt</a>"},
      {"My Docs", true, "<a href=\"My%20Docs/\">My Docs/</a>"},
      {"x:y", false, "<a href=\"./x:y\">x:y</a>"},
      {"x:y", true, "<a href=\"./x:y/\">x:y/</a>"},
      {"*", false, "<a href=\"*\">*</a>"},
      {"*", true, "<a href=\"%2A/\">*/</a>"},
      {"50%?#.txt", false, "<a href=\"50%25%3F%23.txt\">50%?#.txt</a>"},
      {"\xC3\xA9.txt", false, "<a href=\"%C3%A9.txt\">\xC3\xA9.txt</a>"},
      {"a&b<c>\"d'e", false, "<a href=\"a&b%3Cc%3E%22d%27e\">a&amp;b&lt;c&gt;&#34;d&#39;e</a>"},
      {"-._~$+,;=@", false, "<a href=\"-._~$+,;=@\">-._~$+,;=@</a>"},
      {"!()[]\\\x01\x7f", false, "<a href=\"%21%28%29%5B%5D%5C%01%7F\">!()[]\\\x01\x7f</a>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // AppendListing sorts the vector it is given in place, which the order checks below read back.
    std::vector<ListingEntry> one = {{c.name, c.is_dir}};
    std::string out;
    AppendListing(one, out);
    EXPECT_EQ(out, "<pre>\n" + c.line + "\n</pre>\n");
  }
  // Byte order: upper case first, bytes of 0x80 and above last, a prefix before its extensions,
  // also where names agree in their first eight bytes or end within them.
  std::vector<ListingEntry> entries = {{"\xC3\xA9", false},
                                       {"b", false},
                                       {"ab", false},
                                       {"a", false},
                                       {"Z", false},
                                       {"a b", false},
                                       {"file-0010.txt", false},
                                       {"file-001.txt", false},
                                       {"file-001", true},
                                       {"file-0010", false},
                                       {"file-00", false},
                                       {"file-001\xFF", false}};
  std::string out;
  AppendListing(entries, out);
  std::vector<std::string> order;
  for (const auto& e : entries) order.emplace_back(e.name);
  // The directory 'file-001' comes before 'file-001.txt' because its name is compared without the
  // slash.
  EXPECT_EQ(order, (std::vector<std::string>{"Z", "a", "a b", "ab", "b", "file-00", "file-001",
                                             "file-001.txt", "file-0010", "file-0010.txt",
                                             "file-001\xFF", "\xC3\xA9"}));
}

// A large directory in a scrambled order, its names from a few bytes so that many share their
// first eight bytes, some of them all: the listing's order is byte order, as a plain sort gives.
TEST(Listing, LargeDirectoryInByteOrder) {
  // A fixed seed gives the same names on every run.
  std::mt19937 rng(7);
  const std::string bytes = "ab-.\x7F\x80\xFF";
  const std::vector<std::string> starts = {"", "b", "file-000", "file-00", "\xFF\x80"};
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) {
    std::string name = starts[rng() % starts.size()];
    // An empty start gets at least one byte, so no name is empty.
    const std::size_t tail = rng() % 6 + (name.empty() ? 1 : 0);
    for (std::size_t k = 0; k < tail; ++k) name.push_back(bytes[rng() % bytes.size()]);
    // Duplicates are skipped, so the expected order is unique.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  ASSERT_GT(names.size(), 1000u);
  std::vector<ListingEntry> entries;
  for (const auto& n : names) entries.push_back({n, false});
  std::string out;
  AppendListing(entries, out);
  std::vector<std::string> order;
  for (const auto& e : entries) order.emplace_back(e.name);
  // std::sort on std::string compares bytes as unsigned char, putting 0x80 and 0xFF after 0x7F,
  // which is the order the listing must match.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(order, names);
}

}  // namespace
}  // namespace velmora::staticfiles
