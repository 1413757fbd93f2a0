/*
 * Starts a loopback HTTP/1.x server and pairs it with a blocking raw-socket client, so tests can
 * send exact bytes and compare exact replies. TestServer binds to port 0, so the system picks a
 * free port, and reads the choice back. It then spawns an accept loop and runs its io_context on
 * one thread. Each accepted socket gets a coroutine that alternates between waiting for
 * readability and calling Http1Connection::ServeReady. Client polls with a time-out before every
 * recv and records in closed_ whether the server ended the stream. MaskDate blanks the changing
 * Date value so whole replies compare equal.
 */
#pragma once
// A loopback HTTP/1.x server running an Http1Connection per connection on its own thread with a
// test handler, and a blocking client that talks raw bytes to it.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "../test_sockets.h"
#include "httpserver/http1/http1_server.h"
#include "httpserver/net/tcp_stream.h"

namespace velmora::httpserver::testing {

using HandlerFn = std::function<asio::awaitable<void>(ReplyWriter&, Request&)>;

class FnHandler : public Handler {
 public:
  explicit FnHandler(HandlerFn fn) : fn_(std::move(fn)) {}
  // Forwards each request to the wrapped callable and finishes when the awaitable it returns
  // finishes.
  asio::awaitable<void> Serve(ReplyWriter& w, Request& r) override { co_await fn_(w, r); }

 private:
  HandlerFn fn_;
};

class TestServer {
 public:
  // The acceptor is constructed after handler_ and ctx_ because members are initialised in
  // declaration order, and it needs ctx_. Port 0 lets the system choose the port.
  explicit TestServer(HandlerFn fn)
      : handler_(std::move(fn)),
        acceptor_(ctx_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(ctx_, AcceptForever(), asio::detached);
    // The thread starts last, after the port is known and the accept loop is queued, so ctx_.run()
    // has work from the start.
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~TestServer() {
    // stop() makes run() return on the server thread, and join() waits for that before any member
    // is destroyed.
    ctx_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  asio::awaitable<void> AcceptForever() {
    for (;;) {
      auto [ec, socket] =
          co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      // Any accept error ends the loop for good, and no later connection is accepted.
      if (ec) co_return;
      socket.non_blocking(true);
      asio::co_spawn(ctx_, Serve(std::move(socket)), asio::detached);
    }
  }
  // The connection's whole life in one coroutine: wait until readable, serve what is there.
  asio::awaitable<void> Serve(asio::ip::tcp::socket socket) {
    // The peer address has to be taken before the socket is moved into the stream.
    const auto peer = socket.remote_endpoint();
    TcpStream stream(std::move(socket), peer);
    Http1Connection connection(stream, handler_);
    for (;;) {
      // A failed wait falls through to Close below, while ServeReady returning false leaves the
      // coroutine without reaching that Close.
      if (auto ec = co_await stream.WaitReadable(); ec) break;
      if (!co_await connection.ServeReady()) co_return;
    }
    co_await stream.Close();
  }

  FnHandler handler_;
  // Declared before acceptor_ so it is built first and destroyed after it. handler_ outlives both
  // because it comes first.
  asio::io_context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  int port_ = 0;
};

// A blocking loopback client with a receive time-out.
class Client {
 public:
  // A failed connect is only recorded in connected_, and the descriptor is kept and configured
  // anyway. TCP_NODELAY sends small test writes at once instead of batching them.
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  }
  ~Client() {
    if (fd_ != kNoClientSocket) CloseClientSocket(fd_);
  }
  bool connected() const { return connected_; }
  ClientSocket fd() const { return fd_; }

  // Loops over partial sends. It returns false on the first error or zero-byte send, and bytes
  // already sent stay sent.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), static_cast<int>(bytes.size()), kClientSendFlags);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // A half-close: the server sees the end of the request stream while this client can still read
  // the reply.
  void ShutdownSend() { ::shutdown(fd_, kClientShutWrite); }

  // Everything until the server closes (or the time-out passes; closed() tells which).
  std::string ReadToClose(int timeout_ms = 3000) {
    // Each poll waits up to timeout_ms afresh, so a reply that keeps trickling in can take longer
    // than timeout_ms in total. A time-out or poll error returns with closed_ false; recv
    // returning 0 or less sets it true.
    std::string out;
    closed_ = false;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (PollClient(&p, timeout_ms) <= 0) return out;
      char buf[65536];
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Exactly the bytes that arrive within the time-out, without waiting for a close.
  std::string ReadFor(int timeout_ms) {
    std::string out;
    closed_ = false;
    // Unlike ReadToClose, one deadline covers the whole call, and each poll waits only for what is
    // left of it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return out;
      pollfd p{fd_, POLLIN, 0};
      if (PollClient(&p, static_cast<int>(left)) <= 0) return out;
      char buf[65536];
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Reads until n bytes arrived, the server closed, or the time-out passed.
  std::string ReadAtLeast(std::size_t n, int timeout_ms = 3000) {
    // The time-out applies to each wait, not the whole call. One recv can take up to 64 KiB, so
    // the result can be longer than n.
    std::string out;
    closed_ = false;
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (PollClient(&p, timeout_ms) <= 0) return out;
      char buf[65536];
      const auto got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) {
        closed_ = true;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  bool closed() const { return closed_; }

 private:
  ClientSocket fd_ = kNoClientSocket;
  bool connected_ = false;
  bool closed_ = false;
};

// The reply head with its "Date" value replaced by "D", for exact comparisons.
inline std::string MaskDate(std::string s) {
  // The search needs the preceding CRLF, so a head that begins with "Date: " is left alone. For
  // example "\r\nDate: X Y\r\n" becomes "\r\nDate: D\r\n"; 8 is the length of "\r\nDate: ".
  // Restarting at start skips past the inserted "D". A Date line with no CRLF after it ends the
  // loop unchanged.
  std::size_t at = 0;
  while ((at = s.find("\r\nDate: ", at)) != std::string::npos) {
    const std::size_t start = at + 8;
    const std::size_t end = s.find("\r\n", start);
    if (end == std::string::npos) break;
    s.replace(start, end - start, "D");
    at = start;
  }
  return s;
}

}  // namespace velmora::httpserver::testing
