// The HTTP/1.x reply writer, the request body reader and the connection's read-ahead bytes.

#include "httpserver/http1/http1_reply_writer.h"

#include <algorithm>
#include <array>
#include <asio/error.hpp>
#include <charconv>
#include <cstring>
#include <vector>

#include "base/encoding.h"
#include "base/text.h"
#include "httpserver/http/httpdate.h"
#include "httpserver/http/status.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/thread_cache.h"

namespace velmora::httpserver {
namespace {

// Capacity of a connection's first read buffer. Release pools only buffers of exactly this size,
// and Fill adopts a pooled one with this capacity.
constexpr std::size_t kFirstInputSize = 4096;
// First-size read buffers of idle connections, kept per thread for the next busy one.
constexpr std::size_t kPooledInputBuffers = 16;
// Per-thread stack of spare first-size buffers. Release pushes onto its back while it holds fewer
// than kPooledInputBuffers, and Fill pops from its back.
struct InputPool {
  std::vector<std::unique_ptr<char[]>> list;
};
// Bound on one chunk-size or trailer line. A pending line that reaches it without an LF fails as
// malformed instead of waiting for more bytes.
constexpr std::size_t kMaxChunkLine = 4096;
// A chunked body's trailer is read and dropped; bound it like a head.
constexpr int64_t kMaxTrailerBytes = 1048576 + 4096;

// Written at most once per body, by Read, and only when the expectation is armed and no reply head
// has left yet.
constexpr std::string_view kContinueReply = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kInvalidLengthLog = "http: invalid Content-Length of ";
constexpr std::string_view kRepeatedStatusLog = "http: status already written; ignoring status ";
// The refusal carries no Content-Length, so its body text after these fields is delimited by the
// connection closing.
constexpr std::string_view kRefusalFields =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
constexpr std::string_view kBadRequest = "400 Bad Request";
// The last chunk, of size zero, followed by an empty trailer.
constexpr std::string_view kEndChunk = "0\r\n\r\n";
constexpr std::string_view kCrlf = "\r\n";

// Errors the body reader and writer report. A peer that stops mid-body gets eof, bad chunk syntax
// gets bad_message, bytes past the handler's Content-Length get message_size, and a body for a
// status without one gets operation_not_permitted.
std::error_code ErrUnexpectedEnd() { return asio::error::eof; }
std::error_code ErrMalformedChunk() { return std::make_error_code(std::errc::bad_message); }
std::error_code ErrPastLength() { return std::make_error_code(std::errc::message_size); }
std::error_code ErrNoBody() { return std::make_error_code(std::errc::operation_not_permitted); }

// A decimal integer from 0 to INT64_MAX with an optional "+"; -1 otherwise.
int64_t ParseLength(std::string_view s) {
  // A failed parse maps to -1, which WriteStatus takes as an invalid length.
  int64_t v;
  return platform::ParseLengthDigits(s, {.plus_sign = true}, v) ? v : -1;
}

using platform::HexDigitValue;

// A chunk-size line without its LF: hex digits, optional SP/HT, optional ";" extensions.
bool ParseChunkSize(std::string_view line, int64_t& size) {
  // The CR is optional, so a line ended by a bare LF is accepted too.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::size_t i = 0;
  int64_t v = 0;
  while (i < line.size() && HexDigitValue(line[i]) >= 0) {
    // Before each shift by 4, v must not exceed INT64_MAX >> 4, or the result would pass
    // INT64_MAX. For example, "8" followed by 15 zeros is refused at its 16th digit.
    if (v > (INT64_MAX >> 4)) return false;
    v = (v << 4) | HexDigitValue(line[i]);
    ++i;
  }
  // An empty line, or one that starts with a non-hex byte, has no size.
  if (i == 0) return false;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  // After the digits and blanks, only a ";" may follow, and the extensions after it are not
  // parsed. For example, "1a ;x=y" gives 26.
  if (i < line.size() && line[i] != ';') return false;
  size = v;
  return true;
}

// Lowercase hex without leading zeros, at most 16 digits. Digits are collected least significant
// first and then reversed into out, and the count is returned. Zero gives "0", and 300 gives
// "12c".
std::size_t FormatHex(uint64_t v, char* out) {
  char tmp[16];
  std::size_t n = 0;
  do {
    tmp[n++] = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v != 0);
  for (std::size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

// The bytes CleanField trims from both ends of a handler's field value.
bool IsTrimByte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// ---- ConnInput ----

void ConnInput::Consume(std::size_t n) {
  // Consume clamps n to what is buffered. Once everything is consumed, both indices return to 0,
  // so the next Fill appends from the start and Release sees an empty buffer.
  begin_ += std::min(n, end_ - begin_);
  if (begin_ == end_) begin_ = end_ = 0;
}

// Fill first adopts a pooled buffer when there is no storage. When the buffer is full, it compacts
// or grows it, then does one ReadSome of min(max, free room). With no storage and an empty pool,
// end_ == cap_ == 0 takes the growth branch, which allocates kFirstInputSize.
asio::awaitable<std::pair<std::error_code, std::size_t>> ConnInput::Fill(std::size_t max) {
  if (max == 0) co_return std::pair{std::error_code(), std::size_t{0}};
  if (cap_ == 0) {
    auto& input_pool = platform::ThreadCache<InputPool>().list;
    if (!input_pool.empty()) {
      buf_ = std::move(input_pool.back());
      input_pool.pop_back();
      // Only first-size buffers are ever pooled, so the adopted capacity is known.
      cap_ = kFirstInputSize;
      begin_ = end_ = 0;
    }
  }
  // Space is made only when no room is left at the end. Compacting is chosen when there is a gap
  // at the front and the held bytes fill less than half the buffer; otherwise the buffer grows.
  if (end_ == cap_) {
    const std::size_t held = end_ - begin_;
    if (begin_ > 0 && held < cap_ / 2) {
      // memmove, because the source and destination may overlap.
      std::memmove(buf_.get(), buf_.get() + begin_, held);
    } else {
      // Grown no further than the caller's allowance needs: a head near the size limit must
      // not cost twice its size.
      const std::size_t cap = std::max(kFirstInputSize, std::min(cap_ * 2, held + max));
      auto bigger = std::make_unique_for_overwrite<char[]>(cap);
      if (held > 0) std::memcpy(bigger.get(), buf_.get() + begin_, held);
      buf_ = std::move(bigger);
      cap_ = cap;
    }
    begin_ = 0;
    end_ = held;
  }
  // The read never exceeds the caller's allowance, which ReadHead uses to bound the bytes read for
  // a head.
  const std::size_t want = std::min(max, cap_ - end_);
  auto [ec, n] = co_await stream_.ReadSome(buf_.get() + end_, want);
  end_ += n;
  co_return std::pair{ec, n};
}

// Forgetting the bytes first makes the buffer empty, so Release does free it.
void ConnInput::Drop() {
  begin_ = end_ = 0;
  Release();
}

// Release does nothing while bytes are buffered or there is no storage. A first-size buffer goes
// back to this thread's pool while the pool holds fewer than 16; any other buffer is just freed.
void ConnInput::Release() {
  if (!empty() || cap_ == 0) return;
  auto& input_pool = platform::ThreadCache<InputPool>().list;
  if (cap_ == kFirstInputSize && input_pool.size() < kPooledInputBuffers) {
    input_pool.push_back(std::move(buf_));
  }
  buf_.reset();
  cap_ = begin_ = end_ = 0;
}

// ---- Http1Body ----

void Http1Body::Reset(ConnInput* in, const Request& r, bool continue_armed,
                      const bool* reply_started) {
  // Reset prepares the reader for a new request and may be called on a reused reader.
  in_ = in;
  reply_started_ = reply_started;
  chunked_ = r.chunked;
  declared_ = r.DeclaresBody();
  // A negative declared length counts as zero. For chunked coding, remaining_ is set per chunk
  // from each size line.
  remaining_ = chunked_ ? 0 : std::max<int64_t>(r.content_length, 0);
  // A request that declares no body starts ended, so reads return 0 at once.
  ended_ = !declared_;
  // The interim reply is only armed when a body is declared.
  continue_armed_ = continue_armed && declared_;
  continue_sent_ = false;
  trailer_bytes_ = 0;
  state_ = ChunkState::kSize;
  err_.clear();
}

// Before the first read of an armed body, the interim reply is sent unless the flag behind
// reply_started shows the reply head already left. A write failure becomes the body's sticky
// error.
asio::awaitable<ReadResult> Http1Body::Read(char* buf, std::size_t size) {
  if (continue_armed_ && !continue_sent_ && !ended_ && !err_) {
    // Marked as sent before writing, so that a failed write is not tried again.
    continue_sent_ = true;
    if (reply_started_ == nullptr || !*reply_started_) {
      asio::const_buffer b(kContinueReply.data(), kContinueReply.size());
      if (auto ec = co_await in_->stream().WriteAll({&b, 1}); ec) {
        co_return ReadResult{0, Fail(ec)};
      }
    }
  }
  co_return co_await ReadInternal(buf, size);
}

// Discard reads with a null destination until max bytes, the end, or an error. Each call asks for
// at most 1 << 30 bytes, and ended reports whether the body reached its end.
asio::awaitable<Http1Body::Discarded> Http1Body::Discard(int64_t max) {
  Discarded d;
  while (d.n < max) {
    const auto want = static_cast<std::size_t>(std::min<int64_t>(max - d.n, 1 << 30));
    auto [n, ec] = co_await ReadInternal(nullptr, want);
    if (ec) {
      d.ec = ec;
      break;
    }
    // No bytes and no error means the body has ended.
    if (n == 0) break;
    d.n += static_cast<int64_t>(n);
  }
  d.ended = ended_;
  co_return d;
}

asio::awaitable<ReadResult> Http1Body::ReadInternal(char* dst, std::size_t size) {
  using R = ReadResult;
  // Once Fail has stored an error, every later read returns it.
  if (err_) co_return R{0, err_};
  if (ended_ || size == 0) co_return R{0, {}};
  if (chunked_) co_return co_await ReadChunked(dst, size);
  for (;;) {
    if (remaining_ == 0) {
      ended_ = true;
      co_return R{0, {}};
    }
    const auto want = static_cast<std::size_t>(std::min<int64_t>(remaining_, size));
    // Bytes the head reader already read ahead are used first.
    if (!in_->empty()) {
      const std::size_t take = std::min(want, in_->size());
      if (dst != nullptr) std::memcpy(dst, in_->data().data(), take);
      in_->Consume(take);
      remaining_ -= static_cast<int64_t>(take);
      if (remaining_ == 0) ended_ = true;
      co_return R{take, {}};
    }
    if (dst != nullptr) {
      // Straight into the caller's buffer, never past the body.
      auto [ec, n] = co_await in_->stream().ReadSome(dst, want);
      if (ec) co_return R{0, Fail(ec == asio::error::eof ? ErrUnexpectedEnd() : ec)};
      remaining_ -= static_cast<int64_t>(n);
      if (remaining_ == 0) ended_ = true;
      co_return R{n, {}};
    }
    // When discarding, bytes go through ConnInput and the loop takes them from there on the next
    // pass. An end of stream before the count is reached is stored as an error.
    auto [ec, n] = co_await in_->Fill(want);
    if (ec) co_return R{0, Fail(ec == asio::error::eof ? ErrUnexpectedEnd() : ec)};
  }
}

// ReadChunked is a state machine. Each case either returns, moves on with continue, or breaks out
// to the Fill at the bottom and retries with more buffered bytes. Data is only ever taken from
// ConnInput.
asio::awaitable<ReadResult> Http1Body::ReadChunked(char* dst, std::size_t size) {
  using R = ReadResult;
  for (;;) {
    switch (state_) {
      case ChunkState::kSize:
      case ChunkState::kTrailer: {
        const std::string_view data = in_->data();
        const std::size_t lf = data.find('\n');
        if (lf == std::string_view::npos) {
          if (data.size() >= kMaxChunkLine) co_return R{0, Fail(ErrMalformedChunk())};
          break;  // read more below
        }
        std::string_view line = data.substr(0, lf);
        if (state_ == ChunkState::kSize) {
          int64_t n = 0;
          // A complete line that is too long is refused as well, not only a pending one.
          if (lf >= kMaxChunkLine || !ParseChunkSize(line, n)) {
            co_return R{0, Fail(ErrMalformedChunk())};
          }
          in_->Consume(lf + 1);
          remaining_ = n;
          // Size zero is the last chunk, and the trailer lines follow it.
          state_ = n == 0 ? ChunkState::kTrailer : ChunkState::kData;
          continue;
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Trailer bytes are counted, including each line's LF, and then dropped. The empty line
        // ends the body.
        trailer_bytes_ += static_cast<int64_t>(lf + 1);
        in_->Consume(lf + 1);
        if (line.empty()) {
          state_ = ChunkState::kDone;
          ended_ = true;
          co_return R{0, {}};
        }
        // The total of the trailer lines is bounded like a head.
        if (trailer_bytes_ > kMaxTrailerBytes) co_return R{0, Fail(ErrMalformedChunk())};
        continue;
      }
      case ChunkState::kData: {
        if (in_->empty()) break;
        // take is the smallest of the chunk's remaining bytes, the buffered bytes and the caller's
        // size.
        const std::size_t take = static_cast<std::size_t>(
            std::min<uint64_t>(static_cast<uint64_t>(remaining_), std::min(in_->size(), size)));
        if (dst != nullptr) std::memcpy(dst, in_->data().data(), take);
        in_->Consume(take);
        remaining_ -= static_cast<int64_t>(take);
        // Each chunk's data must be followed by CRLF, which kDataEnd checks.
        if (remaining_ == 0) state_ = ChunkState::kDataEnd;
        co_return R{take, {}};
      }
      case ChunkState::kDataEnd: {
        const std::string_view data = in_->data();
        if (data.size() < 2) {
          // With only one byte buffered, it must be CR; anything else fails without waiting for
          // more.
          if (!data.empty() && data[0] != '\r') co_return R{0, Fail(ErrMalformedChunk())};
          break;
        }
        if (data[0] != '\r' || data[1] != '\n') co_return R{0, Fail(ErrMalformedChunk())};
        in_->Consume(2);
        state_ = ChunkState::kSize;
        continue;
      }
      case ChunkState::kDone:
        ended_ = true;
        co_return R{0, {}};
    }
    // At most 64 KiB per refill.
    auto [ec, n] = co_await in_->Fill(64 * 1024);
    if (ec) co_return R{0, Fail(ec == asio::error::eof ? ErrUnexpectedEnd() : ec)};
  }
}

// ---- Http1ReplyWriter ----

void Http1ReplyWriter::Begin(const Request& r, Http1Body* body) {
  // Begin clears all per-reply state, because an Exchange's writer is reused for the next request.
  req_ = &r;
  body_ = body;
  reply_head_.Reset();
  head_written_ = handler_done_ = failed_ = close_ = too_long_ = false;
  chunked_ = false;
  is_head_ = r.method == "HEAD";
  // -1 means no length is known.
  handler_length_ = declared_ = -1;
  written_ = 0;
  fail_ec_.clear();
  add_date_ = add_length_ = false;
  add_type_ = {};
  add_connection_ = {};
  buffered_ = 0;
}

Header& Http1ReplyWriter::header() { return reply_head_.header(); }

// Only the first status takes effect. The Content-Length set at that moment is checked: a valid
// one bounds Write and WriteFile, and an invalid one is logged and removed, so the reply falls
// back to an automatic length or chunked coding.
void Http1ReplyWriter::WriteStatus(int code) {
  if (!reply_head_.SetStatus(code)) {
    platform::LogMessage(std::string(kRepeatedStatusLog) + std::to_string(code));
    return;
  }
  Header& fields = reply_head_.fields();
  if (const Header::Field* cl = fields.Find(field::kContentLength)) {
    const std::string_view text = cl->value();
    const int64_t n = ParseLength(text);
    if (n >= 0) {
      handler_length_ = n;
    } else {
      platform::LogMessage(std::string(kInvalidLengthLog) + platform::Quote(text));
      fields.Del(field::kContentLength);
    }
  }
}

asio::awaitable<WriteResult> Http1ReplyWriter::Refused(std::error_code ec) {
  // Nothing is written; the caller gets ec with a count of 0.
  co_return WriteResult{0, ec};
}

// Write bytes are counted in written_ when accepted and are gathered in the 2048-byte buffer,
// which leaves through Leave when it would overflow. A write that would pass the handler's length
// is refused whole. For example, with Content-Length 10 and 8 bytes written, a 3-byte Write fails.
asio::awaitable<WriteResult> Http1ReplyWriter::Write(std::string_view p) {
  if (failed_) co_return WriteResult{0, fail_ec_};
  if (!reply_head_.status_written()) WriteStatus(200);
  if (!StatusAllowsBody(status())) co_return WriteResult{0, ErrNoBody()};
  if (p.empty()) co_return WriteResult{};
  if (handler_length_ >= 0 && static_cast<int64_t>(p.size()) > handler_length_ - written_) {
    co_return WriteResult{0, ErrPastLength()};
  }
  written_ += static_cast<int64_t>(p.size());
  const std::size_t total = p.size();
  // Example: with 100 bytes buffered and a 5000-byte p, 1948 bytes fill the buffer and leave. The
  // remaining 3052 bytes then exceed an empty buffer and leave directly.
  while (p.size() > kBufferSize - buffered_) {
    if (buffered_ == 0) {
      // Larger than the whole buffer: leaves as it is, without a copy.
      if (!co_await Leave(p, false)) co_return WriteResult{0, fail_ec_};
      co_return WriteResult{static_cast<int64_t>(total), {}};
    }
    const std::size_t room = kBufferSize - buffered_;
    std::memcpy(buf_ + buffered_, p.data(), room);
    buffered_ = kBufferSize;
    p.remove_prefix(room);
    if (!co_await Leave(std::string_view(buf_, kBufferSize), false)) {
      co_return WriteResult{0, fail_ec_};
    }
    buffered_ = 0;
  }
  std::memcpy(buf_ + buffered_, p.data(), p.size());
  buffered_ += p.size();
  co_return WriteResult{static_cast<int64_t>(total), {}};
}

asio::awaitable<WriteResult> Http1ReplyWriter::WriteFile(int fd, int64_t offset, int64_t n) {
  if (failed_) co_return WriteResult{0, fail_ec_};
  if (!reply_head_.status_written()) WriteStatus(200);
  if (!StatusAllowsBody(status())) co_return WriteResult{0, ErrNoBody()};
  if (n <= 0) co_return WriteResult{};
  if (handler_length_ >= 0 && n > handler_length_ - written_) {
    co_return WriteResult{0, ErrPastLength()};
  }
  // sendfile(2) only where the body goes out unframed; otherwise read and Write.
  const bool fits = n <= static_cast<int64_t>(kBufferSize - buffered_);
  // A range that does not fit goes to the base class's WriteFile for HEAD or when no length was
  // set. Past this point, a range that does not fit has a declared length, so chunked_ stays false
  // and file bytes go out unframed.
  if (!fits && (is_head_ || handler_length_ < 0)) {
    co_return co_await ReplyWriter::WriteFile(fd, offset, n);
  }
  // Fill the reply buffer from the file first: a small body leaves with the head in one write,
  // and a large one has its first bytes with the head (they also serve the content sniffing).
  WriteResult result;
  const auto first =
      static_cast<std::size_t>(std::min<int64_t>(n, static_cast<int64_t>(kBufferSize - buffered_)));
  std::size_t got = 0;
  // A read of 0 means the file ended early. A failed read keeps its error in result.ec. Either
  // case stops filling.
  while (got < first) {
    int err = 0;
    const int64_t r =
        platform::ReadFileAt(fd, buf_ + buffered_ + got, first - got, offset + got, &err);
    if (r < 0) result.ec = std::error_code(err, std::system_category());
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  buffered_ += got;
  written_ += static_cast<int64_t>(got);
  result.n = static_cast<int64_t>(got);
  // A short file, or a range that fit, returns here. Its bytes stay buffered for a later Leave or
  // Finish.
  if (got < first || fits) co_return result;
  const int64_t rest = n - static_cast<int64_t>(got);
  if (rest > 0) stream_->FileFollows();
  if (!co_await Leave(std::string_view(buf_, buffered_), false)) {
    co_return WriteResult{result.n, fail_ec_};
  }
  buffered_ = 0;
  if (rest == 0) co_return result;
  // The rest of the range goes from offset + got. Bytes sent are counted even when an error ends
  // the transfer, and the error is kept as the writer's sticky failure.
  auto [ec, sent] = co_await stream_->SendFile(fd, offset + static_cast<int64_t>(got), rest);
  written_ += sent;
  result.n += sent;
  if (ec) {
    failed_ = true;
    fail_ec_ = ec;
    result.ec = ec;
  }
  co_return result;
}

asio::awaitable<void> Http1ReplyWriter::Finish() {
  // Set before Leave, so that CompleteHead can take the buffered bytes as the whole body and
  // declare their length.
  handler_done_ = true;
  if (!reply_head_.status_written()) WriteStatus(200);
  if (failed_) co_return;
  co_await Leave(std::string_view(buf_, buffered_), true);
  buffered_ = 0;
}

bool Http1ReplyWriter::length_mismatch() const {
  // Only for replies that carry a body and have a declared length, either the handler's or the
  // automatic one.
  return !is_head_ && StatusAllowsBody(status()) && declared_ >= 0 && written_ != declared_;
}

// Leave completes and sends the head once, then p framed for the reply. Up to five buffers are
// used: head, chunk size line, data, CRLF and end chunk. For HEAD or statuses without a body, p is
// dropped.
asio::awaitable<bool> Http1ReplyWriter::Leave(std::string_view p, bool final) {
  if (failed_) co_return false;
  const bool send_head = !head_written_;
  if (send_head) {
    // The head is completed with p, the first body bytes, for the automatic length and the
    // Content-Type.
    co_await CompleteHead(p);
    head_written_ = true;
  }
  std::array<asio::const_buffer, 5> bufs;
  std::size_t count = 0;
  if (send_head) bufs[count++] = asio::buffer(head_);
  char size_line[24];
  const bool send_body = !is_head_ && StatusAllowsBody(status()) && !p.empty();
  if (send_body) {
    if (chunked_) {
      // Example: 2048 bytes give the size line "800\r\n".
      std::size_t len = FormatHex(p.size(), size_line);
      size_line[len++] = '\r';
      size_line[len++] = '\n';
      bufs[count++] = asio::const_buffer(size_line, len);
      bufs[count++] = asio::const_buffer(p.data(), p.size());
      bufs[count++] = asio::const_buffer(kCrlf.data(), kCrlf.size());
    } else {
      bufs[count++] = asio::const_buffer(p.data(), p.size());
    }
  }
  if (final && chunked_) bufs[count++] = asio::const_buffer(kEndChunk.data(), kEndChunk.size());
  // Nothing to send, for example at Finish with an empty buffer after the head already left
  // without chunked coding.
  if (count == 0) co_return true;
  // The last bytes of a reply that ends its connection may leave with the connection's end.
  if (final && close_) stream_->CloseFollows();
  if (auto ec = co_await stream_->WriteAll(std::span<const asio::const_buffer>(bufs.data(), count));
      ec) {
    failed_ = true;
    fail_ec_ = ec;
    co_return false;
  }
  co_return true;
}

// DrainBody runs from CompleteHead before the head is written, so a too-long body can still put
// "Connection: close" into the head. A declared remainder of at least the limit is not read at
// all.
asio::awaitable<void> Http1ReplyWriter::DrainBody() {
  if (body_ == nullptr || body_->ended()) co_return;
  if (!body_->chunked() && body_->unread_declared() >= kBodyDrainLimit) {
    too_long_ = true;
  } else {
    // Asking for one byte past the limit tells a body of exactly the limit, which ends, from a
    // longer one.
    auto d = co_await body_->Discard(kBodyDrainLimit + 1);
    if (d.ec) {
      close_ = true;
    } else if (d.n == kBodyDrainLimit + 1) {
      too_long_ = true;
    }
  }
  if (too_long_) {
    close_ = true;
    reply_head_.fields().Del(field::kConnection);
    add_connection_ = "close";
  }
}

asio::awaitable<void> Http1ReplyWriter::CompleteHead(std::string_view p) {
  const Request& r = *req_;
  const bool allows_body = StatusAllowsBody(status());
  const bool http11 = r.ProtoAtLeast(1, 1);
  declared_ = handler_length_;

  // Automatic length: only once the whole body is known.
  if (handler_done_ && allows_body && handler_length_ < 0 && (!is_head_ || !p.empty())) {
    declared_ = static_cast<int64_t>(p.size());
    add_length_ = true;
  }

  // Whether the connection closes after this reply.
  const std::string_view req_connection = r.header.Get(field::kConnection);
  // HTTP/1.0 keeps the connection only when the request asked for keep-alive and the reply is
  // delimited: HEAD, a known length, or no body.
  if (!http11) {
    if (HasToken(req_connection, "keep-alive")) {
      if (is_head_ || declared_ >= 0 || !allows_body) {
        if (!reply_head_.fields().Has(field::kConnection)) add_connection_ = "keep-alive";
      } else {
        close_ = true;
      }
    } else {
      close_ = true;
    }
  } else if (HasToken(req_connection, "close")) {
    close_ = true;
  }
  if (reply_head_.fields().Get(field::kConnection) == "close") close_ = true;
  // An armed expectation whose body has not ended closes the connection rather than being drained.
  if (body_ != nullptr && body_->continue_armed() && !body_->ended()) close_ = true;

  // Draining comes before the head is written, because it may add "Connection: close" to it.
  if (r.DeclaresBody() && !close_) co_await DrainBody();

  if (allows_body && !reply_head_.fields().Has(field::kContentType)) {
    add_type_ = CompletedContentType(p);
  }
  // 304 loses its Content-Type as well as the framing fields.
  if (status() == 304) {
    reply_head_.fields().Del(field::kContentType);
    reply_head_.fields().Del(field::kContentLength);
    reply_head_.fields().Del(field::kTransferEncoding);
  } else if (!allows_body) {
    reply_head_.fields().Del(field::kContentLength);
    reply_head_.fields().Del(field::kTransferEncoding);
  }
  add_date_ = !reply_head_.fields().Has(field::kDate);

  // An unknown length is framed by chunked coding on HTTP/1.1. On HTTP/1.0 it is delimited by
  // closing.
  if (!is_head_ && allows_body && declared_ < 0) {
    if (http11) {
      chunked_ = true;
    } else {
      close_ = true;  // the body ends with the connection
    }
  }

  if (close_ && !HasToken(reply_head_.fields().Get(field::kConnection), "close")) {
    reply_head_.fields().Del(field::kConnection);
    // "Connection: close" is only added for HTTP/1.1; the HTTP/1.0 branch above sets no keep-alive
    // when closing.
    if (http11) add_connection_ = "close";
  }
  WriteHead();
}

namespace {

// Writes a head into room made once: its size is known before, and appending piece by piece
// would check the capacity at every piece.
class HeadText {
 public:
  // room must be an upper bound: Put writes without checking, and the destructor trims the string
  // to the bytes actually written.
  HeadText(std::string& out, std::size_t room) : out_(out) {
    out.resize(room);
    at_ = out.data();
  }
  HeadText(const HeadText&) = delete;
  HeadText& operator=(const HeadText&) = delete;
  ~HeadText() { out_.resize(static_cast<std::size_t>(at_ - out_.data())); }

  void Put(std::string_view s) {
    if (s.empty()) return;  // its data may be null, which memcpy must not get
    std::memcpy(at_, s.data(), s.size());
    at_ += s.size();
  }
  void Field(std::string_view name, std::string_view value) {
    Put(name);
    Put(": ");
    Put(value);
    Put(kCrlf);
  }
  // A handler's value: trimmed of SP, HT, CR and LF at both ends, other CR and LF made SP.
  void CleanField(std::string_view name, std::string_view v) {
    while (!v.empty() && IsTrimByte(v.front())) v.remove_prefix(1);
    while (!v.empty() && IsTrimByte(v.back())) v.remove_suffix(1);
    Put(name);
    Put(": ");
    // The start of the value is kept so that CR and LF replacement touches only the value's bytes.
    char* value = at_;
    Put(v);
    if (platform::MayHoldControlBytes(v)) {
      for (char* c = value; c != at_; ++c) {
        if (*c == '\r' || *c == '\n') *c = ' ';
      }
    }
    Put(kCrlf);
  }

 private:
  std::string& out_;
  char* at_;
};

// Room for "Name: value\r\n".
constexpr std::size_t FieldRoom(std::string_view name, std::string_view value) {
  // The extra 4 bytes are ": " and CRLF.
  return name.size() + value.size() + 4;
}

}  // namespace

// WriteHead computes an upper bound on the head's size, then writes the status line, the handler's
// fields sorted, the added fields and the closing CRLF.
void Http1ReplyWriter::WriteHead() {
  const bool http11 = req_->ProtoAtLeast(1, 1);
  char code[16];
  const std::size_t code_len = FormatStatusCode(status(), code);
  const std::string_view code_text(code, code_len);
  const std::string_view phrase = StatusText(status());
  // A status without a phrase is written as, for example, "599 status code 599".
  constexpr std::string_view kNoPhrase = "status code ";

  // The handler's fields, sorted by name in byte order.
  const Header& fields = reply_head_.fields();
  SortedHeadFields(
      fields, [](const Header::Field&) { return true; }, sorted_);

  char length[24];
  std::string_view length_text;
  if (add_length_) {
    // 24 bytes hold any int64_t in decimal.
    const auto end = std::to_chars(length, length + sizeof length, declared_).ptr;
    length_text = std::string_view(length, static_cast<std::size_t>(end - length));
  }
  const std::string_view date = add_date_ ? CurrentHttpDate() : std::string_view();
  constexpr std::string_view kChunked = "Transfer-Encoding: chunked\r\n";

  // The bound allows 9 bytes for "HTTP/1.x ", the code, a space, both the phrase and the no-phrase
  // text, and CRLF.
  std::size_t room = 9 + code_len + 1 + kNoPhrase.size() + code_len + phrase.size() + 2;
  for (const Header::Field* f : sorted_) {
    for (std::string_view v : fields.Values(*f)) room += FieldRoom(f->name(), v);
  }
  // Every optional field is counted even when absent, and the final 2 is the head's closing CRLF.
  // Trimming in CleanField only shortens values.
  room += FieldRoom("Date", date) + FieldRoom("Content-Length", length_text) +
          FieldRoom("Content-Type", add_type_) + FieldRoom("Connection", add_connection_) +
          kChunked.size() + 2;

  HeadText head(head_, room);
  head.Put(http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  head.Put(code_text);
  head.Put(" ");
  if (!phrase.empty()) {
    head.Put(phrase);
  } else {
    head.Put(kNoPhrase);
    head.Put(code_text);
  }
  head.Put(kCrlf);
  for (const Header::Field* f : sorted_) {
    for (std::string_view v : fields.Values(*f)) head.CleanField(f->name(), v);
  }
  if (add_date_) head.Field("Date", date);
  if (add_length_) head.Field("Content-Length", length_text);
  if (!add_type_.empty()) head.Field("Content-Type", add_type_);
  if (!add_connection_.empty()) head.Field("Connection", add_connection_);
  if (chunked_) head.Put(kChunked);
  head.Put(kCrlf);
}

// ---- refusals and request tokens ----

std::string RefusalReply(std::string_view reason) {
  // Example: reason "x" gives the status line "HTTP/1.1 400 Bad Request: x" and the body "400 Bad
  // Request: x".
  std::string e(kBadRequest);
  if (!reason.empty()) {
    e.append(": ");
    e.append(reason);
  }
  std::string out = "HTTP/1.1 ";
  out.append(e);
  out.append(kRefusalFields);
  out.append(e);
  return out;
}

bool RequestAsksClose(const Request& r) {
  const Header::Field* connection = r.header.Find(field::kConnection);
  // An HTTP/1.1 request closes when any "Connection" value holds "close". An HTTP/1.0 request
  // closes unless some value holds "keep-alive".
  const std::string_view token = r.ProtoAtLeast(1, 1) ? "close" : "keep-alive";
  bool found = false;
  if (connection != nullptr) {
    for (std::string_view v : r.header.Values(*connection)) {
      if (HasToken(v, token)) {
        found = true;
        break;
      }
    }
  }
  return r.ProtoAtLeast(1, 1) ? found : !found;
}

}  // namespace velmora::httpserver
