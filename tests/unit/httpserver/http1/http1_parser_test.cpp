/*
 * Tests ParseRequestHead on whole heads and on heads fed one more byte at a time with a shared
 * HeadScan, and checks that both ways agree on status, reason, bytes consumed and parsed fields.
 * The accepted heads cover request lines, target forms, versions and body framing. The field tests
 * cover folding and name casing. The refused heads pair each bad head with its reason, where an
 * empty reason marks a plain refusal. Further tests cover early refusal of partial heads, many
 * repeated fields, and reusing one Request for a second parse.
 */
#include "httpserver/http1/http1_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::httpserver {
namespace {

// A valid Host line, appended to most heads because a head without one is refused with a reason.
constexpr std::string_view kHost = "Host: example.org\r\n";

// The fields of a request as "Name=v1|v2;" in their order, for compact expectations.
std::string DumpFields(const Header& h) {
  // Fields come out in stored order with their values joined by "|"; for example, X-A with values
  // 1 and 2 becomes "X-A=1|2;".
  std::string out;
  for (const auto& f : h.fields()) {
    out += std::string(f.name()) + "=";
    bool first = true;
    for (std::string_view v : h.Values(f)) {
      if (!first) out += "|";
      out += v;
      first = false;
    }
    out += ";";
  }
  return out;
}

// The whole input goes in one call without a HeadScan. at_eof defaults to false, so an unfinished
// head gives kNeedMore rather than kBad.
HeadResult ParseWhole(std::string_view in, Request& r, bool at_eof = false) {
  return ParseRequestHead(in, at_eof, r);
}

// Feeds `in` one more byte at a time with one HeadScan, as a connection reading byte by byte
// would, and returns the first result that is not kNeedMore (or kNeedMore at the end).
HeadResult ParseByteByByte(std::string_view in, Request& r, std::size_t* fed) {
  // The same HeadScan goes to every call. n starts at 0, so the empty prefix is tried too, and it
  // reaches in.size(), so the full input is tried last.
  HeadScan scan;
  for (std::size_t n = 0; n <= in.size(); ++n) {
    HeadResult res = ParseRequestHead(in.substr(0, n), false, r, &scan);
    if (res.status != HeadStatus::kNeedMore) {
      *fed = n;
      return res;
    }
  }
  *fed = in.size();
  return {};
}

// content_length is -1 for a chunked body, and force_query is true whenever the target holds a
// "?", even one followed by nothing.
struct Accepted {
  std::string head;
  std::string method, target, path, query;
  bool force_query;
  int major, minor;
  std::string host;
  int64_t content_length;
  bool chunked;
};

TEST(ParseRequestHead, AcceptedHeads) {
  const std::string h(kHost);
  const Accepted cases[] = {
      {"GET / HTTP/1.1\r\n" + h + "\r\n", "GET", "/", "/", "", false, 1, 1, "example.org", 0,
       false},
      // Bare LF ends lines too.
      {"GET /a HTTP/1.1\n" + std::string("Host: x\n\n"), "GET", "/a", "/a", "", false, 1, 1, "x", 0,
       false},
      {"get /q?a=%41+b HTTP/1.0\r\n\r\n", "get", "/q?a=%41+b", "/q", "a=%41+b", true, 1, 0, "", 0,
       false},
      {"GET /p? HTTP/1.1\r\n" + h + "\r\n", "GET", "/p?", "/p", "", true, 1, 1, "example.org", 0,
       false},
      // One decoding; "+" and "#" stay, %2F becomes "/".
      {"GET /x%2F..%2Fy+z#f%25 HTTP/1.1\r\n" + h + "\r\n", "GET", "/x%2F..%2Fy+z#f%25",
       "/x/../y+z#f%", "", false, 1, 1, "example.org", 0, false},
      {"GET /%e4%C3 HTTP/1.1\r\n" + h + "\r\n", "GET", "/%e4%C3", "/\xe4\xc3", "", false, 1, 1,
       "example.org", 0, false},
      {"OPTIONS * HTTP/1.1\r\n" + h + "\r\n", "OPTIONS", "*", "*", "", false, 1, 1, "example.org",
       0, false},
      // Versions: any major 1 passes, signs and leading zeros allowed.
      {"GET / HTTP/1.5\r\n" + h + "\r\n", "GET", "/", "/", "", false, 1, 5, "example.org", 0,
       false},
      {"GET / HTTP/01.1\r\n" + h + "\r\n", "GET", "/", "/", "", false, 1, 1, "example.org", 0,
       false},
      {"GET / HTTP/+1.-0\r\n\r\n", "GET", "/", "/", "", false, 1, 0, "", 0, false},
      {"GET / HTTP/1.1000000\r\n" + h + "\r\n", "GET", "/", "/", "", false, 1, 1000000,
       "example.org", 0, false},
      // Absolute form: the scheme is lower-cased, the host comes from the target.
      {"GET HTTP://u%20s@ex.org:8080/a//b?q HTTP/1.1\r\n" + h + "\r\n", "GET",
       "HTTP://u%20s@ex.org:8080/a//b?q", "/a//b", "q", true, 1, 1, "ex.org:8080", 0, false},
      {"GET http://[::1]:80 HTTP/1.1\r\n" + h + "\r\n", "GET", "http://[::1]:80", "", "", false, 1,
       1, "[::1]:80", 0, false},
      {"GET http://h%C3%A9%25.x/ HTTP/1.1\r\n" + h + "\r\n", "GET", "http://h%C3%A9%25.x/", "/", "",
       false, 1, 1, "h%C3%A9%25.x", 0, false},
      {"GET a+b-c.d:/p HTTP/1.1\r\n" + h + "\r\n", "GET", "a+b-c.d:/p", "/p", "", false, 1, 1,
       "example.org", 0, false},
      {"GET mailto:x@y HTTP/1.1\r\n" + h + "\r\n", "GET", "mailto:x@y", "", "", false, 1, 1,
       "example.org", 0, false},
      // CONNECT: the authority runs to the first "/".
      {"CONNECT example.org:443 HTTP/1.1\r\n" + h + "\r\n", "CONNECT", "example.org:443", "", "",
       false, 1, 1, "example.org:443", 0, false},
      {"CONNECT example.org:443/x//y HTTP/1.1\r\n" + h + "\r\n", "CONNECT", "example.org:443/x//y",
       "/x//y", "", false, 1, 1, "example.org:443", 0, false},
      {"CONNECT /a HTTP/1.1\r\n" + h + "\r\n", "CONNECT", "/a", "/a", "", false, 1, 1,
       "example.org", 0, false},
      // The method may be any bytes.
      {"M\xff\x01 / HTTP/1.1\r\n" + h + "\r\n", "M\xff\x01", "/", "/", "", false, 1, 1,
       "example.org", 0, false},
      {"PRI * HTTP/2.0\r\n\r\n", "PRI", "*", "*", "", false, 2, 0, "", 0, false},
      // Body framing.
      {"POST / HTTP/1.1\r\n" + h + "Content-Length: +42\r\n\r\n", "POST", "/", "/", "", false, 1, 1,
       "example.org", 42, false},
      {"POST / HTTP/1.1\r\n" + h + "Content-Length: 9223372036854775807\r\n\r\n", "POST", "/", "/",
       "", false, 1, 1, "example.org", INT64_MAX, false},
      {"POST / HTTP/1.1\r\n" + h + "Content-Length: 5\r\ncontent-length:  5 \r\n\r\n", "POST", "/",
       "/", "", false, 1, 1, "example.org", 5, false},
      {"POST / HTTP/1.1\r\n" + h + "Transfer-Encoding: Chunked\r\nContent-Length: 7\r\n\r\n",
       "POST", "/", "/", "", false, 1, 1, "example.org", -1, true},
      {"POST / HTTP/1.1\r\n" + h + "Transfer-Encoding: identity, chunked\r\n\r\n", "POST", "/", "/",
       "", false, 1, 1, "example.org", 0, false},
      {"POST / HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked , identity, gzip\r\n\r\n", "POST",
       "/", "/", "", false, 1, 1, "example.org", -1, true},
      // Only the first Transfer-Encoding value counts.
      {"POST / HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
       "POST", "/", "/", "", false, 1, 1, "example.org", -1, true},
      // Version 1.0 ignores Transfer-Encoding; Content-Length frames the body.
      {"POST / HTTP/1.0\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 3\r\n\r\n", "POST",
       "/", "/", "", false, 1, 0, "", 3, false},
      {"POST / HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\nTrailer: X-A, x-b,\r\n\r\n",
       "POST", "/", "/", "", false, 1, 1, "example.org", -1, true},
      {"HEAD / HTTP/1.1\r\n" + h + "Content-Length: 0\r\n\r\n", "HEAD", "/", "/", "", false, 1, 1,
       "example.org", 0, false},
      {"HEAD / HTTP/1.1\r\n" + h + "Content-Length: 0\r\nContent-Length: 0\r\n\r\n", "HEAD", "/",
       "/", "", false, 1, 1, "example.org", 0, false},
      // An empty Host value is accepted.
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", "GET", "/", "/", "", false, 1, 1, "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    // The pipelined line behind the head checks that consumed stops at the head's end. For
    // example, "GET / HTTP/1.1\r\n" plus kHost plus "\r\n" is 16 + 19 + 2 = 37 bytes.
    const std::string in = c.head + "GET /next HTTP/1.1\r\n";  // a pipelined request behind
    Request r;
    HeadResult res = ParseWhole(in, r);
    ASSERT_EQ(res.status, HeadStatus::kComplete) << res.reason;
    EXPECT_EQ(res.consumed, c.head.size());
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.url.path, c.path);
    EXPECT_EQ(r.url.raw_query, c.query);
    EXPECT_EQ(r.url.force_query, c.force_query);
    EXPECT_EQ(r.proto_major, c.major);
    EXPECT_EQ(r.proto_minor, c.minor);
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.content_length, c.content_length);
    EXPECT_EQ(r.chunked, c.chunked);
    // A chunked body's -1 counts as declared, so DeclaresBody is false only for a length of 0.
    EXPECT_EQ(r.DeclaresBody(), c.content_length != 0);
    // The Host field is not kept among the header fields; its value is moved to r.host.
    EXPECT_FALSE(r.header.Has("Host"));

    // The same head arriving byte by byte completes exactly at its last byte.
    Request r2;
    std::size_t fed = 0;
    HeadResult inc = ParseByteByByte(in, r2, &fed);
    ASSERT_EQ(inc.status, HeadStatus::kComplete);
    EXPECT_EQ(fed, c.head.size());
    EXPECT_EQ(inc.consumed, c.head.size());
    EXPECT_EQ(r2.url.path, c.path);
    // The field dumps must match too, so incremental parsing yields the same names, values and
    // order.
    EXPECT_EQ(DumpFields(r2.header), DumpFields(r.header));
  }
}

// User info runs to the last "@" before the host, so "a:b@c@h:1" splits into "a:b@c" and "h:1",
// and "HtTp" is lower-cased to "http".
TEST(ParseRequestHead, UrlParts) {
  Request r;
  ASSERT_EQ(ParseWhole("GET HtTp://a:b@c@h:1/p HTTP/1.1\r\nHost: h\r\n\r\n", r).status,
            HeadStatus::kComplete);
  EXPECT_EQ(r.url.scheme, "http");
  EXPECT_TRUE(r.url.has_user_info);
  EXPECT_EQ(r.url.user_info, "a:b@c");
  EXPECT_EQ(r.url.host, "h:1");
  EXPECT_EQ(r.proto, "HTTP/1.1");

  // Parsing into the same r again must clear the scheme, user info and host that the absolute-form
  // target set.
  ASSERT_EQ(ParseWhole("GET /x HTTP/1.1\r\nHost: h\r\n\r\n", r).status, HeadStatus::kComplete);
  EXPECT_EQ(r.url.scheme, "");
  EXPECT_FALSE(r.url.has_user_info);
  EXPECT_EQ(r.url.host, "");
}

// Names are recased so that the first letter and each letter after "-" are upper case and the rest
// lower, for example "te-st-NAME" becomes "Te-St-Name". A repeated name keeps its first position
// and collects its values in order.
TEST(ParseRequestHead, FieldLines) {
  struct Case {
    std::string fields;  // between the request line and the empty line
    std::string want;
  };
  const Case cases[] = {
      {"x-a: 1\r\nX-A:2\r\nCONTENT-type:\t text/x \r\n", "X-A=1|2;Content-Type=text/x;"},
      // Continuation lines join with one SP, each piece trimmed.
      {"X-A: one  \r\n\t two\t\r\n   three\r\n", "X-A=one two three;"},
      {"X-A: one\r\n \r\nX-B: b\r\n", "X-A=one ;X-B=b;"},
      // A continuation may bring the ":" itself.
      {"X-A\r\n : v\r\n", "X-A=v;"},
      // A first field line starting with white space is an ordinary line.
      {"  X-A: v\r\n", "X-A=v;"},
      // SP before ":" goes; an empty name is skipped; the first ":" splits.
      {"X-A  : a:b\r\n: lost\r\n  : lost too\r\n", "X-A=a:b;"},
      // Names with non-token bytes stay as they are (refused later, see below).
      {"x_y.z~: 1\r\n", "X_y.z~=1;"},
      {"te-st-NAME: 1\r\nx--y: 2\r\n", "Te-St-Name=1;X--Y=2;"},
      // Long values with HT, DEL's neighbours and bytes of 128 and above are fine.
      {"X-V: a\tb \x7e\x80\xff\xc3\xa9 0123456789\t!\r\n",
       "X-V=a\tb \x7e\x80\xff\xc3\xa9 0123456789\t!;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    Request r;
    // Host comes last and is dropped from the fields, so the expected dump holds only the lines
    // under test.
    const std::string in = "GET / HTTP/1.1\r\n" + c.fields + "Host: h\r\n\r\n";
    ASSERT_EQ(ParseWhole(in, r).status, HeadStatus::kComplete);
    EXPECT_EQ(DumpFields(r.header), c.want);
  }
}

// Each head must give kBad with exactly its reason. Notable edges: a minor version of 1000001 is
// over the limit where 1000000 passes, 2.0 is allowed only for "PRI *", and the NUL row passes
// length 10 so the NUL is kept. The last two rows put the bad byte right after 16 value bytes and
// right after 15.
TEST(ParseRequestHead, RefusedHeads) {
  const std::string h(kHost);
  struct Case {
    std::string head;
    std::string_view reason;
  };
  const Case cases[] = {
      // Request line and version.
      {"\r\nGET / HTTP/1.1\r\n" + h + "\r\n", ""},
      {"GET /\r\n" + h + "\r\n", ""},
      {"GET / HTTP/1.1 \r\n" + h + "\r\n", ""},
      {"GET  HTTP/1.1\r\n" + h + "\r\n", ""},
      {"GET / HTTP/1\r\n" + h + "\r\n", ""},
      {"GET / http/1.1\r\n" + h + "\r\n", ""},
      {"GET / HTTP/1.1.1\r\n" + h + "\r\n", ""},
      {"GET / HTTP/1.\r\n" + h + "\r\n", ""},
      {"GET / HTTP/1.1000001\r\n" + h + "\r\n", ""},
      {"GET / HTTP/1.99999999999999999999\r\n" + h + "\r\n", ""},
      {"GET / HTTP/-1.1\r\n" + h + "\r\n", ""},
      {"GET / HTTP/1.+\r\n" + h + "\r\n", ""},
      {"GET / HTTP/2.0\r\n" + h + "\r\n", "unsupported protocol version"},
      {"GET / HTTP/0.9\r\n\r\n", "unsupported protocol version"},
      {"PRI / HTTP/2.0\r\n" + h + "\r\n", "unsupported protocol version"},
      {"PRI * HTTP/2.1\r\n" + h + "\r\n", "unsupported protocol version"},
      // Targets.
      {"GET :x HTTP/1.1\r\n" + h + "\r\n", ""},
      {"GET ?x HTTP/1.1\r\n" + h + "\r\n", ""},
      {"GET *x HTTP/1.1\r\n" + h + "\r\n", ""},
      {"GET 1http://h/ HTTP/1.1\r\n" + h + "\r\n", ""},
      {"GET ht_tp://h/ HTTP/1.1\r\n" + h + "\r\n", ""},
      {"GET example.org HTTP/1.1\r\n" + h + "\r\n", ""},
      {"GET /a%2 HTTP/1.1\r\n" + h + "\r\n", ""},
      {"GET /a%zz HTTP/1.1\r\n" + h + "\r\n", ""},
      {"GET http://u%2@h/ HTTP/1.1\r\n" + h + "\r\n", ""},
      {"GET http://h/%g0 HTTP/1.1\r\n" + h + "\r\n", ""},
      {"GET http://h%20/ HTTP/1.1\r\n" + h + "\r\n", ""},
      {"GET http://h%7e/ HTTP/1.1\r\n" + h + "\r\n", ""},
      {"GET http://h{}/ HTTP/1.1\r\n" + h + "\r\n", ""},
      {"GET http://[::1/ HTTP/1.1\r\n" + h + "\r\n", ""},
      {"GET http://[::1]x/ HTTP/1.1\r\n" + h + "\r\n", ""},
      {"CONNECT h\x7f:1 HTTP/1.1\r\n" + h + "\r\n", ""},
      // Field lines.
      {"GET / HTTP/1.1\r\n" + h + "no colon\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nno colon\r\n" + h + "\r\n", ""},
      // Body framing.
      {"POST / HTTP/1.1\r\n" + h + "Transfer-Encoding: gzip, chunked\r\n\r\n", ""},
      {"POST / HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked, chunked\r\n\r\n", ""},
      {"POST / HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked,\r\n\r\n", ""},
      {"POST / HTTP/1.1\r\n" + h + "Transfer-Encoding:\r\n\r\n", ""},
      {"POST / HTTP/1.1\r\n" + h + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", ""},
      {"POST / HTTP/1.1\r\n" + h + "Content-Length: -1\r\n\r\n", ""},
      {"POST / HTTP/1.1\r\n" + h + "Content-Length:\r\n\r\n", ""},
      {"POST / HTTP/1.1\r\n" + h + "Content-Length: 0x10\r\n\r\n", ""},
      {"POST / HTTP/1.1\r\n" + h + "Content-Length: 9223372036854775808\r\n\r\n", ""},
      {"POST / HTTP/1.1\r\n" + h + "Content-Length: 1 2\r\n\r\n", ""},
      {"HEAD / HTTP/1.1\r\n" + h + "Content-Length: 5\r\n\r\n", ""},
      {"HEAD / HTTP/1.1\r\n" + h + "Content-Length: +0\r\n\r\n", ""},
      {"POST / HTTP/1.1\r\n" + h + "Trailer: X-A\r\n\r\n", ""},
      {"POST / HTTP/1.1\r\n" + h +
           "Transfer-Encoding: chunked\r\nTrailer: x, content-LENGTH\r\n\r\n",
       ""},
      {"POST / HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\nTrailer: trailer\r\n\r\n", ""},
      // Framing is checked before the tests with reasons.
      {"POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", ""},
      // Host.
      {"GET / HTTP/1.1\r\n\r\n", "missing required Host header"},
      {"GET http://h/ HTTP/1.1\r\n\r\n", "missing required Host header"},
      {"PRI * HTTP/2.0\r\nX: y\r\n\r\n", "missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", "too many Host headers"},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", "too many Host headers"},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "malformed Host header"},
      {"GET / HTTP/1.1\r\nHost: a\"b\r\n\r\n", "malformed Host header"},
      {"GET / HTTP/1.0\r\nHost: \xc3\xa9\r\n\r\n", "malformed Host header"},
      // Names and values.
      {"GET / HTTP/1.1\r\n" + h + "X Y: 1\r\n\r\n", "invalid header name"},
      {"GET / HTTP/1.1\r\n" + h + "X-Y\t: 1\r\n\r\n", "invalid header name"},
      {"GET / HTTP/1.1\r\n" + h + "X(Y): 1\r\n\r\n", "invalid header name"},
      {"GET / HTTP/1.1\r\n" + h + std::string("X: a\0b\r\n\r\n", 10), "invalid header value"},
      {"GET / HTTP/1.1\r\n" + h + "X: a\x7f\r\n\r\n", "invalid header value"},
      {"GET / HTTP/1.1\r\n" + h + "X: a\r\r\n\r\n", "invalid header value"},
      {"GET / HTTP/1.1\r\n" + h +
           "X: 0123456789abcdef\x7f"
           "0123456789\r\n\r\n",
       "invalid header value"},
      {"GET / HTTP/1.1\r\n" + h + "X: 0123456789abcde\x1f\r\n\r\n", "invalid header value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    Request r;
    HeadResult res = ParseWhole(c.head, r);
    EXPECT_EQ(res.status, HeadStatus::kBad);
    EXPECT_EQ(res.reason, c.reason);

    // Byte by byte: the same refusal, never a completed head, never after the head's end.
    Request r2;
    std::size_t fed = 0;
    HeadResult inc = ParseByteByByte(c.head, r2, &fed);
    EXPECT_EQ(inc.status, HeadStatus::kBad);
    EXPECT_EQ(inc.reason, c.reason);
  }
}

// A bad line is refused as soon as it is complete. A line with no ":" waits, because a following
// line that starts with white space could still supply one. "no colon\r\nX" is refused once "X"
// shows the next line is not a continuation. Version errors that carry a reason wait for the whole
// head.
TEST(ParseRequestHead, MalformedLinesAreRefusedBeforeTheHeadEnds) {
  struct Case {
    std::string_view partial;
    HeadStatus want;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n", HeadStatus::kNeedMore},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Long: aaaa", HeadStatus::kNeedMore},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Long", HeadStatus::kNeedMore},
      // The next line might continue it and bring the ":".
      {"GET / HTTP/1.1\r\nno colon\r\n", HeadStatus::kNeedMore},
      {"GET / HTTP/1.1\r\nno colon\r\n :", HeadStatus::kNeedMore},
      {"GET / HTTP/1.1\r\nno colon\r\nX", HeadStatus::kBad},
      {"GET / HTTP/1.1\r\nno colon\r\n more\r\nX: y\r\n", HeadStatus::kBad},
      {"GET / http/1.1\r\n", HeadStatus::kBad},
      {"GET /%zz HTTP/1.1\r\nHost", HeadStatus::kBad},
      {"GET / HTTP/1.1", HeadStatus::kNeedMore},
      // A version refused by the tests waits for the complete head.
      {"GET / HTTP/3.0\r\n", HeadStatus::kNeedMore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.partial);
    Request r;
    EXPECT_EQ(ParseWhole(c.partial, r).status, c.want);
    HeadScan scan;
    // A fresh HeadScan on its first call must agree with the call made without one.
    EXPECT_EQ(ParseRequestHead(c.partial, false, r, &scan).status, c.want);
    // A stream that ends inside a head, or before it, gets the plain refusal.
    HeadResult eof = ParseWhole(c.partial, r, true);
    EXPECT_EQ(eof.status, HeadStatus::kBad);
    EXPECT_EQ(eof.reason, "");
  }
  Request r;
  EXPECT_EQ(ParseWhole("", r, true).status, HeadStatus::kBad);
  EXPECT_EQ(ParseWhole("", r, false).status, HeadStatus::kNeedMore);
}

// 200 lines over 100 names (i % 100) give each name two values, such as "7" and "107". X-Field-7
// is at index 7 because Host is not stored, and Find matches "X-FIELD-99" without regard to case.
TEST(ParseRequestHead, ManyFields) {
  // Enough distinct names to leave the small linear grouping, with repeats among them.
  std::string in = "GET / HTTP/1.1\r\nHost: h\r\n";
  for (int i = 0; i < 200; ++i) {
    in += "x-field-" + std::to_string(i % 100) + ": " + std::to_string(i) + "\r\n";
  }
  in += "\r\n";
  Request r;
  ASSERT_EQ(ParseWhole(in, r).status, HeadStatus::kComplete);
  ASSERT_EQ(r.header.fields().size(), 100u);
  EXPECT_EQ(r.header.fields()[7].name(), "X-Field-7");
  const Header::Field* f = r.header.Find("X-FIELD-99");
  ASSERT_NE(f, nullptr);
  const auto values = r.header.Values(*f);
  EXPECT_EQ(std::vector<std::string_view>(values.begin(), values.end()),
            (std::vector<std::string_view>{"99", "199"}));
}

// The second, simpler head must reset every field the first set, including the method, URL parts,
// host, chunked framing, content length, trailer names and header fields, so nothing leaks from
// one request to the next.
TEST(ParseRequestHead, RequestIsReusable) {
  Request r;
  ASSERT_EQ(ParseWhole("POST http://u@a/x?y HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
                       "Trailer: X\r\nX-A: 1\r\n\r\n",
                       r)
                .status,
            HeadStatus::kComplete);
  ASSERT_EQ(ParseWhole("GET /z HTTP/1.0\r\n\r\n", r).status, HeadStatus::kComplete);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.url.scheme, "");
  EXPECT_EQ(r.url.user_info, "");
  EXPECT_FALSE(r.url.has_user_info);
  EXPECT_EQ(r.url.raw_query, "");
  EXPECT_FALSE(r.url.force_query);
  EXPECT_EQ(r.host, "");
  EXPECT_FALSE(r.chunked);
  EXPECT_EQ(r.content_length, 0);
  EXPECT_TRUE(r.trailer_names.empty());
  EXPECT_TRUE(r.header.empty());
}

}  // namespace
}  // namespace velmora::httpserver
