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

// A plain connection. While it is idle it has no coroutine: only this object and its wait
// (IdleWaiter), whose end starts one.
struct PlainConnection final : IdleWaiter {
  PlainConnection(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer,
                  Handler& handler)
      : stream(std::move(socket), peer), http(stream, handler) {}

  void Arrived(const platform::RecvRing::Completion& c) override {
    stream.Preload(c.data, c.result, c.buffer);
    Serve(this);
  }
  void Readable(std::error_code ec) override {
    if (ec) {
      delete this;  // closes the socket
      return;
    }
    Serve(this);
  }

  TcpStream stream;
  Http1Connection http;
};

// Owns c for as long as it runs; hands it to the next wait when the connection stays open.
asio::awaitable<void> ServeReady(PlainConnection* c) {
  const bool idle = co_await c->http.ServeReady();
  if (idle) {
    c->WaitIdle(c->stream.socket());
  } else {
    delete c;
  }
}

void Serve(PlainConnection* c) {
  asio::co_spawn(c->stream.socket().get_executor(), ServeReady(c), asio::detached);
}

}  // namespace

platform::Error ListenAndServe(std::string_view addr, Handler& handler) {
  auto listener = OpenListener(addr);
  if (!listener) return listener.error();
  return AcceptLoop(*listener, [&handler](asio::ip::tcp::socket socket, asio::io_context& worker,
                                          const asio::ip::tcp::endpoint& peer) {
    auto* c = new PlainConnection(std::move(socket), peer, handler);
    asio::post(worker, [c] { c->WaitIdle(c->stream.socket()); });
  });
}

}  // namespace velmora::httpserver
