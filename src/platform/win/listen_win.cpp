#include <winsock2.h>
// After winsock2.h.
#include <mstcpip.h>

#include "platform/listen.h"
#include "platform/syserror.h"

namespace velmora::platform {
namespace {
// The keep-alive period, for the idle time and the probe interval alike.
constexpr unsigned long kKeepAliveMs = 180000;
}  // namespace

const std::string_view kAcceptCall = "accept";

SocketHandle OpenStreamSocket(int family) {
  // Overlapped, as the event loop needs it for the accepted sockets, which inherit it.
  return ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
}

void CloseSocket(SocketHandle s) { ::closesocket(s); }

int LastSocketError() { return WSAGetLastError(); }

bool SetSocketOption(SocketHandle s, int level, int name, int value) {
  return setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

bool AllowAddressReuse(SocketHandle) { return true; }

int ListenBacklog() { return SOMAXCONN; }

void ApplyConnectionSettings(SocketHandle fd) {
  SetSocketOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  SetSocketOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  tcp_keepalive keepalive{};
  keepalive.onoff = 1;
  keepalive.keepalivetime = kKeepAliveMs;
  keepalive.keepaliveinterval = kKeepAliveMs;
  DWORD returned = 0;
  WSAIoctl(fd, SIO_KEEPALIVE_VALS, &keepalive, sizeof keepalive, nullptr, 0, &returned, nullptr,
           nullptr);
}

Accepted AcceptConnection(SocketHandle listener, sockaddr_storage* peer, SockLen* peer_len) {
  const SocketHandle fd = ::accept(listener, reinterpret_cast<sockaddr*>(peer), peer_len);
  if (fd != kNoSocket) {
    ApplyConnectionSettings(fd);
    // The byte streams try each call first and wait only when it would block.
    u_long non_blocking = 1;
    if (ioctlsocket(fd, FIONBIO, &non_blocking) != 0) {
      CloseSocket(fd);
      return {Accepted::kPassOver, kNoSocket, 0};
    }
    return {Accepted::kConnection, fd, 0};
  }
  const int err = LastSocketError();
  // No failure is temporary here; connections that went before they were taken are passed over.
  // Some Windows socket layers (wine's among them) report such a connection as not connected
  // rather than reset: a client's reset must never end the listener.
  if (err == WSAECONNRESET || err == ERROR_NETNAME_DELETED || err == WSAENOTCONN) {
    return {Accepted::kPassOver, kNoSocket, err};
  }
  return {Accepted::kFailed, kNoSocket, err};
}

std::string LookupFailureReason(int rc, std::string_view, int* sys) {
  // The lookup's codes are the system's error codes, and so is its wording.
  *sys = rc;
  return SysErrorText(rc);
}

}  // namespace velmora::platform
