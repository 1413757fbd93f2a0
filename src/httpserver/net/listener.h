#pragma once
// The listening socket and the accept loop, shared by plain HTTP and HTTPS.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/sockets.h"

namespace velmora::httpserver {

// The listen address split at its last ":" (the host without its brackets).
struct HostPort {
  std::string host;
  std::string port;
  bool bracketed = false;
};
// Splits "host:port"; the error text is one of the six reasons ("missing port in address", ...).
platform::Result<HostPort> SplitHostPort(std::string_view addr);

// An open, listening TCP socket (blocking; the accept loop owns the calling thread).
class ListenSocket {
 public:
  ListenSocket() = default;
  explicit ListenSocket(platform::SocketHandle fd) : fd_(fd) {}
  ListenSocket(ListenSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = platform::kNoSocket; }
  ListenSocket& operator=(ListenSocket&& o) noexcept;
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;
  ~ListenSocket() { Close(); }

  platform::SocketHandle fd() const { return fd_; }
  void Close();
  // The local address as the system reports it: "127.0.0.1:8889", "[::]:8889".
  std::string LocalAddress() const;
  // The port the system bound (useful after port 0).
  int LocalPort() const;

 private:
  platform::SocketHandle fd_ = platform::kNoSocket;
};

// Opens the listening socket on addr ("host:port"): address, port, lookup and socket-step texts
// ("listen tcp: address ...", "listen tcp: lookup ...", "listen tcp ADDR: bind: ...").
platform::Result<ListenSocket> OpenListener(std::string_view addr);

// Receives each accepted connection (settings applied, registered with its worker) with the
// peer's address as accept gave it, on the accepting thread; it must only start work on the
// worker (e.g. co_spawn onto it).
using ConnectionStarter = std::function<void(asio::ip::tcp::socket, asio::io_context& worker,
                                             const asio::ip::tcp::endpoint& peer)>;

// Accepts on the calling thread until a failure that is not temporary; temporary ones are
// logged and retried after the back-off. Closes the socket and returns the failure.
platform::Error AcceptLoop(ListenSocket& listener, const ConnectionStarter& start);

// The worker an accepted connection goes to next (round robin over one io_context per hardware
// thread; the threads start on first use and run for the life of the process).
asio::io_context& NextWorker();

// The back-off delay as the log line writes it: "5ms" ... "640ms", "1s".
std::string FormatDelay(int delay_ms);

}  // namespace velmora::httpserver
