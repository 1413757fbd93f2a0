#pragma once
// The HTTP/1.x side of a connection below the handler: the connection's read-ahead bytes, the
// request body reader and the reply writer that completes and frames reply heads.
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "httpserver/http/reply_head.h"
#include "httpserver/http/reply_writer.h"
#include "httpserver/http/request.h"
#include "httpserver/net/stream.h"

namespace velmora::httpserver {

// Unread body bytes read and discarded at the two drain points.
inline constexpr int64_t kBodyDrainLimit = 262144;

// Bytes read from the connection ahead of their use, shared by the head reader and the body.
// The storage is allocated on demand and released while the connection is idle.
class ConnInput {
 public:
  explicit ConnInput(Stream& stream) : stream_(stream) {}
  std::string_view data() const { return {buf_.get() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  void Consume(std::size_t n);
  // One read of at most max bytes appended to data() (what data() held keeps its place in it).
  asio::awaitable<std::pair<std::error_code, std::size_t>> Fill(std::size_t max);
  // Frees the storage; only while nothing is buffered.
  void Release();
  // Forgets what is buffered and frees the storage (the connection reads no more).
  void Drop();
  Stream& stream() { return stream_; }

 private:
  Stream& stream_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The body of one request: a declared byte count or chunked coding, read through ConnInput.
class Http1Body : public RequestBody {
 public:
  // continue_armed: the first Read writes the interim 100 reply (unless the reply has started).
  void Reset(ConnInput* in, const Request& r, bool continue_armed, const bool* reply_started);

  asio::awaitable<ReadResult> Read(char* buf, std::size_t size) override;

  struct Discarded {
    int64_t n = 0;
    bool ended = false;
    std::error_code ec;
  };
  // Reads and throws away up to max bytes; never writes the interim reply.
  asio::awaitable<Discarded> Discard(int64_t max);

  bool declared() const { return declared_; }
  bool ended() const { return ended_; }
  bool chunked() const { return chunked_; }
  // Bytes of a declared count not read yet; -1 for chunked coding.
  int64_t unread_declared() const { return chunked_ ? -1 : remaining_; }
  bool continue_armed() const { return continue_armed_; }
  bool continue_sent() const { return continue_sent_; }

 private:
  enum class ChunkState { kSize, kData, kDataEnd, kTrailer, kDone };
  // dst == nullptr discards.
  asio::awaitable<ReadResult> ReadInternal(char* dst, std::size_t size);
  asio::awaitable<ReadResult> ReadChunked(char* dst, std::size_t size);
  std::error_code Fail(std::error_code ec) {
    err_ = ec;
    return ec;
  }

  ConnInput* in_ = nullptr;
  const bool* reply_started_ = nullptr;
  bool declared_ = false;
  bool chunked_ = false;
  bool ended_ = true;
  bool continue_armed_ = false;
  bool continue_sent_ = false;
  int64_t remaining_ = 0;  // of a declared count, or of the current chunk
  int64_t trailer_bytes_ = 0;
  ChunkState state_ = ChunkState::kSize;
  std::error_code err_;
};

// The HTTP/1.x reply writer: a 2,048-byte reply buffer, the head completed when the first bytes
// leave it, chunked coding where needed, sendfile(2) for file bodies of a known length.
class Http1ReplyWriter : public ReplyWriter {
 public:
  static constexpr std::size_t kBufferSize = 2048;
  // Room for a usual reply head, so that writing it does not grow the string step by step.
  static constexpr std::size_t kHeadReserve = 512;

  explicit Http1ReplyWriter(Stream& stream) : stream_(&stream) { head_.reserve(kHeadReserve); }
  // For a writer kept for reuse by another connection of the same thread.
  void Rebind(Stream& stream) { stream_ = &stream; }

  // Starts the reply to r; body is the request's body reader (also when it declares none).
  void Begin(const Request& r, Http1Body* body);

  Header& header() override;
  void WriteStatus(int code) override;
  asio::awaitable<WriteResult> Write(std::string_view bytes) override;
  asio::awaitable<WriteResult> WriteFile(int fd, int64_t offset, int64_t n) override;

  // The handler has returned: status 200 if none, the buffer out (head first), the end chunk.
  asio::awaitable<void> Finish();

  const bool* head_written_flag() const { return &head_written_; }
  bool head_written() const { return head_written_; }
  int status() const { return reply_head_.status(); }
  bool write_failed() const { return failed_; }
  bool close_after_reply() const { return close_; }
  // The request body was too long for the drain: half-close and pause before closing.
  bool body_too_long() const { return too_long_; }
  // Whether the handler wrote a different number of body bytes than the head declared.
  bool length_mismatch() const;

 private:
  asio::awaitable<bool> Leave(std::string_view p, bool final);
  asio::awaitable<void> CompleteHead(std::string_view p);
  asio::awaitable<void> DrainBody();
  void WriteHead();
  asio::awaitable<WriteResult> Refused(std::error_code ec);

  Stream* stream_;
  const Request* req_ = nullptr;
  Http1Body* body_ = nullptr;
  ReplyHead reply_head_;
  std::vector<const Header::Field*> sorted_;  // the head's fields in order, kept for reuse

  bool head_written_ = false;
  bool handler_done_ = false;
  bool failed_ = false;
  bool close_ = false;
  bool too_long_ = false;
  bool chunked_ = false;
  bool is_head_ = false;
  int64_t handler_length_ = -1;  // a valid "Content-Length" the handler set
  int64_t declared_ = -1;        // handler's or automatic
  int64_t written_ = 0;
  std::error_code fail_ec_;

  // Fields the head adds after the handler's.
  bool add_date_ = false;
  bool add_length_ = false;
  std::string_view add_type_;
  std::string_view add_connection_;

  std::string head_;
  std::size_t buffered_ = 0;
  char buf_[kBufferSize];
};

// The reply to a refused head, written straight to the connection: "HTTP/1.1 " + E + fields +
// E. reason empty: the plain 400.
std::string RefusalReply(std::string_view reason);
inline constexpr std::string_view kTooLargeReply =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "431 Request Header Fields Too Large";

// Whether the request asked to close the connection in any of its "Connection" values.
bool RequestAsksClose(const Request& r);

}  // namespace velmora::httpserver
