#pragma once
// The HTTP/2 connection inside: its limits and texts, the stream and connection classes, and
// the helpers the files of this folder share. Only this folder includes it.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/text.h"
#include "httpserver/http/httpdate.h"
#include "httpserver/http/reply_head.h"
#include "httpserver/http/router.h"
#include "httpserver/http/sniff.h"
#include "httpserver/http/status.h"
#include "httpserver/http2/http2.h"
#include "httpserver/http2/http2_internal.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/sockets.h"
#include "platform/thread_cache.h"

namespace velmora::httpserver::http2_detail {

inline constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

inline constexpr uint32_t kMaxFrameSize = 1048576;
inline constexpr uint32_t kMaxConcurrentStreams = 250;
inline constexpr uint32_t kMaxHeaderListSize = 1048576 + 320;
inline constexpr int kMinTlsVersion = 0x0303;  // TLS 1.2
inline constexpr auto kPrefaceTimeout = std::chrono::seconds(10);
inline constexpr auto kSettingsTimeout = std::chrono::seconds(2);
// How long a GOAWAY for a client's error may take to leave before the connection is closed anyway.
inline constexpr auto kGoAwayGrace = std::chrono::seconds(1);
inline constexpr std::string_view kClientPreface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);

// The head is completed when the first body bytes leave this buffer, or when the handler returns.
inline constexpr std::size_t kReplyBufferSize = 4096;
// A TLS record carries at most 16 KiB, and a read returns at most one record's bytes.
inline constexpr std::size_t kReadBufferSize = 16 * 1024;
// Buffers larger than this are given back when they fall idle, so that quiet connections and
// pooled stream states stay small.
inline constexpr std::size_t kKeepCapacity = 16 * 1024;
// What one write to the connection gathers at most.
inline constexpr std::size_t kGatherLimit = 64 * 1024;
// Room for a full gather and the frame that crosses the limit.
inline constexpr std::size_t kGatherCapacity = kGatherLimit + 16 * 1024 + 1024;
// Gather buffers kept per thread for the next busy connection.
inline constexpr std::size_t kGatherBuffersKept = 4;
// A handler waits while more than this of its body is waiting for flow control.
inline constexpr std::size_t kBodyHighWater = 128 * 1024;
inline constexpr std::size_t kBodyLowWater = 32 * 1024;
// ... and while the bodies of all streams of its connection that wait to leave come to more than
// this: a client that opens many streams and reads none of them holds no more.
inline constexpr std::size_t kConnectionBodyHighWater = 2 * 1024 * 1024;
inline constexpr std::size_t kConnectionBodyLowWater = 1024 * 1024;
// Request body bytes that the streams of one connection may hold unread before the connection's
// window is held back (each stream's window opens only as its handler reads): given back once
// they fall to the low-water mark.
inline constexpr std::size_t kUnreadBodyHighWater = 1024 * 1024;
inline constexpr std::size_t kUnreadBodyLowWater = 512 * 1024;
// The request fields that the streams of one connection hold at once, counted as the header list
// size is: HPACK lets a few bytes stand for a long field, so without a bound per connection a
// client could make its open streams hold hundreds of megabytes.
inline constexpr std::size_t kMaxHeldHeaderBytes = 4 * kMaxHeaderListSize;
inline constexpr std::size_t kFileChunk = 64 * 1024;
// File bodies are read only as far as the peer's windows let them out, plus this much, so that a
// stream whose window stays shut holds no more than its reply buffer.
inline constexpr std::size_t kReadAhead = 4096;
// Handlers still to finish, beyond which the connection is not read until some have: the streams
// of a client that opens and resets them without pause must not pile up.
inline constexpr int kMaxHandlers = 2 * static_cast<int>(kMaxConcurrentStreams);
inline constexpr std::size_t kMaxTrace = 65536;

inline constexpr std::string_view kTlsVersionTooLow = "TLS version too low";
inline constexpr std::string_view kProhibitedSuite = "Prohibited TLS 1.2 Cipher Suite: ";
inline constexpr std::string_view kPrefaceError =
    "http2: server: error reading preface from client ";
inline constexpr std::string_view kPrefaceTimeoutText = "timeout waiting for client preface";
inline constexpr std::string_view kBogusGreeting = "bogus greeting ";
inline constexpr std::string_view kSettingsTimeoutText =
    "timeout waiting for SETTINGS frames from ";
inline constexpr std::string_view kConnectionErrorFrom = "http2: server connection error from ";
inline constexpr std::string_view kConnectionErrorText = "connection error: ";
inline constexpr std::string_view kClosingClient = "http2: server closing client connection: ";
inline constexpr std::string_view kPanicServing = "http2: panic serving ";

// Cipher suites that HTTP/2 forbids among those the TLS layer enables.
inline constexpr uint16_t kProhibitedSuites[] = {0xC013, 0xC009, 0xC014, 0xC00A, 0x009C,
                                                 0x009D, 0x002F, 0x0035, 0xC012, 0x000A};

inline constexpr std::string_view kErrorCodeNames[] = {
    "NO_ERROR",
    "PROTOCOL_ERROR",
    "INTERNAL_ERROR",
    "FLOW_CONTROL_ERROR",
    "SETTINGS_TIMEOUT",
    "STREAM_CLOSED",
    "FRAME_SIZE_ERROR",
    "REFUSED_STREAM",
    "CANCEL",
    "COMPRESSION_ERROR",
    "CONNECT_ERROR",
    "ENHANCE_YOUR_CALM",
    "INADEQUATE_SECURITY",
    "HTTP_1_1_REQUIRED",
};
static_assert(std::size(kErrorCodeNames) == 14);

inline constexpr std::string_view kFrameTypeNames[] = {
    "DATA",         "HEADERS", "PRIORITY", "RST_STREAM",    "SETTINGS",
    "PUSH_PROMISE", "PING",    "GOAWAY",   "WINDOW_UPDATE", "CONTINUATION",
};

inline std::error_code StreamGone() { return std::make_error_code(std::errc::connection_reset); }
inline std::error_code BodyNotAllowed() {
  return std::make_error_code(std::errc::operation_not_permitted);
}
inline std::error_code PastContentLength() { return std::make_error_code(std::errc::message_size); }

// What a byte of a reply field value asks for.
inline constexpr uint8_t kLineBreakByte = 1;  // becomes a space
inline constexpr uint8_t kControlByte = 2;    // keeps the value off the wire
inline constexpr std::array<uint8_t, 256> kValueBytes = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kControlByte;
  t['\t'] = 0;
  t['\r'] = kLineBreakByte;
  t['\n'] = kLineBreakByte;
  t[0x7f] = kControlByte;
  return t;
}();

std::string FrameTypeName(uint8_t type);

// 0: off; 1: connection and stream events; 2: also every frame.
int DebugLevel();

std::string ErrorText(const std::error_code& ec);

// The end of the stream and a connection that is already closed end the preface wait quietly;
// on Windows so do a reset and an abort by the peer.
bool QuietReadError(const std::error_code& ec);

std::string_view TrimSpace(std::string_view v);

bool IsConnectionSpecific(std::string_view canonical);

void TakeGatherBuffer(std::string& out);

void ReleaseGatherBuffer(std::string& out);

// The lower-case form of a usual reply field name, as a literal that lives as long as the
// program; empty for other names.
std::string_view LowerCaseLiteral(std::string_view canonical);

// Adds a received field as Header::Add does, canonicalising the name into `canonical` first so
// that the header looks it up by exact comparison.
void AddRequestField(Header& h, std::string_view name, std::string_view value,
                     std::string& canonical);

// nghttp2 allocations through per-thread block pools.
extern nghttp2_mem g_pooled_memory;

using http2_internal::ErrorCodeName;

class Connection;

// Where a connection is in its opening: each of the first two steps has a time limit.
enum class Phase {
  kPreface,     // waiting for the client's preface
  kFirstFrame,  // waiting for the client's first frame (its SETTINGS)
  kServing,
};

// One request stream: its request, its request body and its reply writer.
class Http2Stream final : public ReplyWriter, public RequestBody {
 public:
  Http2Stream(Connection* conn, const asio::any_io_executor& ex) : conn_(conn), timer_(ex) {}

  void Start(int32_t id);

  // ReplyWriter
  Header& header() override;
  void WriteStatus(int code) override;
  asio::awaitable<WriteResult> Write(std::string_view bytes) override;
  asio::awaitable<WriteResult> WriteFile(int fd, int64_t offset, int64_t n) override;

  // RequestBody
  asio::awaitable<ReadResult> Read(char* buf, std::size_t size) override;

  // Called once the handler has returned: completes the head or ends the body.
  void Finish();
  // The handler no longer reads the body: what is buffered and what still arrives is consumed.
  void DiscardBody();
  void Wake() {
    if (waiting_) timer_.cancel();
  }
  // Brings the connection's count of queued body bytes up to date with this stream's.
  void CountQueued();

  static ssize_t ReadData(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length,
                          uint32_t* data_flags, nghttp2_data_source* source, void* user_data);

  int32_t id_ = 0;
  Request req_;
  std::size_t header_bytes_ = 0;  // of the request's fields, while the stream holds them
  bool refused_ = false;
  bool has_authority_ = false;
  std::string host_field_;
  bool has_host_field_ = false;
  // Request body bytes received and not yet read.
  std::string in_;
  std::size_t in_pos_ = 0;
  bool in_eof_ = false;
  bool discard_in_ = false;
  bool closed_ = false;  // nghttp2 closed the stream
  bool handler_running_ = false;
  std::size_t live_index_ = 0;

 private:
  friend class Connection;
  asio::awaitable<void> Wait();
  // A wait that the connection's queue falling below its low-water mark also ends.
  asio::awaitable<void> WaitForRoom();
  asio::awaitable<void> WaitDrain();
  // Body bytes that may wait here now: what the peer's windows let out plus the read-ahead, and
  // never more than the high-water mark or the room the connection's other streams leave.
  std::size_t Cap() const;
  void SendHead(bool handler_done, std::string_view sniff);
  void ResumeData();
  void CompactOut();
  std::size_t Pending() const { return out_.size() - out_pos_; }
  bool Gone() const;

  Connection* conn_;
  asio::steady_timer timer_;
  bool waiting_ = false;

  ReplyHead reply_head_;
  bool is_head_ = false;
  bool head_sent_ = false;
  bool finished_ = false;  // the handler returned: the body ends when out_ has been sent
  bool cut_ = false;       // ... shorter than its declared length: it ends with a reset instead
  bool deferred_ = false;
  int64_t declared_ = -1;  // valid handler Content-Length, -1 when none
  bool drop_content_length_ = false;
  int64_t written_ = 0;
  // Body bytes: the reply buffer until the head is sent, then what waits for flow control.
  std::string out_;
  std::size_t out_pos_ = 0;
  std::size_t queued_counted_ = 0;  // this stream's share of the connection's queued_body_
};

class Connection {
 public:
  Connection(Stream& stream, const TlsState& tls, Handler& handler, const asio::any_io_executor& ex)
      : stream_(stream),
        tls_(tls),
        handler_(handler),
        ex_(ex),
        peer_(stream.RemoteAddress()),
        wake_timer_(ex),
        deadline_timer_(ex),
        done_timer_(ex),
        pause_timer_(ex) {}
  ~Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  asio::awaitable<void> Run();

  void WakeWriter() {
    if (writer_waiting_) {
      writer_waiting_ = false;
      wake_timer_.cancel();
    }
  }

  nghttp2_session* session_ = nullptr;
  bool dead_ = false;
  const std::string& peer() const { return peer_; }

 private:
  bool CreateSession();
  asio::awaitable<bool> WriteDirect(std::string_view bytes);
  asio::awaitable<bool> ReadPreface(std::size_t& got);
  asio::awaitable<ReadResult> ReadOnce(char* buf, std::size_t n);
  asio::awaitable<void> ReadLoop();
  bool Feed(const char* data, std::size_t n);
  bool Gather(std::string& out);
  asio::awaitable<void> Writer();
  asio::awaitable<void> Watchdog(Phase phase);
  asio::awaitable<void> RunHandler(Http2Stream* st);
  asio::awaitable<void> Shutdown();
  void StopReading() {
    stop_reading_ = true;
    pause_timer_.cancel();
    read_cancel_.emit(asio::cancellation_type::terminal);
  }
  void TaskDone() {
    if (--tasks_ == 0) done_timer_.cancel();
  }
  // The reader pauses while the writer cannot get rid of what it has (a peer that does not read)
  // and while too many handlers are still to finish.
  bool ReaderMustPause() const { return writer_blocked_ || handlers_ > kMaxHandlers; }
  void WakeReader() {
    if (reader_paused_ && !ReaderMustPause()) {
      reader_paused_ = false;
      pause_timer_.cancel();
    }
  }
  void WakeWaitingStreams() {
    for (Http2Stream* st : live_) st->Wake();
  }
  // Request body bytes the handlers have taken (read, discarded, or dropped with their stream);
  // connection window held back while too much lay unread is given back once little does.
  void BodyTaken(std::size_t n);
  // The request's fields and texts are no longer needed (its handler returned, the stream was
  // refused or it ends): they leave the connection's count, and large storage is freed.
  void DropRequestFields(Http2Stream* st);

  Http2Stream* NewStream(int32_t id);
  void ReleaseStream(Http2Stream* st);
  // The stream of a frame: the one whose request head came last is at hand (a head's fields
  // arrive one callback each), others are looked up in nghttp2's stream map.
  Http2Stream* StreamOf(int32_t id) {
    if (latest_ != nullptr && latest_->id_ == id) return latest_;
    return static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(session_, id));
  }
  void StartRequest(Http2Stream* st, bool end_stream);

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* ud);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                      void* ud);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* ud);
  static int OnDataChunkRecv(nghttp2_session*, uint8_t flags, int32_t stream_id,
                             const uint8_t* data, size_t len, void* ud);
  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* ud);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* ud);
  static int OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* ud);

  friend class Http2Stream;

  Stream& stream_;
  TlsState tls_;
  Handler& handler_;
  asio::any_io_executor ex_;
  std::string peer_;
  std::unique_ptr<char[]> rbuf_;
  std::string out_;
  asio::cancellation_signal read_cancel_;
  asio::cancellation_signal write_cancel_;
  asio::steady_timer wake_timer_;
  asio::steady_timer deadline_timer_;
  asio::steady_timer done_timer_;
  asio::steady_timer pause_timer_;
  bool writer_waiting_ = false;
  bool writer_blocked_ = false;  // a write to the peer is under way and had to wait
  bool reader_paused_ = false;
  bool error_goaway_ = false;       // a GOAWAY for the client's error has been produced
  int handlers_ = 0;                // stream handlers started and not yet finished
  int32_t last_client_stream_ = 0;  // the highest stream id the client has used
  bool stop_reading_ = false;
  bool timed_out_ = false;
  bool frame_processed_ = false;
  Phase phase_ = Phase::kPreface;
  int tasks_ = 0;
  std::size_t held_header_bytes_ = 0;  // the header_bytes_ of all streams
  std::size_t queued_body_ = 0;        // body bytes of all streams not yet taken by nghttp2
  bool body_budget_waiters_ = false;   // a handler may be waiting for queued_body_ to fall
  std::size_t unread_body_ = 0;        // request body bytes received and not yet taken
  std::size_t owed_window_ = 0;        // connection window held back from the client
  Http2Stream* latest_ = nullptr;      // the stream whose request head began last, while it lives
  std::vector<Http2Stream*> live_;
  std::vector<std::unique_ptr<Http2Stream>> all_;
  std::vector<Http2Stream*> free_;
  // Scratch space for building response heads (one at a time: building never waits).
  std::vector<const Header::Field*> sorted_;
  std::vector<nghttp2_nv> nva_;
  std::string cleaned_;  // reply values with their line breaks made spaces
  std::vector<std::pair<std::size_t, std::size_t>> cleaned_at_;  // (entry, offset in cleaned_)
  std::string canonical_;  // a request field name made canonical
};

}  // namespace velmora::httpserver::http2_detail
