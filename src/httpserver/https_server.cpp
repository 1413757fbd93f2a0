#include "httpserver/https_server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cstdlib>
#include <string>

#include "httpserver/http1/http1_server.h"
#include "httpserver/http2/http2.h"
#include "httpserver/net/listener.h"
#include "httpserver/tls/certificates.h"
#include "httpserver/tls/tls_stream.h"
#include "platform/log.h"

namespace velmora::httpserver {
namespace {

constexpr const char* kDebugVariable = "VELMORA_DEBUG";
constexpr std::string_view kHttp2Off = "http2server=0";
constexpr std::string_view kHandshakeError = "http: TLS handshake error from ";

}  // namespace

bool Http2Enabled(const char* debug_settings) {
  return debug_settings == nullptr ||
         std::string_view(debug_settings).find(kHttp2Off) == std::string_view::npos;
}

asio::awaitable<void> ServeTlsConnection(asio::ip::tcp::socket socket,
                                         std::shared_ptr<const TlsContext> context,
                                         Handler& handler) {
  TlsStream stream(std::move(socket), context);
  if (auto err = co_await stream.Handshake()) {
    platform::LogMessage(std::string(kHandshakeError) + stream.RemoteAddress() + ": " + err->text);
    co_return;  // closed without a close-notify: the handshake never completed
  }
  const std::string proto = stream.Protocol();
  if (proto.empty() || proto == "http/1.1" || proto == "http/1.0") {
    co_await ServeHttp1(stream, handler);
  } else if (proto == "h2" && context->http2()) {
    co_await ServeHttp2(stream, stream.State(), handler);
  }
  co_await stream.Close();
}

platform::Error ListenAndServeTLS(std::string_view addr, std::string_view cert_file,
                                  std::string_view key_file, Handler& handler) {
  InstallTlsAllocator();
  const bool http2 = Http2Enabled(std::getenv(kDebugVariable));
  auto context = TlsContext::Make(http2);
  if (!context) return context.error();
  auto pair = LoadCertificatePair(cert_file, key_file);
  if (!pair) return pair.error();
  if (auto err = (*context)->UseCertificate(*pair)) return *err;
  std::shared_ptr<const TlsContext> shared = *context;

  auto listener = OpenListener(addr);
  if (!listener) return listener.error();
  return AcceptLoop(*listener, [&handler, shared](asio::ip::tcp::socket socket,
                                                  asio::io_context& worker) {
    asio::co_spawn(worker, ServeTlsConnection(std::move(socket), shared, handler), asio::detached);
  });
}

}  // namespace velmora::httpserver
