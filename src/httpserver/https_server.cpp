/*
 * Serves HTTPS by running each accepted connection's TLS handshake on a worker coroutine and then
 * choosing a protocol from what the handshake negotiated. HTTP/2 runs to its end inside that
 * coroutine, then the stream is closed. An HTTP/1.x connection becomes a heap object with no
 * coroutine while idle: ServeReady owns it while there is data, then releases it into an idle
 * wait, and when that wait ends (Arrived or Readable) a new ServeReady starts. ListenAndServeTLS
 * builds the TLS context and loads the certificates before it opens the listener and enters the
 * shared accept loop.
 */
#include "httpserver/https_server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cstdlib>
#include <memory>
#include <string>

#include "httpserver/http1/http1_server.h"
#include "httpserver/http2/http2.h"
#include "httpserver/net/listener.h"
#include "httpserver/net/recv_waits.h"
#include "httpserver/tls/certificates.h"
#include "httpserver/tls/tls_stream.h"
#include "platform/log.h"

namespace velmora::httpserver {
namespace {

constexpr const char* kDebugVariable = "VELMORA_DEBUG";
constexpr std::string_view kHttp2Off = "http2server=0";
constexpr std::string_view kHandshakeError = "http: TLS handshake error from ";

}  // namespace

// A null pointer (the variable is unset) means enabled. Any substring match disables HTTP/2, so
// "x=1,http2server=0" turns it off.
bool Http2Enabled(const char* debug_settings) {
  return debug_settings == nullptr ||
         std::string_view(debug_settings).find(kHttp2Off) == std::string_view::npos;
}

namespace {

struct TlsHttp1Connection;
void ServeTlsHttp1(TlsHttp1Connection* c);

// An HTTP/1.x connection over TLS. While it is idle it has no coroutine, as a plain one has
// none: only this object and its wait (IdleWaiter), whose end starts one.
struct TlsHttp1Connection final : IdleWaiter {
  TlsHttp1Connection(std::unique_ptr<TlsStream> s, Handler& handler)
      : stream(std::move(s)), http(*stream, handler) {}

  // A completed receive is handed to the stream. Any error from it marks the connection failed,
  // and the new ServeReady then only closes it.
  void Arrived(const platform::RecvRing::Completion& c) override {
    failed = static_cast<bool>(stream->TakeReceived(c));
    ServeTlsHttp1(this);
  }
  // This is a readiness-only wake: no data comes with it, and only the error code matters.
  void Readable(std::error_code ec) override {
    failed = static_cast<bool>(ec);
    ServeTlsHttp1(this);
  }

  std::unique_ptr<TlsStream> stream;
  Http1Connection http;
  bool failed = false;  // the last wait ended in an error: the connection closes
};

// Serves while there is something to read; owns c until it waits again or closes.
asio::awaitable<void> ServeReady(TlsHttp1Connection* c) {
  // Ownership comes back to this coroutine: every exit deletes c unless ownership has been
  // released first.
  std::unique_ptr<TlsHttp1Connection> owner(c);
  while (!c->failed) {
    // A false result means the HTTP layer has finished with the connection, and owner deletes c.
    if (!co_await c->http.ServeReady()) co_return;  // closed
    bool readable = false;
    // readable tells whether data are already buffered, so the loop keeps serving instead of
    // waiting. An error skips to the close.
    if (auto ec = co_await c->stream->SettleBeforeWait(readable)) break;
    if (!readable) {
      // Release comes before WaitIdle because the end of that wait starts another ServeReady that
      // takes ownership. After WaitIdle, c is not touched again.
      owner.release();
      c->WaitIdle(c->stream->socket());
      co_return;
    }
  }
  // This is reached after a failed wait or a settle error. Once TLS is closed, owner deletes c.
  co_await c->stream->Close();
}

void ServeTlsHttp1(TlsHttp1Connection* c) {
  // The result is detached: nothing awaits it, and the coroutine owns c for as long as it runs.
  asio::co_spawn(c->stream->socket().get_executor(), ServeReady(c), asio::detached);
}

}  // namespace

asio::awaitable<void> ServeTlsConnection(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                         std::shared_ptr<const TlsContext> context,
                                         Handler& handler) {
  // On the heap: an HTTP/1.x connection outlives this coroutine.
  auto stream = std::make_unique<TlsStream>(std::move(socket), context, peer);
  // A failed handshake yields an error, which is logged together with the peer's address.
  if (auto err = co_await stream->Handshake()) {
    platform::LogMessage(std::string(kHandshakeError) + stream->RemoteAddress() + ": " + err->text);
    co_return;  // closed without a close-notify: the handshake never completed
  }
  const std::string proto = stream->Protocol();
  // An empty protocol means none was negotiated, which is served as HTTP/1.x.
  if (proto.empty() || proto == "http/1.1" || proto == "http/1.0") {
    bool readable = false;
    // Settling first lets a request that arrived with the handshake be served at once instead of
    // waiting for readiness.
    const bool failed = static_cast<bool>(co_await stream->SettleBeforeWait(readable));
    // From here, c is owned either by ServeTlsHttp1's coroutine or by its idle wait.
    auto* c = new TlsHttp1Connection(std::move(stream), handler);
    c->failed = failed;
    if (failed || readable) {
      ServeTlsHttp1(c);
    } else {
      c->WaitIdle(c->stream->socket());
    }
    co_return;
  }
  // "h2" is served only if the context was made with HTTP/2. Otherwise it falls through to the
  // close, as any unknown protocol does.
  if (proto == "h2" && context->http2()) {
    co_await ServeHttp2(*stream, stream->State(), handler);
  }
  co_await stream->Close();
}

platform::Error ListenAndServeTLS(std::string_view addr, std::string_view cert_file,
                                  std::string_view key_file, Handler& handler) {
  InstallTlsAllocator();
  // getenv returns null when the variable is unset, which leaves HTTP/2 on.
  const bool http2 = Http2Enabled(std::getenv(kDebugVariable));
  auto context = TlsContext::Make(http2);
  if (!context) return context.error();
  auto pair = LoadCertificatePair(cert_file, key_file);
  if (!pair) return pair.error();
  if (auto err = (*context)->UseCertificate(*pair)) return *err;
  // Each connection coroutine receives its own shared copy, which keeps the context alive while it
  // runs.
  std::shared_ptr<const TlsContext> shared = *context;

  // The listener opens only after the certificates load, so bad files fail without binding a port.
  auto listener = OpenListener(addr);
  if (!listener) return listener.error();
  return AcceptLoop(
      *listener, [&handler, shared](asio::ip::tcp::socket socket, asio::io_context& worker,
                                    const asio::ip::tcp::endpoint& peer) {
        // This runs on the accepting thread and moves the work onto the chosen worker. handler is
        // captured by reference and must outlive every connection.
        asio::co_spawn(worker, ServeTlsConnection(std::move(socket), peer, shared, handler),
                       asio::detached);
      });
}

}  // namespace velmora::httpserver
