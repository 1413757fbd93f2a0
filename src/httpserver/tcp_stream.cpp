/*
 * Wraps a connected asio TCP socket for coroutines, doing I/O with direct system calls on the
 * native handle. It falls back to an asio readiness wait only when a call would block, then
 * retries. Writes loop until every byte of a buffer list is out, and file bodies go through
 * sendfile in bounded slices. Errors come back as std::error_code values rather than exceptions.
 */
#include "httpserver/tcp_stream.h"

#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <vector>

namespace velmora::httpserver {
namespace {

constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::error_code SysError(int err) {
  return std::error_code(err, asio::error::get_system_category());
}

// sendfile(2) has no MSG_NOSIGNAL, and SIGPIPE must keep its default action for the console
// streams, so the signal is blocked around the call and a pending one is taken back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeBlock() {
    // Restores the old mask only when SIGPIPE was unblocked before; if it was already blocked,
    // leaving it blocked keeps the caller's state.
    if (sigismember(&old_, SIGPIPE) == 0) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  // Takes back, without waiting, every pending SIGPIPE so none is delivered once the mask is
  // restored.
  void Discard() {
    timespec zero{};
    while (sigtimedwait(&set_, nullptr, &zero) == SIGPIPE) {
    }
  }

 private:
  sigset_t set_;
  sigset_t old_;
};

}  // namespace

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

TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  std::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (!ec) remote_ = FormatEndpoint(ep);
}

asio::awaitable<std::pair<std::error_code, std::size_t>> TcpStream::ReadSome(char* buf,
                                                                             std::size_t size) {
  const int fd = socket_.native_handle();
  for (;;) {
    // The read is tried first, so data already buffered needs no wait. Only EAGAIN or EWOULDBLOCK
    // leads to the readiness wait below, EINTR retries, and any other errno is returned.
    ssize_t n = ::recv(fd, buf, size, 0);
    if (n > 0) co_return std::pair{std::error_code(), static_cast<std::size_t>(n)};
    if (n == 0) {
      // A zero-byte request also makes recv return 0, which is not end of stream.
      if (size == 0) co_return std::pair{std::error_code(), std::size_t{0}};
      co_return std::pair{std::error_code(asio::error::eof), std::size_t{0}};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      co_return std::pair{SysError(errno), std::size_t{0}};
    auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, kUseTuple);
    if (ec) co_return std::pair{ec, std::size_t{0}};
  }
}

asio::awaitable<std::error_code> TcpStream::WaitReadable() {
  auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, kUseTuple);
  co_return ec;
}

asio::awaitable<std::error_code> TcpStream::WriteAll(std::span<const asio::const_buffer> bufs) {
  constexpr std::size_t kInline = 16;
  iovec inline_iov[kInline];
  std::vector<iovec> heap_iov;
  iovec* iov = inline_iov;
  if (bufs.size() > kInline) {
    heap_iov.resize(bufs.size());
    iov = heap_iov.data();
  }
  std::size_t count = 0;
  for (const auto& b : bufs) {
    if (b.size() == 0) continue;
    iov[count].iov_base = const_cast<void*>(b.data());
    iov[count].iov_len = b.size();
    ++count;
  }
  const int fd = socket_.native_handle();
  std::size_t first = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    // sendmsg rejects more than IOV_MAX entries, so at most that many are passed per call and the
    // rest go out on later rounds.
    msg.msg_iovlen = std::min<std::size_t>(count - first, IOV_MAX);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return SysError(errno);
      auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write, kUseTuple);
      if (ec) co_return ec;
      continue;
    }
    // Skips fully sent entries and trims the first partly sent one in place. With lengths 10 and
    // 20 and 15 bytes sent, first moves to the second entry, which then starts 5 bytes in with 15
    // left.
    auto left = static_cast<std::size_t>(n);
    while (first < count && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  co_return std::error_code();
}

asio::awaitable<std::pair<std::error_code, int64_t>> TcpStream::SendFile(int fd, int64_t offset,
                                                                         int64_t n) {
  // Large enough to keep the socket buffer full, small enough not to starve other connections.
  constexpr int64_t kMaxPerCall = int64_t{1} << 21;
  const int sock = socket_.native_handle();
  int64_t done = 0;
  while (done < n) {
    off_t off = static_cast<off_t>(offset + done);
    // kMaxPerCall is 2 MiB, so sending 5 MiB takes slices of 2, 2 and 1 MiB when each call moves
    // its whole slice.
    const auto want = static_cast<std::size_t>(std::min(n - done, kMaxPerCall));
    ssize_t got;
    int err = 0;
    {
      SigpipeBlock block;
      got = ::sendfile(sock, fd, &off, want);
      if (got < 0) {
        err = errno;
        if (err == EPIPE) block.Discard();
      }
    }
    if (got > 0) {
      done += got;
      continue;
    }
    // Returns done below n with no error, so callers must compare the count.
    if (got == 0) break;  // the file ended early
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return std::pair{SysError(err), done};
    auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write, kUseTuple);
    if (ec) co_return std::pair{ec, done};
  }
  co_return std::pair{std::error_code(), done};
}

asio::awaitable<void> TcpStream::ShutdownSend() {
  std::error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
  co_return;
}

asio::awaitable<void> TcpStream::Close() {
  std::error_code ec;
  socket_.close(ec);
  co_return;
}

}  // namespace velmora::httpserver
