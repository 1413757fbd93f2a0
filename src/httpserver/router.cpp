/*
 * Routes each request. Dispatch answers "OPTIONS *" itself, and Router answers any other "*"
 * target with 400. A request whose path is not clean, other than CONNECT, is redirected with 301
 * to the cleaned path. Otherwise the longest matching registered pattern serves the request, or
 * 404 is sent when none matches. A pattern ending in '/' matches as a prefix, while any other
 * pattern must match the path exactly. StripPrefix removes a leading prefix before passing the
 * request on.
 */
#include "httpserver/router.h"

#include <cstddef>
#include <cstdint>

namespace velmora::httpserver {

namespace {

constexpr std::string_view kNotFoundText = "404 page not found";
constexpr std::string_view kMovedPermanently = "Moved Permanently";
// Body bytes of an "OPTIONS *" request that are read and thrown away; a longer body closes the
// connection.
constexpr std::size_t kOptionsBodyLimit = 4096;

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

// Whether cleaning would leave the path as it is: rooted, no "." or ".." element, no empty
// element but a trailing one.
bool IsCleanPath(std::string_view p) {
  // For example, "/a/b/" is clean, but "/a//b", "/a/./b" and "a/b" are not.
  if (p.empty() || p.front() != '/') return false;
  std::size_t i = 1;
  while (i < p.size()) {
    std::size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view element = p.substr(i, end - i);
    if (element.empty() || element == "." || element == "..") return false;
    i = end + 1;
  }
  return true;
}

void AppendEscapedPath(std::string& out, std::string_view path) {
  for (unsigned char c : path) {
    // A byte that is not kept is written as '%' followed by two uppercase hex digits, high nibble
    // first.
    if (IsPathByteKept(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
}

// Only bytes at 0x80 or above are escaped, in lowercase; for example, 0xC3 becomes "%c3".
std::string EscapeHighBytes(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(kLowerHex[c >> 4]);
      out.push_back(kLowerHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string HtmlEscape(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  AppendHtmlEscaped(in, out);
  return out;
}

// The request target written anew with the cleaned path, before high bytes are escaped.
std::string RedirectTarget(const Request& r, std::string_view cleaned) {
  // Scheme, user info and host are written only when the request carried a scheme. The query is
  // added only when force_query is set.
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
  AppendEscapedPath(target, cleaned);
  if (r.url.force_query) {
    target += '?';
    target += r.url.raw_query;
  }
  return target;
}

asio::awaitable<void> CleanPathRedirect(ReplyWriter& w, const Request& r,
                                        std::string_view cleaned) {
  const std::string target = RedirectTarget(r, cleaned);
  // Location carries the target with high bytes escaped, while the GET-only body carries it
  // HTML-escaped instead.
  w.header().Set("Location", EscapeHighBytes(target));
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

// For example, "/img/" matches "/img/" and "/img/a.png" but not "/img", while "/img" matches only
// "/img". An empty pattern never matches.
bool PatternMatches(std::string_view pattern, std::string_view path) {
  if (pattern.empty()) return false;
  if (pattern.back() != '/') return pattern == path;
  return path.substr(0, pattern.size()) == pattern;
}

asio::awaitable<void> OptionsReply(ReplyWriter& w, Request& r) {
  w.header().Set("Content-Length", "0");
  // The body is read only to be thrown away.
  if (r.DeclaresBody() && r.body != nullptr) {
    // One byte past the limit tells a body that is too long from one that just fits.
    char buf[kOptionsBodyLimit + 1];
    std::size_t total = 0;
    while (total <= kOptionsBodyLimit) {
      // Each read reuses the start of buf and asks for no more than remains. For example, after
      // 4000 bytes at most 97 more are requested, so the total stops at 4097.
      auto [ec, n] = co_await r.body->Read(buf, sizeof buf - total);
      if (ec || n == 0) break;
      total += n;
    }
    if (total > kOptionsBodyLimit) {
      w.header().Set("Connection", "close");
      // The reply carries Connection: close, and half_close_after_reply is set for a body longer
      // than the limit.
      r.half_close_after_reply = true;
    }
  }
  w.WriteStatus(200);
}

}  // namespace

// For example, "a/../../b/./c/" becomes "/b/c/": ".." above the root is dropped, "." and empty
// elements are skipped, and the trailing slash is kept.
std::string CleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  if (IsCleanPath(path)) return std::string(path);
  std::string out = "/";
  out.reserve(path.size() + 1);
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(i, end - i);
    i = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // Back to the "/" before the last element; nothing climbs above the root.
      const std::size_t slash = out.rfind('/');
      // When the only slash is the root, the output goes back to just "/".
      out.resize(slash == 0 ? 1 : slash);
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out.append(element);
  }
  if (path.back() == '/' && out.size() > 1) out.push_back('/');
  return out;
}

void Router::Handle(std::string pattern, std::shared_ptr<Handler> handler) {
  patterns_.emplace_back(std::move(pattern), std::move(handler));
}

asio::awaitable<void> Router::Serve(ReplyWriter& w, Request& r) {
  // Any "*" target that reaches here gets 400, plus Connection: close for HTTP/1.1 and later.
  if (r.target == "*") {
    if (r.ProtoAtLeast(1, 1)) w.header().Set("Connection", "close");
    w.WriteStatus(400);
    co_return;
  }
  // CONNECT paths are left as they are. Other paths are redirected only when cleaning actually
  // changes them.
  if (r.method != "CONNECT" && !IsCleanPath(r.url.path)) {
    const std::string cleaned = CleanRequestPath(r.url.path);
    if (cleaned != r.url.path) {
      co_await CleanPathRedirect(w, r, cleaned);
      co_return;
    }
  }
  Handler* best = nullptr;
  std::size_t best_len = 0;
  // Because only a strictly longer pattern replaces the current best, the earlier of two
  // equal-length matches wins; "/api/" beats "/" for "/api/x".
  for (const auto& [pattern, handler] : patterns_) {
    if (pattern.size() > best_len && PatternMatches(pattern, r.url.path)) {
      best = handler.get();
      best_len = pattern.size();
    }
  }
  if (best == nullptr) {
    co_await ErrorReply(w, kNotFoundText, 404);
    co_return;
  }
  co_await best->Serve(w, r);
}

asio::awaitable<void> StripPrefix::Serve(ReplyWriter& w, Request& r) {
  // A path that does not start with the prefix is passed on unchanged. For example, prefix "/api"
  // turns "/api/x" into "/x".
  if (r.url.path.compare(0, prefix_.size(), prefix_) == 0) r.url.path.erase(0, prefix_.size());
  co_await inner_->Serve(w, r);
}

asio::awaitable<void> Dispatch(ReplyWriter& w, Request& r, Handler& router) {
  // "OPTIONS *" is answered here with 200 before the router sees it, because the router would
  // answer "*" with 400.
  if (r.method == "OPTIONS" && r.target == "*") {
    co_await OptionsReply(w, r);
    co_return;
  }
  co_await router.Serve(w, r);
}

}  // namespace velmora::httpserver
