#pragma once
// Non-blocking socket calls on a connected TCP socket, the same for every system: the byte
// streams try the call first and wait for readiness (through the event loop) only when it would
// block. Results are byte counts, or -1 with the system's error code in *error.
#include <cstddef>
#include <cstdint>

namespace velmora::platform {

#ifdef _WIN32
using SocketHandle = std::uintptr_t;  // SOCKET
inline constexpr SocketHandle kNoSocket = ~SocketHandle{0};
// One piece of a gathered send, laid out as WSABUF.
struct IoSlice {
  unsigned long len;
  char* buf;
  void Set(const void* data, std::size_t n) {
    buf = static_cast<char*>(const_cast<void*>(data));
    len = static_cast<unsigned long>(n);
  }
  std::size_t size() const { return len; }
  void Advance(std::size_t n) {
    buf += n;
    len -= static_cast<unsigned long>(n);
  }
};
// Files go out through a buffer and the normal send.
inline constexpr bool kHaveSocketSendFile = false;
#else
using SocketHandle = int;
inline constexpr SocketHandle kNoSocket = -1;
// One piece of a gathered send, laid out as struct iovec.
struct IoSlice {
  void* base;
  std::size_t len;
  void Set(const void* data, std::size_t n) {
    base = const_cast<void*>(data);
    len = n;
  }
  std::size_t size() const { return len; }
  void Advance(std::size_t n) {
    base = static_cast<char*>(base) + n;
    len -= n;
  }
};
inline constexpr bool kHaveSocketSendFile = true;
#endif

// Most slices one gathered send takes.
inline constexpr std::size_t kMaxSendSlices = 1024;

// Whether a failed call would have had to wait (the socket is not ready).
bool SocketWouldBlock(int error);

// Receives up to n bytes; 0 at the end of the stream (when n > 0).
std::ptrdiff_t SocketRecv(SocketHandle s, void* buf, std::size_t n, int* error);

// Sends from one buffer, or from up to kMaxSendSlices slices. A peer that has gone gives an
// error, never a signal.
std::ptrdiff_t SocketSend(SocketHandle s, const void* data, std::size_t n, int* error);
// more: the caller sends again at once, so the system may hold a partial packet for it.
std::ptrdiff_t SocketSendSlices(SocketHandle s, const IoSlice* slices, std::size_t count,
                                int* error, bool more = false);

// Copies up to n bytes of the open file fd from *offset to the socket, advancing *offset; 0 when
// the file has ended. Only where kHaveSocketSendFile holds.
std::int64_t SocketSendFile(SocketHandle s, int fd, std::int64_t* offset, std::size_t n,
                            int* error);

// Whether a read failure with this system code means the peer reset or aborted the connection
// in a way that, on this system, counts as the peer simply going away (Windows).
bool SocketPeerDropIsQuiet(int error);

// Makes the system's socket layer ready for use (once per process; Windows needs it before
// the first name lookup or socket). False with *error set when it cannot be.
bool SocketsReady(int* error);

}  // namespace velmora::platform
