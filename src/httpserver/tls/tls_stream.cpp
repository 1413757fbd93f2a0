#include "httpserver/tls/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cctype>
#include <climits>
#include <cstring>
#include <exception>
#include <new>

#include "httpserver/net/recv_waits.h"
#include "httpserver/net/tcp_stream.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/sockets.h"
#include "platform/syserror.h"
#include "platform/thread_cache.h"

namespace velmora::httpserver {
namespace {

constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Room for one whole record (16 KiB of payload plus the largest expansion) and then some.
constexpr std::size_t kInputSize = 18 * 1024;
// A client's handshake records are small; a small buffer while they come in keeps the heap from
// being riddled with large holes when many handshakes run at once.
constexpr std::size_t kHandshakeInputSize = 4 * 1024;
// Payload of a full-size record.
constexpr std::size_t kRecordPayload = 16 * 1024;
// Encrypted bytes held before they are handed to the socket.
constexpr std::size_t kFlushAt = 64 * 1024;

constexpr std::string_view kErrNotTls = "tls: first record does not look like a TLS handshake";
constexpr std::string_view kErrSslv2 = "tls: unsupported SSLv2 handshake received";
constexpr std::string_view kErrEof = "EOF";
constexpr std::string_view kErrUnexpectedEof = "unexpected EOF";
// The fatal alerts we send for a first record that is not TLS: unexpected_message and
// protocol_version, in records of version 3.1.
constexpr char kAlertNotTls[] = {0x15, 0x03, 0x01, 0x00, 0x02, 0x02, 0x0A};
constexpr char kAlertSslv2[] = {0x15, 0x03, 0x01, 0x00, 0x02, 0x02, 0x46};

std::error_code TlsFailure() { return std::make_error_code(std::errc::protocol_error); }

std::error_code SysError(int err) {
  return std::error_code(err, asio::error::get_system_category());
}

// The record-buffer cache: blocks of kBlock bytes serve every request from 16 KiB up to kBlock;
// a few freed blocks per thread are kept for the next request.
constexpr std::size_t kBlock = 18 * 1024 + 512;
constexpr std::size_t kSmallestPooled = 16 * 1024;
constexpr int kBlocksKept = 4;

struct BlockCache {
  void* blocks[kBlocksKept];
  int n = 0;
};

// OpenSSL makes and frees a few hundred small blocks for every handshake, many of one size in a
// row, more than the C library keeps at hand per thread. Small blocks are kept per thread in
// classes of 16 bytes: class k holds blocks of at least 16k - 8 usable bytes, which is what the
// C library gives for a request of that size, and a request of n bytes takes from the class
// whose least is n or more.
constexpr std::size_t kSmallClasses = 65;  // up to 1,032 usable bytes
constexpr int kSmallKept = 16;             // per class

struct SmallCache {
  void* blocks[kSmallClasses][kSmallKept];
  int n[kSmallClasses] = {};
};

// The calling thread's cache, kept where it stays reachable (platform::ThreadCache: the blocks
// it holds are never lost with a thread) and found through a pointer of this file's own: the
// caches are reached twice for each of OpenSSL's blocks.
template <typename Cache>
Cache& Mine() {
  static thread_local Cache* mine = nullptr;
  if (mine == nullptr) [[unlikely]]
    mine = &platform::ThreadCache<Cache>();
  return *mine;
}

// kSmallClasses (no class) for a request too large for the small classes.
std::size_t SmallClassOfRequest(std::size_t n) {
  return n < kSmallClasses * 16 ? (n + 8 + 15) / 16 : kSmallClasses;
}
std::size_t SmallClassOfBlock(std::size_t usable) { return (usable + 8) / 16; }

void* GetBlock(std::size_t n) {
  if (const std::size_t k = SmallClassOfRequest(n); k < kSmallClasses) {
    SmallCache& small = Mine<SmallCache>();
    if (small.n[k] > 0) return small.blocks[k][--small.n[k]];
    return std::malloc(n);
  }
  if (n < kSmallestPooled || n > kBlock) return std::malloc(n);
  BlockCache& block_cache = Mine<BlockCache>();
  if (block_cache.n > 0) return block_cache.blocks[--block_cache.n];
  return std::malloc(kBlock);
}

void PutBlock(void* p) {
  if (p == nullptr) return;
  const std::size_t usable = platform::AllocationSize(p);
  if (const std::size_t k = SmallClassOfBlock(usable); k < kSmallClasses) {
    SmallCache& small = Mine<SmallCache>();
    if (small.n[k] < kSmallKept) {
      small.blocks[k][small.n[k]++] = p;
      return;
    }
    std::free(p);
    return;
  }
  if (usable < kBlock || usable >= kBlock + 1024) {
    std::free(p);
    return;
  }
  BlockCache& block_cache = Mine<BlockCache>();
  if (block_cache.n < kBlocksKept) {
    block_cache.blocks[block_cache.n++] = p;
    return;
  }
  std::free(p);
}

void* CryptoMalloc(std::size_t n, const char*, int) { return GetBlock(n); }
void* CryptoRealloc(void* p, std::size_t n, const char*, int) { return std::realloc(p, n); }
void CryptoFree(void* p, const char*, int) { PutBlock(p); }

}  // namespace

bool InstallTlsAllocator() {
  return CRYPTO_set_mem_functions(&CryptoMalloc, &CryptoRealloc, &CryptoFree) == 1;
}

void RecordBufferDeleter::operator()(char* p) const { PutBlock(p); }

RecordBuffer NewRecordBuffer(std::size_t n) {
  void* p = GetBlock(n);
  if (p == nullptr) throw std::bad_alloc();
  return RecordBuffer(static_cast<char*>(p));
}

// The BIO through which OpenSSL reads our input buffer and writes our output buffer.
struct TlsBio {
  static TlsStream* Of(BIO* b) { return static_cast<TlsStream*>(BIO_get_data(b)); }
  static int Write(BIO* b, const char* data, int n) {
    BIO_clear_retry_flags(b);
    return Of(b)->BioWrite(data, n);
  }
  static int Read(BIO* b, char* out, int n) {
    BIO_clear_retry_flags(b);
    const int r = Of(b)->BioRead(out, n);
    if (r < 0) BIO_set_retry_read(b);
    return r;
  }
  static long Ctrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_EOF:
        return Of(b)->in_eof_ ? 1 : 0;
      default:
        return 0;
    }
  }
  static int Create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }
  static int Destroy(BIO*) { return 1; }
  static BIO_METHOD* Method() {
    static BIO_METHOD* const method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velmora stream");
      BIO_meth_set_write(m, &Write);
      BIO_meth_set_read(m, &Read);
      BIO_meth_set_ctrl(m, &Ctrl);
      BIO_meth_set_create(m, &Create);
      BIO_meth_set_destroy(m, &Destroy);
      return m;
    }();
    return method;
  }
};

TlsStream::TlsStream(asio::ip::tcp::socket socket, std::shared_ptr<const TlsContext> context,
                     const asio::ip::tcp::endpoint& peer)
    : socket_(std::move(socket)), context_(std::move(context)), remote_(FormatEndpoint(peer)) {
  std::error_code ec;
  socket_.non_blocking(true, ec);
  ssl_ = context_->NewConnection(&state_);
  if (ssl_ != nullptr) {
    BIO* bio = BIO_new(TlsBio::Method());
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_accept_state(ssl_);
  }
}

TlsStream::~TlsStream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

int TlsStream::BioRead(char* out, int n) {
  if (in_pos_ < in_end_) {
    const std::size_t k = std::min(static_cast<std::size_t>(n), in_end_ - in_pos_);
    std::memcpy(out, in_.get() + in_pos_, k);
    in_pos_ += k;
    return static_cast<int>(k);
  }
  return in_eof_ ? 0 : -1;
}

int TlsStream::BioWrite(const char* data, int n) {
  std::size_t left = static_cast<std::size_t>(n);
  // The last record of a write goes straight to the socket when nothing waits before it: no copy
  // and no buffer to grow and free for the common small reply.
  if (send_direct_ && out_.empty() && !writing_ && !write_error_) {
    const auto sock = static_cast<platform::SocketHandle>(socket_.native_handle());
    while (left > 0) {
      int err = 0;
      const std::ptrdiff_t k = platform::SocketSend(sock, data, left, &err);
      if (k >= 0) {
        data += k;
        left -= static_cast<std::size_t>(k);
        continue;
      }
      if (!platform::SocketWouldBlock(err)) {
        // Reported by the flush that follows, as a failed send there would be.
        write_error_ = SysError(err);
        return n;
      }
      break;
    }
  }
  out_.append(data, left);
  return n;
}

void TlsStream::ReleaseIdleBuffers() {
  if (in_pos_ == in_end_) {
    in_.reset();
    in_pos_ = in_end_ = in_cap_ = 0;
  }
  if (!writing_ && out_.empty()) {
    std::string().swap(out_);
  }
}

void TlsStream::MakeRoom(std::size_t n) {
  if (in_pos_ == in_end_) {
    in_pos_ = in_end_ = 0;
  } else if (in_cap_ - in_end_ < n) {
    std::memmove(in_.get(), in_.get() + in_pos_, in_end_ - in_pos_);
    in_end_ -= in_pos_;
    in_pos_ = 0;
  }
  const std::size_t want = handshake_done_ ? kInputSize : kHandshakeInputSize;
  if (in_cap_ < want && in_pos_ == in_end_) {
    in_ = NewRecordBuffer(std::max(want, n));
    in_cap_ = std::max(want, n);
  } else if (in_cap_ - in_end_ < n) {
    // Full of bytes OpenSSL has not taken yet (it takes all before asking for more).
    const std::size_t cap = std::max(in_cap_ * 2, in_end_ + n);
    RecordBuffer bigger = NewRecordBuffer(cap);
    std::memcpy(bigger.get(), in_.get(), in_end_);
    in_ = std::move(bigger);
    in_cap_ = cap;
  }
}

void TlsStream::Appended(std::size_t n) {
  if (tracking_) tracker_.Feed(reinterpret_cast<const unsigned char*>(in_.get() + in_end_), n);
  in_end_ += n;
}

bool TlsStream::FillNow(std::error_code& ec) {
  if (in_eof_) {
    ec = asio::error::eof;
    return true;
  }
  if (closed_) {
    ec = asio::error::bad_descriptor;
    return true;
  }
  for (;;) {
    MakeRoom(1);
    int err = 0;
    const std::ptrdiff_t n =
        platform::SocketRecv(static_cast<platform::SocketHandle>(socket_.native_handle()),
                             in_.get() + in_end_, in_cap_ - in_end_, &err);
    if (n > 0) {
      Appended(static_cast<std::size_t>(n));
      ec = std::error_code();
      return true;
    }
    if (n == 0) {
      in_eof_ = true;
      ec = asio::error::eof;
      return true;
    }
    if (!platform::SocketWouldBlock(err)) {
      ec = SysError(err);
      return true;
    }
    ReleaseIdleBuffers();
    return false;
  }
}

asio::awaitable<std::error_code> TlsStream::Fill(bool wait_first) {
  std::error_code ec;
  for (;;) {
    if (!wait_first && FillNow(ec)) co_return ec;
    wait_first = false;
    TurnEnded();
    if (const auto c = co_await ReceiveOnRing()) {
      if (auto err = TakeReceived(*c)) co_return err;
      if (c->result > 0) co_return std::error_code();
      continue;  // the end of the stream, which FillNow reports
    }
    auto [wait_ec] = co_await socket_.async_wait(asio::socket_base::wait_read, kUseTuple);
    if (wait_ec) co_return wait_ec;
  }
}

asio::awaitable<std::error_code> TlsStream::Flush(bool closing) {
  while (writing_) {
    // Another coroutine of this connection is sending; it takes our bytes along and wakes us.
    co_await WriteDone().async_wait(kUseTuple);
  }
  if (write_error_) {
    out_.clear();
    co_return write_error_;
  }
  if (out_.empty()) co_return std::error_code();
  writing_ = true;
  std::error_code ec;
  // However this ends (a cancelled wait may throw), the next sender must not wait for ever.
  struct SendDone {
    TlsStream* s;
    std::error_code* ec;
    ~SendDone() {
      s->writing_ = false;
      if (*ec) {
        s->write_error_ = *ec;
      } else if (std::uncaught_exceptions() > 0) {
        s->write_error_ = asio::error::operation_aborted;
      }
      s->WakeWriters();
    }
  } send_done{this, &ec};
  std::string sending;  // what the socket is writing now, while OpenSSL may add to out_
  while (!out_.empty() && !ec) {
    sending.swap(out_);
    // Try the system call first; wait for room only when the socket is full.
    std::size_t sent = 0;
    const auto sock = static_cast<platform::SocketHandle>(socket_.native_handle());
    while (sent < sending.size()) {
      int err = 0;
      platform::IoSlice rest;
      rest.Set(sending.data() + sent, sending.size() - sent);
      const std::ptrdiff_t k = platform::SocketSendSlices(sock, &rest, 1, &err, closing);
      if (k >= 0) {
        sent += static_cast<std::size_t>(k);
        continue;
      }
      if (!platform::SocketWouldBlock(err)) {
        ec = SysError(err);
        break;
      }
      TurnEnded();
      auto [e] = co_await socket_.async_wait(asio::socket_base::wait_write, kUseTuple);
      if (e) {
        ec = e;
        break;
      }
    }
    sending.clear();
    if (ec) out_.clear();
  }
  co_return ec;
}

asio::steady_timer& TlsStream::WriteDone() {
  if (!write_done_) {
    // Never expires: waits on it end when a send or a write turn finishes and cancels them.
    write_done_ = std::make_unique<asio::steady_timer>(socket_.get_executor(),
                                                       asio::steady_timer::time_point::max());
  }
  return *write_done_;
}

void TlsStream::WakeWriters() {
  if (write_done_) write_done_->cancel();
}

asio::awaitable<void> TlsStream::AwaitWriteTurn() {
  while (app_writing_) co_await WriteDone().async_wait(kUseTuple);
  app_writing_ = true;
}

TlsStream::WriteTurn::~WriteTurn() {
  if (stream_ != nullptr) {
    stream_->app_writing_ = false;
    stream_->WakeWriters();
  }
}

asio::awaitable<std::error_code> TlsStream::SendRaw(std::string_view bytes) {
  out_.append(bytes);
  co_return co_await Flush();
}

std::error_code TlsStream::EncryptNow(const char* data, std::size_t n, bool last) {
  // Bulk data gathers into few large sends; the one record that ends a write need not wait.
  send_direct_ = last && n <= kRecordPayload && !hold_last_write_;
  // The error queue is emptied after every failure, so it is empty here.
  const int r = SSL_write(ssl_, data, static_cast<int>(n));
  send_direct_ = false;
  if (r <= 0) {
    ERR_clear_error();
    return TlsFailure();
  }
  return std::error_code();
}

asio::awaitable<std::error_code> TlsStream::Encrypt(const char* data, std::size_t n) {
  while (n > 0) {
    const std::size_t chunk = std::min(n, kFlushAt);
    if (auto ec = EncryptNow(data, chunk, false)) co_return ec;
    data += chunk;
    n -= chunk;
    if (out_.size() >= kFlushAt) {
      if (auto ec = co_await Flush()) co_return ec;
    }
  }
  co_return std::error_code();
}

std::string TlsStream::ReadErrorText(std::error_code ec) const {
  if (ec == asio::error::eof)
    return std::string(tracker_.AtBoundary() ? kErrEof : kErrUnexpectedEof);
  std::string reason;
  if (ec.category() == asio::error::get_system_category()) {
    reason = platform::SysErrorText(ec.value());
  } else {
    reason = ec.message();
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  }
  std::error_code lec;
  const auto local = socket_.local_endpoint(lec);
  return "read tcp " + (lec ? std::string() : FormatEndpoint(local)) + "->" + remote_ +
         ": read: " + reason;
}

std::string TlsStream::HandshakeErrorText(int ssl_error) {
  if (!state_.error.empty()) return state_.error;
  const unsigned long e = ERR_peek_error();
  ERR_clear_error();
  if (e != 0 && ERR_GET_LIB(e) == ERR_LIB_SSL) {
    const int reason = ERR_GET_REASON(e);
    if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
      return tls::RemoteAlertText(reason - SSL_AD_REASON_OFFSET);
    }
    if (reason == SSL_R_NO_SHARED_CIPHER) return std::string(tls::kErrNoSuite);
    if (reason == SSL_R_INAPPROPRIATE_FALLBACK) return std::string(tls::kErrFallback);
  }
  if (e != 0) {
    if (const char* text = ERR_reason_error_string(e)) return std::string("tls: ") + text;
  }
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return std::string(kErrEof);
  return "tls: handshake failed";
}

asio::awaitable<std::optional<platform::Error>> TlsStream::Handshake() {
  using platform::Error;
  if (ssl_ == nullptr) co_return Error{"tls: cannot make the connection"};
  // The first record is ours to judge: OpenSSL would answer a plain-HTTP request with nothing.
  for (;;) {
    const std::string_view seen =
        in_ ? std::string_view(in_.get() + in_pos_, in_end_ - in_pos_) : std::string_view();
    const tls::FirstRecord kind = tls::ScreenFirstRecord(seen);
    if (kind == tls::FirstRecord::kHandshake) break;
    if (kind == tls::FirstRecord::kNotTls) {
      co_await SendRaw({kAlertNotTls, sizeof kAlertNotTls});
      co_return Error{std::string(kErrNotTls)};
    }
    if (kind == tls::FirstRecord::kSslv2) {
      co_await SendRaw({kAlertSslv2, sizeof kAlertSslv2});
      co_return Error{std::string(kErrSslv2)};
    }
    if (auto ec = co_await Fill()) co_return Error{ReadErrorText(ec)};
  }
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      handshake_done_ = true;
      tracking_ = false;
      std::string().swap(state_.offered_suites);
      if (auto ec = co_await Flush()) co_return Error{"write: " + ec.message()};
      co_return std::nullopt;
    }
    const int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ) {
      // Once our flight has gone out the peer answers it first: nothing to try before waiting.
      const bool sent = !out_.empty();
      if (sent) {
        sent_any_ = true;
        if (auto ec = co_await Flush()) co_return Error{"write: " + ec.message()};
      }
      if (auto ec = co_await Fill(sent)) co_return Error{ReadErrorText(ec)};
      continue;
    }
    std::string text = HandshakeErrorText(err);
    // An alert sent before a version was agreed goes out in a record of version 3.1.
    if (!sent_any_) tls::RewriteEarlyAlerts(out_);
    co_await Flush();
    co_return Error{std::move(text)};
  }
}

std::string TlsStream::Protocol() const {
  const unsigned char* p = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl_, &p, &len);
  if (len == 0) SSL_get0_next_proto_negotiated(ssl_, &p, &len);
  return len == 0 ? std::string() : std::string(reinterpret_cast<const char*>(p), len);
}

TlsState TlsStream::State() const {
  TlsState s;
  s.version = SSL_version(ssl_);
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl_)) {
    s.cipher_suite = SSL_CIPHER_get_protocol_id(c);
  }
  return s;
}

asio::awaitable<std::pair<std::error_code, std::size_t>> TlsStream::ReadSome(char* buf,
                                                                             std::size_t size) {
  if (size == 0) co_return std::pair{std::error_code(), std::size_t{0}};
  if (!handshake_done_ || closed_) co_return std::pair{TlsFailure(), std::size_t{0}};
  for (;;) {
    // The error queue is emptied after every failure, so it is empty here.
    const int r = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    int err = SSL_ERROR_NONE;
    if (r <= 0) {
      err = SSL_get_error(ssl_, r);
      if (err != SSL_ERROR_WANT_READ) ERR_clear_error();
    }
    // Reading can make OpenSSL answer (an alert, a refused renegotiation).
    if (!out_.empty()) co_await Flush();
    if (r > 0) {
      if (TurnSpent(static_cast<std::size_t>(r))) co_await StepAside();
      co_return std::pair{std::error_code(), static_cast<std::size_t>(r)};
    }
    if (err == SSL_ERROR_WANT_READ) {
      // Usually the bytes are there already (the caller waited for them): no wait to set up.
      std::error_code ec;
      if (!FillNow(ec)) ec = co_await Fill(true);
      if (ec) co_return std::pair{ec, std::size_t{0}};
      continue;
    }
    if (err == SSL_ERROR_ZERO_RETURN || in_eof_) {
      co_return std::pair{std::error_code(asio::error::eof), std::size_t{0}};
    }
    co_return std::pair{TlsFailure(), std::size_t{0}};
  }
}

asio::awaitable<std::error_code> TlsStream::SettleBeforeWait(bool& readable) {
  readable = false;
  if (closed_) co_return asio::error::bad_descriptor;
  if (std::exchange(hold_last_write_, false) && FlushNeeded()) {
    if (auto ec = co_await Flush()) co_return ec;
  }
  if (in_eof_ || in_pos_ < in_end_ || SSL_has_pending(ssl_) == 1) {
    readable = true;
    co_return std::error_code();
  }
  ReleaseIdleBuffers();
  TurnEnded();
  co_return std::error_code();
}

asio::awaitable<std::error_code> TlsStream::WaitReadable() {
  bool readable = false;
  if (auto ec = co_await SettleBeforeWait(readable); ec || readable) co_return ec;
  if (const auto c = co_await ReceiveOnRing()) co_return TakeReceived(*c);
  auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, kUseTuple);
  co_return ec;
}

asio::awaitable<std::optional<platform::RecvRing::Completion>> TlsStream::ReceiveOnRing() {
  // Only a wait nothing else can end goes to the ring: its receive keeps the socket open until
  // it completes, so a wait that can be cancelled (the HTTP/2 reader's) stays on the event loop.
  if (!HaveRecvRing(socket_.get_executor())) co_return std::nullopt;
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.slot().is_connected()) co_return std::nullopt;
  const auto c = co_await AwaitRecv(static_cast<platform::SocketHandle>(socket_.native_handle()));
  if (c.again) co_return std::nullopt;
  co_return c;
}

std::error_code TlsStream::TakeReceived(const platform::RecvRing::Completion& c) {
  if (c.result > 0) {
    const auto n = static_cast<std::size_t>(c.result);
    MakeRoom(n);
    std::memcpy(in_.get() + in_end_, c.data, n);
    Appended(n);
    GiveBackRecvBuffer(c.buffer);
    return std::error_code();
  }
  if (c.result == 0) {
    in_eof_ = true;
    return std::error_code();
  }
  return SysError(-c.result);
}

asio::awaitable<std::error_code> TlsStream::WriteAll(std::span<const asio::const_buffer> bufs) {
  if (!handshake_done_ || closed_) co_return TlsFailure();
  if (write_error_) co_return write_error_;
  if (app_writing_) co_await AwaitWriteTurn();
  const WriteTurn turn(this);
  std::size_t total = 0;
  for (const auto& b : bufs) total += b.size();
  // The common small write is encrypted and sent without waiting: the helpers that may wait are
  // called only when there is something to wait for.
  if (bufs.size() == 1) {
    const char* p = static_cast<const char*>(bufs[0].data());
    const std::size_t n = bufs[0].size();
    if (n <= kFlushAt) {
      if (n > 0) {
        if (auto ec = EncryptNow(p, n, true)) co_return ec;
      }
    } else if (auto ec = co_await Encrypt(p, n)) {
      co_return ec;
    }
    std::error_code ec;
    const bool hold = std::exchange(hold_last_write_, false);
    if (FlushNeeded() && !hold) ec = co_await Flush();
    if (!ec && TurnSpent(total)) co_await StepAside();
    co_return ec;
  }
  // Small pieces (a reply head and its body) share records rather than each getting one.
  RecordBuffer staging;
  std::size_t staged = 0;
  for (const auto& b : bufs) {
    const char* p = static_cast<const char*>(b.data());
    std::size_t n = b.size();
    while (n > 0) {
      if (staged == 0 && n >= kRecordPayload) {
        const std::size_t k = n - n % kRecordPayload;
        if (auto ec = co_await Encrypt(p, k)) co_return ec;
        p += k;
        n -= k;
        continue;
      }
      if (!staging) staging = NewRecordBuffer(kRecordPayload);
      const std::size_t k = std::min(n, kRecordPayload - staged);
      std::memcpy(staging.get() + staged, p, k);
      staged += k;
      p += k;
      n -= k;
      if (staged == kRecordPayload) {
        staged = 0;
        if (auto ec = EncryptNow(staging.get(), kRecordPayload, false)) co_return ec;
        if (out_.size() >= kFlushAt) {
          if (auto ec = co_await Flush()) co_return ec;
        }
      }
    }
  }
  if (staged != 0) {
    if (auto ec = EncryptNow(staging.get(), staged, true)) co_return ec;
  }
  staging.reset();
  std::error_code ec;
  const bool hold = std::exchange(hold_last_write_, false);
  if (FlushNeeded() && !hold) ec = co_await Flush();
  if (!ec && TurnSpent(total)) co_await StepAside();
  co_return ec;
}

asio::awaitable<std::pair<std::error_code, int64_t>> TlsStream::SendFile(int fd, int64_t offset,
                                                                         int64_t n) {
  if (!handshake_done_ || closed_) co_return std::pair{TlsFailure(), int64_t{0}};
  if (app_writing_) co_await AwaitWriteTurn();
  const WriteTurn turn(this);
  RecordBuffer buf = NewRecordBuffer(kRecordPayload);
  int64_t done = 0;
  std::error_code ec;
  while (done < n) {
    const auto want = static_cast<std::size_t>(std::min<int64_t>(kRecordPayload, n - done));
    int err = 0;
    const int64_t r = platform::ReadFileAt(fd, buf.get(), want, offset + done, &err);
    if (r < 0) {
      ec = SysError(err);
      break;
    }
    if (r == 0) break;
    if ((ec = co_await Encrypt(buf.get(), static_cast<std::size_t>(r)))) break;
    done += r;
    if (TurnSpent(static_cast<std::size_t>(r))) co_await StepAside();
  }
  if (auto fec = co_await Flush(); !ec) ec = fec;
  co_return std::pair{ec, done};
}

asio::awaitable<void> TlsStream::ShutdownSend() { co_await SendCloseNotify(false); }

asio::awaitable<void> TlsStream::SendCloseNotify(bool closing) {
  // A held reply goes with the alert: it can only follow a completed handshake, and nothing is
  // written after the alert.
  hold_last_write_ = false;
  if (!handshake_done_ || close_notify_sent_ || closed_) co_return;
  if (app_writing_) co_await AwaitWriteTurn();
  const WriteTurn turn(this);
  if (close_notify_sent_ || closed_) co_return;
  close_notify_sent_ = true;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
  co_await Flush(closing);
}

asio::awaitable<void> TlsStream::Close() {
  if (closed_) co_return;
  // A send stuck on a peer that does not read would hold the close-notify back for ever; closing
  // the socket ends that send instead.
  if (!app_writing_ && !writing_) co_await SendCloseNotify(true);
  closed_ = true;
  std::error_code ec;
  socket_.close(ec);
  in_.reset();
  in_pos_ = in_end_ = in_cap_ = 0;
  out_.clear();
}

}  // namespace velmora::httpserver
