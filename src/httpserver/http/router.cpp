#include "httpserver/http/router.h"

#include <cstddef>
#include <cstdint>

#include "base/encoding.h"
#include "platform/paths.h"

namespace velmora::httpserver {

namespace {

constexpr std::string_view kNotFoundText = "404 page not found";
constexpr std::string_view kMovedPermanently = "Moved Permanently";
// Body bytes of an "OPTIONS *" request that are read and thrown away; a longer body closes the
// connection.
constexpr std::size_t kOptionsBodyLimit = 4096;

bool IsAscii(unsigned char c) { return c < 0x80; }

std::string EscapeHighBytes(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  platform::AppendPercentEscaped(in, IsAscii, platform::HexCase::kLower, out);
  return out;
}

std::string HtmlEscape(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  platform::AppendHtmlEscaped(in, out);
  return out;
}

// The request target written anew with the cleaned path, before high bytes are escaped.
std::string RedirectTarget(const Request& r, std::string_view cleaned) {
  std::string target;
  if (!r.url.scheme.empty()) {
    target += r.url.scheme;
    target += "://";
    if (r.url.has_user_info) {
      target += r.url.user_info;
      target += '@';
    }
    target += r.url.host;
  }
  platform::AppendPathEscaped(cleaned, target);
  if (r.url.force_query) {
    target += '?';
    target += r.url.raw_query;
  }
  return target;
}

asio::awaitable<void> CleanPathRedirect(ReplyWriter& w, const Request& r, std::string cleaned) {
  const std::string target = RedirectTarget(r, cleaned);
  w.header().Set(field::kLocation, EscapeHighBytes(target));
  w.WriteStatus(301);
  if (r.method == "GET") {
    std::string body = "<a href=\"";
    body += HtmlEscape(target);
    body += "\">";
    body += kMovedPermanently;
    body += "</a>.\n\n";
    co_await w.Write(body);
  }
}

// The refusal of the target "*" (but for "OPTIONS *", which Dispatch answers).
asio::awaitable<void> RefuseAsterisk(ReplyWriter& w, const Request& r) {
  if (r.ProtoAtLeast(1, 1)) w.header().Set(field::kConnection, "close");
  w.WriteStatus(400);
  co_return;
}

bool PatternMatches(std::string_view pattern, std::string_view path) {
  if (pattern.empty()) return false;
  if (pattern.back() != '/') return pattern == path;
  return path.substr(0, pattern.size()) == pattern;
}

asio::awaitable<void> OptionsReply(ReplyWriter& w, Request& r) {
  w.header().Set(field::kContentLength, "0");
  if (r.DeclaresBody() && r.body != nullptr) {
    // One byte past the limit tells a body that is too long from one that just fits.
    char buf[kOptionsBodyLimit + 1];
    std::size_t total = 0;
    while (total <= kOptionsBodyLimit) {
      auto [n, ec] = co_await r.body->Read(buf, sizeof buf - total);
      if (ec || n == 0) break;
      total += n;
    }
    if (total > kOptionsBodyLimit) {
      w.header().Set(field::kConnection, "close");
      r.half_close_after_reply = true;
    }
  }
  w.WriteStatus(200);
}

}  // namespace

std::string CleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  if (platform::IsCleanRootedPath(path, true)) return std::string(path);
  return platform::CleanRootedPath(path, true);
}

void Router::Handle(std::string pattern, std::shared_ptr<Handler> handler) {
  patterns_.emplace_back(std::move(pattern), std::move(handler));
}

// Not a coroutine: a request that reaches a handler carries no frame of the router's or of the
// prefix stripping, only the handler's own. The other outcomes are coroutines of their own.
asio::awaitable<void> Router::Serve(ReplyWriter& w, Request& r) {
  if (r.target == "*") return RefuseAsterisk(w, r);
  if (r.method != "CONNECT" && !platform::IsCleanRootedPath(r.url.path, true)) {
    std::string cleaned = CleanRequestPath(r.url.path);
    if (cleaned != r.url.path) return CleanPathRedirect(w, r, std::move(cleaned));
  }
  Handler* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& [pattern, handler] : patterns_) {
    if (pattern.size() > best_len && PatternMatches(pattern, r.url.path)) {
      best = handler.get();
      best_len = pattern.size();
    }
  }
  if (best == nullptr) return ErrorReply(w, kNotFoundText, 404);
  return best->Serve(w, r);
}

asio::awaitable<void> StripPrefix::Serve(ReplyWriter& w, Request& r) {
  if (r.url.path.compare(0, prefix_.size(), prefix_) == 0) r.url.path.erase(0, prefix_.size());
  return inner_->Serve(w, r);
}

asio::awaitable<HandlerFault> Dispatch(ReplyWriter& w, Request& r, Handler& router,
                                       std::string_view unknown) {
  HandlerFault fault;
  try {
    if (r.method == "OPTIONS" && r.target == "*") {
      co_await OptionsReply(w, r);
    } else {
      co_await router.Serve(w, r);
    }
  } catch (const std::exception& e) {
    fault.happened = true;
    fault.text = e.what();
  } catch (...) {
    fault.happened = true;
    fault.text = unknown;
  }
  co_return fault;
}

}  // namespace velmora::httpserver
