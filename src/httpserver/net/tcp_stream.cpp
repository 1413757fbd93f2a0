/*
 * Implements the plain TCP stream by calling the non-blocking socket directly and falling back to
 * an asio readiness wait only when the call would block, so reads, writes and file sends each loop
 * through try, wait and retry. Bytes that a ring receive delivered while the connection was idle
 * are held as a preload, which ReadSome drains before it touches the socket. That preload's pool
 * buffer goes back through GiveBackRecvBuffer once it is drained or dropped, or when the stream is
 * closed or destroyed. Each step that completes without waiting feeds the thread's turn count, a
 * spent turn yields through StepAside, and every wait starts a new turn with TurnEnded.
 */
#include "httpserver/net/tcp_stream.h"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <memory>
#include <vector>

#include "httpserver/net/recv_waits.h"
#include "platform/file.h"
#include "platform/sockets.h"

namespace velmora::httpserver {
namespace {

// With as_tuple, an awaited wait hands back its error code as a value instead of throwing, so each
// failure path can return it as it is.
constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Puts an errno-style number into asio's system category, the same category asio uses for its own
// socket errors.
std::error_code SysError(int err) {
  return std::error_code(err, asio::error::get_system_category());
}

// Where the system has no file-to-socket copy: pieces of this size through a buffer.
constexpr std::size_t kFileCopyPiece = 64 * 1024;

}  // namespace

// The post goes to the end of this worker's queue, so the coroutine resumes only after the
// handlers already queued there have run.
asio::awaitable<void> StepAside() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

std::string FormatEndpoint(const asio::ip::tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  std::string out;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) {
    out.push_back('[');
    out += a.to_string();
    out.push_back(']');
  } else {
    out = a.to_string();
  }
  out.push_back(':');
  out += std::to_string(ep.port());
  return out;
}

TcpStream::TcpStream(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer)
    : socket_(std::move(socket)), remote_(FormatEndpoint(peer)) {}

// If preloaded bytes were never read, their pool buffer goes back to the ring here.
TcpStream::~TcpStream() { DropPreloaded(); }

// A positive result is a byte count in data, while 0 or a negative result is stored for ReadSome
// to report. The buffer is recorded in both cases so that it is given back, and any earlier
// preload is dropped first.
void TcpStream::Preload(const char* data, int result, int buffer) {
  DropPreloaded();
  preloaded_buffer_ = buffer;
  if (result > 0) {
    preloaded_ = data;
    preloaded_size_ = static_cast<uint32_t>(result);
  } else {
    preloaded_end_ = result;
  }
}

// preloaded_end_ is left alone, so a pending end of stream or error still reaches the next
// ReadSome.
void TcpStream::DropPreloaded() {
  if (preloaded_buffer_ >= 0) GiveBackRecvBuffer(preloaded_buffer_);
  preloaded_ = nullptr;
  preloaded_size_ = 0;
  preloaded_buffer_ = -1;
}

asio::awaitable<std::pair<std::error_code, std::size_t>> TcpStream::ReadSome(char* buf,
                                                                             std::size_t size) {
  // For example, with 1000 bytes preloaded and size 400, this returns 400 and keeps 600; the
  // buffer goes back only when the count reaches 0.
  if (preloaded_size_ > 0 && size > 0) {
    const auto n = std::min<std::size_t>(size, preloaded_size_);
    std::memcpy(buf, preloaded_, n);
    preloaded_ += n;
    preloaded_size_ -= static_cast<uint32_t>(n);
    if (preloaded_size_ == 0) DropPreloaded();
    co_return std::pair{std::error_code(), n};
  }
  // The stored end or error is reported once and then reset to 1, so later reads go to the socket.
  // A stored 0 becomes eof, and -errno becomes that system error.
  if (preloaded_end_ != 1) {
    const int end = std::exchange(preloaded_end_, 1);
    if (end == 0) co_return std::pair{std::error_code(asio::error::eof), std::size_t{0}};
    co_return std::pair{SysError(-end), std::size_t{0}};
  }
  const auto fd = static_cast<platform::SocketHandle>(socket_.native_handle());
  for (;;) {
    int err = 0;
    const std::ptrdiff_t n = platform::SocketRecv(fd, buf, size, &err);
    if (n > 0) {
      // Bytes read without waiting count toward the thread's turn. When the turn is spent, the
      // coroutine yields before returning.
      if (TurnSpent(static_cast<std::size_t>(n))) co_await StepAside();
      co_return std::pair{std::error_code(), static_cast<std::size_t>(n)};
    }
    if (n == 0) {
      // A zero-size read gets 0 back without meaning the end of the stream, so it is not reported
      // as eof.
      if (size == 0) co_return std::pair{std::error_code(), std::size_t{0}};
      co_return std::pair{std::error_code(asio::error::eof), std::size_t{0}};
    }
    if (!platform::SocketWouldBlock(err)) co_return std::pair{SysError(err), std::size_t{0}};
    // A wait is about to happen, so the turn starts over.
    TurnEnded();
    auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, kUseTuple);
    if (ec) co_return std::pair{ec, std::size_t{0}};
  }
}

asio::awaitable<std::error_code> TcpStream::WaitReadable() {
  // Preloaded bytes or a stored end count as readable without a wait.
  if (preloaded_size_ > 0 || preloaded_end_ != 1) co_return std::error_code();
  TurnEnded();
  auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, kUseTuple);
  co_return ec;
}

asio::awaitable<std::error_code> TcpStream::WriteAll(std::span<const asio::const_buffer> bufs) {
  // Up to 16 buffers fit in the stack array; more use a heap vector sized to bufs.
  constexpr std::size_t kInline = 16;
  platform::IoSlice inline_iov[kInline];
  std::vector<platform::IoSlice> heap_iov;
  platform::IoSlice* iov = inline_iov;
  if (bufs.size() > kInline) {
    heap_iov.resize(bufs.size());
    iov = heap_iov.data();
  }
  std::size_t count = 0;
  for (const auto& b : bufs) {
    // Empty buffers are skipped, so if every buffer is empty the send loop never runs.
    if (b.size() == 0) continue;
    iov[count].Set(b.data(), b.size());
    ++count;
  }
  const auto fd = static_cast<platform::SocketHandle>(socket_.native_handle());
  // The FileFollows hint applies only to this write. It is consumed here and passed to each send
  // as the `more` flag.
  const bool more = std::exchange(file_follows_, false);
  std::size_t first = 0;
  std::size_t sent = 0;
  while (first < count) {
    int err = 0;
    const std::ptrdiff_t n = platform::SocketSendSlices(fd, iov + first, count - first, &err, more);
    if (n < 0) {
      if (!platform::SocketWouldBlock(err)) co_return SysError(err);
      TurnEnded();
      // After a wait a new turn has begun, so only the bytes sent since then are charged to it.
      sent = 0;
      auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write, kUseTuple);
      if (ec) co_return ec;
      continue;
    }
    sent += static_cast<std::size_t>(n);
    auto left = static_cast<std::size_t>(n);
    // For example, with slices of 100, 50 and 200 bytes and 180 sent, the first two are consumed
    // and the third advances by 30, leaving 170 to send.
    while (first < count && left >= iov[first].size()) {
      left -= iov[first].size();
      ++first;
    }
    if (left > 0) iov[first].Advance(left);
  }
  if (TurnSpent(sent)) co_await StepAside();
  co_return std::error_code();
}

asio::awaitable<std::pair<std::error_code, int64_t>> TcpStream::SendFile(int fd, int64_t offset,
                                                                         int64_t n) {
  // The flag belongs to the write before a file. Clearing it here keeps it from reaching some
  // later write.
  file_follows_ = false;  // in case no write came between
  if constexpr (!platform::kHaveSocketSendFile) {
    co_return co_await CopyFile(fd, offset, n);
  }
  // Large enough to keep the socket buffer full, small enough not to starve other connections.
  constexpr int64_t kMaxPerCall = int64_t{1} << 21;
  const auto sock = static_cast<platform::SocketHandle>(socket_.native_handle());
  int64_t done = 0;
  while (done < n) {
    int64_t off = offset + done;
    const auto want = static_cast<std::size_t>(std::min(n - done, kMaxPerCall));
    int err = 0;
    const int64_t got = platform::SocketSendFile(sock, fd, &off, want, &err);
    if (got > 0) {
      done += got;
      if (TurnSpent(static_cast<std::size_t>(got))) co_await StepAside();
      continue;
    }
    // A short file returns fewer than n bytes with no error, so callers must compare the count
    // themselves.
    if (got == 0) break;  // the file ended early
    if (!platform::SocketWouldBlock(err)) co_return std::pair{SysError(err), done};
    TurnEnded();
    auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write, kUseTuple);
    if (ec) co_return std::pair{ec, done};
  }
  co_return std::pair{std::error_code(), done};
}

asio::awaitable<std::pair<std::error_code, int64_t>> TcpStream::CopyFile(int fd, int64_t offset,
                                                                         int64_t n) {
  // The buffer is min(n, 64 KiB), so a small file gets a small buffer; when n is 0 or less, 0 is
  // returned without allocating.
  const auto piece = static_cast<std::size_t>(std::min<int64_t>(n, kFileCopyPiece));
  if (piece == 0) co_return std::pair{std::error_code(), int64_t{0}};
  std::unique_ptr<char[]> buf(new char[piece]);
  int64_t done = 0;
  while (done < n) {
    const auto want = static_cast<std::size_t>(std::min<int64_t>(n - done, piece));
    int err = 0;
    const int64_t got = platform::ReadFileAt(fd, buf.get(), want, offset + done, &err);
    if (got < 0) co_return std::pair{SysError(err), done};
    if (got == 0) break;  // the file ended early
    const asio::const_buffer one(buf.get(), static_cast<std::size_t>(got));
    // WriteAll handles the waits and the turn accounting for each piece. done counts only the
    // pieces fully written.
    if (auto ec = co_await WriteAll({&one, 1})) co_return std::pair{ec, done};
    done += got;
  }
  co_return std::pair{std::error_code(), done};
}

asio::awaitable<void> TcpStream::ShutdownSend() {
  std::error_code ec;
  // Errors are ignored, for example when the peer has already gone.
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
  co_return;
}

asio::awaitable<void> TcpStream::Close() {
  // The preload buffer and the file hint are cleared before the socket closes, so neither outlives
  // it.
  DropPreloaded();
  file_follows_ = false;
  std::error_code ec;
  socket_.close(ec);
  co_return;
}

}  // namespace velmora::httpserver
