/*
 * Opens and tunes TCP sockets on Linux and sorts accept failures so the caller knows whether to
 * retry. Each accepted connection gets no-delay and keep-alive settings before it is handed back,
 * the listen backlog follows the kernel's somaxconn, and name-lookup failures become lowercase
 * reason texts.
 */
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/listen.h"
#include "platform/posix/direct_calls.h"
#include "platform/syserror.h"

namespace velmora::platform {

const std::string_view kAcceptCall = "accept4";

SocketHandle OpenStreamSocket(int family) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  return fd < 0 ? kNoSocket : fd;
}

void CloseSocket(SocketHandle s) { direct::Close(s); }

int LastSocketError() { return errno; }

bool SetSocketOption(SocketHandle s, int level, int name, int value) {
  return setsockopt(s, level, name, &value, sizeof value) == 0;
}

bool AllowAddressReuse(SocketHandle s) { return SetSocketOption(s, SOL_SOCKET, SO_REUSEADDR, 1); }

int ListenBacklog() {
  int n = 0;
  if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "re")) {
    if (std::fscanf(f, "%d", &n) != 1) n = 0;
    std::fclose(f);
  }
  // A missing, unreadable or non-positive somaxconn falls back to 128; larger values are capped,
  // so 100000 gives 65535.
  if (n <= 0) return 128;
  return n > 65535 ? 65535 : n;
}

void ApplyConnectionSettings(SocketHandle fd) {
  SetSocketOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  SetSocketOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  const int period = 180;
  // The idle time is set only when the interval option was accepted; both use the same 180
  // seconds.
  if (SetSocketOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, period)) {
    SetSocketOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, period);
  }
}

Accepted AcceptConnection(SocketHandle listener, sockaddr_storage* peer, SockLen* peer_len) {
  const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(peer), peer_len,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) {
    ApplyConnectionSettings(fd);
    return {Accepted::kConnection, fd, 0};
  }
  const int err = errno;
  // Aborted or already-taken connections are passed over; EINTR, descriptor exhaustion, resets and
  // timeouts count as temporary, and any other error as a failure.
  if (err == ECONNABORTED || err == EAGAIN || err == EWOULDBLOCK) {
    return {Accepted::kPassOver, kNoSocket, err};
  }
  if (err == EINTR || err == EMFILE || err == ECONNRESET || err == ETIMEDOUT) {
    return {Accepted::kTemporary, kNoSocket, err};
  }
  return {Accepted::kFailed, kNoSocket, err};
}

std::string LookupFailureReason(int rc, std::string_view no_such_host, int* sys) {
  *sys = 0;
  if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY)
    return std::string(no_such_host);
  if (rc == EAI_SYSTEM) {
    *sys = errno;
    return SysErrorText(errno);
  }
  std::string reason = gai_strerror(rc);
  // The library's text gets a lowercase first letter to match the program's other reasons.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return reason;
}

}  // namespace velmora::platform
