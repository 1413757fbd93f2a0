// The request body reader and the reply writer over an in-memory stream.
#include "httpserver/http1/http1_reply_writer.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace velmora::httpserver {
namespace {

// Hands out its input `piece` bytes per read; records what is written; can fail writes.
class MemoryStream : public Stream {
 public:
  // The piece size caps every read, so a piece of 1 makes the code under test meet each framing
  // boundary one byte at a time.
  MemoryStream(std::string input, std::size_t piece) : input_(std::move(input)), piece_(piece) {}
  asio::awaitable<std::pair<std::error_code, std::size_t>> ReadSome(char* buf,
                                                                    std::size_t size) override {
    // Once the input is used up, each read reports eof with zero bytes, which is how a body cut
    // short by the peer shows up.
    if (pos_ == input_.size()) co_return std::pair{std::error_code(asio::error::eof), 0};
    // The count is the smallest of the caller's room, the piece size and what is left; for
    // example, input "hello" with piece 2 and room 5 gives reads of 2, 2 and 1, then eof.
    const std::size_t n = std::min({size, piece_, input_.size() - pos_});
    input_.copy(buf, n, pos_);
    pos_ += n;
    co_return std::pair{std::error_code(), n};
  }
  asio::awaitable<std::error_code> WaitReadable() override { co_return std::error_code(); }
  // The call is counted before the failure check, so a test can tell how many times the writer
  // tried to send, including failed attempts.
  asio::awaitable<std::error_code> WriteAll(std::span<const asio::const_buffer> bufs) override {
    ++writes;
    if (fail_writes) co_return std::error_code(asio::error::broken_pipe);
    for (const auto& b : bufs) output.append(static_cast<const char*>(b.data()), b.size());
    co_return std::error_code();
  }
  // File copies are refused with zero bytes sent.
  asio::awaitable<std::pair<std::error_code, int64_t>> SendFile(int, int64_t, int64_t) override {
    co_return std::pair{std::error_code(asio::error::operation_not_supported), int64_t{0}};
  }
  asio::awaitable<void> ShutdownSend() override { co_return; }
  asio::awaitable<void> Close() override { co_return; }
  const std::string& RemoteAddress() const override { return remote_; }

  // Every successful write is appended here in order, head and body alike.
  std::string output;
  int writes = 0;
  bool fail_writes = false;

 private:
  std::string input_;
  std::size_t piece_;
  std::size_t pos_ = 0;
  std::string remote_ = "127.0.0.1:1";
};

// Runs the coroutine to completion on a fresh io_context. An exception it throws is caught by the
// completion handler and rethrown on the test thread, so it fails the test instead of being lost.
template <typename F>
void RunCoro(F f) {
  asio::io_context ctx;
  std::exception_ptr error;
  // The handler captures `error` by reference. This is sound only because ctx.run() returns before
  // the function does.
  asio::co_spawn(ctx, f(), [&](std::exception_ptr e) { error = e; });
  ctx.run();
  if (error) std::rethrow_exception(error);
}

struct BodyOutcome {
  std::string body;
  bool failed = false;
  std::string left;  // what stays read ahead for the next request
};

// Reads the body five bytes at a time, so chunk data and chunk size lines span several reads. It
// stops at the first error or zero-byte read, then records whatever ConnInput still holds past the
// body.
BodyOutcome ReadBody(const std::string& wire, std::size_t piece, bool chunked, int64_t length) {
  BodyOutcome out;
  RunCoro([&]() -> asio::awaitable<void> {
    MemoryStream stream(wire, piece);
    ConnInput in(stream);
    Request r;
    r.chunked = chunked;
    // A chunked body carries no length, shown here as -1.
    r.content_length = chunked ? -1 : length;
    Http1Body body;
    // The interim-reply test below passes true and a writer's flag here; both are off in this
    // helper.
    body.Reset(&in, r, false, nullptr);
    char buf[5];
    for (;;) {
      auto [n, ec] = co_await body.Read(buf, sizeof buf);
      if (ec) {
        out.failed = true;
        break;
      }
      if (n == 0) break;
      out.body.append(buf, n);
    }
    out.left = std::string(in.data());
  });
  return out;
}

TEST(Http1Body, ChunkedDecodingAtEveryReadSize) {
  struct Case {
    std::string wire;
    std::string body;  // decoded
    bool failed;
    std::string left;
  } cases[] = {
      {"3\r\nabc\r\n0\r\n\r\nNEXT", "abc", false, "NEXT"},
      {"3;name=v\r\nabc\r\nA \r\n0123456789\r\n0\r\n\r\n", "abc0123456789", false, ""},
      {"3\nabc\r\n0\nTrailer: x\r\n\r\nNEXT", "abc", false, "NEXT"},
      {"03\r\nabc\r\n00\r\n\r\n", "abc", false, ""},
      {"x\r\nabc\r\n0\r\n\r\n", "", true, ""},
      {"\r\nabc\r\n0\r\n\r\n", "", true, ""},
      {"3 x\r\nabc\r\n0\r\n\r\n", "", true, ""},
      {"3\r\nabcd\r\n0\r\n\r\n", "abc", true, ""},
      {"3\r\nabc0\r\n\r\n", "abc", true, ""},
      {"fffffffffffffffff\r\n", "", true, ""},
      {"5\r\nab", "ab", true, ""},
      {"3\r\nabc\r\n", "abc", true, ""},
      {std::string(5000, '1'), "", true, ""},
  };
  // A failing case only checks the prefix that was decoded before the error. The left-over input
  // only has to be a prefix of the expected rest, because with small pieces the input past the
  // body may not have been read yet; piece 1 may leave "" where 64 leaves "NEXT".
  for (const auto& c : cases) {
    // A piece of 64 takes every short wire in one read, while the 5000-digit size line still
    // arrives over many reads.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{64}}) {
      const BodyOutcome got = ReadBody(c.wire, piece, true, 0);
      EXPECT_EQ(got.failed, c.failed) << c.wire << " piece " << piece;
      EXPECT_EQ(got.body.substr(0, c.body.size()), c.body) << c.wire << " piece " << piece;
      if (!c.failed) {
        EXPECT_EQ(got.body, c.body) << c.wire;
        EXPECT_EQ(c.left.substr(0, got.left.size()), got.left) << c.wire << " piece " << piece;
      }
    }
  }
}

TEST(Http1Body, DeclaredLengthStopsAtItsEnd) {
  for (std::size_t piece : {std::size_t{1}, std::size_t{4}, std::size_t{100}}) {
    // With length 11, the trailing "NEXT" must stay out of the body. The 5-byte wire below ends
    // early, so it delivers "hello" and then fails.
    BodyOutcome got = ReadBody("hello worldNEXT", piece, false, 11);
    EXPECT_FALSE(got.failed);
    EXPECT_EQ(got.body, "hello world");
    got = ReadBody("hello", piece, false, 11);
    EXPECT_TRUE(got.failed);
    EXPECT_EQ(got.body, "hello");
  }
}

// Discarding 40 of 100 declared bytes leaves 60 unread. Asking for 1000 then takes only those 60
// and reports the end, leaving "NEXT" for the next request.
TEST(Http1Body, DiscardCountsAndStops) {
  RunCoro([&]() -> asio::awaitable<void> {
    MemoryStream stream(std::string(100, 'x') + "NEXT", 7);
    ConnInput in(stream);
    Request r;
    r.content_length = 100;
    Http1Body body;
    body.Reset(&in, r, false, nullptr);
    auto d = co_await body.Discard(40);
    EXPECT_EQ(d.n, 40);
    EXPECT_FALSE(d.ended);
    EXPECT_EQ(body.unread_declared(), 60);
    d = co_await body.Discard(1000);
    EXPECT_EQ(d.n, 60);
    EXPECT_TRUE(d.ended);
    EXPECT_FALSE(d.ec);
  });
}

// A writer begun on a GET, over a stream with nothing to read.
struct GetReply {
  // The constructor body runs after every member is built, so Begin sees a live stream, request
  // and body.
  GetReply() {
    r.method = "GET";
    w.Begin(r, &body);
  }
  // Declaration order matters: `w` is built from `stream`, so `stream` must be declared before it.
  MemoryStream stream{"", 1};
  Request r;
  Http1Body body;
  Http1ReplyWriter w{stream};
};

TEST(Http1ReplyWriter, FailedWriteFailsLaterWritesAndNothingMoreIsSent) {
  RunCoro([&]() -> asio::awaitable<void> {
    GetReply get;
    // Binds the aggregate's four members in declaration order.
    auto& [stream, r, body, w] = get;
    stream.fail_writes = true;
    // The first write already reaches the stream and fails. The later write and Finish must not
    // try again, which is why the stream counts exactly 1 write.
    auto res = co_await w.Write(std::string(3000, 'a'));
    EXPECT_TRUE(res.ec);
    res = co_await w.Write("b");
    EXPECT_TRUE(res.ec);
    co_await w.Finish();
    EXPECT_TRUE(w.write_failed());
    EXPECT_EQ(stream.writes, 1);
  });
}

TEST(Http1ReplyWriter, FieldsChangedAfterTheStatusDoNotReachTheHead) {
  RunCoro([&]() -> asio::awaitable<void> {
    GetReply get;
    auto& [stream, r, body, w] = get;
    w.header().Set("X-Before", "1");
    w.WriteStatus(404);
    // X-After is still stored in the writer's fields after the status, but the head was fixed at
    // WriteStatus, so it never reaches the output.
    w.header().Set("X-After", "2");
    EXPECT_EQ(w.header().Get("X-Before"), "1");
    co_await w.Finish();
    EXPECT_NE(stream.output.find("HTTP/1.1 404 Not Found\r\nX-Before: 1\r\nDate: "),
              std::string::npos);
    EXPECT_EQ(stream.output.find("X-After"), std::string::npos);
  });
}

// The head as written: fields sorted by name, every value on a line of its own, values trimmed
// and their line breaks made spaces, names that are not tokens left out, a status without a
// phrase named by its code.
TEST(Http1ReplyWriter, HeadFieldsInOrderWithCleanValues) {
  RunCoro([&]() -> asio::awaitable<void> {
    GetReply get;
    auto& [stream, r, body, w] = get;
    w.header().Add("X-Multi", "one");
    w.header().Add("X-Multi", " two\r\nlines \t");
    w.header().Set("X-Empty", "");
    w.header().Set("Content-Type", "text/plain");
    w.header().Set("Date", "fixed");
    w.header().Set("Bad Name", "dropped");
    w.header().Set("", "dropped too");
    w.header().Set("x-lower(", "not a token either");
    w.WriteStatus(799);
    co_await w.Write("abc");
    co_await w.Finish();
    // The handler's "fixed" Date replaces the generated one. Content-Length comes last, taken from
    // the 3 bytes written before Finish.
    EXPECT_EQ(stream.output,
              "HTTP/1.1 799 status code 799\r\nContent-Type: text/plain\r\nDate: fixed\r\n"
              "X-Empty: \r\nX-Multi: one\r\nX-Multi: two  lines\r\n"
              "Content-Length: 3\r\n\r\nabc");
  });
}

TEST(Http1ReplyWriter, InterimReplyOnlyOnFirstBodyRead) {
  RunCoro([&]() -> asio::awaitable<void> {
    MemoryStream stream("abcd", 10);
    ConnInput in(stream);
    Request r;
    r.method = "POST";
    r.content_length = 4;
    Http1Body body;
    Http1ReplyWriter w(stream);
    body.Reset(&in, r, true, w.head_written_flag());
    w.Begin(r, &body);
    // Begin alone sends nothing; the interim reply waits for the handler to read the body.
    EXPECT_EQ(stream.output, "");
    char buf[8];
    ReadResult got = co_await body.Read(buf, 2);
    EXPECT_EQ(got.n, 2u);
    got = co_await body.Read(buf, 8);
    EXPECT_EQ(got.n, 2u);
    // Two reads still produce only one "100 Continue", with nothing else written yet.
    EXPECT_EQ(stream.output, "HTTP/1.1 100 Continue\r\n\r\n");
  });
}

// A stream whose file copy takes every byte it is offered.
class TakesWholeFiles : public MemoryStream {
 public:
  TakesWholeFiles() : MemoryStream("", 1) {}
  // Claims every byte asked for without touching the file, so a 5 GiB copy ends at once although
  // the file holds only 4096 bytes.
  asio::awaitable<std::pair<std::error_code, int64_t>> SendFile(int, int64_t, int64_t n) override {
    co_return std::pair{std::error_code(), n};
  }
};

// The count of a file body past 4 GiB stays whole where size_t has 32 bits.
TEST(Http1ReplyWriter, FileCopyPast4GiBCountsEveryByte) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const std::string start(4096, 'x');  // more than the reply buffer takes before the copy
  ASSERT_EQ(std::fwrite(start.data(), 1, start.size(), file), start.size());
  ASSERT_EQ(std::fflush(file), 0);
  // 5 × 2^30 + 3 = 5368709123, which is above 4294967295. A 32-bit count would wrap to 1073741827.
  constexpr int64_t kLength = (int64_t{5} << 30) + 3;
  RunCoro([&]() -> asio::awaitable<void> {
    TakesWholeFiles stream;
    Request r;
    r.method = "GET";
    Http1Body body;
    Http1ReplyWriter w(stream);
    w.Begin(r, &body);
    w.header().Set("Content-Length", std::to_string(kLength));
    const WriteResult res = co_await w.WriteFile(fileno(file), 0, kLength);
    EXPECT_FALSE(res.ec);
    EXPECT_EQ(res.n, kLength);
    co_await w.Finish();
    // False means the bytes counted match the declared Content-Length.
    EXPECT_FALSE(w.length_mismatch());
    EXPECT_NE(stream.output.find("Content-Length: 5368709123\r\n"), std::string::npos);
  });
  std::fclose(file);
}

}  // namespace
}  // namespace velmora::httpserver
