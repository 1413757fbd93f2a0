/*
 * Socket reads and writes on Linux that retry on EINTR, pass MSG_NOSIGNAL so that a closed peer
 * gives EPIPE instead of a signal, and report any other error as -1 with errno in the
 * out-parameter. File sending uses sendfile and guards SIGPIPE with SigpipeBlock only when the
 * process has not already set it to be ignored.
 */
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>

#include "platform/posix/broken_pipe.h"
#include "platform/posix/direct_calls.h"
#include "platform/sockets.h"

namespace velmora::platform {
namespace {

// IoSlice arrays are handed to sendmsg as iovec arrays, so the two layouts must match field for
// field.
static_assert(sizeof(IoSlice) == sizeof(iovec));
static_assert(offsetof(IoSlice, base) == offsetof(iovec, iov_base));
static_assert(offsetof(IoSlice, len) == offsetof(iovec, iov_len));
static_assert(kMaxSendSlices <= IOV_MAX);
// sendfile's offset must reach past 4 GiB on 32-bit builds too.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

// sendfile(2) has no MSG_NOSIGNAL. Where SIGPIPE is not ignored (a process that did not install
// the program's dispositions, such as a test), the signal is blocked around the call and a
// pending one is taken back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeBlock() {
    // The old mask is put back only if SIGPIPE was unblocked before; if it was already blocked,
    // the mask stays as it is.
    if (sigismember(&old_, SIGPIPE) == 0) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void Discard() {
    timespec zero{};
    // Takes back every pending SIGPIPE without waiting, so none is delivered once the old mask is
    // restored.
    while (sigtimedwait(&set_, nullptr, &zero) == SIGPIPE) {
    }
  }

 private:
  sigset_t set_;
  sigset_t old_;
};

}  // namespace

bool SocketWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

std::ptrdiff_t SocketRecv(SocketHandle s, void* buf, std::size_t n, int* error) {
  for (;;) {
    const ssize_t r = direct::Recv(s, buf, n, 0);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    *error = errno;
    return -1;
  }
}

std::ptrdiff_t SocketSend(SocketHandle s, const void* data, std::size_t n, int* error) {
  for (;;) {
    const ssize_t r = direct::Send(s, data, n, MSG_NOSIGNAL);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    *error = errno;
    return -1;
  }
}

std::ptrdiff_t SocketSendSlices(SocketHandle s, const IoSlice* slices, std::size_t count,
                                int* error, bool more) {
  msghdr msg{};
  msg.msg_iov = reinterpret_cast<iovec*>(const_cast<IoSlice*>(slices));
  // At most kMaxSendSlices slices go into one call, and the returned count then covers only those
  // slices.
  msg.msg_iovlen = std::min(count, kMaxSendSlices);
  for (;;) {
    const ssize_t r = direct::SendMsg(s, &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    *error = errno;
    return -1;
  }
}

std::int64_t SocketSendFile(SocketHandle s, int fd, std::int64_t* offset, std::size_t n,
                            int* error) {
  for (;;) {
    // The offset is copied so that *offset advances only by the bytes actually sent; offset 1000
    // with 4096 bytes sent gives 5096.
    off_t off = static_cast<off_t>(*offset);
    ssize_t got;
    int err = 0;
    if (g_broken_pipe_ignored.load(std::memory_order_relaxed)) {
      got = ::sendfile(s, fd, &off, n);
      if (got < 0) err = errno;
    } else {
      SigpipeBlock block;
      got = ::sendfile(s, fd, &off, n);
      if (got < 0) {
        err = errno;
        if (err == EPIPE) block.Discard();
      }
    }
    if (got >= 0) {
      *offset += got;
      return got;
    }
    if (err == EINTR) continue;
    *error = err;
    return -1;
  }
}

bool SocketPeerDropIsQuiet(int) { return false; }

// Sockets here need no setup, so readiness is always reported.
bool SocketsReady(int*) { return true; }

}  // namespace velmora::platform
