#include "httpserver/http1/http1_server.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "httpserver/http/router.h"
#include "httpserver/http1/http1_parser.h"
#include "httpserver/http1/http1_reply_writer.h"
#include "platform/calltrace.h"
#include "platform/log.h"
#include "platform/thread_cache.h"

namespace velmora::httpserver {
namespace {

// At most this many bytes are read for one request head (what was read ahead does not count).
constexpr std::size_t kHeadAllowance = 1048576 + 4096;
// After a POST, up to this many CR or LF bytes ahead of the next request line are dropped.
constexpr int kMaxBlankAfterPost = 4;
constexpr auto kHalfClosePause = std::chrono::milliseconds(500);
constexpr std::size_t kMaxTraceBytes = 65536;
constexpr std::string_view kPanicLog = "http: panic serving ";

// Everything one request needs; allocated when a connection wakes up and freed when it goes
// idle again, so that an idle keep-alive connection holds next to nothing.
struct Exchange {
  explicit Exchange(Stream& s) : writer(s) {}
  Request req;
  HeadScan scan;
  Http1Body body;
  Http1ReplyWriter writer;
};

// Exchanges of idle connections, kept per thread for the next busy one.
constexpr std::size_t kPooledExchanges = 8;
struct ExchangePool {
  std::vector<std::unique_ptr<Exchange>> list;
};

std::unique_ptr<Exchange> TakeExchange(Stream& stream) {
  auto& exchange_pool = platform::ThreadCache<ExchangePool>().list;
  if (exchange_pool.empty()) return std::make_unique<Exchange>(stream);
  auto ex = std::move(exchange_pool.back());
  exchange_pool.pop_back();
  ex->writer.Rebind(stream);
  return ex;
}

// Bytes a finished request keeps in its own strings (the header caps what it keeps itself).
std::size_t KeptBytes(const Request& r) {
  const Url& u = r.url;
  std::size_t n = r.method.capacity() + r.target.capacity() + r.proto.capacity() +
                  r.host.capacity() + r.remote_addr.capacity() + u.scheme.capacity() +
                  u.user_info.capacity() + u.host.capacity() + u.path.capacity() +
                  u.raw_query.capacity();
  for (const auto& t : r.trailer_names) n += t.capacity();
  return n;
}

// A pooled exchange keeps the storage of a request of ordinary size for the next one.
constexpr std::size_t kKeptRequestBytes = 4096;

void GiveBack(std::unique_ptr<Exchange> ex) {
  auto& exchange_pool = platform::ThreadCache<ExchangePool>().list;
  if (exchange_pool.size() >= kPooledExchanges) return;
  if (KeptBytes(ex->req) > kKeptRequestBytes) ex->req = Request{};
  exchange_pool.push_back(std::move(ex));
}

void LogFault(const std::string& peer, std::string_view what) {
  std::string line(kPanicLog);
  line += peer;
  line += ": ";
  line += what;
  line += "\n";
  line += platform::CallTrace(kMaxTraceBytes);
  platform::LogMessage(line);
}

asio::awaitable<void> Pause() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(kHalfClosePause);
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// Ends the sending direction, waits without reading, then closes.
asio::awaitable<void> HalfCloseAndClose(Stream& stream) {
  co_await stream.ShutdownSend();
  co_await Pause();
  co_await stream.Close();
}

asio::awaitable<void> WriteRaw(Stream& stream, std::string_view bytes) {
  asio::const_buffer b(bytes.data(), bytes.size());
  co_await stream.WriteAll({&b, 1});
}

bool IsBlank(char c) { return c == '\r' || c == '\n'; }

enum class HeadOutcome { kRequest, kClose, kBad, kTooLarge };

// Reads one request head into ex.req; what is left over stays in `in` for the next request.
asio::awaitable<HeadOutcome> ReadHead(ConnInput& in, Exchange& ex, bool after_post,
                                      std::string_view& reason) {
  std::size_t allowance = kHeadAllowance;
  if (after_post) {
    for (int i = 0; i < kMaxBlankAfterPost; ++i) {
      if (in.empty()) {
        auto [ec, n] = co_await in.Fill(allowance);
        if (ec) co_return HeadOutcome::kClose;
        allowance -= n;
      }
      if (!IsBlank(in.data()[0])) break;
      in.Consume(1);
    }
  }
  ex.req.Reset();
  ex.scan = HeadScan{};
  bool at_eof = false;
  bool exhausted = false;
  for (;;) {
    if (at_eof && in.empty()) co_return HeadOutcome::kClose;
    const HeadResult hr = ParseRequestHead(in.data(), at_eof, ex.req, &ex.scan);
    if (hr.status == HeadStatus::kComplete) {
      in.Consume(hr.consumed);
      co_return HeadOutcome::kRequest;
    }
    if (hr.status == HeadStatus::kBad) {
      reason = hr.reason;
      co_return exhausted ? HeadOutcome::kTooLarge : HeadOutcome::kBad;
    }
    if (allowance == 0) {
      at_eof = exhausted = true;
      continue;
    }
    auto [ec, n] = co_await in.Fill(allowance);
    if (ec == asio::error::eof) {
      at_eof = true;
      continue;
    }
    if (ec) co_return HeadOutcome::kClose;
    allowance -= n;
  }
}

}  // namespace

namespace {

// How a request left its connection.
enum class After { kNext, kClose, kHalfClose };

// One request from its head to keep or close. A coroutine of its own, so that the frame of the
// connection loop, which lives as long as the connection, stays small.
asio::awaitable<After> ServeOne(Stream& stream, Handler& handler, ConnInput& in, Exchange& ex,
                                bool& after_post) {
  std::string_view reason;
  const HeadOutcome head = co_await ReadHead(in, ex, after_post, reason);
  if (head == HeadOutcome::kClose) co_return After::kClose;
  if (head == HeadOutcome::kBad) {
    co_await WriteRaw(stream, RefusalReply(reason));
    co_return After::kClose;
  }
  if (head == HeadOutcome::kTooLarge) {
    co_await WriteRaw(stream, kTooLargeReply);
    co_return After::kHalfClose;
  }

  Request& req = ex.req;
  Http1ReplyWriter& w = ex.writer;
  after_post = req.method == "POST";
  req.remote_addr = stream.RemoteAddress();

  // Only the first "Expect" value counts: a 100-continue arms the interim reply, anything
  // else is refused.
  const std::string_view expect = req.header.Get(field::kExpect);
  const bool has_continue = HasToken(expect, "100-continue");
  ex.body.Reset(&in, req, has_continue && req.ProtoAtLeast(1, 1), w.head_written_flag());
  req.body = req.DeclaresBody() ? &ex.body : nullptr;
  w.Begin(req, &ex.body);
  if (!has_continue && !expect.empty()) {
    w.header().Set(field::kConnection, "close");
    w.WriteStatus(417);
    co_await w.Finish();
    co_return After::kClose;
  }

  const HandlerFault fault = co_await Dispatch(w, req, handler);
  if (fault.happened) {
    // What already left the reply buffer has been sent; the rest goes with the connection.
    LogFault(req.remote_addr, fault.text);
    co_return After::kClose;
  }
  co_await w.Finish();

  // Close the request body.
  bool abandoned = false;
  bool body_failed = false;
  Http1Body& body = ex.body;
  if (req.body != nullptr && !body.ended() && !w.write_failed()) {
    if (!body.chunked() && RequestAsksClose(req)) {
      // Left unread: the connection closes next anyway.
    } else if (!body.chunked() && body.unread_declared() > kBodyDrainLimit) {
      abandoned = true;
    } else {
      const auto d = co_await body.Discard(kBodyDrainLimit);
      if (d.ec) {
        body_failed = true;
      } else if (d.n == kBodyDrainLimit) {
        abandoned = true;
      }
    }
  }

  // Keep or close.
  const bool half_close = w.body_too_long() || abandoned || req.half_close_after_reply;
  if (half_close && !w.write_failed()) co_return After::kHalfClose;
  if (w.close_after_reply() || w.write_failed() || body_failed || w.length_mismatch()) {
    co_return After::kClose;
  }
  co_return After::kNext;
}

}  // namespace

Http1Connection::Http1Connection(Stream& stream, Handler& handler)
    : in_(stream), handler_(handler) {}

asio::awaitable<bool> Http1Connection::ServeReady() {
  Stream& stream = in_.stream();
  auto ex = TakeExchange(stream);
  for (;;) {
    const After after = co_await ServeOne(stream, handler_, in_, *ex, after_post_);
    if (after == After::kHalfClose) {
      // Nothing more is read: the buffers go back before the pause, not after it.
      in_.Drop();
      GiveBack(std::move(ex));
      co_await HalfCloseAndClose(stream);
      co_return false;
    }
    if (after == After::kClose) {
      co_await stream.Close();
      co_return false;
    }
    if (in_.empty()) {
      // Idle: no buffers held while waiting for the next request.
      in_.Release();
      GiveBack(std::move(ex));
      co_return true;
    }
  }
}

}  // namespace velmora::httpserver
