#pragma once
// The blocking loopback test clients' socket calls, the same on every system.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::httpserver::testing {

#ifdef _WIN32
using ClientSocket = SOCKET;
inline constexpr ClientSocket kNoClientSocket = INVALID_SOCKET;
inline constexpr int kClientShutWrite = SD_SEND;
inline constexpr int kClientSendFlags = 0;
inline void CloseClientSocket(ClientSocket s) { ::closesocket(s); }
inline int PollClient(pollfd* p, int timeout_ms) { return ::WSAPoll(p, 1, timeout_ms); }
using ClientAddrLen = int;
#else
using ClientSocket = int;
inline constexpr ClientSocket kNoClientSocket = -1;
inline constexpr int kClientShutWrite = SHUT_WR;
inline constexpr int kClientSendFlags = MSG_NOSIGNAL;
inline void CloseClientSocket(ClientSocket s) { ::close(s); }
inline int PollClient(pollfd* p, int timeout_ms) { return ::poll(p, 1, timeout_ms); }
using ClientAddrLen = socklen_t;
#endif

// A connected loopback client with no-delay, or kNoClientSocket.
inline ClientSocket ConnectClient(uint16_t port) {
  const ClientSocket fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd == kNoClientSocket) return fd;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    CloseClientSocket(fd);
    return kNoClientSocket;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return fd;
}

// Closes with a reset instead of the orderly end of the stream.
inline void ResetClientSocket(ClientSocket fd) {
  linger l{};
  l.l_onoff = 1;
  l.l_linger = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  CloseClientSocket(fd);
}

}  // namespace velmora::httpserver::testing
