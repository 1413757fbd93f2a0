#include "httpserver/http1/plain_server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <memory>

#include "httpserver/http1/http1_server.h"
#include "httpserver/net/listener.h"
#include "httpserver/net/recv_waits.h"
#include "httpserver/net/tcp_stream.h"

namespace velmora::httpserver {
namespace {

struct PlainConnection;
void Serve(PlainConnection* c);
void WaitForReadiness(PlainConnection* c);

// A plain connection. While it is idle it has no coroutine: only this object and a receive
// armed on the worker's ring (or, without a ring, a wait for readability), whose completion
// starts one.
struct PlainConnection final : RecvWaiter {
  PlainConnection(asio::ip::tcp::socket socket, Handler& handler)
      : stream(std::move(socket)), http(stream, handler) {}

  void Received(const platform::RecvRing::Completion& c) override {
    if (c.again) {
      WaitForReadiness(this);
      return;
    }
    stream.Preload(c.data, c.result, c.buffer);
    Serve(this);
  }

  TcpStream stream;
  Http1Connection http;
};

void WaitThenServe(PlainConnection* c);

// Owns c for as long as it runs; hands it to the next wait when the connection stays open.
asio::awaitable<void> ServeReady(PlainConnection* c) {
  const bool idle = co_await c->http.ServeReady();
  if (idle) {
    WaitThenServe(c);
  } else {
    delete c;
  }
}

// Owns c until the wait completes.
// The completion of an idle connection's wait. Its operation is allocated exactly to size:
// asio's default recycling would let it keep a larger block cached from a busier operation
// for as long as the connection stays idle.
struct IdleWaitDone {
  using allocator_type = std::allocator<void>;
  allocator_type get_allocator() const noexcept { return {}; }

  void operator()(std::error_code ec) const {
    if (ec) {
      delete c;  // closes the socket
      return;
    }
    Serve(c);
  }
  PlainConnection* c;
};

void Serve(PlainConnection* c) {
  asio::co_spawn(c->stream.socket().get_executor(), ServeReady(c), asio::detached);
}

void WaitForReadiness(PlainConnection* c) {
  c->stream.socket().async_wait(asio::socket_base::wait_read, IdleWaitDone{c});
}

void WaitThenServe(PlainConnection* c) {
  auto& socket = c->stream.socket();
  if (!ArmRecv(socket.get_executor(), socket.native_handle(), c)) WaitForReadiness(c);
}

}  // namespace

platform::Error ListenAndServe(std::string_view addr, Handler& handler) {
  auto listener = OpenListener(addr);
  if (!listener) return listener.error();
  return AcceptLoop(*listener, [&handler](asio::ip::tcp::socket socket, asio::io_context& worker) {
    auto* c = new PlainConnection(std::move(socket), handler);
    asio::post(worker, [c] { WaitThenServe(c); });
  });
}

}  // namespace velmora::httpserver
