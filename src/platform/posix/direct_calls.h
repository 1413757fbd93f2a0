#pragma once
// The calls every request makes, entered without the C library's cancellation bookkeeping.
//
// open, close, read, pread, recv, send and sendmsg are cancellation points: in a process with
// more than one thread the C library wraps each of them in two atomic updates of the thread's
// cancellation state. Nothing here cancels threads, and with several of these calls per request
// the updates showed up in profiles at about 2 % of a request's CPU. On 64-bit Linux the kernel
// is entered directly through syscall(3), which is no cancellation point; results and errno are
// the same. 32-bit builds (whose pread passes its offset in two halves) keep the wrappers.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

namespace velmora::platform::direct {

#if defined(__LP64__)
inline constexpr bool kDirect = true;
#else
inline constexpr bool kDirect = false;
#endif

inline int Open(const char* path, int flags) {
  if constexpr (kDirect) return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, 0));
  return ::open(path, flags);
}

inline int Close(int fd) {
  if constexpr (kDirect) return static_cast<int>(::syscall(SYS_close, fd));
  return ::close(fd);
}

inline ssize_t Read(int fd, void* buf, std::size_t n) {
  if constexpr (kDirect) return ::syscall(SYS_read, fd, buf, n);
  return ::read(fd, buf, n);
}

inline ssize_t PRead(int fd, void* buf, std::size_t n, off_t offset) {
  if constexpr (kDirect) return ::syscall(SYS_pread64, fd, buf, n, offset);
  return ::pread(fd, buf, n, offset);
}

inline ssize_t Recv(int fd, void* buf, std::size_t n, int flags) {
  if constexpr (kDirect) return ::syscall(SYS_recvfrom, fd, buf, n, flags, nullptr, nullptr);
  return ::recv(fd, buf, n, flags);
}

inline ssize_t Send(int fd, const void* buf, std::size_t n, int flags) {
  if constexpr (kDirect) return ::syscall(SYS_sendto, fd, buf, n, flags, nullptr, 0);
  return ::send(fd, buf, n, flags);
}

inline ssize_t SendMsg(int fd, const msghdr* msg, int flags) {
  if constexpr (kDirect) return ::syscall(SYS_sendmsg, fd, msg, flags);
  return ::sendmsg(fd, msg, flags);
}

}  // namespace velmora::platform::direct
