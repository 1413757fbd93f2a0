/*
 * Implements the platform socket calls on Winsock: receive, send, gathered send, a send-file that
 * always reports it is unsupported, error classification and one-time library startup. Each I/O
 * call retries on WSAEINTR, stores any other Winsock error through `error` and returns -1. Byte
 * counts are clamped to kMaxPerCall because Winsock takes int counts, so a call may move less than
 * asked. Winsock must be started before any socket call, which SocketsReady does once per process.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstddef>

#include "platform/sockets.h"

namespace velmora::platform {
namespace {

// These asserts let an IoSlice array be handed to WSASend as a WSABUF array by reinterpret_cast,
// so both layouts must match field for field.
static_assert(sizeof(IoSlice) == sizeof(WSABUF));
static_assert(offsetof(IoSlice, len) == offsetof(WSABUF, len));
static_assert(offsetof(IoSlice, buf) == offsetof(WSABUF, buf));
static_assert(sizeof(SocketHandle) == sizeof(SOCKET));

// One call moves at most this much: the counts are ints.
constexpr std::size_t kMaxPerCall = 1 << 30;

// For example, n of 3 GiB gives 1 << 30 (1,073,741,824), and the caller sees a short count.
int Clamp(std::size_t n) { return static_cast<int>(std::min(n, kMaxPerCall)); }

}  // namespace

bool SocketWouldBlock(int error) { return error == WSAEWOULDBLOCK; }

std::ptrdiff_t SocketRecv(SocketHandle s, void* buf, std::size_t n, int* error) {
  for (;;) {
    const int r = ::recv(static_cast<SOCKET>(s), static_cast<char*>(buf), Clamp(n), 0);
    if (r != SOCKET_ERROR) return r;
    const int err = WSAGetLastError();
    if (err == WSAEINTR) continue;
    *error = err;
    return -1;
  }
}

std::ptrdiff_t SocketSend(SocketHandle s, const void* data, std::size_t n, int* error) {
  for (;;) {
    const int r = ::send(static_cast<SOCKET>(s), static_cast<const char*>(data), Clamp(n), 0);
    if (r != SOCKET_ERROR) return r;
    const int err = WSAGetLastError();
    if (err == WSAEINTR) continue;
    *error = err;
    return -1;
  }
}

std::ptrdiff_t SocketSendSlices(SocketHandle s, const IoSlice* slices, std::size_t count,
                                int* error, bool /*more*/) {
  // Keep the total within an int count.
  std::size_t total = 0;
  std::size_t n = 0;
  // Slices of 600 MiB and 600 MiB: the first fits (629,145,600), but adding the second would make
  // 1,258,291,200, so n stays 1.
  while (n < count && n < kMaxSendSlices && total + slices[n].size() <= kMaxPerCall) {
    total += slices[n].size();
    ++n;
  }
  // When the first slice alone is larger than kMaxPerCall, SocketSend clamps it and sends only a
  // prefix of it.
  if (n == 0) return SocketSend(s, slices[0].buf, slices[0].size(), error);
  for (;;) {
    DWORD sent = 0;
    const int r =
        ::WSASend(static_cast<SOCKET>(s), reinterpret_cast<WSABUF*>(const_cast<IoSlice*>(slices)),
                  static_cast<DWORD>(n), &sent, 0, nullptr, nullptr);
    // `sent` counts bytes across all n slices and may be fewer than their total.
    if (r == 0) return static_cast<std::ptrdiff_t>(sent);
    const int err = WSAGetLastError();
    if (err == WSAEINTR) continue;
    *error = err;
    return -1;
  }
}

// Sends nothing on this platform and always fails with WSAEOPNOTSUPP.
std::int64_t SocketSendFile(SocketHandle, int, std::int64_t*, std::size_t, int* error) {
  *error = WSAEOPNOTSUPP;
  return -1;
}

bool SocketPeerDropIsQuiet(int error) { return error == WSAECONNRESET || error == WSAECONNABORTED; }

bool SocketsReady(int* error) {
  // The function-local static runs WSAStartup only once, even across threads. A failed startup is
  // never retried, and every later call reports the same code.
  static int startup_error = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (startup_error != 0) *error = startup_error;
  return startup_error == 0;
}

}  // namespace velmora::platform
