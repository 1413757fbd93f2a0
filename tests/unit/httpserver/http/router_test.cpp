/*
 * Tests the router, the path cleaner and Dispatch. Each case parses a request line into a Request,
 * runs a handler once on its own io_context against a FakeWriter, and checks the status, headers
 * and body the writer captured. Recorder handlers note the path and the Request object they were
 * given, so a test can tell whether a request reached them and how it was rewritten; a null
 * seen_request means it never arrived. ProgramRouter builds the router the way the program does,
 * and each case builds a fresh one so no Recorder state carries over. FakeBody lets the OPTIONS
 * tests count how many body bytes Dispatch pulls.
 */
#include "httpserver/http/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <string>

#include "../../fake_writer.h"
#include "httpserver/http1/http1_parser.h"

namespace velmora::httpserver {
namespace {

using fakes::FakeWriter;

// A body that hands out its bytes in pieces of at most `piece`.
class FakeBody : public RequestBody {
 public:
  // left_ is what remains to hand out and piece_ caps every Read; for example, size 4097 with
  // piece 1000 and a large buffer yields reads of 1000, 1000, 1000, 1000 and 97.
  FakeBody(std::size_t size, std::size_t piece) : left_(size), piece_(piece) {}
  asio::awaitable<ReadResult> Read(char* buf, std::size_t size) override {
    // Taking the minimum of the buffer size, the remaining bytes and the piece means that once
    // left_ reaches zero, every later Read returns a count of 0 with an empty second member.
    const std::size_t n = std::min({size, left_, piece_});
    std::fill_n(buf, n, 'b');
    left_ -= n;
    // read_ is the running total handed out, which the OPTIONS test compares against its limit.
    read_ += n;
    co_return ReadResult{n, {}};
  }
  std::size_t read() const { return read_; }

 private:
  std::size_t left_, piece_, read_ = 0;
};

// Notes the path it is handed and the request it was handed.
class Recorder : public Handler {
 public:
  explicit Recorder(std::string name) : name_(std::move(name)) {}
  // The path and address are recorded before writing, and name_ becomes the body, so a test can
  // see both which handler answered and what request it got.
  asio::awaitable<void> Serve(ReplyWriter& w, Request& r) override {
    seen_path = r.url.path;
    seen_request = &r;
    co_await w.Write(name_);
  }
  std::string seen_path;
  const Request* seen_request = nullptr;

 private:
  std::string name_;
};

// Appending a Host line and the empty line turns the bare request line into a complete head. A
// parse that fails is reported with the line, but r is still returned.
Request Parse(const std::string& request_line) {
  Request r;
  const std::string head = request_line + "\r\nHost: h\r\n\r\n";
  HeadResult res = ParseRequestHead(head, false, r);
  EXPECT_EQ(res.status, HeadStatus::kComplete) << request_line;
  return r;
}

// The lambda captures h, w and r by reference, which works because ctx.run() does not return until
// the coroutine has finished. When run() returns, w therefore holds the whole reply. With dispatch
// set, the request goes through Dispatch instead of straight to h.Serve.
void ServeOnce(Handler& h, ReplyWriter& w, Request& r, bool dispatch = false) {
  asio::io_context ctx;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        if (dispatch) {
          co_await Dispatch(w, r, h);
        } else {
          co_await h.Serve(w, r);
        }
      },
      asio::detached);
  ctx.run();
}

// The router as the program registers it: "/" with the prefix-stripping wrapper in front of
// the file handler.
struct ProgramRouter {
  // files is declared before router, so it already exists when the constructor body wraps it in
  // StripPrefix("/").
  ProgramRouter() { router.Handle("/", std::make_shared<StripPrefix>("/", files)); }
  std::shared_ptr<Recorder> files = std::make_shared<Recorder>("files");
  Router router;
};

// The rules shown here: a missing leading "/" is added and an empty path becomes "/". Repeated
// slashes collapse, "." and ".." segments resolve, and ".." never climbs above the root. A
// trailing "/" survives only when the input ends in "/" or "/..". "#" and "?" are ordinary bytes,
// so "a#b" is one segment. "..." and "..b" are not dot segments.
TEST(CleanRequestPath, Table) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/", "/a/"},
      {"//a", "/a"},
      {"/a/./b", "/a/b"},
      {"/a/../b/", "/b/"},
      {"/..", "/"},
      {"/../..//x", "/x"},
      {"/a//", "/a/"},
      {"/a/", "/a/"},
      {"/a/.", "/a"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/./", "/"},
      {"/a/b/../../c/", "/c/"},
      {"/x/../y", "/y"},
      {"/...", "/..."},
      {"/a/..b/.c", "/a/..b/.c"},
      {"/a#b/../c?d", "/c?d"},
      {"*", "/*"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanRequestPath(c.in), c.want) << c.in;
}

// A path that is not clean gets a 301 to the cleaned form, with no Content-Type, and the file
// handler is never reached. The %2F row shows that cleaning works on the decoded path, so
// "/x/../y" becomes "/y". The rows with an empty body show the body is written only for the exact
// method "GET"; lower-case "get" is treated like HEAD or POST.
TEST(Router, PathCleaningRedirect) {
  struct Case {
    std::string request_line;
    std::string location;
    std::string body;  // empty for methods other than GET
  };
  const Case cases[] = {
      {"GET /a//b?x=1 HTTP/1.1", "/a/b?x=1", "<a href=\"/a/b?x=1\">Moved Permanently</a>.\n\n"},
      {"GET //a/./b/../c HTTP/1.1", "/a/c", "<a href=\"/a/c\">Moved Permanently</a>.\n\n"},
      {"GET /x%2F..%2Fy HTTP/1.1", "/y", "<a href=\"/y\">Moved Permanently</a>.\n\n"},
      {"GET /a%20b//c HTTP/1.1", "/a%20b/c", "<a href=\"/a%20b/c\">Moved Permanently</a>.\n\n"},
      {"GET /a/b/../ HTTP/1.0", "/a/", "<a href=\"/a/\">Moved Permanently</a>.\n\n"},
      // A "?" with nothing after it is kept.
      {"GET //a? HTTP/1.1", "/a?", "<a href=\"/a?\">Moved Permanently</a>.\n\n"},
      // The path is escaped again (upper-case hex); the query goes back as received, its high
      // bytes written in lower-case hex in the field only, the body escaped for HTML.
      {"GET //%C3%a9#%3F'\" HTTP/1.1", "/%C3%A9%23%3F%27%22",
       "<a href=\"/%C3%A9%23%3F%27%22\">Moved Permanently</a>.\n\n"},
      {"GET //a?q=\xc3\xa9&<>\"'%41 HTTP/1.1", "/a?q=%c3%a9&<>\"'%41",
       "<a href=\"/a?q=\xc3\xa9&amp;&lt;&gt;&#34;&#39;%41\">Moved Permanently</a>.\n\n"},
      {"GET /$&+,:;=@-._~()!*// HTTP/1.1", "/$&+,:;=@-._~%28%29%21%2A/",
       "<a href=\"/$&amp;+,:;=@-._~%28%29%21%2A/\">Moved Permanently</a>.\n\n"},
      // Absolute form: scheme, user information and host first.
      {"GET HTTP://u%41@ex.org:8/a/../b?q HTTP/1.1", "http://u%41@ex.org:8/b?q",
       "<a href=\"http://u%41@ex.org:8/b?q\">Moved Permanently</a>.\n\n"},
      {"GET http://ex.org HTTP/1.1", "http://ex.org/",
       "<a href=\"http://ex.org/\">Moved Permanently</a>.\n\n"},
      {"HEAD //a HTTP/1.1", "/a", ""},
      {"POST //a HTTP/1.1", "/a", ""},
      {"get //a HTTP/1.1", "/a", ""},
  };
  // A fresh ProgramRouter per case keeps a seen_request from an earlier row from hiding a missed
  // redirect.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_line);
    ProgramRouter p;
    Request r = Parse(c.request_line);
    FakeWriter w;
    ServeOnce(p.router, w, r);
    EXPECT_EQ(w.status, 301);
    EXPECT_EQ(w.header().Get("Location"), c.location);
    EXPECT_EQ(w.body, c.body);
    EXPECT_FALSE(w.header().Has("Content-Type"));
    EXPECT_EQ(p.files->seen_request, nullptr);
  }
}

// StripPrefix removes the leading "/" from the path. For example, "/a/b/" reaches the handler as
// "a/b/" and "/" as "". The "/a%2Fb?x//y" row needs no redirect: its decoded path "/a/b" is
// already clean, and the "//" sits in the query.
TEST(Router, CleanPathsReachTheHandlerWithThePrefixStripped) {
  struct Case {
    std::string request_line;
    std::string seen_path;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1", ""},
      {"GET /a/b/ HTTP/1.1", "a/b/"},
      {"GET /a%2Fb?x//y HTTP/1.1", "a/b"},
      {"GET http://h/x HTTP/1.1", "x"},
      // CONNECT paths are never cleaned.
      {"CONNECT example.org:443/x//y/../ HTTP/1.1", "x//y/../"},
      {"CONNECT //z HTTP/1.1", "/z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_line);
    ProgramRouter p;
    Request r = Parse(c.request_line);
    // A copy of the raw target is taken so the test can check afterwards that StripPrefix left it
    // untouched.
    const std::string target = r.target;
    FakeWriter w;
    ServeOnce(p.router, w, r);
    EXPECT_EQ(w.body, "files");
    EXPECT_EQ(p.files->seen_path, c.seen_path);
    // The wrapper rewrites the request itself, and only its path.
    EXPECT_EQ(p.files->seen_request, &r);
    EXPECT_EQ(r.url.path, c.seen_path);
    EXPECT_EQ(r.target, target);
  }
}

// The authority-form CONNECT target has an empty path, which the "/" pattern does not match, so
// the router's own 404 answers.
TEST(Router, NothingMatchesIsNotFound) {
  ProgramRouter p;
  Request r = Parse("CONNECT example.org:443 HTTP/1.1");
  FakeWriter w;
  ServeOnce(p.router, w, r);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(p.files->seen_request, nullptr);
}

// Patterns ending in "/" catch their whole subtree, and the others match only exactly. "/a/b" wins
// only for itself, "/a/b/" and "/a/bc" fall to "/a/", and "/a" is outside "/a/", so it goes to
// "/". The registered "" pattern does not catch the empty CONNECT path, which still gets 404.
TEST(Router, LongestPatternWins) {
  Router router;
  router.Handle("", std::make_shared<Recorder>("empty"));
  router.Handle("/", std::make_shared<Recorder>("root"));
  router.Handle("/a/", std::make_shared<Recorder>("a-tree"));
  router.Handle("/a/b", std::make_shared<Recorder>("a-b"));
  struct Case {
    std::string request_line, body;
  };
  const Case cases[] = {
      {"GET /a/b HTTP/1.1", "a-b"},
      {"GET /a/b/ HTTP/1.1", "a-tree"},
      {"GET /a/bc HTTP/1.1", "a-tree"},
      {"GET /a/ HTTP/1.1", "a-tree"},
      {"GET /a HTTP/1.1", "root"},
      {"GET /ab HTTP/1.1", "root"},
      {"CONNECT h:1 HTTP/1.1", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    Request r = Parse(c.request_line);
    FakeWriter w;
    ServeOnce(router, w, r);
    EXPECT_EQ(w.body, c.body) << c.request_line;
  }
}

TEST(Router, AsteriskTargetIsRefused) {
  struct Case {
    std::string head;
    std::string_view connection;
  };
  const Case cases[] = {
      {"GET * HTTP/1.1\r\nHost: h\r\n\r\n", "close"},
      {"PRI * HTTP/2.0\r\n\r\n", "close"},
      {"GET * HTTP/1.0\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    ProgramRouter p;
    Request r;
    // Raw heads are used instead of Parse so that some can go without the Host line Parse would
    // add.
    ASSERT_EQ(ParseRequestHead(c.head, false, r).status, HeadStatus::kComplete);
    FakeWriter w;
    ServeOnce(p.router, w, r, /*dispatch=*/true);
    // A "*" target on any method but OPTIONS is refused with an empty 400. Connection: close is
    // set for the 1.1 and 2.0 heads but not for 1.0.
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, "");
    EXPECT_EQ(w.header().Get("Connection"), c.connection);
    EXPECT_EQ(p.files->seen_request, nullptr);
  }
}

// OPTIONS * is answered 200 with Content-Length 0 and no body. Up to 4096 body bytes are drained.
// A longer body is read to exactly 4097 bytes, one past the limit, and then the reply closes the
// connection and sets half_close_after_reply.
TEST(Dispatch, OptionsAsteriskReadsUpTo4096BodyBytes) {
  struct Case {
    std::size_t body_size;
    bool chunked;
    std::size_t read_at_most;
    bool too_long;
  };
  const Case cases[] = {
      {0, false, 0, false},      {100, false, 100, false},  {4096, false, 4096, false},
      {4096, true, 4096, false}, {4097, false, 4097, true}, {1 << 20, true, 4097, true},
  };
  for (const auto& c : cases) {
    // Each case runs with 1000-byte pieces, which split the limit across several reads, and with 1
    // MiB pieces, where one read can return as much as Dispatch's buffer allows.
    for (std::size_t piece : {std::size_t{1000}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::to_string(c.body_size) + " in pieces of " + std::to_string(piece));
      ProgramRouter p;
      Request r = Parse("OPTIONS * HTTP/1.1");
      FakeBody body(c.body_size, piece);
      if (c.chunked) {
        r.chunked = true;
        // Chunked bodies carry content_length -1, the value the parser itself sets for them.
        r.content_length = -1;
      } else {
        r.content_length = static_cast<int64_t>(c.body_size);
      }
      // Only a declared body is attached, so the zero-length, non-chunked case gives Dispatch
      // nothing to read.
      if (r.DeclaresBody()) r.body = &body;
      FakeWriter w;
      ServeOnce(p.router, w, r, /*dispatch=*/true);
      EXPECT_EQ(w.status, 200);
      EXPECT_EQ(w.body, "");
      EXPECT_EQ(w.header().Get("Content-Length"), "0");
      EXPECT_FALSE(w.header().Has("Content-Type"));
      EXPECT_LE(body.read(), c.read_at_most);
      // Together with EXPECT_LE this pins the exact count; for example, the 1 MiB chunked body
      // gives min(1048576, 4097) = 4097.
      EXPECT_EQ(body.read(), std::min(c.body_size, c.read_at_most));
      EXPECT_EQ(w.header().Get("Connection"), c.too_long ? "close" : "");
      EXPECT_EQ(r.half_close_after_reply, c.too_long);
      EXPECT_EQ(p.files->seen_request, nullptr);
    }
  }
}

// "options *" is not treated as OPTIONS by Dispatch, since the method compare is case-sensitive,
// so it reaches the router and gets the 400 for "*". The other two lines reach the file handler
// with the prefix stripped.
TEST(Dispatch, OtherRequestsGoToTheRouter) {
  for (std::string line : {"OPTIONS /x HTTP/1.1", "options * HTTP/1.1", "GET /x HTTP/1.1"}) {
    ProgramRouter p;
    Request r = Parse(line);
    FakeWriter w;
    ServeOnce(p.router, w, r, /*dispatch=*/true);
    if (line == "options * HTTP/1.1") {
      EXPECT_EQ(w.status, 400) << line;  // the router's "*" reply
    } else {
      EXPECT_EQ(p.files->seen_path, "x") << line;
    }
  }
}

}  // namespace
}  // namespace velmora::httpserver
