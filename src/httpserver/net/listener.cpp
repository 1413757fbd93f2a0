/*
 * Opens a listening TCP socket and runs the accept loop that feeds connections to worker threads.
 * OpenListener splits the address (SplitHostPort), range-checks the port, resolves the host into a
 * LocalAddr, and then performs socket, setsockopt, bind and listen, reporting each failure through
 * StepError with LocalAddr's text. AcceptLoop first creates the process-wide pool, one
 * single-threaded io_context per hardware thread on detached threads. It then accepts on the
 * calling thread and passes each socket round robin to the next worker. Temporary accept errors
 * back off from 5 ms, doubling up to 1 s; any other error closes the listener and returns.
 */
#include "httpserver/net/listener.h"

#include <asio/executor_work_guard.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "httpserver/net/recv_waits.h"
#include "platform/listen.h"
#include "platform/log.h"
#include "platform/syserror.h"

namespace velmora::httpserver {
namespace {

using platform::Error;

constexpr std::string_view kMissingPort = "missing port in address";
constexpr std::string_view kTooManyColons = "too many colons in address";
constexpr std::string_view kMissingBracket = "missing ']' in address";
constexpr std::string_view kMissingBrackets = "missing brackets in address";
constexpr std::string_view kUnexpectedOpen = "unexpected '[' in address";
constexpr std::string_view kUnexpectedClose = "unexpected ']' in address";
constexpr std::string_view kInvalidPort = "invalid port";
constexpr std::string_view kNoSuchHost = "no such host";
constexpr std::string_view kAcceptErrorFormat = "http: Accept error: ";
constexpr std::string_view kRetryingIn = "; retrying in ";

// The back-off for temporary accept errors starts here and is capped at kMaxDelayMs.
constexpr int kFirstDelayMs = 5;
constexpr int kMaxDelayMs = 1000;

using platform::Accepted;
using platform::CloseSocket;
using platform::LastSocketError;
using platform::SocketHandle;
using platform::SockLen;

// For example, "80" gives "listen tcp: address 80: missing port in address". The code is 0 because
// there is no system error.
Error AddressError(std::string_view addr, std::string_view reason) {
  std::string text = "listen tcp: address ";
  text.append(addr);
  text.append(": ");
  text.append(reason);
  return Error{std::move(text), 0};
}

// Strictly a decimal number with an optional sign; false on anything else or overflow.
bool ParsePort(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // This guarantees v*10 + digit stays within INT64_MAX before it is computed, so an overflowing
    // input returns false.
    if (v > (INT64_MAX - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  out = neg ? -v : v;
  return true;
}

// A resolved local address with the text the socket-step errors use.
struct LocalAddr {
  sockaddr_storage sa{};
  SockLen len = 0;
  // This is set for the any-address. It makes OpenListener try a dual-stack IPv6 socket first.
  bool wildcard = false;
  std::string text;  // "1.2.3.4:80", ":80", "[::1%lo]:80"
};

std::string PortSuffix(int port) { return ":" + std::to_string(port); }

// port must already be within 0..65535; the cast to uint16_t would otherwise wrap.
void SetV4(LocalAddr& la, in_addr a, int port) {
  auto* sin = reinterpret_cast<sockaddr_in*>(&la.sa);
  sin->sin_family = AF_INET;
  sin->sin_addr = a;
  sin->sin_port = htons(static_cast<uint16_t>(port));
  la.len = sizeof(sockaddr_in);
}

void SetV6(LocalAddr& la, const in6_addr& a, uint32_t scope, int port) {
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&la.sa);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_addr = a;
  sin6->sin6_scope_id = scope;
  sin6->sin6_port = htons(static_cast<uint16_t>(port));
  la.len = sizeof(sockaddr_in6);
}

// IPv6 addresses are bracketed so that the appended ":port" stays unambiguous.
std::string AddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  return std::string("[") + buf + "]";
}

// Hosts are tried in this order: empty, an IPv4 literal, a bracketed IPv6 literal with an optional
// zone, and then the resolver. A bracketed non-literal such as "[localhost]" reaches the resolver.
platform::Result<LocalAddr> ResolveHost(const HostPort& hp, int port) {
  LocalAddr la;
  const std::string& host = hp.host;
  if (host.empty()) {
    la.wildcard = true;
    in_addr any{};
    any.s_addr = htonl(INADDR_ANY);
    SetV4(la, any, port);
    // An empty host gives text such as ":80".
    la.text = PortSuffix(port);
    return la;
  }
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    SetV4(la, a4, port);
    la.wildcard = a4.s_addr == htonl(INADDR_ANY);
    la.text = host + PortSuffix(port);
    return la;
  }
  if (hp.bracketed) {
    std::string_view ip = host;
    std::string_view zone;
    if (auto pct = ip.find('%'); pct != std::string_view::npos) {
      zone = ip.substr(pct + 1);
      ip = ip.substr(0, pct);
    }
    in6_addr a6{};
    if (inet_pton(AF_INET6, std::string(ip).c_str(), &a6) == 1) {
      uint32_t scope = 0;
      // A numeric zone is used as the index ("%2" gives 2). Otherwise it is taken as an interface
      // name, and if_nametoindex gives 0 for an unknown one.
      if (!zone.empty()) {
        int64_t n = 0;
        if (ParsePort(zone, n) && n >= 0 && n <= UINT32_MAX)
          scope = static_cast<uint32_t>(n);
        else
          scope = if_nametoindex(std::string(zone).c_str());
      }
      SetV6(la, a6, scope, port);
      // "[::]" is a wildcard only without a zone. "[::%2]" binds as given.
      la.wildcard = IN6_IS_ADDR_UNSPECIFIED(&a6) && zone.empty();
      la.text = "[" + host + "]" + PortSuffix(port);
      return la;
    }
  }
  // A name: the system's resolver, preferring the first IPv4 address.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  // No service is passed. The port is filled in afterwards by SetV4 or SetV6.
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    int sys = 0;
    const std::string reason = platform::LookupFailureReason(rc, kNoSuchHost, &sys);
    return Error{"listen tcp: lookup " + host + ": " + reason, sys};
  }
  // The first IPv4 entry wins, then the first IPv6 entry. Other families are ignored.
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  if (pick == nullptr) {
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET6) {
        pick = ai;
        break;
      }
    }
  }
  // Results that hold neither family are reported as "no such host", with no system code.
  if (pick == nullptr) {
    freeaddrinfo(res);
    return Error{"listen tcp: lookup " + host + ": " + std::string(kNoSuchHost), 0};
  }
  if (pick->ai_family == AF_INET) {
    SetV4(la, reinterpret_cast<const sockaddr_in*>(pick->ai_addr)->sin_addr, port);
  } else {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(pick->ai_addr);
    SetV6(la, s6->sin6_addr, s6->sin6_scope_id, port);
  }
  freeaddrinfo(res);
  la.text = AddrText(reinterpret_cast<const sockaddr*>(&la.sa)) + PortSuffix(port);
  return la;
}

Error StepError(const LocalAddr& la, std::string_view step, int err) {
  std::string text = "listen tcp ";
  text += la.text;
  text += ": ";
  text.append(step);
  text += ": ";
  text += platform::SysErrorText(err);
  return Error{std::move(text), err};
}

// Only the bytes the system reported are copied. The endpoint's family and port come from those
// bytes.
asio::ip::tcp::endpoint EndpointOf(const sockaddr_storage& ss, SockLen len) {
  asio::ip::tcp::endpoint ep;
  std::memcpy(ep.data(), &ss,
              std::min<std::size_t>(static_cast<std::size_t>(len), sizeof(sockaddr_storage)));
  return ep;
}

class Workers {
 public:
  Workers() {
    unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency may report 0, which would otherwise leave the pool empty.
    if (n == 0) n = 1;
    // A concurrency hint of 1 matches how each context is used: one thread runs it.
    for (unsigned i = 0; i < n; ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));
    for (auto& ctx : contexts_) {
      std::thread([c = ctx.get()] {
        // The guard keeps run() from returning while no connection is queued.
        auto guard = asio::make_work_guard(*c);
        PrepareRecvRing(c->get_executor());
        for (;;) {
          try {
            // run() returns normally only once the context stops. If an exception escapes, it is
            // swallowed and run() is called again on the same context.
            c->run();
            return;
          } catch (...) {
            // A fault outside any handler must not take the other connections down with it.
          }
        }
      }).detach();
    }
  }
  asio::io_context& Next() {
    // Relaxed order is enough because only the spread matters. With 4 contexts, successive calls
    // pick 0, 1, 2, 3, 0, and so on.
    auto i = next_.fetch_add(1, std::memory_order_relaxed);
    return *contexts_[i % contexts_.size()];
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace

// The split happens at the last colon. "[::1]:80" gives host "::1" with bracketed set, ":80" gives
// an empty host, "::1:80" has too many colons, "a%b:80" is missing brackets, and "[::1]x:80" is
// missing its port.
platform::Result<HostPort> SplitHostPort(std::string_view addr) {
  auto fail = [&](std::string_view reason) { return AddressError(addr, reason); };
  const auto i = addr.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  HostPort hp;
  std::size_t j = 0, k = 0;
  if (!addr.empty() && addr[0] == '[') {
    const auto end = addr.find(']');
    if (end == std::string_view::npos) return fail(kMissingBracket);
    if (end + 1 == addr.size()) return fail(kMissingPort);
    // "[::1]:80:90" gives too many colons here, because its last colon is not the one right after
    // "]".
    if (end + 1 != i) {
      // Either "]" is followed by something other than ":", or more colons come after it.
      return fail(addr[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    hp.host = std::string(addr.substr(1, end - 1));
    hp.bracketed = true;
    j = 1;
    k = end + 1;
  } else {
    hp.host = std::string(addr.substr(0, i));
    if (hp.host.find(':') != std::string::npos) return fail(kTooManyColons);
    if (hp.host.find('%') != std::string::npos) return fail(kMissingBrackets);
  }
  // j and k skip past the accepted brackets, so any other bracket fails. For example, "a[b:80"
  // gives unexpected '['.
  if (addr.find('[', j) != std::string_view::npos) return fail(kUnexpectedOpen);
  if (addr.find(']', k) != std::string_view::npos) return fail(kUnexpectedClose);
  // The port text is not checked here. "host:" gives "", which ParsePort later rejects.
  hp.port = std::string(addr.substr(i + 1));
  return hp;
}

// The target's own socket is closed first, and the source is left empty so that only one object
// holds fd.
ListenSocket& ListenSocket::operator=(ListenSocket&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = platform::kNoSocket;
  }
  return *this;
}

void ListenSocket::Close() {
  if (fd_ != platform::kNoSocket) CloseSocket(fd_);
  fd_ = platform::kNoSocket;
}

std::string ListenSocket::LocalAddress() const {
  sockaddr_storage ss{};
  SockLen len = sizeof ss;
  if (fd_ == platform::kNoSocket || getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return "";
  auto ep = EndpointOf(ss, len);
  std::string out =
      ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
  return out + PortSuffix(ep.port());
}

// This returns -1 on the same failures. After binding port 0, it reports the port the system
// chose.
int ListenSocket::LocalPort() const {
  sockaddr_storage ss{};
  SockLen len = sizeof ss;
  if (fd_ == platform::kNoSocket || getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return -1;
  return EndpointOf(ss, len).port();
}

platform::Result<ListenSocket> OpenListener(std::string_view addr) {
  if (int err = 0; !platform::SocketsReady(&err)) {
    return Error{"listen tcp: " + platform::SyscallError("WSAStartup", err).text, err};
  }
  auto split = SplitHostPort(addr);
  if (!split) return split.error();
  int64_t port = 0;
  // Port 0 is allowed and lets the system choose. The error text uses the port string as the
  // address, as in "listen tcp: address 99999: invalid port".
  if (!ParsePort(split->port, port) || port < 0 || port > 65535) {
    return AddressError(split->port, kInvalidPort);
  }
  auto resolved = ResolveHost(*split, static_cast<int>(port));
  if (!resolved) return resolved.error();
  LocalAddr& la = *resolved;

  SocketHandle fd = platform::kNoSocket;
  // If either the IPv6 socket or the option fails, fd stays empty, and the plain socket below is
  // opened for la's family, which is IPv4 any.
  if (la.wildcard) {
    // One dual-stack IPv6 socket serves IPv4 clients too, where the system has IPv6.
    fd = platform::OpenStreamSocket(AF_INET6);
    if (fd != platform::kNoSocket) {
      if (!platform::SetSocketOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0)) {
        CloseSocket(fd);
        fd = platform::kNoSocket;
      } else {
        const int p = static_cast<int>(port);
        // SetV6 is reused on a copy, and only sa and len are copied back, so the text (e.g. ":80")
        // and the wildcard flag stay the same.
        LocalAddr v6 = la;
        v6.sa = {};
        SetV6(v6, in6addr_any, 0, p);
        la.sa = v6.sa;
        la.len = v6.len;
      }
    }
  }
  if (fd == platform::kNoSocket) {
    fd = platform::OpenStreamSocket(la.sa.ss_family);
    if (fd == platform::kNoSocket) return StepError(la, "socket", LastSocketError());
  }
  // From here on, sock holds fd.
  ListenSocket sock(fd);
  if (!platform::AllowAddressReuse(fd)) return StepError(la, "setsockopt", LastSocketError());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&la.sa), la.len) != 0) {
    return StepError(la, "bind", LastSocketError());
  }
  if (::listen(fd, platform::ListenBacklog()) != 0)
    return StepError(la, "listen", LastSocketError());
  return sock;
}

// 5 gives "5ms", 1000 gives "1s", 2000 gives "2s", and 1500 gives "1500ms".
std::string FormatDelay(int delay_ms) {
  if (delay_ms >= 1000 && delay_ms % 1000 == 0) return std::to_string(delay_ms / 1000) + "s";
  return std::to_string(delay_ms) + "ms";
}

namespace {
Workers& Pool() {
  // C++ initializes this once even if callers race. Because it is never deleted, the contexts stay
  // valid for the detached threads.
  static Workers* workers = new Workers();  // lives for the process; threads never join
  return *workers;
}
}  // namespace

asio::io_context& NextWorker() { return Pool().Next(); }

namespace {

std::string AcceptText(const std::string& local, int err) {
  std::string text = "accept tcp " + local + ": ";
  text += platform::kAcceptCall;
  text += ": ";
  text += platform::SysErrorText(err);
  return text;
}

// Gives an accepted connection to the next worker.
void HandOver(SocketHandle fd, const sockaddr_storage& peer, SockLen peer_len,
              const ConnectionStarter& start) {
  asio::io_context& worker = NextWorker();
  asio::ip::tcp::socket socket(worker);
  std::error_code ec;
  // The socket's protocol is taken from the peer's family, so peers on a dual-stack socket arrive
  // as IPv6.
  const auto family = peer.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  socket.assign(family, fd, ec);
  // No socket owns fd after a failed assign, so it is closed here and the connection is dropped.
  if (ec) {
    CloseSocket(fd);
    return;
  }
  // start runs on the accepting thread and must pass the work on to worker.
  start(std::move(socket), worker, EndpointOf(peer, peer_len));
}

}  // namespace

platform::Error AcceptLoop(ListenSocket& listener, const ConnectionStarter& start) {
  // The workers exist before the first accept, so that running out of descriptors later never
  // meets their creation.
  try {
    // Creating the pool can throw, for example when a thread cannot be started. The listener is
    // then closed and the message is returned.
    Pool();
  } catch (const std::exception& e) {
    listener.Close();
    return Error{e.what(), 0};
  }
  // Taken once: the address does not change, and the socket may be gone when the loop ends.
  const std::string local = listener.LocalAddress();
  int delay_ms = 0;
  for (;;) {
    sockaddr_storage peer{};
    SockLen peer_len = sizeof peer;
    const Accepted got = platform::AcceptConnection(listener.fd(), &peer, &peer_len);
    if (got.kind == Accepted::kConnection) {
      // A success resets the back-off, so the next temporary error waits 5 ms again.
      delay_ms = 0;
      HandOver(got.fd, peer, peer_len, start);
      continue;
    }
    // A pass-over is skipped with no delay, and the back-off is left as it was.
    if (got.kind == Accepted::kPassOver) continue;
    std::string text = AcceptText(local, got.error);
    if (got.kind == Accepted::kTemporary) {
      // The waits run 5, 10, 20, 40, 80, 160, 320, 640 and then 1000 ms. The log line ends with,
      // for example, "; retrying in 5ms".
      delay_ms = delay_ms == 0 ? kFirstDelayMs : delay_ms * 2;
      if (delay_ms > kMaxDelayMs) delay_ms = kMaxDelayMs;
      std::string line(kAcceptErrorFormat);
      line += text;
      line += kRetryingIn;
      line += FormatDelay(delay_ms);
      platform::LogMessage(line);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      continue;
    }
    // Any other outcome is fatal, and the error carries the accept call's system code.
    listener.Close();
    return Error{std::move(text), got.error};
  }
}

}  // namespace velmora::httpserver
