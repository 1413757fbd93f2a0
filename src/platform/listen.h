#pragma once
// Listening sockets and accepted connections: the calls that differ between systems, so that
// the listener above them is written once. Includes the system's socket headers (address
// structures, name lookup, inet_pton) for its callers.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <iphlpapi.h>
#else
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <string>
#include <string_view>

#include "platform/sockets.h"

namespace velmora::platform {

#ifdef _WIN32
using SockLen = int;
#else
using SockLen = socklen_t;
#endif

// The system call that accept errors name ("accept4", "accept").
extern const std::string_view kAcceptCall;

// A new TCP socket of the family, not inherited by child processes and fit for the event loop;
// kNoSocket on failure (LastSocketError tells why).
SocketHandle OpenStreamSocket(int family);
void CloseSocket(SocketHandle s);
// The code of the last failed socket call on this thread.
int LastSocketError();
bool SetSocketOption(SocketHandle s, int level, int name, int value);
// Lets a restarted server bind its port while old connections linger. Windows does nothing: there
// the option would let a second program bind the same port.
bool AllowAddressReuse(SocketHandle s);
// The queue length for listen: the system's own limit.
int ListenBacklog();

// Settings of every accepted connection (no delay, keep-alive probes every three minutes).
// Failures are ignored: the connection is served all the same.
void ApplyConnectionSettings(SocketHandle s);

// One accept call on a blocking listening socket. A taken connection is non-blocking and has its
// settings applied.
struct Accepted {
  enum Kind {
    kConnection,  // fd is the connection
    kPassOver,    // a connection that went before it was taken: accept the next one
    kTemporary,   // a failure that may pass (out of descriptors): retry after a pause
    kFailed,      // a failure that ends the listener
  };
  Kind kind;
  SocketHandle fd = kNoSocket;
  int error = 0;
};
Accepted AcceptConnection(SocketHandle listener, sockaddr_storage* peer, SockLen* peer_len);

// The reason text of a failed getaddrinfo (rc its result); *sys gets the system error code
// behind it, or 0. Unknown names read `no_such_host`.
std::string LookupFailureReason(int rc, std::string_view no_such_host, int* sys);

}  // namespace velmora::platform
