#include "httpserver/http1/http1_parser.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>

#include "base/encoding.h"

namespace velmora::httpserver {

namespace {

constexpr std::string_view kUnsupportedVersion = "unsupported protocol version";
constexpr std::string_view kMissingHost = "missing required Host header";
constexpr std::string_view kTooManyHosts = "too many Host headers";
constexpr std::string_view kMalformedHost = "malformed Host header";
constexpr std::string_view kInvalidHeaderName = "invalid header name";
constexpr std::string_view kInvalidHeaderValue = "invalid header value";

constexpr int64_t kMaxVersionNumber = 1000000;
// Past this many distinct names, grouping fields by name goes through a hash map instead of a
// linear scan, so a head full of distinct names costs linear time.
constexpr std::size_t kLinearFieldLimit = 32;
constexpr std::size_t kReservedFields = 64;

HeadResult Bad(std::string_view reason = {}) { return {HeadStatus::kBad, 0, reason}; }
HeadResult NeedMore() { return {HeadStatus::kNeedMore, 0, {}}; }

bool IsSpTab(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

using platform::LowerAscii;
constexpr auto& EqualFold = platform::EqualFoldAscii;

using platform::HexDigitValue;

std::string_view TrimSpTab(std::string_view s) {
  return platform::TrimBlanks(s, platform::Blanks::kSpaceTab);
}

std::string_view TrimSpace(std::string_view s) {
  return platform::TrimBlanks(s, platform::Blanks::kAsciiSpace);
}

// The line [start, lf) without the CR right before its LF.
std::string_view LineBefore(std::string_view buf, std::size_t start, std::size_t lf) {
  std::size_t end = lf;
  if (end > start && buf[end - 1] == '\r') --end;
  return buf.substr(start, end - start);
}

std::size_t FindByte(std::string_view buf, std::size_t from, char c) {
  if (from >= buf.size()) return std::string_view::npos;
  const void* p = std::memchr(buf.data() + from, c, buf.size() - from);
  return p ? static_cast<std::size_t>(static_cast<const char*>(p) - buf.data())
           : std::string_view::npos;
}

// A decimal integer from 0 to 1,000,000 with an optional sign.
bool ParseVersionNumber(std::string_view s, int& out) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    v = v * 10 + (c - '0');
    if (v > kMaxVersionNumber) return false;
  }
  if (negative && v != 0) return false;
  out = static_cast<int>(v);
  return true;
}

bool ParseVersion(std::string_view proto, int& major, int& minor) {
  if (proto == "HTTP/1.1") {
    major = minor = 1;
    return true;
  }
  if (proto == "HTTP/1.0") {
    major = 1;
    minor = 0;
    return true;
  }
  constexpr std::string_view kPrefix = "HTTP/";
  if (proto.substr(0, kPrefix.size()) != kPrefix) return false;
  proto.remove_prefix(kPrefix.size());
  const std::size_t dot = proto.find('.');
  if (dot == std::string_view::npos) return false;
  return ParseVersionNumber(proto.substr(0, dot), major) &&
         ParseVersionNumber(proto.substr(dot + 1), minor);
}

// One percent-decoding; false for a "%" not followed by two hexadecimal digits.
bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  return platform::AppendPercentDecoded(in, out);
}

bool ValidPercents(std::string_view s) {
  for (std::size_t pct = s.find('%'); pct != std::string_view::npos; pct = s.find('%', pct + 3)) {
    if (pct + 2 >= s.size() || HexDigitValue(s[pct + 1]) < 0 || HexDigitValue(s[pct + 2]) < 0) {
      return false;
    }
  }
  return true;
}

// Bytes that a host (with its port) in a request target may hold besides "%" escapes: also
// every byte from 0x80 up.
constexpr std::array<bool, 256> kTargetHostBytes = [] {
  std::array<bool, 256> t = platform::AlphanumericAnd("\"!$&'()*+,-.:;<=>[]_~");
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  return t;
}();

bool ValidTargetHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    for (char c : host.substr(close + 1)) {
      if (c != ':' && !IsDigit(c)) return false;
    }
  }
  for (std::size_t i = 0; i < host.size(); ++i) {
    const auto c = static_cast<unsigned char>(host[i]);
    if (c == '%') {
      if (i + 2 >= host.size()) return false;
      const int hi = HexDigitValue(host[i + 1]), lo = HexDigitValue(host[i + 2]);
      if (hi < 0 || lo < 0) return false;
      const int byte = hi * 16 + lo;
      if (byte < 0x80 && byte != '%') return false;
      i += 2;
      continue;
    }
    if (!kTargetHostBytes[c]) return false;
  }
  return true;
}

// Host bytes of a "Host" field value.
constexpr std::array<bool, 256> kHostFieldBytes = platform::AlphanumericAnd("!$%&'()*+,-.:;=[]_~");

bool ValidHostField(std::string_view v) {
  for (unsigned char c : v) {
    if (!kHostFieldBytes[c]) return false;
  }
  return true;
}

bool ValidValueByte(unsigned char c) { return (c >= 0x20 || c == '\t') && c != 0x7f; }

// Values make up most of a head: test eight bytes at a time for any byte below 0x20 or equal to
// 0x7f, and look at single bytes only in a word that has one (HT is allowed).
bool ValidFieldValue(std::string_view v) {
  std::size_t i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, v.data() + i, 8);
    if (platform::MayHoldControlByte(x)) {
      for (std::size_t k = i; k < i + 8; ++k) {
        if (!ValidValueByte(static_cast<unsigned char>(v[k]))) return false;
      }
    }
  }
  for (; i < v.size(); ++i) {
    if (!ValidValueByte(static_cast<unsigned char>(v[i]))) return false;
  }
  return true;
}

// User information up to the last "@", then the host with its port.
bool ParseAuthority(std::string_view authority, Url& url) {
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view user = authority.substr(0, at);
    if (!ValidPercents(user)) return false;
    url.user_info.assign(user);
    url.has_user_info = true;
    authority.remove_prefix(at + 1);
  }
  if (!ValidTargetHost(authority)) return false;
  url.host.assign(authority);
  return true;
}

bool IsSchemeByte(char c) { return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.'; }

bool ParseTarget(std::string_view method, std::string_view target, Url& url) {
  url.Reset();
  if (target.empty()) return false;
  if (target == "*" && method != "CONNECT") {
    url.path = "*";
    return true;
  }
  const std::size_t q = target.find('?');
  if (q != std::string_view::npos) {
    url.raw_query.assign(target.substr(q + 1));
    url.force_query = true;
    target = target.substr(0, q);
  }
  if (target.empty()) return false;  // the target began with "?"
  if (method == "CONNECT" && target.front() != '/') {
    // Authority form: the authority runs to the first "/", what follows is the path.
    const std::size_t slash = target.find('/');
    if (!ParseAuthority(target.substr(0, slash), url)) return false;
    return slash == std::string_view::npos || PercentDecode(target.substr(slash), url.path);
  }
  if (target.front() == '/') return PercentDecode(target, url.path);
  if (!IsAlpha(target.front())) return false;
  std::size_t i = 1;
  while (i < target.size() && IsSchemeByte(target[i])) ++i;
  if (i == target.size() || target[i] != ':') return false;
  url.scheme.resize(i);
  for (std::size_t k = 0; k < i; ++k) url.scheme[k] = LowerAscii(target[k]);
  std::string_view rest = target.substr(i + 1);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    if (!ParseAuthority(rest.substr(0, slash), url)) return false;
    return slash == std::string_view::npos || PercentDecode(rest.substr(slash), url.path);
  }
  if (!rest.empty() && rest.front() == '/') return PercentDecode(rest, url.path);
  return true;  // an opaque target: no path
}

// Request line: method, target and protocol, split at the first SP and the next one.
bool ParseRequestLine(std::string_view line, Request& out) {
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view proto = line.substr(sp2 + 1);
  if (!ParseVersion(proto, out.proto_major, out.proto_minor)) return false;
  out.method.assign(method);
  out.target.assign(target);
  out.proto.assign(proto);
  return ParseTarget(method, target, out.url);
}

// Groups fields by canonical name in arrival order.
class FieldCollector {
 public:
  FieldCollector(Header& header, std::size_t max_fields) : header_(header) {
    header_.Reserve(max_fields);
  }

  void Add(std::string_view name, std::string_view value) {
    CanonicalizeInto(name, canonical_);
    if (Header::Field* f = Find()) {
      header_.AddValue(*f, value);
      return;
    }
    const std::size_t index = header_.fields().size();
    const Header::Field& added = header_.AddField(canonical_, value);
    if (!index_.empty()) {
      index_.emplace(added.name(), index);
    } else if (index + 1 > kLinearFieldLimit) {
      const auto& fields = header_.fields();
      for (std::size_t i = 0; i < fields.size(); ++i) index_.emplace(fields[i].name(), i);
    }
  }

 private:
  Header::Field* Find() {
    if (!index_.empty()) {
      auto it = index_.find(canonical_);
      // The fields never move from their places while the head is read.
      return it == index_.end() ? nullptr
                                : const_cast<Header::Field*>(&header_.fields()[it->second]);
    }
    return header_.FindCanonical(canonical_);
  }

  Header& header_;
  std::string canonical_;
  // Names (the header's own copies, which stay put until it is cleared) -> field index.
  std::unordered_map<std::string_view, std::size_t> index_;
};

// Field lines from `pos` up to the empty line that ends the head. False for a line without ":".
bool ParseFields(std::string_view head, std::size_t pos, Header& header) {
  // Every field takes at least one line, and the last line of the head is the empty one. Room
  // for a usual head's fields at once; a larger head grows as it goes.
  std::size_t lines = 0;
  for (std::size_t lf = FindByte(head, pos, '\n');
       lf != std::string_view::npos && lines <= kReservedFields;
       lf = FindByte(head, lf + 1, '\n')) {
    ++lines;
  }
  FieldCollector collector(header, lines - 1);
  std::string joined;
  for (;;) {
    const std::size_t lf = FindByte(head, pos, '\n');
    const std::string_view line = LineBefore(head, pos, lf);
    if (line.empty()) return true;
    pos = lf + 1;
    std::string_view logical = TrimSpTab(line);
    if (pos < head.size() && IsSpTab(head[pos])) {
      joined.assign(logical);
      while (pos < head.size() && IsSpTab(head[pos])) {
        const std::size_t next_lf = FindByte(head, pos, '\n');
        joined.push_back(' ');
        joined.append(TrimSpTab(LineBefore(head, pos, next_lf)));
        pos = next_lf + 1;
      }
      logical = joined;
    }
    const std::size_t colon = logical.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view name = logical.substr(0, colon);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (name.empty()) continue;
    std::string_view value = logical.substr(colon + 1);
    while (!value.empty() && IsSpTab(value.front())) value.remove_prefix(1);
    collector.Add(name, value);
  }
}

// A decimal byte count from 0 to 2^63-1, an optional "+" in front.
bool ParseContentLength(std::string_view s, int64_t& out) {
  return platform::ParseLengthDigits(s, {.plus_sign = true}, out);
}

// Transfer-Encoding, Content-Length and Trailer. False when the framing is malformed.
bool ReadBodyFraming(Request& r) {
  Header& h = r.header;
  if (const Header::Field* te = h.Find(field::kTransferEncoding)) {
    if (!r.ProtoAtLeast(1, 1)) {
      h.Del(field::kTransferEncoding);
    } else {
      std::string_view list = te->value();
      int chunked = 0;
      for (;;) {
        const std::size_t comma = list.find(',');
        const std::string_view element = TrimSpace(list.substr(0, comma));
        if (EqualFold(element, "identity")) break;
        if (!EqualFold(element, "chunked") || ++chunked > 1) return false;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
      if (chunked == 1) {
        r.chunked = true;
        r.content_length = -1;
        h.Del(field::kContentLength);
      }
    }
  }

  if (Header::Field* cl = h.Find(field::kContentLength)) {
    if (cl->value_count() > 1) {
      const std::string_view first = TrimSpace(cl->value());
      for (std::string_view v : h.Values(*cl)) {
        if (TrimSpace(v) != first) return false;
      }
      h.ReplaceValues(*cl, first);
    }
    if (r.method == "HEAD" && cl->value() != "0") return false;
    if (!ParseContentLength(TrimSpace(cl->value()), r.content_length)) return false;
  }

  if (const Header::Field* trailer = h.Find(field::kTrailer)) {
    for (std::string_view list : h.Values(*trailer)) {
      for (;;) {
        const std::size_t comma = list.find(',');
        const std::string_view name = TrimSpace(list.substr(0, comma));
        if (!name.empty()) {
          if (EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Trailer") ||
              EqualFold(name, "Content-Length")) {
            return false;
          }
          r.trailer_names.push_back(CanonicalHeaderKey(name));
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    }
    if (!r.trailer_names.empty() && !r.chunked) return false;
  }
  return true;
}

// The tests on a parsed head, in their order; the reason of the first that fails, else "".
std::string_view TestHead(const Request& r) {
  const bool pri = r.method == "PRI" && r.target == "*";
  const bool version_ok = r.proto_major == 1 || (r.proto_major == 2 && r.proto_minor == 0 && pri);
  if (!version_ok) return kUnsupportedVersion;

  const Header::Field* hosts = r.header.Find(field::kHost);
  if (hosts == nullptr) {
    if (r.ProtoAtLeast(1, 1) && !(pri && r.header.empty())) return kMissingHost;
  } else {
    if (hosts->value_count() > 1) return kTooManyHosts;
    if (!ValidHostField(hosts->value())) return kMalformedHost;
  }

  for (const auto& f : r.header.fields()) {
    if (!f.token_name()) return kInvalidHeaderName;
    for (std::string_view v : r.header.Values(f)) {
      if (!ValidFieldValue(v)) return kInvalidHeaderValue;
    }
  }
  return {};
}

// The whole head is in `head`, its last line the empty one.
HeadResult ParseCompleteHead(std::string_view head, std::size_t fields_start, Request& out) {
  out.Reset();
  if (!ParseRequestLine(LineBefore(head, 0, fields_start - 1), out)) return Bad();
  if (!ParseFields(head, fields_start, out.header)) return Bad();

  if (!out.url.host.empty()) {
    out.host = out.url.host;
  } else {
    out.host = out.header.Get(field::kHost);
  }
  if (!ReadBodyFraming(out)) return Bad();
  if (std::string_view reason = TestHead(out); !reason.empty()) return Bad(reason);
  out.header.Del(field::kHost);
  return {HeadStatus::kComplete, head.size(), {}};
}

}  // namespace

HeadResult ParseRequestHead(std::string_view buf, bool at_eof, Request& out, HeadScan* scan) {
  HeadScan local;
  HeadScan& s = scan != nullptr ? *scan : local;

  if (!s.request_line_read) {
    const std::size_t lf = FindByte(buf, s.search_from, '\n');
    if (lf == std::string_view::npos) {
      s.search_from = buf.size();
      return at_eof ? Bad() : NeedMore();
    }
    s.request_line_read = true;
    s.fields_start = lf + 1;
    s.line_start = s.search_from = lf + 1;
  }

  // Look for the empty line; note field lines without ":" on the way.
  for (;;) {
    const std::size_t lf = FindByte(buf, std::max(s.search_from, s.line_start), '\n');
    if (lf == std::string_view::npos) break;
    const std::string_view line = LineBefore(buf, s.line_start, lf);
    if (line.empty()) return ParseCompleteHead(buf.substr(0, lf + 1), s.fields_start, out);
    if (s.in_field && IsSpTab(line.front())) {
      s.colon_seen = s.colon_seen || line.find(':') != std::string_view::npos;
    } else {
      if (s.in_field && !s.colon_seen) return Bad();
      s.in_field = true;
      s.colon_seen = line.find(':') != std::string_view::npos;
    }
    s.line_start = s.search_from = lf + 1;
  }
  s.search_from = buf.size();

  if (at_eof) return Bad();
  // The head is still arriving: refuse now what can already be seen to be malformed.
  if (!s.request_line_checked) {
    s.request_line_checked = true;
    if (!ParseRequestLine(LineBefore(buf, 0, s.fields_start - 1), out)) return Bad();
  }
  if (s.in_field && !s.colon_seen && s.line_start < buf.size() && !IsSpTab(buf[s.line_start])) {
    return Bad();
  }
  return NeedMore();
}

}  // namespace velmora::httpserver
