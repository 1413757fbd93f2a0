/*
 * Tests SniffContentType against a table covering each rule it knows: HTML tags, fixed byte
 * signatures, the MP4 box rule and the text fallback. It also checks that only the first 512 bytes
 * count and that sniffing performs no heap allocation. The global operator new is replaced for the
 * whole test program to count every allocation, and the last test compares that counter before and
 * after sniffing.
 */
#include "httpserver/http/sniff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

// Counts every allocation of this program, so a test can show that sniffing makes none.
static std::atomic<long> g_allocations{0};

// A zero-byte request is turned into a 1-byte malloc, so a null return can only mean exhaustion,
// and bad_alloc is thrown only then.
void* operator new(std::size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Both delete forms go to free so that memory from the counting new is always released through the
// matching allocator.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace velmora::httpserver {
namespace {

using namespace std::string_literals;

// Results shared by many rows of the table.
constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kBinary = "application/octet-stream";

// name labels a failing row in the test output, and want is compared with the sniffer's result.
struct Case {
  const char* name;
  std::string body;
  const char* want;
};

// The result is a 4-byte size field whose top three bytes are zero and whose last byte is
// box_size, then "ftyp", then brands, padded with NULs up to total. If total is shorter than that,
// nothing is cut. For example, Mp4(8, "mp4", 11) is 4 + 4 + 3 = 11 bytes with no padding.
std::string Mp4(uint8_t box_size, std::string brands, size_t total) {
  std::string s = "\x00\x00\x00"s + static_cast<char>(box_size) + "ftyp" + brands;
  s.resize(std::max(total, s.size()), '\x00');
  return s;
}

// Several rows sit just past a rule's edge. A tag ends only with a space or ">", so a tab or the
// end of input leaves it text. A leading vertical tab does not count as white space and makes the
// body binary. The MP4 rows fail when the box size is not a multiple of 4, runs past the data, or
// puts the brand only in the minor version.
TEST(SniffTest, EveryRowAndItsEdges) {
  const Case cases[] = {
      // HTML tags, each followed by a space or ">", letters in either case.
      {"doctype", "<!DOCTYPE HTML>", kHtml},
      {"doctype lower", "<!doctype html >", kHtml},
      {"html", "<HTML>", kHtml},
      {"html lower after spaces", "  \r\n\t\x0c<html>", kHtml},
      {"head", "<head ", kHtml},
      {"script", "<script>", kHtml},
      {"iframe", "<iframe ", kHtml},
      {"h1", "<h1>", kHtml},
      {"div", "<div>", kHtml},
      {"font", "<font>", kHtml},
      {"table", "<table>", kHtml},
      {"a", "<a href", kHtml},
      {"style", "<style>", kHtml},
      {"title", "<title>", kHtml},
      {"b", "<b>", kHtml},
      {"body", "<body>", kHtml},
      {"br", "<br>", kHtml},
      {"p", "<p>", kHtml},
      {"comment", "<!-- x", kHtml},
      {"tag then tab is text", "<html\tx", kText},
      {"tag at end of window", "<html", kText},
      {"br slash", "<br/>", kText},
      {"digit of h1 is compared exactly", "<h\x11>", kBinary},
      {"vertical tab is no leading space", "\x0b<html>", kBinary},
      // Byte patterns.
      {"xml after space", " \n<?xml version", "text/xml; charset=utf-8"},
      {"xml capitals", "<?XML version", kText},
      {"pdf", "%PDF-1.4", "application/pdf"},
      {"pdf after space", " %PDF-1.4", kText},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf16be", "\xfe\xff\x00h"s, "text/plain; charset=utf-16be"},
      {"utf16le", "\xff\xfeh\x00"s, "text/plain; charset=utf-16le"},
      {"utf16 bom alone is short", "\xfe\xff", kText},
      {"utf8 bom", "\xef\xbb\xbfhi", kText},
      {"utf8 bom before html", "\xef\xbb\xbf<html>", kText},
      {"gif87", "GIF87a..", "image/gif"},
      {"gif89", "GIF89a", "image/gif"},
      {"png", "\x89PNG\r\n\x1a\n....", "image/png"},
      {"jpeg", "\xff\xd8\xff\xe0", "image/jpeg"},
      {"bmp", "BM..", "image/bmp"},
      {"webp", "RIFF\x01\x02\x03\x04WEBPVP8 ", "image/webp"},
      {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/vnd.microsoft.icon"},
      {"wave", "RIFF\xff\xff\xff\xffWAVEfmt ", "audio/wave"},
      {"aiff", "FORM\x00\x00\x00\x10\x41IFFCOMM"s, "audio/aiff"},
      {"snd", ".snd\x00\x00\x00\x18"s, "audio/basic"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"ogg lower", "oggs\x00\x02"s, kBinary},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"mp3", "ID3\x03\x00"s, "audio/mpeg"},
      {"avi", "RIFF\x00\x00\x00\x00\x41VI LIST"s, "video/avi"},
      {"riff other", "RIFFabcdXXXX", kText},
      {"webm", "\x1a\x45\xdf\xa3\x9f"s, "video/webm"},
      {"rar", "Rar \x1a\x07\x00\x01"s, "application/x-rar-compressed"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"gzip", "\x1f\x8b\x08\x00"s, "application/x-gzip"},
      // The MP4 rule.
      {"mp4 major brand", Mp4(24, "mp42", 24), "video/mp4"},
      {"mp4 compatible brand", Mp4(24, "isom\x00\x00\x02\x00isommp41"s, 24), "video/mp4"},
      {"mp4 box size not multiple of 4", Mp4(26, "mp42", 26), kBinary},
      {"mp4 box size past window", Mp4(28, "mp42", 24), kBinary},
      {"mp4 brand only in minor version", Mp4(24, "isommp4 ", 24), kBinary},
      {"mp4 eleven bytes", Mp4(8, "mp4", 11), kBinary},
      // The text rule.
      {"empty", "", kText},
      {"white space only", "  \n \n", kText},
      {"escape is text", "a\x1b[0m", kText},
      {"high bytes are text", "caf\xc3\xa9", kText},
      {"nul", "ab\x00"s, kBinary},
      {"form feed leading", "\x0chello", kText},
      {"unit separator", "a\x1f", kBinary},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SniffContentType(c.body), c.want) << c.name;
  }
}

// The NUL at index 512 lies outside the window, so 512 'a's still read as text. Moving it to index
// 511 brings it inside. In late, 507 spaces plus "<html>" make 513 bytes: "<html" fills indexes
// 507–511 and its ">" falls at 512, so no tag matches and the body is plain text.
TEST(SniffTest, OnlyTheFirst512BytesCount) {
  std::string body(512, 'a');
  EXPECT_EQ(SniffContentType(body + '\0'), kText);  // NUL at byte 513
  body[511] = '\0';
  EXPECT_EQ(SniffContentType(body), kBinary);
  // A tag whose following byte lies past the window does not match.
  std::string late(507, ' ');
  late += "<html>";
  EXPECT_EQ(SniffContentType(late), kText);
}

TEST(SniffTest, AllocatesNothing) {
  // The bodies are built before the counter is read, so their own allocations are not counted; the
  // MP4 body is 4 + 8 + 12 = 24 bytes.
  const std::string bodies[] = {"<html>", std::string(4096, 'x'), "\x89PNG\r\n\x1a\n", "",
                                "\x00\x00\x00\x18"
                                "ftypmp42" +
                                    std::string(12, '\0')};
  const long before = g_allocations.load();
  size_t total = 0;
  // Summing the returned sizes uses every result, and EXPECT_GT shows they were not all empty.
  for (const std::string& b : bodies) total += SniffContentType(b).size();
  EXPECT_EQ(g_allocations.load(), before);
  EXPECT_GT(total, 0u);
}

}  // namespace
}  // namespace velmora::httpserver
