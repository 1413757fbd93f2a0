// The HTTP/1.x connection loop and reply writer over real loopback sockets, with test handlers.
#include "httpserver/http1/http1_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "http1_test_server.h"
#include "platform/file.h"

namespace velmora::httpserver {
namespace {

using testing::Client;
using testing::MaskDate;
using testing::TestServer;

// A handler steered by request fields:
//   X-Status: status to write; X-Size / X-Piece: body bytes ('a') and the size of each write;
//   X-Len, X-Type, X-Conn: "Content-Length", "Content-Type", "Connection" to set;
//   X-Fields: set unsorted fields, one with CR LF inside; X-Read: read the body, echo its size.
asio::awaitable<void> Steered(ReplyWriter& w, Request& r) {
  // Reads a request field as a long. It returns dflt when the field is absent or empty.
  const auto num = [&](std::string_view name, long dflt) {
    const std::string v(r.header.Get(name));
    return v.empty() ? dflt : std::stol(v);
  };
  // Reads until an error or a zero-byte read, then answers with the size; for example, a 4-byte
  // body gives "read 4", a 6-byte reply.
  if (r.header.Has("X-Read")) {
    std::string body;
    char buf[8192];
    for (;;) {
      auto [n, ec] = co_await r.body->Read(buf, sizeof buf);
      if (ec || n == 0) break;
      body.append(buf, n);
    }
    co_await w.Write("read " + std::to_string(body.size()));
    co_return;
  }
  if (r.header.Has("X-Len")) w.header().Set("Content-Length", r.header.Get("X-Len"));
  if (r.header.Has("X-Type")) w.header().Set("Content-Type", r.header.Get("X-Type"));
  if (r.header.Has("X-Conn")) w.header().Set("Connection", r.header.Get("X-Conn"));
  if (r.header.Has("X-Fields")) {
    w.header().Set("Zeta", "z");
    w.header().Add("alpha", " a\r\nb ");
    w.header().Add("Alpha", "second");
  }
  // Status 0 means WriteStatus is never called, so the writer's default status is used; the tests
  // expect 200 here.
  if (long status = num("X-Status", 0); status != 0) w.WriteStatus(static_cast<int>(status));
  const long size = num("X-Size", 0);
  // Without X-Piece the body goes out in one write. The min below trims the last piece; for
  // example, size 250 with piece 100 writes 100, 100 and then 50.
  const long piece = num("X-Piece", size == 0 ? 1 : size);
  for (long done = 0; done < size; done += piece) {
    co_await w.Write(std::string(static_cast<std::size_t>(std::min(piece, size - done)), 'a'));
  }
  // The "/echo" path answers with "path method", such as "/echo GET", which is 9 bytes.
  if (r.url.path == "/echo") co_await w.Write(r.url.path + " " + r.method);
}

// The first line comes without its CR LF. Host: h is always sent first, then the extra fields and
// the blank line that ends the head.
std::string Req(std::string_view first_line, std::string_view fields = "") {
  return std::string(first_line) + "\r\nHost: h\r\n" + std::string(fields) + "\r\n";
}

std::string A(std::size_t n) { return std::string(n, 'a'); }

// Reads until `want` bytes arrived, then tells whether the server closed right after.
struct Exchange {
  std::string reply;
  bool closed = false;
};
// After the wanted bytes arrive and the socket is still open, one more ReadFor(100) catches any
// extra bytes or a close that follows.
Exchange Talk(int port, const std::string& request, std::size_t want) {
  Client c(port);
  EXPECT_TRUE(c.connected());
  c.Send(request);
  Exchange ex;
  ex.reply = c.ReadAtLeast(want);
  ex.closed = c.closed();
  if (!ex.closed) {
    ex.reply += c.ReadFor(100);
    ex.closed = c.closed();
  }
  return ex;
}

TEST(Http1Server, RefusedHeadsGetTheFixedReplyAndTheClose) {
  TestServer srv(Steered);
  const std::string fields =
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  // The refusal text serves as both the status line and the whole body, followed by the close.
  auto refusal = [&](std::string e) { return "HTTP/1.1 " + e + fields + e; };
  struct Case {
    std::string request;
    std::string reply;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", refusal("400 Bad Request: missing required Host header")},
      {Req("GET / HTTP/2.0"), refusal("400 Bad Request: unsupported protocol version")},
      {Req("GET / http/1.1"), refusal("400 Bad Request")},
      {Req("GET / HTTP/1.1", "Host: h\r\n"), refusal("400 Bad Request: too many Host headers")},
      {Req("POST / HTTP/1.1", "Content-Length: 5\r\nContent-Length: 6\r\n"),
       refusal("400 Bad Request")},
      {Req("POST / HTTP/1.1", "Transfer-Encoding: chunked, chunked\r\n"),
       refusal("400 Bad Request")},
      {Req("POST / HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n"), refusal("400 Bad Request")},
      // After a GET, a blank line ahead of the request line is malformed.
      {Req("GET / HTTP/1.1") + "\r\n" + Req("GET / HTTP/1.1"),
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nContent-Type: text/plain; "
       "charset=utf-8\r\n\r\n" +
           refusal("400 Bad Request")},
  };
  // Checks the first refusal's length: 9 for "HTTP/1.1 ", 45 for the text, 64 for the fields, and
  // 45 again for the body, which makes 163.
  EXPECT_EQ(cases[0].reply.size(), 163u);
  for (const auto& c : cases) {
    auto ex = Talk(srv.port(), c.request, c.reply.size());
    EXPECT_EQ(MaskDate(ex.reply), c.reply) << c.request;
    EXPECT_TRUE(ex.closed) << c.request;
  }
}

// A head the client cuts off with a half-close gets a plain 400 and the close. A client that sends
// nothing and half-closes gets no bytes, only the close.
TEST(Http1Server, HeadCutByTheClientAndSilentClients) {
  TestServer srv(Steered);
  {
    Client c(srv.port());
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n");
    c.ShutdownSend();
    EXPECT_EQ(c.ReadToClose(),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n400 Bad Request");
    EXPECT_TRUE(c.closed());
  }
  {
    Client c(srv.port());
    c.ShutdownSend();
    EXPECT_EQ(c.ReadToClose(), "");
    EXPECT_TRUE(c.closed());
  }
}

TEST(Http1Server, OversizedHeadGets431ThenHalfCloseAndPause) {
  TestServer srv(Steered);
  Client c(srv.port());
  std::string head = "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(1100000, 'x');
  c.Send(head);  // the server stops reading after its allowance; the kernel buffers the rest
  std::string reply = c.ReadToClose(5000);
  EXPECT_EQ(reply,
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
  // The 431 reply comes out at 143 bytes, even though over a megabyte was sent.
  EXPECT_EQ(reply.size(), 143u);
  EXPECT_TRUE(c.closed());
}

TEST(Http1Server, HeadCompletionAndFraming) {
  TestServer srv(Steered);
  const std::string plain = "Content-Type: text/plain; charset=utf-8\r\n";
  // In the chunked cases, thirty 100-byte writes collect into a first chunk of 0x800 = 2048 bytes,
  // and the remaining 952 = 0x3b8 follow at the end. A single 3000-byte write goes out whole as
  // one chunk of 0xbb8.
  struct Case {
    std::string name;
    std::string request;
    std::string reply;
    bool closed;
  } cases[] = {
      {"small body gets its length", Req("GET / HTTP/1.1", "X-Size: 5\r\n"),
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\n" + plain + "\r\n" + A(5), false},
      {"long body is chunked at 2048", Req("GET / HTTP/1.1", "X-Size: 3000\r\nX-Piece: 100\r\n"),
       "HTTP/1.1 200 OK\r\nDate: D\r\n" + plain + "Transfer-Encoding: chunked\r\n\r\n800\r\n" +
           A(2048) + "\r\n3b8\r\n" + A(952) + "\r\n0\r\n\r\n",
       false},
      {"one large write leaves whole", Req("GET / HTTP/1.1", "X-Size: 3000\r\n"),
       "HTTP/1.1 200 OK\r\nDate: D\r\n" + plain + "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" +
           A(3000) + "\r\n0\r\n\r\n",
       false},
      {"1.0 long body ends with the close", Req("GET / HTTP/1.0", "X-Size: 3000\r\n"),
       "HTTP/1.0 200 OK\r\nDate: D\r\n" + plain + "\r\n" + A(3000), true},
      {"1.0 keep-alive with a length",
       Req("GET / HTTP/1.0", "Connection: keep-alive\r\nX-Size: 5\r\n"),
       "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 5\r\n" + plain +
           "Connection: keep-alive\r\n\r\n" + A(5),
       false},
      {"1.0 keep-alive without a length",
       Req("GET / HTTP/1.0", "Connection: keep-alive\r\nX-Size: 3000\r\n"),
       "HTTP/1.0 200 OK\r\nDate: D\r\n" + plain + "\r\n" + A(3000), true},
      {"1.0 without keep-alive", Req("GET / HTTP/1.0", "X-Size: 5\r\n"),
       "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 5\r\n" + plain + "\r\n" + A(5), true},
      {"HEAD counts but does not send", Req("HEAD / HTTP/1.1", "X-Size: 19\r\n"),
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 19\r\n" + plain + "\r\n", false},
      {"HEAD without body bytes", Req("HEAD / HTTP/1.1"),
       "HTTP/1.1 200 OK\r\nDate: D\r\n" + plain + "\r\n", false},
      {"304 drops type and length",
       Req("GET / HTTP/1.1", "X-Status: 304\r\nX-Type: text/html\r\nX-Len: 5\r\n"),
       "HTTP/1.1 304 Not Modified\r\nDate: D\r\n\r\n", false},
      {"204 drops the length", Req("GET / HTTP/1.1", "X-Status: 204\r\nX-Len: 0\r\n"),
       "HTTP/1.1 204 No Content\r\nDate: D\r\n\r\n", false},
      {"client asks to close", Req("GET / HTTP/1.1", "Connection: close\r\nX-Size: 2\r\n"),
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2\r\n" + plain + "Connection: close\r\n\r\n" +
           A(2),
       true},
      {"handler asks to close", Req("GET / HTTP/1.1", "X-Conn: close\r\n"),
       "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n" + plain + "\r\n",
       true},
      {"code outside the table", Req("GET / HTTP/1.1", "X-Status: 999\r\n"),
       "HTTP/1.1 999 status code 999\r\nDate: D\r\nContent-Length: 0\r\n" + plain + "\r\n", false},
      {"1.5 answers as 1.1", Req("GET / HTTP/1.5"),
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n" + plain + "\r\n", false},
      {"handler fields sorted and cleaned", Req("GET / HTTP/1.1", "X-Fields: 1\r\nX-Type: t/x\r\n"),
       "HTTP/1.1 200 OK\r\nAlpha: a  b\r\nAlpha: second\r\nContent-Type: t/x\r\nZeta: z\r\n"
       "Date: D\r\nContent-Length: 0\r\n\r\n",
       false},
      {"shorter than its length closes", Req("GET / HTTP/1.1", "X-Len: 10\r\nX-Size: 5\r\n"),
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nDate: D\r\n" + plain + "\r\n" + A(5), true},
      {"invalid length is dropped", Req("GET / HTTP/1.1", "X-Len: 5x\r\nX-Size: 3\r\n"),
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 3\r\n" + plain + "\r\n" + A(3), false},
      {"handler type kept even when empty", Req("GET /echo HTTP/1.1", "X-Type: \r\n"),
       "HTTP/1.1 200 OK\r\nContent-Type: \r\nDate: D\r\nContent-Length: 9\r\n\r\n/echo GET", false},
  };
  // Each case uses a new connection, so a close expected in one case cannot affect the next.
  for (const auto& c : cases) {
    auto ex = Talk(srv.port(), c.request, c.reply.size());
    EXPECT_EQ(MaskDate(ex.reply), c.reply) << c.name;
    EXPECT_EQ(ex.closed, c.closed) << c.name;
  }
}

// With Content-Length 3, "ab" is taken, "cd" would pass the length and is refused whole, and "c"
// completes "abc". With 204 followed by 500, the first status wins, and "x" is refused because
// that reply carries no body.
TEST(Http1Server, WriteRefusalsAndRepeatedStatus) {
  struct Seen {
    std::vector<std::size_t> taken;
    std::vector<bool> refused;
  };
  std::mutex mu;
  Seen seen;
  // The handler fills a local record and publishes it under the mutex, because it runs on the
  // server's thread while the test thread reads `seen`.
  TestServer srv([&](ReplyWriter& w, Request& r) -> asio::awaitable<void> {
    Seen local;
    if (r.url.path == "/length") {
      w.header().Set("Content-Length", "3");
      for (std::string_view piece : {"ab", "cd", "c"}) {
        auto res = co_await w.Write(piece);
        local.taken.push_back(res.n);
        local.refused.push_back(static_cast<bool>(res.ec));
      }
    } else {
      w.WriteStatus(204);
      w.WriteStatus(500);
      auto res = co_await w.Write("x");
      local.taken.push_back(res.n);
      local.refused.push_back(static_cast<bool>(res.ec));
    }
    std::lock_guard lock(mu);
    seen = local;
  });
  // Wait for a whole reply (its masked form is shorter), not for a quiet spell: a slow build
  // (an emulated one, say) may take longer than that to answer.
  const std::string three =
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nDate: D\r\nContent-Type: text/plain; "
      "charset=utf-8\r\n\r\nabc";
  auto ex = Talk(srv.port(), Req("GET /length HTTP/1.1"), three.size());
  // Content-Length set by the handler comes ahead of Date, unlike a generated length, which
  // follows it.
  EXPECT_EQ(MaskDate(ex.reply), three);
  EXPECT_FALSE(ex.closed);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.taken, (std::vector<std::size_t>{2, 0, 1}));
    EXPECT_EQ(seen.refused, (std::vector<bool>{false, true, false}));
  }
  const std::string none = "HTTP/1.1 204 No Content\r\nDate: D\r\n\r\n";
  ex = Talk(srv.port(), Req("GET /nobody HTTP/1.1"), none.size());
  EXPECT_EQ(MaskDate(ex.reply), none);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.taken, (std::vector<std::size_t>{0}));
  EXPECT_EQ(seen.refused, (std::vector<bool>{true}));
}

// Builds a chunked body from chunks of at most 4000 bytes with lowercase hex size lines; for
// example, 262145 becomes 65 chunks of 4000 and one of 2145 (0x861), then the end chunk.
std::string Chunked(std::size_t n) {
  std::string out;
  while (n > 0) {
    const std::size_t k = std::min<std::size_t>(n, 4000);
    char line[16];
    std::snprintf(line, sizeof line, "%zx\r\n", k);
    out += line + std::string(k, 'b') + "\r\n";
    n -= k;
  }
  return out + "0\r\n\r\n";
}

// A declared body of 262143 is drained and the connection is kept, while 262144 gets "Connection:
// close" and the close. For chunked bodies, 262144 data bytes are kept and 262145 are refused.
TEST(Http1Server, UnreadBodyIsDrainedUpToItsLimit) {
  TestServer srv(Steered);
  const std::string ok =
      "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nContent-Type: text/plain; "
      "charset=utf-8\r\n";
  struct Case {
    std::string name;
    std::string request;
    bool too_long;
  } cases[] = {
      {"declared 262143", Req("POST / HTTP/1.1", "Content-Length: 262143\r\n") + A(262143), false},
      {"declared 262144", Req("POST / HTTP/1.1", "Content-Length: 262144\r\n") + A(262144), true},
      {"chunked 262144", Req("POST / HTTP/1.1", "Transfer-Encoding: chunked\r\n") + Chunked(262144),
       false},
      {"chunked 262145", Req("POST / HTTP/1.1", "Transfer-Encoding: chunked\r\n") + Chunked(262145),
       true},
  };
  for (const auto& c : cases) {
    Client cl(srv.port());
    // Sends from a second thread, so a body too large for the socket buffers cannot block the test
    // before it reads the reply.
    std::thread sender([&] { cl.Send(c.request); });
    const std::string want = ok + (c.too_long ? "Connection: close\r\n\r\n" : "\r\n");
    std::string got = cl.ReadAtLeast(want.size());
    sender.join();
    EXPECT_EQ(MaskDate(got), want) << c.name;
    if (c.too_long) {
      // A connection the server closes reads as an empty string up to the close.
      EXPECT_EQ(cl.ReadToClose(3000), "") << c.name;
      EXPECT_TRUE(cl.closed()) << c.name;
    } else {
      // Still open: the next request on it is answered.
      cl.Send(Req("GET / HTTP/1.1"));
      EXPECT_EQ(MaskDate(cl.ReadAtLeast(ok.size() + 2)), ok + "\r\n") << c.name;
    }
  }
}

TEST(Http1Server, ExpectRefusedOrContinued) {
  TestServer srv(Steered);
  const std::string refused =
      "HTTP/1.0 417 Expectation Failed\r\nConnection: close\r\nDate: D\r\nContent-Length: "
      "0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  // An HTTP/1.0 request carrying an expectation other than 100-continue gets a 417 and the close.
  auto ex = Talk(srv.port(), Req("GET / HTTP/1.0", "Expect: something\r\n"), refused.size());
  EXPECT_EQ(MaskDate(ex.reply), refused);
  EXPECT_TRUE(ex.closed);

  Client c(srv.port());
  c.Send(Req("POST / HTTP/1.1", "Expect: 100-continue\r\nContent-Length: 4\r\nX-Read: 1\r\n"));
  // The interim reply arrives before any body is sent, because the X-Read handler starts reading.
  EXPECT_EQ(c.ReadFor(300), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("body");
  EXPECT_EQ(MaskDate(c.ReadFor(300)),
            "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 6\r\nContent-Type: text/plain; "
            "charset=utf-8\r\n\r\nread 4");
  EXPECT_FALSE(c.closed());

  // Not read by the handler: no interim reply, and the connection closes after the reply.
  Client held(srv.port());
  held.Send(Req("POST / HTTP/1.1", "Expect: 100-continue\r\nContent-Length: 4\r\n"));
  std::string reply = held.ReadFor(300);
  EXPECT_EQ(MaskDate(reply),
            "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n");
  held.Send("body");
  EXPECT_EQ(held.ReadToClose(), "");
  EXPECT_TRUE(held.closed());
}

TEST(Http1Server, PipelinedRequestsAnsweredInOrderAndBlankLinesAfterPost) {
  TestServer srv(Steered);
  // Each body is "/echo " plus the method, so its length is 6 plus the method's length; for
  // example, GET gives 9.
  auto reply = [](std::string_view method) {
    return "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: " + std::to_string(6 + method.size()) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + "/echo " + std::string(method);
  };
  Client c(srv.port());
  // The blank lines after the POST body "xy" are skipped before the PUT. In the refusal table, the
  // same blank line after a GET is refused.
  c.Send(Req("GET /echo HTTP/1.1") + Req("POST /echo HTTP/1.1", "Content-Length: 2\r\n") + "xy" +
         "\r\n\r\n" + Req("PUT /echo HTTP/1.1"));
  std::string want = reply("GET") + reply("POST") + reply("PUT");
  EXPECT_EQ(MaskDate(c.ReadAtLeast(want.size())), want);
}

TEST(Http1Server, HandlerFaultClosesTheConnection) {
  TestServer srv([](ReplyWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.url.path == "/late") co_await w.Write(std::string(5000, 'z'));
    throw std::runtime_error("boom");
  });
  {
    // The handler throws before writing anything, so the client gets no bytes, only the close.
    Client c(srv.port());
    c.Send(Req("GET / HTTP/1.1"));
    EXPECT_EQ(c.ReadToClose(), "");
    EXPECT_TRUE(c.closed());
  }
  // What left the reply buffer before the fault was sent; the end chunk never comes.
  Client c(srv.port());
  c.Send(Req("GET /late HTTP/1.1"));
  const std::string reply = c.ReadToClose();
  EXPECT_TRUE(c.closed());
  // 5000 = 0x1388. A write that large is sent as a chunk before the throw, but the end chunk never
  // follows.
  EXPECT_NE(reply.find("Transfer-Encoding: chunked\r\n\r\n1388\r\n" + std::string(5000, 'z')),
            std::string::npos);
  EXPECT_EQ(reply.find("0\r\n\r\n"), std::string::npos);
}

TEST(Http1Server, FileBodiesBySendfile) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("velmora_sendfile_" + std::to_string(std::random_device()()));
  std::string content;
  // Fills the file with a repeating a-to-z pattern, so a wrong offset or length shows up as
  // different bytes.
  for (int i = 0; i < 100000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  std::ofstream(path, std::ios::binary) << content;
  auto opened = platform::OpenForReading(path.string().c_str());
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  // The handler uses one open handle for every request and passes offset 10 each time.
  const platform::FileHandle fd = *opened;
  TestServer srv([&](ReplyWriter& w, Request& r) -> asio::awaitable<void> {
    const long n = std::stol(std::string(r.header.Get("X-N")));
    w.header().Set("Content-Length", r.header.Get("X-Len"));
    w.header().Set("Content-Type", "application/octet-stream");
    co_await w.WriteFile(fd, 10, n);
  });
  // The '%' is replaced by each case's declared length.
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: %\r\nContent-Type: "
      "application/octet-stream\r\nDate: D\r\n\r\n";
  struct Case {
    long n;
    long declared;
    std::size_t sent;
    bool closed;
  } cases[] = {{100, 100, 100, false},
               {99990, 99990, 99990, false},
               // The file is shorter than the declared length: what it has, then the close.
               {99995, 99995, 99990, true}};
  for (const auto& c : cases) {
    std::string want = head;
    want.replace(want.find('%'), 1, std::to_string(c.declared));
    want += content.substr(10, c.sent);
    auto ex = Talk(srv.port(),
                   Req("GET / HTTP/1.1", "X-N: " + std::to_string(c.n) +
                                             "\r\nX-Len: " + std::to_string(c.declared) + "\r\n"),
                   want.size());
    EXPECT_EQ(MaskDate(ex.reply), want) << c.n;
    EXPECT_EQ(ex.closed, c.closed) << c.n;
  }
  platform::CloseFile(fd);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace velmora::httpserver
