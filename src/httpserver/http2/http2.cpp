// HTTP/2 over an established byte stream, driven through nghttp2's memory interface.
//
// Everything of one connection runs on the connection's executor, which one thread runs: the
// connection coroutine reads and feeds frames, one writer coroutine gathers what nghttp2 has to
// send into one write per turn, and every request stream's handler runs on a coroutine of its
// own. So the session and the stream states need no lock.
#include "httpserver/http2/http2.h"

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
#include "httpserver/http/router.h"
#include "httpserver/http/sniff.h"
#include "httpserver/http2/http2_internal.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/sockets.h"
#include "platform/thread_cache.h"

namespace velmora::httpserver {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr uint32_t kMaxFrameSize = 1048576;
constexpr uint32_t kMaxConcurrentStreams = 250;
constexpr uint32_t kMaxHeaderListSize = 1048576 + 320;
constexpr int kMinTlsVersion = 0x0303;  // TLS 1.2
constexpr auto kPrefaceTimeout = std::chrono::seconds(10);
constexpr auto kSettingsTimeout = std::chrono::seconds(2);
// How long a GOAWAY for a client's error may take to leave before the connection is closed anyway.
constexpr auto kGoAwayGrace = std::chrono::seconds(1);
constexpr std::string_view kClientPreface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);

// The head is completed when the first body bytes leave this buffer, or when the handler returns.
constexpr std::size_t kReplyBufferSize = 4096;
constexpr std::size_t kSniffLength = 512;
// A TLS record carries at most 16 KiB, and a read returns at most one record's bytes.
constexpr std::size_t kReadBufferSize = 16 * 1024;
// Buffers larger than this are given back when they fall idle, so that quiet connections and
// pooled stream states stay small.
constexpr std::size_t kKeepCapacity = 16 * 1024;
// What one write to the connection gathers at most.
constexpr std::size_t kGatherLimit = 64 * 1024;
// Room for a full gather and the frame that crosses the limit.
constexpr std::size_t kGatherCapacity = kGatherLimit + 16 * 1024 + 1024;
// Gather buffers kept per thread for the next busy connection.
constexpr std::size_t kGatherBuffersKept = 4;
// A handler waits while more than this of its body is waiting for flow control.
constexpr std::size_t kBodyHighWater = 128 * 1024;
constexpr std::size_t kBodyLowWater = 32 * 1024;
constexpr std::size_t kFileChunk = 64 * 1024;
// File bodies are read only as far as the peer's windows let them out, plus this much, so that a
// stream whose window stays shut holds no more than its reply buffer.
constexpr std::size_t kReadAhead = 4096;
// Handlers still to finish, beyond which the connection is not read until some have: the streams
// of a client that opens and resets them without pause must not pile up.
constexpr int kMaxHandlers = 2 * static_cast<int>(kMaxConcurrentStreams);
constexpr std::size_t kMaxTrace = 65536;

constexpr std::string_view kTlsVersionTooLow = "TLS version too low";
constexpr std::string_view kProhibitedSuite = "Prohibited TLS 1.2 Cipher Suite: ";
constexpr std::string_view kPrefaceError = "http2: server: error reading preface from client ";
constexpr std::string_view kPrefaceTimeoutText = "timeout waiting for client preface";
constexpr std::string_view kBogusGreeting = "bogus greeting ";
constexpr std::string_view kSettingsTimeoutText = "timeout waiting for SETTINGS frames from ";
constexpr std::string_view kConnectionErrorFrom = "http2: server connection error from ";
constexpr std::string_view kConnectionErrorText = "connection error: ";
constexpr std::string_view kClosingClient = "http2: server closing client connection: ";
constexpr std::string_view kPanicServing = "http2: panic serving ";

// Cipher suites that HTTP/2 forbids among those the TLS layer enables.
constexpr uint16_t kProhibitedSuites[] = {0xC013, 0xC009, 0xC014, 0xC00A, 0x009C,
                                          0x009D, 0x002F, 0x0035, 0xC012, 0x000A};

constexpr std::string_view kErrorCodeNames[] = {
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

constexpr std::string_view kFrameTypeNames[] = {
    "DATA",         "HEADERS", "PRIORITY", "RST_STREAM",    "SETTINGS",
    "PUSH_PROMISE", "PING",    "GOAWAY",   "WINDOW_UPDATE", "CONTINUATION",
};

std::string FrameTypeName(uint8_t type) {
  if (type < std::size(kFrameTypeNames)) return std::string(kFrameTypeNames[type]);
  return "UNKNOWN_" + std::to_string(type);
}

// 0: off; 1: connection and stream events; 2: also every frame. Read once, when the program
// starts, from the same variable that can switch HTTP/2 off.
int ReadDebugLevel() {
  const char* v = std::getenv("VELMORA_DEBUG");
  if (v == nullptr) return 0;
  const std::string_view s(v);
  if (s.find("http2debug=2") != std::string_view::npos) return 2;
  if (s.find("http2debug=1") != std::string_view::npos) return 1;
  return 0;
}
const int g_debug_level = ReadDebugLevel();
int DebugLevel() { return g_debug_level; }

std::string ErrorText(const std::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && text.size() > 1 && text[1] >= 'a' &&
      text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// The end of the stream and a connection that is already closed end the preface wait quietly;
// on Windows so do a reset and an abort by the peer.
bool QuietReadError(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor || ec == asio::error::not_connected ||
         ec == asio::error::shut_down ||
         (ec.category() == asio::error::get_system_category() &&
          platform::SocketPeerDropIsQuiet(ec.value()));
}

std::error_code StreamGone() { return std::make_error_code(std::errc::connection_reset); }
std::error_code BodyNotAllowed() {
  return std::make_error_code(std::errc::operation_not_permitted);
}
std::error_code PastContentLength() { return std::make_error_code(std::errc::message_size); }

bool BodyAllowed(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

std::string_view TrimSpace(std::string_view v) {
  return platform::TrimBlanks(v, platform::Blanks::kSpaceTab);
}

bool IsConnectionSpecific(std::string_view canonical) {
  return canonical == "Connection" || canonical == "Keep-Alive" ||
         canonical == "Proxy-Connection" || canonical == "Transfer-Encoding" ||
         canonical == "Upgrade";
}

// The field of a canonical name, found without canonicalising the name again.
const Header::Field* FindField(const Header& h, std::string_view canonical) {
  for (const auto& f : h.fields()) {
    if (f.name == canonical) return &f;
  }
  return nullptr;
}

// What a byte of a reply field value asks for.
constexpr uint8_t kLineBreakByte = 1;  // becomes a space
constexpr uint8_t kControlByte = 2;    // keeps the value off the wire
constexpr std::array<uint8_t, 256> kValueBytes = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kControlByte;
  t['\t'] = 0;
  t['\r'] = kLineBreakByte;
  t['\n'] = kLineBreakByte;
  t[0x7f] = kControlByte;
  return t;
}();

// A field name that can go on the wire: token bytes only.
bool IsFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char ch : name) {
    if (!IsTokenByte(ch)) return false;
  }
  return true;
}

// Gather buffers between the turns of busy connections. A connection holds one only while it has
// output, so quiet connections stay small; a buffer grown afresh every turn would copy the output
// several times over. Everything of a connection runs on one thread, so a per-thread list needs
// no lock.
struct GatherBuffers {
  std::vector<std::string> list;
};

void TakeGatherBuffer(std::string& out) {
  if (out.capacity() >= kGatherCapacity) return;
  auto& t_gather_buffers = platform::ThreadCache<GatherBuffers>().list;
  if (t_gather_buffers.empty()) {
    out.reserve(kGatherCapacity);
    return;
  }
  out.swap(t_gather_buffers.back());
  t_gather_buffers.pop_back();
}

void ReleaseGatherBuffer(std::string& out) {
  out.clear();
  if (out.capacity() <= kKeepCapacity) return;
  auto& t_gather_buffers = platform::ThreadCache<GatherBuffers>().list;
  if (out.capacity() <= 2 * kGatherCapacity && t_gather_buffers.size() < kGatherBuffersKept) {
    t_gather_buffers.push_back(std::move(out));
  }
  std::string().swap(out);
}

// Adds a received field as Header::Add does, without a canonical copy of the name on the heap:
// the name is canonicalised into `canonical`, and the field and its value come from the header's
// kept storage.
void AddRequestField(Header& h, std::string_view name, std::string_view value,
                     std::string& canonical) {
  canonical.resize(name.size());
  bool upper = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!IsTokenByte(static_cast<unsigned char>(c))) {
      h.Add(name, value);  // kept as it is: not a name to canonicalise
      return;
    }
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    canonical[i] = c;
    upper = c == '-';
  }
  for (Header::Field& f : h.fields()) {
    if (f.name == canonical) {
      h.AddValue(f, value);
      return;
    }
  }
  h.AddValue(h.NewField(canonical), value);
}

// nghttp2 allocates and frees a few small blocks for every stream (its stream state, the copy of
// a reply head, queued frames, header table entries). Blocks of a few sizes are kept per thread
// for reuse: a session lives on one thread.
constexpr std::size_t kBlockSizes[] = {64, 128, 256, 512};
constexpr std::size_t kBlocksKept = 32;  // per size
constexpr uint32_t kUnpooled = 0xffffffff;

// In front of every block, keeping malloc's alignment.
struct alignas(16) BlockHead {
  uint32_t size_class;  // index into kBlockSizes, or kUnpooled
  std::size_t size;     // usable bytes
};

struct BlockPool {
  std::vector<BlockHead*> free[std::size(kBlockSizes)];
};

void* PoolMalloc(std::size_t size, void*) {
  uint32_t size_class = kUnpooled;
  for (uint32_t i = 0; i < std::size(kBlockSizes); ++i) {
    if (size <= kBlockSizes[i]) {
      size_class = i;
      break;
    }
  }
  BlockHead* b = nullptr;
  BlockPool& t_block_pool = platform::ThreadCache<BlockPool>();
  if (size_class != kUnpooled && !t_block_pool.free[size_class].empty()) {
    b = t_block_pool.free[size_class].back();
    t_block_pool.free[size_class].pop_back();
  } else {
    const std::size_t usable = size_class != kUnpooled ? kBlockSizes[size_class] : size;
    b = static_cast<BlockHead*>(std::malloc(sizeof(BlockHead) + usable));
    if (b == nullptr) return nullptr;
    b->size_class = size_class;
    b->size = usable;
  }
  return b + 1;
}

void PoolFree(void* ptr, void*) {
  if (ptr == nullptr) return;
  BlockHead* b = static_cast<BlockHead*>(ptr) - 1;
  BlockPool& t_block_pool = platform::ThreadCache<BlockPool>();
  if (b->size_class != kUnpooled && t_block_pool.free[b->size_class].size() < kBlocksKept) {
    t_block_pool.free[b->size_class].push_back(b);
    return;
  }
  std::free(b);
}

void* PoolCalloc(std::size_t n, std::size_t size, void* ud) {
  if (size != 0 && n > SIZE_MAX / size) return nullptr;
  void* p = PoolMalloc(n * size, ud);
  if (p != nullptr) std::memset(p, 0, n * size);
  return p;
}

void* PoolRealloc(void* ptr, std::size_t size, void* ud) {
  if (ptr == nullptr) return PoolMalloc(size, ud);
  const BlockHead* b = static_cast<const BlockHead*>(ptr) - 1;
  if (size <= b->size) return ptr;
  void* p = PoolMalloc(size, ud);
  if (p == nullptr) return nullptr;
  std::memcpy(p, ptr, b->size);
  PoolFree(ptr, ud);
  return p;
}

nghttp2_mem g_pooled_memory = {nullptr, &PoolMalloc, &PoolFree, &PoolCalloc, &PoolRealloc};

}  // namespace

namespace http2_internal {

std::string GoAwayFrame(uint32_t error_code, std::string_view debug) {
  const std::size_t len = 8 + debug.size();
  std::string f;
  f.reserve(9 + len);
  f.push_back(static_cast<char>((len >> 16) & 0xff));
  f.push_back(static_cast<char>((len >> 8) & 0xff));
  f.push_back(static_cast<char>(len & 0xff));
  f.push_back(static_cast<char>(NGHTTP2_GOAWAY));
  f.push_back(0);     // flags
  f.append(4, '\0');  // stream 0
  f.append(4, '\0');  // last stream 0
  for (int shift = 24; shift >= 0; shift -= 8)
    f.push_back(static_cast<char>((error_code >> shift) & 0xff));
  f.append(debug);
  return f;
}

std::string TlsRefusal(int version, uint16_t cipher_suite) {
  if (version < kMinTlsVersion) return std::string(kTlsVersionTooLow);
  for (uint16_t s : kProhibitedSuites) {
    if (s == cipher_suite) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(cipher_suite));
      return std::string(kProhibitedSuite) + hex;
    }
  }
  return std::string();
}

std::string ErrorCodeName(uint32_t code) {
  if (code < std::size(kErrorCodeNames)) return std::string(kErrorCodeNames[code]);
  return "unknown error code " + std::to_string(code);
}

bool ParseRequestPath(std::string_view target, Url& url) {
  if (target == "*") {
    url.path = "*";
    return true;
  }
  std::string_view path = target;
  const auto q = target.find('?');
  if (q != std::string_view::npos) {
    path = target.substr(0, q);
    url.raw_query.assign(target.substr(q + 1));
    url.force_query = true;
  }
  url.path.clear();
  return platform::AppendPercentDecoded(path, url.path);
}

bool ParseContentLength(std::string_view v, int64_t& out) {
  return platform::ParseLengthDigits(TrimSpace(v), {.max_digits = 19}, out);
}

}  // namespace http2_internal

namespace {

using http2_internal::ErrorCodeName;

class Connection;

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
  asio::awaitable<std::pair<std::error_code, std::size_t>> Read(char* buf,
                                                                std::size_t size) override;

  // Called once the handler has returned: completes the head or ends the body.
  void Finish();
  // The handler no longer reads the body: what is buffered and what still arrives is consumed.
  void DiscardBody();
  void Wake() {
    if (waiting_) timer_.cancel();
  }

  static ssize_t ReadData(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length,
                          uint32_t* data_flags, nghttp2_data_source* source, void* user_data);

  int32_t id_ = 0;
  Request req_;
  std::size_t header_bytes_ = 0;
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
  asio::awaitable<void> WaitDrain();
  // Body bytes that may wait here now: what the peer's windows let out plus the read-ahead, and
  // never more than the high-water mark.
  std::size_t Cap() const;
  void SendHead(bool handler_done, std::string_view sniff);
  void ResumeData();
  void CompactOut();
  std::size_t Pending() const { return out_.size() - out_pos_; }
  bool Gone() const;

  Connection* conn_;
  asio::steady_timer timer_;
  bool waiting_ = false;

  Header header_;
  Header scratch_;  // what header() gives once the status is written: changes no longer count
  bool scratch_made_ = false;
  int status_ = 0;
  bool status_written_ = false;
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
  asio::awaitable<std::pair<std::error_code, std::size_t>> ReadOnce(char* buf, std::size_t n);
  asio::awaitable<void> ReadLoop();
  bool Feed(const char* data, std::size_t n);
  bool Gather(std::string& out);
  asio::awaitable<void> Writer();
  asio::awaitable<void> Watchdog(int phase);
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

  Http2Stream* NewStream(int32_t id);
  void ReleaseStream(Http2Stream* st);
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
  int phase_ = 1;  // 1: preface, 2: first frame, 3: serving
  int tasks_ = 0;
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

// ---- Http2Stream --------------------------------------------------------------------------

// Longer request texts are freed with their request rather than kept in a pooled stream state.
constexpr std::size_t kKeepRequestText = 1024;

// Moves `from`'s storage into the empty `to` when it is small enough to keep.
void KeepStorage(std::string& to, std::string& from) {
  if (from.capacity() > kKeepRequestText) return;
  from.clear();
  to.swap(from);
}

// A fresh request that keeps the storage of the texts and fields every request fills again, so
// that a pooled stream state usually takes a request head without allocating.
void ResetRequest(Request& r) {
  Request fresh;
  KeepStorage(fresh.method, r.method);
  KeepStorage(fresh.target, r.target);
  KeepStorage(fresh.url.path, r.url.path);
  KeepStorage(fresh.host, r.host);
  KeepStorage(fresh.remote_addr, r.remote_addr);
  fresh.header = std::move(r.header);
  fresh.header.Clear();
  r = std::move(fresh);
}

void Http2Stream::Start(int32_t id) {
  id_ = id;
  ResetRequest(req_);
  header_bytes_ = 0;
  refused_ = false;
  has_authority_ = false;
  host_field_.clear();
  has_host_field_ = false;
  in_.clear();
  in_pos_ = 0;
  in_eof_ = false;
  discard_in_ = false;
  closed_ = false;
  handler_running_ = false;
  waiting_ = false;
  header_.Clear();
  if (scratch_made_) scratch_.Clear();
  scratch_made_ = false;
  status_ = 0;
  status_written_ = false;
  is_head_ = false;
  head_sent_ = false;
  finished_ = false;
  cut_ = false;
  deferred_ = false;
  declared_ = -1;
  drop_content_length_ = false;
  written_ = 0;
  out_.clear();
  out_pos_ = 0;
}

bool Http2Stream::Gone() const { return closed_ || conn_->dead_; }

Header& Http2Stream::header() {
  if (!status_written_) return header_;
  if (!scratch_made_) {
    scratch_ = header_;
    scratch_made_ = true;
  }
  return scratch_;
}

void Http2Stream::WriteStatus(int code) {
  if (status_written_) {
    platform::LogMessage("http2: status " + std::to_string(code) + " ignored on stream " +
                         std::to_string(id_) + ": the status was already written");
    return;
  }
  status_written_ = true;
  status_ = code;
  if (const Header::Field* cl = FindField(header_, "Content-Length")) {
    int64_t n = 0;
    if (!cl->values.empty() && http2_internal::ParseContentLength(cl->values.front(), n)) {
      declared_ = n;
    } else {
      drop_content_length_ = true;
    }
  }
}

asio::awaitable<void> Http2Stream::Wait() {
  waiting_ = true;
  timer_.expires_at(asio::steady_timer::time_point::max());
  co_await timer_.async_wait(kTuple);
  waiting_ = false;
}

std::size_t Http2Stream::Cap() const {
  if (Gone()) return 0;
  nghttp2_session* session = conn_->session_;
  const int32_t stream_window = nghttp2_session_get_stream_remote_window_size(session, id_);
  const int32_t conn_window = nghttp2_session_get_remote_window_size(session);
  const int32_t window = std::max(0, std::min(stream_window, conn_window));
  return std::min(static_cast<std::size_t>(window) + kReadAhead, kBodyHighWater);
}

asio::awaitable<void> Http2Stream::WaitDrain() {
  if (Pending() <= Cap()) co_return;
  // Woken as frames leave, as the windows open, and when the stream ends.
  while (!Gone() && Pending() > std::min(Cap(), kBodyLowWater)) co_await Wait();
}

void Http2Stream::CompactOut() {
  if (out_pos_ > 0 && out_pos_ >= out_.size() / 2) {
    out_.erase(0, out_pos_);
    out_pos_ = 0;
  }
}

void Http2Stream::ResumeData() {
  if (deferred_ && !Gone()) {
    deferred_ = false;
    nghttp2_session_resume_data(conn_->session_, id_);
  }
  conn_->WakeWriter();
}

asio::awaitable<WriteResult> Http2Stream::Write(std::string_view bytes) {
  if (!status_written_) WriteStatus(200);
  if (Gone()) co_return WriteResult{0, StreamGone()};
  if (!BodyAllowed(status_)) co_return WriteResult{0, BodyNotAllowed()};
  if (declared_ >= 0 && written_ + static_cast<int64_t>(bytes.size()) > declared_) {
    co_return WriteResult{0, PastContentLength()};
  }
  written_ += static_cast<int64_t>(bytes.size());
  if (bytes.empty()) co_return WriteResult{0, {}};
  if (!head_sent_) {
    if (out_.size() + bytes.size() <= kReplyBufferSize) {
      out_.append(bytes);
      co_return WriteResult{static_cast<int64_t>(bytes.size()), {}};
    }
    // The first bytes leave the reply buffer now: the head goes first, typed by what leaves.
    char sniff[kSniffLength];
    std::size_t k = std::min(out_.size(), kSniffLength);
    std::memcpy(sniff, out_.data(), k);
    const std::size_t more = std::min(kSniffLength - k, bytes.size());
    std::memcpy(sniff + k, bytes.data(), more);
    SendHead(false, std::string_view(sniff, k + more));
  }
  // Counted, never sent.
  if (is_head_) co_return WriteResult{static_cast<int64_t>(bytes.size()), {}};
  CompactOut();
  out_.append(bytes);
  ResumeData();
  co_await WaitDrain();
  co_return WriteResult{static_cast<int64_t>(bytes.size()),
                        Gone() ? StreamGone() : std::error_code()};
}

asio::awaitable<WriteResult> Http2Stream::WriteFile(int fd, int64_t offset, int64_t n) {
  if (!status_written_) WriteStatus(200);
  // Counted only, never sent: the ordinary path.
  if (is_head_) co_return co_await ReplyWriter::WriteFile(fd, offset, n);
  WriteResult total;
  while (n > 0) {
    if (Gone()) {
      total.ec = StreamGone();
      co_return total;
    }
    if (!BodyAllowed(status_)) {
      total.ec = BodyNotAllowed();
      co_return total;
    }
    std::size_t want = 0;
    if (!head_sent_) {
      if (out_.size() >= kReplyBufferSize) {
        // More body follows a full reply buffer: the head goes first, typed by what leaves.
        SendHead(false, std::string_view(out_).substr(0, kSniffLength));
        continue;
      }
      want = std::min<std::size_t>(static_cast<std::size_t>(std::min<int64_t>(n, kFileChunk)),
                                   kReplyBufferSize - out_.size());
    } else {
      const std::size_t cap = Cap();
      if (Pending() >= cap) {
        ResumeData();
        if (!Gone()) co_await Wait();
        continue;
      }
      want = static_cast<std::size_t>(std::min<int64_t>(n, std::min(cap - Pending(), kFileChunk)));
    }
    if (declared_ >= 0 && written_ + static_cast<int64_t>(want) > declared_) {
      total.ec = PastContentLength();
      co_return total;
    }
    // Read straight into the body queue: no copy on the way.
    CompactOut();
    const std::size_t old = out_.size();
    out_.resize(old + want);
    int err = 0;
    const int64_t got = platform::ReadFileAt(fd, out_.data() + old, want, offset, &err);
    if (got <= 0) {
      out_.resize(old);
      if (got < 0) total.ec = std::error_code(err, std::system_category());
      co_return total;  // an error, or the file ended early
    }
    out_.resize(old + static_cast<std::size_t>(got));
    written_ += got;
    total.n += got;
    offset += got;
    n -= got;
    if (head_sent_) ResumeData();
  }
  co_return total;
}

asio::awaitable<std::pair<std::error_code, std::size_t>> Http2Stream::Read(char* buf,
                                                                           std::size_t size) {
  for (;;) {
    if (in_pos_ < in_.size()) {
      const std::size_t n = std::min(size, in_.size() - in_pos_);
      std::memcpy(buf, in_.data() + in_pos_, n);
      in_pos_ += n;
      if (in_pos_ == in_.size()) {
        in_.clear();
        in_pos_ = 0;
      }
      if (!Gone()) {
        nghttp2_session_consume_stream(conn_->session_, id_, n);
        conn_->WakeWriter();
      }
      co_return std::pair{std::error_code(), n};
    }
    if (in_eof_) co_return std::pair{std::error_code(), std::size_t{0}};
    if (Gone()) co_return std::pair{StreamGone(), std::size_t{0}};
    if (size == 0) co_return std::pair{std::error_code(), std::size_t{0}};
    co_await Wait();
  }
}

void Http2Stream::DiscardBody() {
  discard_in_ = true;
  const std::size_t pending = in_.size() - in_pos_;
  in_.clear();
  in_pos_ = 0;
  if (pending > 0 && !Gone()) {
    nghttp2_session_consume_stream(conn_->session_, id_, pending);
    conn_->WakeWriter();
  }
}

void Http2Stream::Finish() {
  if (!status_written_) WriteStatus(200);
  if (Gone()) return;
  // A body shorter than its declared length (a file that shrank) must not look complete: the
  // stream ends with a reset once what was written has gone.
  cut_ = !is_head_ && BodyAllowed(status_) && declared_ >= 0 && written_ < declared_;
  if (!head_sent_) {
    SendHead(true, std::string_view(out_).substr(0, kSniffLength));
    return;
  }
  if (is_head_) return;
  finished_ = true;
  ResumeData();
}

void Http2Stream::SendHead(bool handler_done, std::string_view sniff) {
  head_sent_ = true;
  Connection& c = *conn_;
  const bool allows_body = BodyAllowed(status_);

  // The handler's fields, sorted by name, as they stood when the status was written.
  c.sorted_.clear();
  bool has_type = false;
  bool has_date = false;
  for (const auto& f : header_.fields()) {
    has_type = has_type || f.name == "Content-Type";
    has_date = has_date || f.name == "Date";
    if (f.values.empty() || !IsFieldName(f.name) || IsConnectionSpecific(f.name)) continue;
    if (drop_content_length_ && f.name == "Content-Length") continue;
    c.sorted_.push_back(&f);
  }
  std::sort(c.sorted_.begin(), c.sorted_.end(),
            [](const Header::Field* a, const Header::Field* b) { return a->name < b->name; });

  // nghttp2 copies every name and value when the response is submitted, and lower-cases the
  // names as it does, so the entries point at the handler's fields and at texts that live until
  // then; only values that need a change are copied here first.
  c.nva_.clear();
  c.cleaned_.clear();
  c.cleaned_at_.clear();
  auto add = [&c](std::string_view name, std::string_view value) {
    nghttp2_nv nv;
    nv.name = reinterpret_cast<uint8_t*>(const_cast<char*>(name.data()));
    nv.namelen = name.size();
    nv.value = reinterpret_cast<uint8_t*>(const_cast<char*>(value.data()));
    nv.valuelen = value.size();
    nv.flags = NGHTTP2_NV_FLAG_NONE;
    c.nva_.push_back(nv);
  };
  char status_text[16];
  if (status_ >= 100 && status_ <= 999) {
    status_text[0] = static_cast<char>('0' + status_ / 100);
    status_text[1] = static_cast<char>('0' + status_ / 10 % 10);
    status_text[2] = static_cast<char>('0' + status_ % 10);
    status_text[3] = '\0';
  } else {
    std::snprintf(status_text, sizeof status_text, "%03d", status_);
  }
  add(":status", status_text);
  for (const Header::Field* f : c.sorted_) {
    const bool is_length = f->name == "Content-Length";
    for (const std::string& raw : f->values) {
      // CR and LF become spaces; a value with any other control byte cannot go on the wire.
      uint8_t kinds = 0;
      for (unsigned char ch : raw) kinds |= kValueBytes[ch];
      if ((kinds & kControlByte) != 0) continue;
      if ((kinds & kLineBreakByte) == 0) {
        add(f->name, TrimSpace(raw));
      } else {
        const std::size_t at = c.cleaned_.size();
        c.cleaned_.append(raw);
        for (std::size_t i = at; i < c.cleaned_.size(); ++i) {
          if (c.cleaned_[i] == '\r' || c.cleaned_[i] == '\n') c.cleaned_[i] = ' ';
        }
        const std::string_view v = TrimSpace(std::string_view(c.cleaned_).substr(at));
        // The value is pointed at once all are in: the text may move while it grows.
        c.cleaned_at_.emplace_back(c.nva_.size(),
                                   static_cast<std::size_t>(v.data() - c.cleaned_.data()));
        add(f->name, v);
      }
      if (is_length) break;  // one length only
    }
  }
  for (const auto& [index, offset] : c.cleaned_at_) {
    c.nva_[index].value = reinterpret_cast<uint8_t*>(c.cleaned_.data() + offset);
  }
  const bool declared = declared_ >= 0;
  if (allows_body && !has_type) add("content-type", SniffContentType(sniff));
  char length_text[24];
  if (!declared && handler_done && allows_body && (!is_head_ || !out_.empty())) {
    const char* end = std::to_chars(length_text, length_text + sizeof length_text, out_.size()).ptr;
    add("content-length",
        std::string_view(length_text, static_cast<std::size_t>(end - length_text)));
  }
  if (!has_date) add("date", CurrentHttpDate());

  const bool end_stream = is_head_ || !allows_body || (handler_done && out_.empty() && !cut_);
  if (end_stream) {
    nghttp2_submit_response(c.session_, id_, c.nva_.data(), c.nva_.size(), nullptr);
    out_.clear();
    out_pos_ = 0;
  } else {
    finished_ = handler_done;
    nghttp2_data_provider provider;
    provider.source.ptr = this;
    provider.read_callback = &Http2Stream::ReadData;
    nghttp2_submit_response(c.session_, id_, c.nva_.data(), c.nva_.size(), &provider);
  }
  c.WakeWriter();
}

ssize_t Http2Stream::ReadData(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                              uint32_t* data_flags, nghttp2_data_source* source, void*) {
  auto* st = static_cast<Http2Stream*>(source->ptr);
  const std::size_t avail = st->Pending();
  if (avail == 0) {
    // nghttp2 resets the stream (INTERNAL_ERROR) when this fails.
    if (st->finished_ && st->cut_) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (st->finished_) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    st->deferred_ = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  const std::size_t n = std::min(length, avail);
  std::memcpy(buf, st->out_.data() + st->out_pos_, n);
  st->out_pos_ += n;
  if (st->out_pos_ == st->out_.size()) {
    st->out_.clear();
    st->out_pos_ = 0;
    if (st->finished_ && !st->cut_) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  if (st->waiting_ && st->Pending() <= kBodyLowWater) st->Wake();
  return static_cast<ssize_t>(n);
}

// ---- Connection ---------------------------------------------------------------------------

bool Connection::CreateSession() {
  static nghttp2_session_callbacks* const callbacks = [] {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &Connection::OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, &Connection::OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Connection::OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Connection::OnDataChunkRecv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Connection::OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, &Connection::OnFrameSend);
    nghttp2_session_callbacks_set_on_begin_frame_callback(cb, &Connection::OnBeginFrame);
    return cb;
  }();
  static nghttp2_option* const options = [] {
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // We read the client preface ourselves, with its own time limit and errors.
    nghttp2_option_set_no_recv_client_magic(opt, 1);
    // Request body windows open as handlers read, so an unread body cannot grow without bound.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    return opt;
  }();
  int rv = nghttp2_session_server_new3(&session_, callbacks, this, options, &g_pooled_memory);
  if (rv != 0) {
    session_ = nullptr;
    platform::LogMessage(std::string(kClosingClient) + nghttp2_strerror(rv));
    return false;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize},
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListSize},
  };
  rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  if (rv != 0) {
    platform::LogMessage(std::string(kClosingClient) + nghttp2_strerror(rv));
    return false;
  }
  return true;
}

asio::awaitable<bool> Connection::WriteDirect(std::string_view bytes) {
  asio::const_buffer b(bytes.data(), bytes.size());
  const std::error_code ec = co_await stream_.WriteAll(std::span<const asio::const_buffer>(&b, 1));
  co_return !ec;
}

// Reads run inside ReadLoop, which Shutdown and the time limits cancel through read_cancel_.
asio::awaitable<std::pair<std::error_code, std::size_t>> Connection::ReadOnce(char* buf,
                                                                              std::size_t n) {
  if (stop_reading_) {
    co_return std::pair{std::error_code(asio::error::operation_aborted), std::size_t{0}};
  }
  co_return co_await stream_.ReadSome(buf, n);
}

asio::awaitable<void> Connection::Watchdog(int phase) {
  auto [ec] = co_await deadline_timer_.async_wait(kTuple);
  if (!ec && phase_ == phase && !dead_ && !stop_reading_) {
    timed_out_ = true;
    StopReading();
  }
  TaskDone();
}

asio::awaitable<bool> Connection::ReadPreface(std::size_t& got) {
  got = 0;
  while (got < kClientPreface.size()) {
    auto [ec, n] = co_await ReadOnce(rbuf_.get() + got, kReadBufferSize - got);
    if (timed_out_) {
      platform::LogMessage(std::string(kPrefaceError) + peer_ + ": " +
                           std::string(kPrefaceTimeoutText));
      co_return false;
    }
    if (ec) {
      if (!QuietReadError(ec)) {
        platform::LogMessage(std::string(kPrefaceError) + peer_ + ": " + ErrorText(ec));
      }
      co_return false;
    }
    got += n;
  }
  const std::string_view greeting(rbuf_.get(), kClientPreface.size());
  if (greeting != kClientPreface) {
    platform::LogMessage(std::string(kPrefaceError) + peer_ + ": " + std::string(kBogusGreeting) +
                         platform::Quote(greeting));
    co_return false;
  }
  co_return true;
}

bool Connection::Feed(const char* data, std::size_t n) {
  const ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data), n);
  if (rv < 0) {
    platform::LogMessage(std::string(kClosingClient) + nghttp2_strerror(static_cast<int>(rv)));
    return false;
  }
  if (phase_ == 2 && frame_processed_) {
    phase_ = 3;
    deadline_timer_.cancel();
  }
  WakeWriter();
  return true;
}

bool Connection::Gather(std::string& out) {
  out.clear();
  while (out.size() < kGatherLimit) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      platform::LogMessage(std::string(kClosingClient) + nghttp2_strerror(static_cast<int>(n)));
      return false;
    }
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return true;
}

// Runs with write_cancel_ bound, so that Shutdown can cut a write to a stalled client short.
asio::awaitable<void> Connection::Writer() {
  // A cancelled write returns its error; nothing below should throw instead.
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!dead_) {
    TakeGatherBuffer(out_);
    if (!Gather(out_)) {
      StopReading();
      break;
    }
    if (!out_.empty()) {
      asio::const_buffer b(out_.data(), out_.size());
      writer_blocked_ = true;
      const std::error_code ec =
          co_await stream_.WriteAll(std::span<const asio::const_buffer>(&b, 1));
      writer_blocked_ = false;
      if (ec || error_goaway_) {
        // A GOAWAY for the client's error ends the connection once it has gone: what the
        // client queued before it is dropped, not served.
        StopReading();
        break;
      }
      WakeReader();
      continue;
    }
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
      StopReading();  // the session is over, for example after a GOAWAY for a client's error
      break;
    }
    ReleaseGatherBuffer(out_);
    writer_waiting_ = true;
    wake_timer_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_timer_.async_wait(kTuple);
    writer_waiting_ = false;
  }
  TaskDone();
}

asio::awaitable<void> Connection::Run() {
  const std::string refusal = http2_internal::TlsRefusal(tls_.version, tls_.cipher_suite);
  if (!refusal.empty()) {
    co_await WriteDirect(http2_internal::GoAwayFrame(NGHTTP2_INADEQUATE_SECURITY, refusal));
    co_return;
  }
  if (!CreateSession()) co_return;
  if (DebugLevel() >= 1) platform::LogMessage("http2: connection from " + peer_ + " started");
  // The server's SETTINGS go out at once, before anything is read.
  if (!Gather(out_) || !co_await WriteDirect(out_)) co_return;

  rbuf_ = std::make_unique<char[]>(kReadBufferSize);
  deadline_timer_.expires_after(kPrefaceTimeout);
  ++tasks_;
  asio::co_spawn(ex_, Watchdog(1), asio::detached);
  // One coroutine for all the reading, so that a single cancellation can stop it wherever it
  // waits, without a spawn per read.
  co_await asio::co_spawn(ex_, ReadLoop(),
                          asio::bind_cancellation_slot(read_cancel_.slot(), kTuple));
  co_await Shutdown();
  if (DebugLevel() >= 1) platform::LogMessage("http2: connection from " + peer_ + " ended");
}

asio::awaitable<void> Connection::ReadLoop() {
  // A cancelled read returns its error; nothing below should throw instead.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::size_t got = 0;
  if (!co_await ReadPreface(got)) co_return;
  phase_ = 2;
  deadline_timer_.expires_after(kSettingsTimeout);
  ++tasks_;
  asio::co_spawn(ex_, Watchdog(2), asio::detached);
  ++tasks_;
  asio::co_spawn(ex_, Writer(), asio::bind_cancellation_slot(write_cancel_.slot(), asio::detached));
  bool ok = got <= kClientPreface.size() ||
            Feed(rbuf_.get() + kClientPreface.size(), got - kClientPreface.size());
  while (ok && !stop_reading_) {
    if (error_goaway_ || nghttp2_session_want_read(session_) == 0) {
      // Nothing more is read: the writer sends what is left and ends the connection; a peer
      // that does not take it gets a moment, not for ever.
      pause_timer_.expires_after(kGoAwayGrace);
      co_await pause_timer_.async_wait(kTuple);
      break;
    }
    if (ReaderMustPause()) {
      reader_paused_ = true;
      pause_timer_.expires_at(asio::steady_timer::time_point::max());
      co_await pause_timer_.async_wait(kTuple);
      reader_paused_ = false;
      continue;
    }
    auto [ec, n] = co_await ReadOnce(rbuf_.get(), kReadBufferSize);
    if (timed_out_) {
      platform::LogMessage(std::string(kSettingsTimeoutText) + peer_);
      break;
    }
    if (ec) break;  // the client went away: nothing to report
    ok = Feed(rbuf_.get(), n);
  }
}

asio::awaitable<void> Connection::Shutdown() {
  dead_ = true;
  stop_reading_ = true;
  deadline_timer_.cancel();
  pause_timer_.cancel();
  write_cancel_.emit(asio::cancellation_type::terminal);
  writer_waiting_ = true;
  WakeWriter();
  for (Http2Stream* st : live_) st->Wake();
  while (tasks_ > 0) {
    done_timer_.expires_at(asio::steady_timer::time_point::max());
    co_await done_timer_.async_wait(kTuple);
    // A handler may have been waiting on something of ours that was set up after the first wake.
    for (Http2Stream* st : live_) st->Wake();
    WakeWriter();
  }
}

Http2Stream* Connection::NewStream(int32_t id) {
  Http2Stream* st;
  if (!free_.empty()) {
    st = free_.back();
    free_.pop_back();
  } else {
    all_.push_back(std::make_unique<Http2Stream>(this, ex_));
    st = all_.back().get();
  }
  st->Start(id);
  st->live_index_ = live_.size();
  live_.push_back(st);
  return st;
}

void Connection::ReleaseStream(Http2Stream* st) {
  Http2Stream* last = live_.back();
  live_[st->live_index_] = last;
  last->live_index_ = st->live_index_;
  live_.pop_back();
  if (!st->closed_ && session_ != nullptr) {
    nghttp2_session_set_stream_user_data(session_, st->id_, nullptr);
  }
  if (st->out_.capacity() > kKeepCapacity) std::string().swap(st->out_);
  if (st->in_.capacity() > kKeepCapacity) std::string().swap(st->in_);
  free_.push_back(st);
}

void Connection::StartRequest(Http2Stream* st, bool end_stream) {
  Request& r = st->req_;
  r.proto = "HTTP/2.0";
  r.proto_major = 2;
  r.proto_minor = 0;
  r.is_http2 = true;
  r.remote_addr = peer_;
  if (!st->has_authority_ && st->has_host_field_) r.host = st->host_field_;
  if (r.method == "CONNECT") {
    r.target = r.host;
    r.url.host = r.host;
  } else if (!http2_internal::ParseRequestPath(r.target, r.url)) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id_, NGHTTP2_PROTOCOL_ERROR);
    st->refused_ = true;
    return;
  }
  r.content_length = end_stream ? 0 : -1;
  if (const Header::Field* cl = FindField(r.header, "Content-Length");
      cl != nullptr && !cl->values.empty()) {
    int64_t n = 0;
    if (http2_internal::ParseContentLength(cl->values.front(), n)) r.content_length = n;
  }
  r.body = end_stream ? nullptr : static_cast<RequestBody*>(st);
  st->in_eof_ = end_stream;
  st->is_head_ = r.method == "HEAD";
  if (DebugLevel() >= 1) {
    platform::LogMessage("http2: stream " + std::to_string(st->id_) + " from " + peer_ + ": " +
                         r.method + " " + r.target);
  }
  st->handler_running_ = true;
  ++tasks_;
  ++handlers_;
  asio::co_spawn(ex_, RunHandler(st), asio::detached);
}

asio::awaitable<void> Connection::RunHandler(Http2Stream* st) {
  bool faulted = false;
  std::string fault;
  try {
    // A stream reset (or a connection ended) before its turn came is work nobody waits for.
    if (!st->Gone()) co_await Dispatch(*st, st->req_, handler_);
  } catch (const std::exception& e) {
    faulted = true;
    fault = e.what();
  } catch (...) {
    faulted = true;
    fault = "unknown fault";
  }
  if (faulted) {
    std::string trace =
        "stream " + std::to_string(st->id_) + ": " + st->req_.method + " " + st->req_.target + "\n";
    if (trace.size() > kMaxTrace) trace.resize(kMaxTrace);
    platform::LogMessage(std::string(kPanicServing) + peer_ + ": " + fault + "\n" + trace);
    if (!st->Gone()) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id_, NGHTTP2_INTERNAL_ERROR);
      WakeWriter();
    }
  } else {
    st->Finish();
  }
  st->DiscardBody();
  st->handler_running_ = false;
  if (st->closed_ || dead_) ReleaseStream(st);
  --handlers_;
  WakeReader();
  TaskDone();
}

// ---- nghttp2 callbacks --------------------------------------------------------------------

int Connection::OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
  auto* c = static_cast<Connection*>(ud);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Http2Stream* st = c->NewStream(frame->hd.stream_id);
  nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, st);
  return 0;
}

int Connection::OnHeader(nghttp2_session* session, const nghttp2_frame* frame,
                         const uint8_t* name_bytes, size_t namelen, const uint8_t* value_bytes,
                         size_t valuelen, uint8_t, void* ud) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* st =
      static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (st == nullptr || st->refused_) return 0;
  // nghttp2 announces our limit but does not enforce it: count as the protocol does.
  st->header_bytes_ += namelen + valuelen + 32;
  if (st->header_bytes_ > kMaxHeaderListSize) {
    st->refused_ = true;
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                              NGHTTP2_PROTOCOL_ERROR);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  const std::string_view name(reinterpret_cast<const char*>(name_bytes), namelen);
  const std::string_view value(reinterpret_cast<const char*>(value_bytes), valuelen);
  Request& r = st->req_;
  if (!name.empty() && name[0] == ':') {
    if (name == ":method") {
      r.method.assign(value);
    } else if (name == ":path") {
      r.target.assign(value);
    } else if (name == ":authority") {
      r.host.assign(value);
      st->has_authority_ = true;
    }
    return 0;
  }
  if (name == "host") {
    if (!st->has_host_field_) st->host_field_.assign(value);
    st->has_host_field_ = true;
    return 0;
  }
  AddRequestField(r.header, name, value, static_cast<Connection*>(ud)->canonical_);
  return 0;
}

int Connection::OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
  auto* c = static_cast<Connection*>(ud);
  c->frame_processed_ = true;
  if (DebugLevel() >= 2) {
    platform::LogMessage("http2: " + c->peer_ + " read " + FrameTypeName(frame->hd.type) +
                         " stream=" + std::to_string(frame->hd.stream_id) +
                         " len=" + std::to_string(frame->hd.length) +
                         " flags=" + std::to_string(frame->hd.flags));
  }
  if (frame->hd.type == NGHTTP2_WINDOW_UPDATE || frame->hd.type == NGHTTP2_SETTINGS) {
    // Bodies held back for flow control may go on.
    if (frame->hd.stream_id == 0) {
      c->WakeWaitingStreams();
    } else if (auto* st = static_cast<Http2Stream*>(
                   nghttp2_session_get_stream_user_data(session, frame->hd.stream_id))) {
      st->Wake();
    }
    return 0;
  }
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto* st =
      static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (st == nullptr || st->refused_) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    c->StartRequest(st, end_stream);
    return 0;
  }
  if (end_stream) {
    st->in_eof_ = true;
    st->Wake();
  }
  return 0;
}

int Connection::OnDataChunkRecv(nghttp2_session* session, uint8_t, int32_t stream_id,
                                const uint8_t* data, size_t len, void*) {
  // The connection window reopens at once; each stream's window as its handler reads.
  nghttp2_session_consume_connection(session, len);
  auto* st = static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
  if (st == nullptr || st->discard_in_ || st->refused_) {
    nghttp2_session_consume_stream(session, stream_id, len);
    return 0;
  }
  st->in_.append(reinterpret_cast<const char*>(data), len);
  st->Wake();
  return 0;
}

int Connection::OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* ud) {
  auto* c = static_cast<Connection*>(ud);
  if (DebugLevel() >= 1) {
    platform::LogMessage("http2: stream " + std::to_string(stream_id) + " from " + c->peer_ +
                         " closed (" + ErrorCodeName(error_code) + ")");
  }
  auto* st =
      static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(c->session_, stream_id));
  if (st == nullptr) return 0;
  st->closed_ = true;
  st->Wake();
  if (!st->handler_running_) c->ReleaseStream(st);
  return 0;
}

int Connection::OnBeginFrame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* ud) {
  auto* c = static_cast<Connection*>(ud);
  if (hd->type != NGHTTP2_HEADERS || hd->stream_id <= 0 || hd->stream_id % 2 == 0) return 0;
  if (hd->stream_id > c->last_client_stream_) {
    c->last_client_stream_ = hd->stream_id;
    return 0;
  }
  // A new stream must have a higher id than every stream the client opened before; HEADERS on
  // a stream that is still known (trailers) are nghttp2's to judge.
  if (nghttp2_session_find_stream(session, hd->stream_id) == nullptr) {
    nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR);
  }
  return 0;
}

int Connection::OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  auto* c = static_cast<Connection*>(ud);
  if (DebugLevel() >= 2) {
    platform::LogMessage("http2: " + c->peer_ + " wrote " + FrameTypeName(frame->hd.type) +
                         " stream=" + std::to_string(frame->hd.stream_id) +
                         " len=" + std::to_string(frame->hd.length) +
                         " flags=" + std::to_string(frame->hd.flags));
  }
  if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
    // nghttp2 sends GOAWAY with an error code only for a connection error of the client's.
    c->error_goaway_ = true;
    platform::LogMessage(std::string(kConnectionErrorFrom) + c->peer_ + ": " +
                         std::string(kConnectionErrorText) +
                         ErrorCodeName(frame->goaway.error_code));
  }
  return 0;
}

}  // namespace

asio::awaitable<void> ServeHttp2(Stream& stream, const TlsState& tls, Handler& handler) {
  const auto ex = co_await asio::this_coro::executor;
  Connection conn(stream, tls, handler, ex);
  co_await conn.Run();
}

}  // namespace velmora::httpserver
