/*
 * Checks the reply ServeFile makes for one already opened file: status, head fields and body for
 * the whole file, single and multiple byte ranges, refused ranges, HEAD, conditional requests and
 * If-Range. Serve writes the content to a new temporary file, opens it and runs the returned task
 * to its end with RunToEnd. After that, the FakeWriter holds everything that was sent.
 */
#include "staticfiles/file_reply.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../fake_writer.h"
#include "platform/file.h"

namespace velmora::staticfiles {
namespace {

using fakes::FakeWriter;
using fakes::RunToEnd;
using httpserver::Instant;

constexpr int64_t kD = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// kD as an HTTP date, expected in Last-Modified wherever the default time is served.
constexpr const char* kDText = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* kHtml = "text/html; charset=utf-8";

// 100 distinct-enough bytes of plain text.
std::string Content(std::size_t n = 100) {
  std::string s;
  // Byte i is 'a' + i % 26, so byte 27 is 'b', and the offset of a range shows in its bytes.
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

class FileReplyTest : public ::testing::Test {
 protected:
  // Each test gets its own directory, named by test and current second. Removing it first clears
  // anything an earlier run in that same second left.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto dir = std::filesystem::temp_directory_path() /
                     ("velmora_file_reply_" + std::string(info->name()) + "_" +
                      std::to_string(std::time(nullptr)));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    dir_ = dir.string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Serves `content` under `name` with the given request fields. size < 0: the content's size.
  FakeWriter Serve(std::string method, const std::map<std::string, std::string>& fields,
                   std::string name = "a.html", const std::string& content = Content(),
                   Instant mod = {kD, 0}, int64_t size = -1) {
    const std::string path = dir_ + "/f" + std::to_string(files_.size());
    files_.push_back(path);
    {
      // The stream lives in its own scope, so its bytes are flushed and the file closed before it
      // is opened for reading.
      std::ofstream out(path, std::ios::binary);
      EXPECT_TRUE(out.write(content.data(), static_cast<std::streamsize>(content.size())));
    }
    auto opened = platform::OpenForReading(path.c_str());
    EXPECT_TRUE(opened) << opened.error().text;
    const platform::UniqueFile fd(opened ? opened.value() : platform::kNoFile);
    FakeWriter w;
    httpserver::Request r;
    r.method = std::move(method);
    for (const auto& [k, v] : fields) r.header.Add(k, v);
    // A test can pass a size other than the content's, to announce more or fewer bytes than the
    // file holds.
    RunToEnd(ServeFile(w, r, name, mod, size < 0 ? static_cast<int64_t>(content.size()) : size,
                       fd.get()));
    return w;
  }

  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(FileReplyTest, WholeFileHead) {
  const FakeWriter w = Serve("GET", {});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, Content());
  EXPECT_EQ(w.Sent("Content-Type"), kHtml);
  EXPECT_EQ(w.Sent("Content-Length"), "100");
  EXPECT_EQ(w.Sent("Accept-Ranges"), "bytes");
  EXPECT_EQ(w.Sent("Last-Modified"), kDText);
  EXPECT_FALSE(w.Has("Content-Range"));
}

TEST_F(FileReplyTest, SingleRangesAndRefusals) {
  struct Case {
    std::string range;
    int status;
    std::string content_range;  // "" when absent
    std::string body;
  };
  const std::string c = Content();
  const std::vector<Case> cases = {
      {"bytes=0-9", 206, "bytes 0-9/100", c.substr(0, 10)},
      {"bytes=-200", 206, "bytes 0-99/100", c},
      {"bytes=50-", 206, "bytes 50-99/100", c.substr(50)},
      {"bytes=0-999", 206, "bytes 0-99/100", c},
      {"bytes=100-,0-0", 206, "bytes 0-0/100", c.substr(0, 1)},
      {"bytes=+0-+4", 206, "bytes 0-4/100", c.substr(0, 5)},
      {"bytes=100-", 416, "bytes */100", "invalid range: failed to overlap\n"},
      {"bytes=200-100", 416, "bytes */100", "invalid range: failed to overlap\n"},
      {"bytes=-0", 416, "bytes */100", "invalid range: failed to overlap\n"},
      {"bytes=5-2", 416, "", "invalid range\n"},
      {"Bytes=0-4", 416, "", "invalid range\n"},
      {"bytes=0-4,x", 416, "", "invalid range\n"},
      {"bytes=", 200, "", c},
      {"bytes=,,", 200, "", c},
      {"bytes=0-60,40-99", 200, "", c},  // 121 bytes asked of 100: the whole file
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.range);
    const FakeWriter w = Serve("GET", {{"Range", k.range}});
    EXPECT_EQ(w.status, k.status);
    EXPECT_EQ(w.Sent("Content-Range"), k.content_range);
    EXPECT_EQ(w.body, k.body);
    EXPECT_EQ(w.Sent("Last-Modified"), kDText);
    // A refused range gets a plain-text error with no Accept-Ranges, but still Last-Modified.
    // Every other reply offers byte ranges and a length equal to its body.
    if (k.status == 416) {
      EXPECT_EQ(w.Sent("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.Sent("X-Content-Type-Options"), "nosniff");
      EXPECT_FALSE(w.Has("Accept-Ranges"));
    } else {
      EXPECT_EQ(w.Sent("Accept-Ranges"), "bytes");
      EXPECT_EQ(w.Sent("Content-Length"), std::to_string(k.body.size()));
    }
  }
}

TEST_F(FileReplyTest, EmptyFileHasNothingToOverlap) {
  // With size 0 nothing can overlap, so even 'bytes=0-0' is refused.
  const FakeWriter w = Serve("GET", {{"Range", "bytes=0-0"}}, "e.html", "");
  EXPECT_EQ(w.status, 416);
  EXPECT_EQ(w.Sent("Content-Range"), "bytes */0");
}

// Rebuilds the multipart body the reply should carry, given its boundary.
std::string ExpectedMultipart(const std::string& content, std::string_view boundary,
                              const std::vector<ByteRange>& ranges, const std::string& type) {
  std::string out;
  bool first = true;
  // Parts are joined by CRLF. Each opens with its boundary line, a Content-Range with the
  // inclusive last byte (e.g. {20, 10} as 'bytes 20-29/100') and the type, then a blank line and
  // the bytes. A closing '--boundary--' line ends the body.
  for (const ByteRange& r : ranges) {
    out += first ? "" : "\r\n";
    first = false;
    out += "--" + std::string(boundary) + "\r\n";
    out += "Content-Range: bytes " + std::to_string(r.start) + "-" + std::to_string(r.last()) +
           "/" + std::to_string(content.size()) + "\r\n";
    out += "Content-Type: " + type + "\r\n\r\n";
    out += content.substr(r.start, r.length);
  }
  out += "\r\n--" + std::string(boundary) + "--\r\n";
  return out;
}

TEST_F(FileReplyTest, MultipartBodyIsExactlyItsLength) {
  struct Case {
    std::string name;
    std::size_t size;
    std::string range;
    std::vector<ByteRange> ranges;
    std::string type;
  };
  // Ranges stay in the order asked and are neither merged nor deduplicated. On 12345 bytes, '-1'
  // is {12344, 1}, '9999-' is 12345 - 9999 = 2346 bytes and '100-200' is 101. The name 'plain' has
  // no extension, so its type comes from its content.
  const std::vector<Case> cases = {
      {"a.html", 100, "bytes=0-9,20-29", {{0, 10}, {20, 10}}, kHtml},
      {"a.html", 100, "bytes= 0 - 4 , 6-9", {{0, 5}, {6, 4}}, kHtml},
      {"a.html", 100, "bytes=20-29,0-9", {{20, 10}, {0, 10}}, kHtml},
      {"a.html", 100, "bytes=0-49,0-49", {{0, 50}, {0, 50}}, kHtml},
      {"plain",
       12345,
       "bytes=0-0,-1,9999-,100-200",
       {{0, 1}, {12344, 1}, {9999, 2346}, {100, 101}},
       "text/plain; charset=utf-8"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.range);
    const std::string content = Content(k.size);
    const FakeWriter w = Serve("GET", {{"Range", k.range}}, k.name, content);
    EXPECT_EQ(w.status, 206);
    const std::string type = w.Sent("Content-Type");
    const std::string prefix = "multipart/byteranges; boundary=";
    // The boundary is read back from Content-Type and must be 60 lower-case hex digits. It is then
    // used to rebuild the exact expected body.
    ASSERT_EQ(type.substr(0, prefix.size()), prefix);
    const std::string boundary = type.substr(prefix.size());
    ASSERT_EQ(boundary.size(), 60u);
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(w.Sent("Content-Length"), std::to_string(w.body.size()));
    EXPECT_EQ(w.body, ExpectedMultipart(content, boundary, k.ranges, k.type));
    EXPECT_FALSE(w.Has("Content-Range"));
  }
  // Each reply draws its own boundary.
  const FakeWriter a = Serve("GET", {{"Range", "bytes=0-1,3-4"}});
  const FakeWriter b = Serve("GET", {{"Range", "bytes=0-1,3-4"}});
  EXPECT_NE(a.Sent("Content-Type"), b.Sent("Content-Type"));
}

TEST_F(FileReplyTest, HeadGetsTheGetHeadWithoutBody) {
  // HEAD must match GET's status and head fields for no range, one range, several, a refused one
  // and a malformed one. Only 20 characters of Content-Type are compared, the length of
  // 'multipart/byteranges', since each reply draws its own boundary. Error replies keep their
  // body.
  for (const std::string range : {"", "bytes=0-9", "bytes=0-1,5-6", "bytes=100-", "bytes=x"}) {
    SCOPED_TRACE(range);
    std::map<std::string, std::string> fields;
    if (!range.empty()) fields["Range"] = range;
    const FakeWriter get = Serve("GET", fields);
    const FakeWriter head = Serve("HEAD", fields);
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.Sent("Content-Length"), get.Sent("Content-Length"));
    EXPECT_EQ(head.Sent("Content-Range"), get.Sent("Content-Range"));
    EXPECT_EQ(head.Sent("Accept-Ranges"), get.Sent("Accept-Ranges"));
    EXPECT_EQ(head.Sent("Content-Type").substr(0, 20), get.Sent("Content-Type").substr(0, 20));
    if (head.status < 400) {
      EXPECT_TRUE(head.body.empty());
    }
  }
}

TEST_F(FileReplyTest, ConditionalRepliesCarryOnlyLastModified) {
  struct Case {
    std::string method;
    std::map<std::string, std::string> fields;
    int status;
  };
  // A matching If-Modified-Since gives 304 only for GET and HEAD; POST ignores it. If-None-Match:
  // * gives 304 for HEAD but 412 for POST. A failing If-Match, or an If-Unmodified-Since one
  // second before the file's time, gives 412.
  const std::vector<Case> cases = {
      {"GET", {{"If-Modified-Since", kDText}}, 304},
      {"HEAD", {{"If-None-Match", "*"}}, 304},
      {"POST", {{"If-None-Match", "*"}}, 412},
      {"GET", {{"If-Match", "\"a\""}}, 412},
      {"DELETE", {{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}}, 412},
      {"POST", {{"If-Modified-Since", kDText}}, 200},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.fields.begin()->first);
    const FakeWriter w = Serve(k.method, k.fields);
    EXPECT_EQ(w.status, k.status);
    EXPECT_EQ(w.Sent("Last-Modified"), kDText);
    if (k.status == 200) {
      EXPECT_EQ(w.body, Content());
      continue;
    }
    EXPECT_TRUE(w.body.empty());
    // The 304 and 412 replies send Last-Modified and no other field.
    EXPECT_EQ(w.sent.fields().size(), 1u);
  }
}

TEST_F(FileReplyTest, IfRangeAppliesToGetOnly) {
  struct Case {
    std::string method;
    std::string if_range;
    int status;
  };
  // For GET, only an If-Range equal to the file's date keeps the range; a later date, a tag or a
  // non-date sends the whole file. HEAD and POST ignore If-Range.
  const std::vector<Case> cases = {
      {"GET", kDText, 206},     {"GET", "Sun, 06 Nov 1994 08:49:38 GMT", 200},
      {"GET", "\"tag\"", 200},  {"GET", "not a date", 200},
      {"HEAD", "\"tag\"", 206}, {"POST", "not a date", 206},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.if_range);
    const FakeWriter w = Serve(k.method, {{"Range", "bytes=0-9"}, {"If-Range", k.if_range}});
    EXPECT_EQ(w.status, k.status);
  }
}

TEST_F(FileReplyTest, LastModifiedLeftOutForUnsetTimes) {
  // {0, 0} counts as no time and leaves Last-Modified out. {0, 500000000} counts as set and is
  // written at whole-second precision.
  EXPECT_FALSE(Serve("GET", {}, "a.html", Content(), {0, 0}).Has("Last-Modified"));
  EXPECT_EQ(Serve("GET", {}, "a.html", Content(), {0, 500000000}).Sent("Last-Modified"),
            "Thu, 01 Jan 1970 00:00:00 GMT");
  // Neither date precondition applies to a file of the epoch.
  const FakeWriter w = Serve(
      "GET",
      {{"If-Modified-Since", kDText}, {"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}},
      "a.html", Content(), {0, 0});
  // With no time set, If-Modified-Since gives no 304 and If-Unmodified-Since gives no 412.
  EXPECT_EQ(w.status, 200);
}

TEST_F(FileReplyTest, SniffsWithoutExtensionAndSendsFromTheStart) {
  // Without an extension the type comes from the first bytes, yet the body still starts at byte 0.
  const std::string text = "hello, plain text\n";
  const FakeWriter w = Serve("GET", {}, "README", text);
  EXPECT_EQ(w.Sent("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.body, text);
  const FakeWriter html = Serve("GET", {}, "page", "<!DOCTYPE html><p>x");
  EXPECT_EQ(html.Sent("Content-Type"), kHtml);
}

TEST_F(FileReplyTest, PipeCannotSeek) {
  int p[2];
#ifdef _WIN32
  ASSERT_EQ(::_pipe(p, 4096, _O_BINARY), 0);
  ASSERT_EQ(::_write(p[1], "data", 4), 4);
  ::_close(p[1]);  // the reading side then ends instead of waiting for more
  p[1] = -1;
#else
  // On POSIX the writing end stays open and the pipe is non-blocking, so a read returns instead of
  // waiting for more.
  ASSERT_EQ(::pipe2(p, O_NONBLOCK), 0);
  ASSERT_EQ(::write(p[1], "data", 4), 4);
#endif
  FakeWriter w;
  httpserver::Request r;
  r.method = "GET";
  RunToEnd(ServeFile(w, r, "fifo", {kD, 0}, 0, p[0]));
  platform::CloseFile(p[0]);
  if (p[1] >= 0) platform::CloseFile(p[1]);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "seeker can't seek\n");
  EXPECT_EQ(w.Sent("Last-Modified"), kDText);
}

TEST_F(FileReplyTest, FileThatShrinksOrGrows) {
  const std::string c = Content();
  // Announced 150, holds 100: the body ends short.
  EXPECT_EQ(Serve("GET", {}, "a.html", c, {kD, 0}, 150).body, c);
  // Announced 60, holds 100: only the announced bytes.
  const FakeWriter grown = Serve("GET", {}, "a.html", c, {kD, 0}, 60);
  EXPECT_EQ(grown.Sent("Content-Length"), "60");
  EXPECT_EQ(grown.body, c.substr(0, 60));
  // A multipart body stops at the first part that comes out short.
  const FakeWriter parts =
      Serve("GET", {{"Range", "bytes=0-9,90-119,130-139"}}, "a.html", c, {kD, 0}, 150);
  EXPECT_EQ(parts.status, 206);
  // Range 90-119 asks for 30 bytes but only 10 exist. Content-Length promises more than the body
  // delivers, the body stops after bytes 90-99, and the third part never goes out.
  EXPECT_LT(parts.body.size(), std::stoul(parts.Sent("Content-Length")));
  EXPECT_EQ(parts.body.substr(parts.body.size() - 10), c.substr(90));
}

}  // namespace
}  // namespace velmora::staticfiles
